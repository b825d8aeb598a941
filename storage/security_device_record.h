// The security erase driver's record of one disk: what its enumeration found (kind, names, port,
// security and TCG state) and the interfaces the drive-security functions reach it through. The
// ATA functions use Kind, SataPort, AtaSecuritySupported and AtaPassThru.
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/nvme_pass_thru.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/storage_security.h"

// The ATA pass-thru is the SATA side's; a record only carries a pointer to it.
struct EFI_ATA_PASS_THRU_PROTOCOL;

namespace storage {

enum SecurityDeviceKind : UINT32 { kSecurityDeviceSata = 0, kSecurityDeviceNvme = 1, kSecurityDeviceNone = 2 };

#pragma pack(push, 1)
struct SecurityDeviceRecord {
  UINT32 Kind;
  CHAR8 ModelName[41];
  CHAR8 SerialNumber[21];
  UINT16 SataPort;  // 0xFFFF for NVMe
  UINT8 AtaSecuritySupported;
  UINT8 TcgSupported;
  UINT8 UseTcg;
  UINT8 AtaPasswordEnabled;
  UINT16 TcgFeatureCode;
  UINT16 BaseComId;
  UINT8 Enterprise;
  CHAR8 *Msid;
  UINT32 MsidLength;
  UINT32 MsidIsAdminPin;
  UINT16 LockingSpLifeCycle;
  UINT8 PsidSupported;
  UINT16 EraseTimeMinutes;
  UINT16 PasswordInstalled;
  UINT8 TryLimitReached;
  UINT8 *DataRemovalFeature;
  UINT8 *LockingFeature;
  UINT8 *BlockSidFeature;
  EFI_PCI_IO_PROTOCOL *PciIo;
  UINTN Segment, Bus, Device, Function;
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *StorageSecurity;
  EFI_ATA_PASS_THRU_PROTOCOL *AtaPassThru;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *NvmePassThru;
  // NVMe: the namespace of the record's NVMe node, which Identify Namespace reads and Format NVM
  // erases (a controller may carry several).
  UINT32 NamespaceId;
};
#pragma pack(pop)

}  // namespace storage
