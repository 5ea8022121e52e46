/*
 * Runs the diagnostic decoder once on a whole latent with the noise held at zero, then unpacks its
 * first three outputs. The audio is cut to the requested frames per channel. latent_output checks
 * each of the two latent outputs for shape [1, 256, L] and finite values.
 */
#include "engine/controls/decoder_diagnostic.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace tamberlin {
namespace {

constexpr int64_t kLatentChannels = 256;
constexpr int64_t kSamplesPerFrame = 4096;

bool all_finite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

Result<std::vector<float>> latent_output(const OrtValue* value, int64_t latent_length) {
  auto tensor = read_float_tensor(value);
  if (!tensor) return fail(std::move(tensor.error()));
  // A wrong shape and a non-finite value share one failure message.
  if (tensor->shape != std::vector<int64_t>{1, kLatentChannels, latent_length} || !all_finite(tensor->data)) {
    return fail("Decoder diagnostic latent shape mismatch");
  }
  return std::move(tensor->data);
}

}  // namespace

Result<DecoderDiagnostic> run_decoder_diagnostic(const InferenceSession& session, std::span<const float> latent,
                                                 uint64_t frames) {
  // Integer division, so any values past the last full group of 256 are left out of the input.
  const int64_t latent_length = static_cast<int64_t>(latent.size()) / kLatentChannels;
  const std::vector<int64_t> shape{1, kLatentChannels, latent_length};
  const size_t values = static_cast<size_t>(kLatentChannels * latent_length);
  std::vector<NamedTensor> inputs;
  auto input = named_input_tensor("latent", shape, std::vector<float>(latent.begin(), latent.begin() + values));
  if (!input) return fail(std::move(input.error()));
  inputs.push_back(std::move(*input));
  auto noise = named_input_tensor("decoder_noise", shape, std::vector<float>(values, 0.0f));
  if (!noise) return fail(std::move(noise.error()));
  inputs.push_back(std::move(*noise));

  auto names = session_output_names(session);
  if (!names) return fail(std::move(names.error()));
  if (names->size() < 3) return fail("Decoder diagnostic output missing");
  // Only the first three output names are requested, in the session's order: the audio, then the
  // scaled latent, then the noise-applied latent.
  names->resize(3);
  auto outputs = run_session(session, inputs, *names);
  if (!outputs) return fail(std::move(outputs.error()));

  auto audio = read_float_tensor((*outputs)[0].get());
  if (!audio) return fail(std::move(audio.error()));
  // Each latent frame decodes to 4096 samples per channel, so L = 3 gives 12288.
  const int64_t samples = kSamplesPerFrame * latent_length;
  if (audio->shape != std::vector<int64_t>{1, 2, samples} || frames > static_cast<uint64_t>(samples) ||
      !all_finite(audio->data)) {
    return fail("Raw decoder output shape/nonfinite mismatch");
  }
  DecoderDiagnostic result;
  result.pcm.reserve(2 * frames);
  // The audio is channel-major, so the right channel starts samples values in. With L = 3 and
  // frames = 10000, pcm takes values 0..9999 and then 12288..22287.
  const auto left = audio->data.begin();
  const auto right = audio->data.begin() + samples;
  result.pcm.insert(result.pcm.end(), left, left + static_cast<int64_t>(frames));
  result.pcm.insert(result.pcm.end(), right, right + static_cast<int64_t>(frames));

  auto scaled = latent_output((*outputs)[1].get(), latent_length);
  if (!scaled) return fail(std::move(scaled.error()));
  result.scaled_latent = std::move(*scaled);
  auto noise_applied = latent_output((*outputs)[2].get(), latent_length);
  if (!noise_applied) return fail(std::move(noise_applied.error()));
  result.noise_applied_latent = std::move(*noise_applied);
  return result;
}

}  // namespace tamberlin
