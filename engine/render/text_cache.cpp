/*
 * Keeps T5 hidden states and their mask on disk, one fixed-size file per 32-byte key. The key
 * hashes the prompt with the model and tokenizer digests and the profile and runtime texts, and
 * read_t5_cache treats a short, foreign, damaged or invalid entry as a miss. write_t5_cache
 * validates the values, creates the folders, takes the writer lock and reads the key again. It
 * then removes a bad entry of that key, evicts the oldest entries until one more fits, and
 * publishes through a staging file renamed without replacing. Staging names carry the process id
 * and a counter, so a later scan recognises and removes leftovers.
 */
#include "engine/render/text_cache.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <memory>

#include "platform/file_lock.h"
#include "platform/held_file.h"
#include "platform/noreplace_rename.h"

namespace tamberlin {

namespace {

namespace fs = std::filesystem;

constexpr char kMagic[7] = {'T', 'B', 'T', '5', 'F', '3', '2'};
constexpr uint8_t kVersion = 1;
// The header holds 7 magic bytes at offset 0, the version byte at 7, the 32-byte key at 8 and the
// SHA-256 of the payload at 40, so the payload starts at 72. With (196608 + 256) × 4 = 787456
// payload bytes, an entry is 787528 bytes, the only size read_t5_cache accepts.
constexpr size_t kHeaderBytes = 72;
constexpr size_t kPayloadBytes = (kT5HiddenValues + kT5MaskValues) * 4;
// The size of each payload write; cancellation is checked between pieces.
constexpr size_t kWritePiece = 65536;
constexpr const char* kNotRegular = "T5 cache path is not regular";

// Shared by every writer thread of this process; together with the process id it keeps staging
// names from colliding.
std::atomic<uint64_t> temp_counter{0};

Error system_error(const std::error_code& ec) { return Error(ec.message()); }

std::array<uint8_t, 32> sha256(const void* data, size_t size) {
  std::array<uint8_t, 32> out{};
  SHA256(static_cast<const unsigned char*>(data), size, out.data());
  return out;
}

// Emits the low byte first, so the image is little-endian whatever the host order.
void put_le_floats(std::span<const float> values, std::string& out) {
  for (float v : values) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
}

// The little-endian values at `p`, written into `out` (its memory reused).
void get_le_floats(const char* p, size_t count, std::vector<float>& out) {
  static_assert(std::endian::native == std::endian::little, "entries hold values in memory order");
  out.resize(count);
  std::memcpy(out.data(), p, count * 4);
}

enum class Kind { Folder, File };

// The kind check on metadata read without following links. Linux has no reparse points
// other than symbolic links, which are refused like the system's links and junctions.
Result<void> check_kind(const fs::path& path, Kind kind) {
  std::error_code ec;
  // symlink_status looks at a link itself, so a link to a regular file or folder is still refused.
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return fail(system_error(ec));
  if (fs::is_symlink(st)) return fail(kNotRegular);
  if (kind == Kind::Folder ? !fs::is_directory(st) : !fs::is_regular_file(st))
    return fail(kNotRegular);
  return {};
}

// Any error, including a dangling link or a denied lookup, counts as absent; the caller then
// reports a miss or tries to create the path.
bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  [[maybe_unused]] auto st = fs::status(path, ec);
  return !ec;
}

// 64 lowercase hex characters plus ".bin", the first form is_cache_entry_name accepts.
std::string entry_name(const CacheKey& key) { return cache_key_text(key) + ".bin"; }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Creates a missing folder (with its parents when asked) and checks its kind.
Result<void> ensure_folder(const fs::path& folder, bool with_parents) {
  // An existing path is never recreated and only goes through the kind check, so a file or link
  // standing where the folder should be is refused.
  if (!exists_following_links(folder)) {
    std::error_code ec;
    if (with_parents)
      fs::create_directories(folder, ec);
    else
      fs::create_directory(folder, ec);
    if (ec) return fail(system_error(ec));
  }
  return check_kind(folder, Kind::Folder);
}

struct Listed {
  std::string name;
  int64_t time = 0;
  uint64_t size = 0;
};

// Deletes stale staging files and lists the complete entries with their total size.
Result<std::pair<std::vector<Listed>, uint64_t>> scan_entries(const fs::path& folder, const CancelFlag& cancel) {
  std::vector<Listed> listed;
  uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(system_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto r = check_preparation_cancelled(cancel); !r) return fail(r.error());
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    // Names that are not cache entries, and entries that are links, folders or other non-regular
    // files, are skipped without being counted or deleted.
    if (!is_cache_entry_name(name)) continue;
    if (!check_cache_path(entry.path())) continue;
    // This scan runs only while write_t5_cache holds the writer lock, under which staging files
    // are created and renamed, so a staging file found here is a leftover and is deleted.
    if (name.ends_with(".partial")) {
      if (!fs::remove(entry.path(), ec) && ec) return fail(system_error(ec));
      continue;
    }
    auto time = fs::last_write_time(entry.path(), ec);
    if (ec) return fail(system_error(ec));
    uint64_t size = fs::file_size(entry.path(), ec);
    if (ec) return fail(system_error(ec));
    // The raw tick count of the file clock is enough, since it is only compared between entries.
    listed.push_back(Listed{name, static_cast<int64_t>(time.time_since_epoch().count()), size});
    // The size total must not wrap, or eviction would compare the capacity against a small number.
    if (total > UINT64_MAX - size) return fail("T5 cache size overflow");
    total += size;
  }
  // A failed increment leaves the iterator at the end with its error in ec, so the loop stops and
  // the error is reported here.
  if (ec) return fail(system_error(ec));
  return std::make_pair(std::move(listed), total);
}

