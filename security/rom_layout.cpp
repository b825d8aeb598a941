/*
 * Brings a ROM-layout description from whichever source has it into one block format, and unpacks
 * that into an array of areas. A configuration table or HOB already has the format, while
 * BuildRomLayoutBlock converts a raw firmware section into it. ReadBlockHead checks the head
 * before CopyRomAreas unpacks the records. LoadRomLayout runs the whole sequence and publishes a
 * copy of the block, so a later call can stop at the configuration table. Functions that hand out
 * a buffer clear their outputs first, so a failure after that leaves null and zero.
 */
#include "security/rom_layout.h"

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/hob.h"
#include "uefi/protocol/firmware_volume.h"
#include "uefi/protocol/loaded_image.h"

namespace romlayout {
namespace {

// The head is the 8-byte HOB header, the 16-byte GUID, two 4-byte fields and one 8-byte field, 40
// bytes in all.
constexpr UINTN kBlockVersionOffset = 24;
constexpr UINTN kBlockEntrySizeOffset = 28;
constexpr UINTN kBlockRecordSizeOffset = 32;

// A section too short to hold the signature fails the seek or the read and counts as not matching.
bool HasSignature(std::span<const UINT8> section) {
  UINT32 signature = 0;
  ByteReader in(section);
  return in.Seek(kSectionSignatureOffset) && in.Read(signature) && signature == kRomLayoutSignature;
}

// The section from one volume, or nothing.
EFI_STATUS ReadFromVolume(EFI_HANDLE volume, void **section, UINTN *sectionSize) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL *fv = nullptr;
  // Each failure in here becomes EFI_NOT_FOUND, so the caller can simply go on to the next volume.
  if (volume == nullptr || EFI_ERROR(gBS->HandleProtocol(volume, &kEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<void **>(&fv))) || fv == nullptr)
    return EFI_NOT_FOUND;
  void *buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  // With a null buffer pointer passed in, ReadSection allocates the pool buffer itself.
  if (EFI_ERROR(fv->ReadSection(fv, &kRomLayoutFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID, 0, &buffer, &size, &authentication)) || buffer == nullptr)
    return EFI_NOT_FOUND;
  // The buffer passes to the caller only when the signature matches; otherwise it is freed here.
  if (!HasSignature({static_cast<const UINT8 *>(buffer), size})) {
    FreePool(buffer);
    return EFI_NOT_FOUND;
  }
  *section = buffer;
  *sectionSize = size;
  return EFI_SUCCESS;
}

// The declared length of a block whose head is that of a ROM-layout block with whole records.
bool ReadBlockHead(std::span<const UINT8> head, UINT16 &length) {
  ByteReader in(head);
  EFI_HOB_GENERIC_HEADER header{};
  EFI_GUID name{};
  UINT32 version = 0, entrySize = 0;
  UINT64 recordSize = 0;
  if (!in.Read(header) || !in.Read(name) || !in.Read(version) || !in.Read(entrySize) || !in.Read(recordSize)) return false;
  // The lower bound on HobLength must come before the subtraction, which would go below zero
  // otherwise. A length of 136 is 40 + 2 * 48 and passes; 100 leaves 60, which is not a multiple
  // of 48. Whether that many bytes are present is for the caller to settle.
  if (header.HobType != EFI_HOB_TYPE_GUID_EXTENSION || !(name == kRomLayoutHobGuid) || recordSize != kBlockRecordSize ||
      entrySize < kRomAreaSize || header.HobLength < kBlockHeaderSize || (header.HobLength - kBlockHeaderSize) % kBlockRecordSize != 0)
    return false;
  length = header.HobLength;
  return true;
}

}  // namespace

EFI_STATUS BuildRomLayoutBlock(std::span<const UINT8> section, void **block, UINTN *blockSize) {
  if (block == nullptr || blockSize == nullptr) return EFI_INVALID_PARAMETER;
  *block = nullptr;
  *blockSize = 0;
  ByteReader in(section);
  UINT32 signature = 0, version = 0, entrySize = 0, count = 0;
  if (!in.Seek(kSectionSignatureOffset) || !in.Read(signature) || signature != kRomLayoutSignature) return EFI_NOT_FOUND;
  // These three fields follow the signature at 16 without a gap, which leaves the reader at 32,
  // where the entries begin.
  if (!in.Read(version) || !in.Read(entrySize) || !in.Read(count)) return EFI_VOLUME_CORRUPTED;
  // The 64-bit product cannot wrap. The largest count is 1364, giving a block of 40 + 1364 * 48 =
  // 65512 bytes, which still fits the 16-bit length.
  if (entrySize < kRomAreaSize || count > kMaxRomAreas || UINT64(entrySize) * count > in.Remaining()) return EFI_VOLUME_CORRUPTED;
  const UINTN size = kBlockHeaderSize + UINTN(kBlockRecordSize) * count;
  // Zeroed memory matters here: bytes 4 to 7 of each record are not written below.
  auto *out = static_cast<UINT8 *>(AllocateZeroPool(size));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  const EFI_HOB_GENERIC_HEADER header{EFI_HOB_TYPE_GUID_EXTENSION, UINT16(size), 0};
  CopyMem(out, &header, sizeof(header));
  CopyMem(out + sizeof(header), &kRomLayoutHobGuid, sizeof(EFI_GUID));
  WriteUnaligned32(out + kBlockVersionOffset, version);
  // The records hold what was recorded of each entry, so the block names that size.
  WriteUnaligned32(out + kBlockEntrySizeOffset, kRomAreaSize);
  WriteUnaligned64(out + kBlockRecordSizeOffset, kBlockRecordSize);
  for (UINT32 i = 0; i < count; ++i) {
    UINT8 *record = out + kBlockHeaderSize + UINTN(i) * kBlockRecordSize;
    // Each record begins with its own offset from the start of the block: 40, 88, 136 and so on.
    WriteUnaligned32(record, UINT32(record - out));
    // Entries may be longer than what is kept: of a 56-byte entry 40 bytes are copied and 16
    // skipped. The size check above guarantees that the bytes are there.
    in.ReadBytes(record + kRecordEntryOffset, kRomAreaSize);
    in.Skip(entrySize - kRomAreaSize);
  }
  *block = out;
  *blockSize = size;
  return EFI_SUCCESS;
}

