// The PnP SMBIOS functions 50h-53h as a tool outside SMM reaches them: software SMIs 0x50-0x53,
// each request left in the software-SMI mailbox's caller block (its third 64-bit field is the
// parameter block's address, the 16-bit status comes back zero-extended in its second), the
// parameter blocks, the Set Structure request and the statuses.
#pragma once

#include "uefi/base.h"

inline constexpr UINT8 kPnpGetInformationSmi = 0x50;
inline constexpr UINT8 kPnpGetStructureSmi = 0x51;
inline constexpr UINT8 kPnpSetStructureSmi = 0x52;
inline constexpr UINT8 kPnpExtendedSmi = 0x53;  // the 64-bit forms, by the block's first byte

inline constexpr UINTN kPnpCallerStatusOffset = 8;
inline constexpr UINTN kPnpCallerParameterOffset = 16;

// Block sizes; pointer fields are 32-bit physical addresses in 'P', 'Q', 'R' and 64-bit in 'X', 'Y',
// 'Z'. Each block starts with its function letter (one byte) and a reserved byte.
inline constexpr UINTN kPnpGetInformationBlock = 26;  // +2 revision, +6 count, +10 largest, +14 address, +18 capacity
inline constexpr UINTN kPnpGetStructureBlock = 16;    // +2 handle, +6 buffer
inline constexpr UINTN kPnpSetStructureBlock = 17;    // +2 request, +10 Control
inline constexpr UINTN kPnpGetInformation64Block = 46;  // +2, +10, +18, +26, +34
inline constexpr UINTN kPnpGetStructure64Block = 24;    // +2 handle, +10 buffer
inline constexpr UINTN kPnpSetStructure64Block = 25;    // +2 request, +18 Control
inline constexpr UINT8 kPnpRevision = 0x28;
inline constexpr UINT8 kPnpRevision64 = 0x36;

#pragma pack(push, 1)
// The Set Structure request: 16 bytes, then DataLength bytes for commands 3, 5 and 6 (for 3 the
// whole new record starts at StructureHeader and is DataLength bytes long).
struct DmiDataBufferHeader {
  UINT8 Command;
  UINT8 FieldOffset;
  UINT32 ChangeMask;
  UINT32 ChangeValue;
  UINT16 DataLength;
  UINT8 StructureHeader[4];  // Type, Length, Handle
};
#pragma pack(pop)
static_assert(sizeof(DmiDataBufferHeader) == 16);
inline constexpr UINT8 kDmiByteChange = 0, kDmiWordChange = 1, kDmiDwordChange = 2, kDmiAddStructure = 3, kDmiDeleteStructure = 4,
                       kDmiStringChange = 5, kDmiBlockChange = 6;
inline constexpr UINT8 kDmiControlMakeChange = 0x01;

// The 16-bit statuses.
inline constexpr UINT16 kPnpSuccess = 0x00;
inline constexpr UINT16 kPnpFunctionNotSupported = 0x82;
inline constexpr UINT16 kPnpInvalidHandle = 0x83;
inline constexpr UINT16 kPnpBadParameter = 0x84;
inline constexpr UINT16 kPnpRecordingFailed = 0x86;
inline constexpr UINT16 kPnpAddFailed = 0x87;
inline constexpr UINT16 kPnpReadOnly = 0x8D;
inline constexpr UINT16 kPnpInvalidRecordSize = 0x95;
