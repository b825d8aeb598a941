// The drive machinery every source shares: the scan of PCI devices, ownership of the NVMe
// controllers, the probe (Identify, the security protocols, Level 0 discovery, the MSID), the NVMe
// transport the method layer is given, the drive operations and the rule that applies a key.
#include <cstddef>

#include "boot/storagekeys/kestrune.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "storage/tcg/tcg_functions.h"
#include "support/support.h"
#include "uefi/protocol/ip4_config2.h"

namespace storagekeys {

namespace {

// Enough of config space, read from offset 0, to cover the class code bytes 9 to 11 that the tests
// below look at.
constexpr UINTN kPciHeaderBytes = 64;

// A PCI header stores the class code low byte first: interface at 9, subclass at 10, base class at
// 11. 01h/08h/02h is NVM Express; a SATA controller, 01h/06h, fails on the subclass.
bool IsNvme(const UINT8 *config) { return config[11] == 0x01 && config[10] == 0x08 && config[9] == 0x02; }
bool IsNetwork(const UINT8 *config) { return config[11] == 0x02; }
// The interface byte is left out, so UHCI, OHCI, EHCI and xHCI controllers all match.
bool IsUsbHost(const UINT8 *config) { return config[11] == 0x0C && config[10] == 0x03; }

HvxNvmeOwnership *LocateOwnership() {
  void *interface = nullptr;
  return EFI_ERROR(gBS->LocateProtocol(&kHvxNvmeOwnershipGuid, nullptr, &interface)) ? nullptr : static_cast<HvxNvmeOwnership *>(interface);
}

// The list is a ring through its head, so both neighbours exist even for the first or last entry.
// The link must be on a list when this is called.
void Unlink(ListLinks *link) {
  link->previous->next = link->next;
  link->next->previous = link->previous;
  link->next = link->previous = nullptr;
}

// Needs a head that points at itself when empty: head.previous is then the head, and the first
// link becomes both its next and its previous.
void Append(ListLinks &head, ListLinks *link) {
  link->previous = head.previous;
  link->next = &head;
  head.previous->next = link;
  head.previous = link;
}

// The protocol calls hand back only the Transport pointer, so the record is found by stepping back
// over the field's offset. This holds only for a Transport embedded in a KestruneDrive.
KestruneDrive *DriveOf(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *transport) {
  return reinterpret_cast<KestruneDrive *>(reinterpret_cast<UINT8 *>(transport) - offsetof(KestruneDrive, Transport));
}

// Each EfiIp4Config2 that appears while a network controller is connected becomes a node.
void EFIAPI OnIp4ConfigInstalled(EFI_EVENT, void *) {
  KmipState &kmip = State().kmip;
  // One signal can stand for several installations, so handles are taken until none is left.
  for (;;) {
    EFI_HANDLE handle = NextNotifiedHandle(kmip.ip4Registration);
    if (handle == nullptr) return;
    // Without a controller being connected there is nothing to tie the handle to. It is skipped
    // rather than ending the loop, so later handles are still taken.
    if (kmip.connecting == nullptr) continue;
    auto *node = static_cast<NetworkNode *>(AllocateZeroPool(sizeof(NetworkNode)));
    if (node == nullptr) continue;
    node->ControllerHandle = kmip.connecting;
    node->PciIo = kmip.connectingPciIo;
    node->Ip4ConfigHandle = handle;
    Append(kmip.networks, &node->links);
  }
}

EFI_STATUS ConnectNetworkController(EFI_HANDLE controller, EFI_PCI_IO_PROTOCOL *pciIo) {
  KmipState &kmip = State().kmip;
  ReportKestruneProgress(kProgressNetworkConnect);
  EFI_EVENT event = nullptr;
  EFI_STATUS status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnIp4ConfigInstalled, nullptr, &event);
  if (EFI_ERROR(status)) return status;
  status = gBS->RegisterProtocolNotify(&kEfiIp4Config2ProtocolGuid, event, &kmip.ip4Registration);
  // Set before the connect, because OnIp4ConfigInstalled runs during it and learns from these two
  // fields which controller the new handle belongs to.
  kmip.connecting = controller;
  kmip.connectingPciIo = pciIo;
  if (!EFI_ERROR(status)) status = gBS->ConnectController(controller, nullptr, nullptr, TRUE);
  // Success and failure both pass here. Closing the event first means the callback cannot run once
  // the fields it reads are cleared.
  gBS->CloseEvent(event);
  kmip.connecting = nullptr;
  kmip.connectingPciIo = nullptr;
  kmip.ip4Registration = nullptr;
  return status;
}

// The scan drops its nodes without touching the controllers, while ReleaseKmipNetworks also
// disconnects them. A null head.next is a list that was never set up and counts as empty.
void FreeNetworks(ListLinks &head, bool disconnect) {
  while (head.next != &head && head.next != nullptr) {
    // The cast relies on links being the first member of NetworkNode. The node must be unlinked
    // before it is freed, since Unlink reads its pointers.
    auto *node = reinterpret_cast<NetworkNode *>(head.next);
    if (disconnect) gBS->DisconnectController(node->ControllerHandle, nullptr, nullptr);
    Unlink(&node->links);
    FreePool(node);
  }
}

}  // namespace

