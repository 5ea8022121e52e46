/*
 * Tests parse_install_job and the semantic version parser. At each level the job may be a JSON
 * object or a positional array. The channel is either a plain name or a one-key object holding
 * null. Unknown object keys are skipped, and the optional update fields may be null or absent.
 * Refusal cases match fragments of the error text, and every message must carry a line and column.
 * The SemVer tests check precedence order, round trips through to_string and the exact wording of
 * parse errors.
 */
#include "update_helper/job.h"

#include <gtest/gtest.h>

#include "update_helper/semver.h"

namespace tamberlin::updater {
namespace {

const std::string kUpdate =
    R"({"version":"1.4.0-beta.2","url":"https://updates.qorv.app/x","signature":"c2ln"})";

// Builds an object-form job. update, channel and pid are pasted in as raw JSON text, so a test can
// put any text in those places.
std::string job_with(const std::string& update, const std::string& channel = R"("stable")",
                     const std::string& pid = "4242") {
  return R"({"staged":{"update":)" + update + R"(,"channel":)" + channel +
         R"(,"path":"C:\\Temp\\Tamberlin-Setup.exe"},"current_version":"0.2.9","install_dir":"C:\\Apps\\Tamberlin","parent_pid":)" +
         pid + "}";
}

TEST(InstallJob, ReadsObjectAndArrayForms) {
  auto object = parse_install_job(job_with(kUpdate));
  ASSERT_TRUE(object) << object.error().to_string();
  EXPECT_EQ(object->staged.update.version.to_string(), "1.4.0-beta.2");
  EXPECT_EQ(object->staged.update.url, "https://updates.qorv.app/x");
  EXPECT_EQ(object->staged.path, "C:\\Temp\\Tamberlin-Setup.exe");
  EXPECT_EQ(object->current_version.to_string(), "0.2.9");
  EXPECT_EQ(object->install_dir, "C:\\Apps\\Tamberlin");
  EXPECT_EQ(object->parent_pid, 4242u);
  EXPECT_FALSE(object->staged.update.notes);
  EXPECT_FALSE(object->staged.update.size);

  // Array form: staged is [update, channel, path] and the job is [staged, current_version,
  // install_dir, parent_pid]. Blanks around the text and a trailing newline are allowed, and the
  // channel uses the one-key object form.
  auto array = parse_install_job(
      R"( [[["1.4.0","https://h","c2ln"],{"beta":null},"/tmp/i.exe"],"0.2.9","C:\\A",7] )"
      "\n");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(array->staged.channel, Channel::Beta);
  EXPECT_EQ(array->staged.update.signature, "c2ln");
  EXPECT_EQ(array->parent_pid, 7u);

  // A five-element update array also fills notes and size, and size takes the full unsigned 64-bit
  // range.
  auto full = parse_install_job(job_with(
      R"(["1.4.0","https://h","c2ln","notes here",18446744073709551615])", R"("nightly")"));
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->staged.update.notes, "notes here");
  EXPECT_EQ(full->staged.update.size, UINT64_MAX);
  EXPECT_EQ(full->staged.channel, Channel::Nightly);

  // Unknown keys such as id and extra are skipped, and null leaves notes and size empty.
  auto nulls = parse_install_job(job_with(
      R"({"id":5,"version":"1.4.0","url":"u","signature":"s","notes":null,"size":null,"extra":{"a":[1]}})"));
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_FALSE(nulls->staged.update.notes);
  EXPECT_FALSE(nulls->staged.update.size);
}

TEST(InstallJob, RefusesMalformedJobsWithPositionedErrors) {
  struct Case {
    std::string job;
    std::string error;
  };
  // Numbers are typed by their text. A fraction or an exponent makes a float even when the value
  // is whole, as 1e3 and -0 show. Integers outside the signed and unsigned 64-bit ranges also
  // become floats, so those errors name the type instead of the value. The channel must be a
  // lowercase name or a one-key object holding null. A byte order mark is refused at column 1, and
  // 200 nested arrays go past the recursion limit.
  const Case cases[] = {
      {job_with(R"({"version":"1.4.0","url":"u","signature":"s","size":-1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column "},
      {job_with(R"({"version":"1.4.0","url":"u","signature":"s","size":1.5})"),
       "invalid type: floating point `1.5`, expected u64"},
      {job_with(kUpdate, R"("stable")", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {job_with(kUpdate, R"("stable")", "1e3"), "invalid type: floating point `1000.0`, expected u32"},
      {job_with(kUpdate, R"("stable")", "1.50"), "invalid type: floating point `1.5`, expected u32"},
      {job_with(kUpdate, R"("stable")", "-0"), "invalid type: floating point `-0.0`, expected u32"},
      {job_with(kUpdate, R"("stable")", "0.001"), "invalid type: floating point `0.001`, expected u32"},
      {job_with(kUpdate, R"("stable")", "15e-8"), "invalid type: floating point `1.5e-7`, expected u32"},
      {job_with(kUpdate, R"("stable")", "-9223372036854775809"),
       "invalid type: floating point `-9.223372036854776e18`, expected u32"},
      {job_with(kUpdate, R"("stable")", "-9223372036854775808"),
       "invalid value: integer `-9223372036854775808`, expected u32"},
      {job_with(R"({"version":"1.4.0","url":"u","signature":"s","size":18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {job_with(R"({"version":"1.4.0","url":"u","signature":"s","size":1e20})"),
       "invalid type: floating point `1e20`, expected u64"},
      {job_with(kUpdate, "5"), "expected value at line 1 column "},
      {job_with(kUpdate, "null"), "expected value at line 1 column "},
      {job_with(kUpdate, R"({"Beta":5})"), "unknown variant `Beta`, expected one of"},
      {job_with(kUpdate, R"({"beta":5})"), "invalid type: integer `5`, expected unit at line 1 column "},
      {job_with(kUpdate, R"("Stable")"), "unknown variant `Stable`, expected one of `stable`, `beta`, `nightly`"},
      {job_with(R"({"version":"v1.4.0","url":"u","signature":"s"})"),
       "unexpected character 'v' while parsing major version number"},
      {job_with(R"({"version":"1.2","url":"u","signature":"s"})"),
       "unexpected end of input while parsing minor version number"},
      {job_with(R"({"version":"1.4.0","url":"u"})"), "missing field `signature`"},
      {job_with(R"({"version":"1.4.0","url":"u","url":"v","signature":"s"})"), "duplicate field `url`"},
      {job_with(R"(["1.4.0","u"])"), "invalid length 2, expected struct Update with 5 elements"},
      {R"([{"update":)" + kUpdate + R"(,"channel":"beta","path":"p"},"0.2.9"])",
       "invalid length 2, expected struct InstallJob with 4 elements"},
      {job_with(kUpdate) + " x", "trailing characters at line 1 column "},
      {"\xEF\xBB\xBF" + job_with(kUpdate), "expected value at line 1 column 1"},
      {job_with(R"({"version":"1.4.0","url":5,"signature":"s"})"), "invalid type: integer `5`, expected a string"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto job = parse_install_job(c.job);
    ASSERT_FALSE(job) << c.job;
    EXPECT_NE(job.error().to_string().find(c.error), std::string::npos) << job.error().to_string();
    // Every refusal must carry a position, the nesting case included.
    EXPECT_NE(job.error().to_string().find(" at line "), std::string::npos) << job.error().to_string();
  }
}

TEST(InstallJob, KeepsEscapedNulInsidePathText) {
  // The path text is taken as it stands; the install run refuses it when it resolves the path.
  auto job = parse_install_job(R"([[["1.4.0","https://h","c2ln"],"stable","/tmp/a\u0000b"],"0.2.9","C:\\A",7])");
  ASSERT_TRUE(job) << job.error().to_string();
  EXPECT_EQ(job->staged.path, std::string("/tmp/a\0b", 8));
}

TEST(SemVer, ParsesAndOrdersByPrecedence) {
  // Read the list in pairs. Numeric pre-release parts compare as numbers, so beta.2 comes before
  // beta.11. A shorter set of parts comes first, as alpha before alpha.1. A numeric part comes
  // before an alphanumeric one, as alpha.1 before alpha.beta. A pre-release comes before its
  // release, and compare_versions puts 0.3.0 before 0.3.0+1. The last entry has the largest 64-bit
  // major number.
  const char* ascending[] = {"0.2.9",         "0.3.0-alpha",  "0.3.0-alpha.1", "0.3.0-alpha.beta",
                             "0.3.0-beta",    "0.3.0-beta.2", "0.3.0-beta.11", "0.3.0-rc.1",
                             "0.3.0",         "0.3.0+1",      "1.0.0",         "18446744073709551615.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(a->to_string(), ascending[i]);
  }
  // Refused: leading zeros in numbers or in numeric pre-release parts, a missing part, empty
  // pre-release or build text, blanks on either side, an empty segment, a major number one past
  // the 64-bit maximum and a non-ASCII identifier character.
  for (const char* bad : {"", "01.0.0", "1.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0 ", " 1.0.0", "1.0.0-a..b",
                          "18446744073709551616.0.0", "1.0.0-é"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(SemVer, ParseErrorsReadAsTheVersionParserWritesThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty string, expected a semver version"},
      {"v1.0.0", "unexpected character 'v' while parsing major version number"},
      {"1.0", "unexpected end of input while parsing minor version number"},
      {"1.0.0-", "empty identifier segment in pre-release identifier"},
      {"1.0.0-!", "empty identifier segment in pre-release identifier"},
      {"1.0.0-\xC3\xA9", "empty identifier segment in pre-release identifier"},
      {"1.0.0+_", "empty identifier segment in build metadata"},
      {"1.0.0-a!", "unexpected character '!' after pre-release identifier"},
      {"1'0.0", "unexpected character '\\'' after major version number"},
      {"1\\0.0", "unexpected character '\\\\' after major version number"},
      {"1.0.0\n", "unexpected character '\\n' after patch version number"},
      {"1.0.0\x7F", "unexpected character '\\u{7f}' after patch version number"},
      {"\xC3\xA9", "unexpected character '\xC3\xA9' while parsing major version number"},
  };
  for (const auto& [text, message] : cases) {
    auto version = parse_semver(text);
    ASSERT_FALSE(version) << text;
    EXPECT_EQ(version.error().to_string(), message) << text;
  }
}

}  // namespace
}  // namespace tamberlin::updater
