// Run-time loading of shared libraries: dlopen on an absolute path with every symbol
// bound at once and kept local, dlsym by name, dlclose when the owner lets go.
#pragma once

#include <string>

#include "core/error.h"

namespace tamberlin {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // Loads the file with RTLD_NOW | RTLD_LOCAL. The error is the loader's own text.
  static Result<DynamicLibrary> open(const std::string& path);

  bool loaded() const { return handle_ != nullptr; }
  // The address of an exported symbol, or nullptr when the library has none of that name.
  void* symbol(const char* name) const;
  // The address of an exported symbol; the error is the loader's own text.
  Result<void*> bind(const char* name) const;
  // Gives up ownership: the library stays loaded until the process ends.
  void keep_for_process();

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The folder that holds the running executable (from /proc/self/exe), or empty.
std::string executable_folder();

}  // namespace tamberlin
