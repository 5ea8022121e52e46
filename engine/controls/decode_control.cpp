/*
 * Decodes one track through the Media Foundation source twice and records both decodes.
 * DecodeRun::run opens an empty folder and decodes every frame into continuous_, writing it with
 * its packet trace. It then asks plan_seek_windows for the window starts, and decode_window
 * decodes each window from a seek. Each window writes its PCM, its trace and its 16 kHz model
 * window, and is measured against the same frames of continuous_, so the continuous decode must
 * finish first. Progress events and the receipt go to standard output as compact JSON lines.
 */
#include "engine/controls/decode_control.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>

#include "core/cancel.h"
#include "core/json/json.h"
#include "dsp/resample.h"
#include "engine/catalogue/bundle_files.h"
#include "engine/controls/control_outputs.h"
#include "engine/track/mf_audio_source.h"
#include "platform/stdio.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr double kMaxSeconds = 180.0;
constexpr uint32_t kModelRate = 16000;
constexpr size_t kModelWindowSamples = 160000;
constexpr size_t kRawFirstValues = 16384;  // 8192 stereo frames

// Raw PCM goes out only when every value is finite; nothing is created otherwise.
Result<void> write_decode_f32(const fs::path& folder, const std::string& name, std::span<const float> values) {
  for (float v : values)
    if (!std::isfinite(v)) return fail("Non-finite decoded PCM");
  return write_new_f32(folder / name, values);
}

void print_event(const Value& event) { platform::write_stdout_line(json::to_compact(event)); }

// How far the window decode lies from the same frames of the continuous decode.
struct WindowDistance {
  double relative_l2 = 0;
  double max_abs = 0;
};

// Walks the window's interleaved values, so a start given in frames becomes 2 x start in the
// continuous buffer. relative_l2 is the L2 norm of the difference divided by that of the
// continuous stretch, and max_abs is the largest single difference.
WindowDistance compare_with_continuous(std::span<const float> continuous, uint64_t start,
                                       std::span<const float> window) {
  double energy = 0, distance = 0, max_abs = 0;
  for (size_t k = 0; k < window.size(); ++k) {
    const double c = continuous[2 * start + k];
    const double d = c - double(window[k]);
    energy += c * c;
    distance += d * d;
    max_abs = std::max(max_abs, std::fabs(d));
  }
  // Over a silent stretch the absolute distance stands for the relative one.
  const double relative = energy > 0 ? std::sqrt(distance / energy) : std::sqrt(distance);
  return {relative, max_abs};
}

// The first channel of a stereo decode at 16 kHz, cut or padded with zeros to 160000 values.
Result<std::vector<float>> model_window(std::span<const float> stereo, uint32_t rate) {
  // Takes the even-indexed values, which are the first channel. The resampler turns, for example,
  // 441000 frames at 44.1 kHz into about 160000, and the resize then pads a short window with
  // zeros or cuts a long one to exactly 160000.
  std::vector<float> first(stereo.size() / 2);
  for (size_t i = 0; i < first.size(); ++i) first[i] = stereo[2 * i];
  auto converted = resample_model_sinc(first, 1, rate, kModelRate);
  if (!converted) return fail(std::string(dsp_error_text(converted.error())));
  converted->resize(kModelWindowSamples, 0.0f);
  return std::move(*converted);
}

class DecodeRun {
 public:
  DecodeRun(const fs::path& source, const fs::path& folder, platform::MediaSystem& system)
      : source_path_(source), folder_(folder), system_(system) {}
  Result<void> run();

 private:
  Result<Value> decode_window(MfAudioSource& source, uint64_t index, uint64_t start, uint64_t window_frames);

  // The paths are held by reference, so a DecodeRun must not outlive the arguments it was built
  // from; run_decode_control uses it only as a temporary.
  const fs::path& source_path_;
  const fs::path& folder_;
  platform::MediaSystem& system_;
  CancelFlag cancel_;
  // The whole continuous decode, kept so that every window can be compared against it.
  std::vector<float> continuous_;
};

