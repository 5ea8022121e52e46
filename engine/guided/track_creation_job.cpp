/*
 * Runs a track-creation job from start to end. `run_track_creation_job` prepares an empty result
 * folder, hands it to `run_in_folder`, and commits the folder only when that call succeeds; the
 * release then keeps the recorded files or removes them. `run_in_folder` reports progress, checks
 * for cancellation between stages, verifies pinned assets, binds the runtime through the verifier,
 * gets the guide, renders when asked, and writes "receipt.json" before it releases the verified
 * assets. The receipt combines fixed engine facts with the job's memory figure and the wall time
 * measured when the receipt is built.
 */
#include "engine/guided/track_creation_job.h"

#include <charconv>
#include <string>
#include <variant>

#include "engine/catalogue/audio_tool.h"
#include "engine/guided/guide_encoder.h"
#include "engine/guided/guide_store.h"
#include "engine/guided/guided_render.h"
#include "engine/guided/result_folder.h"
#include "engine/inference/runtime.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Manifest paths with this prefix are model files; they resolve under the job's music folder
// instead of the bundle.
constexpr std::string_view kModelsPrefix = "models/";
// Written to the receipt as "required_job_memory_limit"; nothing in this file compares it with
// `available_memory`.
constexpr uint64_t kRequiredJobMemoryLimit = 4294967296;

// Accepts only a JSON number whose whole text is a base-10 unsigned integer. "1024" gives 1024;
// "-1", "1.5", "1e3" and values beyond 64 bits all give nullopt.
std::optional<uint64_t> plain_unsigned(const Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const std::string& text = v->text();
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Whole seconds and leftover nanoseconds are converted apart, so sub-second precision survives:
  // 2.5 s elapsed gives 2 + 500000000 / 1e9 = 2.5.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return double(whole.count()) + double(nanos.count()) / 1e9;
}

// Step 5: the process-wide binding, through the verified library where the verifier holds
// it; the first environment committed in the process keeps its name.
Result<void> bind_guided_runtime(const Catalogue& catalogue, const fs::path& bundle, const AssetVerifier& verifier) {
  const std::optional<PlatformFile> library = platform_file(catalogue, "runtime/onnxruntime.dll", 0, "");
  // When the platform has no counterpart for the runtime library, the default library file name
  // under the bundle is bound instead.
  const fs::path path = bundle / (library ? library->path : std::string(kOrtLibraryFile));
  const std::optional<fs::path> held = verifier.held_file_path(path);
  auto settings = bind_onnx_runtime((held ? *held : path).string());
  if (!settings) return fail(settings.error());
  settings->name = std::string(kGuidedEnvironmentName);
  (void)commit_ort_environment(std::move(*settings));
  return {};
}

GuidedRenderControls render_controls(const std::optional<TrackControlSettings>& settings) {
  GuidedRenderControls controls;
  // Without settings, the render uses the defaults of `GuidedRenderControls`; with settings,
  // exactly these five fields are copied.
  if (!settings) return controls;
  controls.reference_dir = settings->noise_replay_dir;
  controls.dit_model = settings->dit_override;
  controls.ort_options = settings->ort_options;
  controls.compare_decoder = settings->compare_decoder;
  controls.text_cache = settings->text_cache;
  return controls;
}

Value quality_json() {
  Value v = Value::object();
  v.push_member("qualification", Value::string("small-cpu-real-music-10s-v1"));
  v.push_member("current_output_compared", Value::boolean(false));
  // These figures are fixed and are not measured from this job's output, which
  // "current_output_compared" false records.
  v.push_member("reference_correlation", Value::f64(0.9995994110649229));
  v.push_member("reference_snr_db", Value::f64(30.94644663253154));
  return v;
}

