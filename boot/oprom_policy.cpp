// The option-ROM policy protocols, the legacy video take-over, and steps 46 and 48.
#include "boot/boot_manager.h"
#include "boot/groups/device_policy.h"
#include "boot/steps.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/legacy_bios.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/pci_io.h"

namespace boot {

namespace {

enum class Side { Uefi, Legacy };

inline constexpr UINT8 kClassMassStorage = 0x01;
inline constexpr UINT8 kClassNetwork = 0x02;
inline constexpr UINT8 kClassDisplay = 0x03;
inline constexpr UINT8 kSubclassRaid = 0x04;
inline constexpr UINT64 kDecodeAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;

// The checks a device's option ROM meets before its class is asked: the first that answers
// EFI_SUCCESS or EFI_UNSUPPORTED decides.
using DeviceCheck = EFI_STATUS (*)(EFI_HANDLE pciHandle);
inline constexpr DeviceCheck kDeviceChecks[] = {CheckSlotOpromPolicy};

UINT8 PolicyByteForClass(UINT8 pciClass) {
  const BootManager &s = State();
  switch (pciClass) {
    case kClassNetwork: return s.opromPolicy[1];
    case kClassMassStorage: return s.opromPolicy[2];
    case kClassDisplay: return s.opromPolicy[3];
    default: return s.opromPolicy[4];
  }
}

EFI_STATUS ClassRule(UINT8 pciClass, Side side) {
  switch (PolicyByteForClass(pciClass)) {
    case 0: return EFI_UNSUPPORTED;
    case 1: return side == Side::Uefi ? EFI_SUCCESS : EFI_UNSUPPORTED;
    case 2: return side == Side::Legacy ? EFI_SUCCESS : EFI_UNSUPPORTED;
    default: return EFI_SUCCESS;
  }
}

bool ReadConfig8(EFI_PCI_IO_PROTOCOL *io, UINT32 offset, UINT8 &value) {
  return io != nullptr && io->Pci.Read != nullptr && !EFI_ERROR(io->Pci.Read(io, EfiPciIoWidthUint8, offset, 1, &value));
}

// The handle whose PCI I/O is `io`; NULL when no published function has it.
EFI_HANDLE HandleOfPciIo(const void *io) {
  if (io == nullptr) return nullptr;
  return support::ProtocolHandles(kEfiPciIoProtocolGuid).Find<EFI_PCI_IO_PROTOCOL>([io](EFI_HANDLE, EFI_PCI_IO_PROTOCOL *i) { return i == io; });
}

EFI_STATUS EFIAPI CheckClassPolicy(QelOpromPolicy *, UINT8 pciClass) { return ClassRule(pciClass, Side::Uefi); }

EFI_STATUS EFIAPI CheckDevicePolicy(QelCsmOpromPolicy *, EFI_HANDLE pciHandle) {
  for (DeviceCheck check : kDeviceChecks) {
    const EFI_STATUS answer = check(pciHandle);
    if (answer == EFI_SUCCESS || answer == EFI_UNSUPPORTED) return answer;
  }
  UINT8 pciClass = 0;
  auto *io = static_cast<EFI_PCI_IO_PROTOCOL *>(support::HandleInterface(pciHandle, kEfiPciIoProtocolGuid));
  // A device whose class cannot be read does not run its ROM.
  if (!ReadConfig8(io, 0x0B, pciClass)) return EFI_UNSUPPORTED;
  return ClassRule(pciClass, Side::Uefi);
}

// The agent that drives the display controller with a graphics-output child, when that is not
// one that works beside a legacy video ROM, gives the controller up: every driver is disconnected
// and the controller decodes again for the ROM.
EFI_STATUS TakeOverVideo(EFI_PCI_IO_PROTOCOL *io, EFI_HANDLE controller) {
  if (controller == nullptr) return EFI_NOT_FOUND;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(controller, &kEfiPciIoProtocolGuid, &entries, &count))) return EFI_NOT_FOUND;
  PoolPtr<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> owned(entries);
  EFI_HANDLE agent = nullptr;
  for (UINTN i = 0; i < count && agent == nullptr; ++i)
    if ((entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 &&
        support::HandleInterface(entries[i].ControllerHandle, kEfiGraphicsOutputProtocolGuid) != nullptr)
      agent = entries[i].AgentHandle;
  if (agent == nullptr) return EFI_NOT_FOUND;
  // A driver that is not the controller's native one (a legacy video thunk) keeps it; the protocol
  // is a marker: its presence, not its interface, says so.
  void *compatible = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(agent, &kQelNonNativeVideoDriverGuid, &compatible))) return EFI_SUCCESS;
  gBS->DisconnectController(controller, nullptr, nullptr);
  UINT64 supported = 0;
  if (io->Attributes != nullptr && !EFI_ERROR(io->Attributes(io, EfiPciIoAttributeOperationSupported, 0, &supported)))
    io->Attributes(io, EfiPciIoAttributeOperationEnable, supported & kDecodeAttributes, nullptr);
  return EFI_SUCCESS;
}

