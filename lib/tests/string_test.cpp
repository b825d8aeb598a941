#include <gtest/gtest.h>

#include <string>

#include "lib/base_lib.h"

namespace {

// A destination of 8 characters pre-filled with a marker, so a case can see what was touched.
struct CopyCase {
  const char *name;
  EFI_STATUS (*run)(CHAR16 *destination);
  EFI_STATUS expected;
  const char16_t *result;  // destination afterwards (the marker when untouched)
};

constexpr UINTN kDest = 8;
const char16_t kMarker[] = u"#######";

const CopyCase kCopyCases[] = {
    {"copy fits", [](CHAR16 *d) { return StrCpyS(d, kDest, u"abc"); }, EFI_SUCCESS, u"abc"},
    {"copy exactly fills", [](CHAR16 *d) { return StrCpyS(d, kDest, u"abcdefg"); }, EFI_SUCCESS, u"abcdefg"},
    {"copy one too long", [](CHAR16 *d) { return StrCpyS(d, kDest, u"abcdefgh"); }, EFI_BUFFER_TOO_SMALL, kMarker},
    {"copy empty", [](CHAR16 *d) { return StrCpyS(d, kDest, u""); }, EFI_SUCCESS, u""},
    {"copy null source", [](CHAR16 *d) { return StrCpyS(d, kDest, nullptr); }, EFI_INVALID_PARAMETER, kMarker},
    {"copy zero max", [](CHAR16 *d) { return StrCpyS(d, 0, u"a"); }, EFI_INVALID_PARAMETER, kMarker},
    {"copy huge max", [](CHAR16 *d) { return StrCpyS(d, kMaxStringLength + 1, u"a"); }, EFI_INVALID_PARAMETER, kMarker},
    {"copy onto itself", [](CHAR16 *d) { return StrCpyS(d, kDest, d + 2); }, EFI_ACCESS_DENIED, kMarker},
    {"ncopy shorter than source", [](CHAR16 *d) { return StrnCpyS(d, kDest, u"abcdefghij", 3); }, EFI_SUCCESS, u"abc"},
    {"ncopy length above max, source fits", [](CHAR16 *d) { return StrnCpyS(d, kDest, u"abc", 100); }, EFI_SUCCESS, u"abc"},
    {"ncopy length above max, source long", [](CHAR16 *d) { return StrnCpyS(d, kDest, u"abcdefghij", 100); }, EFI_BUFFER_TOO_SMALL, kMarker},
    {"ncopy length max-1 of long source", [](CHAR16 *d) { return StrnCpyS(d, kDest, u"abcdefghij", 7); }, EFI_SUCCESS, u"abcdefg"},
    {"ncopy length equal max", [](CHAR16 *d) { return StrnCpyS(d, kDest, u"abcdefghij", 8); }, EFI_BUFFER_TOO_SMALL, kMarker},
    {"cat fits", [](CHAR16 *d) { StrCpyS(d, kDest, u"ab"); return StrCatS(d, kDest, u"cde"); }, EFI_SUCCESS, u"abcde"},
    {"cat exactly fills", [](CHAR16 *d) { StrCpyS(d, kDest, u"abc"); return StrCatS(d, kDest, u"defg"); }, EFI_SUCCESS, u"abcdefg"},
    {"cat one too long", [](CHAR16 *d) { StrCpyS(d, kDest, u"abc"); return StrCatS(d, kDest, u"defgh"); }, EFI_BUFFER_TOO_SMALL, u"abc"},
    {"cat to unterminated", [](CHAR16 *d) {
       for (UINTN i = 0; i < kDest; ++i) d[i] = u'z';
       EFI_STATUS s = StrCatS(d, kDest, u"a");
       d[kDest - 1] = 0;
       return s;
     }, EFI_BAD_BUFFER_SIZE, u"zzzzzzz"},
    {"ncat part of source", [](CHAR16 *d) { StrCpyS(d, kDest, u"ab"); return StrnCatS(d, kDest, u"cdefghijk", 2); }, EFI_SUCCESS, u"abcd"},
};

TEST(BoundedStrings, CopyAndConcatenate) {
  for (const auto &c : kCopyCases) {
    CHAR16 destination[kDest + 1];
    std::char_traits<char16_t>::copy(destination, kMarker, kDest);
    destination[kDest] = 0;
    EXPECT_EQ(c.run(destination), c.expected) << c.name;
    EXPECT_EQ(std::u16string(destination), std::u16string(c.result)) << c.name;
  }
}

TEST(BoundedStrings, AsciiFormsFollowTheSameRules) {
  char d[4] = "##";
  EXPECT_EQ(AsciiStrCpyS(d, 4, "abc"), EFI_SUCCESS);
  EXPECT_STREQ(d, "abc");
  EXPECT_EQ(AsciiStrCpyS(d, 4, "abcd"), EFI_BUFFER_TOO_SMALL);
  EXPECT_STREQ(d, "abc");
  EXPECT_EQ(AsciiStrnCpyS(d, 4, "wxyz", 2), EFI_SUCCESS);
  EXPECT_STREQ(d, "wx");
  EXPECT_EQ(AsciiStrCatS(d, 4, "y"), EFI_SUCCESS);
  EXPECT_STREQ(d, "wxy");
  EXPECT_EQ(AsciiStrCatS(d, 4, "z"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(AsciiStrCpyS(nullptr, 4, "a"), EFI_INVALID_PARAMETER);
}

TEST(BoundedStrings, WidthConversions) {
  CHAR16 wide[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(AsciiStrToUnicodeStrS("abc", wide, 4), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(wide), u"abc");
  EXPECT_EQ(AsciiStrToUnicodeStrS("abcd", wide, 4), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::u16string(wide), u"abc");
  // 8-bit characters widen without sign extension.
  EXPECT_EQ(AsciiStrToUnicodeStrS("\xE9", wide, 4), EFI_SUCCESS);
  EXPECT_EQ(wide[0], u'\u00e9');

  char narrow[4] = "##";
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"xyz", narrow, 4), EFI_SUCCESS);
  EXPECT_STREQ(narrow, "xyz");
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"wxyz", narrow, 4), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"a\u4e2d", narrow, 4), EFI_INVALID_PARAMETER);
  EXPECT_STREQ(narrow, "xyz") << "a character without an 8-bit form must not leave half a copy";
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"a", narrow, 0), EFI_INVALID_PARAMETER);
}

