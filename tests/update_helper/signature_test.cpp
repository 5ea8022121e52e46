/*
 * Tests base64 decoding, verify_installer_signature, check_update_rules and the size and file-type
 * checks on a staged installer. The public key and the signature arrive as base64 of whole
 * minisign key and signature files. Most error texts begin with the step that failed, which the
 * table matches by prefix. Keys and signatures come from make_key and sign, and one test checks
 * against files made by the minisign tool itself.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "tests/update_helper/fixtures.h"
#include "update_helper/installer_verify.h"
#include "update_helper/minisign.h"

namespace tamberlin::updater {
namespace {

using namespace testing;

// Base64 of the raw bytes of text, used to wrap whole key and signature files.
std::string b64(const std::string& text) { return encode_base64(std::vector<uint8_t>(text.begin(), text.end())); }

TEST(Base64, DecodesOnlyCanonicalText) {
  EXPECT_EQ(decode_base64("QUJD").value(), (std::vector<uint8_t>{'A', 'B', 'C'}));
  EXPECT_EQ(decode_base64("QQ==").value(), (std::vector<uint8_t>{'A'}));
  // Refused: missing or partial padding, padding with nonzero leftover bits as in QR==, padding
  // inside the text or beyond it, any whitespace, the URL-safe alphabet, and a length that is not
  // a multiple of four.
  for (const char* bad : {"QQ", "QQ=", "QR==", "QUJ=D", "QU\nJD", " QUJD", "QUJD====", "QU-D", "QUJ"}) {
    auto r = decode_base64(bad);
    EXPECT_FALSE(r) << bad;
  }
}

TEST(InstallerSignature, AcceptsOnlyTheRightKeyBytesAndComment) {
  const TestKey key = make_key();
  const TestKey other = make_key();
  const std::vector<uint8_t> installer{'M', 'Z', 1, 2, 3, 4, 5};
  std::vector<uint8_t> tampered = installer;
  tampered[3] ^= 1;
  const std::string good = sign(key, installer);
  std::string changed_comment = sign_file_text(key, installer);
  // Moves the timestamp in the trusted comment by one second. The global signature covers that
  // comment, so verification fails even though the file bytes are untouched.
  changed_comment.replace(changed_comment.find("timestamp:1700000000"), 20, "timestamp:1700000001");
  std::string wrapped = good;
  // A newline inside the base64 signature text is refused at decoding, before any verification.
  wrapped.insert(40, "\n");

  struct Case {
    std::string name, public_key, signature;
    std::vector<uint8_t> bytes;
    std::string error;  // empty: accepted
  };
  // The same-id case passes the key id match and fails only at the cryptographic check, unlike the
  // other-key case. The legacy case signs without prehashing and is refused by its algorithm. The
  // last case supplies a 42-byte key whose algorithm bytes are unknown.
  const Case cases[] = {
      {"valid", key.public_key_file_base64(), good, installer, ""},
      {"tampered installer", key.public_key_file_base64(), good, tampered,
       "Installer signature verification failed: The signature verification failed"},
      {"other key", other.public_key_file_base64(), good, installer,
       "Installer signature verification failed: The signature was created with a different key than the one provided"},
      {"same id, other key", [&] { TestKey k = other; k.id = key.id; return k.public_key_file_base64(); }(), good,
       installer, "Installer signature verification failed: The signature verification failed"},
      {"changed trusted comment", key.public_key_file_base64(), b64(changed_comment), installer,
       "Installer signature verification failed: The signature verification failed"},
      {"legacy signature", key.public_key_file_base64(), sign(key, installer, {.prehashed = false}), installer,
       "Installer signature verification failed: Unexpected signature algorithm"},
      {"line break in base64", key.public_key_file_base64(), wrapped, installer, "Invalid installer signature encoding: "},
      {"bad key base64", "!!!!", good, installer, "Invalid updater public key encoding: Invalid symbol 33, offset 0."},
      {"key not utf-8", encode_base64(std::vector<uint8_t>{0xFF, 0xFE}), good, installer,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"key of one line", b64("untrusted comment: x\n"), good, installer,
       "Invalid updater public key: Invalid encoding in minisign data"},
      {"signature missing lines", key.public_key_file_base64(), b64("untrusted comment: x\nAAAA\n"), installer,
       "Invalid installer signature: Invalid encoding in minisign data"},
      {"unknown key algorithm", b64("c\n" + encode_base64(std::vector<uint8_t>(42, 'X')) + "\n"), good, installer,
       "Invalid updater public key: This signature algorithm is not supported by this implementation"},
  };
  for (const auto& c : cases) {
    auto r = verify_installer_signature(c.public_key, c.signature, c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Matched by prefix, because some texts end with detail from the decoding library.
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << c.name << ": " << r.error().to_string();
    }
  }
}

// A signature made by the minisign tool itself, so a mistake mirrored by our own test
// signer cannot hide.
TEST(InstallerSignature, VerifiesSignaturesOfTheMinisignTool) {
  TempDir dir;
  const auto pub = dir / "key.pub", sec = dir / "key.sec", file = dir / "Tamberlin-Setup.exe";
  write_bytes(file, {'M', 'Z', 0x90, 0, 3, 0, 0, 0, 4});
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
  // Makes a key pair without a password (-W). The test stops here if minisign is not installed.
  ASSERT_EQ(run("minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "'"), 0) << "minisign missing?";
  // Signs with a trusted comment. The tool writes the signature beside the file with a .minisig
  // suffix, which is read below.
  ASSERT_EQ(run("minisign -S -s '" + sec.string() + "' -t 'release 1.4.0' -m '" + file.string() + "'"), 0);
  // -l makes a legacy, non-prehashed signature in a separate file, and that signature must be
  // refused.
  ASSERT_EQ(run("minisign -S -l -s '" + sec.string() + "' -x '" + (dir / "legacy.sig").string() + "' -m '" +
                file.string() + "'"),
            0);
  // The files are base64-encoded whole, because that is the form verify_installer_signature takes.
  const std::string public_key = b64(read_text(pub));
  const std::string signature = b64(read_text(dir / "Tamberlin-Setup.exe.minisig"));
  const std::string legacy = b64(read_text(dir / "legacy.sig"));
  std::string text = read_text(file);
  const std::vector<uint8_t> bytes(text.begin(), text.end());

  EXPECT_TRUE(verify_installer_signature(public_key, signature, bytes));
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(verify_installer_signature(public_key, signature, longer).error().to_string(),
            "Installer signature verification failed: The signature verification failed");
  EXPECT_EQ(verify_installer_signature(public_key, legacy, bytes).error().to_string(),
            "Installer signature verification failed: Unexpected signature algorithm");
  EXPECT_EQ(verify_installer_signature(make_key().public_key_file_base64(), signature, bytes).error().to_string(),
            "Installer signature verification failed: The signature was created with a different key than the one "
            "provided");
}

TEST(UpdateRules, ChecksVersionUrlAndSignatureLength) {
  const SemVer current = parse_semver("0.2.9").value();
  auto update = [](const char* version, std::string url = "https://updates.qorv.app/u",
                   std::string signature = "c2ln") {
    return Update{parse_semver(version).value(), std::move(url), std::move(signature), {}, {}};
  };
  struct Case {
    Update update;
    std::string error;
  };
  // The version must be above the current one, so 0.2.9-rc.1 fails while a pre-release of 0.3.0
  // passes. Build metadata is refused even on a newer version. The URL must use https and have no
  // fragment. The signature text must be 1 to 8192 characters. The http case with an empty
  // signature reports the URL, so the URL is checked before the signature length.
  const Case cases[] = {
      {update("0.3.0-beta.1"), ""},
      {update("1.0.0", "https://u.example", std::string(8192, 'A')), ""},
      {update("0.2.9"), "Update version must be newer than installed version"},
      {update("0.2.8"), "Update version must be newer than installed version"},
      {update("0.2.9-rc.1"), "Update version must be newer than installed version"},
      {update("0.2.9+1"), "Updater versions must not contain build metadata"},
      {update("0.3.0+1"), "Updater versions must not contain build metadata"},
      {update("0.3.0", "http://updates.qorv.app/u", ""), "Delivery URL must use HTTPS"},
      {update("0.3.0", "https://updates.qorv.app/u#x"), "Unsafe delivery URL"},
      {update("0.3.0", "https://h", ""), "Missing or oversized installer signature"},
      {update("0.3.0", "https://h", std::string(8193, 'A')), "Missing or oversized installer signature"},
  };
  for (const auto& c : cases) {
    auto r = check_update_rules(c.update, current);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.update.version.to_string() << ": " << r.error().to_string();
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error().to_string(), c.error) << c.update.version.to_string();
  }
}

}  // namespace
}  // namespace tamberlin::updater

namespace tamberlin::updater {
namespace {

using namespace testing;

// Size is taken from the held file before any byte is read; sparse files keep this cheap.
TEST(StagedInstaller, AppliesTheSizeLimitAndRefusesSpecialFiles) {
  TempDir dir;
  const TestKey key = make_key();
  const Config config = test_config(key);
  InstallJob job;
  job.current_version = parse_semver("0.2.9").value();
  // The signature comes from a fresh key, not the config key. So a file within the limit fails at
  // the signature check, which shows it passed the size check first.
  job.staged.update = Update{parse_semver("1.4.0").value(), "https://h", sign(make_key(), {1}), {}, {}};
  struct Case {
    uint64_t size;
    std::string error;
  };
  const Case cases[] = {
      {MAX_INSTALLER_BYTES + 1, "Installer exceeds size limit"},
      {MAX_INSTALLER_BYTES,
       "Installer signature verification failed: The signature was created with a different key than the one provided"},
  };
  for (const auto& c : cases) {
    const auto path = dir / "big.exe";
    // The comma expression writes an empty file and yields its path. resize_file then makes the
    // file longer without writing any data.
    std::filesystem::resize_file((write_bytes(path, {}), path), c.size);
    auto held = LockedInstaller::open(path.string());
    ASSERT_TRUE(held) << held.error().to_string();
    auto r = verify_staged_installer(*held, config, job, job.current_version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error) << c.size;
  }
  const auto fifo = dir / "fifo.exe";
  // A named pipe is refused by LockedInstaller::open itself, before any verification runs.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto held = LockedInstaller::open(fifo.string());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().to_string(), "Installer must be a regular file");
}

}  // namespace
}  // namespace tamberlin::updater
