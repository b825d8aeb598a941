/*
 * Reads and builds NVAR records. ParseNvarRecord takes the frame first, then header, extended
 * header, name and checksum, checking lengths before they enter a subtraction, and hands out
 * offsets into the store instead of copies. The size functions give the buffer length for the
 * encoders, which must match exactly, because the parser finds the extended header by counting
 * back from the record's end.
 */
#include "variables/nvar_record.h"

#include <cstring>

namespace variables {

NameRef NameOf(const CHAR16 *name) {
  NameRef ref;
  ref.bytes = reinterpret_cast<const UINT8 *>(name);
  ref.ascii = false;
  UINT32 n = 0;
  while (name[n] != 0) ++n;
  ref.length = n;
  return ref;
}

NvarRecordFrame ReadRecordFrame(const ByteReader &store, UINT64 offset, UINT64 limit) {
  NvarRecordFrame frame;
  UINT16 size = 0;
  if (!store.U32(offset, frame.signature) || !store.U16(offset + 4, size)) return frame;
  frame.size = size;
  // Sizes 11 to 0xFFFE pass; 0xFFFF is what an erased field reads as. Testing `offset <= limit`
  // first keeps the subtraction from wrapping. With limit 0x100 and offset 0xF0, size 16 fits and
  // 17 does not.
  frame.sizeReadable = size > kNvarDataOnlyHeader && size < 0xFFFF && offset <= limit && size <= limit - offset;
  return frame;
}

namespace {

// Finds the stored name's terminator inside [start, end); the name must end inside the record.
bool ParseName(const ByteReader &store, UINT64 start, UINT64 end, bool ascii, NameRef &out) {
  std::span<const UINT8> bytes;
  if (end < start || !store.Bytes(start, end - start, bytes)) return false;
  out.ascii = ascii;
  out.bytes = bytes.data();
  if (ascii) {
    for (UINT64 i = 0; i < bytes.size(); ++i)
      if (bytes[i] == 0) {
        out.length = UINT32(i);
        return true;
      }
    return false;
  }
  // Steps by whole characters so that zero bytes of two neighbours are not taken for the end. In
  // 41 00 00 01 00 00, bytes 1 and 2 are zero, yet the terminator is found at 4, giving length 2.
  for (UINT64 i = 0; i + 1 < bytes.size(); i += 2)
    if (bytes[i] == 0 && bytes[i + 1] == 0) {
      out.length = UINT32(i / 2);
      return true;
    }
  return false;
}

}  // namespace

bool ParseNvarRecord(const ByteReader &store, UINT64 offset, UINT64 limit, NvarRecordView &out) {
  NvarRecordFrame frame = ReadRecordFrame(store, offset, limit);
  if (frame.signature != kNvarSignature || !frame.sizeReadable) return false;
  NvarRecordView r;
  r.offset = offset;
  r.size = frame.size;
  if (!store.U24(offset + 6, r.next) || !store.U8(offset + 9, r.flags)) return false;
  if (r.flags == 0xFF) return false;
  // A link shorter than the record itself can only be damage: programming a link from the erased
  // value only ever lowers it towards its target, never below the record's own size.
  if (r.next != kNvarNoNext && r.next < r.size) return false;

  r.headerLength = r.DataOnly() ? kNvarDataOnlyHeader : FullHeaderLength(r.flags);
  if (r.headerLength > r.size) return false;
  const UINT64 end = offset + r.size;

  if (r.flags & kNvarExtHeader) {
    UINT16 extLength = 0;
    if (!store.U16(end - 2, extLength)) return false;
    r.extLength = extLength;
    UINT32 minimum = kNvarExtMinimum;
    if (r.Authenticated()) minimum = r.DataOnly() ? kNvarExtAuthDataOnly : kNvarExtAuthFull;
    // Plain records need 3 bytes here, authenticated data-only ones 11 and full ones 43. The
    // header length was checked against the size above, so the subtraction cannot wrap.
    if (r.extLength < minimum || r.extLength > r.size - r.headerLength) return false;
    const UINT64 ext = end - r.extLength;
    if (!store.U8(ext, r.extFlags)) return false;
    if (r.Authenticated()) {
      if (!store.U64(ext + 1, r.count)) return false;
      // A full record names its kind in the extended flags; one naming neither (other producers
      // write such records) is a variable without authenticated-write attributes.
      if (!r.DataOnly()) r.digestOffset = ext + 9;
    }
  } else if (r.Authenticated()) {
    return false;
  }

  const UINT64 bodyEnd = end - r.extLength;
  if (r.DataOnly()) {
    r.dataOffset = offset + r.headerLength;
  } else {
    if (r.InlineGuid()) {
      r.guidOffset = offset + 10;
    } else if (!store.U8(offset + 10, r.guidIndex)) {
      return false;
    }
    const UINT64 nameStart = offset + r.headerLength;
    if (!ParseName(store, nameStart, bodyEnd, (r.flags & kNvarAsciiName) != 0, r.name)) return false;
    r.dataOffset = nameStart + r.name.StoredBytes();
  }
  if (r.dataOffset > bodyEnd) return false;
  r.dataSize = UINT32(bodyEnd - r.dataOffset);

  // The sum leaves out the signature and Next, which can be programmed after the rest. It includes
  // the flags byte, so clearing the valid bit changes the sum; records without that bit skip the
  // check.
  if ((r.flags & kNvarValid) && (r.flags & kNvarExtHeader) && (r.extFlags & kNvarExtChecksum)) {
    UINT8 sum = 0, byte = 0;
    for (UINT64 at : {offset + 4, offset + 5, offset + 9}) {
      store.U8(at, byte);
      sum = UINT8(sum + byte);
    }
    std::span<const UINT8> rest;
    if (!store.Bytes(offset + 10, r.size - 10, rest)) return false;
    for (UINT8 b : rest) sum = UINT8(sum + b);
    if (sum != 0) return false;
  }
  out = r;
  return true;
}

UINT32 FullRecordSize(const NameRef &name, bool asciiName, bool inlineGuid, UINT64 dataSize, bool authenticated) {
  UINT64 size = (inlineGuid ? kNvarInlineHeader : kNvarIndexHeader);
  // With a 4-character name, a GUID index, 8 data bytes and authentication, the 8-bit form takes
  // 11 + 5 + 8 + 43 = 67 bytes and the UCS-2 form 72.
  size += asciiName ? name.length + 1ull : 2ull * (name.length + 1ull);
  size += dataSize;
  if (authenticated) size += kNvarExtAuthFull;
  return size > kNvarMaxRecordSize ? 0 : UINT32(size);
}

UINT32 DataOnlyRecordSize(UINT64 dataSize, bool authenticated) {
  UINT64 size = kNvarDataOnlyHeader + dataSize + (authenticated ? kNvarExtAuthDataOnly : 0);
  return size > kNvarMaxRecordSize ? 0 : UINT32(size);
}

namespace {

void EncodeHead(UINT8 *at, UINT32 size, UINT8 flags) {
  StoreU32(at, kNvarErasedSignature);
  StoreU16(at + 4, UINT16(size));
  StoreU24(at + 6, kNvarNoNext);
  at[9] = flags;
}

void EncodeAuthExt(UINT8 *at, UINT32 extLength, const NvarAuthFields &auth, bool full) {
  at[0] = full ? auth.kind : 0;
  StoreU64(at + 1, auth.count);
  if (full) std::memcpy(at + 9, auth.digest, kNvarDigestSize);
  // The length goes into the last two bytes, where ParseNvarRecord reads it to find the start. A
  // data-only record stores no digest: 1 + 8 + 2 = 11 bytes.
  StoreU16(at + extLength - 2, UINT16(extLength));
}

}  // namespace

void EncodeFullRecord(std::span<UINT8> out, const FullRecordLayout &layout) {
  // The mask lets just the runtime and hardware-error bits through; the other flags follow from
  // the layout, so a stray bit cannot contradict the bytes written below.
  UINT8 flags = UINT8(kNvarValid | (layout.attributeFlags & (kNvarRuntime | kNvarHwErrorRecord)));
  if (layout.auth) flags |= kNvarAuthenticated | kNvarExtHeader;
  if (layout.inlineGuid) flags |= kNvarGuidInline;
  if (layout.asciiName) flags |= kNvarAsciiName;
  UINT8 *at = out.data();
  EncodeHead(at, UINT32(out.size()), flags);
  UINT8 *p = at + 10;
  if (layout.inlineGuid) {
    std::memcpy(p, layout.guid, sizeof(EFI_GUID));
    p += sizeof(EFI_GUID);
  } else {
    *p++ = layout.guidIndex;
  }
  for (UINT32 i = 0; i < layout.name.length; ++i) {
    CHAR16 c = layout.name.At(i);
    // The 8-bit form drops the high byte, so the caller must have made sure that the name passes
    // FitsAscii.
    if (layout.asciiName) {
      *p++ = UINT8(c);
    } else {
      StoreU16(p, c);
      p += 2;
    }
  }
  if (layout.asciiName) {
    *p++ = 0;
  } else {
    StoreU16(p, 0);
    p += 2;
  }
  if (!layout.data.empty()) std::memmove(p, layout.data.data(), layout.data.size());
  p += layout.data.size();
  if (!layout.dataTail.empty()) std::memmove(p, layout.dataTail.data(), layout.dataTail.size());
  p += layout.dataTail.size();
  // The extended header ends at the record's end if `out` has the size FullRecordSize gives for
  // this layout; with another size the parser would look for the length in the wrong place.
  if (layout.auth) EncodeAuthExt(p, kNvarExtAuthFull, *layout.auth, true);
}

void EncodeDataOnlyRecord(std::span<UINT8> out, std::span<const UINT8> first, std::span<const UINT8> second,
                          const NvarAuthFields *auth) {
  UINT8 flags = kNvarValid | kNvarDataOnly;
  if (auth) flags |= kNvarAuthenticated | kNvarExtHeader;
  UINT8 *at = out.data();
  UINT8 *p = at + kNvarDataOnlyHeader;
  // Both sources (an older record of the chain, the caller's data) lie outside the new record.
  if (!first.empty()) std::memmove(p, first.data(), first.size());
  p += first.size();
  if (!second.empty()) std::memmove(p, second.data(), second.size());
  p += second.size();
  if (auth) EncodeAuthExt(p, kNvarExtAuthDataOnly, *auth, false);
  // Size is taken from `out`, so a buffer longer than DataOnlyRecordSize gives would be recorded
  // at full length, with unwritten bytes inside.
  EncodeHead(at, UINT32(out.size()), flags);
}

}  // namespace variables
