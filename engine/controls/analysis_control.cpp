/*
 * Runs the track analysis or match as a control run and reports how its pooled MusicCoCa embedding
 * ranks against the reference styles. The control run verifies and holds the listening files,
 * loads the model from them, decodes the track into windows with the chosen decoder, embeds each
 * window, averages the embeddings and writes the pooled vector to a file before ranking it into a
 * track result. The report step reads that file back, ranks it against the reference banks and
 * appends to the result's JSON the decoder settings used and the reference matches. The decoder
 * also fixes the operation: Media Foundation runs a match on the first channel, the product
 * decoder an analysis averaging channels.
 */
#include "engine/controls/analysis_control.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/track_request.h"
#include "engine/catalogue/asset.h"
#include "engine/controls/control_outputs.h"
#include "engine/controls/windows_control.h"
#include "engine/track/analysis_windows.h"
#include "engine/track/litert.h"
#include "engine/track/ranking.h"
#include "engine/track/track_analysis.h"
#include "platform/file_io.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr const char* kListeningFilesOpen = "Couldn\u2019t open the track listening files.";
constexpr const char* kSaveControl = "Couldn\u2019t save the analysis control.";
constexpr const char* kReadControl = "Couldn\u2019t read the analysis control.";
constexpr const char* kRankControl = "Couldn\u2019t rank the analysis control.";
// Recorded verbatim as the "model_src" member of every control report.
constexpr const char* kModelSource = "mac-model-sinc48-cutoff90-2";

// Nothing when the flag is not raised; otherwise the cancellation error that each caller returns
// at once.
std::optional<TrackError> cancel_check(const CancelFlag& cancel) { return cancelled_track_error(cancel); }

// numbered("actual-window-", 3) gives "actual-window-3.f32".
std::string numbered(const char* prefix, size_t i) { return prefix + std::to_string(i) + ".f32"; }

// The embedding of one window, its traces written beside the pooled output when that path
// has a folder (a bare file name has the current one; only a root has none).
std::expected<std::vector<float>, TrackError> embed_window(MusicCoCaModel& model, std::span<const float> window,
                                                           size_t index, const fs::path& pooled_output) {
  auto embedded = musiccoca_features_and_embedding(model, window);
  if (!embedded) return std::unexpected(analysis_retry_error(embedded.error()));
  // An empty path or a bare root has no relative part, so no traces are written and only the
  // embedding is returned. For "out.f32" the parent is empty and the traces land in the current
  // folder.
  if (!pooled_output.has_relative_path()) return std::move(embedded->embedding);
  const fs::path folder = pooled_output.parent_path();
  // Each window writes three traces; window 2 gives actual-window-2.f32, actual-features-2.f32 and
  // actual-embedding-2.f32, and a failed write turns into the same retry error as a failed
  // embedding.
  for (auto [name, values] : {std::pair{numbered("actual-window-", index), window},
                              std::pair{numbered("actual-features-", index), std::span<const float>(embedded->features)},
                              std::pair{numbered("actual-embedding-", index), std::span<const float>(embedded->embedding)}}) {
    if (auto ok = write_f32_trace(folder / name, values); !ok)
      return std::unexpected(analysis_retry_error(ok.error()));
  }
  return std::move(embedded->embedding);
}

}  // namespace

std::expected<TrackResult, TrackError> run_control_track(const Catalogue& catalogue, uint64_t request_id,
                                                         const fs::path& source, ControlOperation operation,
                                                         ControlDecoder decoder, const fs::path& matching_dir,
                                                         const fs::path& pooled_output) {
  const bool match = operation == ControlOperation::Match;
  const TrackRequest request =
      new_track_request(request_id, source, match ? TrackOperation(MatchOperation{}) : TrackOperation(AnalyzeOperation{}));
  const CancelFlag cancel = new_cancel_flag();

  // Declared in the order taken: the model goes before the files it was loaded from.
  AssetVerifier verifier = new_asset_verifier();
  // Verification leaves the listening files held by `verifier`, so the model below is loaded from
  // files that were checked and stay held until released.
  if (auto ok = verify_listening_files(catalogue, matching_dir, verifier, cancel); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto cancelled = cancel_check(cancel)) return std::unexpected(std::move(*cancelled));
  std::optional<MusicCoCaModel> model;
  // A load failure keeps none of its own detail; the caller sees only an inference error with the
  // fixed message.
  if (auto loaded = load_musiccoca(verified_musiccoca_files(verifier, matching_dir)); loaded)
    model.emplace(std::move(*loaded));
  else
    return std::unexpected(TrackError{TrackErrorCode::Inference, kListeningFilesOpen});

  if (auto cancelled = cancel_check(cancel)) return std::unexpected(std::move(*cancelled));
  // Match reads only the first channel while analysis averages all channels, which is what the
  // report's "averaging_channels" records.
  const ChannelPolicy policy = match ? ChannelPolicy::FirstChannel : ChannelPolicy::Average;
  auto windows = decoder == ControlDecoder::MediaFoundation ? read_track_windows_mf(request, policy, cancel)
                                                            : read_track_model_windows(request, policy, cancel);
  if (!windows) return std::unexpected(std::move(windows.error()));

  EmbeddingPool pool;
  // Cancellation is checked before each window, so a long track stops between embeddings rather
  // than after all of them.
  for (size_t i = 0; i < windows->windows.size(); ++i) {
    if (auto cancelled = cancel_check(cancel)) return std::unexpected(std::move(*cancelled));
    auto embedding = embed_window(*model, windows->windows[i], i, pooled_output);
    if (!embedding) return std::unexpected(std::move(embedding.error()));
    if (auto added = pool.add(*embedding); !added) return std::unexpected(std::move(added.error()));
  }
  const std::vector<float> pooled = pool.mean();
  if (auto cancelled = cancel_check(cancel)) return std::unexpected(std::move(*cancelled));
  // The pooled vector is saved before ranking because the report step reads it back from this
  // file; a write failure becomes the fixed save error.
  if (auto ok = write_new_f32(pooled_output, pooled); !ok) return std::unexpected(save_control_error(ok.error()));

  auto banks = load_listening_banks();
  if (!banks) return std::unexpected(std::move(banks.error()));
  TrackResult result;
  if (match) {
    // Match needs only the pooled vector and the duration; analysis also takes the windows and the
    // cancel flag.
    auto matched = track_match_result(*banks, pooled, windows->duration);
    if (!matched) return std::unexpected(std::move(matched.error()));
    result = std::move(*matched);
  } else {
    auto analysed = track_analysis_result(*banks, pooled, *windows, cancel);
    if (!analysed) return std::unexpected(std::move(analysed.error()));
    result = std::move(*analysed);
  }
  // The model is dropped before the verified files are released, the order the declarations keep;
  // early returns above leave both to be destroyed at scope exit, the model first since it was
  // declared later.
  model.reset();
  release_verified_assets(verifier);
  if (auto cancelled = cancel_check(cancel)) return std::unexpected(std::move(*cancelled));
  return result;
}

