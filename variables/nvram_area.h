// The NVRAM area on flash: a firmware volume with one FFS file whose State byte tells which of the
// two areas (main, backup) is current, the store image inside it, and the hand-off block through
// which the pre-DXE phase tells where the areas lie.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/nvram.h"
#include "uefi/protocol/firmware_volume.h"

namespace variables {

inline constexpr UINT32 kFvSignature = 0x4856465F;  // "_FVH"
inline constexpr UINT32 kFvHeaderLength = 72;
inline constexpr UINT32 kFfsHeaderLength = 24;
inline constexpr UINT32 kFfsStateOffset = 23;
inline constexpr UINT32 kAreaHeaderRead = 512;  // covers the largest extended FV header allowed
inline constexpr UINT32 kAreaMinimumSize = 256;
inline constexpr UINT8 kFfsTypeRaw = 0x01;
inline constexpr UINT8 kSectionTypeRaw = 0x19;

// Stored (inverted) State values the writer uses.
inline constexpr UINT8 kStateValidUnmarked = 0xF8;
inline constexpr UINT8 kStateCurrent = 0xF0;
inline constexpr UINT8 kStateRebuilding = 0xFC;
inline constexpr UINT8 kStateSuperseded = 0xE0;

// Logical state bits of an FFS file.
inline constexpr UINT8 kFileHeaderConstruction = 0x01;
inline constexpr UINT8 kFileHeaderValid = 0x02;
inline constexpr UINT8 kFileDataValid = 0x04;
inline constexpr UINT8 kFileMarkedForUpdate = 0x08;
inline constexpr UINT8 kFileDeleted = 0x10;
inline constexpr UINT8 kFileHeaderInvalid = 0x20;

constexpr UINT8 LogicalState(UINT8 stored) { return stored == 0xFF ? kFileHeaderInvalid : UINT8(~stored); }
constexpr bool StateUsable(UINT8 logical) { return (logical & kFileDataValid) != 0 && logical < kFileHeaderInvalid; }

enum class Area { Main, Backup };
// Both arguments are stored State bytes; an area without a valid header passes 0xFF.
Area ChooseCurrentArea(UINT8 mainStored, UINT8 backupStored);

struct AreaHeader {
  UINT32 fileHeaderOffset = kFvHeaderLength;
  UINT32 headerSize = kFvHeaderLength + kFfsHeaderLength;  // bytes before the first record
  UINT64 fvLength = 0;
  UINT8 storedState = 0xFF;
};

// Reads the FV and FFS headers at the start of an area of areaSize bytes. False when the header
// is not valid: wrong signature or header length, extended header out of bounds, FvLength other
// than the area size, or file header not inside the bytes given.
bool ParseAreaHeader(std::span<const UINT8> head, UINT64 areaSize, AreaHeader &out);

// The stored State of an area, or 0xFF when its header is not valid.
UINT8 AreaStoredState(std::span<const UINT8> head, UINT64 areaSize);

// Writes a complete fresh area header (FV header with block map and checksum, NvramAreaFile's
// FFS header with its integrity fields) at the start of image, with the given stored State.
// image must hold at least kFvHeaderLength + kFfsHeaderLength bytes.
void MakeFreshAreaHeader(std::span<UINT8> image, UINT64 areaSize, UINT8 storedState);

// NvramHobData, as read (kNvramHobGuid).
struct NvramHobData {
  UINT64 mainAddress = 0;
  UINT64 backupAddress = 0;
  UINT32 areaSize = 0;
  UINT32 modeFlags = 0;
};

// EFI_INVALID_PARAMETER for a short HOB or one with a zero address or size.
EFI_STATUS ParseNvramHobData(std::span<const UINT8> data, NvramHobData &out);

// Finds NvramDefaultsFile in a firmware-volume image and returns its raw section's bytes.
EFI_STATUS FindDefaultsImage(std::span<const UINT8> volume, std::span<const UINT8> &image);

}  // namespace variables
