/*
 * Runs the small music guide encoder once on the CPU over a raw F32 input file and records what it
 * produced. run_encoder_control checks the encoder file against the catalogue's pinned pack entry
 * and the bundle's "runtime/" files against the pipeline descriptor, both through one
 * AssetVerifier. Only then does it read and validate the input and refuse existing output paths.
 * Then it binds ONNX Runtime and builds the session from the verifier's held copies, runs the
 * encoder, and writes the latents. Finally it releases the held assets and writes a receipt
 * carrying the pinned encoder digest and digests of input and output.
 */
#include "engine/controls/encoder_control.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/cancel.h"
#include "core/json/json.h"
#include "core/json/record_reader.h"
#include "engine/catalogue/asset.h"
#include "engine/catalogue/audio_tool.h"
#include "engine/catalogue/bundle_files.h"
#include "engine/controls/control_outputs.h"
#include "engine/guided/guide_encoder.h"
#include "engine/inference/runtime.h"
#include "platform/file_io.h"
#include "platform/stdio.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using json::Value;

// 1 × 2 × 16384 = 32768 floats of 4 bytes each, so any other file size is refused before reading.
constexpr uint64_t kInputBytes = 131072;  // F32 [1, 2, 16384]
constexpr size_t kInputValues = kInputBytes / 4;
// Passed to run_guide_encoder as the latent count, which matches the [1, 256, 4] output shape the
// receipt declares.
constexpr uint64_t kInputLatents = 4;  // 16384 samples of 4096 per latent
// The guide encoder's own refusal of an output that is not [1, 256, W] finite values.
constexpr const char* kEncoderOutputMismatch = "Encoder output shape/nonfinite mismatch";
// Committed as the ONNX Runtime environment name before any session is built.
constexpr const char* kEnvironmentName = "tamberlin-encoder-control";

// The file as the verifier holds it open, so that what runs is what was checked.
fs::path held_or_listed(const AssetVerifier& verifier, const fs::path& path) {
  if (auto held = verifier.held_file_path(path)) return *held;
  // A path the verifier does not hold, such as one never verified, is used unchanged.
  return path;
}

// The encoder pinned for the small music model, checked at whatever path it was given.
Result<std::string> verify_encoder(const Catalogue& catalogue, const fs::path& encoder, AssetVerifier& verifier,
                                   const CancelFlag& cancel) {
  // The first file of the small music encoder tool's pack is taken as the pin, and its digest
  // becomes the receipt's source_sha256.
  auto pack = audio_tool_pack_files(catalogue, encoder_tool(ModelKind::SmallMusic));
  if (!pack) return fail(pack.error());
  // Refused so that front() below is never called on an empty list.
  if (pack->files.empty()) return fail("Encoder pack files");
  const PackFile& pinned = pack->files.front();
  if (auto ok = verify_asset(verifier, encoder, pinned.bytes, pinned.sha256, cancel); !ok) return fail(ok.error());
  return pinned.sha256;
}

// The "runtime/" files of the small music descriptor as this platform has them.
Result<void> verify_runtime_files(const Catalogue& catalogue, const fs::path& bundle, AssetVerifier& verifier,
                                  const CancelFlag& cancel) {
  auto descriptor = json::parse(pipeline_descriptor(catalogue, ModelKind::SmallMusic));
  if (!descriptor) return fail(descriptor.error());
  const Value* files = descriptor->find("files");
  if (!files || !files->is_array()) return fail("Runtime manifest");
  for (const Value& entry : files->items()) {
    const Value* path = entry.find("path");
    if (!path || !path->is_string()) return fail("Runtime path");
    // Only "runtime/" entries are checked here; every other descriptor entry is skipped without
    // inspecting its size or digest.
    if (!path->text().starts_with("runtime/")) continue;
    const Value* bytes = entry.find("bytes");
    // A missing or non-integer "bytes" member fails the whole check rather than skipping the
    // entry.
    const std::optional<uint64_t> size = bytes ? json::unsigned_integer(*bytes, json::Origin::Parsed) : std::nullopt;
    if (!size) return fail("Runtime bytes");
    const Value* sha = entry.find("sha256");
    if (!sha || !sha->is_string()) return fail("Runtime SHA");
    std::optional<PlatformFile> file = platform_file(catalogue, path->text(), *size, sha->text());
    if (!file) continue;  // no counterpart on this platform
    // A platform counterpart that exists but is not pinned is refused with the same message as a
    // bad descriptor digest.
    if (!file->pinned) return fail("Runtime SHA");
    // The platform's own size and digest are checked at the bundle-relative platform path, not the
    // descriptor's values.
    if (auto ok = verify_asset(verifier, bundle / file->path, file->bytes, file->sha256, cancel); !ok)
      return fail(ok.error());
  }
  return {};
}

}  // namespace

