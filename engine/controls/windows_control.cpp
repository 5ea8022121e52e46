/*
 * Replays five converted audio windows and their preprocessor features, both recorded on the
 * reference platform, through the MusicCoCa models in three sessions, and writes every
 * intermediate tensor as an F32 trace. WindowsRun::run claims an empty output folder, reads the
 * two meta.json files and requires a window count of five. It then verifies each pack file against
 * the catalogue with one AssetVerifier, loads the windows, and runs the retained, fresh and
 * exact-features passes in that order. Each pass writes per-window traces and the mean of its
 * embeddings. The receipt goes last, and the verified assets are released after it.
 */
#include "engine/controls/windows_control.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "core/cancel.h"
#include "core/json/record_reader.h"
#include "engine/catalogue/asset.h"
#include "engine/catalogue/audio_tool.h"
#include "engine/catalogue/digest.h"
#include "engine/controls/control_outputs.h"
#include "engine/track/litert.h"
#include "engine/track/track_analysis.h"
#include "platform/file_io.h"
#include "platform/stdio.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr size_t kWindowCount = 5;
// Values per window; load_reference_artifacts requires 4 × 160000 = 640000 bytes per window file.
constexpr uint64_t kWindowValues = 160000;
// 992 × 128 = 126976 values, the size the retained pass demands of every preprocessor output.
constexpr uint64_t kFeatureValues = 126976;  // [1, 992, 128]
constexpr size_t kEmbeddingValues = 768;

// A read or parse failure passes its error through unchanged.
Result<Value> read_meta(const fs::path& folder) {
  auto text = platform::read_whole_file(folder / "meta.json");
  if (!text) return fail(text.error());
  return json::parse(*text);
}

void print_window_event(std::string_view session, size_t index) {
  Value event = Value::object();
  event.push_member("event", Value::string("window"));
  event.push_member("session", Value::string(std::string(session)));
  event.push_member("index", Value::unsigned_integer(index));
  platform::write_stdout_line(json::to_compact(event));
}

// For example, ("fresh-features-", 3, ".f32") gives "fresh-features-3.f32".
std::string numbered(std::string_view prefix, size_t i, std::string_view suffix) {
  return std::string(prefix) + std::to_string(i) + std::string(suffix);
}

// Holds the run's paths and the one verifier shared by run() and every model load. The paths are
// held as references, so the caller's paths must outlive the run, as the parameters of
// run_analysis_windows_control do.
class WindowsRun {
 public:
  WindowsRun(const Catalogue& catalogue, const fs::path& matching, const fs::path& windows, const fs::path& features,
             const fs::path& output)
      : catalogue_(catalogue), matching_(matching), windows_dir_(windows), features_dir_(features), output_(output) {}
  Result<Value> run();

 private:
  // Every trace name is relative to the output folder and goes through write_f32_trace, which
  // refuses non-finite values before writing.
  Result<void> trace(const std::string& name, std::span<const float> values) {
    return write_f32_trace(output_ / name, values);
  }
  // Takes the mean of the given embeddings, validated by check_pooled_embeddings, and writes it as
  // one trace.
  Result<void> pool_into(const std::vector<std::vector<float>>& embeddings, const std::string& name) {
    auto pooled = check_pooled_embeddings(embeddings);
    if (!pooled) return fail(pooled.error());
    return trace(name, *pooled);
  }
  // The model comes back inside an optional so that a pass can destroy it with reset() before
  // pooling.
  Result<std::optional<MusicCoCaModel>> load_model() const {
    auto model = load_musiccoca(verified_musiccoca_files(verifier_, matching_));
    if (!model) return fail(model.error());
    return std::optional<MusicCoCaModel>(std::move(*model));
  }
  Result<void> retained_pass(const std::vector<std::vector<float>>& windows);
  Result<void> fresh_pass(const std::vector<std::vector<float>>& windows);
  Result<void> exact_features_pass(const Value& features_meta);

