/*
 * Checks the compact JSON text of window lists and ORT control options. Each window becomes an
 * object whose keys come in the fixed order start, size, dst_lo, dst_hi, src_lo, src_hi, and the
 * options become three booleans in their own fixed order.
 */
#include "core/window_json.h"

#include <gtest/gtest.h>

#include <vector>


namespace tamberlin {
namespace {

TEST(WindowJson, WindowsAndOptionsAsObjects) {
  const std::vector<Window> one = {Window{0, 40, 0, 40, 0, 40}};
  EXPECT_EQ(json::to_compact(windows_to_json(one)),
            R"([{"start":0,"size":40,"dst_lo":0,"dst_hi":40,"src_lo":0,"src_hi":40}])");
  // The second start is the largest uint64 value, so the text must hold all twenty digits, not a
  // rounded or signed number.
  const std::vector<Window> two = {Window{0, 64, 0, 48, 0, 48}, Window{18446744073709551615ull, 64, 48, 80, 16, 48}};
  EXPECT_EQ(json::to_compact(windows_to_json(two)),
            R"([{"start":0,"size":64,"dst_lo":0,"dst_hi":48,"src_lo":0,"src_hi":48},)"
            R"({"start":18446744073709551615,"size":64,"dst_lo":48,"dst_hi":80,"src_lo":16,"src_hi":48}])");
  // An empty list still gives an array, not null.
  EXPECT_EQ(json::to_compact(windows_to_json({})), "[]");

  struct Case {
    OrtControlOptions options;
    const char* text;
  };
  const Case cases[] = {
      {{true, false, true}, R"({"disable_prepacking":true,"device_initializers":false,"cpu_arena_off":true})"},
      {{false, false, false}, R"({"disable_prepacking":false,"device_initializers":false,"cpu_arena_off":false})"},
      {{true, true, true}, R"({"disable_prepacking":true,"device_initializers":true,"cpu_arena_off":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::to_compact(write_ort_control_options(c.options)), c.text);
}

}  // namespace
}  // namespace tamberlin
