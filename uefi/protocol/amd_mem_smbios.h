// The chip maker's memory SMBIOS services (AmdMemSmbiosServices) and the layout of the memory data
// they hand out: one 192-byte entry per slot position (socket x 32 + channel x 2 + slot). The
// module's manufacturing location, year and week lie at 0xC0-0xC2 of its entry, which are the first
// three bytes of the following entry (those bytes of an entry are never used for its own fields);
// the buffer holds room past the last entry for the last module's. The chip maker's producer, the
// board's type-17 builder and the board's serial-number fix-up all read the buffer through this one
// description.
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/smbios.h"

namespace amd_mem {

inline constexpr UINTN kDataSize = 36976;
inline constexpr UINTN kEntrySize = 192;
inline constexpr UINTN kChannelsPerSocket = 16;
inline constexpr UINTN kSlotsPerChannel = 2;
inline constexpr UINTN kEntriesPerSocket = 32;
// Entries whose own fields (the highest at 0xBF) lie in the buffer.
inline constexpr UINTN kEntryCount = kDataSize / kEntrySize;

// Field offsets inside an entry.
inline constexpr UINTN kTotalWidth = 0x12;
inline constexpr UINTN kDataWidth = 0x14;
inline constexpr UINTN kSize = 0x16;
inline constexpr UINTN kFormFactor = 0x18;
inline constexpr UINTN kDeviceSet = 0x1C;
inline constexpr UINTN kPresentType = 0x34;  // dword; 0: no module, low byte: the memory type
inline constexpr UINTN kTypeDetail = 0x38;
inline constexpr UINTN kSpeed = 0x3A;        // MHz
inline constexpr UINTN kMakerId = 0x40;      // 8 bytes: continuation count with parity, maker code
inline constexpr UINTN kSerial = 0x48;       // text, 0x48-0x50
inline constexpr UINTN kSerialEnd = 0x51;
inline constexpr UINTN kPart = 0x51;         // text, 0x51-0x6F
inline constexpr UINTN kPartEnd = 0x70;
inline constexpr UINTN kAttributes = 0x70;
inline constexpr UINTN kExtendedSize = 0x74;
inline constexpr UINTN kConfiguredSpeed = 0x78;  // MHz; 0: no working module here
inline constexpr UINTN kMinimumVoltage = 0x7A;
inline constexpr UINTN kMaximumVoltage = 0x7C;
inline constexpr UINTN kConfiguredVoltage = 0x7E;
inline constexpr UINTN kTechnology = 0x80;
inline constexpr UINTN kOperatingModes = 0x82;
inline constexpr UINTN kFirmware = 0x84;  // text, 0x84-0x8D
inline constexpr UINTN kFirmwareEnd = 0x8E;
inline constexpr UINTN kModuleMaker = 0x8E;
inline constexpr UINTN kModuleProduct = 0x90;
inline constexpr UINTN kControllerMaker = 0x92;
inline constexpr UINTN kControllerProduct = 0x94;
inline constexpr UINTN kNonVolatileSize = 0x98;
inline constexpr UINTN kVolatileSize = 0xA0;
inline constexpr UINTN kCacheSize = 0xA8;
inline constexpr UINTN kLogicalSize = 0xB0;
inline constexpr UINTN kExtendedSpeed = 0xB8;
inline constexpr UINTN kExtendedConfiguredSpeed = 0xBC;
// The manufacturing data, counted from the entry's start (so in the next entry's first bytes).
inline constexpr UINTN kMakeLocation = 0xC0;
inline constexpr UINTN kMakeYear = 0xC1;   // two BCD digits
inline constexpr UINTN kMakeWeek = 0xC2;   // two BCD digits
inline constexpr UINTN kMakeDataEnd = 0xC3;

constexpr UINTN EntryIndex(UINTN socket, UINTN channel, UINTN slot) { return socket * kEntriesPerSocket + channel * kSlotsPerChannel + slot; }
// True when entry `index` and its manufacturing data lie inside the buffer.
constexpr bool EntryInside(UINTN index) { return index < kEntryCount && index * kEntrySize + kMakeDataEnd <= kDataSize; }
static_assert(EntryInside(kEntryCount - 1) && !EntryInside(kEntryCount));

}  // namespace amd_mem

// The board's builder of one memory-device record, which the chip maker's producer calls once per
// slot position.
using AMD_ADD_SMBIOS_TYPE17 = EFI_STATUS(EFIAPI *)(const EFI_SMBIOS_PROTOCOL *smbios, const UINT8 *memoryData, UINT8 socket, UINT8 channel,
                                                 UINT8 slot, UINT16 arrayHandle, UINT16 *handle);

struct AmdMemSmbiosServices {
  // The chip maker's record producer: the physical-memory array (type 16) when the table has none,
  // then `builder` once per slot position with the memory data it collected.
  EFI_STATUS(EFIAPI *AddMemoryRecords)(AmdMemSmbiosServices *This, const EFI_SMBIOS_PROTOCOL *smbios, AMD_ADD_SMBIOS_TYPE17 builder);
  // Fills amd_mem::kDataSize bytes at `buffer` with the memory data.
  EFI_STATUS(EFIAPI *GetMemoryData)(AmdMemSmbiosServices *This, void *buffer);
};
inline constexpr EFI_GUID kAmdMemSmbiosServicesGuid = {0xD6D0C512, 0x1A12, 0x43A5, {0x86, 0xE8, 0x24, 0xE8, 0xC4, 0x5E, 0xD8, 0x3D}};
