/*
 * Admits a track-creation request and hands it to run_track_creation_job. create_music_from_track
 * checks the request, cancellation, the operation kind and model, and any saved guide, then the
 * memory gate, and then finds the files. A render needs music files; the encoder model is needed
 * only when no saved guide is given. Each file comes from the control settings when those are
 * given, otherwise from the installed packs. It fills a TrackCreationJob, runs it and turns any
 * failure into the user's TrackError, with a cancellation seen after the run taking precedence
 * over the result.
 */
#include "engine/guided/guided_product.h"

#include <chrono>
#include <variant>

#include "engine/catalogue/audio_tool.h"
#include "engine/catalogue/music_files.h"
#include "engine/guided/result_folder.h"
#include "engine/guided/track_creation_job.h"
#include "platform/available_memory.h"
#include "platform/stdio.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

TrackOutcome refuse(TrackErrorCode code, std::string sentence) {
  return std::unexpected(TrackError{code, std::move(sentence)});
}

// The part of the operation the job takes: offset, length, strength, and whether it renders.
struct CreationPart {
  ModelKind model = ModelKind::SmallMusic;
  double offset = 0;
  std::optional<double> seconds;
  double strength = 0;
  fs::path directory;
  // Set for guided_render and clear for encode_guide; it decides whether music files are located.
  bool render = false;
};

// Copies the shared fields out of either operation; any other operation gives nullopt, which the
// caller refuses.
std::optional<CreationPart> creation_part(const TrackOperation& operation) {
  if (const auto* encode = std::get_if<EncodeGuideOperation>(&operation))
    return CreationPart{encode->model, encode->offset, encode->seconds, encode->strength, encode->directory, false};
  if (const auto* render = std::get_if<GuidedRenderOperation>(&operation))
    return CreationPart{render->model, render->offset, render->seconds, render->strength, render->directory, true};
  return std::nullopt;
}

}  // namespace

Result<uint64_t> check_job_memory() {
  auto available = platform::available_memory_bytes();
  if (!available) return fail(available.error());
  // Below 10 GiB the job is not started; the amount read is passed to the job as available_memory.
  if (*available < kJobMemoryGate) return fail("Available memory below the job's gate");
  return *available;
}

TrackError memory_shortage_error(const Error&) {
  return TrackError{TrackErrorCode::ResourceLimit, "Not enough available memory. Close other apps and try again."};
}

std::expected<TrackCreationFiles, TrackError> locate_track_creation_files(
    const Catalogue& catalogue, bool render, bool encoder_needed, const std::optional<TrackControlSettings>& settings) {
  TrackCreationFiles files;
  // Control settings are used as given, with no catalogue lookup, and paths the job does not need
  // stay empty.
  if (settings) {
    if (render) files.music = settings->music_files_dir;
    if (encoder_needed) files.encoder = settings->encoder_model;
    return files;
  }
  // The installer context is built on this root only to reach the root itself.
  auto root = music_files_root();
  if (!root) return std::unexpected(TrackError{TrackErrorCode::Io, "Couldn\u2019t open the music files folder."});
  if (render) {
    files.music = find_installed_music_model(catalogue, *root, ModelKind::SmallMusic);
    if (!files.music)
      return std::unexpected(TrackError{TrackErrorCode::MissingModel, "Download the Light music files first."});
  }
  if (encoder_needed) {
    auto pack = find_installed_audio_tool(catalogue, *root, encoder_tool(ModelKind::SmallMusic));
    if (!pack)
      return std::unexpected(TrackError{TrackErrorCode::MissingModel, "Download the track creation files first."});
    // The encoder is the "encoder.onnx" file inside the installed encoder pack folder.
    files.encoder = *pack / "encoder.onnx";
  }
  return files;
}

TrackError track_creation_failure_error(const Error& error) {
  platform::write_stderr_line("Track creation failed: " + error.to_string());
  // A track error carried anywhere in the chain is passed on as it is; anything else becomes the
  // generic answer, with the detail going only to standard error.
  if (auto user = track_error_in(error)) return *user;
  return TrackError{TrackErrorCode::Inference, "Couldn\u2019t create music from this track. Your source was kept."};
}

TrackOutcome create_music_from_track(const Catalogue& catalogue, const TrackRequest& request, const fs::path& bundle,
                                     const CancelFlag& cancel, uint64_t request_id,
                                     const std::optional<TrackControlSettings>& settings) {
  const auto start = std::chrono::steady_clock::now();
  if (auto valid = validate_track_request(request); !valid) return std::unexpected(valid.error());
  if (auto cancelled = cancelled_track_error(cancel)) return std::unexpected(*cancelled);
  const std::optional<CreationPart> part = creation_part(request.operation);
  if (!part) return refuse(TrackErrorCode::InvalidRequest, "Choose a track creation action.");
  if (part->model != ModelKind::SmallMusic)
    return refuse(TrackErrorCode::Unsupported, "Choose Light to create music from a track.");
  // A saved guide is accepted only for a render whose guide is SmallMusic; an encode request never
  // takes one.
  if (request.guide && (!part->render || request.guide->model != ModelKind::SmallMusic))
    return refuse(TrackErrorCode::InvalidRequest, "The saved guide uses different music files.");
  // Memory is checked before any file is looked up, so a shortage is reported even when files are
  // missing.
  auto memory = check_job_memory();
  if (!memory) return std::unexpected(memory_shortage_error(memory.error()));
  // A saved guide takes the encoder's place, so the encoder is located only when the request has
  // none.
  auto files = locate_track_creation_files(catalogue, part->render, !request.guide, settings);
  if (!files) return std::unexpected(files.error());

  TrackCreationJob job;
  job.directory = part->directory;
  job.request_id = request_id;
  job.cancel = cancel;
  job.bundle = bundle;
  job.files = std::move(*files);
  job.request = request;
  job.offset = part->offset;
  job.seconds = part->seconds;
  job.strength = part->strength;
  job.settings = settings;
  job.render = part->render;
  job.available_memory = *memory;
  job.start = start;
  // The lambda captures request_id by value, so progress events stay tied to this request.
  job.progress = [request_id](const TrackProgress& progress) { emit_track_progress(request_id, progress); };
  Result<TrackResult> result = run_track_creation_job(catalogue, job);
  // This check runs before the result is read, so once cancel is set even a successful run answers
  // cancelled.
  if (auto cancelled = cancelled_track_error(cancel)) return std::unexpected(*cancelled);
  if (!result) return std::unexpected(track_creation_failure_error(result.error()));
  return std::move(*result);
}

TrackOutcome create_music_from_track_in_service(const Catalogue& catalogue, const TrackRequest& request,
                                                const fs::path& bundle, const CancelFlag& cancel,
                                                uint64_t request_id) {
  // The service passes no settings, so the installed packs are always used.
  return create_music_from_track(catalogue, request, bundle, cancel, request_id, std::nullopt);
}

}  // namespace tamberlin
