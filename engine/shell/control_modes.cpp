// The shell's side of the "--bundle" control modes: each mode's positional arguments in the
// order they are fetched, the admission checks made before a control runs, the settings a
// track control hands to the track-creation job, and the lines the shell itself writes.
#include <chrono>
#include <optional>
#include <string>

#include "core/json/json.h"
#include "core/json/path_text.h"
#include "core/track_event.h"
#include "core/track_request.h"
#include "engine/catalogue/asset.h"
#include "engine/controls/analysis_control.h"
#include "engine/controls/control_outputs.h"
#include "engine/controls/control_stage.h"
#include "engine/controls/decode_control.h"
#include "engine/controls/encoder_control.h"
#include "engine/controls/guided_control.h"
#include "engine/controls/starters_control.h"
#include "engine/controls/windows_control.h"
#include "engine/guided/guided_product.h"
#include "engine/preparation/external_data.h"
#include "engine/shell/native.h"
#include "platform/file_io.h"
#include "platform/stdio.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// Writes the document as a single compact JSON line to standard output; this never fails.
Result<void> print_compact(const json::Value& document) {
  platform::write_stdout_line(json::to_compact(document));
  return {};
}

// The guided, small-music, ten-second request that the pinned-noise controls admit.
bool admitted_request(const TrackRequest& request) {
  const auto* render = std::get_if<GuidedRenderOperation>(&request.operation);
  // The length is compared exactly, so a request of 9.5 seconds is refused.
  return render && render->model == ModelKind::SmallMusic && render->seconds == 10.0;
}

// Position 7 names the recorded noise unless it is absent or exactly "-".
std::optional<fs::path> noise_replay_dir(const Args& args) {
  // The "-" placeholder lets position 8 be given while no noise folder is named.
  if (args.size() < 8 || args[7] == "-") return std::nullopt;
  return fs::path(args[7]);
}

Result<void> run_simple_control(const Catalogue& catalogue, const Args& args) {
  // The caller must supply at least four arguments: position 2 is the bundle and position 3 the
  // mode.
  const std::string& mode = args[3];
  const fs::path bundle = args[2];
  if (mode == "--decode-control") {
    auto source = argument(args, 4, "source audio");
    if (!source) return fail(source.error());
    auto output = argument(args, 5, "decode output directory");
    if (!output) return fail(output.error());
    return run_decode_control(*source, *output);
  }
  if (mode == "--guided-control") {
    auto models = argument(args, 4, "model directory");
    if (!models) return fail(models.error());
    auto fixture = argument(args, 5, "Mac fixture directory");
    if (!fixture) return fail(fixture.error());
    auto output = argument(args, 6, "control output directory");
    if (!output) return fail(output.error());
    std::optional<fs::path> encoder;
    // Any value at position 7, "-" included, is taken as the encoder path.
    if (args.size() >= 8) encoder = fs::path(args[7]);
    return run_guided_control(catalogue, bundle, *models, *fixture, *output, encoder);
  }
  if (mode == "--encoder-control") {
    auto encoder = argument(args, 4, "encoder model");
    if (!encoder) return fail(encoder.error());
    auto input = argument(args, 5, "input F32");
    if (!input) return fail(input.error());
    auto output = argument(args, 6, "output F32");
    if (!output) return fail(output.error());
    auto receipt = argument(args, 7, "receipt");
    if (!receipt) return fail(receipt.error());
    return run_encoder_control(catalogue, bundle, *encoder, *input, *output, *receipt);
  }
  // The document starts as a failure, so a mode that matches no branch reaches the check below and
  // returns "unknown control mode".
  Result<json::Value> document = fail("unknown control mode");
  if (mode == "--analysis-windows-control") {
    auto matching = argument(args, 4, "matching files");
    if (!matching) return fail(matching.error());
    auto windows = argument(args, 5, "converted Mac windows");
    if (!windows) return fail(windows.error());
    auto embedding = argument(args, 6, "Mac embedding/features");
    if (!embedding) return fail(embedding.error());
    auto output = argument(args, 7, "new output directory");
    if (!output) return fail(output.error());
    document = run_analysis_windows_control(catalogue, *matching, *windows, *embedding, *output);
  } else if (mode == "--analysis-starters-control") {
    auto matching = argument(args, 4, "matching files");
    if (!matching) return fail(matching.error());
    auto starters = argument(args, 5, "starter source directory");
    if (!starters) return fail(starters.error());
    auto output = argument(args, 6, "new output directory");
    if (!output) return fail(output.error());
    document = run_starters_control(catalogue, *matching, *starters, *output);
  }
  if (!document) return fail(document.error());
  return print_compact(*document);
}