Result<std::vector<float>> read_encoder_control_input(const fs::path& input) {
  auto file = platform::FileHandle::open_read(input);
  if (!file) return fail(file.error());
  // The size is taken from the open handle, so a file of the wrong length is refused before any
  // byte is read.
  auto size = file->regular_size();
  if (!size) return fail(size.error());
  if (*size != kInputBytes) return fail("Control input must be F32[1,2,16384]");
  auto bytes = file->read_whole(kInputBytes);
  if (!bytes) return fail(bytes.error());
  // Checked again after reading, so a short read is refused as well.
  if (bytes->size() != kInputBytes) return fail("Control input must be F32[1,2,16384]");
  std::vector<float> values(kInputValues);
  // The bytes are copied unchanged into floats in the machine's own layout.
  std::memcpy(values.data(), bytes->data(), bytes->size());
  for (float v : values)
    if (!std::isfinite(v)) return fail("Nonfinite control input");
  return values;
}

namespace {

bool path_exists(const fs::path& path) {
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a path whose status cannot be
  // read counts as absent.
  return fs::exists(path, ec);
}

// For example, {1, 256, 4} becomes the JSON array [1,256,4].
Value shape_value(std::initializer_list<uint64_t> dims) {
  Value shape = Value::array();
  for (uint64_t d : dims) shape.push(Value::unsigned_integer(d));
  return shape;
}

}  // namespace

// The steps run in order: verification, input read, existence checks, then the run. A bad pin or
// bad input therefore fails before any file is written.
Result<void> run_encoder_control(const Catalogue& catalogue, const fs::path& bundle, const fs::path& encoder_model,
                                 const fs::path& input, const fs::path& output, const fs::path& receipt_path) {
  const CancelFlag cancel = new_cancel_flag();
  AssetVerifier verifier = new_asset_verifier();
  auto source_sha256 = verify_encoder(catalogue, encoder_model, verifier, cancel);
  if (!source_sha256) return fail(source_sha256.error());
  if (auto ok = verify_runtime_files(catalogue, bundle, verifier, cancel); !ok) return ok;
  auto values = read_encoder_control_input(input);
  if (!values) return fail(values.error());
  // Both paths are checked up front, so a run never starts when either target is already taken.
  if (path_exists(output) || path_exists(receipt_path)) return fail("Control output already exists");

  // Only the platform path of the library is wanted here, so no size or digest is passed. Without
  // a counterpart, kOrtLibraryFile is used.
  std::optional<PlatformFile> runtime = platform_file(catalogue, "runtime/onnxruntime.dll", 0, "");
  // The library is loaded from the verifier's held file when there is one, so the loaded binary is
  // the one that was checked.
  const fs::path library = held_or_listed(verifier, bundle / (runtime ? runtime->path : std::string(kOrtLibraryFile)));
  auto bound = bind_onnx_runtime(library.string());
  if (!bound) return fail(bound.error());
  OrtEnvironmentSettings environment;
  environment.name = kEnvironmentName;
  commit_ort_environment(std::move(environment));
  // Timing starts after binding, so wall_seconds covers session build, inference, writing and
  // hashing.
  const auto started = std::chrono::steady_clock::now();

  std::vector<float> latents;
  {
    auto session = build_default_cpu_session(held_or_listed(verifier, encoder_model).string());
    if (!session) return fail(session.error());
    auto run = run_guide_encoder(*session, std::move(*values), kInputLatents);
    if (!run) {
      // The guide encoder's shape/finiteness refusal is reported in this control's own terms. Any
      // other error passes through unchanged.
      if (run.error().to_string() == kEncoderOutputMismatch) return fail("Control output must be finite F32[1,256,4]");
      return fail(run.error());
    }
    latents = std::move(*run);
  }

  if (auto ok = write_new_f32(output, latents); !ok) return ok;
  // Held assets are released only after the output exists. A failure in write_new_f32 returns
  // before this point.
  release_verified_assets(verifier);

  // The input is hashed again from disk after the run, not from the values that were read.
  auto input_sha256 = sha256_file_hex(input);
  if (!input_sha256) return fail(input_sha256.error());
  auto output_sha256 = sha256_file_hex(output);
  if (!output_sha256) return fail(output_sha256.error());
  Value receipt = Value::object();
  receipt.push_member("schema", Value::string("tamberlin.encoder-control/1"));
  // The receipt is always marked unqualified.
  receipt.push_member("qualified", Value::boolean(false));
  receipt.push_member("provider", Value::string("CPUExecutionProvider"));
  receipt.push_member("model", Value::string("small-music"));
  receipt.push_member("source_sha256", Value::string(*source_sha256));
  receipt.push_member("input_sha256", Value::string(*input_sha256));
  receipt.push_member("output_sha256", Value::string(*output_sha256));
  receipt.push_member("input_shape", shape_value({1, 2, 16384}));
  receipt.push_member("output_shape", shape_value({1, 256, 4}));
  receipt.push_member("dtype", Value::string("F32 little-endian channel-major"));
  receipt.push_member("comparison_point",
                      Value::string("final encoder graph output; before F16 guide storage; no extra normalization"));
  receipt.push_member("wall_seconds",
                      Value::f64(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
  if (auto ok = write_new_json(receipt_path, receipt); !ok) return ok;
  platform::write_stdout_line(json::to_compact(receipt));
  return {};
}

}  // namespace tamberlin