// ---- The scan -------------------------------------------------------------------------------

KestruneDrive *AddKestruneDrive(DriveList &list, EFI_HANDLE controller, EFI_PCI_IO_PROTOCOL *pciIo) {
  auto *drive = static_cast<KestruneDrive *>(AllocateZeroPool(sizeof(KestruneDrive)));
  if (drive == nullptr) return nullptr;
  drive->ControllerHandle = controller;
  drive->PciIo = pciIo;
  // Until discovery has read the band, an Enterprise drive counts as having locking disabled. The
  // other fields start at zero, so the drive is neither owned nor usable yet.
  drive->BandLockDisabled = 1;
  Append(list.head, &drive->links);
  ++list.count;
  return drive;
}

EFI_STATUS ScanForDrives(Source source) {
  KestruneState &s = State();
  SourceState &src = SourceOf(source);
  // Each scan builds the list anew, so a repeated scan adds no duplicates. Clearing comes before
  // the mode check, which leaves a source that is switched off with an empty list.
  ReleaseDrives(src.drives);
  if (source == Source::Kmip) FreeNetworks(s.kmip.networks, false);
  if (src.mode == kKeyModeOff) return EFI_SUCCESS;
  if (source == Source::Kmip && LocateKms() == nullptr) return EFI_UNSUPPORTED;
  if (source == Source::Tpm && LocateTcg2() == nullptr) return EFI_NOT_FOUND;
  if (LocateOwnership() == nullptr) return source == Source::Kmip ? EFI_UNSUPPORTED : EFI_NOT_FOUND;
  if (source == Source::Kmip) LoadKmipKeyList();

  support::ProtocolHandles handles(kEfiPciIoProtocolGuid);
  EFI_STATUS last = EFI_SUCCESS;
  for (EFI_HANDLE handle : handles) {
    auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(support::HandleInterface(handle, kEfiPciIoProtocolGuid));
    if (pciIo == nullptr) continue;
    UINT8 config[kPciHeaderBytes] = {};
    last = pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, 0, kPciHeaderBytes, config);
    if (EFI_ERROR(last)) continue;
    if (source == Source::Kmip && IsNetwork(config)) {
      last = ConnectNetworkController(handle, pciIo);
      // After a failed connect the device falls through to the tests below, but neither takes base
      // class 02h, so the loop just moves on.
      if (!EFI_ERROR(last)) continue;
    }
    if (source == Source::Usb && IsUsbHost(config)) {
      // Their mass-storage volumes appear as the controllers are connected.
      last = gBS->ConnectController(handle, nullptr, nullptr, TRUE);
      continue;
    }
    // The connect is not recursive: the pass-through sits on the controller itself, and the
    // namespaces and file systems above it are not needed here.
    if (IsNvme(config)) {
      // The drive's pass-through comes with its driver, which the boot manager only connects at
      // step 43: the controller is connected here (a controller already started answers so).
      gBS->ConnectController(handle, nullptr, nullptr, FALSE);
      // The record is added whatever the connect returned; ProbeKestruneDrives later finds out
      // whether the pass-through is there.
      last = AddKestruneDrive(src.drives, handle, pciIo) != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
    }
  }
  if (source == Source::Kmip) {
    // Wakes the key server's client; whether it answers is asked again when the drives are worked on.
    EFI_KMS_PROTOCOL *kms = LocateKms();
    if (kms != nullptr) kms->GetServiceStatus(kms);
    return EFI_SUCCESS;
  }
  // This is the outcome of the last device handled, so success does not prove that each drive
  // before it was added.
  return last;
}