// Runs the analysis, then creates the "analysis JSON" file new, writes the document to it,
// flushes it and prints the same document as one line. When the mode fails, the files that the
// analysis wrote stay.
Result<void> run_analysis_control_mode(const Catalogue& catalogue, const Args& args) {
  // Position 8 selects the Media Foundation decoder only when it is exactly "--match-mf".
  const bool media_foundation = args.size() >= 9 && args[8] == "--match-mf";
  auto source = argument(args, 4, "source audio");
  if (!source) return fail(source.error());
  auto matching = argument(args, 5, "matching directory");
  if (!matching) return fail(matching.error());
  auto pooled = argument(args, 6, "pooled F32 output");
  if (!pooled) return fail(pooled.error());
  auto document = media_foundation ? analysis_control_media_foundation(catalogue, *source, *matching, *pooled)
                                   : analysis_control_product_decoder(catalogue, *source, *matching, *pooled);
  if (!document) return fail(document.error().message);
  // The target is fetched only after the analysis has run, so a missing position 7 is reported
  // after the analysis files exist.
  auto target = argument(args, 7, "analysis JSON");
  if (!target) return fail(target.error());
  if (auto ok = write_new_json(*target, *document); !ok) return ok;
  return print_compact(*document);
}

// The converted DiT of "--external-track-control": the conversion, then each written file
// verified against the digest its report gives, held open until the mode ends.
Result<fs::path> convert_external_dit(const Catalogue& catalogue, const Args& args, AssetVerifier& verifier) {
  auto target = argument(args, 8, "New isolated external directory");
  if (!target) return fail(target.error());
  const fs::path folder = *target;
  // The "converting" line is printed before timing starts, and the conversion follows it.
  json::Value start = json::Value::object();
  start.push_member("event", json::Value::string("external_data"));
  start.push_member("stage", json::Value::string("converting"));
  platform::write_stdout_line(json::to_compact(start));
  const auto started = std::chrono::steady_clock::now();

  auto models = argument(args, 5, "Models");
  if (!models) return fail(models.error());
  // The cancel flag is a temporary that no other code here holds.
  auto report = run_external_data_conversion(catalogue, fs::path(*models) / "dit.onnx", folder, new_cancel_flag());
  if (!report) return fail(report.error());
  // The graph is checked against graph_sha256 and then the data against data_sha256; the first
  // failure stops the mode.
  for (const auto& [file, key] : {std::pair{"dit.onnx", "graph_sha256"}, std::pair{"dit.onnx.data", "data_sha256"}}) {
    const fs::path path = folder / file;
    auto opened = platform::FileHandle::open_read(path);
    if (!opened) return fail(opened.error());
    auto size = opened->size();
    if (!size) return fail(size.error());
    const json::Value* digest = report->find(key);
    // A report that lacks the key, or gives a non-string value for it, fails with "External hash".
    if (!digest || !digest->is_string()) return fail("External hash");
    if (auto ok = verify_asset(verifier, path, *size, digest->text(), new_cancel_flag()); !ok) return fail(ok.error());
  }
  // When the report path cannot be turned into JSON, the mode fails without printing the end line.
  auto report_path = json::path_value(folder / "conversion.json");
  if (!report_path) return fail(report_path.error());
  json::Value end = json::Value::object();
  end.push_member("event", json::Value::string("external_data"));
  end.push_member("stage", json::Value::string("converted_and_verified"));
  // The time covers both the conversion and the verification of the two files.
  end.push_member("seconds", json::Value::f64(
                                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
  end.push_member("report", std::move(*report_path));
  platform::write_stdout_line(json::to_compact(end));
  // The converted graph becomes the track's dit_override.
  return folder / "dit.onnx";
}

// Reads the request from the file at position 4, builds the settings for the mode, runs track
// creation and prints its final event.
Result<void> run_track_control_steps(const Catalogue& catalogue, const Args& args, AssetVerifier& verifier) {
  const std::string& mode = args[3];
  auto request_path = argument(args, 4, "request JSON");
  if (!request_path) return fail(request_path.error());
  auto text = platform::read_whole_file(*request_path);
  if (!text) return fail(text.error());
  auto request = read_track_request(*text);
  if (!request) return fail(request.error());

  TrackControlSettings settings;
  if (mode == "--external-track-control") {
    // The admission and noise checks come before the conversion, so a refused request converts
    // nothing.
    if (!admitted_request(*request)) return fail("External control is Small CPU10s only");
    if (!noise_replay_dir(args)) return fail("External control requires exact admitted noise");
    auto dit = convert_external_dit(catalogue, args, verifier);
    if (!dit) return fail(dit.error());
    settings.dit_override = std::move(*dit);
  }
  auto models = argument(args, 5, "model directory");
  if (!models) return fail(models.error());
  auto encoder = argument(args, 6, "encoder model");
  if (!encoder) return fail(encoder.error());
  settings.music_files_dir = *models;
  settings.encoder_model = *encoder;
  settings.noise_replay_dir = noise_replay_dir(args);
  // Position 8 also carries the external folder and the ORT mask, so this flag is set only by the
  // exact text "--compare-decoder".
  settings.compare_decoder = args.size() >= 9 && args[8] == "--compare-decoder";
  // Both modes need the admitted request and a noise folder. For the external mode the same checks
  // were made earlier.
  if (mode == "--ort-control" || mode == "--t5-cache-control") {
    if (!admitted_request(*request)) return fail("ORT option control is admitted only for Small CPU10s");
    if (!settings.noise_replay_dir) return fail("ORT control requires exact admitted Mac noise");
  }
  if (mode == "--ort-control") {
    auto mask_text = argument(args, 8, "ORT mask0..7");
    if (!mask_text) return fail(mask_text.error());
    // Values above 255 are refused here, so the cast to uint8_t below keeps the number unchanged.
    auto mask = parse_unsigned_decimal(*mask_text, UINT8_MAX);
    if (!mask) return fail(mask.error());
    auto options = parse_ort_control_mask(static_cast<uint8_t>(*mask));
    if (!options) return fail(options.error());
    settings.ort_options = *options;
  }
  // The cache mode differs from the product track mode only by this switch.
  if (mode == "--t5-cache-control") settings.text_cache = true;

  const uint64_t request_id = request->request_id;
  TrackOutcome outcome =
      create_music_from_track(catalogue, *request, fs::path(args[2]), new_cancel_flag(), request_id, settings);
  // The event body starts as an empty progress and is replaced below, so a final line is printed
  // on both success and failure.
  TrackEvent final_event{request_id, TrackProgress{}};
  if (outcome)
    final_event.body = std::move(*outcome);
  else
    final_event.body = outcome.error();
  auto line = track_event_text(final_event);
  // A failure to format the event is returned in place of the track's own outcome.
  if (!line) return fail(line.error());
  platform::write_stdout_line(*line);
  // A failed track is printed first and then returned as a failure.
  if (!outcome) return fail(outcome.error().message);
  return {};
}

// The verifier lives for the whole mode and is released, closing what it holds, in every case.
Result<void> run_track_control(const Catalogue& catalogue, const Args& args) {
  AssetVerifier verifier = new_asset_verifier();
  Result<void> outcome = run_track_control_steps(catalogue, args, verifier);
  release_verified_assets(verifier);
  return outcome;
}

}  // namespace

// Track modes go through run_track_control, which creates and releases a verifier;
// "--analysis-control" has its own path; every other mode goes to run_simple_control, which
// reports unknown ones.
Result<void> run_control_mode(const Catalogue& catalogue, const Args& args) {
  const std::string& mode = args[3];
  if (mode == "--analysis-control") return run_analysis_control_mode(catalogue, args);
  if (mode == "--ort-control" || mode == "--t5-cache-control" || mode == "--product-track-control" ||
      mode == "--external-track-control")
    return run_track_control(catalogue, args);
  return run_simple_control(catalogue, args);
}

}  // namespace tamberlin
