// Distinguished names: parsing, comparison and text.
#include <cstring>

#include "crypto/crypto_heap.h"
#include "crypto/x509.h"

namespace crypto {
namespace {

// Turns DER Names into records of typed texts, and compares and prints those records.
// ParseX509Name goes through the RDNs, ReadRdn finds the type by OID, and CopyText puts the value
// on the crypto heap, where the record owns it until FreeX509Name. The e-mail address has its own
// slot and is handled after the attributes both in comparing and in printing. Texts are stored as
// read; blanks and letter case are evened out only during a comparison.
constexpr UINT32 kOidCn[] = {2, 5, 4, 3};
constexpr UINT32 kOidC[] = {2, 5, 4, 6};
constexpr UINT32 kOidL[] = {2, 5, 4, 7};
constexpr UINT32 kOidSt[] = {2, 5, 4, 8};
constexpr UINT32 kOidO[] = {2, 5, 4, 10};
constexpr UINT32 kOidOu[] = {2, 5, 4, 11};
constexpr UINT32 kOidDc[] = {0, 9, 2342, 19200300, 100, 1, 25};
constexpr UINT32 kOidEmail[] = {1, 2, 840, 113549, 1, 9, 1};

struct AttributeKind {
  std::span<const UINT32> oid;
  UINT32 type;
};
// ReadRdn stores only types listed here, so a new row also changes which names CompareX509Names
// finds equal. Its type needs a case in ShortName to print properly.
constexpr AttributeKind kAttributeKinds[] = {
    {kOidCn, kX509AttrCn}, {kOidC, kX509AttrC},   {kOidL, kX509AttrL},   {kOidSt, kX509AttrSt},
    {kOidO, kX509AttrO},   {kOidOu, kX509AttrOu}, {kOidDc, kX509AttrDc},
};

const CHAR8 *ShortName(UINT32 type) {
  switch (type) {
    case kX509AttrNone: return "[N/A]";
    case kX509AttrDc: return "DC";
    case kX509AttrCn: return "CN";
    case kX509AttrC: return "C";
    case kX509AttrL: return "L";
    case kX509AttrSt: return "ST";
    case kX509AttrO: return "O";
    case kX509AttrOu: return "OU";
    default: return "?";
  }
}

// Copies a value with its zero bytes left out (BMPString and UniversalString names become their
// Latin letters) and a NUL added.
CHAR8 *CopyText(const DerElement &value) {
  UINTN kept = 0;
  // Counted first so that the block has the exact size: 00 41 00 42 keeps two bytes, takes three
  // and becomes "AB". With no zero byte left inside, strlen later sees the whole value.
  for (UINT32 i = 0; i < value.length; ++i) kept += value.content[i] != 0 ? 1 : 0;
  auto *text = static_cast<CHAR8 *>(CryptoHeapAlloc(kept + 1));
  if (text == nullptr) return nullptr;
  UINTN out = 0;
  for (UINT32 i = 0; i < value.length; ++i)
    if (value.content[i] != 0) text[out++] = CHAR8(value.content[i]);
  text[out] = '\0';
  return text;
}

bool IsBlank(CHAR8 c) { return c == ' ' || c == '\t'; }

// Only A to Z are changed; bytes outside ASCII are compared as they are.
CHAR8 Lower(CHAR8 c) { return (c >= 'A' && c <= 'Z') ? CHAR8(c - 'A' + 'a') : c; }

// Reads a text in its compared form: leading blanks dropped, every run of blanks as its first
// character, trailing blanks dropped, letters in lower case.
class NormalizedText {
 public:
  // Needs a non-null text that outlives the object. Only the two ends are trimmed here, and Next
  // shortens the inner runs. " A  B " starts with pos_ 1 and end_ 5 and reads as a, blank, b, -1;
  // a text of blanks alone gives -1 at once.
  explicit NormalizedText(const CHAR8 *s) : s_(s) {
    while (IsBlank(s_[pos_])) ++pos_;
    end_ = pos_ + std::strlen(s_ + pos_);
    while (end_ > pos_ && IsBlank(s_[end_ - 1])) --end_;
  }
  // The next character, or -1 at the end.
  int Next() {
    if (pos_ >= end_) return -1;
    const CHAR8 c = s_[pos_++];
    if (IsBlank(c))
      while (pos_ < end_ && IsBlank(s_[pos_])) ++pos_;
    // The unsigned cast keeps a byte such as 0xFF from coming out as the -1 that marks the end.
    return static_cast<unsigned char>(Lower(c));
  }

 private:
  const CHAR8 *s_;
  UINTN pos_ = 0;
  UINTN end_ = 0;
};

INTN CompareTexts(const CHAR8 *a, const CHAR8 *b) {
  // Two absent texts are equal, and an absent one sorts below any present one, even an empty one.
  if (a == nullptr || b == nullptr) return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
  NormalizedText x(a), y(b);
  for (;;) {
    const int ca = x.Next(), cb = y.Next();
    // The end counts as -1, below every character, so a text that is a prefix of the other sorts
    // first.
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca < 0) return 0;
  }
}

// Appends text at out while it fits with room for the NUL; returns false (nothing written) when not.
bool AppendWhole(CHAR8 *buffer, UINTN size, UINTN &used, std::initializer_list<const CHAR8 *> parts) {
  UINTN total = 0;
  for (const CHAR8 *p : parts) total += std::strlen(p);
  // Equality is refused too, as the NUL needs a byte. used must be below size, or the unsigned
  // subtraction wraps. With size 10, "CN=Bob, " takes 8 bytes and fits; "O=X, " then needs 5 with
  // 2 left and is refused.
  if (total >= size - used) return false;
  for (const CHAR8 *p : parts) {
    const UINTN n = std::strlen(p);
    std::memcpy(buffer + used, p, n);
    used += n;
  }
  buffer[used] = '\0';
  return true;
}

}  // namespace

