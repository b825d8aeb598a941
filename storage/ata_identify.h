// The one reader of an ATA IDENTIFY DEVICE answer for every storage driver: words and bits, the
// ASCII strings with the two bytes of each word exchanged, the security feature set, the erase
// time estimates, capacity, sector size and transfer limits. The 512 bytes come from a drive and
// are read as outside input: every word through the bounded reader, every value that sizes
// something checked before use, and a buffer of the wrong size reads as all zero.
#pragma once

#include <span>

#include "uefi/base.h"

namespace storage {

inline constexpr UINTN kIdentifySize = 512;

// The model and serial fields: words 27-46 and 10-19.
inline constexpr UINTN kModelFirstWord = 27, kModelWords = 20;
inline constexpr UINTN kSerialFirstWord = 10, kSerialWords = 10;

class AtaIdentify {
 public:
  AtaIdentify() = default;
  // Anything but exactly 512 bytes gives a reader whose every word is 0.
  explicit AtaIdentify(std::span<const UINT8> data);
  explicit AtaIdentify(const UINT8 *data) : AtaIdentify(std::span<const UINT8>(data, data != nullptr ? kIdentifySize : 0)) {}

  bool Valid() const { return valid_; }
  UINT16 Word(UINTN index) const;
  bool Bit(UINTN word, UINTN bit) const { return bit < 16 && (Word(word) >> bit & 1) != 0; }

  // Words [first, first + count) as text, the two bytes of each word exchanged, up to the first
  // NUL, trailing blanks removed; with allBlanks every blank is removed. Written into out
  // (outSize bytes with the terminator, cut to fit); the characters written.
  UINTN Text(UINTN first, UINTN count, CHAR8 *out, UINTN outSize, bool allBlanks = false) const;
  UINTN Model(CHAR8 *out, UINTN outSize) const { return Text(kModelFirstWord, kModelWords, out, outSize); }
  // The serial number with every blank removed, as the drive-security page shows it.
  UINTN Serial(CHAR8 *out, UINTN outSize) const { return Text(kSerialFirstWord, kSerialWords, out, outSize, true); }

  // The security feature set, word 128.
  bool SecuritySupported() const { return Bit(128, 0); }
  bool SecurityEnabled() const { return Bit(128, 1); }
  bool SecurityLocked() const { return Bit(128, 2); }
  bool SecurityFrozen() const { return Bit(128, 3); }
  bool SecurityCountExpired() const { return Bit(128, 4); }
  bool EnhancedEraseSupported() const { return Bit(128, 5); }
  bool MaximumSecurityLevel() const { return Bit(128, 8); }
  // Minutes of SECURITY ERASE UNIT (word 89) and of the enhanced form (word 90); 0: not given.
  UINT32 EraseTimeMinutes() const { return EraseMinutes(Word(89)); }
  UINT32 EnhancedEraseTimeMinutes() const { return EraseMinutes(Word(90)); }
  // One rule for both words: bit 15 set, the time is bits 14:0; clear, bits 7:0; in units of
  // 2 minutes.
  static UINT32 EraseMinutes(UINT16 word) { return ((word & 0x8000) ? (word & 0x7FFFu) : (word & 0xFFu)) * 2; }
  // Word 92, when the drive reports one (neither 0 nor 0xFFFF).
  bool MasterPasswordRevision(UINT16 *revision) const;

  // The Trusted Computing feature set: word 48 bit 0, counted only when bits 15:14 read 01.
  bool TrustedComputingSupported() const { return (Word(48) & 0xC000) == 0x4000 && Bit(48, 0); }
  // Software Settings Preservation: words 78 and 79 bit 6.
  bool SspSupported() const { return Word(78) != 0xFFFF && Bit(78, 6); }
  bool SspEnabled() const { return Word(79) != 0xFFFF && Bit(79, 6); }

  // 48-bit addressing: word 83 bits 15:14 read 01 and bit 10 set.
  bool Lba48Supported() const { return (Word(83) & 0xC400) == 0x4400; }
  // Sectors: words 100-103 with 48-bit addressing, else words 60-61.
  UINT64 Capacity() const;
  // Bytes per logical sector: 512, or words 117-118 (in words) when word 106 bits 15:14 read 01
  // and bit 12 is set. A size outside 512-65536 bytes is EFI_DEVICE_ERROR and *bytes stays 512.
  EFI_STATUS LogicalSectorSize(UINT32 *bytes) const;
  // The most sectors one command moves: 0x10000 for a 48-bit drive whose 48-bit capacity is at
  // least 0x10000000 sectors, else 0x100.
  UINT32 MaxSectorCount() const;

 private:
  UINT8 bytes_[kIdentifySize] = {};
  bool valid_ = false;
};

}  // namespace storage
