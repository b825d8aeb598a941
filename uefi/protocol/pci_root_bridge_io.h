// The PCI root bridge I/O protocol of UEFI: memory, port and configuration access below one root
// bridge, DMA mapping and the root bridge's resource descriptors. Also the ACPI QWORD
// address-space descriptor in which root bridges and host bridges exchange resources.
#pragma once

#include "uefi/base.h"
#include "uefi/system_table.h"

// Everything below one root bridge is reached through this interface by bus address, not by BAR as
// in the PCI I/O protocol built on top of it. Memory and port accesses take plain addresses,
// configuration accesses take the packed form EfiPciAddress builds, and DMA buffers are allocated,
// mapped, unmapped and freed in that order. Configuration describes the bridge's windows as a list
// of the packed ACPI descriptors below, closed by an end tag. Host bridge resource allocation uses
// the same list format. The width values match those of the PCI I/O protocol one for one.
enum EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciWidthUint8,
  EfiPciWidthUint16,
  EfiPciWidthUint32,
  EfiPciWidthUint64,
  EfiPciWidthFifoUint8,
  EfiPciWidthFifoUint16,
  EfiPciWidthFifoUint32,
  EfiPciWidthFifoUint64,
  EfiPciWidthFillUint8,
  EfiPciWidthFillUint16,
  EfiPciWidthFillUint32,
  EfiPciWidthFillUint64,
  EfiPciWidthMaximum
};

// The plain operations are for devices that address only 32 bits, so their mappings must lie below
// 4 GB; the variants ending in 64 lift that limit for devices capable of dual address cycles.
enum EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciOperationBusMasterRead,
  EfiPciOperationBusMasterWrite,
  EfiPciOperationBusMasterCommonBuffer,
  EfiPciOperationBusMasterRead64,
  EfiPciOperationBusMasterWrite64,
  EfiPciOperationBusMasterCommonBuffer64,
  EfiPciOperationMaximum
};

inline constexpr UINT64 EFI_PCI_ATTRIBUTE_ISA_MOTHERBOARD_IO = 0x0001;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_ISA_IO = 0x0002;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_VGA_PALETTE_IO = 0x0004;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_VGA_MEMORY = 0x0008;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_VGA_IO = 0x0010;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_IDE_PRIMARY_IO = 0x0020;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_IDE_SECONDARY_IO = 0x0040;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_MEMORY_WRITE_COMBINE = 0x0080;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_MEMORY_CACHED = 0x0800;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_MEMORY_DISABLE = 0x1000;
// As an AllocateBuffer attribute, allows the buffer to lie above 4 GB.
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE = 0x8000;
// The _16 forms decode all 16 bits of the port address; the older forms decode 10 bits, so their
// ports repeat as aliases every 0x400.
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_ISA_IO_16 = 0x10000;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_VGA_PALETTE_IO_16 = 0x20000;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_VGA_IO_16 = 0x40000;

// A configuration address as the protocol's Pci members take it.
constexpr UINT64 EfiPciAddress(UINT64 bus, UINT64 device, UINT64 function, UINT64 reg) {
  // Registers below 0x100 go into the low byte, higher ones into the upper half with the low byte
  // left 0. Bus 0, device 0x1F, function 3, register 0x40 gives 0x1F0340; bus 1, device 0,
  // function 0, register 0x100 gives 0x10001000000. Nothing is masked, so a device or function
  // above 0xFF would spill into the next field. The 64-bit parameters keep the shift by 32
  // defined.
  return bus << 24 | device << 16 | function << 8 | (reg < 0x100 ? reg : reg << 32);
}

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL;

using EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM = EFI_STATUS(EFIAPI *)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self,
                                                                           EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 address,
                                                                           UINT64 mask, UINT64 value, UINT64 delay, UINT64 *result);
using EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM = EFI_STATUS(EFIAPI *)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self,
                                                                      EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 address,
                                                                      UINTN count, void *buffer);

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Write;
};

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL {
  // The handle of the host bridge this root bridge belongs to; several root bridges can share it.
  EFI_HANDLE ParentHandle;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Io;
  // Takes an EfiPciAddress value as its address, where Mem and Io take a bus address.
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Pci;
  EFI_STATUS(EFIAPI *CopyMem)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 destAddress,
                              UINT64 srcAddress, UINTN count);
  EFI_STATUS(EFIAPI *Map)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION operation, void *hostAddress,
                          UINTN *numberOfBytes, EFI_PHYSICAL_ADDRESS *deviceAddress, void **mapping);
  EFI_STATUS(EFIAPI *Unmap)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, void *mapping);
  EFI_STATUS(EFIAPI *AllocateBuffer)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                     void **hostAddress, UINT64 attributes);
  EFI_STATUS(EFIAPI *FreeBuffer)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, UINTN pages, void *hostAddress);
  EFI_STATUS(EFIAPI *Flush)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self);
  // supports lists what SetAttributes accepts, attributes what is in force now; either pointer may
  // be NULL, but not both.
  EFI_STATUS(EFIAPI *GetAttributes)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, UINT64 *supports, UINT64 *attributes);
  // resourceBase and resourceLength are in and out: they name the range wanted and return the
  // range really changed.
  EFI_STATUS(EFIAPI *SetAttributes)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, UINT64 attributes, UINT64 *resourceBase, UINT64 *resourceLength);
  EFI_STATUS(EFIAPI *Configuration)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, void **resources);
  UINT32 SegmentNumber;
};
// 18 pointers make 144 bytes; the 4-byte SegmentNumber and 4 bytes of tail padding bring it to
// 152.
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL) == 152);

inline constexpr EFI_GUID kEfiPciRootBridgeIoProtocolGuid = {0x2F707EBB, 0x4A1A, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

#pragma pack(push, 1)
// The ACPI QWORD address-space descriptor (large resource 0x8A) and the end tag after a list.
struct EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR {
  UINT8 Desc;    // 0x8A
  // Counts the bytes after Desc and Len: 46 - 3 = 43, or 0x2B.
  UINT16 Len;    // 0x2B
  UINT8 ResType;  // 0 memory, 1 I/O, 2 bus
  UINT8 GenFlag;
  UINT8 SpecificFlag;
  // For memory, the address width: 32 or 64.
  UINT64 AddrSpaceGranularity;
  UINT64 AddrRangeMin;
  // In requests submitted to the host bridge this holds the alignment as a mask instead of an end
  // address: 0xFFF asks for 4 KB alignment.
  UINT64 AddrRangeMax;
  UINT64 AddrTranslationOffset;
  UINT64 AddrLen;
};
// Packing matters: natural alignment would pad the struct to 48 bytes, and a walk stepping by its
// size would miss the next descriptor.
static_assert(sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) == 46);
// Shorter than an address descriptor, so a walk must test Desc before it reads further fields.
struct EFI_ACPI_END_TAG_DESCRIPTOR {
  UINT8 Desc;  // 0x79
  UINT8 Checksum;
};
#pragma pack(pop)

inline constexpr UINT8 ACPI_ADDRESS_SPACE_DESCRIPTOR = 0x8A;
inline constexpr UINT8 ACPI_END_TAG_DESCRIPTOR = 0x79;
inline constexpr UINT8 ACPI_ADDRESS_SPACE_TYPE_MEM = 0;
inline constexpr UINT8 ACPI_ADDRESS_SPACE_TYPE_IO = 1;
inline constexpr UINT8 ACPI_ADDRESS_SPACE_TYPE_BUS = 2;
// Value 3 in the memory-type field at bits 1 and 2 of SpecificFlag; it applies only to memory
// descriptors.
inline constexpr UINT8 EFI_ACPI_MEMORY_RESOURCE_SPECIFIC_FLAG_CACHEABLE_PREFETCHABLE = 0x06;
