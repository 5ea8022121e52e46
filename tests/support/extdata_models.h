// The small external-data models and their expected outputs, written by
// tests/fixtures/make_extdata_models.py; shared by the conversion and decoder tests.
#pragma once

#include <filesystem>
#include <string>

namespace tamberlin::testing {

// "/usr/bin/python3 <source>/tests/fixtures/make_extdata_models.py " (with the trailing space),
// ready for a sub-command and its arguments.
const std::string& extdata_models_script();

// The folder of the script's "models" output, made once per test process.
const std::filesystem::path& extdata_models();

}  // namespace tamberlin::testing
