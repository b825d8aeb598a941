// Strings, GUIDs, unaligned access and checksums for driver code, and the one bounded reader that
// every parser of outside input reads through.
//
// The "S" string functions never write past destMax characters and report, instead of
// overrunning: EFI_INVALID_PARAMETER (NULL pointer, destMax 0 or above kMaxStringLength),
// EFI_BUFFER_TOO_SMALL (the result and its terminator do not fit), EFI_BAD_BUFFER_SIZE (the
// destination of a concatenation holds no terminator within destMax), EFI_ACCESS_DENIED (source
// and destination overlap). On any error the destination is left as it was.
#pragma once

#include <cstring>
#include <span>
#include <type_traits>

#include "uefi/base.h"

// The longest string, in characters, the bounded functions accept.
inline constexpr UINTN kMaxStringLength = 0x100000;
inline constexpr UINTN kMaxUintn = ~UINTN{0};

// ---- UCS-2 strings --------------------------------------------------------------------------

UINTN StrLen(const CHAR16 *string);                  // 0 for NULL
UINTN StrSize(const CHAR16 *string);                 // bytes with the terminator; 0 for NULL
UINTN StrnLenS(const CHAR16 *string, UINTN maxSize);  // at most maxSize; 0 for NULL
UINTN StrnSizeS(const CHAR16 *string, UINTN maxSize);  // (StrnLenS + 1) * 2, capped at maxSize + 1 chars
INTN StrCmp(const CHAR16 *first, const CHAR16 *second);
INTN StrnCmp(const CHAR16 *first, const CHAR16 *second, UINTN length);
EFI_STATUS StrCpyS(CHAR16 *destination, UINTN destMax, const CHAR16 *source);
EFI_STATUS StrnCpyS(CHAR16 *destination, UINTN destMax, const CHAR16 *source, UINTN length);
EFI_STATUS StrCatS(CHAR16 *destination, UINTN destMax, const CHAR16 *source);
EFI_STATUS StrnCatS(CHAR16 *destination, UINTN destMax, const CHAR16 *source, UINTN length);
// Leading blanks, then leading zeros and an optional "0x"; stops at the first non-digit.
// A value that does not fit gives kMaxUintn.
UINTN StrHexToUintn(const CHAR16 *string);
UINTN StrDecimalToUintn(const CHAR16 *string);

// ---- ASCII strings --------------------------------------------------------------------------

UINTN AsciiStrLen(const CHAR8 *string);
UINTN AsciiStrSize(const CHAR8 *string);
UINTN AsciiStrnLenS(const CHAR8 *string, UINTN maxSize);
INTN AsciiStrCmp(const CHAR8 *first, const CHAR8 *second);
INTN AsciiStrnCmp(const CHAR8 *first, const CHAR8 *second, UINTN length);
EFI_STATUS AsciiStrCpyS(CHAR8 *destination, UINTN destMax, const CHAR8 *source);
EFI_STATUS AsciiStrnCpyS(CHAR8 *destination, UINTN destMax, const CHAR8 *source, UINTN length);
EFI_STATUS AsciiStrCatS(CHAR8 *destination, UINTN destMax, const CHAR8 *source);
UINTN AsciiStrHexToUintn(const CHAR8 *string);
UINTN AsciiStrDecimalToUintn(const CHAR8 *string);

// destMax counts destination characters. A UCS-2 character above 0xFF has no ASCII form:
// EFI_INVALID_PARAMETER and nothing written.
EFI_STATUS AsciiStrToUnicodeStrS(const CHAR8 *source, CHAR16 *destination, UINTN destMax);
EFI_STATUS UnicodeStrToAsciiStrS(const CHAR16 *source, CHAR8 *destination, UINTN destMax);

// ---- Memory and GUIDs -----------------------------------------------------------------------

inline void *CopyMem(void *destination, const void *source, UINTN length) {
  return length != 0 ? std::memmove(destination, source, length) : destination;
}
inline void *SetMem(void *buffer, UINTN length, UINT8 value) {
  return length != 0 ? std::memset(buffer, value, length) : buffer;
}
inline void *ZeroMem(void *buffer, UINTN length) { return SetMem(buffer, length, 0); }
inline INTN CompareMem(const void *first, const void *second, UINTN length) {
  return length != 0 ? std::memcmp(first, second, length) : 0;
}

BOOLEAN CompareGuid(const EFI_GUID *first, const EFI_GUID *second);
EFI_GUID *CopyGuid(EFI_GUID *destination, const EFI_GUID *source);
BOOLEAN IsZeroGuid(const EFI_GUID *guid);

