// A stand-in for the compatibility support module's legacy BIOS protocol: a BBS table the boot
// manager may rewrite, and a record of what was asked of it (legacy boots, option-ROM shadowing).
// The other members answer EFI_UNSUPPORTED.
#pragma once

#include <vector>

#include "host/core/protocol_db.h"
#include "uefi/protocol/legacy_bios.h"

namespace host {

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
  std::vector<Boot> boots_;
  int shadowCalls_ = 0;
  EFI_STATUS legacyBootStatus_ = EFI_DEVICE_ERROR;
  Wrapper wrapper_{};
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace host