std::expected<Value, TrackError> run_analysis_control(const Catalogue& catalogue, const fs::path& source,
                                                      const fs::path& matching_dir, const fs::path& pooled_output,
                                                      ControlDecoder decoder) {
  const bool media_foundation = decoder == ControlDecoder::MediaFoundation;
  // Request id 0 is used for every control run, and the decoder alone picks the operation.
  auto result = run_control_track(catalogue, 0, source,
                                  media_foundation ? ControlOperation::Match : ControlOperation::Analyze, decoder,
                                  matching_dir, pooled_output);
  if (!result) return std::unexpected(std::move(result.error()));

  auto saved = platform::read_whole_file(pooled_output);
  if (!saved) return std::unexpected(TrackError{TrackErrorCode::Io, kReadControl});
  // The file is taken as native 4-byte floats and a trailing partial float is dropped; a 2048-byte
  // file gives 512 values.
  std::vector<float> pooled(saved->size() / 4);
  std::memcpy(pooled.data(), saved->data(), pooled.size() * 4);
  auto banks = load_ranking_banks();
  // Both ranking failures lose their detail and report the same invalid-embedding error.
  if (!banks) return std::unexpected(TrackError{TrackErrorCode::InvalidEmbedding, kRankControl});
  auto matched = match_reference_styles(*banks, pooled);
  if (!matched) return std::unexpected(TrackError{TrackErrorCode::InvalidEmbedding, kRankControl});

  auto document = track_result_to_json(*result);
  if (!document) return std::unexpected(save_control_error(document.error()));
  Value control_decode = Value::object();
  control_decode.push_member("decoder",
                             Value::string(media_foundation ? "Windows Media Foundation" : "product default"));
  // True exactly for the product decoder, whose analysis run averaged channels.
  control_decode.push_member("averaging_channels", Value::boolean(!media_foundation));
  control_decode.push_member("model_src", Value::string(kModelSource));
  document->push_member("control_decode", std::move(control_decode));
  Value matches = Value::array();
  for (const ReferenceMatch& m : matched->matches) matches.push(reference_match_to_json(m));
  Value reference_match = Value::object();
  reference_match.push_member("matches", std::move(matches));
  reference_match.push_member("confidence", reference_confidence_to_json(matched->confidence));
  // The matches rank the one pooled vector, so this member only points to control_decode for the
  // channel policy.
  reference_match.push_member("channel_policy",
                              Value::string("same pooled vector; channel policy recorded in control_decode"));
  document->push_member("reference_match", std::move(reference_match));
  return std::move(*document);
}

std::expected<Value, TrackError> analysis_control_product_decoder(const Catalogue& catalogue, const fs::path& source,
                                                                  const fs::path& matching_dir,
                                                                  const fs::path& pooled_output) {
  return run_analysis_control(catalogue, source, matching_dir, pooled_output, ControlDecoder::ProductDefault);
}

std::expected<Value, TrackError> analysis_control_media_foundation(const Catalogue& catalogue, const fs::path& source,
                                                                   const fs::path& matching_dir,
                                                                   const fs::path& pooled_output) {
  return run_analysis_control(catalogue, source, matching_dir, pooled_output, ControlDecoder::MediaFoundation);
}

// The underlying error is discarded, so every save failure reports the same I/O message.
TrackError save_control_error(const Error&) { return TrackError{TrackErrorCode::Io, kSaveControl}; }

}  // namespace tamberlin
