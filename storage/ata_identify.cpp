/*
 * Decodes a 512-byte IDENTIFY DEVICE answer from a private copy, so results outlive the buffer
 * they came from. The constructor sets the valid flag once the copy is complete, and the other
 * methods reach the bytes through Word, which gives 0 without that flag. A bad buffer therefore
 * yields empty text, zero capacity and 512-byte sectors.
 */
#include "storage/ata_identify.h"

#include "lib/base_lib.h"

namespace storage {

AtaIdentify::AtaIdentify(std::span<const UINT8> data) {
  ByteReader in(data);
  if (data.size() != kIdentifySize || !in.ReadBytes(bytes_, kIdentifySize)) return;
  valid_ = true;
}

UINT16 AtaIdentify::Word(UINTN index) const {
  if (!valid_ || index >= kIdentifySize / 2) return 0;
  UINT16 value = 0;
  ByteReader(bytes_, kIdentifySize).U16(index * 2, value);
  return value;
}

UINTN AtaIdentify::Text(UINTN first, UINTN count, CHAR8 *out, UINTN outSize, bool allBlanks) const {
  if (out == nullptr || outSize == 0) return 0;
  out[0] = '\0';
  // Subtracting first from 256, instead of adding count to it, keeps a huge count from wrapping
  // round and passing.
  if (first >= kIdentifySize / 2 || count > kIdentifySize / 2 - first) return 0;
  UINTN length = 0;
  for (UINTN i = 0; i < count * 2; ++i) {
    const UINT16 word = Word(first + i / 2);
    // The first character of each pair is the high byte.
    const CHAR8 c = static_cast<CHAR8>((i % 2 == 0) ? (word >> 8) : (word & 0xFF));
    if (c == '\0') break;
    if (allBlanks && c == ' ') continue;
    // One byte stays free for the terminator; blanks skipped above use no room.
    if (length + 1 >= outSize) break;
    out[length++] = c;
  }
  while (length > 0 && out[length - 1] == ' ') --length;
  out[length] = '\0';
  return length;
}

bool AtaIdentify::MasterPasswordRevision(UINT16 *revision) const {
  const UINT16 word = Word(92);
  if (revision == nullptr || word == 0 || word == 0xFFFF) return false;
  *revision = word;
  return true;
}

UINT64 AtaIdentify::Capacity() const {
  if (Lba48Supported()) {
    const UINT64 sectors = UINT64(Word(100)) | UINT64(Word(101)) << 16 | UINT64(Word(102)) << 32 | UINT64(Word(103)) << 48;
    if (sectors != 0) return sectors;
  }
  return UINT64(Word(60)) | UINT64(Word(61)) << 16;
}

EFI_STATUS AtaIdentify::LogicalSectorSize(UINT32 *bytes) const {
  if (bytes == nullptr) return EFI_INVALID_PARAMETER;
  *bytes = 512;
  const UINT16 word = Word(106);
  if ((word & 0xC000) != 0x4000 || (word & 0x1000) == 0) return EFI_SUCCESS;
  // The field counts 16-bit words: 2048 becomes 4096 bytes. In 64 bits the doubling cannot wrap
  // back into the accepted range.
  const UINT64 size = (UINT64(Word(117)) | UINT64(Word(118)) << 16) * 2;
  if (size < 512 || size > 65536) return EFI_DEVICE_ERROR;
  *bytes = static_cast<UINT32>(size);
  return EFI_SUCCESS;
}

UINT32 AtaIdentify::MaxSectorCount() const {
  const UINT64 sectors48 = UINT64(Word(100)) | UINT64(Word(101)) << 16 | UINT64(Word(102)) << 32 | UINT64(Word(103)) << 48;
  return Lba48Supported() && sectors48 >= 0x10000000 ? 0x10000 : 0x100;
}

}  // namespace storage
