// The slot fix-ups' tests: a host platform whose PCI configuration space the tests lay out, the
// board's platform values, and a QelSmbios that keeps every record added.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/devices/pci_config.h"
#include "host/pcd/pcd_store.h"
#include "host/pci/nic_function.h"
#include "host/platform.h"
#include "uefi/protocol/smbios.h"

namespace smbios::testing {

class SlotsTest : public ::testing::Test {
 public:
  // Records added through QelSmbios, in order.
  static std::vector<std::vector<UINT8>> &Added();

 protected:
  void SetUp() override;
  void TearDown() override;

  host::PciConfigSpace &Pci() { return platform_->Devices().pci; }
  host::HostPlatform &Platform() { return *platform_; }
  host::PcdStore &Pcd() { return pcd_; }

  // A root port at bus:device.function (with the device's function 0) whose secondary bus is
  // `secondary`.
  void AddPort(UINT8 bus, UINT8 device, UINT8 function, UINT8 secondary);
  // A plain function.
  host::PciFunction &AddDevice(UINT8 bus, UINT8 device, UINT8 function, UINT16 vendor, UINT16 deviceId, UINT32 classCode);
  // A network function with VPD and, for a Mellanox one, the MAC capability.
  host::NicFunction &AddNic(UINT8 bus, UINT8 device, UINT8 function, UINT16 vendor, UINT16 deviceId, std::vector<UINT8> vpd,
                            std::optional<UINTN> polls = 2);

  // A type-9 record (bus fields included) and a type-41 record.
  static std::vector<UINT8> SlotRecord(UINT16 segment, UINT8 bus, UINT8 deviceFunction, UINT8 width, UINT16 slotId = 5);
  static std::vector<UINT8> OnboardRecord(UINT8 type, UINT8 instance, UINT16 segment, UINT8 bus, UINT8 deviceFunction);
  // Runs a fix-up on a copy with the pass's spare bytes; the record comes back at its new size.
  std::vector<UINT8> RunSlot(std::vector<UINT8> record, UINT16 handle = 0x0042);
  std::vector<UINT8> RunOnboard(std::vector<UINT8> record, UINT16 handle = 0x0043);

 private:
  std::unique_ptr<host::HostPlatform> platform_;
  host::PcdStore pcd_;
  QelSmbios smbios_{};
};

// The type-40 record's parts.
struct AdditionalInfo {
  UINT16 referenced = 0;
  UINT32 id = 0, subsystem = 0;
  UINT8 baseClass = 0, subClass = 0, progIf = 0;
  std::vector<UINT8> vpd;  // empty without VPD
};
// Checks the record's layout (lengths, "_AST", "_VPD", the closing zeros) and reads it.
AdditionalInfo ReadAdditionalInfo(const std::vector<UINT8> &record);

// The VPD-R keyword `name` of an image, or "" when absent.
std::string VpdKeyword(const std::vector<UINT8> &image, const std::string &name);
// The bytes from the start through the RV keyword's byte add up to 0.
bool VpdChecksumHolds(const std::vector<UINT8> &image);

}  // namespace smbios::testing
