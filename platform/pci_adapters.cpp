/*
 * Scans a sysfs-style folder of PCI devices and keeps each entry whose name parses as a PCI
 * address and whose class, vendor and device files read as hexadecimal. Only base class 0x03
 * passes, and the list comes back sorted by domain, bus, slot and function; unreadable entries are
 * skipped rather than failing the scan.
 */
#include "platform/pci_adapters.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// Reads a sysfs attribute written as "0x" followed by hexadecimal digits.
std::optional<uint32_t> read_hex_attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  // Needs at least one digit after the prefix.
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data() + 2, end, value, 16);
  // Trailing text, or a value over 32 bits, rejects the file.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// "DDDD:BB:SS.F" in hexadecimal.
bool parse_address(const std::string& name, PciDisplayDevice& device) {
  unsigned domain = 0, bus = 0, slot = 0, function = 0;
  int used = 0;
  // %n records how many characters were consumed, so a name with anything after the function
  // number is not an address.
  if (std::sscanf(name.c_str(), "%x:%x:%x.%x%n", &domain, &bus, &slot, &function, &used) != 4 ||
      static_cast<size_t>(used) != name.size())
    return false;
  device.domain = domain;
  device.bus = bus;
  device.slot = slot;
  device.function = function;
  return true;
}

}  // namespace

Result<std::vector<PciDisplayDevice>> list_pci_display_devices(const std::string& devices_folder) {
  std::vector<PciDisplayDevice> devices;
  std::error_code ec;
  // Also returns an empty list when existence cannot be checked, because exists with an error code
  // then answers false.
  if (!fs::exists(devices_folder, ec)) return devices;
  fs::directory_iterator it(devices_folder, ec);
  if (ec) return fail(Error(ec.message()).context("Cannot list PCI devices"));
  // Increment with an error code reports a failing step on the next pass instead of throwing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error(ec.message()).context("Cannot list PCI devices"));
    PciDisplayDevice device;
    device.address = it->path().filename().string();
    if (!parse_address(device.address, device)) continue;
    auto cls = read_hex_attribute(it->path() / "class");
    // The top byte of the 24-bit class is the base class: 0x030000 gives 0x03.
    if (!cls || (*cls >> 16) != 0x03) continue;
    auto vendor = read_hex_attribute(it->path() / "vendor");
    auto id = read_hex_attribute(it->path() / "device");
    if (!vendor || !id) continue;
    device.vendor_id = *vendor;
    device.device_id = *id;
    devices.push_back(std::move(device));
  }
  std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
    return std::tie(a.domain, a.bus, a.slot, a.function) < std::tie(b.domain, b.bus, b.slot, b.function);
  });
  return devices;
}

}  // namespace tamberlin
