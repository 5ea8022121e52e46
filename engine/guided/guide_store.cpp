/*
 * Guides are written together with the artifact that describes them, checked against that artifact
 * before reuse, and cut down to the part a render asks for. store_guide checks strength and
 * offset, writes the file and keeps the digest it returns as asset_id. validate_stored_guide works
 * the other way: it opens the file without following links, reads at most one byte past the limit,
 * then hashes and parses that same buffer. load_stored_guide validates a saved guide, cuts the
 * latents covering the requested part and stores them as a new guide in the result folder.
 */
#include "engine/guided/guide_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <vector>

#include "core/track_event.h"
#include "engine/catalogue/audio_tool.h"
#include "engine/catalogue/digest.h"
#include "engine/preparation/half_float.h"
#include "platform/held_file.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

constexpr double kModelRate = 44100.0;
constexpr size_t kReadPiece = size_t(1) << 20;
// Shown for every failed check of a saved guide, whatever the cause.
constexpr std::string_view kSavedGuideChanged = "The saved track guide changed. Choose its track again.";

// Both ends are inclusive, so 0.01 and 1 pass.
bool strength_in_range(float strength) { return std::isfinite(strength) && strength >= 0.01f && strength <= 1.0f; }

// Finite and not negative; -0 passes.
bool offset_in_range(double offset) { return std::isfinite(offset) && offset >= 0.0; }

