/*
 * The CHAR16 and CHAR8 string functions share the templates at the top, so a change to one of
 * those alters both families. Bounded copies validate their arguments, measure the source, test
 * for room and overlap, and write last, which is what keeps the destination intact on an error.
 * Below them come GUID, unaligned and checksum helpers, and the ByteReader methods, which depend
 * on Take to check and advance the cursor before data is fetched.
 */
#include "lib/base_lib.h"

namespace {

// Tests the bound before the character, so string[maxSize] is never read. A result equal to
// maxSize means no terminator was found, which the copying functions take as the sign of a string
// that is too long.
template <typename Char>
UINTN LengthBounded(const Char *string, UINTN maxSize) {
  if (string == nullptr) return 0;
  UINTN length = 0;
  while (length < maxSize && string[length] != 0) ++length;
  return length;
}

template <typename Char>
UINTN Length(const Char *string) {
  return LengthBounded(string, kMaxUintn);
}

// Characters are compared as unsigned, so 0xE9 sorts after 'z' even where the character type is
// signed. With a nonzero length, NULL sorts before every string, an empty one included. Otherwise
// the result is the difference at the first mismatch: "ab" against "abc" gives 0 - 0x63 = -99.
template <typename Char>
INTN Compare(const Char *first, const Char *second, UINTN length) {
  if (first == second || length == 0) return 0;
  if (first == nullptr || second == nullptr) return first == nullptr ? -1 : 1;
  using Unsigned = std::make_unsigned_t<Char>;
  for (UINTN i = 0; i < length; ++i) {
    auto a = static_cast<Unsigned>(first[i]);
    auto b = static_cast<Unsigned>(second[i]);
    if (a != b || a == 0) return static_cast<INTN>(a) - static_cast<INTN>(b);
  }
  return 0;
}

// Whether [a, a + aBytes) and [b, b + bBytes) share a byte.
bool Overlap(const void *a, UINTN aBytes, const void *b, UINTN bBytes) {
  auto x = reinterpret_cast<UINTN>(a);
  auto y = reinterpret_cast<UINTN>(b);
  // Subtracting the lower address from the higher avoids computing an end address that could wrap.
  // With a at 0x100 for 16 bytes, b at 0x10F overlaps (0xF < 16) and b at 0x110 does not.
  return x < y ? y - x < aBytes : x - y < bBytes;
}

// The upper limit on destMax also keeps destMax * sizeof(Char) in the overlap tests from
// overflowing.
bool DestinationValid(const void *destination, UINTN destMax) {
  return destination != nullptr && destMax != 0 && destMax <= kMaxStringLength;
}

template <typename Char>
EFI_STATUS CopyBounded(Char *destination, UINTN destMax, const Char *source, UINTN length) {
  if (!DestinationValid(destination, destMax) || source == nullptr || length > kMaxStringLength) return EFI_INVALID_PARAMETER;
  // With destMax 4, "abc" measures 3 and fits, while "abcd" measures 4 and leaves no place for the
  // terminator. With length 3 the same "abcd" is cut to "abc" and succeeds.
  UINTN sourceLength = LengthBounded(source, destMax < length ? destMax : length);
  // With length below destMax the copy always fits; otherwise the whole source must.
  if (length >= destMax && sourceLength >= destMax) return EFI_BUFFER_TOO_SMALL;
  // The whole destination buffer counts, not just the part written, so a source lying in its
  // unused tail is refused too.
  if (Overlap(destination, destMax * sizeof(Char), source, (sourceLength + 1) * sizeof(Char))) return EFI_ACCESS_DENIED;
  for (UINTN i = 0; i < sourceLength; ++i) destination[i] = source[i];
  destination[sourceLength] = 0;
  return EFI_SUCCESS;
}

template <typename Char>
EFI_STATUS CatBounded(Char *destination, UINTN destMax, const Char *source, UINTN length) {
  if (!DestinationValid(destination, destMax) || source == nullptr || length > kMaxStringLength) return EFI_INVALID_PARAMETER;
  UINTN destLength = LengthBounded(destination, destMax);
  // Includes the place of the terminator, so it is 0 only when destination has none within
  // destMax. With destMax 8 and "abc" in place it is 5: four more characters fit, five do not.
  UINTN room = destMax - destLength;
  if (room == 0) return EFI_BAD_BUFFER_SIZE;
  UINTN sourceLength = LengthBounded(source, room < length ? room : length);
  if (length >= room && sourceLength >= room) return EFI_BUFFER_TOO_SMALL;
  if (Overlap(destination, destMax * sizeof(Char), source, (sourceLength + 1) * sizeof(Char))) return EFI_ACCESS_DENIED;
  for (UINTN i = 0; i < sourceLength; ++i) destination[destLength + i] = source[i];
  destination[destLength + sourceLength] = 0;
  return EFI_SUCCESS;
}

template <typename Char>
int DigitValue(Char c, UINTN radix) {
  int value;
  if (c >= '0' && c <= '9')
    value = c - '0';
  else if (c >= 'a' && c <= 'f')
    value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    value = c - 'A' + 10;
  else
    return -1;
  return static_cast<UINTN>(value) < radix ? value : -1;
}

template <typename Char>
UINTN ToUintn(const Char *string, UINTN radix) {
  if (string == nullptr) return 0;
  while (*string == ' ' || *string == '\t') ++string;
  bool zero = false;
  while (*string == '0') {
    ++string;
    zero = true;
  }
  // The x counts only after a zero: "0x1F" gives 31, but "x1F" stops at once and gives 0. In
  // decimal "0x10" gives 0, as x is no digit.
  if (radix == 16 && zero && (*string == 'x' || *string == 'X')) ++string;
  UINTN value = 0;
  for (int digit; (digit = DigitValue(*string, radix)) >= 0; ++string) {
    // Asks whether value * radix + digit would exceed kMaxUintn, rearranged so that the test
    // itself cannot wrap.
    if (value > (kMaxUintn - static_cast<UINTN>(digit)) / radix) return kMaxUintn;
    value = value * radix + static_cast<UINTN>(digit);
  }
  return value;
}

}  // namespace

