/*
 * Decides which of two stored areas is current, checks and builds the volume and file headers in
 * front of a store, and finds a defaults image inside a firmware volume. AreaStoredState reduces
 * an area's header bytes to one state byte by way of ParseAreaHeader, and ChooseCurrentArea takes
 * two such bytes. MakeFreshAreaHeader writes the layout without an extended header, which
 * ParseAreaHeader accepts for the same area size. The functions share no state, and every
 * multi-byte field is read at a fixed offset through ByteReader.
 */
#include "variables/nvram_area.h"

#include <cstring>

#include "variables/byte_reader.h"

namespace variables {

// Main is the default: backup wins only when it is usable and main is unusable, deleted or alone
// in being marked for update. Two unusable areas also give main, so the caller gets an answer even
// when neither holds a store.
Area ChooseCurrentArea(UINT8 mainStored, UINT8 backupStored) {
  const UINT8 m = LogicalState(mainStored), b = LogicalState(backupStored);
  const bool mUsable = StateUsable(m), bUsable = StateUsable(b);
  if (!mUsable || !bUsable) return (bUsable && !mUsable) ? Area::Backup : Area::Main;
  // Backup is tested first, so two deleted areas still resolve to main.
  if (b & kFileDeleted) return Area::Main;
  if (m & kFileDeleted) return Area::Backup;
  if (m & kFileMarkedForUpdate) return (b & kFileMarkedForUpdate) ? Area::Main : Area::Backup;
  return Area::Main;
}

// Fills out only on success, so a caller's earlier value survives a failed parse. The volume
// length must equal areaSize exactly.
bool ParseAreaHeader(std::span<const UINT8> head, UINT64 areaSize, AreaHeader &out) {
  ByteReader in(head);
  UINT32 signature = 0;
  UINT16 headerLength = 0, extOffset = 0;
  AreaHeader h;
  if (!in.U64(32, h.fvLength) || !in.U32(40, signature) || !in.U16(48, headerLength) || !in.U16(52, extOffset))
    return false;
  if (signature != kFvSignature || headerLength != kFvHeaderLength || h.fvLength != areaSize) return false;
  UINT64 fileOffset = kFvHeaderLength;
  if (extOffset != 0) {
    UINT32 extSize = 0;
    // The bounds keep the file header near the start: at most 212 + 160 = 372, rounded up to 376,
    // so a short head is enough to parse any accepted area.
    if (extOffset < 72 || extOffset > 212 || !in.U32(UINT64(extOffset) + 16, extSize)) return false;
    if (extSize < 20 || extSize > 160) return false;
    // Files start on 8-byte boundaries: an extended header at 72 of 20 bytes ends at 92, and the
    // file header follows at 96.
    fileOffset = (UINT64(extOffset) + extSize + 7) & ~UINT64(7);
  }
  if (!in.U8(fileOffset + kFfsStateOffset, h.storedState)) return false;
  h.fileHeaderOffset = UINT32(fileOffset);
  h.headerSize = UINT32(fileOffset + kFfsHeaderLength);
  // The store needs room for at least its header and the GUID table's first slot.
  if (h.headerSize + 16 > areaSize) return false;
  out = h;
  return true;
}

// A header that does not parse yields 0xFF, the value an erased state byte reads as.
UINT8 AreaStoredState(std::span<const UINT8> head, UINT64 areaSize) {
  AreaHeader h;
  return ParseAreaHeader(head, areaSize, h) ? h.storedState : 0xFF;
}

// The image must hold at least both headers, as no length is checked here. Bytes after the file
// header are left as they are.
void MakeFreshAreaHeader(std::span<UINT8> image, UINT64 areaSize, UINT8 storedState) {
  UINT8 *fv = image.data();
  std::memset(fv, 0, kFvHeaderLength);
  std::memcpy(fv + 16, &kEfiFirmwareFileSystem2Guid, sizeof(EFI_GUID));
  StoreU64(fv + 32, areaSize);
  StoreU32(fv + 40, kFvSignature);
  // Readable, writable, sticky write, memory mapped, erase polarity 1.
  StoreU32(fv + 44, 0x00000E36);
  StoreU16(fv + 48, kFvHeaderLength);
  StoreU16(fv + 52, 0);
  fv[55] = 2;  // revision
  // A size that is no multiple of 4 KiB is described as one block: 0x20000 gives 32 blocks of
  // 0x1000, 0x1800 gives one of 0x1800.
  const UINT32 block = (areaSize % 0x1000 == 0) ? 0x1000 : UINT32(areaSize);
  StoreU32(fv + 56, UINT32(areaSize / block));
  StoreU32(fv + 60, block);
  // fv + 64: the block map's terminating zero entry.
  UINT16 sum = 0;
  // The checksum field is still zero from the memset, so storing the negated sum makes all 16-bit
  // words add up to 0.
  for (UINT32 i = 0; i < kFvHeaderLength; i += 2) sum = UINT16(sum + (fv[i] | (fv[i + 1] << 8)));
  StoreU16(fv + 50, UINT16(0x10000 - sum));

  UINT8 *file = fv + kFvHeaderLength;
  std::memcpy(file, &kNvramAreaFileGuid, sizeof(EFI_GUID));
  file[18] = kFfsTypeRaw;
  file[19] = 0;  // no file checksum: the records change under it
  const UINT64 fileSize = areaSize - kFvHeaderLength;
  StoreU24(file + 20, fileSize > 0xFFFFFF ? 0xFFFFFF : UINT32(fileSize));
  // Header checksum: the header sums to 0 with State and the file checksum counted as 0.
  file[16] = 0;
  file[17] = 0;
  file[23] = 0;
  UINT8 headerSum = 0;
  for (UINT32 i = 0; i < kFfsHeaderLength; ++i) headerSum = UINT8(headerSum + file[i]);
  file[16] = UINT8(0x100 - headerSum);
  file[17] = 0xAA;  // the fixed file checksum of a file without FFS_ATTRIB_CHECKSUM
  // Stored after the checksum was taken without it, so the state can later change in place while
  // the header checksum stays valid.
  file[23] = storedState;
}

EFI_STATUS ParseNvramHobData(std::span<const UINT8> data, NvramHobData &out) {
  ByteReader in(data);
  NvramHobData hob;
  if (!in.U64(0, hob.mainAddress) || !in.U64(8, hob.backupAddress) || !in.U32(16, hob.areaSize) ||
      !in.U32(24, hob.modeFlags))
    return EFI_INVALID_PARAMETER;
  // A zero backup address is accepted; only the main address and the size are required.
  if (hob.mainAddress == 0 || hob.areaSize == 0) return EFI_INVALID_PARAMETER;
  out = hob;
  return EFI_SUCCESS;
}

namespace {

// Sections of one FFS file's data: 4-byte aligned, each with a 24-bit size (0xFFFFFF: a 32-bit
// extended size follows).
EFI_STATUS FindRawSection(const ByteReader &in, UINT64 begin, UINT64 end, std::span<const UINT8> &image) {
  UINT64 at = begin;
  while (at < end && end - at >= 4) {
    UINT32 size = 0;
    UINT8 type = 0;
    in.U24(at, size);
    in.U8(at + 3, type);
    UINT64 headerLength = 4;
    UINT64 sectionSize = size;
    if (size == 0xFFFFFF) {
      UINT32 extended = 0;
      if (!in.U32(at + 4, extended)) return EFI_NOT_FOUND;
      headerLength = 8;
      sectionSize = extended;
    }
    // A size below the header length would stall the walk, and one past end would leave the file.
    if (sectionSize < headerLength || sectionSize > end - at) return EFI_VOLUME_CORRUPTED;
    if (type == kSectionTypeRaw) {
      if (!in.Bytes(at + headerLength, sectionSize - headerLength, image)) return EFI_VOLUME_CORRUPTED;
      return EFI_SUCCESS;
    }
    // The padding after the last section may carry at past end, which is why the loop tests at <
    // end before it subtracts.
    at += (sectionSize + 3) & ~UINT64(3);
  }
  return EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS FindDefaultsImage(std::span<const UINT8> volume, std::span<const UINT8> &image) {
  ByteReader in(volume);
  UINT64 fvLength = 0;
  UINT32 signature = 0;
  UINT16 headerLength = 0, extOffset = 0;
  if (!in.U64(32, fvLength) || !in.U32(40, signature) || !in.U16(48, headerLength) || !in.U16(52, extOffset))
    return EFI_VOLUME_CORRUPTED;
  // Unlike an area header, a longer header and a volume shorter than its buffer are accepted here.
  if (signature != kFvSignature || headerLength < kFvHeaderLength || fvLength > volume.size())
    return EFI_VOLUME_CORRUPTED;
  UINT64 at = headerLength;
  if (extOffset != 0) {
    UINT32 extSize = 0;
    if (!in.U32(UINT64(extOffset) + 16, extSize)) return EFI_VOLUME_CORRUPTED;
    at = UINT64(extOffset) + extSize;
  }
  const UINT64 end = fvLength;
  while (true) {
    at = (at + 7) & ~UINT64(7);
    // With a whole file header known to lie before end, the size, attribute and name reads below
    // need no result check.
    if (at >= end || end - at < kFfsHeaderLength) return EFI_NOT_FOUND;
    if (in.Erased(at, kFfsHeaderLength)) return EFI_NOT_FOUND;
    UINT32 size = 0;
    UINT8 attributes = 0;
    in.U24(at + 20, size);
    in.U8(at + 19, attributes);
    UINT64 headerLength2 = kFfsHeaderLength;
    UINT64 fileSize = size;
    if (attributes & 0x01) {  // large file: a 64-bit size follows the header
      if (!in.U64(at + kFfsHeaderLength, fileSize)) return EFI_VOLUME_CORRUPTED;
      headerLength2 = kFfsHeaderLength + 8;
    }
    if (fileSize < headerLength2 || fileSize > end - at) return EFI_VOLUME_CORRUPTED;
    EFI_GUID name;
    in.Guid(at, name);
    // The first file with this name decides: if it has no raw section, later files are not
    // searched.
    if (name == kNvramDefaultsFileGuid) return FindRawSection(in, at + headerLength2, at + fileSize, image);
    at += fileSize;
  }
}

}  // namespace variables