Result<Value> product_track_receipt(const TrackCreationJob& job, const GuideArtifact& guide,
                                    const std::string& pipeline_id, Value render) {
  // Converting the guide to JSON is the only step here that can fail; the wall seconds are
  // measured when this function runs.
  auto guide_json = guide_artifact_to_json(guide);
  if (!guide_json) return fail(guide_json.error());
  Value v = Value::object();
  v.push_member("schema", Value::string(std::string(kProductTrackSchema)));
  v.push_member("request_id", Value::unsigned_integer(job.request.request_id));
  v.push_member("guide", std::move(*guide_json));
  v.push_member("engine_build", Value::string("tamberlin-guided-small-cpu-2"));
  v.push_member("pipeline_id", Value::string(pipeline_id));
  v.push_member("provider", Value::string("CPUExecutionProvider"));
  v.push_member("cpu_threads", Value::integer(2));
  v.push_member("quality", quality_json());
  v.push_member("available_commit_before", Value::unsigned_integer(job.available_memory));
  v.push_member("required_job_memory_limit", Value::unsigned_integer(kRequiredJobMemoryLimit));
  v.push_member("wall_seconds", Value::f64(seconds_since(job.start)));
  v.push_member("source_kind", Value::string(job.request.guide ? "stored guide" : "track"));
  v.push_member("render", std::move(render));
  return v;
}

// Step 6: the job's guide, encoded from the track or cut from the saved guide.
Result<GuideArtifact> job_guide(const Catalogue& catalogue, const TrackCreationJob& job, const AssetVerifier& verifier,
                                ResultFolder& folder) {
  // A stored guide needs no encoder files; encoding from the track requires them and otherwise
  // fails with "Encoder files".
  if (job.request.guide) return load_stored_guide(catalogue, job.request, folder, job.cancel);
  if (!job.files.encoder) return fail("Encoder files");
  GuideEncodingRequest encoding;
  encoding.source = job.request.source;
  encoding.offset = job.offset;
  encoding.seconds = job.seconds;
  encoding.strength = static_cast<float>(job.strength);
  encoding.encoder_model = *job.files.encoder;
  // Trace files are written exactly when control settings were supplied.
  encoding.trace = job.settings.has_value();
  return encode_guide_from_track(catalogue, encoding, verifier, folder, job.cancel, job.progress);
}

// Steps 2 to 11, with the folder prepared and released by the caller.
Result<TrackResult> run_in_folder(const Catalogue& catalogue, const TrackCreationJob& job, ResultFolder& folder) {
  job.progress(track_progress(TrackStage::LoadingModel, 0, 0));
  if (auto r = check_job_cancelled(job.cancel); !r) return fail(r.error());
  auto verifier = verify_native_manifest(catalogue, job.bundle, job.files, job.cancel);
  if (!verifier) return fail(verifier.error());
  // Binding follows verification, so the verifier can supply the path of the library it holds.
  if (auto r = bind_guided_runtime(catalogue, job.bundle, *verifier); !r) return fail(r.error());
  auto guide = job_guide(catalogue, job, *verifier, folder);
  if (!guide) return fail(guide.error());

  Value render = Value::object();
  // A guide-only job reports the encoder's id as its pipeline; a render replaces it with the
  // pipeline identity after the cancellation check.
  std::string pipeline_id = guide->encoder_id;
  if (job.render) {
    if (!job.files.music) return fail("Music files");
    auto rendered = render_guided_music(catalogue, *guide, job.request, *job.files.music, *verifier, folder,
                                        job.cancel, job.progress, render_controls(job.settings));
    if (!rendered) return fail(rendered.error());
    render = guided_render_receipt_json(*rendered);
  } else {
    render.push_member("sample_count", Value::unsigned_integer(guide->sample_count));
    // For example, 441000 samples give 10.0 seconds.
    render.push_member("seconds_total", Value::f64(double(guide->sample_count) / 44100.0));
  }
  if (auto r = check_job_cancelled(job.cancel); !r) return fail(r.error());
  if (job.render) {
    auto identity = guided_pipeline_identity(catalogue);
    if (!identity) return fail(identity.error());
    pipeline_id = *identity;
  }
  auto receipt = product_track_receipt(job, *guide, pipeline_id, std::move(render));
  if (!receipt) return fail(receipt.error());
  const std::string text = json::to_pretty(*receipt);
  // The receipt goes through `write_result_file`, so it is recorded and removed again if the job
  // still fails, for example when it is cancelled after the release below.
  if (auto r = write_result_file(folder, "receipt.json",
                                 std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      !r)
    return fail(r.error());
  job.progress(track_progress(TrackStage::Releasing, 0, 0));
  release_verified_assets(*verifier);
  // A cancellation that arrives after the receipt is written still fails the job, so the folder is
  // not committed.
  if (auto r = check_job_cancelled(job.cancel); !r) return fail(r.error());

  TrackArtifact artifact;
  // A render's artifact path is "result.wav" in the folder; a guide-only job points at the guide
  // file itself.
  artifact.path = job.render ? folder.path() / "result.wav" : guide->file;
  artifact.receipt = folder.path() / "receipt.json";
  artifact.guide = guide->file;
  artifact.pipeline_id = pipeline_id;
  if (job.render) return TrackResult(RenderResult{std::move(artifact)});
  return TrackResult(GuideResult{std::move(artifact)});
}

}  // namespace

