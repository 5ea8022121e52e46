// The diagnostic copy of the latent decoder: the whole "decoder.onnx" parsed in memory and
// written back with its "pcm" output replaced by three inner tensors (the float audio before
// its final output, the scaled latent and the noise-applied latent) for one latent length.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"

namespace tamberlin {

// One field of a message held in memory; positions are offsets into the parsed buffer.
// The value is the varint's own bytes (wire type 0), the 8 or 4 fixed bytes (1, 5), or
// the bytes after the length (2).
struct BufferField {
  uint64_t value_start = 0;
  uint64_t value_length = 0;
  uint64_t number = 0;
  uint64_t wire_type = 0;

  std::span<const std::uint8_t> value(std::span<const std::uint8_t> buffer) const {
    return buffer.subspan(value_start, value_length);
  }
  friend bool operator==(const BufferField&, const BufferField&) = default;
};

// One inner tensor exposed by the diagnostic decoder, in output order.
struct DiagnosticOutput {
  std::string_view name;
  std::string_view op_type;  // of the node that produces it
};
inline constexpr DiagnosticOutput kDiagnosticOutputs[] = {
    {"/Cast_6_output_0", "Cast"},  // float audio [1, 2, 4096 x L]
    {"/Mul_2_output_0", "Mul"},    // scaled latent [1, 256, L]
    {"/Add_output_0", "Add"},      // noise-applied latent [1, 256, L]
};

// Decodes the varint at `position` and moves the position past it.
Result<uint64_t> read_varint(std::span<const std::uint8_t> buffer, uint64_t& position);

// The fields that fill the whole buffer, in order.
Result<std::vector<BufferField>> parse_fields(std::span<const std::uint8_t> buffer);

// Writes the diagnostic decoder for latent length 4, 54 or 108 to `output`, which is created
// new (an existing file is an error and stays as it was).
Result<void> derive_decoder_diagnostic(const std::filesystem::path& decoder, const std::filesystem::path& output,
                                       uint64_t latent_length, const CancelFlag& cancel);

}  // namespace tamberlin