Result<void> evict_for_one_entry(const fs::path& folder, uint64_t capacity, std::vector<Listed> listed,
                                 uint64_t total, const CancelFlag& cancel) {
  // Oldest modification time first; the name and then the size break ties, so the order is the
  // same on every run.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.time != b.time) return a.time < b.time;
    if (a.name != b.name) return a.name < b.name;
    return a.size < b.size;
  });
  auto needed = [&] {
    // Saturates rather than wrapping. With the default 33554432-byte capacity and full-size
    // entries, 41 entries total 32288648, and adding 787528 gives 33076176, which fits; at 42
    // entries the sum 33863704 exceeds the capacity, so the oldest entry is removed.
    uint64_t after = total > UINT64_MAX - kT5CacheEntryBytes ? UINT64_MAX : total + kT5CacheEntryBytes;
    return after > capacity;
  };
  for (const Listed& e : listed) {
    if (!needed()) break;
    if (auto r = check_preparation_cancelled(cancel); !r) return r;
    std::error_code ec;
    if (!fs::remove(folder / e.name, ec) && ec) return fail(system_error(ec));
    // Clamped at zero, so a listed size larger than the running total cannot wrap it.
    total = total > e.size ? total - e.size : 0;
  }
  if (needed()) return fail("T5 cache cannot meet its size bound");
  return {};
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Writes the entry to a new staging file, flushes it and renames it into place.
Result<void> atomic_replace_file(const fs::path& temp, const fs::path& target, const CacheKey& key,
                                 const std::string& payload, const CancelFlag& cancel) {
  // Mode "x" makes the open fail if the staging name already exists, so an existing file is never
  // written into.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temp.c_str(), "wbx"));
  if (!file) return fail(std::strerror(errno));
  // The header is built in the order read_t5_cache checks it: magic, version, key, then the
  // payload digest.
  std::string header(kMagic, sizeof(kMagic));
  header += static_cast<char>(kVersion);
  header.append(reinterpret_cast<const char*>(key.data()), key.size());
  auto digest = sha256(payload.data(), payload.size());
  header.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size()) return fail(std::strerror(errno));
  for (size_t pos = 0; pos < payload.size(); pos += kWritePiece) {
    if (auto r = check_preparation_cancelled(cancel); !r) return r;
    size_t n = std::min(kWritePiece, payload.size() - pos);
    if (std::fwrite(payload.data() + pos, 1, n, file.get()) != n) return fail(std::strerror(errno));
  }
  // The data reaches the disk before the rename, so the published name never refers to a file
  // whose contents are still in flight.
  if (auto r = flush_to_disk(file.get()); !r) return r;
  if (std::fclose(file.release()) != 0) return fail(std::strerror(errno));
  // A cancel after the file is complete still stops before publication; the caller then removes
  // the staging file.
  if (auto r = check_preparation_cancelled(cancel); !r) return r;
  // The rename refuses to replace an existing target, which write_t5_cache has already removed.
  if (auto r = rename_no_replace(temp, target); !r) return r;
  (void)flush_folder(target.parent_path());  // the entry is complete either way
  return {};
}

}  // namespace