Result<void> DecodeRun::run() {
  if (auto ok = open_empty_output_folder(folder_, "Use a new empty decode folder"); !ok) return ok;
  // A fresh flag for each run, shared by the source and every decode call.
  cancel_ = new_cancel_flag();

  auto opened = open_mf_source(source_path_, cancel_, system_);
  if (!opened) return fail(opened.error());
  MfAudioSource& source = *opened;
  const uint64_t frames = source.frame_count();
  const uint32_t rate = source.sample_rate();
  // A NaN duration fails the negated comparison, so it is refused along with sources longer than
  // 180 s.
  if (source.channel_count() > 2 || !(source.duration() <= kMaxSeconds))
    return fail("Decode control accepts mono/stereo up to180s");

  Value event = Value::object();
  event.push_member("event", Value::string("decode"));
  event.push_member("phase", Value::string("continuous"));
  event.push_member("frames", Value::unsigned_integer(frames));
  print_event(event);
  auto decoded = decode_traced_part_mf(source, 0, frames, cancel_);
  if (!decoded) return fail(decoded.error());
  continuous_ = std::move(decoded->first);
  // Every later index into continuous_ assumes two interleaved values per frame, so a buffer of
  // the wrong length stops the run here.
  if (continuous_.size() != 2 * frames) return fail("Continuous PCM frame count");
  if (auto ok = write_decode_f32(folder_, "continuous.f32", continuous_); !ok) return ok;
  // A track shorter than 8192 frames writes all of its values.
  const size_t raw_first = std::min(continuous_.size(), kRawFirstValues);
  if (auto ok = write_decode_f32(folder_, "raw-first-8192.f32", std::span(continuous_).first(raw_first));
      !ok)
    return ok;
  if (auto ok = write_new_json(folder_ / "continuous-packets.json", decoded->second); !ok) return ok;
  // The continuous trace is already on disk, so it is dropped before the window decodes begin.
  decoded->second = Value();

  const SeekWindowPlan plan = plan_seek_windows(frames, rate);
  Value starts = Value::array();
  Value windows = Value::array();
  // Windows are decoded in plan order. A failing window ends the run, and the files of the earlier
  // windows stay.
  for (size_t i = 0; i < plan.starts.size(); ++i) {
    starts.push(Value::unsigned_integer(plan.starts[i]));
    auto record = decode_window(source, i, plan.starts[i], plan.window_frames);
    if (!record) return fail(record.error());
    windows.push(std::move(*record));
  }

  auto digest = sha256_file_hex(source_path_);
  if (!digest) return fail(digest.error());
  Value receipt = Value::object();
  receipt.push_member("schema", Value::string("tamberlin.decode-control/1"));
  receipt.push_member("decoder", Value::string("Windows Media Foundation"));
  receipt.push_member("source_sha256", Value::string(*digest));
  receipt.push_member("rate", Value::unsigned_integer(rate));
  receipt.push_member("priming_frames", Value::unsigned_integer(source.priming_frames()));
  receipt.push_member("channels", Value::unsigned_integer(source.channel_count()));
  receipt.push_member("output_channels", Value::unsigned_integer(2));
  receipt.push_member("frames", Value::unsigned_integer(frames));
  receipt.push_member("duration", Value::f64(source.duration()));
  receipt.push_member("source_layout",
                      Value::string("interleaved stereo F32 little-endian; original channel order; no normalization"));
  receipt.push_member("converted_layout",
                      Value::string("presentation-aligned model sinc; first channel; mono16000 padded to160000"));
  receipt.push_member("starts", std::move(starts));
  receipt.push_member("windows", std::move(windows));
  // The receipt is written before it is printed, so a printed receipt always has its file.
  if (auto ok = write_new_json(folder_ / "decode-receipt.json", receipt); !ok) return ok;
  print_event(receipt);
  return {};
}

