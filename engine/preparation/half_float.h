// Exact IEEE 754 conversions between half precision (binary16) and single precision
// (binary32), rounding to nearest even towards half. The F16C instructions are used when
// the processor has them; the integer-only conversions give the same bits everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamberlin {

// Bits of the single with the same value as the half (NaNs quieted, payload kept).
std::uint32_t f16_to_f32_bits(std::uint16_t half);
float f16_to_f32(std::uint16_t half);
std::uint16_t f32_to_f16(float value);

// False for the halves with all five exponent bits set: the infinities and the NaNs.
inline bool f16_is_finite(std::uint16_t half) { return (half & 0x7C00u) != 0x7C00u; }

// Widens `count` little-endian halves at `in` into little-endian singles at `out`
// (4 x count bytes); the buffers must not overlap.
void widen_halves(const std::uint8_t* in, std::uint8_t* out, std::size_t count);

// True when the processor and the operating system support the F16C instructions.
bool cpu_has_f16c();

// The two implementations behind the conversions above; the F16C ones may only be
// called when cpu_has_f16c() is true.
std::uint32_t f16_to_f32_bits_software(std::uint16_t half);
std::uint16_t f32_to_f16_software(float value);
void widen_halves_software(const std::uint8_t* in, std::uint8_t* out, std::size_t count);
std::uint32_t f16_to_f32_bits_f16c(std::uint16_t half);
std::uint16_t f32_to_f16_f16c(float value);
void widen_halves_f16c(const std::uint8_t* in, std::uint8_t* out, std::size_t count);

}  // namespace tamberlin