UINTN StrLen(const CHAR16 *string) { return Length(string); }
UINTN StrSize(const CHAR16 *string) { return string == nullptr ? 0 : (StrLen(string) + 1) * sizeof(CHAR16); }
UINTN StrnLenS(const CHAR16 *string, UINTN maxSize) { return LengthBounded(string, maxSize); }
UINTN StrnSizeS(const CHAR16 *string, UINTN maxSize) {
  if (string == nullptr) return 0;
  return (LengthBounded(string, maxSize) + 1) * sizeof(CHAR16);
}
INTN StrCmp(const CHAR16 *first, const CHAR16 *second) { return Compare(first, second, kMaxUintn); }
INTN StrnCmp(const CHAR16 *first, const CHAR16 *second, UINTN length) { return Compare(first, second, length); }
// The length passed is never below a valid destMax, so CopyBounded demands that the whole source
// fits and never cuts it.
EFI_STATUS StrCpyS(CHAR16 *destination, UINTN destMax, const CHAR16 *source) {
  return CopyBounded(destination, destMax, source, kMaxStringLength);
}
EFI_STATUS StrnCpyS(CHAR16 *destination, UINTN destMax, const CHAR16 *source, UINTN length) {
  return CopyBounded(destination, destMax, source, length);
}
EFI_STATUS StrCatS(CHAR16 *destination, UINTN destMax, const CHAR16 *source) {
  return CatBounded(destination, destMax, source, kMaxStringLength);
}
EFI_STATUS StrnCatS(CHAR16 *destination, UINTN destMax, const CHAR16 *source, UINTN length) {
  return CatBounded(destination, destMax, source, length);
}
UINTN StrHexToUintn(const CHAR16 *string) { return ToUintn(string, 16); }
UINTN StrDecimalToUintn(const CHAR16 *string) { return ToUintn(string, 10); }