void EFIAPI ProcessOpRom(void *record) {
  BootManager &s = State();
  if (record == nullptr) {
    // The end of the option-ROM pass: the display controller a legacy video ROM took over gets its
    // drivers back, unless step 49 has passed and the platform connects it itself.
    if (s.videoTakeOver && !s.allDriversConnected && s.videoController != nullptr) gBS->ConnectController(s.videoController, nullptr, nullptr, TRUE);
    s.videoTakeOver = false;
    s.videoController = nullptr;
    return;
  }
  auto *rom = static_cast<QelOpromRecord *>(record);
  auto *io = static_cast<EFI_PCI_IO_PROTOCOL *>(rom->PciIo);
  if (io == nullptr || rom->Execute == 0) return;
  // The record is the legacy BIOS's: only a PCI I/O the bus driver published is called.
  const EFI_HANDLE controller = HandleOfPciIo(io);
  UINT8 pciClass = 0;
  if (controller == nullptr || !ReadConfig8(io, 0x0B, pciClass)) return;
  const bool allowed = ClassRule(pciClass, Side::Legacy) == EFI_SUCCESS;
  rom->Execute = allowed ? 1 : 0;
  // Only a video ROM that will run takes the controller from its native driver: a refused one
  // leaves the board its native graphics.
  if (pciClass == kClassDisplay && allowed && TakeOverVideo(io, controller) == EFI_SUCCESS) {
    s.videoTakeOver = true;
    s.videoController = controller;
  }
}

void EFIAPI OnAllDriversConnected(EFI_EVENT, void *) { State().allDriversConnected = true; }

}  // namespace

EFI_STATUS InstallOpromPolicyProtocols() {
  BootManager &s = State();
  if (s.opromPolicyActive) return EFI_ALREADY_STARTED;
  s.opromPolicyProtocol = {CheckClassPolicy, ProcessOpRom};
  s.csmOpromPolicyProtocol = {CheckDevicePolicy, ProcessOpRom};
  EFI_STATUS status = gBS->InstallMultipleProtocolInterfaces(&s.opromPolicyHandle, &kQelOpromPolicyGuid, &s.opromPolicyProtocol,
                                                             &kQelCsmOpromPolicyGuid, &s.csmOpromPolicyProtocol, nullptr);
  if (EFI_ERROR(status)) return status;
  s.opromPolicyActive = true;
  if (s.allDriversConnectedEvent == nullptr &&
      EFI_ERROR(support::RegisterProtocolNotifyEvent(&kQelBdsAllDriversConnectedGuid, OnAllDriversConnected, &s.allDriversConnectedEvent,
                                                     &s.allDriversConnectedRegistration)))
    s.allDriversConnectedEvent = nullptr;
  return EFI_SUCCESS;
}

// Step 46: the RAID controllers' drivers start again when the platform asks for it.
EFI_STATUS ReconnectRaidControllers() {
  support::ProtocolHandles handles(kEfiPciIoProtocolGuid);
  bool any = false;
  for (EFI_HANDLE handle : handles) {
    auto *io = static_cast<EFI_PCI_IO_PROTOCOL *>(support::HandleInterface(handle, kEfiPciIoProtocolGuid));
    UINT8 pciClass = 0, subclass = 0;
    if (ReadConfig8(io, 0x0B, pciClass) && ReadConfig8(io, 0x0A, subclass) && pciClass == kClassMassStorage && subclass == kSubclassRaid) any = true;
  }
  if (!any) return EFI_SUCCESS;
  UINT8 blocking = 0;
  UINTN size = sizeof(blocking);
  if (EFI_ERROR(gRT->GetVariable(kRaidDriverBlockingStatusName, &kNvramKeepOnReclaimGuid, nullptr, &size, &blocking)) || size != 1 || blocking == 0)
    return EFI_SUCCESS;
  for (EFI_HANDLE handle : handles) {
    auto *io = static_cast<EFI_PCI_IO_PROTOCOL *>(support::HandleInterface(handle, kEfiPciIoProtocolGuid));
    UINT8 pciClass = 0, subclass = 0;
    if (!ReadConfig8(io, 0x0B, pciClass) || !ReadConfig8(io, 0x0A, subclass) || pciClass != kClassMassStorage || subclass != kSubclassRaid) continue;
    // Every driver holding the controller's path is made to let go of it, as the platform's RAID
    // drivers expect, and the controller is connected afresh.
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
    UINTN count = 0;
    if (!EFI_ERROR(gBS->OpenProtocolInformation(handle, &kEfiDevicePathProtocolGuid, &entries, &count))) {
      PoolPtr<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> owned(entries);
      for (UINTN i = 0; i < count; ++i)
        if ((entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0)
          gBS->CloseProtocol(handle, &kEfiDevicePathProtocolGuid, entries[i].AgentHandle, entries[i].ControllerHandle);
    }
    gBS->ConnectController(handle, nullptr, nullptr, TRUE);
  }
  return EFI_SUCCESS;
}

// Step 48.
EFI_STATUS ShadowAllLegacyOproms() {
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiLegacyBiosProtocolGuid, nullptr, &interface)) || interface == nullptr) return EFI_SUCCESS;
  auto *legacy = static_cast<EFI_LEGACY_BIOS_PROTOCOL *>(interface);
  if (legacy->ShadowAllLegacyOproms == nullptr) return EFI_SUCCESS;
  return legacy->ShadowAllLegacyOproms(legacy);
}

}  // namespace boot
