// The platform's flash services over a FlashPart: QelFlash in DXE and SmmFlashAccess in SMM.
// QelFlash members take no interface pointer, so each FlashServices holds one of a few binding
// slots whose functions know their part; the slot is free again when the object goes.
#pragma once

#include "host/flash/flash_part.h"
#include "uefi/protocol/flash.h"
#include "uefi/smm.h"
#include "uefi/system_table.h"

namespace host {

class FlashServices {
 public:
  // How many parts can be bound at once (one board's flash, and a test's second one).
  static constexpr UINTN kSlots = 4;

  // Throws std::runtime_error when every slot is taken.
  explicit FlashServices(FlashPart &part);
  ~FlashServices();
  FlashServices(const FlashServices &) = delete;
  FlashServices &operator=(const FlashServices &) = delete;

  // A table bound to the part, in host memory (for host code and tests).
  const QelFlash *Table() const;

  // Installs QelFlash on a new handle through the boot services. The table handed out lives in
  // run-time pool so that a run-time driver can convert its pointer; at the virtual-address change
  // the part learns its virtual base, so converted flash addresses keep working.
  EFI_STATUS InstallDxe(EFI_SYSTEM_TABLE *systemTable);
  // Installs SmmFlashAccess on a new handle of the SMM database; the protocol and the table it
  // hands out live in SMRAM.
  EFI_STATUS InstallSmm(EFI_SMM_SYSTEM_TABLE2 *smst);

  FlashPart &Part() { return part_; }

 private:
  static void EFIAPI OnVirtualAddressChange(EFI_EVENT event, void *context);

  FlashPart &part_;
  UINTN slot_;
  EFI_RUNTIME_SERVICES *runtime_ = nullptr;
};

}  // namespace host
