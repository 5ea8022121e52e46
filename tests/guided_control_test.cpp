#include "engine/controls/guided_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamberlin {
namespace {

TEST(GuidedControlGuide, HalfPrecisionRoundTripKeepsWhatFitsAndRefusesWhatOverflows) {
  // 65504 is the largest half; 65520 lies halfway to the next power of two and rounds to
  // even, which is infinity. Ties above 1 go to the even neighbour, below or above.
  const float smallest_subnormal = std::ldexp(1.0f, -24);
  const std::vector<float> fits = {65519.0f, -65519.0f, 1.0f + std::ldexp(1.0f, -11), 1.0f + 3 * std::ldexp(1.0f, -11),
                                   0.1f, smallest_subnormal * 0.75f, -0.0f};
  const std::vector<float> stored = {65504.0f, -65504.0f, 1.0f, 1.0f + std::ldexp(1.0f, -9), 0.0999755859375f,
                                     smallest_subnormal, -0.0f};
  auto rounded = push_f16_rounded(fits);
  ASSERT_TRUE(rounded.has_value()) << rounded.error().to_string();
  ASSERT_EQ(rounded->size(), stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ((*rounded)[i], stored[i]) << i;
    EXPECT_EQ(std::signbit((*rounded)[i]), std::signbit(stored[i])) << i;
  }
  for (float overflow : {65520.0f, -65520.0f, std::numeric_limits<float>::max()}) {
    auto refused = push_f16_rounded(std::vector<float>{0.5f, overflow});
    ASSERT_FALSE(refused.has_value()) << overflow;
    EXPECT_EQ(refused.error().to_string(), "Guide F16 storage overflow");
  }
}

}  // namespace
}  // namespace tamberlin
