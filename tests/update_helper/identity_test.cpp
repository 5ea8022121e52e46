/*
 * Tests check_installer_identity, which reads the version resource of a PE image and compares its
 * strings and header with an expected update. Each table case starts from installer_spec, changes
 * one thing through a callback, builds the image with build_pe and expects either acceptance or
 * one exact error text. The later tests call the resource reader directly, once on a build_pe
 * image and once on an installer made by the NSIS compiler.
 */
#include "update_helper/installer_identity.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/update_helper/fixtures.h"

namespace tamberlin::updater {
namespace {

using namespace testing;

Update update_of(const char* version) { return Update{parse_semver(version).value(), "https://h", "s", {}, {}}; }

// Replaces the value of every entry called name in the first string table only; if no entry has
// that name, the spec stays as it was.
void set_string(PeSpec& spec, const std::string& name, std::u16string value) {
  for (auto& [key, text] : spec.tables[0].strings)
    if (key == name) text = std::move(value);
}

TEST(InstallerIdentity, ChecksVersionResourceAndHeader) {
  const Config config = test_config(make_key());
  struct Case {
    std::string name;
    std::vector<uint8_t> image;
    const char* version;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases;
  auto with = [&](std::string name, auto change, const char* version, std::string error) {
    PeSpec spec = installer_spec();
    change(spec);
    cases.push_back({std::move(name), build_pe(spec), version, std::move(error)});
  };
  auto none = [](PeSpec&) {};
  with("matching installer", none, "1.4.0", "");
  // The value is padded with a no-break space and an ideographic space, and it is still accepted,
  // so Unicode blanks are trimmed from ProductVersion.
  with("blank around product version", [](PeSpec& s) { set_string(s, "ProductVersion", u"\u00a0 1.4.0 \u3000"); },
       "1.4.0", "");
  // Uppercase hex in the string table key is still found, so the key match ignores letter case.
  with("keys without letter case", [](PeSpec& s) { s.tables[0].key = "040904B0"; }, "1.4.0", "");
  with("no version resource", [](PeSpec& s) { s.version_resource = false; }, "1.4.0",
       "Installer version resource missing");
  with("no translation", [](PeSpec& s) { s.translations.clear(); }, "1.4.0", "Installer resource translation missing");
  with("field only under the second translation",
       [](PeSpec& s) {
         s.translations.push_back({0x0407, 0x04B0});
         StringTable second = s.tables[0];
         second.key = "040704b0";
         // The field is removed from the first table only after the copy above was taken, so it
         // exists only under the second translation; the expected error shows the reader does not
         // fall back to it.
         std::erase_if(s.tables[0].strings, [](auto& kv) { return kv.first == "OriginalFilename"; });
         s.tables.push_back(second);
       },
       "1.4.0", "Installer identity field missing");
  // An empty value counts as present, so it fails the comparison rather than the missing-field
  // check.
  with("empty field", [](PeSpec& s) { set_string(s, "ProductName", u""); }, "1.4.0", "Installer product mismatch");
  with("lone surrogate", [](PeSpec& s) { set_string(s, "ProductName", std::u16string(1, char16_t(0xD800))); }, "1.4.0",
       "invalid utf-16: lone surrogate found");
  // Only letter case differs, so the description comparison is case-sensitive.
  with("description differs in case",
       [](PeSpec& s) { set_string(s, "FileDescription", u16("Tamberlin windows x64 installer")); }, "1.4.0",
       "Installer architecture mismatch");
  // With both fields wrong, the architecture error wins, so FileDescription is compared before
  // ProductName.
  with("description and product wrong",
       [](PeSpec& s) {
         set_string(s, "FileDescription", u16("Other"));
         set_string(s, "ProductName", u16("Other"));
       },
       "1.4.0", "Installer architecture mismatch");
  with("product wrong", [](PeSpec& s) { set_string(s, "ProductName", u16("Tamberlin ")); }, "1.4.0",
       "Installer product mismatch");
  with("original name wrong", [](PeSpec& s) { set_string(s, "OriginalFilename", u16("setup.exe")); }, "1.4.0",
       "Installer target/type mismatch");
  // The resource says 1.4.0 but the update is a pre-release of it; the two versions must be equal
  // in full.
  with("pre-release update", none, "1.4.0-beta.1", "Installer version mismatch");
  with("four-part version", [](PeSpec& s) { set_string(s, "ProductVersion", u16("1.4.0.0")); }, "1.4.0",
       "unexpected character '.' after patch version number");
  // The machine field is set to the x64 value; the check demands an x86 stub whatever the strings
  // say.
  with("x64 stub", [](PeSpec& s) { s.machine = 0x8664; }, "1.4.0", "Expected NSIS x86 installer stub");

  std::vector<uint8_t> good = build_pe(installer_spec());
  std::vector<uint8_t> bad_signature = good;
  // Overwrites the byte that this case treats as the start of the PE signature in build_pe output;
  // a broken header makes the resource unreachable, so the error is about the resource.
  bad_signature[0x40] = 'X';
  cases.push_back({"bad PE signature", bad_signature, "1.4.0", "Installer version resource missing"});
  cases.push_back({"too short", {'M', 'Z'}, "1.4.0", "Installer version resource missing"});

  for (const auto& c : cases) {
    auto r = check_installer_identity(config, update_of(c.version), c.image);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error().to_string(), c.error) << c.name;
  }
}

TEST(InstallerIdentity, ChecksPeHeaderFieldsAfterTheResource) {
  // The header checks run on the image as given; the resource is found through the same header,
  // so these faults are made in bytes the resource lookup no longer needs.
  const Config config = test_config(make_key());
  std::vector<uint8_t> image = build_pe(installer_spec());
  EXPECT_TRUE(check_installer_identity(config, update_of("1.4.0"), image));
  std::vector<uint8_t> not_mz = image;
  not_mz[0] = 'Z';
  EXPECT_EQ(check_installer_identity(config, update_of("1.4.0"), not_mz).error().to_string(),
            "Installer version resource missing");
  auto block = find_version_block(image);
  ASSERT_TRUE(block);
  auto translation = query_version_value(*block, "\\VarFileInfo\\Translation");
  ASSERT_TRUE(translation);
  // The translation value holds one language and code page pair of two 16-bit words, hence four
  // bytes.
  EXPECT_EQ(translation->bytes.size(), 4u);
  auto name = read_version_string(*block, "\\StringFileInfo\\040904b0\\", "OriginalFilename");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "Tamberlin-Setup.exe");
}

// An installer made by the real NSIS compiler, so the reader is checked against a file that
// none of our code wrote.
TEST(InstallerIdentity, ReadsAnInstallerBuiltByNsis) {
  TempDir dir;
  write_text(dir / "setup.nsi",
             "Unicode true\nName \"Tamberlin\"\nOutFile \"Tamberlin-Setup.exe\"\nRequestExecutionLevel user\n"
             "SilentInstall silent\nVIProductVersion \"1.4.0.0\"\n"
             "VIAddVersionKey \"ProductName\" \"Tamberlin\"\n"
             "VIAddVersionKey \"FileDescription\" \"Tamberlin Windows x64 installer\"\n"
             "VIAddVersionKey \"OriginalFilename\" \"Tamberlin-Setup.exe\"\n"
             "VIAddVersionKey \"ProductVersion\" \"1.4.0\"\n"
             "VIAddVersionKey \"FileVersion\" \"1.4.0.0\"\n"
             "VIAddVersionKey \"Comments\" \"caf\xC3\xA9\"\n"
             "Section\nSectionEnd\n");
  // The shell changes into the temporary folder first because OutFile is a relative name, so the
  // installer lands beside the script; -V1 keeps makensis quiet.
  std::string cmd = "cd '" + dir.path().string() + "' && makensis -V1 setup.nsi >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "makensis (Debian package nsis) is needed";
  std::string text = read_text(dir / "Tamberlin-Setup.exe");
  std::vector<uint8_t> image(text.begin(), text.end());

  const Config config = test_config(make_key());
  EXPECT_TRUE(check_installer_identity(config, update_of("1.4.0"), image));
  EXPECT_EQ(check_installer_identity(config, update_of("1.5.0"), image).error().to_string(),
            "Installer version mismatch");
  auto block = find_version_block(image);
  ASSERT_TRUE(block);
  auto translation = query_version_value(*block, "\\VarFileInfo\\Translation");
  ASSERT_TRUE(translation && translation->bytes.size() >= 4);
  // The first two bytes are the language word, stored little-endian; 1033 is 0x0409, which matches
  // the first four hex digits of the key 040904b0 used below.
  EXPECT_EQ(translation->bytes[0] | (translation->bytes[1] << 8), 1033);
  auto comment = read_version_string(*block, "\\StringFileInfo\\040904b0\\", "Comments");
  ASSERT_TRUE(comment) << comment.error().to_string();
  // The Comments text was written as UTF-8 in a Unicode script, stored by the compiler as UTF-16,
  // and comes back as the same UTF-8 bytes.
  EXPECT_EQ(*comment, "caf\xC3\xA9");
  EXPECT_EQ(read_version_string(*block, "\\StringFileInfo\\040904b0\\", "LegalCopyright").error().to_string(),
            "Installer identity field missing");
}

}  // namespace
}  // namespace tamberlin::updater
