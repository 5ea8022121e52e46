/*
 * Checks how a DirectML adapter is picked from PCI display devices. A table of device lists goes
 * to choose_display_adapter, and a small sysfs-like tree in a fresh test folder goes to
 * list_pci_display_devices and select_directml_adapter. Each fixture device sits on a bus equal to
 * its position in its list, so each expected LUID can be worked out from the expected index.
 */
#include "engine/inference/display_adapter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/ort_test_bundle.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;

// Only the bus varies between devices, and the address pads it to two digits only for buses 0 to
// 9, which is all the table uses; bus 3 gives "0000:03:00.0".
PciDisplayDevice device(uint32_t vendor, uint32_t bus) {
  PciDisplayDevice d;
  d.vendor_id = vendor;
  d.device_id = 0x1234;
  d.bus = bus;
  d.address = "0000:0" + std::to_string(bus) + ":00.0";
  return d;
}

TEST(DisplayAdapter, PrefersNvidiaAndSkipsTheSoftwareAdapter) {
  struct Case {
    std::vector<PciDisplayDevice> devices;
    int64_t index;  // -1: no adapter
    uint32_t vendor;
  };
  // Vendor 0x10DE wins wherever it sits, and the first of two such devices wins. Without it, the
  // first device wins unless its vendor is 0x1414, which is never chosen. In the fourth row that
  // skips 0x1414 and 0x8086 and picks index 3.
  const Case cases[] = {
      {{device(0x8086, 0), device(0x10DE, 1)}, 1, 0x10DE},
      {{device(0x10DE, 0), device(0x10DE, 1)}, 0, 0x10DE},
      {{device(0x1002, 0), device(0x8086, 1)}, 0, 0x1002},
      {{device(0x1414, 0), device(0x8086, 1), device(0x1414, 2), device(0x10DE, 3)}, 3, 0x10DE},
      {{device(0x1414, 0), device(0x8086, 1)}, 1, 0x8086},
      {{device(0x1414, 0)}, -1, 0},
      {{}, -1, 0},
  };
  for (const auto& c : cases) {
    auto chosen = choose_display_adapter(c.devices);
    if (c.index < 0) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().to_string(), "No DirectML hardware adapter");
      continue;
    }
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->index, uint64_t(c.index));
    EXPECT_EQ(chosen->vendor_id, c.vendor);
    // For example, index 3 gives 0x300.
    EXPECT_EQ(chosen->luid_low, uint64_t(c.index) << 8);  // bus number of the fixture devices
  }
}

TEST(DisplayAdapter, ListsDisplayClassDevicesFromSysfsInAddressOrder) {
  std::string root = testing::fresh_test_folder("pci");
  // Each device folder gets class, vendor and device files with a trailing newline, read as text.
  auto add = [&](const std::string& address, const std::string& cls, const std::string& vendor) {
    fs::create_directories(fs::path(root) / address);
    std::ofstream(fs::path(root) / address / "class") << cls << "\n";
    std::ofstream(fs::path(root) / address / "vendor") << vendor << "\n";
    std::ofstream(fs::path(root) / address / "device") << "0x2684\n";
  };
  add("0000:65:00.0", "0x030000", "0x10de");
  add("0000:00:02.0", "0x038000", "0x8086");
  // Only class 0x03xxxx, a vendor that parses and a folder named like a PCI address are kept, so
  // this entry and the next two are all dropped.
  add("0000:00:1f.3", "0x040300", "0x8086");  // audio
  add("0000:00:03.0", "0x030000", "nonsense");
  add("not-an-address", "0x030000", "0x1002");
  auto devices = list_pci_display_devices(root);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  // Sorted by address, so 0000:00:02.0 comes first although it was created second.
  EXPECT_EQ((*devices)[0].address, "0000:00:02.0");
  EXPECT_EQ((*devices)[0].vendor_id, 0x8086u);
  EXPECT_EQ((*devices)[1].address, "0000:65:00.0");
  // The bus is read as hex from the address, so "65" gives 0x65.
  EXPECT_EQ((*devices)[1].bus, 0x65u);
  EXPECT_EQ((*devices)[1].device_id, 0x2684u);
  auto chosen = select_directml_adapter(root);
  ASSERT_TRUE(chosen);
  // The 0x10de device is picked over the Intel one listed before it.
  EXPECT_EQ(chosen->index, 1u);
  EXPECT_EQ(chosen->name, "PCI display 10de:2684 at 0000:65:00.0");
  // A root that does not exist ends in the same no-adapter error, not a listing error.
  auto none = select_directml_adapter(root + "/absent");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "No DirectML hardware adapter");
}

}  // namespace
}  // namespace tamberlin