void FreeX509Name(X509Name &name) {
  for (UINT32 i = 0; i < name.count && i < kMaxNameAttributes; ++i) CryptoHeapFree(name.attributes[i].text);
  CryptoHeapFree(name.email);
  // Clears count and pointers, so a second call does not free the same texts again.
  name = X509Name{};
}

namespace {

// True also covers an attribute that is passed over; false means malformed input, a full record or
// no heap, and ParseX509Name then drops the whole name.
bool ReadRdn(const DerElement &set, X509Name &out) {
  // Only the first attribute of a multi-valued RDN counts.
  DerCursor inSet(set);
  DerElement pair, oidElement, value;
  if (!inSet.NextUniversal(pair, kDerSequence)) return false;
  DerCursor inPair(pair);
  Oid oid;
  if (!inPair.NextUniversal(oidElement, kDerOid) || DecodeOid(oidElement, oid, nullptr) != kCryptoOk) return false;
  if (!inPair.Next(value) || value.cls != kDerUniversal) return false;
  if (OidEquals(oid, kOidEmail)) {
    // The first address wins; a later one is ignored without an error.
    if (out.email == nullptr) out.email = CopyText(value);
    return out.email != nullptr;
  }
  UINT32 type = kX509AttrNone;
  for (const AttributeKind &kind : kAttributeKinds)
    if (OidEquals(oid, kind.oid)) type = kind.type;
  if (type == kX509AttrNone) return true;
  // Tested after unknown types have returned, so only attributes that would be stored use up the
  // limit. The 21st of them fails the name rather than being cut off.
  if (out.count >= kMaxNameAttributes) return false;
  CHAR8 *text = CopyText(value);
  if (text == nullptr) return false;
  out.attributes[out.count].type = type;
  out.attributes[out.count].text = text;
  // Raised only once the text is in place, so the entries FreeX509Name walks are complete.
  ++out.count;
  return true;
}

}  // namespace

INTN ParseX509Name(const DerElement &element, X509Name &out) {
  // Overwrites without freeing, so a record that still owns texts must go through FreeX509Name
  // first. After a failure the record is empty again.
  out = X509Name{};
  if (element.cls != kDerUniversal || element.tag != kDerSequence) return kCryptoFail;
  DerCursor rdns(element);
  while (!rdns.AtEnd()) {
    DerElement set;
    if (!rdns.NextUniversal(set, kDerSet) || !ReadRdn(set, out)) {
      FreeX509Name(out);
      return kCryptoFail;
    }
  }
  return kCryptoOk;
}

// Compares the count first, then type and text position by position, and the e-mail last. Order
// matters: the same attributes in another sequence make a different name.
INTN CompareX509Names(const X509Name *a, const X509Name *b) {
  if (a == nullptr || b == nullptr) return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
  if (a->count != b->count) return a->count < b->count ? -1 : 1;
  for (UINT32 i = 0; i < a->count && i < kMaxNameAttributes; ++i) {
    if (a->attributes[i].type != b->attributes[i].type) return a->attributes[i].type < b->attributes[i].type ? -1 : 1;
    const INTN r = CompareTexts(a->attributes[i].text, b->attributes[i].text);
    if (r != 0) return r;
  }
  return CompareTexts(a->email, b->email);
}

INTN X509NameToText(const X509Name *name, CHAR8 *buffer, UINTN size) {
  if (buffer == nullptr || size == 0) return kCryptoFail;
  // Written before the null test, so an absent name gives an empty string along with kCryptoOk.
  buffer[0] = '\0';
  buffer[size - 1] = '\0';
  if (name == nullptr) return kCryptoOk;
  UINTN used = 0;
  bool any = false;
  for (UINT32 i = 0; i < name->count && i < kMaxNameAttributes; ++i) {
    const CHAR8 *text = name->attributes[i].text != nullptr ? name->attributes[i].text : "";
    // Stops at the first attribute that does not fit; a shorter one after it is not tried, so the
    // text holds an unbroken run from the start of the name.
    if (!AppendWhole(buffer, size, used, {ShortName(name->attributes[i].type), "=", text, ", "})) break;
    any = true;
  }
  if (any) {
    // Only valid after at least one append, hence any; otherwise used would wrap below zero.
    used -= 2;  // the separator after the last attribute
    buffer[used] = '\0';
  }
  if (name->email != nullptr) {
    // The e-mail part is cut to fit rather than left out.
    constexpr const CHAR8 kPrefix[] = "/emailAddress=";
    // Copies the prefix, then the address, keeping one byte for the NUL. With size 20 and no
    // attributes, 19 characters fit: the 14 of the prefix and 5 of the address.
    for (const CHAR8 *p : {static_cast<const CHAR8 *>(kPrefix), static_cast<const CHAR8 *>(name->email)})
      for (; *p != '\0' && used + 1 < size; ++p) buffer[used++] = *p;
    buffer[used] = '\0';
  }
  buffer[size - 1] = '\0';
  return kCryptoOk;
}

}  // namespace crypto
