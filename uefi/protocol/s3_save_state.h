// The PI S3 save-state protocol: records written now and replayed by the resume path to
// restore chipset registers. Write is variadic; its arguments after the opcode depend on it
// (PCI configuration write: width, address, count, buffer).
#pragma once

#include "uefi/base.h"

inline constexpr UINT16 EFI_BOOT_SCRIPT_IO_WRITE_OPCODE = 0x00;
inline constexpr UINT16 EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE = 0x01;
inline constexpr UINT16 EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE = 0x02;
inline constexpr UINT16 EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE = 0x03;
inline constexpr UINT16 EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE = 0x04;
inline constexpr UINT16 EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE = 0x05;

enum EFI_BOOT_SCRIPT_WIDTH : UINT32 {
  EfiBootScriptWidthUint8,
  EfiBootScriptWidthUint16,
  EfiBootScriptWidthUint32,
  EfiBootScriptWidthUint64,
  EfiBootScriptWidthFifoUint8,
  EfiBootScriptWidthFifoUint16,
  EfiBootScriptWidthFifoUint32,
  EfiBootScriptWidthFifoUint64,
  EfiBootScriptWidthFillUint8,
  EfiBootScriptWidthFillUint16,
  EfiBootScriptWidthFillUint32,
  EfiBootScriptWidthFillUint64,
  EfiBootScriptWidthMaximum
};

// A boot-script PCI address: bus << 24 | device << 16 | function << 8 | register.
constexpr UINT64 EfiBootScriptPciAddress(UINT64 bus, UINT64 device, UINT64 function, UINT64 reg) {
  return bus << 24 | device << 16 | function << 8 | reg;
}

struct EFI_S3_SAVE_STATE_PROTOCOL {
  EFI_STATUS(EFIAPI *Write)(const EFI_S3_SAVE_STATE_PROTOCOL *self, UINT16 opCode, ...);
  EFI_STATUS(EFIAPI *Insert)(const EFI_S3_SAVE_STATE_PROTOCOL *self, BOOLEAN beforeOrAfter, void **position, UINT16 opCode, ...);
  EFI_STATUS(EFIAPI *Label)(const EFI_S3_SAVE_STATE_PROTOCOL *self, BOOLEAN beforeOrAfter, BOOLEAN isCreatable, void **position,
                            const CHAR8 *label);
  EFI_STATUS(EFIAPI *Compare)(const EFI_S3_SAVE_STATE_PROTOCOL *self, void *position1, void *position2, UINTN *relativePosition);
};
inline constexpr EFI_GUID kEfiS3SaveStateProtocolGuid = {0xE857CAF6, 0xC046, 0x45DC, {0xBE, 0x3F, 0xEE, 0x07, 0x65, 0xFB, 0xA8, 0x87}};
