// A stand-in for the compatibility support module's legacy BIOS protocol: a BBS table the boot
// manager may rewrite, the first megabyte of memory where the legacy BIOS keeps the devices'
// description strings (reached, as every device is, through the platform's MMIO accessors), and a
// record of what was asked of it (legacy boots, option-ROM shadowing). A legacy boot installs
// QelLegacyBoot on a new handle first, as the compatibility module signals it. The other members answer
// EFI_UNSUPPORTED.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/core/protocol_db.h"
#include "host/io/io_bus.h"
#include "uefi/protocol/legacy_bios.h"

namespace host {

// The first megabyte of memory: plain bytes behind the MMIO accessors. A write gate, when set,
// decides which bytes a write may change (the shadowed BIOS area is write-protected unless the
// chip or the processor's MTRRs let writes through); a refused byte keeps its value.
class LegacyLowMemory : public IoDevice {
 public:
  static constexpr UINT64 kSize = 0x100000;
  LegacyLowMemory() : bytes_(kSize, 0) {}
  UINT64 Read(UINT64 offset, UINT32 width) override;
  void Write(UINT64 offset, UINT32 width, UINT64 value) override;
  std::vector<UINT8> &Bytes() { return bytes_; }
  void SetWriteGate(std::function<bool(UINT64 address)> gate) { gate_ = std::move(gate); }
  // Bytes a write could not change.
  UINTN RefusedWrites() const { return refused_; }

 private:
  std::vector<UINT8> bytes_;
  std::function<bool(UINT64)> gate_;
  UINTN refused_ = 0;
};

class LegacyBiosStandIn {
 public:
  explicit LegacyBiosStandIn(std::vector<BBS_TABLE> table);
  ~LegacyBiosStandIn();
  LegacyBiosStandIn(const LegacyBiosStandIn &) = delete;
  LegacyBiosStandIn &operator=(const LegacyBiosStandIn &) = delete;

  // On a new handle.
  EFI_STATUS Install(ProtocolDb &db);
  EFI_LEGACY_BIOS_PROTOCOL *Protocol() { return &wrapper_.protocol; }

  // A BBS entry of a device type and priority, the rest as a CSM fills it for a present device.
  static BBS_TABLE Entry(UINT16 deviceType, UINT16 priority);
  // An entry for a device at a PCI location with its class, and the UEFI handle the CSM keeps in
  // the entry's IBV1/IBV2 fields.
  static BBS_TABLE DeviceEntry(UINT16 deviceType, UINT16 priority, UINT8 bus, UINT8 device, UINT8 function, UINT8 classCode, UINT8 subClass,
                               EFI_HANDLE handle = nullptr);

  // Maps the first megabyte at address 0 of the bus (once per boot, before drivers run).
  void MapLowMemory(IoBus &bus) { bus.MapMmio(0, LegacyLowMemory::kSize, &lowMemory_); }
  // Writes `text` (NUL-terminated) into low memory and points the entry's description at it.
  void SetDescription(size_t index, const std::string &text);
  LegacyLowMemory &LowMemory() { return lowMemory_; }

  std::vector<BBS_TABLE> &Table() { return table_; }
  struct Boot {
    std::vector<UINT8> bbsNode;  // the node LegacyBoot was given, as long as its header says
    UINT32 loadOptionsSize;
  };
  const std::vector<Boot> &Boots() const { return boots_; }
  int ShadowCalls() const { return shadowCalls_; }
  // What LegacyBoot answers (it returns only when the legacy boot failed).
  void SetLegacyBootStatus(EFI_STATUS status) { legacyBootStatus_ = status; }

 private:
  struct Wrapper {
    EFI_LEGACY_BIOS_PROTOCOL protocol;
    LegacyBiosStandIn *owner;
  };
  static LegacyBiosStandIn *Of(EFI_LEGACY_BIOS_PROTOCOL *self) { return reinterpret_cast<Wrapper *>(self)->owner; }
  static EFI_STATUS EFIAPI LegacyBoot(EFI_LEGACY_BIOS_PROTOCOL *self, BBS_BBS_DEVICE_PATH *option, UINT32 loadOptionsSize, void *loadOptions);
  static EFI_STATUS EFIAPI GetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL *self, UINT16 *hddCount, void **hddInfo, UINT16 *bbsCount, BBS_TABLE **bbsTable);
  static EFI_STATUS EFIAPI ShadowAllLegacyOproms(EFI_LEGACY_BIOS_PROTOCOL *self);

  std::vector<BBS_TABLE> table_;
  LegacyLowMemory lowMemory_;
  UINT32 nextString_ = kStringArea;
  static constexpr UINT32 kStringArea = 0xE0100;
  std::vector<Boot> boots_;
  int shadowCalls_ = 0;
  EFI_STATUS legacyBootStatus_ = EFI_DEVICE_ERROR;
  ProtocolDb *db_ = nullptr;
  Wrapper wrapper_{};
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace host
