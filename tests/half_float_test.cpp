/*
 * Checks the half-precision conversions against oracles built independently of them: exact
 * widening of all 65536 halves from their bit fields, bulk widening against single-value widening,
 * a table of known bit patterns, and narrowing against the compiler's _Float16 cast. Every test
 * loops over implementations(), so the software path, the dispatching path and, where
 * cpu_has_f16c() reports support, the F16C path must agree bit for bit on the same inputs.
 */
#include "engine/preparation/half_float.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tamberlin {
namespace {

// The value of a half computed from its fields in double precision (finite halves only).
double half_value(uint16_t h) {
  // Splits the half into its five exponent bits and ten mantissa bits; ldexp in double is exact
  // for every finite half.
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  // Exponent 0 is subnormal, mantissa × 2^-24; otherwise the hidden bit is added, so 0x3C00
  // (exponent 15, mantissa 0) gives 1024 × 2^(15-25) = 1.
  const double magnitude = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
  return (h & 0x8000) ? -magnitude : magnitude;
}

// The compiler's own software conversion (libgcc), an oracle independent of ours.
uint16_t compiler_f32_to_f16(float value) {
  // Reading through a volatile keeps the cast from being folded at compile time, so the run-time
  // conversion is the one compared.
  volatile float in = value;
  const _Float16 half = static_cast<_Float16>(in);
  return std::bit_cast<uint16_t>(half);
}

using Widen = uint32_t (*)(uint16_t);
using Narrow = uint16_t (*)(float);

// One family of conversions, so each test runs identical checks over every path that exists on
// this machine.
struct Implementation {
  const char* name;
  Widen widen;
  Narrow narrow;
  void (*widen_many)(const uint8_t*, uint8_t*, size_t);
};

std::vector<Implementation> implementations() {
  std::vector<Implementation> list{{"software", f16_to_f32_bits_software, f32_to_f16_software, widen_halves_software},
                                   {"dispatch", f16_to_f32_bits, f32_to_f16, widen_halves}};
  if (cpu_has_f16c()) list.push_back({"f16c", f16_to_f32_bits_f16c, f32_to_f16_f16c, widen_halves_f16c});
  return list;
}

TEST(HalfFloat, WideningIsExactForEveryHalf) {
  for (const Implementation& impl : implementations()) {
    SCOPED_TRACE(impl.name);
    for (uint32_t h = 0; h < 65536; ++h) {
      const uint32_t bits = impl.widen(static_cast<uint16_t>(h));
      // NaN is an all-ones exponent with a nonzero mantissa; infinity is an all-ones exponent with
      // a zero mantissa, either sign.
      const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
      const bool inf = (h & 0x7FFF) == 0x7C00;
      uint32_t expected;
      if (nan) {
        // Expected NaN keeps the sign, sets the quiet bit and shifts the ten payload bits up by
        // 13; 0x7D00 gives 0x7FC00000 | (0x100 << 13) = 0x7FE00000.
        expected = ((h & 0x8000u) << 16) | 0x7FC00000u | ((h & 0x3FFu) << 13);
      } else if (inf) {
        expected = ((h & 0x8000u) << 16) | 0x7F800000u;
      } else {
        expected = std::bit_cast<uint32_t>(static_cast<float>(half_value(static_cast<uint16_t>(h))));
      }
      ASSERT_EQ(bits, expected) << "half 0x" << std::hex << h;
    }
  }
}

TEST(HalfFloat, BulkWideningMatchesSingleValues) {
  // 65537 values are all halves plus one more, one past a multiple of eight; the extra entry's
  // bytes wrap to half 0x0000.
  std::vector<uint8_t> halves(2 * 65536 + 2);  // odd tail after the eight-value blocks
  for (uint32_t h = 0; h < 65537; ++h) {
    halves[2 * h] = static_cast<uint8_t>(h);
    halves[2 * h + 1] = static_cast<uint8_t>(h >> 8);
  }
  for (const Implementation& impl : implementations()) {
    SCOPED_TRACE(impl.name);
    std::vector<uint8_t> out(4 * 65537);
    impl.widen_many(halves.data(), out.data(), 65537);
    for (uint32_t h = 0; h < 65537; ++h) {
      // Reassembles each output little-endian; the top byte is widened first so the shift by 24
      // stays unsigned.
      const uint32_t got = out[4 * h] | (out[4 * h + 1] << 8) | (out[4 * h + 2] << 16) | (uint32_t(out[4 * h + 3]) << 24);
      ASSERT_EQ(got, f16_to_f32_bits_software(static_cast<uint16_t>(h))) << h;
    }
  }
}

TEST(HalfFloat, KnownValues) {
  const struct {
    uint16_t half;
    uint32_t single;
  } widen_rows[] = {{0x0001, 0x33800000}, {0x0400, 0x38800000}, {0x3C00, 0x3F800000}, {0x7BFF, 0x477FE000},
                    {0x7C00, 0x7F800000}, {0xFC00, 0xFF800000}, {0x7E00, 0x7FC00000}, {0x7D00, 0x7FE00000},
                    {0x8000, 0x80000000}};
  // 65520 is the midpoint above the largest half and ties to infinity; 1 + 2^-11 and 1 + 3 × 2^-11
  // tie to the even neighbours 0x3C00 and 0x3C02; 2^-25 is half the smallest subnormal and ties to
  // zero, while the next single up rounds to 0x0001.
  const struct {
    float value;
    uint16_t half;
  } narrow_rows[] = {{65519.0f, 0x7BFF}, {65520.0f, 0x7C00}, {1.0f + 0x1p-11f, 0x3C00}, {1.0f + 3 * 0x1p-11f, 0x3C02},
                     {0x1p-25f, 0x0000}, {0x1.000002p-25f, 0x0001}, {-0.0f, 0x8000}};
  for (const Implementation& impl : implementations()) {
    SCOPED_TRACE(impl.name);
    for (const auto& row : widen_rows) EXPECT_EQ(impl.widen(row.half), row.single) << std::hex << row.half;
    for (const auto& row : narrow_rows) EXPECT_EQ(impl.narrow(row.value), row.half) << row.value;
  }
}

TEST(HalfFloat, NarrowingRoundsToNearestEven) {
  // Every half, the midpoints to its upper neighbour and the singles just around them,
  // then random singles over the whole range, all checked against the compiler's conversion.
  std::vector<float> values;
  for (uint32_t h = 0; h < 65536; ++h) {
    if ((h & 0x7C00) == 0x7C00) continue;
    const double v = half_value(static_cast<uint16_t>(h));
    // The largest half has no finite upper neighbour, so 65536 stands in and its midpoint is
    // 65520, the first value that overflows.
    const double next = (h & 0x7FFF) == 0x7BFF ? 65536.0 * ((h & 0x8000) ? -1 : 1)
                                               : half_value(static_cast<uint16_t>(h + 1));
    // A midpoint needs one more significand bit than a half has, so it is exact in float; the
    // nextafter values probe just below and above it.
    const float mid = static_cast<float>((v + next) / 2);
    values.insert(values.end(), {static_cast<float>(v), mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e30f),
                                 std::nextafter(mid, -1e30f)});
  }
  std::mt19937 rng(7);
  // Random bit patterns with a fixed seed also cover NaNs, infinities and exponents far beyond the
  // half range.
  for (int i = 0; i < 200000; ++i) values.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng())));
  for (const Implementation& impl : implementations()) {
    SCOPED_TRACE(impl.name);
    for (float value : values) {
      const uint32_t bits = std::bit_cast<uint32_t>(value);
      uint16_t expected;
      if (std::isnan(value)) {
        // NaNs are compared with a fixed rule instead of the compiler's cast: sign kept, quiet bit
        // 0x0200 set, top ten single mantissa bits truncated into the payload.
        expected = static_cast<uint16_t>(((bits >> 16) & 0x8000) | 0x7E00 | ((bits & 0x7FFFFF) >> 13));
      } else {
        expected = compiler_f32_to_f16(value);
      }
      ASSERT_EQ(impl.narrow(value), expected) << std::hex << "single 0x" << bits;
    }
  }
}

}  // namespace
}  // namespace tamberlin
