// The NVRAM area on flash: a firmware volume with one FFS file whose State byte tells which of the
// two areas (main, backup) is current, the store image inside it, and the hand-off block through
// which the pre-DXE phase tells where the areas lie.
#pragma once

#include <span>

#include "uefi/base.h"

namespace variables {

inline constexpr EFI_GUID kNvramAreaFileGuid = {0xCEF5B9A3, 0x476D, 0x497F, {0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C}};
inline constexpr EFI_GUID kNvramDefaultsFileGuid = {0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};
inline constexpr EFI_GUID kNvramDefaultsVendorGuid = {0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};
inline constexpr EFI_GUID kNvramHobGuid = {0xC0EC00FD, 0xC2F8, 0x4E47, {0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC}};
inline constexpr EFI_GUID kFirmwareFileSystem2Guid = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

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

// NvramHobData.
inline constexpr UINT32 kNvramModeManufacturing = 0x01;
inline constexpr UINT32 kNvramModeResetToDefaults = 0x02;
inline constexpr UINT32 kNvramModeStdDefaultsFirst = 0x04;
inline constexpr UINT32 kNvramModeMemoryOnly = 0x08;
inline constexpr UINT32 kNvramHobDataSize = 28;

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