UINTN AsciiStrLen(const CHAR8 *string) { return Length(string); }
UINTN AsciiStrSize(const CHAR8 *string) { return string == nullptr ? 0 : AsciiStrLen(string) + 1; }
UINTN AsciiStrnLenS(const CHAR8 *string, UINTN maxSize) { return LengthBounded(string, maxSize); }
INTN AsciiStrCmp(const CHAR8 *first, const CHAR8 *second) { return Compare(first, second, kMaxUintn); }
INTN AsciiStrnCmp(const CHAR8 *first, const CHAR8 *second, UINTN length) { return Compare(first, second, length); }
EFI_STATUS AsciiStrCpyS(CHAR8 *destination, UINTN destMax, const CHAR8 *source) {
  return CopyBounded(destination, destMax, source, kMaxStringLength);
}
EFI_STATUS AsciiStrnCpyS(CHAR8 *destination, UINTN destMax, const CHAR8 *source, UINTN length) {
  return CopyBounded(destination, destMax, source, length);
}
EFI_STATUS AsciiStrCatS(CHAR8 *destination, UINTN destMax, const CHAR8 *source) {
  return CatBounded(destination, destMax, source, kMaxStringLength);
}
UINTN AsciiStrHexToUintn(const CHAR8 *string) { return ToUintn(string, 16); }
UINTN AsciiStrDecimalToUintn(const CHAR8 *string) { return ToUintn(string, 10); }

EFI_STATUS AsciiStrToUnicodeStrS(const CHAR8 *source, CHAR16 *destination, UINTN destMax) {
  if (!DestinationValid(destination, destMax) || source == nullptr) return EFI_INVALID_PARAMETER;
  UINTN sourceLength = AsciiStrnLenS(source, destMax);
  if (sourceLength >= destMax) return EFI_BUFFER_TOO_SMALL;
  if (Overlap(destination, destMax * sizeof(CHAR16), source, sourceLength + 1)) return EFI_ACCESS_DENIED;
  // The cast through UINT8 prevents sign extension where CHAR8 is signed: 0xE9 becomes 0x00E9, not
  // 0xFFE9.
  for (UINTN i = 0; i < sourceLength; ++i) destination[i] = static_cast<CHAR16>(static_cast<UINT8>(source[i]));
  destination[sourceLength] = 0;
  return EFI_SUCCESS;
}

EFI_STATUS UnicodeStrToAsciiStrS(const CHAR16 *source, CHAR8 *destination, UINTN destMax) {
  if (!DestinationValid(destination, destMax) || source == nullptr) return EFI_INVALID_PARAMETER;
  UINTN sourceLength = StrnLenS(source, destMax);
  if (sourceLength >= destMax) return EFI_BUFFER_TOO_SMALL;
  if (Overlap(destination, destMax, source, (sourceLength + 1) * sizeof(CHAR16))) return EFI_ACCESS_DENIED;
  // Checked in a pass of its own, so that a character above 0xFF late in the string is found
  // before anything is written.
  for (UINTN i = 0; i < sourceLength; ++i)
    if (source[i] > 0xFF) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < sourceLength; ++i) destination[i] = static_cast<CHAR8>(source[i]);
  destination[sourceLength] = 0;
  return EFI_SUCCESS;
}

BOOLEAN CompareGuid(const EFI_GUID *first, const EFI_GUID *second) {
  return std::memcmp(first, second, sizeof(EFI_GUID)) == 0 ? TRUE : FALSE;
}
EFI_GUID *CopyGuid(EFI_GUID *destination, const EFI_GUID *source) {
  std::memmove(destination, source, sizeof(EFI_GUID));
  return destination;
}
BOOLEAN IsZeroGuid(const EFI_GUID *guid) {
  static constexpr EFI_GUID kZero{};
  return CompareGuid(guid, &kZero);
}

namespace {
// memcpy accepts any address, whereas dereferencing a cast pointer would need the alignment of T.
template <typename T>
T LoadUnaligned(const void *buffer) {
  T value;
  std::memcpy(&value, buffer, sizeof(T));
  return value;
}
template <typename T>
T StoreUnaligned(void *buffer, T value) {
  std::memcpy(buffer, &value, sizeof(T));
  return value;
}
}  // namespace

