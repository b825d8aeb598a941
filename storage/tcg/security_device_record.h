// What the security erase driver knows of one disk: its kind and identity, the transports it is
// reached through, and what the TCG probes found. One per disk-information handle, zeroed before
// use; the drive-password functions read it and never keep a pointer into it.
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/nvme_pass_thru.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/storage_security.h"

// The ATA pass-thru is the SATA side's; a record only carries a pointer to it.
struct EFI_ATA_PASS_THRU_PROTOCOL;

namespace storage {

enum SecurityDeviceKind : UINT32 { kSecurityDeviceSata = 0, kSecurityDeviceNvme = 1, kSecurityDeviceNone = 2 };

// SSC feature codes of Level 0 discovery.
inline constexpr UINT16 kTcgFeatureEnterprise = 0x0100;
inline constexpr UINT16 kTcgFeatureOpalV2 = 0x0203;
inline constexpr UINT16 kTcgFeatureOpalite = 0x0301;
inline constexpr UINT16 kTcgFeaturePyriteV1 = 0x0302;
inline constexpr UINT16 kTcgFeaturePyriteV2 = 0x0303;
inline constexpr UINT16 kTcgFeatureRubyV1 = 0x0304;

// The Data Removal Mechanism descriptor as kept: header included.
inline constexpr UINTN kTcgDataRemovalCopySize = 36;

struct SecurityDeviceRecord {
  UINT32 Kind;
  CHAR8 ModelName[41];
  CHAR8 SerialNumber[21];
  UINT16 SataPort;
  UINT8 AtaSecuritySupported;
  UINT8 TcgSupported;
  UINT8 UseTcg;
  UINT8 AtaPasswordEnabled;
  UINT16 TcgFeatureCode;
  UINT16 BaseComId;
  UINT8 Enterprise;
  UINT8 *Msid;  // pool copy, NUL-terminated
  UINT32 MsidLength;
  UINT32 MsidIsAdminPin;
  UINT16 LockingSpLifeCycle;
  UINT8 PsidSupported;
  UINT16 EraseTimeMinutes;
  UINT16 PasswordInstalled;
  UINT8 TryLimitReached;
  UINT8 *DataRemovalFeature;  // kTcgDataRemovalCopySize bytes
  UINT8 *LockingFeature;      // 1 byte
  UINT8 *BlockSidFeature;     // 2 bytes
  EFI_PCI_IO_PROTOCOL *PciIo;
  UINTN Segment, Bus, Device, Function;
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *StorageSecurity;
  EFI_ATA_PASS_THRU_PROTOCOL *AtaPassThru;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *NvmePassThru;
  // The namespace of an NVMe record, from its NVMe node: the one Identify Namespace reads and
  // Format NVM erases (a controller may carry several).
  UINT32 NamespaceId;
};

}  // namespace storage
