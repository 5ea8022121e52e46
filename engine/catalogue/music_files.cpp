/*
 * Locates the per-user music files folder, names the pack and staging folders inside it, and
 * decides whether a music model or track-tool pack is installed by comparing its receipt bytes and
 * checking file types and sizes, never hashing. Both finders build the expected record, identity
 * and file list from the catalogue and hand them to one shared check, which stops at the first
 * mismatch. The link-refusing helpers look at a path without following it, and folder creation
 * checks every prefix of the path before creating anything.
 */
#include "engine/catalogue/music_files.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "engine/catalogue/audio_tool.h"
#include "platform/held_file.h"
#include "platform/paths.h"

namespace tamberlin {
namespace {

// Reads at most `limit` bytes of a regular file; a FIFO or device is never read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, size_t limit) {
  Result<FileDescriptor> file = open_for_reading(path, /*follow_links=*/true);
  if (!file) return std::nullopt;
  Result<FileIdentity> id = identity_of(file->get());
  if (!id || id->type != FileType::Regular) return std::nullopt;
  std::string bytes;
  std::vector<char> buffer(65536);
  // The loop runs while no more than `limit` bytes are held, so it can read past the limit by one
  // chunk; a longer file then comes back longer than the record and compares unequal. With a
  // 300-byte record and a 400-byte file, one read returns 400 bytes, the loop ends and the strings
  // differ.
  while (bytes.size() <= limit) {
    ssize_t n = ::read(file->get(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer.data(), size_t(n));
  }
  return bytes;
}

bool is_plain_regular_file(const std::filesystem::path& path, uint64_t bytes) {
  // The lookup does not follow a link, so a link to a file of the right size does not count as
  // installed.
  Result<FileIdentity> id = identity_at(path, false);
  return id && id->type == FileType::Regular && id->size == bytes;
}

// Steps 2 to 8 of the installed check, once the pack's record and files are known.
std::optional<std::filesystem::path> installed_pack(const std::filesystem::path& root, std::string_view folder_name,
                                                    std::string_view identity, const std::string& record,
                                                    const Result<std::vector<PackFile>>& installed_files) {
  std::filesystem::path folder = root / folder_name / identity;
  std::optional<std::string> found = read_regular_file(folder / kInstalledRecordName, record.size());
  // A receipt that is missing, unreadable, not a regular file or different by a single byte makes
  // the pack not installed.
  if (!found || *found != record) return std::nullopt;
  Result<FileIdentity> shape = identity_at(folder, false);
  if (!shape || shape->type != FileType::Directory) return std::nullopt;
  // A failure to list the installed files is consulted only after the receipt matched, and counts
  // as not installed.
  if (!installed_files) return std::nullopt;
  for (const PackFile& file : *installed_files) {
    if (!is_plain_regular_file(folder / file.path, file.bytes)) return std::nullopt;
  }
  return folder;
}

}  // namespace

Result<std::filesystem::path> music_files_root() {
  std::optional<std::filesystem::path> base = local_app_data_folder();
  if (!base) return fail("LOCALAPPDATA unavailable");
  return *base / "Tamberlin/MusicFiles";
}

std::string_view music_pack_folder_name(ModelKind kind) {
  // Every kind other than Medium gets the small-music folder.
  return kind == ModelKind::Medium ? "windows-medium" : "windows-small-music";
}

std::string_view audio_tool_folder_name(AudioToolKind kind) {
  switch (kind) {
    case AudioToolKind::EncoderSmallMusic: return "windows-encoder-small-music";
    case AudioToolKind::EncoderMedium: return "windows-encoder-medium";
    case AudioToolKind::MusicCoCa: break;
  }
  // MusicCoCa falls through to here, as does any value outside the enumeration.
  return "windows-musiccoca";
}

std::string pack_staging_folder_name(std::string_view folder_name, std::string_view identity) {
  // With folder "windows-medium" and identity "abc" this gives ".windows-medium-abc.partial", a
  // hidden sibling of the pack folders.
  return "." + std::string(folder_name) + "-" + std::string(identity) + ".partial";
}

std::optional<std::filesystem::path> find_installed_music_model(const Catalogue& catalogue,
                                                                const std::filesystem::path& root, ModelKind kind) {
  ModelPack pack = model_download_list(catalogue, kind);
  Result<std::string> record = installation_receipt(catalogue, pack);
  // When the receipt cannot be built, the pack counts as not installed rather than reporting an
  // error.
  if (!record) return std::nullopt;
  return installed_pack(root, music_pack_folder_name(kind), pipeline_identity(catalogue, kind), *record,
                        pipeline_installed_files(catalogue, kind));
}

std::optional<std::filesystem::path> find_installed_audio_tool(const Catalogue& catalogue,
                                                               const std::filesystem::path& root, AudioToolKind kind) {
  // A pack that cannot be listed for this kind counts as not installed.
  Result<AudioToolPack> pack = audio_tool_files(catalogue, kind);
  if (!pack) return std::nullopt;
  // The record names the listed files; the folder holds them as they stand here.
  Result<AudioToolPack> here = audio_tool_pack_files(catalogue, kind);
  if (!here) return std::nullopt;
  return installed_pack(root, audio_tool_folder_name(kind), audio_tool_identity(*pack), write_audio_tool_pack(*pack),
                        Result<std::vector<PackFile>>(here->files));
}

Result<void> reject_linked_path(const std::filesystem::path& path) {
  Result<FileIdentity> id = identity_at(path, false);
  if (id && id->type == FileType::Link) return fail("Linked model path rejected: " + path.string());
  return {};
}

Result<void> create_unlinked_dir(const std::filesystem::path& path) {
  std::filesystem::path accumulated;
  // For "/a/b/" the prefixes checked are "/", "/a" and "/a/b"; prefixes that do not exist yet
  // cannot be examined and so pass.
  for (const std::filesystem::path& component : path) {
    if (component.empty()) continue;  // the mark of a trailing separator
    accumulated /= component;
    if (Result<void> ok = reject_linked_path(accumulated); !ok) return ok;
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace tamberlin
