// Test helpers for the catalogue, verifier and music files tests: a scratch folder
// removed at the end of the test, small files of our own, and a small catalogue whose
// pins are those files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/catalogue/digest.h"
#include "engine/catalogue/model.h"

namespace tamberlin::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamberlin-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// The verifier caches only files whose times are older than the file system's clock
// tick at verification; fixtures written just before a test wait for that tick.
inline void let_file_times_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(25)); }

inline PackFile pin_of(const std::string& name, const std::string& bytes, const std::string& url = "") {
  return PackFile{name, bytes.size(), sha256_hex(bytes), url};
}

// One descriptor "files" entry in the built-in layout.
inline std::string descriptor_entry(const std::string& path, const std::string& bytes, bool last) {
  return "    {\n      \"bytes\": " + std::to_string(bytes.size()) + ",\n      \"path\": \"" + path +
         "\",\n      \"sha256\": \"" + sha256_hex(bytes) + "\"\n    }" + (last ? "\n" : ",\n");
}

inline std::string descriptor_with(const std::string& entries) {
  return "{\n  \"engine\": \"test\",\n  \"files\": [\n" + entries + "  ],\n  \"schema\": \"test/1\"\n}\n";
}

}  // namespace tamberlin::testing
