// "--encoder-control": the guide encoder graph run once, alone, on the CPU over a raw F32
// input of 16384 stereo samples, after the encoder file and the bundle's runtime files were
// checked against their pins; its raw F32 output and a "tamberlin.encoder-control/1" receipt
// with the digests of model, input and output go to the paths given.
#pragma once

#include <filesystem>
#include <vector>

#include "core/error.h"
#include "engine/catalogue/model.h"

namespace tamberlin {

// Writes the output and the receipt (both created new) and prints the receipt as one line. A
// run that fails after writing the output leaves it where it is.
Result<void> run_encoder_control(const Catalogue& catalogue, const std::filesystem::path& bundle,
                                 const std::filesystem::path& encoder_model, const std::filesystem::path& input,
                                 const std::filesystem::path& output, const std::filesystem::path& receipt);

// The control's input: a regular file of exactly 131072 bytes (else "Control input must be
// F32[1,2,16384]", told on the open descriptor before a byte is read), all values finite
// (else "Nonfinite control input").
Result<std::vector<float>> read_encoder_control_input(const std::filesystem::path& input);

}  // namespace tamberlin