TEST(Strings, LengthsAndComparisons) {
  EXPECT_EQ(StrLen(u"abc"), 3u);
  EXPECT_EQ(StrSize(u"abc"), 8u);
  EXPECT_EQ(StrSize(u""), 2u);
  EXPECT_EQ(StrLen(nullptr), 0u);
  EXPECT_EQ(StrSize(nullptr), 0u);
  const CHAR16 unterminated[3] = {u'a', u'b', u'c'};
  EXPECT_EQ(StrnLenS(unterminated, 3), 3u) << "must stop at the bound";
  EXPECT_EQ(StrnSizeS(u"ab", 10), 6u);
  EXPECT_EQ(AsciiStrLen("abcd"), 4u);
  EXPECT_EQ(AsciiStrSize("abcd"), 5u);

  EXPECT_EQ(StrCmp(u"abc", u"abc"), 0);
  EXPECT_LT(StrCmp(u"abc", u"abd"), 0);
  EXPECT_GT(StrCmp(u"abcd", u"abc"), 0);
  // UCS-2 compares as unsigned 16-bit values.
  EXPECT_GT(StrCmp(u"\uFFFF", u"a"), 0);
  EXPECT_EQ(StrnCmp(u"abcX", u"abcY", 3), 0);
  EXPECT_NE(StrnCmp(u"abcX", u"abcY", 4), 0);
  EXPECT_EQ(StrnCmp(u"a", u"b", 0), 0);
  EXPECT_GT(AsciiStrCmp("\xE9", "a"), 0) << "8-bit characters compare unsigned";
  EXPECT_EQ(AsciiStrnCmp("Boot0001", "Boot0002", 7), 0);
}

struct NumberCase {
  const char16_t *text;
  UINTN hex, decimal;
};
const NumberCase kNumbers[] = {
    {u"0", 0, 0},
    {u"1F", 0x1F, 1},
    {u"0x1f", 0x1F, 0},
    {u"  \t0X10", 0x10, 0},
    {u"000123", 0x123, 123},
    {u"12zz", 0x12, 12},
    {u"x10", 0, 0},
    {u"", 0, 0},
    {u"FFFFFFFFFFFFFFFF", ~UINTN{0}, 0},
    {u"10000000000000000", ~UINTN{0}, 10000000000000000ull},
    {u"99999999999999999999", ~UINTN{0}, ~UINTN{0}},
};

TEST(Strings, NumberParsing) {
  for (const auto &c : kNumbers) {
    std::string narrow;
    for (const char16_t *p = c.text; *p; ++p) narrow.push_back(static_cast<char>(*p));
    EXPECT_EQ(StrHexToUintn(c.text), c.hex) << narrow;
    EXPECT_EQ(AsciiStrHexToUintn(narrow.c_str()), c.hex) << narrow;
    EXPECT_EQ(StrDecimalToUintn(c.text), c.decimal) << narrow;
    EXPECT_EQ(AsciiStrDecimalToUintn(narrow.c_str()), c.decimal) << narrow;
  }
}

TEST(BaseLib, GuidsUnalignedAndChecksums) {
  constexpr EFI_GUID a = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  alignas(8) UINT8 raw[40] = {};
  EFI_GUID *odd = reinterpret_cast<EFI_GUID *>(raw + 1);
  CopyGuid(odd, &a);
  EXPECT_TRUE(CompareGuid(odd, &a));
  EXPECT_FALSE(IsZeroGuid(odd));
  raw[16] ^= 1;
  EXPECT_FALSE(CompareGuid(odd, &a));

  WriteUnaligned32(raw + 3, 0x11223344);
  EXPECT_EQ(raw[3], 0x44);
  EXPECT_EQ(ReadUnaligned32(raw + 3), 0x11223344u);
  WriteUnaligned64(raw + 5, 0x0102030405060708ull);
  EXPECT_EQ(ReadUnaligned64(raw + 5), 0x0102030405060708ull);
  WriteUnaligned16(raw + 7, 0xABCD);
  EXPECT_EQ(ReadUnaligned16(raw + 7), 0xABCD);
  EXPECT_EQ(WriteUnaligned24(raw + 21, 0xFF123456), 0x123456u);
  EXPECT_EQ(ReadUnaligned24(raw + 21), 0x123456u);
  EXPECT_EQ(raw[24], 0) << "a 24-bit write touches three bytes";

  const UINT8 bytes[] = {0x10, 0x20, 0xF0, 0x05};
  EXPECT_EQ(CalculateSum8(bytes, sizeof bytes), 0x25) << "the sum wraps at 8 bits";
  UINT8 sum = CalculateCheckSum8(bytes, sizeof bytes);
  EXPECT_EQ(static_cast<UINT8>(CalculateSum8(bytes, sizeof bytes) + sum), 0);
  EXPECT_EQ(CalculateCheckSum8(bytes, 0), 0);
}

}  // namespace
