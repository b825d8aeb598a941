// DER element reading and OID decoding on hand-made encodings, each one a rule of the reader.
#include "crypto/der.h"
#include "test_support.h"

namespace crypto {
namespace {

using test::Bytes;
using test::FromHex;

// Feeds hand-made encodings to the element reader, the cursor and the OID decoder, and checks both
// what they accept and what they refuse. Two tables hold one rule per row; their loops turn the
// hex into bytes, call the reader, and compare the decoded fields only where the row expects
// success. The OID tests read the element first and then decode it, so the decoder works on what
// the reader hands out.
struct ElementCase {
  const char *what;
  const char *hex;
  UINTN remaining;  // 0: the whole encoding
  bool ok;
  UINT8 cls;
  UINT32 tag;
  UINT32 length;
  UINTN header;
};
// Refused rows leave the expected fields at 0, since they are not compared. Tag numbers of 31 and
// up follow the identifier in groups of seven bits: in bf811000 the octets 81 and 10 give 1 x 128
// + 16 = 144, and with the length octet the header is 4 bytes.
const ElementCase kElements[] = {
    {"short length", "0403aabbcc", 0, true, kDerUniversal, 4, 3, 2},
    {"zero length", "0500", 0, true, kDerUniversal, 5, 0, 2},
    {"indefinite length refused", "30800500" "0000", 0, false, 0, 0, 0, 0},
    {"five length octets refused", "048500000000010a", 0, false, 0, 0, 0, 0},
    {"0xFF length refused", "04ff", 0, false, 0, 0, 0, 0},
    {"four length octets past the end", "0484000000ffaabb", 0, false, 0, 0, 0, 0},
    {"four length octets that fit", "048400000002aabb", 0, true, kDerUniversal, 4, 2, 6},
    {"content one byte over", "0403aabb", 0, false, 0, 0, 0, 0},
    {"length octets cut off", "0482ff", 0, false, 0, 0, 0, 0},
    {"only an identifier", "04", 0, false, 0, 0, 0, 0},
    {"context, constructed", "a003020102", 0, true, kDerContext, 0, 3, 2},
    {"application class", "4100", 0, true, kDerApplication, 1, 0, 2},
    {"private class", "c100", 0, true, kDerPrivate, 1, 0, 2},
    {"high tag number, one octet", "9f2001aa", 0, true, kDerContext, 32, 1, 3},
    {"high tag number, two octets", "bf811000", 0, true, kDerContext, 144, 0, 4},
    {"high tag number running past the end", "1f8181", 0, false, 0, 0, 0, 0},
    {"high tag number beyond 32 bits", "1f90808080800000", 0, false, 0, 0, 0, 0},
    {"largest 32-bit tag number", "1f8fffffff7f00", 0, true, kDerUniversal, 0xFFFFFFFF, 0, 7},
    {"BOOLEAN true", "0101ff", 0, true, kDerUniversal, 1, 1, 2},
    {"BOOLEAN false", "010100", 0, true, kDerUniversal, 1, 1, 2},
    {"BOOLEAN other value", "010101", 0, false, 0, 0, 0, 0},
    {"BOOLEAN of two octets", "0102ffff", 0, false, 0, 0, 0, 0},
    {"context tag 1 is no BOOLEAN", "810101", 0, true, kDerContext, 1, 1, 2},
    {"BOOLEAN of no octet", "0100", 0, false, 0, 0, 0, 0},
    // Constructed forms of primitive types: their callers read the content as the value.
    {"constructed BOOLEAN, empty", "2100", 0, false, 0, 0, 0, 0},
    {"constructed BOOLEAN holding a BOOLEAN", "21030101ff", 0, false, 0, 0, 0, 0},
    {"constructed INTEGER", "2203020105", 0, false, 0, 0, 0, 0},
    {"constructed BIT STRING", "2304030200ff", 0, false, 0, 0, 0, 0},
    {"constructed OCTET STRING", "24040402aabb", 0, false, 0, 0, 0, 0},
    {"constructed NULL", "2500", 0, false, 0, 0, 0, 0},
    {"constructed OID", "2603060100", 0, false, 0, 0, 0, 0},
    {"constructed PrintableString", "330413024142", 0, false, 0, 0, 0, 0},
    {"constructed UTCTime", "3700", 0, false, 0, 0, 0, 0},
    {"constructed high-numbered universal type", "3f2000", 0, false, 0, 0, 0, 0},
    {"SEQUENCE", "3003020101", 0, true, kDerUniversal, 16, 3, 2},
    {"SET", "3100", 0, true, kDerUniversal, 17, 0, 2},
    {"constructed EXTERNAL", "2800", 0, true, kDerUniversal, 8, 0, 2},
    {"constructed context tag 1", "a100", 0, true, kDerContext, 1, 0, 2},
    {"remaining shorter than the buffer", "0403aabbcc", 4, false, 0, 0, 0, 0},
};

TEST(ReadDerElement, Rules) {
  for (const ElementCase &c : kElements) {
    const Bytes b = FromHex(c.hex);
    DerElement e{};
    // A row can claim fewer bytes than the buffer holds: 0403aabbcc with 4 remaining needs 2 + 3 =
    // 5 and must fail, although the fifth byte exists. The reader has to go by the count it is
    // given.
    const UINTN remaining = c.remaining != 0 ? c.remaining : b.size();
    const INTN r = ReadDerElement(b.data(), remaining, e);
    ASSERT_EQ(r == kCryptoOk, c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(e.cls, c.cls) << c.what;
    EXPECT_EQ(e.tag, c.tag) << c.what;
    EXPECT_EQ(e.length, c.length) << c.what;
    // The header size is measured as the distance from the first byte to the content, which covers
    // both long tag numbers and long lengths.
    EXPECT_EQ(UINTN(e.content - b.data()), c.header) << c.what;
    EXPECT_EQ(e.identifier, b[0]) << c.what;
    EXPECT_EQ(e.constructed != 0, (b[0] & 0x20) != 0) << c.what;
  }
}

TEST(ReadDerElement, LongFormLengths) {
  // The values lie around the points where the length form changes: 0x7F is the last that fits one
  // octet, 0x80 and 0xFF need 81 and one octet, 0x100 and 0x1234 need 82 and two. The header
  // therefore grows from 2 to 3 to 4 bytes.
  for (UINT32 n : {0x7Fu, 0x80u, 0xFFu, 0x100u, 0x1234u}) {
    Bytes b = {0x04};
    if (n < 0x80) {
      b.push_back(UINT8(n));
    } else if (n <= 0xFF) {
      b.insert(b.end(), {0x81, UINT8(n)});
    } else {
      b.insert(b.end(), {0x82, UINT8(n >> 8), UINT8(n)});
    }
    const UINTN header = b.size();
    b.resize(header + n, 0xAB);
    DerElement e{};
    ASSERT_EQ(ReadDerElement(b.data(), b.size(), e), kCryptoOk) << n;
    EXPECT_EQ(e.length, n);
    EXPECT_EQ(UINTN(e.content - b.data()), header);
    // The buffer is exactly one element long, so taking one byte from the count makes the content
    // overrun by one.
    EXPECT_EQ(ReadDerElement(b.data(), b.size() - 1, e), kCryptoFail) << n << ": one byte short";
  }
  DerElement e{};
  // A null buffer is refused even with a count of 10 beside it.
  EXPECT_EQ(ReadDerElement(nullptr, 10, e), kCryptoFail);
}

TEST(DerCursor, WalksASequenceAndStopsAtItsEnd) {
  // SEQUENCE { INTEGER 5, [0] { NULL }, OCTET STRING 'ab' } followed by a byte outside it.
  const Bytes b = FromHex("300b020105a0020500040261" "62" "ff");
  DerElement seq, e;
  ASSERT_EQ(ReadDerElement(b.data(), b.size(), seq), kCryptoOk);
  // The cursor is bounded by the SEQUENCE's content: 3 + 4 + 4 = 11 bytes, the 0b in its header.
  // The final ff of the buffer lies beyond that.
  DerCursor in(seq);
  EXPECT_FALSE(in.NextUniversal(e, kDerOctetString)) << "wrong tag is refused without moving";
  ASSERT_TRUE(in.NextUniversal(e, kDerInteger));
  EXPECT_EQ(e.content[0], 5);
  // Next steps over the whole [0] element, so the NULL inside it is not visited and the OCTET
  // STRING comes next.
  ASSERT_TRUE(in.Next(e, kDerContext, 0));
  ASSERT_TRUE(in.NextUniversal(e, kDerOctetString));
  EXPECT_EQ(e.length, 2u);
  EXPECT_TRUE(in.AtEnd());
  EXPECT_FALSE(in.Next(e)) << "the byte after the SEQUENCE is not part of it";
}

struct OidCase {
  const char *what;
  const char *hex;  // the whole OID element
  bool ok;
  std::vector<UINT32> arcs;
};
// The first subidentifier packs two arcs as 40 x first + second, with the first arc capped at 2.
// 8837 decodes to 8 x 128 + 55 = 1079, and 1079 - 80 = 999 gives 2.999; 27 is 39, giving 0.39. The
// arc 9080808000 is 16 x 2^28 = 2^32, one more than 32 bits hold.
const OidCase kOids[] = {
    {"rsaEncryption", "06092a864886f70d010101", true, {1, 2, 840, 113549, 1, 1, 1}},
    {"sha256", "0609608648016503040201", true, {2, 16, 840, 1, 101, 3, 4, 2, 1}},
    {"first subidentifier 1079 is 2.999", "0603883703", true, {2, 999, 3}},
    {"first subidentifier 39 is 0.39", "060127", true, {0, 39}},
    {"largest 32-bit arc", "06062a8fffffff7f", true, {1, 2, 0xFFFFFFFF}},
    {"arc of 2^32 refused", "06062a9080808000", false, {}},
    {"arc far beyond 32 bits refused", "060a2aff80808080808080" "00", false, {}},
    {"last subidentifier cut short", "06022a86", false, {}},
    {"empty OID refused", "0600", false, {}},
    {"not an OID", "04032a0304", false, {}},
    {"twenty arcs", "06132a0102030405060708090a0b0c0d0e0f101112", true,
     {1, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
    {"twenty-one arcs refused", "06142a0102030405060708090a0b0c0d0e0f10111213", false, {}},
};

TEST(DecodeOid, Rules) {
  for (const OidCase &c : kOids) {
    const Bytes b = FromHex(c.hex);
    DerElement e{};
    // Rows that must be refused are still well-formed elements, so the refusal has to come from
    // DecodeOid and not from the reader.
    ASSERT_EQ(ReadDerElement(b.data(), b.size(), e), kCryptoOk) << c.what;
    Oid oid{};
    const UINT8 *end = nullptr;
    const INTN r = DecodeOid(e, oid, &end);
    ASSERT_EQ(r == kCryptoOk, c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(std::vector<UINT32>(oid.arcs, oid.arcs + oid.count), c.arcs) << c.what;
    // On success the end pointer stands just past the last content byte, which here is the end of
    // the buffer.
    EXPECT_EQ(end, b.data() + b.size()) << c.what;
    EXPECT_TRUE(OidEquals(oid, c.arcs));
  }
}

TEST(DecodeOid, PrefixesAndEquality) {
  Oid oid{};
  const Bytes b = FromHex("06092a864886f70d01010b");
  DerElement e{};
  ASSERT_EQ(ReadDerElement(b.data(), b.size(), e), kCryptoOk);
  ASSERT_EQ(DecodeOid(e, oid, nullptr), kCryptoOk);
  constexpr UINT32 pkcs1[] = {1, 2, 840, 113549, 1, 1};
  constexpr UINT32 sha256Rsa[] = {1, 2, 840, 113549, 1, 1, 11};
  EXPECT_TRUE(OidUnder(oid, pkcs1));
  // The OID has one arc below the prefix, so asking for 2 fails where the default passes. By the
  // same rule an OID is not under itself, as the last check shows.
  EXPECT_FALSE(OidUnder(oid, pkcs1, 2));
  EXPECT_TRUE(OidEquals(oid, sha256Rsa));
  EXPECT_FALSE(OidEquals(oid, pkcs1));
  EXPECT_FALSE(OidUnder(oid, sha256Rsa));
}

}  // namespace
}  // namespace crypto
