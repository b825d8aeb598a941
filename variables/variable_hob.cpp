/*
 * Reads variables handed over in GUID HOB data, in two shapes: a formatted store of many records,
 * and a single record of one name with its data. A store goes through ParseVariableHobStore first,
 * which fixes the bounds and the record header size that ReadHobVariable relies on; GetHobVariable
 * chains parsing, search and copying. Parsed results are spans into the caller's HOB data, so that
 * memory must outlive them.
 */
#include "variables/variable_hob.h"

#include <cstring>

#include "support/support.h"
#include "uefi/hob.h"

namespace variables {

std::span<const UINT8> GuidHobData(const EFI_SYSTEM_TABLE *systemTable, const EFI_GUID &guid) {
  return support::FirstGuidHobData(systemTable, guid);
}

namespace {

constexpr UINT64 Align4(UINT64 value) { return (value + 3) & ~UINT64(3); }

// Bytes of a UCS-2 name with terminator, walking no more than the span: 0 when none ends there.
UINT64 TerminatedUcs2Bytes(std::span<const UINT8> bytes) {
  // Steps by whole characters, so two zero bytes straddling neighbours do not count as a
  // terminator, and an odd last byte is ignored.
  for (UINT64 i = 0; i + 1 < bytes.size(); i += 2)
    if (bytes[i] == 0 && bytes[i + 1] == 0) return i + 2;
  return 0;
}

}  // namespace

EFI_STATUS ParseVariableHobStore(std::span<const UINT8> hobData, VariableHobStore &out) {
  ByteReader in(hobData);
  EFI_GUID signature;
  UINT32 size = 0;
  UINT8 format = 0, state = 0;
  if (!in.Guid(0, signature) || !in.U32(16, size) || !in.U8(20, format) || !in.U8(21, state)) return EFI_INVALID_PARAMETER;
  if (format != kVariableStoreFormatted || state != kVariableStoreHealthy) return EFI_INVALID_PARAMETER;
  if (size < kVariableStoreHeaderSize || size > hobData.size()) return EFI_INVALID_PARAMETER;
  UINT32 headerSize = 0;
  // The signature settles the record layout for the whole store.
  if (signature == kEfiAuthenticatedVariableGuid) headerSize = kAuthenticatedHobHeaderSize;
  else if (signature == kEfiVariableGuid) headerSize = kPlainHobHeaderSize;
  else return EFI_INVALID_PARAMETER;
  // Cut to the declared size, so HOB bytes after the store are not taken for records.
  out.bytes = hobData.first(size);
  out.variableHeaderSize = headerSize;
  return EFI_SUCCESS;
}

bool ReadHobVariable(const VariableHobStore &store, UINT64 offset, HobVariable &out, UINT64 &next) {
  ByteReader in(store.bytes);
  UINT16 startId = 0;
  if (!in.Has(offset, store.variableHeaderSize) || !in.U16(offset, startId) || startId != kHobVariableStartId) return false;
  HobVariable v;
  UINT32 nameSize = 0, dataSize = 0;
  // The room test above covered the whole header, so these reads are not checked singly.
  in.U8(offset + 2, v.state);
  in.U32(offset + 4, v.attributes);
  if (store.variableHeaderSize == kAuthenticatedHobHeaderSize) {
    // After the 8-byte count, the time stamp and the key index: sizes at 36 and 40, GUID at 44.
    in.U32(offset + 36, nameSize);
    in.U32(offset + 40, dataSize);
    in.Guid(offset + 44, v.guid);
  } else {
    in.U32(offset + 8, nameSize);
    in.U32(offset + 12, dataSize);
    in.Guid(offset + 16, v.guid);
  }
  const UINT64 nameAt = offset + store.variableHeaderSize;
  // The padding is not part of nameSize: a 10-byte name puts its data 12 bytes after nameAt. In 64
  // bits, 32-bit sizes cannot wrap the sum.
  const UINT64 dataAt = nameAt + Align4(nameSize);
  if (!in.Bytes(nameAt, nameSize, v.name) || !in.Bytes(dataAt, dataSize, v.data)) return false;
  out = v;
  // May land just past the store when the last record has no padding; the room test of the next
  // call then ends the walk.
  next = Align4(dataAt + dataSize);
  return true;
}

// A name without a terminator matches nothing, not even itself. Bytes after the terminator are
// ignored.
bool SameUcs2Name(std::span<const UINT8> a, std::span<const UINT8> b) {
  const UINT64 la = TerminatedUcs2Bytes(a), lb = TerminatedUcs2Bytes(b);
  return la != 0 && la == lb && std::memcmp(a.data(), b.data(), la) == 0;
}

bool FindHobVariable(const VariableHobStore &store, const CHAR16 *name, const EFI_GUID &guid, HobVariable &out) {
  UINT64 length = 0;
  while (name[length] != 0) ++length;
  // Includes the terminator, without which SameUcs2Name would match nothing.
  const std::span<const UINT8> wanted(reinterpret_cast<const UINT8 *>(name), 2 * (length + 1));
  bool found = false;
  ForEachHobVariable(store, [&](const HobVariable &v) {
    if (v.guid == guid && SameUcs2Name(v.name, wanted)) {
      out = v;
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

EFI_STATUS GetHobVariable(std::span<const UINT8> hobData, const CHAR16 *name, const EFI_GUID &guid, UINT32 *attributes, UINTN *dataSize,
                          void *data) {
  VariableHobStore store;
  if (EFI_ERROR(ParseVariableHobStore(hobData, store))) return EFI_INVALID_PARAMETER;
  HobVariable v;
  if (!FindHobVariable(store, name, guid, v)) return EFI_NOT_FOUND;
  // Attributes are given even when the buffer proves too small, so a call with size 0 learns both
  // them and the size.
  if (attributes) *attributes = v.attributes;
  if (*dataSize < v.data.size()) {
    *dataSize = v.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
  *dataSize = v.data.size();
  return EFI_SUCCESS;
}

EFI_STATUS ParsePeiVariableHob(std::span<const UINT8> hobData, PeiVariableRecord &out) {
  ByteReader in(hobData);
  UINT16 length = 0;
  PeiVariableRecord r;
  std::span<const UINT8> body;
  if (!in.U16(0, length) || !in.Guid(2, r.guid) || !in.Bytes(kPeiVariableRecordHeader, length, body)) return EFI_INVALID_PARAMETER;
  const UINT64 nameBytes = TerminatedUcs2Bytes(body);
  if (nameBytes == 0) return EFI_INVALID_PARAMETER;
  r.name = body.first(nameBytes);
  // Whatever follows the name's terminator is data, with no padding between, and may be empty.
  r.data = body.subspan(nameBytes);
  r.record = hobData.first(kPeiVariableRecordHeader + length);
  out = r;
  return EFI_SUCCESS;
}

}  // namespace variables