Result<AssetVerifier> verify_native_manifest(const Catalogue& catalogue, const fs::path& bundle,
                                             const TrackCreationFiles& files, const CancelFlag& cancel) {
  // Walks the small-music manifest's "files" list. Cancellation is checked before each entry, and
  // each failure returns at once.
  AssetVerifier verifier = new_asset_verifier();
  auto descriptor = json::parse(pipeline_descriptor(catalogue, ModelKind::SmallMusic));
  if (!descriptor) return fail(descriptor.error());
  const Value* entries = descriptor->find("files");
  if (entries == nullptr || !entries->is_array()) return fail("Native manifest");
  for (const Value& entry : entries->items()) {
    if (auto r = check_job_cancelled(cancel); !r) return fail(r.error());
    const Value* path = entry.find("path");
    if (path == nullptr || !path->is_string()) return fail("Asset path");
    const std::string& listed = path->text();
    const bool model_file = std::string_view(listed).starts_with(kModelsPrefix);
    // Without a music folder, model files are skipped before their size or hash is even read.
    if (model_file && !files.music) continue;
    auto bytes = plain_unsigned(entry.find("bytes"));
    if (!bytes) return fail("Asset bytes");
    const Value* sha = entry.find("sha256");
    if (sha == nullptr || !sha->is_string()) return fail("Asset SHA");
    // A runtime file stands as this platform has it; one without a counterpart is skipped.
    const std::optional<PlatformFile> file = platform_file(catalogue, listed, *bytes, sha->text());
    if (!file) continue;
    // A platform counterpart that exists but is not pinned fails the job instead of being skipped.
    if (!file->pinned) return fail("Asset SHA");
    // For example, "models/x" with music folder M verifies M/x; runtime files use the platform's
    // path under the bundle.
    const fs::path full = model_file ? *files.music / listed.substr(kModelsPrefix.size()) : bundle / file->path;
    if (auto r = verify_asset(verifier, full, file->bytes, file->sha256, cancel); !r) return fail(r.error());
  }
  if (files.encoder) {
    auto pack = audio_tool_pack_files(catalogue, encoder_tool(ModelKind::SmallMusic));
    if (!pack) return fail(pack.error());
    if (pack->files.empty()) return fail("Encoder files");
    // Only the first file of the encoder pack is checked, against the encoder path the job was
    // given.
    const PackFile& pinned = pack->files.front();
    if (auto r = verify_asset(verifier, *files.encoder, pinned.bytes, pinned.sha256, cancel); !r)
      return fail(r.error());
  }
  return verifier;
}

Result<TrackResult> run_track_creation_job(const Catalogue& catalogue, const TrackCreationJob& job) {
  auto folder = prepare_result_folder(job.directory);
  if (!folder) return fail(folder.error());
  Result<TrackResult> result = run_in_folder(catalogue, job, *folder);
  // The folder is committed only on success; the release below then keeps every file, and
  // otherwise removes the recorded ones. The folder itself stays in both cases.
  if (result) folder->commit();
  // Moving the folder into the release removes files now, before the result returns, instead of at
  // the end of the scope.
  discard_result_folder(std::move(*folder));
  return result;
}

}  // namespace tamberlin
