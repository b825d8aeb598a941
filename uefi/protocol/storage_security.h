// The storage security command protocol of the UEFI specification: SECURITY PROTOCOL IN and OUT
// (ATA TRUSTED RECEIVE and SEND, NVMe Security Receive and Send) to a disk, through which the TCG
// storage protocols reach a self-encrypting drive. The platform's NVMe driver installs it under
// the UEFI GUID; for SATA disks the security erase driver installs its own under a second GUID.
#pragma once

#include "uefi/base.h"

struct EFI_STORAGE_SECURITY_COMMAND_PROTOCOL {
  // Timeout in 100 ns units, 0 waiting without limit. SecurityProtocolSpecificData is sent as the
  // command carries it (the TCG layer passes a ComID byte-swapped).
  EFI_STATUS(EFIAPI *ReceiveData)(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout, UINT8 SecurityProtocolId,
                                  UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize, void *PayloadBuffer, UINTN *PayloadTransferSize);
  EFI_STATUS(EFIAPI *SendData)(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout, UINT8 SecurityProtocolId,
                               UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize, void *PayloadBuffer);
};

inline constexpr EFI_GUID kEfiStorageSecurityCommandProtocolGuid = {0xC88B0B6D, 0x0DFC, 0x49A7, {0x9C, 0xB4, 0x49, 0x07, 0x4B, 0x4C, 0x3A, 0x78}};
// The security erase driver's instance on SATA disks, over its private ATA pass-thru.
inline constexpr EFI_GUID kEfiStorageSecurityCommandProtocolGuid2 = {0xADDB0B6C, 0x1C1C, 0x59D7, {0xCC, 0xB4, 0x49, 0x88, 0x4B, 0x4C, 0x1A, 0x78}};