// Exactly 64 characters of 0-9 and a-f, so a plain string compare against finish_hex can match;
// uppercase digits are refused.
bool is_lowercase_sha256(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A double as an unsigned 64-bit count: NaN and negatives give 0, values of 2^64 and
// above the largest count.
uint64_t saturating_u64(double v) {
  // The negated test sends NaN, zero and negatives to 0, since any comparison with NaN is false.
  if (!(v > 0.0)) return 0;
  // This is 2^64; converting a double at or above it to uint64_t is undefined, so it saturates
  // here.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Step 6 of the check: the file itself, held open for reading with writers kept out. It
// is looked at without being opened first, so a link, FIFO or device in its place is
// refused without being followed or read.
Result<FileDescriptor> open_guide_file(const fs::path& path) {
  Result<FileDescriptor> handle = open_path_handle(path);
  if (!handle) return fail(handle.error());
  Result<FileIdentity> seen = identity_of(handle->get());
  if (!seen) return fail(seen.error());
  if (seen->type != FileType::Regular) return fail("Guide file is not a regular file");
  // Reopens the object the handle refers to through its /proc/self/fd entry; following that link
  // reaches the same file rather than looking the path up again.
  Result<FileDescriptor> file =
      open_for_reading("/proc/self/fd/" + std::to_string(handle->get()), /*follow_links=*/true);
  if (!file) return fail(file.error());
  Result<FileIdentity> opened = identity_of(file->get());
  if (!opened) return fail(opened.error());
  // Device and inode must equal what the handle saw, so a different file put at the path between
  // the two opens is refused.
  if (opened->type != FileType::Regular || opened->device != seen->device || opened->inode != seen->inode)
    return fail("Guide file is not a regular file");
  if (auto locked = lock_shared(file->get()); !locked) return fail(locked.error());
  return file;
}

// Step 8: the file's bytes up to one past the limit.
Result<std::vector<uint8_t>> read_capped(const FileDescriptor& file, uint64_t size_hint) {
  std::vector<uint8_t> bytes;
  // Reserves room for the stat size plus one, but never more than limit + 1 bytes, whatever the
  // stat size says.
  bytes.reserve(size_t(std::min(size_hint, kGuideStorageLimit) + 1));
  // The loop stops once limit + 1 bytes are held, so a file longer than the limit, or longer than
  // its stat size, costs at most one byte past it.
  while (bytes.size() <= kGuideStorageLimit) {
    // For a 2.5 MiB file this gives reads of 1, 1 and 0.5 MiB, then a read returning 0.
    const size_t want = std::min<size_t>(kReadPiece, size_t(kGuideStorageLimit + 1 - bytes.size()));
    const size_t at = bytes.size();
    bytes.resize(at + want);
    const ssize_t n = ::read(file.get(), bytes.data() + at, want);
    if (n < 0) {
      if (errno == EINTR) {
        // An interrupted read is retried after trimming the buffer, so it holds no unread bytes.
        bytes.resize(at);
        continue;
      }
      return fail(os_error_text(errno));
    }
    bytes.resize(at + size_t(n));
    if (n == 0) break;
  }
  return bytes;
}

}  // namespace

// The identity of the small-music encoder pack as the catalogue lists it; validate_stored_guide
// refuses a guide whose encoder_id differs.
Result<std::string> pinned_encoder_identity(const Catalogue& catalogue) {
  Result<AudioToolPack> pack = audio_tool_files(catalogue, encoder_tool(ModelKind::SmallMusic));
  if (!pack) return fail(pack.error());
  return audio_tool_identity(*pack);
}

Result<std::string> guided_pipeline_identity(const Catalogue& catalogue) {
  const std::string pipeline = pipeline_identity(catalogue, ModelKind::SmallMusic);
  Result<std::string> encoder = pinned_encoder_identity(catalogue);
  if (!encoder) return fail(encoder.error());
  // Each fixed tag names a processing choice; changing any tag, the pipeline identity or the
  // encoder identity changes the hash and so the name, of which 16 hex characters are kept.
  const std::string text = pipeline + "|" + *encoder +
                           "|f16-guide-1|logsnr8-f32-1|chacha8-boxmuller-1|cpu2-level1-zero-decoder-noise-pcm16-1"
                           "|decoder-balanced64-overlap16-2|encoder-chunk128-context16-1";
  return "winguided_cpu_" + sha256_hex(text).substr(0, 16);
}

Result<GuideArtifact> store_guide(const LatentGuide& guide, const fs::path& path, std::string_view source_name,
                                  double source_offset, float strength, const CancelFlag& cancel) {
  // 1.
  if (!strength_in_range(strength)) return fail("Guide strength must be finite and in0.01...1");
  // 2.
  if (!offset_in_range(source_offset)) return fail("Guide source offset");
  // 3.
  Result<std::string> digest = write_latent_guide(guide, path, cancel);
  if (!digest) return fail(digest.error());
  // 4.
  GuideArtifact artifact;
  artifact.format = std::string(kGuideFormat);
  // This digest is what validate_stored_guide later compares with the file's SHA-256.
  artifact.asset_id = std::move(*digest);
  artifact.file = path;
  artifact.model = static_cast<ModelKind>(guide.variant);
  artifact.encoder_id = guide.encoder_identity;
  artifact.sample_count = guide.sample_count;
  artifact.latent_count = guide.latent_count;
  artifact.source_name = std::string(source_name);
  artifact.source_offset = source_offset;
  artifact.strength = strength;
  return artifact;
}

Result<LatentGuide> validate_stored_guide(const Catalogue& catalogue, const GuideArtifact& artifact,
                                          const CancelFlag& cancel) {
  // 1.
  if (auto go = check_job_cancelled(cancel); !go) return fail(go.error());
  // 2.
  if (artifact.model != ModelKind::SmallMusic || artifact.format != kGuideFormat)
    return fail("Unsupported guide model/format");
  // 3.
  Result<std::string> pinned = pinned_encoder_identity(catalogue);
  if (!pinned) return fail(pinned.error());
  // A guide made with any encoder pack other than the one pinned now is refused, even if its file
  // is intact.
  if (artifact.encoder_id != *pinned) return fail("Guide encoder provenance mismatch");
  // 4.
  if (!is_lowercase_sha256(artifact.asset_id)) return fail("Guide content identity");
  // 5.
  if (!offset_in_range(artifact.source_offset) || !strength_in_range(artifact.strength))
    return fail("Guide source/strength");
  // 6.
  Result<FileDescriptor> file = open_guide_file(artifact.file);
  if (!file) return fail(file.error());
  // 7.
  Result<FileIdentity> identity = identity_of(file->get());
  if (!identity) return fail(identity.error());
  // A file whose stat already shows it over the limit is refused before any byte is read.
  if (identity->size > kGuideStorageLimit) return fail("Guide exceeds bounded storage limit");
  // 8.
  Result<std::vector<uint8_t>> bytes = read_capped(*file, identity->size);
  if (!bytes) return fail(bytes.error());
  // From here on only the in-memory copy is used, so the bytes hashed are exactly the bytes
  // parsed.
  file->reset();
  // 9.
  if (auto go = check_job_cancelled(cancel); !go) return fail(go.error());
  // 10.
  if (bytes->size() > kGuideStorageLimit) return fail("Guide exceeds bounded storage limit");
  // 11.
  Sha256 hash;
  hash.update(std::span<const uint8_t>(*bytes));
  if (hash.finish_hex() != artifact.asset_id) return fail("Guide content has changed");
  // 12.
  Result<LatentGuide> guide = read_latent_guide(*bytes);
  if (!guide) return fail(guide.error());
  // 13.
  if (guide->variant != 0 || guide->encoder_identity != artifact.encoder_id ||
      guide->sample_count != artifact.sample_count || guide->latent_count != artifact.latent_count)
    return fail("Guide receipt does not match stored tensors");
  // 14.
  if (auto go = check_job_cancelled(cancel); !go) return fail(go.error());
  // 15.
  return guide;
}

Result<LatentGuide> check_quantized_guide(std::string encoder_identity, uint64_t sample_count,
                                          std::span<const float> latents) {
  // 1.
  if (latents.size() % kGuideChannels != 0) return fail("Guide latent shape");
  // Channel-major, 256 values per latent: 512 floats give 2 latents, and 500 fail step 1.
  const uint64_t latent_count = latents.size() / kGuideChannels;
  // 2.
  if (auto ok = check_guide_sample_count(sample_count, latent_count); !ok) return fail(ok.error());
  // 3.
  LatentGuide guide;
  push_as_f16(latents, guide.latents);
  // 4.
  if (!std::all_of(guide.latents.begin(), guide.latents.end(), f16_is_finite))
    return fail("Non-finite guide latents after F16 quantization");
  // 5.
  guide.encoder_identity = std::move(encoder_identity);
  guide.variant = 0;
  guide.sample_count = sample_count;
  guide.latent_count = latent_count;
  return guide;
}

Result<GuideArtifact> load_stored_guide(const Catalogue& catalogue, const TrackRequest& request,
                                        ResultFolder& folder, const CancelFlag& cancel) {
  // 1.
  if (!request.guide) return fail("Missing saved guide metadata");
  const CheckedStoredGuide& saved = *request.guide;
  // 2.
  GuideArtifact artifact;
  artifact.format = std::string(kGuideFormat);
  artifact.asset_id = saved.asset_id;
  // The saved guide's file is the request's source path.
  artifact.file = request.source;
  artifact.model = ModelKind::SmallMusic;
  artifact.encoder_id = saved.windows_encoder_id;
  artifact.sample_count = saved.sample_count;
  artifact.latent_count = saved.latent_count;
  artifact.source_name = saved.source_name;
  artifact.source_offset = saved.source_offset;
  artifact.strength = static_cast<float>(saved.strength);
  // 3. Why the check failed is not the user's business.
  Result<LatentGuide> saved_guide = validate_stored_guide(catalogue, artifact, cancel);
  // Any failure, a cancellation among them, gives this one invalid_request error.
  if (!saved_guide)
    return fail(track_error_as_error({TrackErrorCode::InvalidRequest, std::string(kSavedGuideChanged)}));
  // 4.
  const auto* render = std::get_if<GuidedRenderOperation>(&request.operation);
  if (render == nullptr) return fail("Not a render request");
  // 5. The part starts on the latent boundary at or before the requested offset.
  const uint64_t first = saturating_u64(std::floor(render->offset * kModelRate * 0x1p-12));
  // 6.
  const uint64_t whole_latents = saved_guide->sample_count / kGuideFramesPerLatent;
  // Samples left from that latent on, or none when the offset lies past the last whole latent;
  // with 441000 samples and first = 10 this is 441000 − 40960 = 400040.
  const uint64_t available = first <= whole_latents ? saved_guide->sample_count - first * kGuideFramesPerLatent : 0;
  // Rounded to the nearest sample: 5 s gives 220500, so take is min(400040, 220500) = 220500.
  const uint64_t wanted = saturating_u64(std::nearbyint(kModelRate * render->seconds));
  const uint64_t take = std::min(available, wanted);
  if (take == 0) return fail("Selected guide part is empty");
  // 7.
  const uint64_t count = (take + kGuideFramesPerLatent - 1) / kGuideFramesPerLatent;
  Result<std::vector<float>> values = guide_segment(*saved_guide, 0, first, count);
  if (!values) return fail(values.error());
  // 8. and 9.
  Result<LatentGuide> part = check_quantized_guide(saved.windows_encoder_id, take, *values);
  if (!part) return fail(part.error());
  values->clear();
  values->shrink_to_fit();
  // 10.
  const fs::path path = folder.path() / kJobGuideFileName;
  // The saved offset plus the whole latents skipped, 10 × 4096 / 44100 ≈ 0.929 s in the example,
  // so the part can start before the requested point.
  const double part_offset = saved.source_offset + double(first) * double(kGuideFramesPerLatent) / kModelRate;
  Result<GuideArtifact> stored =
      store_guide(*part, path, saved.source_name, part_offset, static_cast<float>(render->strength), cancel);
  if (!stored) return fail(stored.error());
  // 11.
  folder.record_created_file(path);
  return stored;
}

}  // namespace tamberlin
