// What DXE sees of SMM: the communication, SMM base and SMRAM access protocols, SMM images, and
// the DXE phases that SMM drivers learn about through markers in the SMM database.
#include <cstring>
#include <new>

#include "host/smm/smm_core.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/smm_buffer_check.h"

namespace host {
namespace {

constexpr UINTN kHeaderSize = sizeof(EFI_MM_COMMUNICATE_HEADER);

SmmCore *Core() { return SmmCore::Current(); }

EFI_STATUS EFIAPI DxeCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL *, void *commBuffer, UINTN *commSize) {
  return Core() ? Core()->Communicate(commBuffer, commBuffer, commSize) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI DxeCommunicate2(const EFI_MM_COMMUNICATION2_PROTOCOL *, void *commBufferPhysical, void *commBufferVirtual, UINTN *commSize) {
  if (commBufferPhysical == nullptr || commBufferVirtual == nullptr) return EFI_INVALID_PARAMETER;
  return Core() ? Core()->Communicate(commBufferVirtual, commBufferPhysical, commSize) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI DxeInSmm(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *inSmram) {
  if (inSmram == nullptr) return EFI_INVALID_PARAMETER;
  *inSmram = Core() && Core()->InSmm() ? TRUE : FALSE;
  return EFI_SUCCESS;
}
// The SMM services table is handed out only inside SMM; outside, it could not be read anyway.
EFI_STATUS EFIAPI DxeGetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **smst) {
  if (smst == nullptr) return EFI_INVALID_PARAMETER;
  if (Core() == nullptr || !Core()->InSmm()) return EFI_UNSUPPORTED;
  *smst = Core()->Smst();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeAccessOpen(EFI_SMM_ACCESS2_PROTOCOL *) { return Core() ? Core()->AccessOpen() : EFI_NOT_READY; }
EFI_STATUS EFIAPI DxeAccessClose(EFI_SMM_ACCESS2_PROTOCOL *) { return Core() ? Core()->AccessClose() : EFI_NOT_READY; }
EFI_STATUS EFIAPI DxeAccessLock(EFI_SMM_ACCESS2_PROTOCOL *) { return Core() ? Core()->AccessLock() : EFI_NOT_READY; }
EFI_STATUS EFIAPI DxeAccessGetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *, UINTN *smramMapSize, EFI_SMRAM_DESCRIPTOR *smramMap) {
  return Core() ? Core()->AccessGetCapabilities(smramMapSize, smramMap) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI DxeTrigger(const EFI_SMM_CONTROL2_PROTOCOL *, UINT8 *commandPort, UINT8 *dataPort, BOOLEAN periodic, UINTN) {
  return Core() ? Core()->Trigger(commandPort, dataPort, periodic) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI DxeClear(const EFI_SMM_CONTROL2_PROTOCOL *, BOOLEAN periodic) { return periodic ? EFI_UNSUPPORTED : EFI_SUCCESS; }

void EFIAPI OnDxeSmmReadyToLock(EFI_EVENT, void *context) { static_cast<SmmCore *>(context)->SignalReadyToLock(); }
void EFIAPI OnEndOfDxe(EFI_EVENT, void *context) { static_cast<SmmCore *>(context)->SignalEndOfDxe(); }
void EFIAPI OnReadyToBoot(EFI_EVENT, void *context) { static_cast<SmmCore *>(context)->SignalReadyToBoot(); }
void EFIAPI OnExitBootServices(EFI_EVENT, void *context) { static_cast<SmmCore *>(context)->SignalExitBootServices(); }

}  // namespace

// In run-time data: the variable services keep calling Communicate after the virtual address
// change and convert their pointer to it.
struct SmmCore::DxeInterfaces {
  EFI_SMM_COMMUNICATION_PROTOCOL communication;
  EFI_MM_COMMUNICATION2_PROTOCOL communication2;
  EFI_SMM_BASE2_PROTOCOL base2;
  EFI_SMM_ACCESS2_PROTOCOL access2;
  EFI_SMM_CONTROL2_PROTOCOL control2;
};

EFI_STATUS SmmCore::ConnectDxe(EFI_SYSTEM_TABLE *systemTable) {
  if (systemTable == nullptr || systemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  if (dxe_ != nullptr) return EFI_ALREADY_STARTED;
  EFI_BOOT_SERVICES *bs = systemTable->BootServices;
  void *memory = nullptr;
  EFI_STATUS status = bs->AllocatePool(EfiRuntimeServicesData, sizeof(DxeInterfaces), &memory);
  if (EFI_ERROR(status)) return status;
  dxe_ = new (memory) DxeInterfaces{{DxeCommunicate}, {DxeCommunicate2}, {DxeInSmm, DxeGetSmstLocation}, {DxeAccessOpen, DxeAccessClose, DxeAccessLock, DxeAccessGetCapabilities, FALSE, FALSE},
                                         {DxeTrigger, DxeClear, 0}};
  SyncAccessState();

  EFI_HANDLE handle = nullptr;
  const std::pair<const EFI_GUID *, void *> protocols[] = {{&kEfiSmmCommunicationProtocolGuid, &dxe_->communication},
                                                           {&kEfiMmCommunication2ProtocolGuid, &dxe_->communication2},
                                                           {&kEfiSmmBase2ProtocolGuid, &dxe_->base2},
                                                           {&kEfiSmmAccess2ProtocolGuid, &dxe_->access2},
                                                           {&kEfiSmmControl2ProtocolGuid, &dxe_->control2}};
  for (const auto &[guid, interface] : protocols) {
    status = bs->InstallProtocolInterface(&handle, guid, EFI_NATIVE_INTERFACE, interface);
    if (EFI_ERROR(status)) return status;
  }

  EFI_EVENT event = nullptr;
  void *registration = nullptr;
  if (EFI_ERROR(status = bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDxeSmmReadyToLock, this, &event))) return status;
  if (EFI_ERROR(status = bs->RegisterProtocolNotify(&kEfiDxeSmmReadyToLockProtocolGuid, event, &registration))) return status;
  if (EFI_ERROR(status = bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, this, &kEfiEndOfDxeEventGroupGuid, &event))) return status;
  if (EFI_ERROR(status = bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, this, &kEfiEventReadyToBootGuid, &event))) return status;
  if (EFI_ERROR(status = bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, OnExitBootServices, this, &event))) return status;

