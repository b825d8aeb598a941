// The chip maker's DXE services the PCI host bridge calls: the data fabric's topology and its
// available MMIO windows per root bridge, the boot-output block's flag and the boot-configuration
// block (APCB) service that changes a setting for the next boot.
#pragma once

#include "uefi/base.h"

struct AMD_FABRIC_TOPOLOGY_SERVICES2 {
  EFI_STATUS(EFIAPI *GetSystemInfo)(const AMD_FABRIC_TOPOLOGY_SERVICES2 *self, UINTN *numberOfProcessors, UINTN *totalNumberOfDie,
                                    UINTN *totalNumberOfRootBridges);
  EFI_STATUS(EFIAPI *GetProcessorInfo)(const AMD_FABRIC_TOPOLOGY_SERVICES2 *self, UINTN socket, UINTN *numberOfDie,
                                       UINTN *numberOfRootBridges);
  EFI_STATUS(EFIAPI *GetDieInfo)(const AMD_FABRIC_TOPOLOGY_SERVICES2 *self, UINTN socket, UINTN die, UINTN *numberOfRootBridges);
  EFI_STATUS(EFIAPI *GetRootBridgeInfo)(const AMD_FABRIC_TOPOLOGY_SERVICES2 *self, UINTN socket, UINTN die, UINTN index,
                                        UINTN *systemFabricId, UINTN *busNumberBase, UINTN *busNumberLimit);
};
inline constexpr EFI_GUID kAmdFabricTopologyServices2Guid = {0x2ADCD53F, 0x4C94, 0x40BB, {0xBB, 0xA5, 0x7D, 0xEB, 0xFF, 0x8A, 0x13, 0xAC}};

struct FABRIC_ADDR_APERTURE {
  UINT64 Base;
  UINT64 Size;
  UINT64 Alignment;
};
static_assert(sizeof(FABRIC_ADDR_APERTURE) == 24);
inline constexpr UINTN kMaxFabricRootBridges = 8;
// By fabric root-bridge index (the walk socket, die, root bridge): the first and second window
// above and below 4 GB, and the primary root bridge's two further windows below 4 GB.
struct FABRIC_RESOURCE_FOR_EACH_RB {
  FABRIC_ADDR_APERTURE Above4G[kMaxFabricRootBridges][2];
  FABRIC_ADDR_APERTURE Below4G[kMaxFabricRootBridges][2];
  FABRIC_ADDR_APERTURE PrimaryRbBelow4G[2];
  UINT64 IoSize[kMaxFabricRootBridges];
};
struct AMD_FABRIC_RESOURCE_MANAGER_SERVICES {
  EFI_STATUS(EFIAPI *FabricGetAvailableResource)(FABRIC_RESOURCE_FOR_EACH_RB *resources);
  EFI_STATUS(EFIAPI *FabricReallocateResourceForEachRb)(FABRIC_RESOURCE_FOR_EACH_RB *request, void *spaceStatus);
  EFI_STATUS(EFIAPI *FabricResourceRestoreDefault)();
};
inline constexpr EFI_GUID kAmdFabricResourceManagerServicesGuid = {0xAF96F126, 0x64B6, 0x43DC, {0x9E, 0x6D, 0x76, 0x3F, 0xF1, 0x9B, 0xF3, 0x96}};

// The boot-output block: its second member says whether this boot started from a boot
// configuration the firmware changed in the boot before (1: the MMIO base was lowered already).
struct AMD_APOB_COMMON_SERVICE {
  EFI_STATUS(EFIAPI *ApobGetApcbInstance)(UINT8 *instance);
  EFI_STATUS(EFIAPI *ApobGetApcbUpdatedFlag)(BOOLEAN *flag);
};
inline constexpr EFI_GUID kAmdApobCommonServiceGuid = {0x0DE50221, 0xFAAA, 0x45BA, {0x90, 0xB9, 0x7B, 0xCC, 0x26, 0xEC, 0x60, 0xCF}};

// The boot-configuration block: settings the chip's boot loader applies at the next reset.
// SetTokenValue (the twelfth slot) stages a value by type; FlushData (the second) writes the
// block back.
struct AMD_APCB_DXE_SERVICE {
  EFI_STATUS(EFIAPI *SetActiveInstance)(UINT8 instance);
  EFI_STATUS(EFIAPI *FlushData)();
  EFI_STATUS(EFIAPI *UpdateCbsData)(const UINT8 *data, UINT32 size, BOOLEAN write);
  EFI_STATUS(EFIAPI *GetConfigParameter)(UINT16 token, UINT32 *size, UINT64 *value);
  EFI_STATUS(EFIAPI *SetConfigParameter)(UINT16 token, UINT32 *size, UINT64 *value);
  EFI_STATUS(EFIAPI *GetCbsParameter)(UINT16 token, UINT32 *size, UINT64 *value);
  EFI_STATUS(EFIAPI *SetCbsParameter)(UINT16 token, UINT32 *size, UINT64 *value);
  EFI_STATUS(EFIAPI *GetDramPostPkgRepairEntry)(void *entries, UINT32 *count);
  EFI_STATUS(EFIAPI *ClearDramPostPkgRepairEntry)();
  EFI_STATUS(EFIAPI *AddDramPostPkgRepairEntry)(void *entry);
  EFI_STATUS(EFIAPI *RemoveDramPostPkgRepairEntry)(void *entry);
  EFI_STATUS(EFIAPI *SetTokenValue)(UINT32 type, UINT32 *instance, UINT64 *value);
};
inline constexpr EFI_GUID kAmdApcbDxeServiceGuid = {0x7189E04E, 0x6284, 0x4953, {0xA5, 0x43, 0xA3, 0x1F, 0x89, 0xA1, 0xA7, 0xBF}};
// APCB type 8: the base of MMIO below 4 GB in 16 MiB units.
inline constexpr UINT32 kApcbTypeMmioBelow4GBase = 8;
