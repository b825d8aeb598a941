// The "NVAR" record: the unit in which every variable lives on flash and in the memory stores.
// Parsing applies the full validity rule before anything of a record is used; encoding produces
// records with the signature still erased, so the writer can program it last.
#pragma once

#include <span>

#include "uefi/base.h"
#include "variables/byte_reader.h"

namespace variables {

inline constexpr UINT32 kNvarSignature = 0x5241564E;  // "NVAR"
inline constexpr UINT32 kNvarErasedSignature = 0xFFFFFFFF;
inline constexpr UINT32 kNvarNoNext = 0xFFFFFF;
inline constexpr UINT32 kNvarMaxRecordSize = 0xFFFE;  // valid records are below 0xFFFF bytes

inline constexpr UINT8 kNvarValid = 0x80;
inline constexpr UINT8 kNvarRuntime = 0x01;
inline constexpr UINT8 kNvarAsciiName = 0x02;
inline constexpr UINT8 kNvarGuidInline = 0x04;
inline constexpr UINT8 kNvarDataOnly = 0x08;
inline constexpr UINT8 kNvarExtHeader = 0x10;
inline constexpr UINT8 kNvarHwErrorRecord = 0x20;
inline constexpr UINT8 kNvarAuthenticated = 0x40;

inline constexpr UINT32 kNvarDataOnlyHeader = 10;
inline constexpr UINT32 kNvarIndexHeader = 11;
inline constexpr UINT32 kNvarInlineHeader = 26;

// Extended header: flags byte, fields, then its own u16 length.
inline constexpr UINT8 kNvarExtChecksum = 0x01;
inline constexpr UINT8 kNvarExtCountBased = 0x10;
inline constexpr UINT8 kNvarExtTimeBased = 0x20;
inline constexpr UINT32 kNvarExtMinimum = 3;
inline constexpr UINT32 kNvarExtAuthFull = 43;      // flags, count, digest, length
inline constexpr UINT32 kNvarExtAuthDataOnly = 11;  // flags, count, length
inline constexpr UINT32 kNvarDigestSize = 32;

inline constexpr UINT32 kNvarGuidEntrySize = 16;
inline constexpr UINT32 kNvarMaxGuidEntries = 256;

// A variable name as it is stored or handed in: 8-bit characters or UCS-2 units, no terminator.
// The bytes are read through memcpy, so they may sit unaligned inside a record.
struct NameRef {
  const UINT8 *bytes = nullptr;
  UINT32 length = 0;  // characters, terminator excluded
  bool ascii = false;

  CHAR16 At(UINT32 i) const {
    if (ascii) return CHAR16(bytes[i]);
    return CHAR16(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  // Bytes of the stored form, terminator included.
  UINT32 StoredBytes() const { return ascii ? length + 1 : 2 * (length + 1); }
  // Bytes as UCS-2 with terminator, the size GetNextVariableName reports.
  UINT32 Ucs2Bytes() const { return 2 * (length + 1); }
  bool FitsAscii() const {
    for (UINT32 i = 0; i < length; ++i)
      if (At(i) >= 0x100) return false;
    return true;
  }
  friend bool operator==(const NameRef &a, const NameRef &b) {
    if (a.length != b.length) return false;
    for (UINT32 i = 0; i < a.length; ++i)
      if (a.At(i) != b.At(i)) return false;
    return true;
  }
};

// A caller's UCS-2 name; the caller guarantees the terminator.
NameRef NameOf(const CHAR16 *name);

// Authentication fields a record carries in its extended header.
struct NvarAuthFields {
  UINT8 kind = 0;  // kNvarExtCountBased or kNvarExtTimeBased, 0 for a plain variable
  UINT64 count = 0;
  UINT8 digest[kNvarDigestSize] = {};
};

// A record that passed the validity rule; offsets are from the start of the store image.
struct NvarRecordView {
  UINT64 offset = 0;
  UINT32 size = 0;
  UINT32 next = kNvarNoNext;
  UINT8 flags = 0;
  UINT32 headerLength = 0;
  UINT8 guidIndex = 0;     // full record without an inline GUID
  UINT64 guidOffset = 0;   // inline GUID
  NameRef name;            // full records only
  UINT64 dataOffset = 0;
  UINT32 dataSize = 0;
  UINT32 extLength = 0;
  UINT8 extFlags = 0;
  UINT64 count = 0;        // authenticated records
  UINT64 digestOffset = 0; // full authenticated records

  bool DataOnly() const { return (flags & kNvarDataOnly) != 0; }
  bool Live() const { return (flags & kNvarValid) != 0; }
  bool InlineGuid() const { return (flags & kNvarGuidInline) != 0; }
  bool Authenticated() const { return (flags & kNvarAuthenticated) != 0; }
};

// Structural form only: signature, a size between 11 and 0xFFFE that ends at or below limit.
// Used to step over records while the free pointer is being found.
struct NvarRecordFrame {
  UINT32 signature = 0;
  UINT32 size = 0;
  bool sizeReadable = false;
};
NvarRecordFrame ReadRecordFrame(const ByteReader &store, UINT64 offset, UINT64 limit);

// Applies the whole validity rule to the record at offset; limit is the first byte the record may
// not reach (the free pointer, or the GUID table while the free pointer is being found).
bool ParseNvarRecord(const ByteReader &store, UINT64 offset, UINT64 limit, NvarRecordView &out);

// Header length of a full record, from its flags.
constexpr UINT32 FullHeaderLength(UINT8 flags) {
  return (flags & kNvarGuidInline) ? kNvarInlineHeader : kNvarIndexHeader;
}

// Sizes of the records the writer produces; 0 when the record would not fit the 16-bit Size.
UINT32 FullRecordSize(const NameRef &name, bool asciiName, bool inlineGuid, UINT64 dataSize, bool authenticated);
UINT32 DataOnlyRecordSize(UINT64 dataSize, bool authenticated);

struct FullRecordLayout {
  NameRef name;
  bool asciiName = false;
  bool inlineGuid = false;
  const EFI_GUID *guid = nullptr;  // inline GUID
  UINT8 guidIndex = 0;
  UINT8 attributeFlags = 0;  // kNvarRuntime | kNvarHwErrorRecord
  const NvarAuthFields *auth = nullptr;
  std::span<const UINT8> data;
  std::span<const UINT8> dataTail;  // appended after data (reclaim of an append write)
};

// Builds a full record of exactly `out.size()` bytes with the signature and Next erased.
void EncodeFullRecord(std::span<UINT8> out, const FullRecordLayout &layout);

// Builds a data-only record; its data is `first` followed by `second` (the old data of an append).
void EncodeDataOnlyRecord(std::span<UINT8> out, std::span<const UINT8> first, std::span<const UINT8> second,
                          const NvarAuthFields *auth);

}  // namespace variables
