// The FRU redirection interface: four functions over the board's FRU devices (what they hold, the
// slots they occupy, reading and writing their bytes). BoardSmbiosRt keeps one in a run-time
// structure of its own; it is not installed as a protocol.
#pragma once

#include "uefi/base.h"

struct FruRedirInterface;
struct FruRedirInterface {
  // The FRU in `slot`: its format's GUID, the bytes one access moves, and a text naming it (NULL).
  EFI_STATUS(EFIAPI *GetFruRedirInfo)(FruRedirInterface *This, UINTN Slot, EFI_GUID *FruFormatGuid, UINTN *DataAccessGranularity,
                                      CHAR16 **FruInformationString);
  // The slot type's GUID, the first slot number and how many slots there are.
  EFI_STATUS(EFIAPI *GetFruSlotInfo)(FruRedirInterface *This, EFI_GUID *FruTypeGuid, UINTN *StartFruSlotNumber, UINTN *NumSlots);
  // Reads or writes `Size` bytes at `Offset` of FRU device `Slot`.
  EFI_STATUS(EFIAPI *GetFruRedirData)(FruRedirInterface *This, UINTN Slot, UINTN Offset, UINTN Size, UINT8 *Data);
  EFI_STATUS(EFIAPI *SetFruRedirData)(FruRedirInterface *This, UINTN Slot, UINTN Offset, UINTN Size, UINT8 *Data);
};

// The IPMI FRU format, and the slot type of the board's FRU devices.
inline constexpr EFI_GUID kFruFormatIpmiGuid = {0x3531FDC6, 0x0EAE, 0x4CD2, {0xB0, 0xA6, 0x5F, 0x48, 0xA0, 0xDF, 0xE3, 0x08}};
inline constexpr EFI_GUID kFruSlotTypeGuid = {0xAAB16018, 0x679D, 0x4461, {0xBA, 0x20, 0xE7, 0x0C, 0xF7, 0x86, 0x6A, 0x9B}};
