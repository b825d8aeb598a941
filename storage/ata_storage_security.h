// The storage security command interface the security erase driver puts on SATA disks that report
// the Trusted Computing feature set, under kEfiStorageSecurityCommandProtocolGuid2: ReceiveData and
// SendData become ATA TRUSTED RECEIVE (0x5C), TRUSTED SEND (0x5E) and, with no data, TRUSTED
// NON-DATA (0x5B), sent through the controller's private ATA pass-thru. The TCG method layer talks
// to the drive through it.
//
// Lengths that are not whole 512-byte blocks travel through an aligned bounce buffer of whole
// blocks, of which only the caller's bytes are copied back; more than 0xFFFF blocks is
// EFI_BAD_BUFFER_SIZE.
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/ata_pass_thru.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/disk_info.h"
#include "uefi/protocol/storage_security.h"

namespace storage {

inline constexpr UINT8 kTrustedNonData = 0x5B, kTrustedReceive = 0x5C, kTrustedSend = 0x5E;
inline constexpr UINTN kTrustedBlockSize = 512;
inline constexpr UINTN kTrustedMaxBlocks = 0xFFFF;

struct AtaStorageSecurityRecord {
  AtaStorageSecurityRecord *Next;
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL Protocol;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;  // or NULL
  EFI_DISK_INFO_PROTOCOL *DiskInfo;
  EFI_ATA_PASS_THRU_PROTOCOL *AtaPassThru;
  EFI_HANDLE DiskHandle;
  UINT16 Port;
  UINT16 PortMultiplierPort;
};

// One instance on every SATA disk whose controller carries the private pass-thru and whose
// IDENTIFY reports the Trusted Computing feature set. EFI_NO_MEDIA when there is no disk at all.
EFI_STATUS InstallAtaStorageSecurity();
// Uninstalls every instance and frees its record.
void RemoveAtaStorageSecurity();

EFI_STATUS EFIAPI AtaSscpReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout, UINT8 SecurityProtocolId,
                                     UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize, void *PayloadBuffer, UINTN *PayloadTransferSize);
EFI_STATUS EFIAPI AtaSscpSendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout, UINT8 SecurityProtocolId,
                                  UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize, void *PayloadBuffer);
// The common worker: one trusted command of Length bytes; for a receive, *TransferLengthOut is the
// number of the caller's bytes filled.
EFI_STATUS AtaTrustedCommand(AtaStorageSecurityRecord *record, void *Buffer, UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData, UINTN Length,
                             BOOLEAN Send, UINT64 Timeout, UINTN *TransferLengthOut);

// The record of one of our instances, or NULL.
AtaStorageSecurityRecord *AtaStorageSecurityFromProtocol(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *protocol);

// The SATA node of a device path (type 3, sub-type 0x12, at least 10 bytes) before its END node,
// walked within at most maxSize bytes; NULL when there is none.
const SATA_DEVICE_PATH *FindSataNode(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN maxSize);

}  // namespace storage
