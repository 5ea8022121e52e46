// The choice of the display adapter that a DirectML session would run on: every hardware
// display adapter is described, the Microsoft software adapter is skipped, an NVIDIA adapter
// is preferred, otherwise the first one listed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/pci_adapters.h"

namespace tamberlin {

inline constexpr uint32_t kSoftwareAdapterVendor = 0x1414;  // Microsoft
inline constexpr uint32_t kPreferredAdapterVendor = 0x10DE;  // NVIDIA

// One adapter, written as a JSON object with these keys in this order.
struct DisplayAdapter {
  uint64_t index = 0;  // position in the enumeration, skipped adapters included
  std::string name;
  uint32_t vendor_id = 0;
  uint64_t dedicated_bytes = 0;
  int64_t luid_high = 0;
  uint64_t luid_low = 0;
  friend bool operator==(const DisplayAdapter&, const DisplayAdapter&) = default;
};

// Chooses among the given devices, in their order. Fails with "No DirectML hardware adapter"
// when no device other than the software adapter is listed.
Result<DisplayAdapter> choose_display_adapter(const std::vector<PciDisplayDevice>& devices);

// Lists the display devices of the machine (or of `devices_folder`) and chooses one.
Result<DisplayAdapter> select_directml_adapter(const std::string& devices_folder = kPciDevicesFolder);

}  // namespace tamberlin
