// Display adapters of the machine, read from the PCI devices in sysfs: every device of
// base class 0x03 (display controller), in the order of their PCI addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace tamberlin {

struct PciDisplayDevice {
  std::string address;  // "0000:01:00.0": domain, bus, device and function
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  uint32_t domain = 0;
  uint32_t bus = 0;
  uint32_t slot = 0;
  uint32_t function = 0;
  friend bool operator==(const PciDisplayDevice&, const PciDisplayDevice&) = default;
};

inline constexpr const char* kPciDevicesFolder = "/sys/bus/pci/devices";

// Lists the display devices under `devices_folder` (one folder per device holding the
// files "class", "vendor" and "device"). A missing folder is an empty list; a device
// whose files cannot be read or parsed is skipped.
Result<std::vector<PciDisplayDevice>> list_pci_display_devices(
    const std::string& devices_folder = kPciDevicesFolder);

}  // namespace tamberlin
