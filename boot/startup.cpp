// The start-up work of the driver entry: the BMC transport for the board's OEM commands, two
// chipset settings, the option-ROM policy bytes from Setup, and the option-ROM policy protocols
// once a legacy BIOS exists.
#include "boot/boot_manager.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/legacy_bios.h"

namespace boot {

namespace {

// COM1's modem status register: all ones when no legacy UART is decoded.
constexpr UINT64 kCom1ModemStatusPort = 0x3FE;
constexpr UINT64 kEspiDecodeEnable = 0xFEC20040;
constexpr UINT32 kEspiDecodeUart = 4;
constexpr UINT32 kLpcRegister44ClearBits = 0xC0;

void EFIAPI OnIpmiTransport(EFI_EVENT event, void *) {
  void *transport = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiDxeIpmiTransportGuid, nullptr, &transport)) || transport == nullptr) return;
  BootManager &s = State();
  s.ipmiTransport = transport;
  gBS->CloseEvent(event);
  s.ipmiEvent = nullptr;
  s.ipmiRegistration = nullptr;
}

void FindIpmiTransport() {
  BootManager &s = State();
  void *transport = nullptr;
  if (gBS->LocateProtocol(&kEfiDxeIpmiTransportGuid, nullptr, &transport) == EFI_SUCCESS && transport != nullptr) {
    s.ipmiTransport = transport;
    return;
  }
  if (EFI_ERROR(support::RegisterProtocolNotifyEvent(&kEfiDxeIpmiTransportGuid, OnIpmiTransport, &s.ipmiEvent, &s.ipmiRegistration))) {
    s.ipmiEvent = nullptr;
    s.ipmiRegistration = nullptr;
  }
}

void ProgramChipset() {
  if (IoRead8(kCom1ModemStatusPort) == 0xFF) MmioWrite32(kEspiDecodeEnable, kEspiDecodeUart);
  const UINT64 lpc44 = PciEcamAddress(0, 0x14, 3, 0x44);
  PciWrite32(lpc44, PciRead32(lpc44) & ~kLpcRegister44ClearBits);
}

// The five policy bytes as Setup holds them; false (and the defaults) when Setup cannot be read
// or is too short to hold them.
bool ReadSetupOpromPolicy(UINT8 (&bytes)[kOpromPolicyBytes]) {
  for (UINTN i = 0; i < kOpromPolicyBytes; ++i) bytes[i] = kDefaultOpromPolicy[i];
  UINTN size = 0;
  void *setup = nullptr;
  EFI_STATUS status = support::ReadVariableAlloc(u"Setup", &kSetupVariableGuid, nullptr, &size, &setup);
  PoolPtr<void> owned(setup);
  if (EFI_ERROR(status) || size < kSetupOpromPolicyOffset + kOpromPolicyBytes) return false;
  const auto *data = static_cast<const UINT8 *>(setup);
  for (UINTN i = 0; i < kOpromPolicyBytes; ++i) bytes[i] = data[kSetupOpromPolicyOffset + i];
  return true;
}

bool LegacyBiosPresent() { return support::ProtocolHandles(kEfiLegacyBiosProtocolGuid).Count() != 0; }

void EFIAPI OnLegacyBios(EFI_EVENT event, void *) {
  if (!LegacyBiosPresent()) return;
  BootManager &s = State();
  // The boot-mode filter and the display policy held back while there was no legacy BIOS.
  UINT8 bytes[kOpromPolicyBytes];
  ReadSetupOpromPolicy(bytes);
  s.opromPolicy[0] = bytes[0];
  s.opromPolicy[3] = bytes[3];
  gBS->CloseEvent(event);
  s.legacyBiosEvent = nullptr;
  s.legacyBiosRegistration = nullptr;
  InstallOpromPolicyProtocols();
}

}  // namespace

void StartUpWork() {
  BootManager &s = State();
  FindIpmiTransport();
  ProgramChipset();
  ReadSetupOpromPolicy(s.opromPolicy);
  if (LegacyBiosPresent()) {
    InstallOpromPolicyProtocols();
    return;
  }
  // Without a legacy BIOS there are no legacy devices to filter and no legacy video to run.
  s.opromPolicy[0] = 0;
  s.opromPolicy[3] = 1;
  if (EFI_ERROR(support::RegisterProtocolNotifyEvent(&kEfiLegacyBiosProtocolGuid, OnLegacyBios, &s.legacyBiosEvent, &s.legacyBiosRegistration))) {
    s.legacyBiosEvent = nullptr;
    s.legacyBiosRegistration = nullptr;
  }
}

void CloseStartUpEvents() {
  BootManager &s = State();
  if (s.ipmiEvent != nullptr) gBS->CloseEvent(s.ipmiEvent);
  if (s.legacyBiosEvent != nullptr) gBS->CloseEvent(s.legacyBiosEvent);
  s.ipmiEvent = s.legacyBiosEvent = nullptr;
  s.ipmiRegistration = s.legacyBiosRegistration = nullptr;
}

}  // namespace boot
