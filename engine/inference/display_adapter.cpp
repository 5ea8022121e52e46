#include "engine/inference/display_adapter.h"

#include <cstdio>

namespace tamberlin {
namespace {

// Linux has no adapter description text or LUID: the name carries the PCI ids and address,
// and the PCI address stands in for the locally unique identifier (domain high, the
// bus/device/function number low), which keeps adapters apart just as the LUID does.
DisplayAdapter describe(const PciDisplayDevice& device, uint64_t index) {
  char name[96];
  std::snprintf(name, sizeof(name), "PCI display %04x:%04x at %s", device.vendor_id, device.device_id,
                device.address.c_str());
  DisplayAdapter adapter;
  adapter.index = index;
  adapter.name = name;
  adapter.vendor_id = device.vendor_id;
  adapter.dedicated_bytes = 0;  // not reported by the PCI layer
  adapter.luid_high = static_cast<int64_t>(device.domain);
  adapter.luid_low = (static_cast<uint64_t>(device.bus) << 8) | (static_cast<uint64_t>(device.slot) << 3) |
                     static_cast<uint64_t>(device.function);
  return adapter;
}

}  // namespace

Result<DisplayAdapter> choose_display_adapter(const std::vector<PciDisplayDevice>& devices) {
  std::vector<DisplayAdapter> listed;
  for (size_t j = 0; j < devices.size(); ++j) {
    if (devices[j].vendor_id == kSoftwareAdapterVendor) continue;
    listed.push_back(describe(devices[j], j));
  }
  for (const auto& adapter : listed)
    if (adapter.vendor_id == kPreferredAdapterVendor) return adapter;
  if (listed.empty()) return fail("No DirectML hardware adapter");
  return listed.front();
}

Result<DisplayAdapter> select_directml_adapter(const std::string& devices_folder) {
  auto devices = list_pci_display_devices(devices_folder);
  if (!devices) return fail(devices.error());
  return choose_display_adapter(*devices);
}

}  // namespace tamberlin