  // SMM drivers read and patch their own copy of the run-time services table.
  if (systemTable->RuntimeServices != nullptr) {
    status = EnterSmm([&] {
      void *copy = nullptr;
      EFI_STATUS s = smram_.AllocatePool(EfiRuntimeServicesData, sizeof(EFI_RUNTIME_SERVICES), &copy);
      if (EFI_ERROR(s)) return s;
      std::memcpy(copy, systemTable->RuntimeServices, sizeof(EFI_RUNTIME_SERVICES));
      return InstallConfigurationTable(&kSmmRuntimeServicesTableGuid, copy, sizeof(EFI_RUNTIME_SERVICES));
    });
  }
  return status;
}

// ---- MM Communicate --------------------------------------------------------------------------

EFI_STATUS SmmCore::Communicate(void *dxeView, void *physical, UINTN *commSize) {
  if (dxeView == nullptr || physical == nullptr) return EFI_INVALID_PARAMETER;
  // Nothing of SMRAM may be read on the caller's behalf, not even the header.
  const UINT64 address = reinterpret_cast<UINT64>(physical);
  if (OverlapsSmram(address, kHeaderSize) || OverlapsSmram(reinterpret_cast<UINT64>(dxeView), kHeaderSize) ||
      (commSize != nullptr && OverlapsSmram(reinterpret_cast<UINT64>(commSize), sizeof *commSize)))
    return EFI_ACCESS_DENIED;
  if (inSmm_) return EFI_ACCESS_DENIED;  // SMM code never goes back out through a DXE protocol

  EFI_MM_COMMUNICATE_HEADER header;
  std::memcpy(&header, dxeView, kHeaderSize);
  UINTN size;
  if (commSize != nullptr) {
    size = *commSize;
    if (size < kHeaderSize) return EFI_INVALID_PARAMETER;
  } else {
    if (header.MessageLength > ~UINTN(0) - kHeaderSize) return EFI_BAD_BUFFER_SIZE;
    size = kHeaderSize + header.MessageLength;
  }
  if (header.MessageLength > size - kHeaderSize) return EFI_BAD_BUFFER_SIZE;
  if (OverlapsSmram(address, size)) return EFI_ACCESS_DENIED;

  UINTN replyLength = 0;
  const EFI_STATUS status = RunSmi([&]() -> EFI_STATUS {
    // SMM reads the header once more, from the buffer it was handed, into its own copy: the
    // caller (or another processor) may have changed it since the check above.
    EFI_MM_COMMUNICATE_HEADER own;
    std::memcpy(&own, physical, kHeaderSize);
    if (own.MessageLength > size - kHeaderSize) return EFI_BAD_BUFFER_SIZE;
    if (void *interface = Cached(bufferCheck_, kSmmBufferCheckGuid)) {
      auto *check = static_cast<SmmBufferCheck *>(interface);
      if (check->CheckMemoryBuffer && EFI_ERROR(check->CheckMemoryBuffer(address, kHeaderSize + own.MessageLength))) return EFI_ACCESS_DENIED;
    }
    struct RaceWindow {
      SmmCore &core;
      RaceWindow(SmmCore &c, void *buffer, UINTN bytes) : core(c) {
        core.raceBuffer_ = buffer;
        core.raceSize_ = bytes;
      }
      ~RaceWindow() { core.raceBuffer_ = nullptr; }
    } window(*this, physical, size);
    UINTN length = own.MessageLength;
    const EFI_STATUS managed = SmiManage(&own.HeaderGuid, nullptr, static_cast<UINT8 *>(physical) + kHeaderSize, &length);
    if (managed != EFI_SUCCESS) return EFI_NOT_FOUND;
    std::memcpy(static_cast<UINT8 *>(physical) + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength), &length, sizeof length);
    replyLength = length;
    return EFI_SUCCESS;
  });
  if (status == EFI_SUCCESS && commSize != nullptr) *commSize = kHeaderSize + replyLength;
  return status;
}