EFI_STATUS RomLayoutBlockSize(std::span<const UINT8> available, UINTN *blockSize) {
  if (blockSize == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 length = 0;
  // The span may be longer than the block, as a HOB with trailing bytes is, but not shorter.
  if (!ReadBlockHead(available, length) || length > available.size()) return EFI_VOLUME_CORRUPTED;
  *blockSize = length;
  return EFI_SUCCESS;
}

EFI_STATUS CopyRomAreas(std::span<const UINT8> block, RomArea **areas, UINTN *count) {
  if (areas == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  *areas = nullptr;
  *count = 0;
  UINTN size = 0;
  EFI_STATUS status = RomLayoutBlockSize(block, &size);
  if (EFI_ERROR(status)) return status;
  const UINTN n = (size - kBlockHeaderSize) / kBlockRecordSize;
  // A block without records is valid: success with a null array and a count of 0.
  if (n == 0) return EFI_SUCCESS;
  auto *out = static_cast<RomArea *>(AllocatePool(n * sizeof(RomArea)));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  // Source records lie 48 bytes apart with the entry at 8, while the output array is packed.
  for (UINTN i = 0; i < n; ++i) CopyMem(&out[i], block.data() + kBlockHeaderSize + i * kBlockRecordSize + kRecordEntryOffset, sizeof(RomArea));
  *areas = out;
  *count = n;
  return EFI_SUCCESS;
}

EFI_STATUS ReadRomLayoutSection(EFI_HANDLE imageHandle, void **section, UINTN *sectionSize) {
  if (section == nullptr || sectionSize == nullptr) return EFI_INVALID_PARAMETER;
  *section = nullptr;
  *sectionSize = 0;
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(imageHandle, &kEfiLoadedImageProtocolGuid, reinterpret_cast<void **>(&loaded))) && loaded != nullptr &&
      !EFI_ERROR(ReadFromVolume(loaded->DeviceHandle, section, sectionSize)))
    return EFI_SUCCESS;
  for (EFI_HANDLE volume : support::ProtocolHandles(kEfiFirmwareVolume2ProtocolGuid))
    if (!EFI_ERROR(ReadFromVolume(volume, section, sectionSize))) return EFI_SUCCESS;
  return EFI_NOT_FOUND;
}

EFI_STATUS LoadRomLayout(EFI_HANDLE imageHandle, RomArea **areas, UINTN *count) {
  if (areas == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  *areas = nullptr;
  *count = 0;
  // A table published earlier is the layout of this boot; its head gives its size.
  if (const auto *table = static_cast<const UINT8 *>(support::FindConfigurationTable(gST, &kRomLayoutHobGuid))) {
    UINT16 length = 0;
    // Nothing tells how long the table is but its own head; a head that is not ours is not read
    // any further.
    if (ReadBlockHead({table, kBlockHeaderSize}, length)) return CopyRomAreas({table, length}, areas, count);
  }
  // Declared out here because block may point into it until both copies below have been made.
  PoolPtr<void> built;
  std::span<const UINT8> block;
  support::HobRef hob;
  if (!EFI_ERROR(support::FindGuidHob(support::HobList(gST), kRomLayoutHobGuid, hob))) {
    UINTN size = 0;
    // A HOB with a bad head leaves block empty, so the section is tried next.
    if (!EFI_ERROR(RomLayoutBlockSize(hob.bytes, &size))) block = hob.bytes.first(size);
  }
  if (block.empty()) {
    void *section = nullptr;
    UINTN sectionSize = 0;
    EFI_STATUS status = ReadRomLayoutSection(imageHandle, &section, &sectionSize);
    if (EFI_ERROR(status)) return EFI_NOT_FOUND;
    PoolPtr<void> ownedSection(section);
    UINTN size = 0;
    status = BuildRomLayoutBlock({static_cast<const UINT8 *>(section), sectionSize}, built.Out(), &size);
    // A malformed table is reported like an absent one; only the lack of memory is passed on.
    if (EFI_ERROR(status)) return status == EFI_OUT_OF_RESOURCES ? status : EFI_NOT_FOUND;
    block = {static_cast<const UINT8 *>(built.Get()), size};
  }
  EFI_STATUS status = CopyRomAreas(block, areas, count);
  if (EFI_ERROR(status)) return status;
  // The caller already has its areas, so a failure to publish does not fail the call. Once
  // installed, the table keeps pointing at this copy, which is therefore freed only when the
  // installation fails. Runtime memory lets it outlive boot services.
  void *published = AllocateRuntimeCopyPool(block.size(), block.data());
  if (published != nullptr && EFI_ERROR(gBS->InstallConfigurationTable(&kRomLayoutHobGuid, published))) FreePool(published);
  return EFI_SUCCESS;
}

}  // namespace romlayout
