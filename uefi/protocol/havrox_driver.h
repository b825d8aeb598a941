// The board maker's platform driver (HavroxDriver): its first member fills a board-information
// record for the caller. IpmiTransportRt forwards two of its byte ranges to the BMC; the board's
// SMBIOS drivers read the board's MAC address from it.
#pragma once

#include "uefi/base.h"

// The record: "$HVX", version, length, board and SKU identity (bytes 6-15), the board's MAC address
// (bytes 16-21), its serial number (bytes 22-40, ASCII, zero-padded), reserved (41-46).
inline constexpr UINTN kBoardInfoRecordSize = 47;
inline constexpr UINTN kBoardInfoMacOffset = 16;
inline constexpr UINTN kBoardInfoSerialOffset = 22;
inline constexpr UINTN kBoardInfoSerialSize = 19;

struct HavroxDriver {
  // Fills recordSize bytes at record (EFI_BUFFER_TOO_SMALL below kBoardInfoRecordSize, nothing
  // written then).
  EFI_STATUS(EFIAPI *GetBoardInfo)(HavroxDriver *This, UINTN RecordSize, void *Record);
};
inline constexpr EFI_GUID kHavroxDriverGuid = {0x2272865B, 0xEBF6, 0x4047, {0xB0, 0x08, 0x78, 0x89, 0x49, 0x7F, 0x53, 0xBD}};
