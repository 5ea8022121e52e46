// The engine built from the same sources, with its catalogue read from the JSON file
// named by TAMBERLIN_TEST_CATALOGUE, so whole-process tests can pin small files of
// their own. Test-only: never installed. TAMBERLIN_TEST_AVAILABLE_MEMORY, when set, is the
// available-memory figure (in bytes) that track-creation jobs are admitted by.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/shell/native.h"
#include "platform/available_memory.h"
#include "platform/stdio.h"
#include "tests/support/catalogue_file.h"

int main(int argc, char** argv) {
  const char* path = std::getenv("TAMBERLIN_TEST_CATALOGUE");
  if (!path) {
    tamberlin::platform::write_stderr_line("TAMBERLIN_TEST_CATALOGUE is not set");
    std::_Exit(2);
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto catalogue = tamberlin::testing::catalogue_from_json(text);
  if (!catalogue) {
    tamberlin::platform::write_stderr_line("test catalogue: " + catalogue.error().to_string());
    std::_Exit(2);
  }
  if (const char* memory = std::getenv("TAMBERLIN_TEST_AVAILABLE_MEMORY")) {
    uint64_t bytes = 0;
    auto [end, ec] = std::from_chars(memory, memory + std::strlen(memory), bytes);
    if (ec != std::errc() || *end != '\0') {
      tamberlin::platform::write_stderr_line("TAMBERLIN_TEST_AVAILABLE_MEMORY is not a byte count");
      std::_Exit(2);
    }
    tamberlin::platform::set_available_memory_probe([bytes] { return tamberlin::Result<uint64_t>(bytes); });
  }
  std::_Exit(tamberlin::run_and_report(argc, argv, *catalogue));
}
