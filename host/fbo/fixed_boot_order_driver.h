// A stand-in for the framework vendor's fixed-boot-order driver: the protocol under the fixed boot
// order's vendor GUID whose first three members take the boot manager's group tables and whose
// seventh to ninth hand back the tables in use (the ones it was given, or tables a test sets in
// their place). Once it knows all three it writes a default FixedBootPriorities when there is
// none: UEFI boot (BootMode 1), each list its map's rows in order. Its setup page's "saved" marker
// (protocol 1CBFC9B6) is installed on request, as the page does after it wrote BootOrder itself.
// Members are called without an interface pointer, so one stand-in is installed at a time.
#pragma once

#include <optional>
#include <vector>

#include "host/core/dxe_core.h"
#include "uefi/protocol/fixed_boot_order.h"

namespace host {

class FixedBootOrderDriver {
 public:
  struct Tables {
    // Tables handed back in place of those the boot manager gave (each ended by a type-0 row).
    std::optional<std::vector<FboDeviceMap>> legacy, uefi, dual;
  };
  explicit FixedBootOrderDriver(DxeCore &core, Tables tables = {});
  ~FixedBootOrderDriver();
  FixedBootOrderDriver(const FixedBootOrderDriver &) = delete;
  FixedBootOrderDriver &operator=(const FixedBootOrderDriver &) = delete;

  EFI_STATUS Install();
  QelFixedBootOrderProtocol *Protocol() { return &table_; }

  // What the boot manager handed over, without the ending row; empty until it did.
  const std::vector<FboDeviceMap> &GivenLegacy() const { return given_[0]; }
  const std::vector<FboDeviceMap> &GivenUefi() const { return given_[1]; }
  const std::vector<FboDeviceMap> &GivenDual() const { return given_[2]; }
  // The order the three set members were called in (0 legacy, 1 UEFI, 2 dual).
  const std::vector<int> &SetOrder() const { return setOrder_; }

  // The setup page saved BootOrder: its marker goes on a new handle (and stays).
  EFI_STATUS InstallBootOrderSaved();

 private:
  static FixedBootOrderDriver *current_;
  static EFI_STATUS EFIAPI SetLegacy(const FboDeviceMap *map) { return Take(0, map); }
  static EFI_STATUS EFIAPI SetUefi(const FboDeviceMap *map) { return Take(1, map); }
  static EFI_STATUS EFIAPI SetDual(const FboDeviceMap *map) { return Take(2, map); }
  static const FboDeviceMap *EFIAPI GetLegacy() { return InUse(0); }
  static const FboDeviceMap *EFIAPI GetUefi() { return InUse(1); }
  static const FboDeviceMap *EFIAPI GetDual() { return InUse(2); }
  static EFI_STATUS Take(int which, const FboDeviceMap *map);
  static const FboDeviceMap *InUse(int which);
  void WriteDefaultPriorities();
  size_t RowsInUse(int which) const;

  DxeCore &core_;
  Tables tables_;
  QelFixedBootOrderProtocol table_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<FboDeviceMap> given_[3];
  std::vector<FboDeviceMap> givenEnded_[3];
  bool haveGiven_[3] = {};
  std::vector<int> setOrder_;
};

}  // namespace host