void ClaimDrives(DriveList &list) {
  HvxNvmeOwnership *ownership = LocateOwnership();
  if (ownership == nullptr) return;
  // Owned records which claims were granted, so that ReleaseDrives gives back just those. A drive
  // whose claim is refused stays in the list with Owned at 0.
  for (KestruneDrive *d = FirstDrive(list); d != nullptr; d = NextDrive(list, d))
    if (!EFI_ERROR(ownership->Claim(d->ControllerHandle))) d->Owned = 1;
}

void ProbeKestruneDrives(DriveList &list) {
  for (KestruneDrive *d = FirstDrive(list); d != nullptr; d = NextDrive(list, d)) {
    // Cleared first, so a drive that drops out at one of the tests below ends as not usable, even
    // if an earlier probe had accepted it.
    d->TcgUsable = 0;
    void *passThru = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(d->ControllerHandle, &kEfiNvmExpressPassThruProtocolGuid, &passThru)) || passThru == nullptr) {
      d->NvmePassThru = nullptr;
      continue;
    }
    d->NvmePassThru = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(passThru);
    // A repeated probe would otherwise lose the Identify buffer of the one before.
    FreePool(d->IdentifyData);
    d->IdentifyData = storage::NvmeIdentifyController(d->NvmePassThru);
    if (d->IdentifyData == nullptr) continue;
    // Byte 256 is the low byte of the optional admin command field: 06h has bit 0 clear and ends
    // the probe here, 07h goes on.
    if ((d->IdentifyData[256] & 0x01) == 0) continue;  // no Security Send/Receive
    if (!storage::NvmeSecurityProtocolSupported(d->NvmePassThru, storage::kTcgProtocolTcg)) continue;
    // Both must be set before discovery, which talks to the drive through Transport and refuses
    // one without ReceiveData.
    d->Transport.ReceiveData = DriveReceiveData;
    d->Transport.SendData = DriveSendData;
    if (DiscoverKestruneDrive(d) == EFI_SUCCESS) d->TcgUsable = 1;
  }
}

void ReleaseDrives(DriveList &list) {
  if (list.head.next == nullptr) return;
  // Without boot services the protocol cannot be looked up; the claims are then not given back,
  // but the records are still freed.
  HvxNvmeOwnership *ownership = gBS != nullptr ? LocateOwnership() : nullptr;
  while (KestruneDrive *d = FirstDrive(list)) {
    if (d->Owned && ownership != nullptr) ownership->Release(d->ControllerHandle);
    FreePool(d->KeyId);
    FreePool(d->LockingFeature);
    FreePool(d->IdentifyData);
    Unlink(&d->links);
    // The record holds the drive's key and MSID, so it is cleared before the pool gets it back.
    // The wipe also destroys the links and the owned pointers, hence its place after the unlinking
    // and the frees.
    Wipe(d, sizeof(*d));
    FreePool(d);
    --list.count;
  }
  list.count = 0;
}

void ReleaseKmipNetworks() { FreeNetworks(State().kmip.networks, true); }

// ---- The transport --------------------------------------------------------------------------

EFI_STATUS EFIAPI DriveReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout, UINT8 SecurityProtocolId,
                                   UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize, void *PayloadBuffer, UINTN *PayloadTransferSize) {
  if (This == nullptr || PayloadBuffer == nullptr || PayloadTransferSize == nullptr || PayloadBufferSize == 0) return EFI_INVALID_PARAMETER;
  *PayloadTransferSize = 0;
  if (MediaId != 0) return EFI_MEDIA_CHANGED;
  // The command takes a 32-bit length: 100000000h bytes would be cut to 0 by the cast below.
  if (PayloadBufferSize > 0xFFFFFFFF) return EFI_BAD_BUFFER_SIZE;
  KestruneDrive *drive = DriveOf(This);
  UINT32 got = 0;
  const EFI_STATUS status = storage::NvmeSecurityCommand(drive->NvmePassThru, storage::kNvmeAdminSecurityReceive, SecurityProtocolId,
                                                         SecurityProtocolSpecificData, PayloadBuffer, static_cast<UINT32>(PayloadBufferSize), Timeout, &got);
  if (!EFI_ERROR(status)) *PayloadTransferSize = PayloadBufferSize;
  return status;
}

