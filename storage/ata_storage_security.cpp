/*
 * Publishes the storage security interface on SATA disks that report Trusted Computing and turns
 * calls on it into ATA TRUSTED commands. InstallAtaStorageSecurity matches each disk with its
 * controller and links a record into the shared state. The receive and send entry points find that
 * record from the protocol pointer, check the media and call AtaTrustedCommand at raised TPL. That
 * function builds its own packet and pages for each call, apart from the shared password command
 * state. RemoveAtaStorageSecurity takes the interfaces off again and frees the records.
 */
#include "storage/ata_storage_security.h"

#include <algorithm>

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "storage/ata_identify.h"
#include "storage/ata_security.h"
#include "storage/storage_state.h"
#include "support/path_walk.h"
#include "support/support.h"
#include "uefi/device_path.h"
#include "uefi/protocol/loaded_image.h"

namespace storage {

namespace {

constexpr UINTN kPage = 0x1000;

// Rounds up: 4096 bytes need one page, 4097 need two.
UINTN Pages(UINTN bytes) { return (bytes + kPage - 1) / kPage; }

// Zeroed pages, freed (zeroed again: a payload can carry a PIN) when the guard goes.
struct Pages_ {
  void *address = nullptr;
  UINTN count = 0;
  ~Pages_() {
    if (address == nullptr) return;
    ZeroMem(address, count * kPage);
    FreePages(address, count);
  }
  bool Allocate(UINTN bytes) {
    // A request for 0 bytes still gets one page, so a null address can only mean that the
    // allocation failed.
    count = Pages(std::max<UINTN>(bytes, 1));
    address = AllocatePages(count);
    if (address != nullptr) ZeroMem(address, count * kPage);
    return address != nullptr;
  }
};

}  // namespace

// Returns the first SATA node that is long enough to be read as one. The result points into path
// and is usable only as long as path is. Walking stops within maxSize bytes.
const SATA_DEVICE_PATH *FindSataNode(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN maxSize) {
  if (path == nullptr) return nullptr;
  support::PathWalker walker(std::span<const UINT8>(reinterpret_cast<const UINT8 *>(path), maxSize));
  support::PathNode node;
  while (walker.Next(node))
    if (node.Is(MESSAGING_DEVICE_PATH, MSG_SATA_DP) && node.Length() >= sizeof(SATA_DEVICE_PATH)) return reinterpret_cast<const SATA_DEVICE_PATH *>(node.Data());
  return nullptr;
}

// Compares addresses without reading through protocol, so a pointer that did not come from an
// installed record simply finds nothing.
AtaStorageSecurityRecord *AtaStorageSecurityFromProtocol(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *protocol) {
  for (AtaStorageSecurityRecord *r = State().storageSecurity; r != nullptr; r = r->Next)
    if (&r->Protocol == protocol) return r;
  return nullptr;
}

// Skips a disk when any step fails and goes on with the next. EFI_SUCCESS means that disks were
// looked at, not that one got the interface.
EFI_STATUS InstallAtaStorageSecurity() {
  const support::ProtocolHandles disks(kEfiDiskInfoProtocolGuid);
  if (disks.Count() == 0) return EFI_NO_MEDIA;
  for (EFI_HANDLE disk : disks) {
    auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(support::HandleInterface(disk, kEfiDevicePathProtocolGuid));
    auto *diskInfo = static_cast<EFI_DISK_INFO_PROTOCOL *>(support::HandleInterface(disk, kEfiDiskInfoProtocolGuid));
    UINTN pathSize = 0;
    // The path is measured against a limit first, and that size then bounds the search for the
    // SATA node.
    if (path == nullptr || diskInfo == nullptr ||
        EFI_ERROR(support::DevicePathSizeBounded(path, support::kMaxDevicePathBodySize + sizeof(EFI_DEVICE_PATH_PROTOCOL), &pathSize)))
      continue;
    const SATA_DEVICE_PATH *sata = FindSataNode(path, pathSize);
    if (sata == nullptr) continue;
    // The controller's private pass-thru, on the path above the disk.
    EFI_DEVICE_PATH_PROTOCOL *remaining = path;
    EFI_HANDLE controller = nullptr;
    // LocateDevicePath moves the pointer it is given to the part of the path it did not match,
    // hence the separate variable.
    if (EFI_ERROR(gBS->LocateDevicePath(&kEfiAtaPassThruProtocolGuid2, &remaining, &controller))) continue;
    auto *passThru = static_cast<EFI_ATA_PASS_THRU_PROTOCOL *>(support::HandleInterface(controller, kEfiAtaPassThruProtocolGuid2));
    if (passThru == nullptr) continue;
    const UINT8 *identify = AtaIdentifyDevice(passThru, sata->HBAPortNumber);
    // A failed IDENTIFY reads as all zero and so counts as a disk without the feature.
    if (identify == nullptr || !AtaIdentify(identify).TrustedComputingSupported()) continue;
    // A disk whose record cannot be had is left without the interface.
    auto *record = static_cast<AtaStorageSecurityRecord *>(AllocateZeroPool(sizeof(AtaStorageSecurityRecord)));
    if (record == nullptr) continue;
    // The protocol structure lies inside the record, and its address is what callers pass back as
    // This. The record must therefore stay in place while the interface is installed.
    record->Protocol = {AtaSscpReceiveData, AtaSscpSendData};
    record->BlockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(support::HandleInterface(disk, kEfiBlockIoProtocolGuid));
    record->DiskInfo = diskInfo;
    record->AtaPassThru = passThru;
    record->DiskHandle = disk;
    record->Port = sata->HBAPortNumber;
    record->PortMultiplierPort = sata->PortMultiplierPortNumber;
    EFI_HANDLE handle = disk;
    // The record joins the list only after this succeeds, so the list holds installed records
    // alone and a failed one can be freed at once.
    if (EFI_ERROR(gBS->InstallProtocolInterface(&handle, &kEfiStorageSecurityCommandProtocolGuid2, EFI_NATIVE_INTERFACE, &record->Protocol))) {
      FreePool(record);
      continue;
    }
    record->Next = State().storageSecurity;
    State().storageSecurity = record;
  }
  return EFI_SUCCESS;
}

// Takes records from the head until the list is empty, so a second call does nothing. Each is
// freed last, because the uninstall needs its handle and protocol address.
void RemoveAtaStorageSecurity() {
  while (AtaStorageSecurityRecord *r = State().storageSecurity) {
    State().storageSecurity = r->Next;
    gBS->UninstallProtocolInterface(r->DiskHandle, &kEfiStorageSecurityCommandProtocolGuid2, &r->Protocol);
    FreePool(r);
  }
}

EFI_STATUS EFIAPI AtaSscpReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout, UINT8 SecurityProtocolId,
                                     UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize, void *PayloadBuffer, UINTN *PayloadTransferSize) {
  AtaStorageSecurityRecord *record = AtaStorageSecurityFromProtocol(This);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  // A call without payload may leave both pointers null, which is why the transfer size is tested
  // again before it is written.
  if (PayloadBufferSize != 0 && (PayloadBuffer == nullptr || PayloadTransferSize == nullptr)) return EFI_INVALID_PARAMETER;
  // The media checks apply only when the disk has Block I/O. A stale media ID is reported before
  // absent media.
  if (record->BlockIo != nullptr && record->BlockIo->Media != nullptr) {
    if (record->BlockIo->Media->MediaId != MediaId) return EFI_MEDIA_CHANGED;
    if (!record->BlockIo->Media->MediaPresent) return EFI_NO_MEDIA;
  }
  UINTN transferred = 0;
  // Holds off other callback-level work while the command runs. Callers must be at TPL_CALLBACK or
  // below, and nothing may return before RestoreTPL.
  const EFI_TPL old = gBS->RaiseTPL(TPL_CALLBACK);
  const EFI_STATUS status =
      AtaTrustedCommand(record, PayloadBuffer, SecurityProtocolId, SecurityProtocolSpecificData, PayloadBufferSize, FALSE, Timeout, &transferred);
  gBS->RestoreTPL(old);
  // Written on failure as well, so the caller sees 0 or what did arrive.
  if (PayloadTransferSize != nullptr) *PayloadTransferSize = transferred;
  return status;
}

