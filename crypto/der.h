// DER reading: one element at a time through a bounded cursor, and OID decoding. Everything the
// certificate, key and signature parsers read from outside goes through here.
#pragma once

#include <span>

#include "uefi/base.h"

namespace crypto {

inline constexpr INTN kCryptoOk = 0;
inline constexpr INTN kCryptoFail = -1;

inline constexpr UINT8 kDerUniversal = 0;
inline constexpr UINT8 kDerApplication = 1;
inline constexpr UINT8 kDerContext = 2;
inline constexpr UINT8 kDerPrivate = 3;

inline constexpr UINT32 kDerBoolean = 1;
inline constexpr UINT32 kDerInteger = 2;
inline constexpr UINT32 kDerBitString = 3;
inline constexpr UINT32 kDerOctetString = 4;
inline constexpr UINT32 kDerNull = 5;
inline constexpr UINT32 kDerOid = 6;
inline constexpr UINT32 kDerSequence = 16;
inline constexpr UINT32 kDerSet = 17;
inline constexpr UINT32 kDerUtcTime = 23;
inline constexpr UINT32 kDerGeneralizedTime = 24;

struct DerElement {
  const UINT8 *content;
  UINT8 identifier;
  UINT8 cls;          // bits 8-7 of the identifier
  BOOLEAN constructed;  // bit 6
  UINT32 tag;
  UINT32 length;
  const UINT8 *End() const { return content + length; }
  std::span<const UINT8> Content() const { return {content, length}; }
};

// Reads the element at bytes, of which `remaining` may be read. Indefinite lengths, lengths of
// more than four octets, tag numbers beyond 32 bits and content that does not fit are refused; so
// is the constructed form of a universal type DER keeps primitive (BOOLEAN, INTEGER, BIT and
// OCTET STRING, NULL, OID, strings, times ...). A universal BOOLEAN must be one octet, 0x00 or
// 0xFF. Returns kCryptoOk or kCryptoFail.
INTN ReadDerElement(const UINT8 *bytes, UINTN remaining, DerElement &out);

inline constexpr UINT32 kMaxOidArcs = 20;

struct Oid {
  UINT32 arcs[kMaxOidArcs];
  UINT32 count;
};

// Decodes a universal OID element. An empty OID, a 21st arc, an arc beyond 32 bits or a last
// subidentifier cut short fails. end receives the end of the element's content.
INTN DecodeOid(const DerElement &element, Oid &out, const UINT8 **end);

bool OidEquals(const Oid &oid, std::span<const UINT32> arcs);
// True when oid lies under prefix with at least `extra` more arcs.
bool OidUnder(const Oid &oid, std::span<const UINT32> prefix, UINT32 extra = 1);

// A cursor over a run of elements, e.g. the content of a SEQUENCE.
class DerCursor {
 public:
  DerCursor() = default;
  explicit DerCursor(std::span<const UINT8> bytes) : pos_(bytes.data()), remaining_(bytes.size()) {}
  explicit DerCursor(const DerElement &element) : pos_(element.content), remaining_(element.length) {}

  bool AtEnd() const { return remaining_ == 0; }
  UINTN Remaining() const { return remaining_; }
  const UINT8 *Position() const { return pos_; }

  // The next element, whatever it is; the cursor moves past it.
  bool Next(DerElement &out);
  // The next element, which must have this class and tag number.
  bool Next(DerElement &out, UINT8 cls, UINT32 tag);
  bool NextUniversal(DerElement &out, UINT32 tag) { return Next(out, kDerUniversal, tag); }
  // Looks at the next element without moving.
  bool Peek(DerElement &out) const;

 private:
  const UINT8 *pos_ = nullptr;
  UINTN remaining_ = 0;
};

// The length of the element's header plus content, from its first identifier octet.
inline UINTN DerTotalLength(const UINT8 *start, const DerElement &element) {
  return UINTN(element.content - start) + element.length;
}

}  // namespace crypto
