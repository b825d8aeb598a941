/*
 * Builds and parses PCI expansion ROMs made of consecutive images. The builder wraps each PE file
 * in an EFI ROM header and a PCI data structure and marks the last image; the reader walks the
 * chain by each image's length until it meets that mark. The reader checks offsets against the
 * bytes that remain and returns positions into the ROM, not copies.
 */
#include "host/optionrom/expansion_rom.h"

#include <cstring>

namespace host {

namespace {

// The last header field ends at 0x1A; padding to 0x1C puts the PCI data structure on a 4-byte
// boundary.
constexpr UINTN kHeaderSize = 0x1C;  // the EFI ROM header, padded
constexpr UINTN kPcirSize = 0x18;
// Where the two offset fields sit in the header, not the offsets they hold.
constexpr UINTN kEfiHeaderOffset = 0x16, kPcirOffset = 0x18;

// Does no bounds check: the vector must already reach past at + sizeof(T).
template <typename T>
void Put(std::vector<UINT8> &out, UINTN at, T value) {
  std::memcpy(out.data() + at, &value, sizeof(value));
}

template <typename T>
bool Get(std::span<const UINT8> bytes, UINTN at, T *value) {
  // Subtracting after the first test avoids the overflow that at + sizeof(T) could have.
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return false;
  std::memcpy(value, bytes.data() + at, sizeof(T));
  return true;
}

}  // namespace

std::vector<UINT8> BuildExpansionRom(UINT16 vendorId, UINT16 deviceId, const std::vector<RomEfiImage> &images) {
  std::vector<UINT8> rom;
  for (size_t i = 0; i < images.size(); ++i) {
    const std::vector<UINT8> &pe = images[i].pe;
    const UINTN before = kHeaderSize + kPcirSize;
    // Rounds up to whole units. With 512-byte units, a 1000-byte file needs 52 + 1000 bytes, so
    // the image is 3 units or 1536 bytes.
    const UINTN length = (before + pe.size() + kRomImageUnit - 1) / kRomImageUnit * kRomImageUnit;
    // The file sits at the very end, with the padding before it: 1536 - 1000 = 536. The reader
    // takes everything from this offset to the end as the file, so trailing padding would be
    // counted in its length.
    const UINTN efiOffset = length - pe.size();
    std::vector<UINT8> image(length, 0);
    Put<UINT16>(image, 0, kRomSignature);
    Put<UINT16>(image, 2, static_cast<UINT16>(length / kRomImageUnit));
    Put<UINT32>(image, 4, kEfiRomSignature);
    Put<UINT16>(image, 8, images[i].subsystem);
    Put<UINT16>(image, 10, 0x8664);
    Put<UINT16>(image, 12, 0);  // not compressed
    Put<UINT16>(image, kEfiHeaderOffset, static_cast<UINT16>(efiOffset));
    Put<UINT16>(image, kPcirOffset, static_cast<UINT16>(kHeaderSize));
    std::memcpy(image.data() + kHeaderSize, "PCIR", 4);
    Put<UINT16>(image, kHeaderSize + 4, vendorId);
    Put<UINT16>(image, kHeaderSize + 6, deviceId);
    Put<UINT16>(image, kHeaderSize + 10, static_cast<UINT16>(kPcirSize));
    image[kHeaderSize + 12] = 3;  // PCI data structure revision
    Put<UINT16>(image, kHeaderSize + 16, static_cast<UINT16>(length / kRomImageUnit));
    image[kHeaderSize + 20] = kRomCodeTypeEfi;
    // Bit 7 marks the last image; without it the reader would look for another one after the end.
    image[kHeaderSize + 21] = i + 1 == images.size() ? 0x80 : 0x00;
    std::memcpy(image.data() + efiOffset, pe.data(), pe.size());
    rom.insert(rom.end(), image.begin(), image.end());
  }
  return rom;
}

EFI_STATUS ReadExpansionRom(std::span<const UINT8> rom, std::vector<RomImageView> *images) {
  images->clear();
  for (UINTN at = 0; images->size() < kMaxRomImages;) {
    UINT16 signature = 0, pcirOffset = 0, imageUnits = 0;
    // No signature at the start means there is no ROM at all. Later it means corruption, because
    // the image before promised a successor.
    if (!Get(rom, at, &signature) || signature != kRomSignature) return images->empty() ? EFI_NOT_FOUND : EFI_VOLUME_CORRUPTED;
    const std::span<const UINT8> rest = rom.subspan(at);
    UINT32 pcir = 0;
    UINT8 codeType = 0, indicator = 0;
    // The structure's offset is relative to this image, so the fields are read from rest and not
    // from the whole ROM.
    if (!Get(rest, kPcirOffset, &pcirOffset) || !Get(rest, pcirOffset, &pcir) || std::memcmp(&pcir, "PCIR", 4) != 0 ||
        !Get(rest, pcirOffset + 16u, &imageUnits) || !Get(rest, pcirOffset + 20u, &codeType) || !Get(rest, pcirOffset + 21u, &indicator))
      return EFI_VOLUME_CORRUPTED;
    const UINTN length = UINTN{imageUnits} * kRomImageUnit;
    // A zero length would leave the walk standing on the same image.
    if (length == 0 || length > rest.size()) return EFI_VOLUME_CORRUPTED;
    RomImageView view;
    view.offset = at;
    view.length = length;
    view.codeType = codeType;
    UINT32 efiSignature = 0;
    // Images of other kinds are still listed, but without the EFI fields being read.
    if (codeType == kRomCodeTypeEfi && Get(rest, 4, &efiSignature) && efiSignature == kEfiRomSignature) {
      UINT16 initUnits = 0, efiOffset = 0;
      if (!Get(rest, 2, &initUnits) || !Get(rest, 8, &view.subsystem) || !Get(rest, 10, &view.machine) || !Get(rest, 12, &view.compression) ||
          !Get(rest, kEfiHeaderOffset, &efiOffset))
        return EFI_VOLUME_CORRUPTED;
      const UINTN initSize = UINTN{initUnits} * kRomImageUnit;
      // The EFI file lies inside the image's initialisation size, which lies inside the image.
      if (initSize > length || efiOffset >= initSize || efiOffset < kHeaderSize) return EFI_VOLUME_CORRUPTED;
      view.efi = true;
      // Turned into an offset from the start of the ROM: a second image at 1536 with its file at
      // 536 gives 2072.
      view.efiOffset = at + efiOffset;
      view.efiLength = initSize - efiOffset;
    }
    images->push_back(view);
    if ((indicator & 0x80) != 0) return EFI_SUCCESS;
    at += length;
  }
  // Reached when kMaxRomImages images have been read and none carried the last-image mark.
  return EFI_VOLUME_CORRUPTED;
}

}  // namespace host
