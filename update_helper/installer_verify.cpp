/*
 * Checks a staged installer in a fixed order and stops at the first error. The job-level rules
 * come first, then a bounded read of the held file, then minisign verification of those exact
 * bytes, then the identity checks on the same buffer. The vector returned is the buffer that
 * passed every check, so later steps can work from it without reading the file again.
 */
#include "update_helper/installer_verify.h"

#include "update_helper/delivery_url.h"
#include "update_helper/installer_identity.h"
#include "update_helper/minisign.h"

namespace tamberlin::updater {

// The version must compare strictly greater: an equal or older version fails, so reinstalling the
// same version or downgrading is refused. The signature length is bounded before any decoding is
// attempted.
Result<> check_update_rules(const Update& update, const SemVer& current_version) {
  if (compare_versions(update.version, current_version) != std::strong_ordering::greater)
    return fail("Update version must be newer than installed version");
  if (!update.version.build.empty()) return fail("Updater versions must not contain build metadata");
  auto url = check_delivery_url(update.url);
  if (!url) return std::unexpected(url.error());
  if (update.signature.empty() || update.signature.size() > MAX_SIGNATURE_TEXT_BYTES)
    return fail("Missing or oversized installer signature");
  return {};
}

Result<> verify_installer_signature(std::string_view public_key, std::string_view signature,
                                    std::span<const uint8_t> bytes) {
  // Each input has two layers: base64 that decodes to the UTF-8 text of a minisign file, which is
  // then parsed. Decoding and parsing errors get context naming which input failed; utf8_text
  // errors pass through unchanged.
  auto key_bytes = decode_base64(public_key);
  if (!key_bytes) return fail(std::move(key_bytes.error()).context("Invalid updater public key encoding"));
  auto key_text = utf8_text(*key_bytes);
  if (!key_text) return std::unexpected(key_text.error());
  auto sig_bytes = decode_base64(signature);
  if (!sig_bytes) return fail(std::move(sig_bytes.error()).context("Invalid installer signature encoding"));
  auto sig_text = utf8_text(*sig_bytes);
  if (!sig_text) return std::unexpected(sig_text.error());
  auto key = parse_minisign_public_key(*key_text);
  if (!key) return fail(std::move(key.error()).context("Invalid updater public key"));
  auto sig = parse_minisign_signature(*sig_text);
  if (!sig) return fail(std::move(sig.error()).context("Invalid installer signature"));
  auto verified = verify_minisign(*key, *sig, bytes);
  if (!verified) return fail(std::move(verified.error()).context("Installer signature verification failed"));
  return {};
}

Result<std::vector<uint8_t>> verify_staged_installer(const LockedInstaller& installer, const Config& config,
                                                     const InstallJob& job, const SemVer& current_version) {
  const Update& update = job.staged.update;
  if (auto rules = check_update_rules(update, current_version); !rules) return std::unexpected(rules.error());
  // size() rejects a large file cheaply, but the read still asks for one byte past the limit. A
  // result longer than 268435456 bytes therefore shows the content exceeded the limit, whatever
  // size() reported.
  auto size = installer.size();
  if (!size) return std::unexpected(size.error());
  if (*size > MAX_INSTALLER_BYTES) return fail("Installer exceeds size limit");
  auto bytes = installer.read(MAX_INSTALLER_BYTES + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > MAX_INSTALLER_BYTES) return fail("Installer exceeds size limit");
  // The signature is checked before the identity parser sees the bytes, so the PE and
  // version-resource parsing only runs on signed content.
  if (auto signed_ok = verify_installer_signature(config.updater_public_key, update.signature, *bytes); !signed_ok)
    return std::unexpected(signed_ok.error());
  if (auto identity = check_installer_identity(config, update, *bytes); !identity)
    return std::unexpected(identity.error());
  return bytes;
}

}  // namespace tamberlin::updater