Result<TextCache> text_conditioning_dir() {
  fs::path root;
  // A set but empty TAMBERLIN_DATA_ROOT still wins over LOCALAPPDATA and then fails the
  // absolute-path check.
  if (const char* data_root = std::getenv("TAMBERLIN_DATA_ROOT")) {
    root = data_root;
  } else if (const char* local = std::getenv("LOCALAPPDATA")) {
    root = fs::path(local) / "Tamberlin";
  } else {
    return fail("Application data directory unavailable");
  }
  if (!root.is_absolute()) return fail("Application data directory must be absolute");
  return TextCache{root / "TextConditioning", kTextCacheCapacity};
}

Result<CacheKey> conditioning_cache_key(std::string_view prompt, std::string_view descriptor_text,
                                        std::string_view pipeline_identity, std::string_view profile,
                                        std::string_view runtime) {
  auto descriptor = json::parse(descriptor_text);
  if (!descriptor) return fail(descriptor.error());
  const json::Value* files = descriptor->find("files");
  if (!files || !files->is_array()) return fail("Conditioning model contract");
  // Returns the first "files" item whose "path" matches and whose "sha256" is a string; items
  // missing either are passed over.
  auto digest_of = [&](std::string_view path) -> const std::string* {
    for (const json::Value& f : files->items()) {
      const json::Value* p = f.find("path");
      const json::Value* sha = f.find("sha256");
      if (p && p->is_string() && p->text() == path && sha && sha->is_string()) return &sha->text();
    }
    return nullptr;
  };
  const std::string* t5 = digest_of("models/t5.onnx");
  const std::string* tokenizer = digest_of("models/tokenizer.json");
  if (!t5 || !tokenizer) return fail("Conditioning model identity");
  // The pipeline identity and the profile enter the key as one field, joined by "|".
  std::string identity = std::string(pipeline_identity) + "|" + std::string(profile);
  return t5_cache_key(prompt, *t5, *tokenizer, identity, runtime);
}

// Each of these texts is hashed into the key, so changing any character turns every existing entry
// into a miss until eviction removes it.
std::string render_conditioning_profile() {
  return "native-text-F32-cpu-v2-" + std::string(kTokenizerToken) + "-truncate256";
}
std::string render_conditioning_runtime() {
  return "CPUExecutionProvider:threads8-inter1-default-optimization-mem-pattern0-sequential";
}
std::string guided_conditioning_profile() { return "tamberlin-guided-small-cpu-2"; }
std::string guided_conditioning_runtime() {
  return "CPUExecutionProvider:F32:threads2:inter1:level1:mem-pattern0:sequential:" + std::string(kTokenizerToken) +
         ":truncate256";
}

CacheKey t5_cache_key(std::string_view prompt, std::string_view t5_digest, std::string_view tokenizer_digest,
                      std::string_view identity, std::string_view runtime) {
  std::string buffer;
  // Each field, starting with the fixed tag, is preceded by its length as 8 little-endian bytes,
  // so fields cannot run into each other. A prompt "ab" with digest "c" hashes differently from
  // prompt "a" with digest "bc", and the prompt "hi" contributes 02 00 00 00 00 00 00 00 followed
  // by "hi".
  for (std::string_view field : {std::string_view("tamberlin.t5-f32/1"), prompt, t5_digest, tokenizer_digest,
                                 identity, runtime}) {
    uint64_t n = field.size();
    for (int i = 0; i < 8; ++i) buffer += static_cast<char>((n >> (8 * i)) & 0xFF);
    buffer += field;
  }
  return sha256(buffer.data(), buffer.size());
}