  const Catalogue& catalogue_;
  const fs::path& matching_;
  const fs::path& windows_dir_;
  const fs::path& features_dir_;
  const fs::path& output_;
  AssetVerifier verifier_ = new_asset_verifier();
};

Result<Value> WindowsRun::run() {
  // The clock starts before the output folder is claimed, so "wall_seconds" covers verification
  // and all three passes.
  const auto started = std::chrono::steady_clock::now();
  if (auto ok = open_empty_output_folder(output_, "Use a new empty output directory"); !ok) return fail(ok.error());

  auto windows_meta = read_meta(windows_dir_);
  if (!windows_meta) return fail(windows_meta.error());
  auto features_meta = read_meta(features_dir_);
  if (!features_meta) return fail(features_meta.error());
  const Value* count = windows_meta->find("window_count");
  // A missing or non-integer "window_count" gives nullopt, which never equals five, so it fails
  // the same way as a wrong count.
  const std::optional<uint64_t> window_count =
      count ? json::unsigned_integer(*count, json::Origin::Parsed) : std::nullopt;
  if (window_count != kWindowCount) return fail("Expected five frozen Mac windows");

  const CancelFlag cancel = new_cancel_flag();
  auto pack = audio_tool_pack_files(catalogue_, AudioToolKind::MusicCoCa);
  if (!pack) return fail(pack.error());
  // Every pack file is verified with verifier_ before any pass loads a model through that same
  // verifier.
  for (const PackFile& file : pack->files) {
    if (auto ok = verify_asset(verifier_, matching_ / file.path, file.bytes, file.sha256, cancel); !ok)
      return fail(ok.error());
  }
  auto windows = load_mac_windows(windows_dir_, *windows_meta);
  if (!windows) return fail(windows.error());

  // The passes run in this fixed order, and the first failure ends the run before the receipt is
  // written.
  if (auto ok = retained_pass(*windows); !ok) return fail(ok.error());
  if (auto ok = fresh_pass(*windows); !ok) return fail(ok.error());
  if (auto ok = exact_features_pass(*features_meta); !ok) return fail(ok.error());

  Value receipt = Value::object();
  receipt.push_member("schema", Value::string("tamberlin.analysis-windows-control/1"));
  receipt.push_member("window_count", Value::unsigned_integer(kWindowCount));
  receipt.push_member("input", Value::string("exact SHA-verified Mac converted windows; no decode/resample"));
  Value features_shape = Value::array();
  for (uint64_t d : {1, 992, 128}) features_shape.push(Value::unsigned_integer(d));
  receipt.push_member("features_shape", std::move(features_shape));
  Value embedding_shape = Value::array();
  embedding_shape.push(Value::unsigned_integer(kEmbeddingValues));
  receipt.push_member("embedding_shape", std::move(embedding_shape));
  receipt.push_member("pool", Value::string("ordered F32 sum raw vectors then divide by Float(5); no normalization"));
  receipt.push_member(
      "sessions",
      Value::string("retained5+repeat0, fresh per window, then retained encoder on exact Mac features"));
  receipt.push_member("wall_seconds",
                      Value::f64(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
  if (auto ok = write_new_json(output_ / "receipt.json", receipt); !ok) return fail(ok.error());
  // Assets are released only after the receipt has been written.
  release_verified_assets(verifier_);
  return receipt;
}

// One model for the five windows, then window 0 once more through the same model.
Result<void> WindowsRun::retained_pass(const std::vector<std::vector<float>>& windows) {
  auto loaded = load_model();
  if (!loaded) return fail(loaded.error());
  std::optional<MusicCoCaModel>& model = *loaded;
  std::vector<std::vector<float>> embeddings;
  for (size_t i = 0; i < windows.size(); ++i) {
    print_window_event("retained", i);
    // Each of the five windows goes through the preprocessor and then the encoder as two separate
    // calls on the same model, which stays loaded for all five.
    auto features = run_litert_model((*model).preprocessor, windows[i]);
    if (!features) return fail(features.error());
    auto embedding = run_litert_model((*model).encoder, *features);
    if (!embedding) return fail(embedding.error());
    // Any preprocessor output other than 126976 values is refused before its traces are written.
    if (features->size() != kFeatureValues) return fail("Expected features[1,992,128]");
    if (auto ok = trace(numbered("retained-features-", i, ".f32"), *features); !ok) return ok;
    if (auto ok = trace(numbered("retained-embedding-", i, ".f32"), *embedding); !ok) return ok;
    embeddings.push_back(std::move(*embedding));
  }
  // Window 0 runs once more, through the combined helper, on the same still-loaded model. This
  // repeat is traced but not pooled, so the mean covers the five first-pass embeddings.
  auto repeated = musiccoca_features_and_embedding(**loaded, windows[0]);
  if (!repeated) return fail(repeated.error());
  if (auto ok = trace("repeated-window-0-features.f32", repeated->features); !ok) return ok;
  if (auto ok = trace("repeated-window-0-embedding.f32", repeated->embedding); !ok) return ok;
  model.reset();
  return pool_into(embeddings, "retained-pooled.f32");
}

// A new library instance and models for every window, released before its files are written.
Result<void> WindowsRun::fresh_pass(const std::vector<std::vector<float>>& windows) {
  std::vector<std::vector<float>> embeddings;
  for (size_t i = 0; i < windows.size(); ++i) {
    print_window_event("fresh", i);
    // Starts as a failure so that it can be assigned inside the block and read after it.
    Result<MusicCoCaOutputs> outputs = fail("no model");
    {
      auto model = load_model();
      if (!model) return fail(model.error());
      // The model is destroyed at the end of this block, before the outputs are checked or
      // written.
      outputs = musiccoca_features_and_embedding(**model, windows[i]);
    }
    if (!outputs) return fail(outputs.error());
    if (auto ok = trace(numbered("fresh-features-", i, ".f32"), outputs->features); !ok) return ok;
    if (auto ok = trace(numbered("fresh-embedding-", i, ".f32"), outputs->embedding); !ok) return ok;
    embeddings.push_back(std::move(outputs->embedding));
  }
  return pool_into(embeddings, "fresh-pooled.f32");
}

// The encoder alone on the features recorded by the reference platform.
Result<void> WindowsRun::exact_features_pass(const Value& features_meta) {
  auto loaded = load_model();
  if (!loaded) return fail(loaded.error());
  std::optional<MusicCoCaModel>& model = *loaded;
  std::vector<std::vector<float>> embeddings;
  // The count is the fixed five rather than the number of loaded windows, because the inputs here
  // are the recorded feature files.
  for (size_t i = 0; i < kWindowCount; ++i) {
    print_window_event("exact Mac features", i);
    // Each file must hold exactly 126976 values and is checked against its entry in the features
    // meta.json.
    auto features = load_reference_artifacts(features_dir_, features_meta,
                                             numbered("preprocessor-features-", i, ".f32"), kFeatureValues);
    if (!features) return fail(features.error());
    // Only the encoder runs here; the recorded features replace the preprocessor's output.
    auto embedding = run_litert_model((*model).encoder, *features);
    if (!embedding) return fail(embedding.error());
    if (auto ok = trace(numbered("mac-features-embedding-", i, ".f32"), *embedding); !ok) return ok;
    embeddings.push_back(std::move(*embedding));
  }
  model.reset();
  return pool_into(embeddings, "mac-features-pooled.f32");
}

// Returns the first entry whose "filename" is a string equal to name. Entries without one are
// skipped, and among duplicates the first wins.
const Value* named_artifact(const Value& artifacts, std::string_view name) {
  for (const Value& entry : artifacts.items()) {
    const Value* filename = entry.find("filename");
    if (filename && filename->is_string() && filename->text() == name) return &entry;
  }
  return nullptr;
}

}  // namespace

Result<Value> run_analysis_windows_control(const Catalogue& catalogue, const fs::path& matching_dir,
                                           const fs::path& windows_dir, const fs::path& features_dir,
                                           const fs::path& output_dir) {
  return WindowsRun(catalogue, matching_dir, windows_dir, features_dir, output_dir).run();
}

Result<std::vector<std::vector<float>>> load_mac_windows(const fs::path& windows_dir, const Value& meta) {
  std::vector<std::vector<float>> windows;
  for (size_t i = 0; i < kWindowCount; ++i) {
    // Windows are loaded in index order, and the first failing file ends the load.
    auto window = load_reference_artifacts(windows_dir, meta, numbered("converted-window-", i, ".f32"), kWindowValues);
    if (!window) return fail(window.error());
    windows.push_back(std::move(*window));
  }
  return windows;
}

Result<std::vector<float>> load_reference_artifacts(const fs::path& folder, const Value& meta, std::string_view name,
                                                    uint64_t count) {
  const Value* artifacts = meta.find("artifacts");
  if (!artifacts || !artifacts->is_array()) return fail("Reference artifacts");
  // The entry must exist before the file is opened, so an unlisted file is never read.
  const Value* entry = named_artifact(*artifacts, name);
  if (!entry) return fail("Reference artifact");
  // The size is read on the open descriptor: anything but a regular file (a FIFO included)
  // fails the size check before a byte is read.
  auto file = platform::FileHandle::open_read(folder / name);
  if (!file) return fail(file.error());
  auto size = file->regular_size();
  if (!size) return fail(size.error());
  // For count = 160000 the file must be exactly 640000 bytes. An empty size (not a regular file)
  // and a count that would overflow 4 × count fail the same way.
  if (!*size || count > UINT64_MAX / 4 || **size != 4 * count) return fail("Reference tensor bytes");
  auto bytes = file->read_whole(**size);
  if (!bytes) return fail(bytes.error());
  const Value* recorded = entry->find("bytes");
  const std::optional<uint64_t> recorded_bytes =
      recorded ? json::unsigned_integer(*recorded, json::Origin::Parsed) : std::nullopt;
  const Value* digest = entry->find("sha256");
  // The recorded size and the SHA-256 are compared against the bytes actually read, not against
  // the file on disk.
  if (recorded_bytes != bytes->size() || !digest || !digest->is_string() || digest->text() != sha256_hex(*bytes))
    return fail("Reference tensor SHA/size mismatch");
  // The file may have changed since its size was read; only whole values are taken.
  if (bytes->size() != 4 * count) return fail("Reference tensor bytes");
  std::vector<float> values(count);
  // The bytes are copied unchanged into the floats, in the host's byte order.
  std::memcpy(values.data(), bytes->data(), bytes->size());
  for (float v : values)
    if (!std::isfinite(v)) return fail("Nonfinite reference tensor");
  return values;
}

Result<std::vector<float>> check_pooled_embeddings(const std::vector<std::vector<float>>& embeddings) {
  if (embeddings.empty()) return fail("No model windows");
  std::vector<float> pooled(kEmbeddingValues, 0.0f);
  for (const std::vector<float>& embedding : embeddings) {
    if (embedding.size() != kEmbeddingValues) return fail("Invalid embedding");
    for (float v : embedding)
      if (!std::isfinite(v)) return fail("Invalid embedding");
    // Sums run in embedding order, element by element, in single precision.
    for (size_t i = 0; i < kEmbeddingValues; ++i) pooled[i] += embedding[i];
  }
  // For example, three embeddings holding 1, 2 and 6 at one index give 9 / 3 = 3 there.
  const float n = static_cast<float>(embeddings.size());
  for (float& v : pooled) {
    v /= n;
    // Checking after the division catches a sum that overflowed. Two embeddings holding 3e38 at
    // one index sum to infinity, which stays infinite after dividing by 2.
    if (!std::isfinite(v)) return fail("Invalid pooled embedding");
  }
  return pooled;
}

Result<void> write_f32_trace(const fs::path& path, std::span<const float> values) {
  // Every value is checked before write_new_f32 is called, so a non-finite trace creates no file.
  for (float v : values)
    if (!std::isfinite(v)) return fail("Nonfinite trace");
  return write_new_f32(path, values);
}

}  // namespace tamberlin