EFI_STATUS EFIAPI AtaSscpSendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout, UINT8 SecurityProtocolId,
                                  UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize, void *PayloadBuffer) {
  AtaStorageSecurityRecord *record = AtaStorageSecurityFromProtocol(This);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  if (PayloadBufferSize != 0 && PayloadBuffer == nullptr) return EFI_INVALID_PARAMETER;
  if (record->BlockIo != nullptr && record->BlockIo->Media != nullptr && record->BlockIo->Media->MediaId != MediaId) return EFI_MEDIA_CHANGED;
  const EFI_TPL old = gBS->RaiseTPL(TPL_CALLBACK);
  const EFI_STATUS status =
      AtaTrustedCommand(record, PayloadBuffer, SecurityProtocolId, SecurityProtocolSpecificData, PayloadBufferSize, TRUE, Timeout, nullptr);
  gBS->RestoreTPL(old);
  return status;
}

// Sends one TRUSTED command, choosing non-data, receive or send from Length and Send. A Length of
// 0 makes it non-data whatever Send says. The guards free and clear their pages on every return.
EFI_STATUS AtaTrustedCommand(AtaStorageSecurityRecord *record, void *Buffer, UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData, UINTN Length,
                             BOOLEAN Send, UINT64 Timeout, UINTN *TransferLengthOut) {
  if (TransferLengthOut != nullptr) *TransferLengthOut = 0;
  if (record == nullptr || record->AtaPassThru == nullptr) return EFI_INVALID_PARAMETER;
  if (Length != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Rounds up without adding to Length first, which could overflow: one byte more than a full
  // block makes two blocks.
  const UINTN blocks = Length / kTrustedBlockSize + (Length % kTrustedBlockSize != 0 ? 1 : 0);
  if (blocks > kTrustedMaxBlocks) return EFI_BAD_BUFFER_SIZE;
  EFI_ATA_PASS_THRU_PROTOCOL *passThru = record->AtaPassThru;
  const UINT32 ioAlign = passThru->Mode != nullptr ? passThru->Mode->IoAlign : 0;
  // Pages are aligned to 4096 bytes, so a controller that asks for more could not be given
  // suitable blocks.
  if (ioAlign > kPage) return EFI_UNSUPPORTED;

  Pages_ statusBlock, commandBlock;
  if (!statusBlock.Allocate(sizeof(EFI_ATA_STATUS_BLOCK)) || !commandBlock.Allocate(sizeof(EFI_ATA_COMMAND_BLOCK))) return EFI_OUT_OF_RESOURCES;
  auto *acb = static_cast<EFI_ATA_COMMAND_BLOCK *>(commandBlock.address);
  acb->AtaCommand = Length == 0 ? kTrustedNonData : (Send ? kTrustedSend : kTrustedReceive);
  acb->AtaFeatures = SecurityProtocolId;
  // The block count spans two registers, low byte here and high byte in the sector number: 300 is
  // 0x012C, giving 0x2C and 0x01.
  acb->AtaSectorCount = static_cast<UINT8>(blocks);
  acb->AtaSectorNumber = static_cast<UINT8>(blocks >> 8);
  // The protocol-specific value goes in high byte first: 0x0102 puts 0x01 in cylinder low and 0x02
  // in cylinder high.
  acb->AtaCylinderLow = static_cast<UINT8>(SecurityProtocolSpecificData >> 8);
  acb->AtaCylinderHigh = static_cast<UINT8>(SecurityProtocolSpecificData);
  acb->AtaDeviceHead = 0xE0;

  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
  packet.Asb = static_cast<EFI_ATA_STATUS_BLOCK *>(statusBlock.address);
  packet.Acb = acb;
  packet.Timeout = Timeout;
  packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES;
  const UINTN whole = blocks * kTrustedBlockSize;
  const bool partial = whole != Length;
  const bool unaligned = ioAlign > 1 && reinterpret_cast<UINT64>(Buffer) % ioAlign != 0;
  Pages_ bounce;
  if (Length == 0) {
    packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA;
  } else if (!Send) {
    packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN;
    packet.InTransferLength = static_cast<UINT32>(whole);
    packet.InDataBuffer = Buffer;
    // The drive sends whole blocks: a partial last block lands in our pages, not past the caller's.
    if (partial) {
      if (!bounce.Allocate(whole)) return EFI_OUT_OF_RESOURCES;
      packet.InDataBuffer = bounce.address;
    }
  } else {
    packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT;
    packet.OutTransferLength = static_cast<UINT32>(whole);
    packet.OutDataBuffer = Buffer;
    if (partial || unaligned) {
      if (!bounce.Allocate(whole)) return EFI_OUT_OF_RESOURCES;
      // Only Length bytes are copied; the rest of the last block goes out as the zeros from
      // Allocate, not as whatever follows the caller's buffer.
      CopyMem(bounce.address, Buffer, Length);
      packet.OutDataBuffer = bounce.address;
    }
  }
  const EFI_STATUS status = passThru->PassThru(passThru, record->Port, record->PortMultiplierPort, &packet, nullptr);
  if (!Send && Length != 0) {
    // The pass-thru updates InTransferLength to the bytes moved, which may include padding of the
    // last block. Limiting it to Length keeps the copy inside the caller's buffer: 1024 bytes
    // received for a 600-byte request give 600.
    const UINTN filled = std::min<UINTN>(packet.InTransferLength, Length);
    // With no bounce pages the data is already in the caller's buffer, and only the length has to
    // be reported.
    if (bounce.address != nullptr) CopyMem(Buffer, bounce.address, filled);
    if (TransferLengthOut != nullptr) *TransferLengthOut = filled;
  }
  return status;
}

}  // namespace storage
