// The PCI I/O protocol of the UEFI specification: one PCI function as its drivers see it, with
// the option ROM the bus driver found for it.
#pragma once

#include "uefi/base.h"
#include "uefi/system_table.h"

// A driver reaches its PCI function through this interface: registers by BAR index and offset,
// configuration space by offset alone, and system memory for DMA through buffers that are
// allocated, mapped, unmapped and freed in that order. The widths come in three groups of four.
// Plain widths advance both address and buffer, Fifo widths keep the device address fixed, and
// Fill widths repeat one buffer element. The low two bits give the element size: FifoUint32 is 6,
// 6 & 3 is 2, and 1 << 2 is 4 bytes.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  EfiPciIoWidthMaximum
};

// Directions are the device's: BusMasterRead means the device reads system memory, as when a disk
// is written. A common buffer is accessed by both sides while mapped and must come from
// AllocateBuffer.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciIoOperationBusMasterRead,
  EfiPciIoOperationBusMasterWrite,
  EfiPciIoOperationBusMasterCommonBuffer,
  EfiPciIoOperationMaximum
};

// Set replaces the whole attribute set, while Enable and Disable change only the bits given; Get
// and Supported just report through Result.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum
};

// These three turn on the function's I/O decoding, memory decoding and DMA; register access or DMA
// fails to reach its target without the matching one.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IO = 0x0100;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY = 0x0200;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_BUS_MASTER = 0x0400;
// The function is part of the board (an onboard controller), not a card in a slot.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE = 0x2000;
// The option ROM came from the platform's own flash, not from the device.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM = 0x4000;

// Declared ahead because the function types below take a pointer to the struct that holds them.
struct EFI_PCI_IO_PROTOCOL;

using EFI_PCI_IO_PROTOCOL_POLL_IO_MEM = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                                             UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result);
using EFI_PCI_IO_PROTOCOL_IO_MEM = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                                        UINT64 Offset, UINTN Count, void *Buffer);
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                                        UINTN Count, void *Buffer);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  // Reads until (value & Mask) == Value or until Delay, in 100 ns units, runs out; Result receives
  // the last value read either way.
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS(EFIAPI *CopyMem)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex, UINT64 DestOffset,
                              UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count);
  // NumberOfBytes is also an output: fewer bytes than asked may be mapped, and the transfer must
  // then be split. DeviceAddress, not HostAddress, is what the device is given.
  EFI_STATUS(EFIAPI *Map)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, void *HostAddress, UINTN *NumberOfBytes,
                          EFI_PHYSICAL_ADDRESS *DeviceAddress, void **Mapping);
  // Ends the transfer; data a device wrote may reach the host buffer only here, so unmap before
  // reading it.
  EFI_STATUS(EFIAPI *Unmap)(EFI_PCI_IO_PROTOCOL *This, void *Mapping);
  EFI_STATUS(EFIAPI *AllocateBuffer)(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                     void **HostAddress, UINT64 Attributes);
  EFI_STATUS(EFIAPI *FreeBuffer)(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, void *HostAddress);
  // Pushes posted writes out to system memory; needed before relying on data the device has
  // written.
  EFI_STATUS(EFIAPI *Flush)(EFI_PCI_IO_PROTOCOL *This);
  EFI_STATUS(EFIAPI *GetLocation)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber, UINTN *DeviceNumber,
                                  UINTN *FunctionNumber);
  EFI_STATUS(EFIAPI *Attributes)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINT64 Attributes,
                                 UINT64 *Result);
  EFI_STATUS(EFIAPI *GetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex, UINT64 *Supports, void **Resources);
  EFI_STATUS(EFIAPI *SetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT64 Attributes, UINT8 BarIndex, UINT64 *Offset, UINT64 *Length);
  UINT64 RomSize;
  void *RomImage;
};
// The Mem, Io and Pci pairs take two slots each: 2 polls, 6 accesses and 7 more functions make 15
// pointers before Attributes.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 15 * 8);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 19 * 8);

inline constexpr EFI_GUID kEfiPciIoProtocolGuid = {0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};
