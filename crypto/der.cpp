// DER element reader and OID decoder.
#include "crypto/der.h"

namespace crypto {
namespace {

// The universal types whose DER encoding is constructed: SEQUENCE, SET, EXTERNAL, EMBEDDED PDV
// and CHARACTER STRING. Every other universal type is primitive in DER.
bool MayBeConstructed(UINT32 tag) {
  constexpr UINT32 kExternal = 8, kEmbeddedPdv = 11, kCharacterString = 29;
  return tag == kDerSequence || tag == kDerSet || tag == kExternal || tag == kEmbeddedPdv || tag == kCharacterString;
}

}  // namespace

INTN ReadDerElement(const UINT8 *bytes, UINTN remaining, DerElement &out) {
  if (bytes == nullptr || remaining < 2) return kCryptoFail;
  UINTN pos = 0;
  const UINT8 identifier = bytes[pos++];
  UINT32 tag = identifier & 0x1F;
  if (tag == 0x1F) {
    // High tag number: base-128 octets, top bit set on all but the last.
    tag = 0;
    for (;;) {
      if (pos >= remaining) return kCryptoFail;
      const UINT8 octet = bytes[pos++];
      if (tag > (0xFFFFFFFFu >> 7)) return kCryptoFail;
      tag = (tag << 7) | (octet & 0x7F);
      if ((octet & 0x80) == 0) break;
    }
  }
  if (pos >= remaining) return kCryptoFail;
  const UINT8 first = bytes[pos++];
  UINT32 length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    // 0x80 would be an indefinite length, which DER never uses and which has no end to check.
    const UINTN octets = first & 0x7F;
    if (octets == 0 || octets > 4) return kCryptoFail;
    if (octets > remaining - pos) return kCryptoFail;
    for (UINTN i = 0; i < octets; ++i) length = (length << 8) | bytes[pos++];
  }
  if (length > remaining - pos) return kCryptoFail;

  const UINT8 cls = UINT8(identifier >> 6);
  const bool constructed = (identifier & 0x20) != 0;
  // DER encodes every universal type but the structured ones primitive. A constructed BOOLEAN,
  // INTEGER, OID, string or time is read by callers as the bytes of its value: refused here, once.
  if (cls == kDerUniversal && constructed && !MayBeConstructed(tag)) return kCryptoFail;
  if (cls == kDerUniversal && tag == kDerBoolean) {
    if (length != 1 || (bytes[pos] != 0x00 && bytes[pos] != 0xFF)) return kCryptoFail;
  }
  out.content = bytes + pos;
  out.identifier = identifier;
  out.cls = cls;
  out.constructed = constructed ? TRUE : FALSE;
  out.tag = tag;
  out.length = length;
  return kCryptoOk;
}

INTN DecodeOid(const DerElement &element, Oid &out, const UINT8 **end) {
  if (element.cls != kDerUniversal || element.tag != kDerOid || element.length == 0 || element.content == nullptr)
    return kCryptoFail;
  Oid oid{};
  UINT32 value = 0;
  bool inArc = false;
  bool firstDone = false;
  for (UINT32 i = 0; i < element.length; ++i) {
    const UINT8 octet = element.content[i];
    if (value > (0xFFFFFFFFu >> 7)) return kCryptoFail;  // the arc would not fit 32 bits
    value = (value << 7) | (octet & 0x7F);
    inArc = true;
    if (octet & 0x80) continue;
    if (!firstDone) {
      const UINT32 x = value / 40 < 2 ? value / 40 : 2;
      oid.arcs[0] = x;
      oid.arcs[1] = value - 40 * x;
      oid.count = 2;
      firstDone = true;
    } else {
      if (oid.count >= kMaxOidArcs) return kCryptoFail;
      oid.arcs[oid.count++] = value;
    }
    value = 0;
    inArc = false;
  }
  if (inArc) return kCryptoFail;
  out = oid;
  if (end != nullptr) *end = element.End();
  return kCryptoOk;
}

bool OidEquals(const Oid &oid, std::span<const UINT32> arcs) {
  if (oid.count != arcs.size()) return false;
  for (UINT32 i = 0; i < oid.count; ++i)
    if (oid.arcs[i] != arcs[i]) return false;
  return true;
}

bool OidUnder(const Oid &oid, std::span<const UINT32> prefix, UINT32 extra) {
  if (oid.count < prefix.size() + extra) return false;
  for (UINTN i = 0; i < prefix.size(); ++i)
    if (oid.arcs[i] != prefix[i]) return false;
  return true;
}

bool DerCursor::Next(DerElement &out) {
  DerElement e;
  if (ReadDerElement(pos_, remaining_, e) != kCryptoOk) return false;
  const UINTN used = UINTN(e.End() - pos_);
  pos_ += used;
  remaining_ -= used;
  out = e;
  return true;
}

bool DerCursor::Next(DerElement &out, UINT8 cls, UINT32 tag) {
  DerElement e;
  if (!Peek(e) || e.cls != cls || e.tag != tag) return false;
  return Next(out);
}

bool DerCursor::Peek(DerElement &out) const { return ReadDerElement(pos_, remaining_, out) == kCryptoOk; }

}  // namespace crypto