UINT16 ReadUnaligned16(const void *buffer) { return LoadUnaligned<UINT16>(buffer); }
UINT32 ReadUnaligned24(const void *buffer) {
  const auto *bytes = static_cast<const UINT8 *>(buffer);
  return UINT32(bytes[0]) | UINT32(bytes[1]) << 8 | UINT32(bytes[2]) << 16;
}
UINT32 ReadUnaligned32(const void *buffer) { return LoadUnaligned<UINT32>(buffer); }
UINT64 ReadUnaligned64(const void *buffer) { return LoadUnaligned<UINT64>(buffer); }
UINT16 WriteUnaligned16(void *buffer, UINT16 value) { return StoreUnaligned(buffer, value); }
// The top byte of value is dropped: 0x12345678 stores 78 56 34 and returns 0x345678.
UINT32 WriteUnaligned24(void *buffer, UINT32 value) {
  auto *bytes = static_cast<UINT8 *>(buffer);
  bytes[0] = static_cast<UINT8>(value);
  bytes[1] = static_cast<UINT8>(value >> 8);
  bytes[2] = static_cast<UINT8>(value >> 16);
  return value & 0xFFFFFF;
}
UINT32 WriteUnaligned32(void *buffer, UINT32 value) { return StoreUnaligned(buffer, value); }
UINT64 WriteUnaligned64(void *buffer, UINT64 value) { return StoreUnaligned(buffer, value); }

UINT8 CalculateSum8(const UINT8 *buffer, UINTN length) {
  UINT8 sum = 0;
  for (UINTN i = 0; i < length; ++i) sum = static_cast<UINT8>(sum + buffer[i]);
  return sum;
}
UINT8 CalculateCheckSum8(const UINT8 *buffer, UINTN length) {
  // A sum of 0x34 gives 0xCC; a sum of 0 gives 0x100, which the cast cuts to 0.
  return static_cast<UINT8>(0x100 - CalculateSum8(buffer, length));
}
UINT16 CalculateSum16(const UINT16 *buffer, UINTN length) {
  UINT16 sum = 0;
  const auto *bytes = reinterpret_cast<const UINT8 *>(buffer);
  // Both bytes of each pair must lie inside length, so an odd last byte is left out of the sum.
  for (UINTN i = 0; i + 1 < length; i += 2) sum = static_cast<UINT16>(sum + ReadUnaligned16(bytes + i));
  return sum;
}

bool ByteReader::ReadU24(UINT32 &out) {
  if (!Take(3)) return false;
  // Take has already moved the cursor, so the three bytes it granted start at offset_ - 3.
  out = ReadUnaligned24(data_.data() + offset_ - 3);
  return true;
}

bool ByteReader::ReadBytes(std::span<UINT8> out) {
  if (!Take(out.size())) return false;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), data_.data() + offset_ - out.size(), out.size());
  return true;
}

bool ByteReader::ReadSpan(UINTN size, std::span<const UINT8> &out) {
  if (!Take(size)) return false;
  out = data_.subspan(offset_ - size, size);
  return true;
}

// When the bytes are missing, ReadSpan fails this reader, and the returned one is failed
// explicitly because a default reader is merely empty and would still report Ok. After success the
// two are independent: a failed read inside the part does not mark this reader, so both need
// testing.
ByteReader ByteReader::Sub(UINTN size) {
  std::span<const UINT8> part;
  if (!ReadSpan(size, part)) {
    ByteReader failed;
    failed.Fail();
    return failed;
  }
  return ByteReader(part);
}

bool ByteReader::Seek(UINTN offset) {
  // Seeking does not revive a failed reader. An offset equal to the size is accepted and leaves
  // nothing to read.
  if (failed_ || offset > data_.size()) {
    failed_ = true;
    return false;
  }
  offset_ = offset;
  return true;
}