Result<Value> DecodeRun::decode_window(MfAudioSource& source, uint64_t index, uint64_t start,
                                       uint64_t window_frames) {
  const std::string n = std::to_string(index);
  Value event = Value::object();
  event.push_member("event", Value::string("decode"));
  event.push_member("phase", Value::string("seek"));
  event.push_member("window", Value::unsigned_integer(index));
  event.push_member("start", Value::unsigned_integer(start));
  print_event(event);

  // Windows near the end are shorter. The last back-to-back window of a 45 s track at 44.1 kHz
  // starts at 1764000 and reads only 220500 frames (5 s).
  const uint64_t length = std::min(window_frames, source.frame_count() - start);
  auto decoded = decode_traced_part_mf(source, start, length, cancel_);
  if (!decoded) return fail(decoded.error());
  const std::vector<float>& samples = decoded->first;
  if (auto ok = write_decode_f32(folder_, "source-window-" + n + ".f32", samples); !ok)
    return fail(ok.error());
  if (auto ok = write_new_json(folder_ / ("packets-window-" + n + ".json"), decoded->second); !ok)
    return fail(ok.error());
  auto converted = model_window(samples, source.sample_rate());
  if (!converted) return fail(converted.error());
  if (auto ok = write_decode_f32(folder_, "converted-window-" + n + ".f32", *converted); !ok)
    return fail(ok.error());

  // A window decode never holds more than the frames that follow its start.
  const WindowDistance distance = compare_with_continuous(continuous_, start, samples);
  // The packet count comes from the trace's "packets" array. A trace without that array fails the
  // window after its files have been written.
  const Value* packets = decoded->second.find("packets");
  if (!packets || !packets->is_array()) return fail("Packets");
  Value record = Value::object();
  record.push_member("index", Value::unsigned_integer(index));
  record.push_member("start", Value::unsigned_integer(start));
  record.push_member("frames", Value::unsigned_integer(length));
  record.push_member("source_channels", Value::unsigned_integer(2));
  record.push_member("source_rate", Value::unsigned_integer(source.sample_rate()));
  record.push_member("converted_frames", Value::unsigned_integer(converted->size()));
  record.push_member("seek_vs_continuous_relative_l2", Value::f64(distance.relative_l2));
  record.push_member("seek_vs_continuous_max_abs", Value::f64(distance.max_abs));
  record.push_member("packet_count", Value::unsigned_integer(packets->items().size()));
  return record;
}

}  // namespace

SeekWindowPlan plan_seek_windows(uint64_t frames, uint32_t rate) {
  SeekWindowPlan plan;
  plan.window_frames = 10 * uint64_t(rate);
  const uint64_t w = plan.window_frames;
  // n is the number of W-frame windows, rounded up, needed to cover the track; zero frames or a
  // zero rate give n = 0, and count is then clamped to between one and five.
  const uint64_t n = w == 0 ? 0 : frames / w + (frames % w != 0 ? 1 : 0);
  const uint64_t count = n == 0 ? 1 : std::min<uint64_t>(n, 5);
  // A count of 1 covers any track up to W frames, including an empty one, with a single start at
  // 0.
  if (count == 1) {
    plan.starts = {0};
  } else if (frames <= 50 * uint64_t(rate)) {
    for (uint64_t i = 0; i < count; ++i) plan.starts.push_back(i * w);
  } else {
    // Beyond 50 s, five starts are spread evenly from 0 to frames - W, so the last window ends on
    // the last frame. For 120 s at 44.1 kHz (5292000 frames) this gives 0, 1212750, 2425500,
    // 3638250 and 4851000.
    for (uint64_t i = 0; i < count; ++i)
      plan.starts.push_back(uint64_t(std::round(double(i) * double(frames - w) / double(count - 1))));
  }
  return plan;
}

Result<void> run_decode_control(const fs::path& source, const fs::path& output_dir, platform::MediaSystem& system) {
  return DecodeRun(source, output_dir, system).run();
}

}  // namespace tamberlin
