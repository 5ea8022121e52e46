/*
 * Converts between IEEE 754 half and single precision bit patterns. The choice between the F16C
 * instructions and the integer-only code is made once per process: the processor check runs while
 * static objects are initialised, and its answer, kept in one constant, steers every public entry
 * point. The software paths round to nearest with ties to even, the same rounding mode the
 * hardware calls request, so both give the same bits. Halves are read and singles are written as
 * little-endian bytes.
 */
#include "engine/preparation/half_float.h"

#include <cpuid.h>
#include <immintrin.h>

#include <bit>
#include <cstring>

namespace tamberlin {
namespace {

// CPUID leaf 1 reports the OSXSAVE (bit 27), AVX (bit 28) and F16C (bit 29) flags in ECX. All
// three must be set before XGETBV may be executed at all.
bool detect_f16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  const bool f16c = (ecx & (1u << 29)) != 0;
  if (!osxsave || !avx || !f16c) return false;
  // The VEX-encoded instructions need the operating system to save the YMM state.
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  // XCR0 bits 1 and 2 mean the operating system saves the SSE and AVX register state. Both are
  // needed by the 256-bit widening loop.
  return (lo & 0x6u) == 0x6u;
}

const bool kHasF16c = detect_f16c();

std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void store_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Adds one when the bits shifted out are above half, or exactly half with an odd result.
std::uint32_t round_half_even(std::uint32_t kept, std::uint32_t value, unsigned shift) {
  // Example: with shift 13 the top 10 mantissa bits are kept. Dropped bits of exactly 0x1000
  // (half) leave an even kept value alone and add one to an odd one, while 0x1001 always adds one.
  // A carry out of the mantissa raises the exponent, which is the correctly rounded value.
  const std::uint32_t half_bit = 1u << (shift - 1);
  const std::uint32_t below = value & (half_bit - 1);
  const bool odd = (kept & 1u) != 0;
  return ((value & half_bit) != 0 && (below != 0 || odd)) ? kept + 1 : kept;
}

}  // namespace

bool cpu_has_f16c() { return kHasF16c; }

std::uint32_t f16_to_f32_bits_software(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1Fu;
  std::uint32_t mantissa = half & 0x3FFu;
  if (exponent == 0x1F) {
    if (mantissa == 0) return sign | 0x7F800000u;
    // A NaN gets the single's quiet bit, and its 10-bit payload moves to the top of the 23-bit
    // field.
    return sign | 0x7FC00000u | (mantissa << 13);
  }
  // The half exponent bias is 15 and the single's is 127, so normal exponents gain 112. The 10
  // mantissa bits move up by 13 to fill the 23-bit field.
  if (exponent != 0) return sign | ((exponent + 112) << 23) | (mantissa << 13);
  if (mantissa == 0) return sign;
  // Subnormal half: m x 2^-24, normalised so the leading one becomes the implicit bit.
  std::uint32_t single_exponent = 113;
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    --single_exponent;
  }
  // Example: half 0x0001 has mantissa 1. It is shifted ten times to reach 0x400 while the exponent
  // falls from 113 to 103, giving 2^(103-127) = 2^-24.
  return sign | (single_exponent << 23) | ((mantissa & 0x3FFu) << 13);
}

std::uint16_t f32_to_f16_software(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const std::uint32_t e = (bits >> 23) & 0xFFu;
  const std::uint32_t m = bits & 0x7FFFFFu;
  if (e == 255 && m != 0) return static_cast<std::uint16_t>(sign | 0x7C00u | 0x0200u | (m >> 13));
  // Exponents from 143 (unbiased 16) upward, infinities included, are beyond the largest half and
  // become infinity.
  if (e >= 143) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (e >= 113) {
    // A rounding carry from 0x7BFF lands on 0x7C00, so values just under the overflow limit
    // correctly round to infinity.
    const std::uint32_t kept = ((e - 112) << 10) | (m >> 13);
    return static_cast<std::uint16_t>(sign | round_half_even(kept, m, 13));
  }
  if (e >= 102) {
    // Exponents 102 to 112 give half subnormals. The value in units of 2^-24 is the 24-bit
    // significand shifted right by 126 - e: 14 bits at e = 112, up to 24 bits at e = 102, where
    // only rounding can produce the smallest subnormal.
    const std::uint32_t full = m | 0x800000u;
    const unsigned shift = 126 - e;
    return static_cast<std::uint16_t>(sign | round_half_even(full >> shift, full, shift));
  }
  // Below exponent 102 the value is under half the smallest subnormal, so only the sign survives.
  return static_cast<std::uint16_t>(sign);
}

void widen_halves_software(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) store_u32(out + 4 * i, f16_to_f32_bits_software(load_u16(in + 2 * i)));
}

__attribute__((target("f16c"))) std::uint32_t f16_to_f32_bits_f16c(std::uint16_t half) {
  const __m128 single = _mm_cvtph_ps(_mm_cvtsi32_si128(half));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_castps_si128(single)));
}

__attribute__((target("f16c"))) std::uint16_t f32_to_f16_f16c(float value) {
  const __m128i half = _mm_cvtps_ph(_mm_set_ss(value), _MM_FROUND_TO_NEAREST_INT);
  return static_cast<std::uint16_t>(_mm_cvtsi128_si32(half));
}

__attribute__((target("avx,f16c"))) void widen_halves_f16c(const std::uint8_t* in, std::uint8_t* out,
                                                             std::size_t count) {
  std::size_t i = 0;
  // Eight halves (16 bytes) become eight singles (32 bytes) in one AVX register. The fewer than
  // eight that remain go through the scalar conversion.
  for (; i + 8 <= count; i += 8) {
    const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    _mm256_storeu_ps(reinterpret_cast<float*>(out + 4 * i), _mm256_cvtph_ps(halves));
  }
  for (; i < count; ++i) store_u32(out + 4 * i, f16_to_f32_bits_f16c(load_u16(in + 2 * i)));
}

std::uint32_t f16_to_f32_bits(std::uint16_t half) {
  return kHasF16c ? f16_to_f32_bits_f16c(half) : f16_to_f32_bits_software(half);
}

float f16_to_f32(std::uint16_t half) { return std::bit_cast<float>(f16_to_f32_bits(half)); }

std::uint16_t f32_to_f16(float value) {
  return kHasF16c ? f32_to_f16_f16c(value) : f32_to_f16_software(value);
}

void widen_halves(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
  if (kHasF16c) {
    widen_halves_f16c(in, out, count);
  } else {
    widen_halves_software(in, out, count);
  }
}

}  // namespace tamberlin