std::string cache_key_text(const CacheKey& key) {
  static const char* hex = "0123456789abcdef";
  // Two lowercase hex digits per byte, high nibble first, giving the 64 characters that
  // is_cache_entry_name expects.
  std::string out;
  for (uint8_t b : key) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Applied both to values about to be written and to values just read, so an entry that passes the
// digest check but holds bad values is still a miss.
Result<void> validate_t5_conditioning(std::span<const float> hidden, std::span<const float> mask) {
  if (hidden.size() != kT5HiddenValues || mask.size() != kT5MaskValues) return fail("T5 cache shape mismatch");
  if (!std::all_of(hidden.begin(), hidden.end(), [](float v) { return std::isfinite(v); }))
    return fail("T5 cache values invalid");
  if (!std::all_of(mask.begin(), mask.end(), [](float v) { return v == 0.0f || v == 1.0f; }))
    return fail("T5 cache values invalid");
  // A mask with no 1 at all is refused as well.
  if (std::none_of(mask.begin(), mask.end(), [](float v) { return v == 1.0f; }))
    return fail("T5 cache values invalid");
  return {};
}

bool is_cache_entry_name(std::string_view name) {
  // Uppercase hex is refused. The staging form matches the names write_t5_cache builds from the
  // key, the process id and the counter, such as "<key hex>.4321.0.partial".
  if (name.size() < 66 || name[64] != '.') return false;
  for (size_t i = 0; i < 64; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string_view rest = name.substr(65);
  if (rest == "bin") return true;
  size_t a = rest.find('.');
  if (a == std::string_view::npos) return false;
  size_t b = rest.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  return all_digits(rest.substr(0, a)) && all_digits(rest.substr(a + 1, b - a - 1)) && rest.substr(b + 1) == "partial";
}

Result<void> check_cache_path(const fs::path& path) { return check_kind(path, Kind::File); }

Result<std::optional<CachedConditioning>> read_t5_cache(const TextCache& cache, const CacheKey& key,
                                                        const CancelFlag& cancel, TextCacheReadBuffers* buffers) {
  if (auto r = check_preparation_cancelled(cancel); !r) return fail(r.error());
  // A missing folder is a plain miss, but a folder of the wrong kind is an error.
  if (!exists_following_links(cache.folder)) return std::nullopt;
  if (auto r = check_kind(cache.folder, Kind::Folder); !r) return fail(r.error());
  fs::path entry = cache.folder / entry_name(key);
  if (!exists_following_links(entry)) return std::nullopt;
  // Likewise, an entry that exists but is a link, folder or special file fails the read instead of
  // counting as a miss.
  if (auto r = check_cache_path(entry); !r) return fail(r.error());

  // Opened without blocking or following a link, and looked at again on the open descriptor:
  // whatever took the entry's place since the check above is refused before it is read.
  Result<FileDescriptor> in = open_for_reading(entry);
  if (!in) return fail(in.error());
  Result<FileIdentity> id = identity_of(in->get());
  if (!id) return fail(id.error());
  if (id->type != FileType::Regular) return fail(kNotRegular);
  // A size other than 787528 is a miss, not an error; write_t5_cache then removes the file before
  // writing.
  if (id->size != kT5CacheEntryBytes) return std::nullopt;
  std::string local;
  std::string& bytes = buffers ? buffers->bytes : local;
  // One byte beyond the expected size is requested, so a file that grew after the size check reads
  // long and becomes a miss at the length test below.
  bytes.resize(kT5CacheEntryBytes + 1);
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(in->get(), bytes.data() + filled, bytes.size() - filled);
    // A read interrupted by a signal is retried; end of file ends the loop early.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::strerror(errno));
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  // The descriptor is closed before the checks below.
  in->reset();
  if (auto r = check_preparation_cancelled(cancel); !r) return fail(r.error());

  if (bytes.size() != kT5CacheEntryBytes) return std::nullopt;
  if (std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0 || static_cast<uint8_t>(bytes[7]) != kVersion)
    return std::nullopt;
  if (std::memcmp(bytes.data() + 8, key.data(), key.size()) != 0) return std::nullopt;
  auto digest = sha256(bytes.data() + kHeaderBytes, kPayloadBytes);
  if (std::memcmp(bytes.data() + 40, digest.data(), digest.size()) != 0) return std::nullopt;
  CachedConditioning out;
  // A hit takes over the vectors kept in `buffers`; get_le_floats resizes them and reuses their
  // memory.
  if (buffers) out = std::move(buffers->values);
  get_le_floats(bytes.data() + kHeaderBytes, kT5HiddenValues, out.hidden);
  get_le_floats(bytes.data() + kHeaderBytes + kT5HiddenValues * 4, kT5MaskValues, out.mask);
  // On invalid values the vectors go back to `buffers` for the next read.
  if (!validate_t5_conditioning(out.hidden, out.mask)) {
    if (buffers) buffers->values = std::move(out);
    return std::nullopt;
  }
  return out;
}

Result<void> write_t5_cache(const TextCache& cache, const CacheKey& key, std::span<const float> hidden,
                            std::span<const float> mask, const CancelFlag& cancel) {
  // 1. Preconditions.
  if (auto r = check_preparation_cancelled(cancel); !r) return r;
  if (auto r = validate_t5_conditioning(hidden, mask); !r) return r;
  if (cache.capacity < kT5CacheEntryBytes) return fail("T5 cache capacity too small");
  // 2. The data root and the cache folder.
  fs::path root = cache.folder.has_filename() ? cache.folder.parent_path() : cache.folder.parent_path().parent_path();
  // The root is the folder's parent. A folder path ending in a separator has no filename, so the
  // root is taken one level further up: "/d/TextConditioning/" gives "/d".
  if (root.empty()) return fail("Application directory");
  // The root may be created with all its parents, but the cache folder only as a single level
  // below it.
  if (auto r = ensure_folder(root, true); !r) return r;
  if (auto r = ensure_folder(cache.folder, false); !r) return r;
  // 3. The writer lock, held until this function returns.
  fs::path lock_path = cache.folder / ".cache.lock";
  // A lock path that exists in any form, a link included, must be a regular file before it is
  // opened.
  if (std::error_code ec; fs::exists(fs::symlink_status(lock_path, ec)))
    if (auto r = check_cache_path(lock_path); !r) return r;
  auto lock = FileLock::lock_exclusive(lock_path);
  if (!lock) {
    // A lock file that cannot be opened is a file-system failure; only a refused lock means
    // that another writer holds it.
    if (lock.error().message().starts_with("Cannot open lock file")) return fail(std::move(lock.error()));
    return fail(std::move(lock.error()).context("Another T5 cache writer is active"));
  }
  // 4. Another writer may have stored this key meanwhile.
  auto existing = read_t5_cache(cache, key, cancel);
  // The key is read again under the lock; a hit means the entry is already stored and nothing is
  // written.
  if (!existing) return fail(existing.error());
  if (*existing) return {};
  // 5. A stale or damaged entry of this key goes.
  fs::path target = cache.folder / entry_name(key);
  // Whatever still sits under the target name failed the read above, so it is removed, since the
  // rename below will not replace it.
  if (std::error_code ec; fs::exists(fs::symlink_status(target, ec))) {
    if (auto r = check_cache_path(target); !r) return r;
    if (!fs::remove(target, ec) && ec) return fail(system_error(ec));
  }
  // 6.-8. Scan, then evict oldest first until one more entry fits.
  auto scanned = scan_entries(cache.folder, cancel);
  if (!scanned) return fail(scanned.error());
  if (auto r = evict_for_one_entry(cache.folder, cache.capacity, std::move(scanned->first), scanned->second, cancel);
      !r)
    return r;
  // 9.-11. Payload, staging file, rename; a left-over staging file is removed.
  std::string payload;
  payload.reserve(kPayloadBytes);
  put_le_floats(hidden, payload);
  put_le_floats(mask, payload);
  // Starts with the same key text, so this name passes is_cache_entry_name and a later scan
  // deletes it if it is left behind.
  fs::path temp = cache.folder / (cache_key_text(key) + "." + std::to_string(::getpid()) + "." +
                                  std::to_string(temp_counter.fetch_add(1)) + ".partial");
  auto written = atomic_replace_file(temp, target, key, payload, cancel);
  std::error_code ec;
  // Runs on success and on failure; after a successful rename the staging name is gone, and errors
  // from this cleanup are ignored.
  if (fs::exists(fs::symlink_status(temp, ec))) fs::remove(temp, ec);
  return written;
}

json::Value write_t5_cache_receipt(const T5CacheReceipt& receipt) {
  // Members are written in a fixed order: enabled, hit, status, key.
  json::Value v = json::Value::object();
  v.push_member("enabled", json::Value::boolean(receipt.enabled));
  v.push_member("hit", json::Value::boolean(receipt.hit));
  v.push_member("status", json::Value::string(receipt.status));
  v.push_member("key", json::Value::string(receipt.key));
  return v;
}

}  // namespace tamberlin
