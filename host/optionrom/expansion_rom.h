// The PCI expansion ROM a card carries: a run of images, each with its 0xAA55 header and its PCI
// data structure ("PCIR"), the EFI ones holding a PE/COFF driver. The board builds ROMs for its
// cards; the bus driver reads them as what they are, bytes from a device: every offset and length
// is checked against the ROM before it is used.
#pragma once

#include <span>
#include <vector>

#include "uefi/base.h"

namespace host {

inline constexpr UINT16 kRomSignature = 0xAA55;
inline constexpr UINT32 kEfiRomSignature = 0x0EF1;
inline constexpr UINT8 kRomCodeTypeEfi = 0x03;
inline constexpr UINTN kRomImageUnit = 512;
inline constexpr UINTN kMaxRomImages = 32;

// One EFI image of a ROM: the PE/COFF file, and the subsystem the header gives.
struct RomEfiImage {
  std::vector<UINT8> pe;
  UINT16 subsystem = 11;  // boot-service driver
};

// A ROM of the images in order, for a card of that identity. Each EFI image is placed so that it
// ends exactly at its ROM image's end: the bytes handed to the loader are the file, with no padding
// behind its certificate table.
std::vector<UINT8> BuildExpansionRom(UINT16 vendorId, UINT16 deviceId, const std::vector<RomEfiImage> &images);

struct RomImageView {
  UINTN offset = 0;   // of the ROM image in the ROM
  UINTN length = 0;   // the whole ROM image
  UINT8 codeType = 0;
  // EFI images only.
  bool efi = false;
  UINTN efiOffset = 0;  // of the PE/COFF file, in the ROM
  UINTN efiLength = 0;
  UINT16 subsystem = 0, machine = 0, compression = 0;
};

// The images of a ROM, up to the one marked last (at most kMaxRomImages). EFI_NOT_FOUND when the
// ROM starts with no image; EFI_VOLUME_CORRUPTED when an image does not hold together (what came
// before it is returned).
EFI_STATUS ReadExpansionRom(std::span<const UINT8> rom, std::vector<RomImageView> *images);

}  // namespace host