// ---- Software SMIs from DXE -----------------------------------------------------------------

// As the chipset does it: the data byte to port 0xB3, then the command to 0xB2, which raises the
// SMI. Only one-shot SMIs: the chip raises no periodic software SMI.
EFI_STATUS SmmCore::Trigger(const UINT8 *command, const UINT8 *data, BOOLEAN periodic) {
  if (periodic) return EFI_UNSUPPORTED;
  if (inSmm_) return EFI_ACCESS_DENIED;
  const UINT8 commandValue = command != nullptr ? *command : 0, dataValue = data != nullptr ? *data : 0;
  triggers_.emplace_back(commandValue, dataValue);
  io_.IoWrite(1, kSwSmiDataPort, dataValue);
  io_.IoWrite(1, kSwSmiCommandPort, commandValue);
  return EFI_SUCCESS;
}

// ---- SMRAM access ----------------------------------------------------------------------------

void SmmCore::SyncAccessState() {
  if (dxe_ == nullptr) return;
  dxe_->access2.OpenState = accessOpen_ ? TRUE : FALSE;
  dxe_->access2.LockState = accessLocked_ ? TRUE : FALSE;
}

// Opening SMRAM makes it visible outside SMM, as the chip's open bit does; a locked SMRAM stays
// shut.
EFI_STATUS SmmCore::AccessOpen() {
  if (accessLocked_) return EFI_DEVICE_ERROR;
  accessOpen_ = true;
  smram_.SetAccessible(true);
  SyncAccessState();
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::AccessClose() {
  accessOpen_ = false;
  if (!inSmm_) smram_.SetAccessible(false);
  SyncAccessState();
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::AccessLock() {
  if (accessOpen_) return EFI_DEVICE_ERROR;
  accessLocked_ = true;
  SyncAccessState();
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::AccessGetCapabilities(UINTN *smramMapSize, EFI_SMRAM_DESCRIPTOR *smramMap) const {
  if (smramMapSize == nullptr) return EFI_INVALID_PARAMETER;
  const auto ranges = SmramRanges();
  const UINTN needed = ranges.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*smramMapSize < needed) {
    *smramMapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (smramMap == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(smramMap, ranges.data(), needed);
  *smramMapSize = needed;
  return EFI_SUCCESS;
}

// ---- Phases ----------------------------------------------------------------------------------

void SmmCore::InstallMarker(const EFI_GUID &marker, bool *done) {
  if (*done) return;
  *done = true;
  RunSmi([&] {
    EFI_HANDLE handle = nullptr;
    return db_->InstallProtocolInterface(&handle, &marker, EFI_NATIVE_INTERFACE, nullptr);
  });
}

// SMM drivers take their last look at the boot (memory map, GCD) in their ready-to-lock
// notifications; after them SMRAM is closed and locked and no SMM image loads any more.
void SmmCore::SignalReadyToLock() {
  InstallMarker(kEfiSmmReadyToLockProtocolGuid, &readyToLockDone_);
  locked_ = true;
  AccessClose();
  AccessLock();
}

void SmmCore::SignalEndOfDxe() { InstallMarker(kEfiSmmEndOfDxeProtocolGuid, &endOfDxeDone_); }
void SmmCore::SignalReadyToBoot() { InstallMarker(kEdkiiSmmReadyToBootProtocolGuid, &readyToBootDone_); }
void SmmCore::SignalExitBootServices() { InstallMarker(kEdkiiSmmExitBootServicesProtocolGuid, &exitBootServicesDone_); }

// ---- SMM images ------------------------------------------------------------------------------

EFI_STATUS SmmCore::RunInSmm(EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  if (entry == nullptr) return EFI_INVALID_PARAMETER;
  if (locked_) return EFI_ACCESS_DENIED;
  return EnterSmm([&] {
    struct Owner {
      PhysicalMemory &smram;
      EFI_HANDLE saved;
      ~Owner() { smram.SetOwner(saved); }
    } owner{smram_, smram_.Owner()};
    smram_.SetOwner(imageHandle);
    return entry(imageHandle, systemTable);
  });
}

}  // namespace host
