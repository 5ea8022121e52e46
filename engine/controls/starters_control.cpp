/*
 * Runs the product's match path over the starter tracks found in one folder and records each
 * result. run_starters_control first claims an empty output folder, lists the ".m4a" entries in
 * sorted order and requires exactly twelve. Each starter then gets its own subfolder, a progress
 * line, a control-track run that writes "pooled.f32", and a "receipt.json" holding its stem, the
 * source digest and the track result. The per-starter receipts are collected in order into the
 * top-level receipt, which is written last.
 */
#include "engine/controls/starters_control.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "core/track_event.h"
#include "core/utf8.h"
#include "engine/catalogue/bundle_files.h"
#include "engine/controls/analysis_control.h"
#include "engine/controls/control_outputs.h"
#include "platform/file_io.h"
#include "platform/stdio.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Serves as both the required number of starters and the "total" printed in every progress line.
constexpr size_t kStarterCount = 12;

// The extension is the text after the last dot of the name, taken from its bytes: a name
// that is not UTF-8 still counts (its stem is refused later); a name that starts with its
// only dot has none.
bool is_starter_name(const fs::path& path) {
  const std::string name = path.filename().native();
  const size_t dot = name.rfind('.');
  // "a.m4a" passes, while ".m4a" (dot at 0), "a.mp4a" (four-byte extension) and "a" fail. Case
  // folding covers ASCII only, so "A.M4A" also passes.
  if (dot == std::string::npos || dot == 0 || name.size() - dot - 1 != 3) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return lower(name[dot + 1]) == 'm' && lower(name[dot + 2]) == '4' && lower(name[dot + 3]) == 'a';
}

// Every entry of the folder, files and folders alike, that names a starter, in ascending
// order component by component.
Result<std::vector<fs::path>> list_starters(const fs::path& folder) {
  std::vector<fs::path> starters;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // increment(ec) reports iteration errors without throwing. An error on opening or on any step
  // ends the loop and fails the listing.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_starter_name(it->path())) starters.push_back(it->path());
  }
  if (ec) return fail(platform::os_error(ec.value()));
  // Sorting fixes each starter's index, which becomes its progress index and, plus one, its track
  // number.
  std::sort(starters.begin(), starters.end());
  return starters;
}

void print_progress(const std::string& stem, size_t index) {
  Value line = Value::object();
  line.push_member("event", Value::string("starter"));
  line.push_member("stem", Value::string(stem));
  // The index is zero-based, so the twelve lines run from 0 to 11 against a total of 12.
  line.push_member("index", Value::unsigned_integer(index));
  line.push_member("total", Value::unsigned_integer(kStarterCount));
  platform::write_stdout_line(json::to_compact(line));
}

Result<Value> run_starter(const Catalogue& catalogue, const fs::path& starter, size_t index,
                          const fs::path& matching_dir, const fs::path& output_dir) {
  const std::string stem = starter.stem().string();
  // The stem is checked before anything is created, so a bad name leaves no folder for that
  // starter.
  if (stem.empty() || !is_valid_utf8(stem)) return fail("Source filename");
  const fs::path folder = output_dir / stem;
  if (auto made = create_output_folder(folder); !made) return fail(made.error());
  // Progress is printed only after the starter's folder exists.
  print_progress(stem, index);
  // The track number passed is index + 1, so the first sorted starter is track 1.
  auto result = run_control_track(catalogue, index + 1, starter, ControlOperation::Match,
                                  ControlDecoder::ProductDefault, matching_dir, folder / "pooled.f32");
  if (!result) return fail(track_error_as_error(result.error()));
  auto digest = sha256_file_hex(starter);
  if (!digest) return fail(digest.error());
  auto result_value = track_result_to_json(*result);
  if (!result_value) return fail(result_value.error());
  Value receipt = Value::object();
  receipt.push_member("stem", Value::string(stem));
  receipt.push_member("source_sha256", Value::string(*digest));
  receipt.push_member("result", std::move(*result_value));
  // The starter's receipt is its last file, so a folder without "receipt.json" belongs to a
  // starter that did not finish.
  if (auto ok = write_new_json(folder / "receipt.json", receipt); !ok) return fail(ok.error());
  return receipt;
}

}  // namespace

Result<Value> run_starters_control(const Catalogue& catalogue, const fs::path& matching_dir,
                                   const fs::path& starters_dir, const fs::path& output_dir) {
  if (auto ok = open_empty_output_folder(output_dir, "Use a new empty output directory"); !ok) return fail(ok.error());
  auto starters = list_starters(starters_dir);
  if (!starters) return fail(starters.error());
  // The count is checked before any starter runs, so eleven or thirteen entries fail with no
  // starter folder written.
  if (starters->size() != kStarterCount) return fail("Expected the twelve bundled starter files");

  Value tracks = Value::array();
  // The first failing starter ends the run, and later starters are not started.
  for (size_t i = 0; i < starters->size(); ++i) {
    auto track = run_starter(catalogue, (*starters)[i], i, matching_dir, output_dir);
    if (!track) return fail(track.error());
    tracks.push(std::move(*track));
  }
  Value receipt = Value::object();
  receipt.push_member("schema", Value::string("tamberlin.starter-native/1"));
  receipt.push_member("track_count", Value::unsigned_integer(kStarterCount));
  receipt.push_member("decoder_policy",
                      Value::string("actual product Match path; AAC/MP3 native MF, other codecs portable"));
  receipt.push_member("model_src", Value::string("mac-model-sinc48-cutoff90-2"));
  receipt.push_member("normalization",
                      Value::string("raw per-window sum / Float(window_count); ranking normalizes afterwards"));
  receipt.push_member("tracks", std::move(tracks));
  if (auto ok = write_new_json(output_dir / "receipt.json", receipt); !ok) return fail(ok.error());
  return receipt;
}

}  // namespace tamberlin
