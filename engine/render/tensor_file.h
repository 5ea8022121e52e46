// Raw tensor files: bare little-endian IEEE 754 binary32 arrays with
// no header, 4 × n bytes for n values, row-major in the tensor's logical shape. The trace
// writer of a render and the sized reader; neither examines the values (NaN and infinities
// pass through).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tamberlin {

// The little-endian byte image of the values, 4 bytes each, in order.
std::string encode_f32_le(std::span<const float> values);

// The values of a byte image whose length is a multiple of 4 (a shorter tail is ignored).
std::vector<float> decode_f32_le(std::string_view bytes);

// The trace writer. `trace_dir` is the request's optional "trace_dir": when absent, returns
// at once and creates nothing. Otherwise creates the folder with every missing parent and
// writes the values' byte image in one operation to trace_dir / name (created or
// truncated; no staging file). File-system failures return the operating system's
// message unchanged.
Result<void> write_f32_file(const std::optional<std::filesystem::path>& trace_dir,
                            std::string_view name, std::span<const float> values);

// Reads a raw tensor file of exactly `count` values. A file whose length is not
// 4 × count bytes fails with "Tensor file size mismatch"; file-system failures return the
// operating system's message unchanged.
Result<std::vector<float>> read_f32_tensor_file(const std::filesystem::path& path,
                                                uint64_t count);

}  // namespace tamberlin
