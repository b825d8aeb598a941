/*
 * Looks up an entry type in a checksummed directory and yields the flash region it names.
 * PspDirectoryFindEntry follows a pointer held at a fixed address, copies the directory to the
 * stack through 32-bit reads and hands the copy to PspDirectoryFindInBytes, which checks cookie,
 * count and checksum before it looks at an entry. InsideFlash guards both the directory's address
 * and the region found.
 */
#include "lib/psp_directory.h"

#include "lib/base_lib.h"
#include "lib/io.h"

namespace {

constexpr UINTN kChecksumStart = offsetof(PspDirectoryHeader, Count);
constexpr UINTN kMaxDirectoryBytes = sizeof(PspDirectoryHeader) + kPspDirectoryMaxEntries * sizeof(PspDirectoryEntry);

// Compares by subtraction so that no sum can wrap: at address 0xFFFFFFF0 a size of 0x10 just fits
// and 0x11 does not.
bool InsideFlash(UINT64 address, UINT64 size) {
  return address >= kPspFlashBase && address - kPspFlashBase < kPspFlashSize && size <= kPspFlashSize - (address - kPspFlashBase);
}

}  // namespace

UINT32 PspDirectoryChecksum(std::span<const UINT8> bytes) {
  UINT32 sum1 = 0xFFFF, sum2 = 0xFFFF;
  for (UINTN i = 0; i < bytes.size(); i += 2) {
    const UINT32 word = bytes[i] | (i + 1 < bytes.size() ? UINT32(bytes[i + 1]) << 8 : 0);
    // For the bytes 01 02 the word is 0x0201, both sums end as 0x0201 and the result is
    // 0x02010201. No bytes at all give 0xFFFFFFFF.
    sum1 = (sum1 + word) % 0xFFFF;
    sum2 = (sum2 + sum1) % 0xFFFF;
  }
  return sum2 << 16 | sum1;
}

EFI_STATUS PspDirectoryFindInBytes(std::span<const UINT8> directory, UINT8 type, PspRegion &region) {
  ByteReader in(directory);
  PspDirectoryHeader header;
  if (!in.At(0, header) || header.Cookie != kPspDirectoryCookie || header.Count > kPspDirectoryMaxEntries) return EFI_VOLUME_CORRUPTED;
  const UINTN length = sizeof header + UINTN(header.Count) * sizeof(PspDirectoryEntry);
  std::span<const UINT8> covered;
  // Bytes fails when the count claims more entries than the span holds, which also covers a copy
  // cut short at the flash's end.
  if (!in.Bytes(kChecksumStart, length - kChecksumStart, covered) || PspDirectoryChecksum(covered) != header.Checksum)
    return EFI_VOLUME_CORRUPTED;
  for (UINT32 i = 0; i < header.Count; ++i) {
    PspDirectoryEntry entry;
    if (!in.At(sizeof header + UINT64(i) * sizeof entry, entry)) return EFI_VOLUME_CORRUPTED;
    if (entry.Type != type) continue;
    // The first entry of the type decides: if its region is bad, later entries of that type are
    // not tried.
    if (entry.Size == 0 || !InsideFlash(entry.Location, entry.Size)) return EFI_NOT_FOUND;
    region = PspRegion{entry.Location, entry.Size};
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PspDirectoryFindEntry(UINT8 type, PspRegion &region) {
  if (MmioRead32(kEmbeddedFirmwareStructureAddress) != kEmbeddedFirmwareSignature) return EFI_NOT_FOUND;
  const UINT64 directory = MmioRead32(kEmbeddedFirmwareStructureAddress + kEmbeddedFirmwarePspDirectoryOffset);
  if (!InsideFlash(directory, sizeof(PspDirectoryHeader))) return EFI_NOT_FOUND;
  // As much of the directory as its largest form could take, within the flash.
  const UINT64 room = kPspFlashSize - (directory - kPspFlashBase);
  const UINTN bytes = room < kMaxDirectoryBytes ? static_cast<UINTN>(room) : kMaxDirectoryBytes;
  UINT8 copy[kMaxDirectoryBytes];
  for (UINTN at = 0; at < bytes; at += 4) {
    const UINT32 word = MmioRead32(directory + at);
    // Stores the low byte first, and the second test keeps the last word from running past the end
    // of the copy.
    for (UINTN b = 0; b < 4 && at + b < bytes; ++b) copy[at + b] = static_cast<UINT8>(word >> (8 * b));
  }
  return PspDirectoryFindInBytes(std::span<const UINT8>(copy, bytes), type, region);
}
