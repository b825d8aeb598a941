// The PI protocols through which the PCI bus driver enumerates a host bridge: resource
// allocation (phases, bus numbers, submitted and placed resources) and the root hot-plug
// controllers' initialisation and padding.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/protocol/pci_root_bridge_io.h"

// The bus driver steers a host bridge through enumeration by announcing these phases to
// NotifyPhase and calling the other members between them. Bus numbers are settled for each root
// bridge between the two bus-allocation phases; resource requests are then submitted, allocated,
// read back as proposals and set. FreeResources is no regular step of that order but gives an
// allocation back, for example before a retry. Bus ranges and resources travel behind void
// pointers as ACPI address-space descriptor lists. The hot-plug protocol adds padding to those
// requests, so that cards inserted later find room.
enum EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE : UINT32 {
  EfiPciHostBridgeBeginEnumeration,
  EfiPciHostBridgeBeginBusAllocation,
  EfiPciHostBridgeEndBusAllocation,
  EfiPciHostBridgeBeginResourceAllocation,
  EfiPciHostBridgeAllocateResources,
  EfiPciHostBridgeSetResources,
  EfiPciHostBridgeFreeResources,
  EfiPciHostBridgeEndResourceAllocation,
  EfiPciHostBridgeEndEnumeration,
  EfiMaxPciHostBridgeEnumerationPhase
};

// Tells PreprocessController how far the scan is: before the buses behind the controller are
// numbered, or before its resource needs are read.
enum EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE : UINT32 { EfiPciBeforeChildBusEnumeration, EfiPciBeforeResourceCollection };

// The root bridge has no separate prefetchable window, so prefetchable requests must be added to
// the non-prefetchable ones.
inline constexpr UINT64 EFI_PCI_HOST_BRIDGE_COMBINE_MEM_PMEM = 1;
// Without this bit, memory requests have to be placed below 4 GB.
inline constexpr UINT64 EFI_PCI_HOST_BRIDGE_MEM64_DECODE = 2;

// Passed by value: register, function, device, bus, then the extended register.
struct EFI_PCI_CONFIGURATION_ADDRESS {
  UINT8 Register;
  UINT8 Function;
  UINT8 Device;
  UINT8 Bus;
  // When non-zero, it is used in place of Register, which reaches only offsets 0 to 0xFF.
  UINT32 ExtendedRegister;
};
// At exactly 8 bytes the x64 UEFI calling convention passes the struct in one register; a larger
// one would go by reference and break PreprocessController.
static_assert(sizeof(EFI_PCI_CONFIGURATION_ADDRESS) == 8);

struct EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL {
  EFI_STATUS(EFIAPI *NotifyPhase)(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self, EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE phase);
  // A NULL handle on input starts the walk; EFI_NOT_FOUND ends it.
  EFI_STATUS(EFIAPI *GetNextRootBridge)(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self, EFI_HANDLE *rootBridgeHandle);
  EFI_STATUS(EFIAPI *GetAllocAttributes)(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self, EFI_HANDLE rootBridgeHandle, UINT64 *attributes);
  EFI_STATUS(EFIAPI *StartBusEnumeration)(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self, EFI_HANDLE rootBridgeHandle, void **configuration);
  EFI_STATUS(EFIAPI *SetBusNumbers)(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self, EFI_HANDLE rootBridgeHandle, void *configuration);
  EFI_STATUS(EFIAPI *SubmitResources)(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self, EFI_HANDLE rootBridgeHandle, void *configuration);
  // Meaningful only after the AllocateResources phase; each descriptor's AddrTranslationOffset
  // then carries the allocation status, not an offset.
  EFI_STATUS(EFIAPI *GetProposedResources)(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self, EFI_HANDLE rootBridgeHandle, void **configuration);
  EFI_STATUS(EFIAPI *PreprocessController)(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self, EFI_HANDLE rootBridgeHandle,
                                           EFI_PCI_CONFIGURATION_ADDRESS pciAddress, EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE phase);
};
inline constexpr EFI_GUID kEfiPciHostBridgeResourceAllocationProtocolGuid = {0xCF8034BE, 0x6768, 0x4D8B, {0xB7, 0x39, 0x7C, 0xCE, 0x68, 0x3A, 0x9F, 0xBE}};

// Root hot-plug controllers.
using EFI_HPC_STATE = UINT16;
// The states are bits: 0x01 alone means initialised but not enabled, 0x03 both.
inline constexpr EFI_HPC_STATE EFI_HPC_STATE_INITIALIZED = 0x01;
inline constexpr EFI_HPC_STATE EFI_HPC_STATE_ENABLED = 0x02;
enum EFI_HPC_PADDING_ATTRIBUTES : UINT32 { EfiPaddingPciBus, EfiPaddingPciRootBridge };

struct EFI_HPC_LOCATION {
  EFI_DEVICE_PATH_PROTOCOL *HpcDevicePath;
  EFI_DEVICE_PATH_PROTOCOL *HpcBusDevicePath;
};

struct EFI_PCI_HOT_PLUG_INIT_PROTOCOL {
  EFI_STATUS(EFIAPI *GetRootHpcList)(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *self, UINTN *hpcCount, EFI_HPC_LOCATION **hpcList);
  // With an event, the call may return before the controller is ready and signal the event later.
  EFI_STATUS(EFIAPI *InitializeRootHpc)(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *hpcDevicePath, UINT64 hpcPciAddress,
                                        EFI_EVENT event, EFI_HPC_STATE *hpcState);
  // attributes tells whether the padding applies to the controller's bus or may be taken anywhere
  // below the root bridge.
  EFI_STATUS(EFIAPI *GetResourcePadding)(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *hpcDevicePath, UINT64 hpcPciAddress,
                                         EFI_HPC_STATE *hpcState, void **padding, EFI_HPC_PADDING_ATTRIBUTES *attributes);
};
inline constexpr EFI_GUID kEfiPciHotPlugInitProtocolGuid = {0xAA0E8BC1, 0xDABC, 0x46B0, {0xA8, 0x44, 0x37, 0xB8, 0x16, 0x9B, 0x2B, 0xEA}};
