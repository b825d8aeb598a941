// The framework vendor's ROM-layout description: the "ROML" table that a firmware file carries in a
// free-form section, and the block built from it (laid out as a GUID-extension HOB) that is
// published as a configuration table. ImageAuthDxe and SmbiosCoreDxe both link this library, so
// the block has one builder and one format.
#pragma once

#include <span>

#include "uefi/base.h"

namespace romlayout {

inline constexpr EFI_GUID kRomLayoutHobGuid = {0x00781CA1, 0x5DE3, 0x405F, {0xAB, 0xB8, 0x37, 0x9C, 0x3C, 0x07, 0x69, 0x84}};
// The firmware file whose free-form section holds the table.
inline constexpr EFI_GUID kRomLayoutFileGuid = {0xC91C3C17, 0xFC74, 0x46E5, {0xBD, 0xBE, 0x6F, 0x48, 0x6A, 0x5A, 0x9F, 0x3C}};
inline constexpr UINT32 kRomLayoutSignature = 0x4C4D4F52;  // "ROML"

// Offsets in the section content.
inline constexpr UINTN kSectionSignatureOffset = 16;
inline constexpr UINTN kSectionEntriesOffset = 32;
// The block: a 40-byte head, then one 48-byte record per area.
inline constexpr UINT32 kBlockHeaderSize = 40;
inline constexpr UINT32 kBlockRecordSize = 48;
inline constexpr UINT32 kRecordEntryOffset = 8;
// What is recorded of an area entry; longer entries are cut, shorter ones refused.
inline constexpr UINT32 kRomAreaSize = 40;
// The block's length is a 16-bit HOB length.
inline constexpr UINTN kMaxRomAreas = (0xFFFF - kBlockHeaderSize) / kBlockRecordSize;

// An area whose firmware volumes are trusted.
inline constexpr UINT32 kRomAreaTrustedVolumes = 0x200;

#pragma pack(push, 1)
struct RomArea {
  EFI_GUID name;  // of the firmware volume
  UINT64 base;
  UINT32 word24;  // carried, not read
  UINT32 size;
  UINT32 word32;  // carried, not read
  UINT32 attributes;
};
#pragma pack(pop)
static_assert(sizeof(RomArea) == kRomAreaSize);

// Builds the block from the section content (signature "ROML", entry size at least 40, entries
// inside the section, a count the 16-bit length can hold) into a boot-services pool buffer the
// caller frees. EFI_NOT_FOUND for a section that is not a ROML table, EFI_VOLUME_CORRUPTED for one
// that is malformed, EFI_OUT_OF_RESOURCES without memory.
EFI_STATUS BuildRomLayoutBlock(std::span<const UINT8> section, void **block, UINTN *blockSize);

// The size a block declares in its head, when the head is that of a ROM-layout block with whole
// records (type 4, the GUID, record size 48, entry size at least 40) within `available` bytes.
EFI_STATUS RomLayoutBlockSize(std::span<const UINT8> available, UINTN *blockSize);

// The areas of a block, side by side, in a pool array the caller frees (null with 0 areas).
EFI_STATUS CopyRomAreas(std::span<const UINT8> block, RomArea **areas, UINTN *count);

// The section content from the firmware volume that holds `imageHandle`, else from every
// firmware volume in turn; the first whose content carries the signature counts. A pool buffer
// the caller frees.
EFI_STATUS ReadRomLayoutSection(EFI_HANDLE imageHandle, void **section, UINTN *sectionSize);

// The layout as a driver starts with it: the configuration table, else the GUID HOB, else a block
// built from the section; unless it came from the configuration table, a run-time copy of the
// block is installed as that table. The areas land in a pool array (none when nothing was found,
// which is EFI_NOT_FOUND and not fatal).
EFI_STATUS LoadRomLayout(EFI_HANDLE imageHandle, RomArea **areas, UINTN *count);

}  // namespace romlayout
