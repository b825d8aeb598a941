/*
 * Publishes the board's SMBIOS policy protocol and records its ready-to-boot calls, finding the
 * owning object again through the wrapper around the interface.
 */
#include "host/smbios/smbios_board.h"

#include <cstring>

namespace host {

SmbiosBoardStandIn::SmbiosBoardStandIn(std::array<UINT8, 4> dmiEditEnable) {
  std::memcpy(wrapper_.protocol.DmiEditEnable, dmiEditEnable.data(), dmiEditEnable.size());
  wrapper_.protocol.ReadyToBoot = ReadyToBoot;
  wrapper_.owner = this;
}

EFI_STATUS SmbiosBoardStandIn::Install(EFI_BOOT_SERVICES *bootServices) {
  EFI_HANDLE handle = nullptr;
  return bootServices->InstallProtocolInterface(&handle, &kQelSmbiosBoardGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol);
}

void EFIAPI SmbiosBoardStandIn::ReadyToBoot(QelSmbiosBoard *self) {
  SmbiosBoardStandIn *board = reinterpret_cast<Wrapper *>(self)->owner;
  ++board->readyToBootCalls_;
  // Both records are updated before the hook runs, so the hook already sees this call counted.
  board->lastCaller_ = self;
  if (board->hook_) board->hook_();
}

}  // namespace host