UINT16 ReadUnaligned16(const void *buffer);
UINT32 ReadUnaligned24(const void *buffer);
UINT32 ReadUnaligned32(const void *buffer);
UINT64 ReadUnaligned64(const void *buffer);
UINT16 WriteUnaligned16(void *buffer, UINT16 value);
UINT32 WriteUnaligned24(void *buffer, UINT32 value);
UINT32 WriteUnaligned32(void *buffer, UINT32 value);
UINT64 WriteUnaligned64(void *buffer, UINT64 value);

// The 8-bit sum of the bytes, and the byte that makes the sum 0.
UINT8 CalculateSum8(const UINT8 *buffer, UINTN length);
UINT8 CalculateCheckSum8(const UINT8 *buffer, UINTN length);
UINT16 CalculateSum16(const UINT16 *buffer, UINTN length);  // length in bytes, even

// ---- The bounded reader ---------------------------------------------------------------------

// Reads little-endian values from a span. Every read is checked against what is left; the first
// failed read marks the reader failed and every later read fails too, so a parser may read a whole
// header and test once. A failed read leaves its output untouched.
class ByteReader {
 public:
  constexpr ByteReader() = default;
  constexpr explicit ByteReader(std::span<const UINT8> data) : data_(data) {}
  ByteReader(const void *data, UINTN size) : data_(static_cast<const UINT8 *>(data), size) {}

  template <typename T>
  bool Read(T &out) {
    static_assert(std::is_trivially_copyable_v<T>, "read plain data only");
    if (!Take(sizeof(T))) return false;
    std::memcpy(&out, data_.data() + offset_ - sizeof(T), sizeof(T));
    return true;
  }
  template <typename T>
  bool Peek(T &out) const {
    static_assert(std::is_trivially_copyable_v<T>, "read plain data only");
    if (failed_ || Remaining() < sizeof(T)) return false;
    std::memcpy(&out, data_.data() + offset_, sizeof(T));
    return true;
  }
  bool ReadU24(UINT32 &out);
  // Copies out.size() bytes.
  bool ReadBytes(std::span<UINT8> out);
  bool ReadBytes(void *out, UINTN size) { return ReadBytes(std::span<UINT8>(static_cast<UINT8 *>(out), size)); }
  // A view of the next size bytes, without copying.
  bool ReadSpan(UINTN size, std::span<const UINT8> &out);
  // A reader over the next size bytes; the reader returned is failed when they are not there.
  ByteReader Sub(UINTN size);
  bool Skip(UINTN size) { return Take(size); }
  // Moves to an absolute offset (at most Size()).
  bool Seek(UINTN offset);
  void Fail() { failed_ = true; }

  // Reads at an absolute offset, for formats whose fields are found by offset rather than read in
  // order. They leave the cursor and the failure state alone; each is checked as sizes, so no
  // offset or length can move a read outside the span.
  bool Has(UINT64 offset, UINT64 length) const { return offset <= data_.size() && length <= data_.size() - offset; }
  template <typename T>
  bool At(UINT64 offset, T &out) const {
    static_assert(std::is_trivially_copyable_v<T>, "read plain data only");
    if (!Has(offset, sizeof(T))) return false;
    std::memcpy(&out, data_.data() + offset, sizeof(T));
    return true;
  }
  bool U8(UINT64 offset, UINT8 &out) const { return At(offset, out); }
  bool U16(UINT64 offset, UINT16 &out) const { return At(offset, out); }
  bool U24(UINT64 offset, UINT32 &out) const {
    if (!Has(offset, 3)) return false;
    out = UINT32(data_[offset]) | (UINT32(data_[offset + 1]) << 8) | (UINT32(data_[offset + 2]) << 16);
    return true;
  }
  bool U32(UINT64 offset, UINT32 &out) const { return At(offset, out); }
  bool U64(UINT64 offset, UINT64 &out) const { return At(offset, out); }
  bool Guid(UINT64 offset, EFI_GUID &out) const { return At(offset, out); }
  bool Bytes(UINT64 offset, UINT64 length, std::span<const UINT8> &out) const {
    if (!Has(offset, length)) return false;
    out = data_.subspan(offset, length);
    return true;
  }
  // True when every byte of the range is erased flash (0xFF); false also when it leaves the span.
  bool Erased(UINT64 offset, UINT64 length) const {
    if (!Has(offset, length)) return false;
    for (UINT64 i = 0; i < length; ++i)
      if (data_[offset + i] != 0xFF) return false;
    return true;
  }

  bool Ok() const { return !failed_; }
  UINTN Size() const { return data_.size(); }
  UINTN Offset() const { return offset_; }
  UINTN Remaining() const { return data_.size() - offset_; }
  std::span<const UINT8> Rest() const { return data_.subspan(offset_); }

 private:
  bool Take(UINTN size) {
    if (failed_ || size > Remaining()) {
      failed_ = true;
      return false;
    }
    offset_ += size;
    return true;
  }

  std::span<const UINT8> data_;
  UINTN offset_ = 0;
  bool failed_ = false;
};