EFI_STATUS EFIAPI DriveSendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout, UINT8 SecurityProtocolId,
                                UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize, void *PayloadBuffer) {
  // A null buffer is accepted with a size of 0, which is a send without data.
  if (This == nullptr || (PayloadBuffer == nullptr && PayloadBufferSize != 0)) return EFI_INVALID_PARAMETER;
  if (MediaId != 0) return EFI_MEDIA_CHANGED;
  if (PayloadBufferSize > 0xFFFFFFFF) return EFI_BAD_BUFFER_SIZE;
  KestruneDrive *drive = DriveOf(This);
  return storage::NvmeSecurityCommand(drive->NvmePassThru, storage::kNvmeAdminSecuritySend, SecurityProtocolId, SecurityProtocolSpecificData,
                                      PayloadBuffer, static_cast<UINT32>(PayloadBufferSize), Timeout, nullptr);
}

// ---- Discovery ------------------------------------------------------------------------------

EFI_STATUS DiscoverKestruneDrive(KestruneDrive *drive) {
  if (drive == nullptr || drive->Transport.ReceiveData == nullptr) return EFI_DEVICE_ERROR;
  storage::TcgSession session;
  storage::TcgInitSessionContext(session, &drive->Transport, 0, FALSE);
  PoolPtr<UINT8> answer(storage::TcgLevel0Discovery(&drive->Transport));
  if (!answer) return EFI_DEVICE_ERROR;
  // Results of an earlier discovery are dropped before the new answer is read, so a failure from
  // here on cannot leave an old Locking feature behind.
  drive->Enterprise = 0;
  drive->BandLockDisabled = 0;
  FreePool(drive->LockingFeature);
  drive->LockingFeature = nullptr;
  storage::TcgLevel0Features features;
  if (storage::TcgReadLevel0(std::span<const UINT8>(answer.Get(), storage::kTcgBufferSize), features) != storage::kTcgOk) return EFI_DEVICE_ERROR;
  // The features are a local, so the drive keeps its own copy of the Locking byte, freed by the
  // next discovery or by ReleaseDrives. If the allocation fails, the last line reports the error.
  if (features.LockingFound) drive->LockingFeature = static_cast<UINT8 *>(AllocateCopyPool(1, &features.Locking));
  drive->Enterprise = features.Enterprise ? 1 : 0;
  if (features.FeatureCode != 0) {
    drive->SscFeatureCode = features.FeatureCode;
    drive->BaseComId = features.BaseComId;
  }
  // The session can be set up only now: Level 0 has just told which ComID and which of the two
  // command sets, Enterprise or Opal, the drive uses.
  storage::TcgInitSessionContext(session, &drive->Transport, drive->BaseComId, drive->Enterprise != 0);

  UINT8 msid[storage::kTcgMaxPin + 1] = {};
  UINT32 msidLength = 0;
  const UINT32 read = storage::TcgReadMsid(&session, msid, &msidLength);
  // An MSID that does not fit the record cannot be given back to the drive whole: the drive is
  // not used rather than handed a PIN cut short.
  if (read != storage::kTcgOk || msidLength > kMsidSize) {
    Wipe(msid, sizeof(msid));
    Wipe(drive->Msid, sizeof(drive->Msid));
    drive->MsidLength = 0;
    return EFI_DEVICE_ERROR;
  }
  // The whole field is cleared first; a shorter MSID would otherwise keep the tail of a longer one
  // read before.
  Wipe(drive->Msid, sizeof(drive->Msid));
  CopyMem(drive->Msid, msid, msidLength);
  drive->MsidLength = msidLength;
  Wipe(msid, sizeof(msid));

  if (drive->Enterprise) {
    UINT64 start = 0, length = 0;
    BOOLEAN rle = FALSE, wle = FALSE, rl = FALSE, wl = FALSE;
    // The range is read without a password. Locking counts as disabled when either enable is off,
    // so read on and write off gives 1. If the read fails the flag stays 0, and
    // DriveLockingEnabled answers TRUE.
    if (storage::TcgGetLockingRange(&session, nullptr, 0, &start, &length, &rle, &wle, &rl, &wl) == storage::kTcgOk)
      drive->BandLockDisabled = (!rle || !wle) ? 1 : 0;
  }
  return drive->LockingFeature != nullptr ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Answers from the last discovery's record without asking the drive, so a later change shows only
// after a new discovery. Outside Enterprise, bit 1 of the Locking byte decides: 03h is enabled,
// 01h is not.
BOOLEAN DriveLockingEnabled(const KestruneDrive *drive) {
  if (drive == nullptr) return FALSE;
  if (!drive->Enterprise) return drive->LockingFeature != nullptr && (drive->LockingFeature[0] & 0x02) != 0;
  return drive->BandLockDisabled == 0;
}

// ---- Drive operations -----------------------------------------------------------------------

namespace {

// Tells which half of TakeOwnership failed, so ApplyDriveKey can report the matching ApplyFailure.
enum class OwnershipStep { Take, Unlock };

// Works in two steps: the MSID opens the drive and is replaced by the key, then the key turns on
// read and write locking. The drive must therefore still answer to its MSID.
EFI_STATUS TakeOwnership(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *transport, const UINT8 *key, const UINT8 *msid, UINT32 msidLength, BOOLEAN enterprise,
                         UINT16 baseComId, OwnershipStep *failed) {
  if (transport == nullptr || key == nullptr || msid == nullptr) return EFI_INVALID_PARAMETER;
  storage::TcgSession session;
  storage::TcgInitSessionContext(session, transport, baseComId, enterprise);
  const UINT32 r = enterprise ? storage::TcgEnterpriseChangePasswords(&session, msid, msidLength, key, kDriveKeySize)
                              : storage::TcgOpalTakeOwnership(&session, msid, msidLength, key, kDriveKeySize);
  if (r != storage::kTcgOk) {
    if (failed != nullptr) *failed = OwnershipStep::Take;
    return EFI_DEVICE_ERROR;
  }
  // From here the key is the drive's password. If this step fails the change above stands, so the
  // MSID no longer fits.
  const EFI_STATUS status = UnlockDrive(transport, key, kDriveKeySize, enterprise, baseComId, TRUE, TRUE);
  if (EFI_ERROR(status) && failed != nullptr) *failed = OwnershipStep::Unlock;
  return status;
}

}  // namespace

EFI_STATUS TakeDriveOwnership(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *transport, const UINT8 *key, const UINT8 *msid, UINT32 msidLength,
                              BOOLEAN enterprise, UINT16 baseComId) {
  return TakeOwnership(transport, key, msid, msidLength, enterprise, baseComId, nullptr);
}

// The two flags set whether read and write locking stay enabled: taking ownership and applying a
// key pass TRUE for both, DisableDriveLock passes FALSE for both.
EFI_STATUS UnlockDrive(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *transport, const UINT8 *password, UINT32 length, BOOLEAN enterprise, UINT16 baseComId,
                       BOOLEAN readLockEnabled, BOOLEAN writeLockEnabled) {
  if (transport == nullptr || password == nullptr || length == 0) return EFI_INVALID_PARAMETER;
  storage::TcgSession session;
  storage::TcgInitSessionContext(session, transport, baseComId, enterprise);
  const UINT32 r = enterprise ? storage::TcgEnterpriseSetBandLock(&session, password, length, readLockEnabled, writeLockEnabled)
                              : storage::TcgOpalSetGlobalLock(&session, password, length, readLockEnabled, writeLockEnabled);
  return r == storage::kTcgOk ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// The new password comes first here, but the TCG calls take the old one first. Both are a pointer
// with a length, so the compiler does not notice a swap.
EFI_STATUS ChangeDrivePassword(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *transport, const UINT8 *newPassword, UINT32 newLength,
                               const UINT8 *oldPassword, UINT32 oldLength, BOOLEAN enterprise, UINT16 baseComId) {
  if (transport == nullptr || newPassword == nullptr || oldPassword == nullptr) return EFI_INVALID_PARAMETER;
  storage::TcgSession session;
  storage::TcgInitSessionContext(session, transport, baseComId, enterprise);
  const UINT32 r = enterprise ? storage::TcgEnterpriseChangePasswords(&session, oldPassword, oldLength, newPassword, newLength)
                              : storage::TcgOpalChangePasswords(&session, oldPassword, oldLength, newPassword, newLength);
  return r == storage::kTcgOk ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Returns a TCG result, to be compared with kTcgOk and not tested with EFI_ERROR. Callers here
// also use it to test a password: kTcgOk means the drive accepted it.
UINT32 DriveLockingRange(KestruneDrive *drive, const UINT8 *password, UINT32 length, BOOLEAN *readLockEnabled, BOOLEAN *writeLockEnabled) {
  storage::TcgSession session;
  storage::TcgInitSessionContext(session, &drive->Transport, drive->BaseComId, drive->Enterprise != 0);
  UINT64 start = 0, size = 0;
  BOOLEAN rl = FALSE, wl = FALSE;
  return storage::TcgGetLockingRange(&session, password, length, &start, &size, readLockEnabled, writeLockEnabled, &rl, &wl);
}

EFI_STATUS ApplyDriveKey(KestruneDrive *drive, BOOLEAN lockingEnabled, ApplyFailure *failure) {
  if (failure != nullptr) *failure = ApplyFailure::None;
  if (drive == nullptr) return EFI_INVALID_PARAMETER;
  // With locking not yet enabled the drive is taken over from its MSID, and that path also enables
  // the locks.
  if (!lockingEnabled) {
    OwnershipStep failed = OwnershipStep::Take;
    const EFI_STATUS status = TakeOwnership(&drive->Transport, drive->Key, drive->Msid, drive->MsidLength, drive->Enterprise, drive->BaseComId, &failed);
    if (EFI_ERROR(status) && failure != nullptr) *failure = failed == OwnershipStep::Take ? ApplyFailure::TakeOwnership : ApplyFailure::Unlock;
    return status;
  }
  // A locked drive skips these tests and goes straight to the unlock with its key.
  if (!DriveLocked(drive)) {
    BOOLEAN rle = FALSE, wle = FALSE;
    if (DriveLockingRange(drive, drive->Key, kDriveKeySize, &rle, &wle) == storage::kTcgOk) {
      // The key fits and both locks are enabled, so nothing is left to do. With read enabled and
      // write not, control goes on to the unlock, which sets both.
      if (rle && wle) return EFI_SUCCESS;
    } else {
      // An unlocked drive that still answers to its MSID is moved to the key first.
      if (DriveLockingRange(drive, drive->Msid, drive->MsidLength, &rle, &wle) != storage::kTcgOk) return EFI_SUCCESS;
      // The result is not looked at here: if the change failed, the unlock below uses a key the
      // drive does not know, and its error is what the caller gets.
      ChangeDrivePassword(&drive->Transport, drive->Key, kDriveKeySize, drive->Msid, drive->MsidLength, drive->Enterprise, drive->BaseComId);
    }
  }
  const EFI_STATUS status = UnlockDrive(&drive->Transport, drive->Key, kDriveKeySize, drive->Enterprise, drive->BaseComId, TRUE, TRUE);
  if (EFI_ERROR(status) && failure != nullptr) *failure = ApplyFailure::Unlock;
  return status;
}

// Undoes ApplyDriveKey in two steps: the password goes from the key back to the MSID, then the
// MSID is used to switch both locks off.
EFI_STATUS DisableDriveLock(KestruneDrive *drive) {
  if (drive == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status =
      ChangeDrivePassword(&drive->Transport, drive->Msid, drive->MsidLength, drive->Key, kDriveKeySize, drive->Enterprise, drive->BaseComId);
  if (EFI_ERROR(status)) {
    // A drive already back on its MSID (a disable cut short before the mode changed) only needs
    // its locks off: a second disable request must not stop the boot.
    BOOLEAN rle = FALSE, wle = FALSE;
    // When the MSID is refused as well, the caller gets the error of the password change, not that
    // of this test.
    if (DriveLockingRange(drive, drive->Msid, drive->MsidLength, &rle, &wle) != storage::kTcgOk) return status;
  }
  // On both ways here the drive answers to its MSID, so the MSID and not the key has to authorise
  // this call.
  return UnlockDrive(&drive->Transport, drive->Msid, drive->MsidLength, drive->Enterprise, drive->BaseComId, FALSE, FALSE);
}

}  // namespace storagekeys
