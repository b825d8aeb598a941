// The IOMMU protocol a platform with DMA remapping installs; root bridges map DMA through it.
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/pci_root_bridge_io.h"
#include "uefi/system_table.h"

// Turns host buffers into addresses a device can use for DMA. Map yields a device address and an
// opaque mapping, SetAttribute takes that mapping with a device handle to set the access allowed,
// and Unmap ends it. AllocateBuffer and FreeBuffer are a pair that must be given the same page
// count.
struct EDKII_IOMMU_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *SetAttribute)(EDKII_IOMMU_PROTOCOL *self, EFI_HANDLE deviceHandle, void *mapping, UINT64 ioMmuAccess);
  EFI_STATUS(EFIAPI *Map)(EDKII_IOMMU_PROTOCOL *self, UINT32 operation, void *hostAddress, UINTN *numberOfBytes,
                          EFI_PHYSICAL_ADDRESS *deviceAddress, void **mapping);
  EFI_STATUS(EFIAPI *Unmap)(EDKII_IOMMU_PROTOCOL *self, void *mapping);
  EFI_STATUS(EFIAPI *AllocateBuffer)(EDKII_IOMMU_PROTOCOL *self, EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                     void **hostAddress, UINT64 attributes);
  EFI_STATUS(EFIAPI *FreeBuffer)(EDKII_IOMMU_PROTOCOL *self, UINTN pages, void *hostAddress);
};
inline constexpr EFI_GUID kEdkiiIoMmuProtocolGuid = {0x4E939DE9, 0xD948, 0x4B0F, {0x88, 0xED, 0xE6, 0xE1, 0xCE, 0x51, 0x7C, 0x1E}};
