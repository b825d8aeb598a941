#include "lib/acpi_aml.h"

#include "lib/base_lib.h"

namespace {

using namespace aml;

constexpr UINT8 kExtOpPrefix = 0x5B;
constexpr UINT8 kDeviceOp = 0x82;
constexpr UINT8 kDualNamePrefix = 0x2E;
constexpr UINT8 kMultiNamePrefix = 0x2F;
constexpr UINTN kChecksumOffset = 9;
constexpr EFI_ACPI_TABLE_VERSION kAcpi20AndLater = 0x7C;
constexpr UINTN kFadtDsdtEnd = kFadtDsdtOffset + 4;
constexpr UINTN kFadtXDsdtEnd = kFadtXDsdtOffset + 8;

void SegBytes(UINT32 seg, UINT8 out[4]) {
  for (UINTN i = 0; i < 4; ++i) out[i] = static_cast<UINT8>(seg >> (8 * i));
}

// A package length at `at` (the lead byte's top two bits count the bytes that follow).
bool ReadPkgLength(std::span<const UINT8> aml, UINTN at, UINTN *length, UINTN *bytes) {
  if (at >= aml.size()) return false;
  const UINT8 lead = aml[at];
  const UINTN follow = lead >> 6;
  if (follow > aml.size() - at - 1) return false;
  UINTN value = follow == 0 ? lead & 0x3F : lead & 0x0F;
  for (UINTN i = 0; i < follow; ++i) value |= UINTN(aml[at + 1 + i]) << (4 + 8 * i);
  *length = value;
  *bytes = follow + 1;
  return true;
}

// The last name segment of a name string at `at`, and the bytes it takes.
bool ReadNameString(std::span<const UINT8> aml, UINTN at, const UINT8 **seg, UINTN *bytes) {
  UINTN p = at;
  while (p < aml.size() && (aml[p] == kRootPrefix || aml[p] == kParentPrefix)) ++p;
  if (p >= aml.size()) return false;
  UINTN segments = 1;
  if (aml[p] == kDualNamePrefix) {
    segments = 2;
    ++p;
  } else if (aml[p] == kMultiNamePrefix) {
    if (p + 1 >= aml.size()) return false;
    segments = aml[p + 1];
    p += 2;
  }
  if (segments == 0 || segments * 4 > aml.size() - p) return false;
  *seg = aml.data() + p + (segments - 1) * 4;
  *bytes = p + segments * 4 - at;
  return true;
}

// A Device (0x5B 0x82 PkgLength NameString ...) at `at` whose package lies inside [at, to).
bool DeviceAt(std::span<const UINT8> aml, UINTN at, UINTN to, const UINT8 **name, UINTN *bodyStart, UINTN *end) {
  if (at + 2 > to || aml[at] != kExtOpPrefix || aml[at + 1] != kDeviceOp) return false;
  UINTN length = 0, lengthBytes = 0, nameBytes = 0;
  if (!ReadPkgLength(aml.first(to), at + 2, &length, &lengthBytes)) return false;
  // The package counts from its length bytes and must end inside what holds it.
  if (length < lengthBytes || length > to - (at + 2)) return false;
  if (!ReadNameString(aml.first(at + 2 + length), at + 2 + lengthBytes, name, &nameBytes)) return false;
  *bodyStart = at + 2 + lengthBytes + nameBytes;
  *end = at + 2 + length;
  return true;
}

struct Scan {
  bool prefixes;     // NameOp '\' or '^' before the NameSeg counts as well
  bool skipDevices;  // a nested Device's Names are its own
};

// The data object of the first Name (seg, ...) in aml[from, to). Nothing before `from` is read:
// a NameSeg at the very start of the range has no NameOp the range can show.
bool FindName(std::span<const UINT8> aml, UINTN from, UINTN to, const UINT8 seg[4], Scan scan, UINTN *dataObject) {
  for (UINTN p = from; p < to && to - p > 4; ++p) {
    const UINT8 *inner = nullptr;
    UINTN body = 0, end = 0;
    if (scan.skipDevices && DeviceAt(aml, p, to, &inner, &body, &end)) {
      p = end - 1;
      continue;
    }
    if (CompareMem(aml.data() + p, seg, 4) != 0) continue;
    UINTN q = p;
    if (scan.prefixes && q > from && (aml[q - 1] == kRootPrefix || aml[q - 1] == kParentPrefix)) --q;
    if (q > from && aml[q - 1] == kNameOp) {
      *dataObject = p + 4;
      return true;
    }
  }
  return false;
}

// Rewrites the integer whose data object starts at aml[at], inside aml[0, to).
EFI_STATUS WriteInteger(std::span<UINT8> aml, UINTN at, UINTN to, UINT64 value) {
  UINTN width = 0;
  switch (aml[at]) {
    case kZeroOp:
    case kOneOp:
      if (value > 1) return EFI_INVALID_PARAMETER;
      aml[at] = static_cast<UINT8>(value);
      return EFI_SUCCESS;
    case kBytePrefix: width = 1; break;
    case kWordPrefix: width = 2; break;
    case kDWordPrefix: width = 4; break;
    case kQWordPrefix: width = 8; break;
    default: return EFI_INVALID_PARAMETER;
  }
  // The integer ends inside the range, or it is not written at all.
  if (width > to - at - 1) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < width; ++i) aml[at + 1 + i] = static_cast<UINT8>(value >> (8 * i));
  return EFI_SUCCESS;
}

