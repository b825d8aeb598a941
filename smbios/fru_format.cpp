/*
 * Turns raw FRU bytes into area offsets, field texts and the system UUID, without keeping any
 * state. A caller takes an area's offset from the common header, cuts out that area and asks for
 * fields by index; each lookup walks the type/length bytes from the first field again. The
 * multi-record list is walked separately, each record being checked before its length is used to
 * reach the next.
 */
#include "smbios/fru_format.h"

#include <algorithm>

namespace smbios {

bool FruChecksumOk(std::span<const UINT8> bytes) {
  UINT8 sum = 0;
  for (UINT8 b : bytes) sum = static_cast<UINT8>(sum + b);
  return sum == 0;
}

bool ParseFruCommonHeader(std::span<const UINT8> bytes, FruCommonHeader *header) {
  if (bytes.size() < kFruHeaderSize || header == nullptr || !FruChecksumOk(bytes.first(kFruHeaderSize))) return false;
  // The header stores offsets in units of 8 bytes, so a stored 3 means byte 24 and a stored 0
  // stays 0, the mark of an absent area.
  header->chassisArea = static_cast<UINTN>(bytes[2]) * 8;
  header->boardArea = static_cast<UINTN>(bytes[3]) * 8;
  header->productArea = static_cast<UINTN>(bytes[4]) * 8;
  header->multiRecordArea = static_cast<UINTN>(bytes[5]) * 8;
  return true;
}

void DecodeFruField(UINT8 type, std::span<const UINT8> data, FruText *out) {
  *out = FruText{};
  if (type == kFruTypeBinary || type == kFruTypeBcdPlus) {
    out->status = EFI_UNSUPPORTED;
    return;
  }
  UINTN n = 0;
  if (type == kFruType6BitAscii) {
    // Four characters from every three bytes, six bits each, least significant first; a
    // remainder of r bytes gives r more characters.
    const UINTN chars = data.size() / 3 * 4 + data.size() % 3;
    // Character i starts at bit 6 * i. For i = 1 that is bit 6: byte 0, shift 6, two bits from
    // byte 0 and four from byte 1.
    for (UINTN i = 0; i < chars && n < kFruMaxFieldText; ++i) {
      const UINTN bit = i * 6, byte = bit / 8, shift = bit % 8;
      UINT32 v = data[byte];
      // The last byte has no successor; its missing high bits read as 0.
      if (byte + 1 < data.size()) v |= static_cast<UINT32>(data[byte + 1]) << 8;
      out->text[n++] = static_cast<CHAR8>(((v >> shift) & 0x3F) + 0x20);
    }
  } else {
    // 8-bit text ends at a zero byte: what follows could not be a string of the record.
    for (UINT8 b : data) {
      if (b == 0 || n == kFruMaxFieldText) break;
      out->text[n++] = static_cast<CHAR8>(b);
    }
  }
  out->text[n] = 0;
  out->length = n;
  out->status = EFI_SUCCESS;
}

EFI_STATUS FruAreaField(std::span<const UINT8> area, UINTN firstField, UINTN index, FruText *out) {
  *out = FruText{};
  UINTN at = firstField;
  for (UINTN i = 0;; ++i) {
    // The end mark is tested before decoding, since 0xC1 would otherwise read as an 8-bit text of
    // length 1. The status is EFI_NOT_FOUND already from the reset above.
    if (at >= area.size() || area[at] == kFruEndOfFields) return EFI_NOT_FOUND;
    const UINT8 typeLength = area[at];
    const UINTN length = typeLength & 0x3F;
    // `at` is below the area's size here, so the subtraction cannot wrap.
    if (length > area.size() - at - 1) {
      out->status = EFI_VOLUME_CORRUPTED;
      return EFI_NOT_FOUND;
    }
    if (i == index) {
      DecodeFruField(static_cast<UINT8>(typeLength >> 6), area.subspan(at + 1, length), out);
      return out->status;
    }
    at += 1 + length;
  }
}

bool FruRecordAt(std::span<const UINT8> bytes, UINTN offset, FruRecord *record) {
  // The offset is compared first so that the subtraction cannot wrap.
  if (offset > bytes.size() || bytes.size() - offset < kFruMultiRecordHeaderSize) return false;
  auto header = bytes.subspan(offset, kFruMultiRecordHeaderSize);
  if (!FruChecksumOk(header)) return false;
  const UINTN length = header[2];
  if (length > bytes.size() - offset - kFruMultiRecordHeaderSize) return false;
  auto data = bytes.subspan(offset + kFruMultiRecordHeaderSize, length);
  // The sum starts from the header's data checksum byte, so intact data brings it to 0.
  UINT8 sum = header[3];
  for (UINT8 b : data) sum = static_cast<UINT8>(sum + b);
  if (sum != 0) return false;
  *record = FruRecord{header[0], (header[1] & 0x80) != 0, data};
  return true;
}

bool FindFruSystemUuid(std::span<const UINT8> bytes, UINT8 (&uuid)[16]) {
  constexpr UINT8 kManagementAccess = 3, kSystemUniqueId = 7;
  UINTN offset = 0;
  for (UINTN n = 0; n < kFruMaxRecords; ++n) {
    FruRecord record{};
    // A record that fails its checks ends the search, because the next one's position depends on
    // its length.
    if (!FruRecordAt(bytes, offset, &record)) return false;
    // 17 bytes are the sub-type and the 16 UUID bytes, which are copied in stored order.
    if (record.type == kManagementAccess && record.data.size() == 17 && record.data[0] == kSystemUniqueId) {
      std::copy_n(record.data.begin() + 1, 16, uuid);
      return true;
    }
    if (record.last) return false;
    offset += kFruMultiRecordHeaderSize + record.data.size();
  }
  return false;
}

}  // namespace smbios
