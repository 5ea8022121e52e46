/*
 * Wraps a dlopen handle as a move-only owner. open and bind report dlerror's text, while symbol
 * returns null quietly. The handle is closed on destruction or move assignment, unless
 * keep_for_process has released it.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <utility>

namespace tamberlin {

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

// The held handle is closed before the other one is taken over; self-assignment is skipped, so a
// handle is never closed while it is still held.
DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) dlclose(handle_);
}

Result<DynamicLibrary> DynamicLibrary::open(const std::string& path) {
  // A stale loader error is cleared first, so the text read after a failure belongs to this call.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = dlerror();
    return fail(text ? std::string(text) : std::string("unknown loader error"));
  }
  return DynamicLibrary(handle);
}

void* DynamicLibrary::symbol(const char* name) const {
  if (!handle_) return nullptr;
  return dlsym(handle_, name);
}

Result<void*> DynamicLibrary::bind(const char* name) const {
  if (!handle_) return fail(std::string("no library is loaded to bind ") + name);
  dlerror();
  void* address = dlsym(handle_, name);
  // A null address fails even when dlerror has no text; then a generic undefined-symbol message
  // naming the symbol is built.
  if (address == nullptr) {
    const char* text = dlerror();
    return fail(text ? std::string(text) : std::string("undefined symbol: ") + name);
  }
  return address;
}

void DynamicLibrary::keep_for_process() { handle_ = nullptr; }

// /proc/self/exe links to the running binary; when it cannot be read, the result is an empty
// string.
std::string executable_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

}  // namespace tamberlin
