// The framework vendor's ROM-layout description: the "ROML" table that a firmware file carries in a
// free-form section, and the block built from it (laid out as a GUID-extension HOB) that is
// published as a configuration table. ImageAuthDxe and SmbiosCoreDxe both link this library, so
// the block has one builder and one format.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/rom_layout.h"

namespace romlayout {

// Offsets in the section content.
inline constexpr UINTN kSectionSignatureOffset = 16;
inline constexpr UINTN kSectionEntriesOffset = 32;
// The block: a 40-byte head, then one 48-byte record per area.
inline constexpr UINT32 kBlockHeaderSize = 40;
inline constexpr UINT32 kBlockRecordSize = 48;
inline constexpr UINT32 kRecordEntryOffset = 8;
// The block's length is a 16-bit HOB length.
inline constexpr UINTN kMaxRomAreas = (0xFFFF - kBlockHeaderSize) / kBlockRecordSize;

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
