// The board's SMBIOS policy protocol (QelSmbiosBoard): which DMI edits the board allows (types 2,
// 3, 4 and 11) and its ready-to-boot function, which here only counts its calls (and runs a
// test's hook).
#pragma once

#include <array>
#include <functional>

#include "uefi/protocol/smbios.h"
#include "uefi/system_table.h"

namespace host {

class SmbiosBoardStandIn {
 public:
  explicit SmbiosBoardStandIn(std::array<UINT8, 4> dmiEditEnable = {1, 1, 1, 1});
  SmbiosBoardStandIn(const SmbiosBoardStandIn &) = delete;
  SmbiosBoardStandIn &operator=(const SmbiosBoardStandIn &) = delete;

  // On a new handle.
  EFI_STATUS Install(EFI_BOOT_SERVICES *bootServices);
  QelSmbiosBoard *Protocol() { return &wrapper_.protocol; }

  int ReadyToBootCalls() const { return readyToBootCalls_; }
  // The interface the last call was given.
  const QelSmbiosBoard *LastCaller() const { return lastCaller_; }
  void OnReadyToBoot(std::function<void()> hook) { hook_ = std::move(hook); }

 private:
  struct Wrapper {
    QelSmbiosBoard protocol;
    SmbiosBoardStandIn *owner;
  };
  static void EFIAPI ReadyToBoot(QelSmbiosBoard *self);

  Wrapper wrapper_{};
  int readyToBootCalls_ = 0;
  const QelSmbiosBoard *lastCaller_ = nullptr;
  std::function<void()> hook_;
};

}  // namespace host