EFI_STATUS PatchName(std::span<UINT8> aml, UINTN from, UINTN to, UINT32 name, UINT64 value, Scan scan) {
  UINT8 seg[4];
  SegBytes(name, seg);
  UINTN data = 0;
  if (!FindName(aml, from, to, seg, scan, &data)) return EFI_NOT_FOUND;
  return WriteInteger(aml, data, to, value);
}

}  // namespace

UINT32 MakeAmlNameSeg(const CHAR8 *name) {
  UINT8 seg[4] = {'_', '_', '_', '_'};
  for (UINTN i = 0; i < 4 && name != nullptr && name[i] != 0; ++i) seg[i] = static_cast<UINT8>(name[i]);
  return UINT32(seg[0]) | UINT32(seg[1]) << 8 | UINT32(seg[2]) << 16 | UINT32(seg[3]) << 24;
}

EFI_STATUS FindAmlNameObject(std::span<const UINT8> body, UINT32 name, UINTN *dataObject) {
  if (dataObject == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 seg[4];
  SegBytes(name, seg);
  return FindName(body, 0, body.size(), seg, Scan{true, false}, dataObject) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS SetAmlNameInteger(std::span<UINT8> body, UINT32 name, UINT64 value) {
  return PatchName(body, 0, body.size(), name, value, Scan{true, false});
}

EFI_STATUS SetAmlDeviceName(std::span<UINT8> dsdt, const CHAR8 *device, const CHAR8 *name, UINT64 value) {
  if (dsdt.size() < kTableHeaderSize || name == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 signature = ReadUnaligned32(dsdt.data()), length = ReadUnaligned32(dsdt.data() + 4);
  if (signature != kAcpiDsdtSignature || length < kTableHeaderSize || length > dsdt.size()) return EFI_INVALID_PARAMETER;
  std::span<UINT8> table = dsdt.first(length);
  const UINT32 nameSeg = MakeAmlNameSeg(name);
  if (device == nullptr || device[0] == 0) return PatchName(table, kTableHeaderSize, length, nameSeg, value, Scan{false, false});
  UINT8 deviceSeg[4];
  SegBytes(MakeAmlNameSeg(device), deviceSeg);
  for (UINTN at = kTableHeaderSize; at + 2 <= length; ++at) {
    const UINT8 *seg = nullptr;
    UINTN body = 0, end = 0;
    if (!DeviceAt(table, at, length, &seg, &body, &end) || CompareMem(seg, deviceSeg, 4) != 0) continue;
    return PatchName(table, body, end, nameSeg, value, Scan{false, true});
  }
  return EFI_NOT_FOUND;
}

void FixAcpiChecksum(std::span<UINT8> table) {
  if (table.size() < kTableHeaderSize) return;
  table[kChecksumOffset] = 0;
  table[kChecksumOffset] = CalculateCheckSum8(table.data(), table.size());
}

EFI_STATUS FindDsdtThroughFadt(EFI_ACPI_SDT_PROTOCOL *sdt, std::span<UINT8> *dsdt) {
  if (sdt == nullptr || dsdt == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 x = 0, legacy = 0;
  for (UINTN index = 0; x == 0 || legacy == 0; ++index) {
    EFI_ACPI_SDT_HEADER *table = nullptr;
    EFI_ACPI_TABLE_VERSION version = 0;
    UINTN key = 0;
    if (sdt->GetAcpiTable(index, &table, &version, &key) != EFI_SUCCESS || table == nullptr) break;
    if (table->Signature != kAcpiFadtSignature || table->Length < kTableHeaderSize) continue;
    // Only what the FADT's own Length covers is read: an ACPI 1.0 FADT ends before X_DSDT.
    ByteReader fadt(table, table->Length);
    UINT32 dsdt32 = 0;
    UINT64 dsdt64 = 0;
    const bool newer = (version & kAcpi20AndLater) != 0;
    if (newer && fadt.Size() >= kFadtXDsdtEnd && fadt.U64(kFadtXDsdtOffset, dsdt64) && dsdt64 != 0 && x == 0) x = dsdt64;
    // An X_DSDT of 0 (or none) leaves the 32-bit field to say where the DSDT is.
    const bool useLegacy = version == EFI_ACPI_TABLE_VERSION_1_0B || (newer && dsdt64 == 0);
    if (useLegacy && fadt.Size() >= kFadtDsdtEnd && fadt.U32(kFadtDsdtOffset, dsdt32) && dsdt32 != 0 && legacy == 0) legacy = dsdt32;
  }
  const UINT64 address = x != 0 ? x : legacy;
  if (address == 0) return EFI_NOT_FOUND;
  // The address is followed only to a table the service has installed: a FADT field is no proof
  // that anything lies there.
  for (UINTN index = 0;; ++index) {
    EFI_ACPI_SDT_HEADER *table = nullptr;
    EFI_ACPI_TABLE_VERSION version = 0;
    UINTN key = 0;
    if (sdt->GetAcpiTable(index, &table, &version, &key) != EFI_SUCCESS || table == nullptr) return EFI_NOT_FOUND;
    if (reinterpret_cast<UINTN>(table) != address) continue;
    if (table->Signature != kAcpiDsdtSignature || table->Length < kTableHeaderSize) return EFI_NOT_FOUND;
    *dsdt = std::span<UINT8>(reinterpret_cast<UINT8 *>(table), table->Length);
    return EFI_SUCCESS;
  }
}
