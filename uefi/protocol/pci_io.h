// The PCI I/O protocol a PCI bus driver puts on every function it finds. The system calls only the
// configuration reads and GetLocation; the other members keep their places.
#pragma once

#include "uefi/base.h"

enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8 = 0,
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

struct EFI_PCI_IO_PROTOCOL;

using EFI_PCI_IO_PROTOCOL_POLL_IO_MEM = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 barIndex,
                                                             UINT64 offset, UINT64 mask, UINT64 value, UINT64 delay, UINT64 *result);
using EFI_PCI_IO_PROTOCOL_IO_MEM = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 barIndex,
                                                        UINT64 offset, UINTN count, void *buffer);
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                                        UINTN count, void *buffer);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum
};

enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciIoOperationBusMasterRead,
  EfiPciIoOperationBusMasterWrite,
  EfiPciIoOperationBusMasterCommonBuffer,
  EfiPciIoOperationMaximum
};

struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS(EFIAPI *CopyMem)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 destBarIndex, UINT64 destOffset,
                              UINT8 srcBarIndex, UINT64 srcOffset, UINTN count);
  EFI_STATUS(EFIAPI *Map)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_OPERATION operation, void *hostAddress, UINTN *numberOfBytes,
                          EFI_PHYSICAL_ADDRESS *deviceAddress, void **mapping);
  EFI_STATUS(EFIAPI *Unmap)(EFI_PCI_IO_PROTOCOL *self, void *mapping);
  EFI_STATUS(EFIAPI *AllocateBuffer)(EFI_PCI_IO_PROTOCOL *self, UINT32 type, UINT32 memoryType, UINTN pages, void **hostAddress,
                                     UINT64 attributes);
  EFI_STATUS(EFIAPI *FreeBuffer)(EFI_PCI_IO_PROTOCOL *self, UINTN pages, void *hostAddress);
  EFI_STATUS(EFIAPI *Flush)(EFI_PCI_IO_PROTOCOL *self);
  EFI_STATUS(EFIAPI *GetLocation)(EFI_PCI_IO_PROTOCOL *self, UINTN *segmentNumber, UINTN *busNumber, UINTN *deviceNumber,
                                  UINTN *functionNumber);
  EFI_STATUS(EFIAPI *Attributes)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, UINT64 attributes,
                                 UINT64 *result);
  EFI_STATUS(EFIAPI *GetBarAttributes)(EFI_PCI_IO_PROTOCOL *self, UINT8 barIndex, UINT64 *supports, void **resources);
  EFI_STATUS(EFIAPI *SetBarAttributes)(EFI_PCI_IO_PROTOCOL *self, UINT64 attributes, UINT8 barIndex, UINT64 *offset, UINT64 *length);
  UINT64 RomSize;
  void *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 6 * 8);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 14 * 8);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 20 * 8);

inline constexpr EFI_GUID kEfiPciIoProtocolGuid = {0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};
