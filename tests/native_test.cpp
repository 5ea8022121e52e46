/*
 * Tests small helpers of the native shell: decimal parsing for a proof length and for the ORT
 * control mask, switch lookup that only looks after the mode argument, the --replay argument, and
 * reading request_id from a parsed JSON request. Error texts are compared exactly.
 */
#include "engine/shell/native.h"

#include "engine/controls/control_stage.h"

#include <gtest/gtest.h>

namespace tamberlin {
namespace {

// A leading plus and leading zeros are accepted, while a minus sign, a space or a fraction are
// refused. Overflow is reported when the digits overflow before any bad character:
// "18446744073709551616x" is too large, but a bad character before the overflowing digit is an
// invalid digit.
TEST(ProofLength, ParsesUnsignedDecimalsOnly) {
  struct Case {
    std::string text;
    std::optional<uint64_t> value;
    std::string error;
  };
  const Case cases[] = {
      {"8", 8, ""},
      {"+8", 8, ""},
      {"0064", 64, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {" 8", std::nullopt, "invalid digit found in string"},
      {"8.0", std::nullopt, "invalid digit found in string"},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"18446744073709551616x", std::nullopt, "number too large to fit in target type"},
      {"1844674407370955161x6", std::nullopt, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    auto r = parse_proof_length(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

// The mask is parsed with a bound of 255, then anything above 7 is refused. Bit 0 sets the first
// option: 3 gives true, true, false and 5 gives true, false, true.
TEST(OrtControlMask, ReadsEightBitsAndKeepsTheLowThree) {
  struct Case {
    std::string text;
    std::string error;
    OrtControlOptions options;
  };
  const Case cases[] = {
      {"0", "", {false, false, false}},
      {"+3", "", {true, true, false}},
      {"5", "", {true, false, true}},
      {"7", "", {true, true, true}},
      {"8", "ORT control mask must be0..7", {}},
      {"255", "ORT control mask must be0..7", {}},
      {"256", "number too large to fit in target type", {}},
      {"256x", "number too large to fit in target type", {}},
      {"25x6", "invalid digit found in string", {}},
  };
  for (const Case& c : cases) {
    auto mask = parse_unsigned_decimal(c.text, UINT8_MAX);
    // A parse error is passed on as it is, so the cases see one message whether parsing or the
    // mask check failed.
    Result<OrtControlOptions> options = mask ? parse_ort_control_mask(uint8_t(*mask)) : fail(mask.error());
    if (c.error.empty()) {
      ASSERT_TRUE(options) << c.text;
      EXPECT_EQ(*options, c.options) << c.text;
    } else {
      ASSERT_FALSE(options) << c.text;
      EXPECT_EQ(options.error().to_string(), c.error) << c.text;
    }
  }
}

TEST(OptionSwitches, CountOnlyAfterTheModeArgument) {
  // --text-cache comes before --serve and does not count; --dml-arena-off counts even after the
  // bare "x".
  Args args{"engine", "--bundle", "--text-cache", "--serve", "--dml-arena-off", "x", "--dml-arena-off"};
  EXPECT_FALSE(has_text_cache_option(args));
  EXPECT_TRUE(has_dml_arena_off_option(args));
  EXPECT_FALSE(has_decoder_mac_latent_option(args));
  EXPECT_FALSE(has_legacy_decoder_noise_option(args));
}

TEST(OptionSwitches, ReplayTakesTheArgumentAfterItsFirstOccurrence) {
  Args args{"engine", "--bundle", "b", "--serve", "--replay", "--text-cache", "--replay", "second"};
  // The first --replay is at index 4, and the argument after it is taken as the directory even
  // though it is itself a switch; that switch still counts as --text-cache.
  auto at = find_replay_option(args);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 4u);
  EXPECT_EQ(replay_directory_argument(args, *at)->string(), "--text-cache");
  EXPECT_TRUE(has_text_cache_option(args));

  Args last{"engine", "--bundle", "b", "--serve", "--replay"};
  // With --replay last there is no argument to take, and the error is "Replay directory".
  EXPECT_EQ(replay_directory_argument(last, 4).error().to_string(), "Replay directory");
}

TEST(TrackRequestId, OnlyPlainUnsignedDecimalsCount) {
  struct Case {
    std::string line;
    uint64_t id;
  };
  // Only a plain integer in the 64-bit unsigned range is read; an overflowing, fractional,
  // negative, exponent or quoted value gives 0, the same as a missing or misplaced id.
  const Case cases[] = {
      {R"({"request":{"request_id":12}})", 12},
      {R"({"request":{"request_id":18446744073709551615}})", UINT64_MAX},
      {R"({"request":{"request_id":18446744073709551616}})", 0},
      {R"({"request":{"request_id":12.0}})", 0},
      {R"({"request":{"request_id":-1}})", 0},
      {R"({"request":{"request_id":1e2}})", 0},
      {R"({"request":{"request_id":"12"}})", 0},
      {R"({"request":[12]})", 0},
      {R"({})", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(track_request_id(*json::parse(c.line)), c.id) << c.line;
}

}  // namespace
}  // namespace tamberlin
