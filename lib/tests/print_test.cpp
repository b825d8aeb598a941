#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lib/print.h"
#include "uefi/variable.h"

namespace {

std::u16string Wide(const char *s) {
  std::u16string out;
  for (; *s; ++s) out.push_back(static_cast<unsigned char>(*s));
  return out;
}

const EFI_TIME kTime = {2024, 3, 7, 9, 5, 59, 0, 0, 0, 0, 0};

// Each case formats with one argument list through the ASCII printer and, with the same format
// widened, through the UCS-2 printer; both must give the expected text.
struct PrintCase {
  const char *format;
  std::string (*run)(const char *format, UINTN bufferSize, bool wide);
  UINTN bufferSize;
  const char *expected;
};

template <typename... A>
std::string Run(const char *format, UINTN bufferSize, bool wide, A... args) {
  if (!wide) {
    std::string buffer(bufferSize, '\x7F');
    UINTN n = AsciiSPrint(buffer.data(), bufferSize, format, args...);
    std::string text(buffer.c_str());
    EXPECT_EQ(n, text.size()) << format;
    return text;
  }
  std::u16string fmt = Wide(format);
  std::u16string buffer(bufferSize / 2, u'\x7F');
  UINTN n = UnicodeSPrint(buffer.data(), bufferSize, fmt.c_str(), args...);
  std::string text;
  for (const char16_t *p = buffer.c_str(); *p; ++p) text.push_back(static_cast<char>(*p));
  EXPECT_EQ(n, text.size()) << format;
  return text;
}

#define CASE(format, size, expected, ...) \
  {format, [](const char *f, UINTN s, bool w) { return Run(f, s, w __VA_OPT__(, ) __VA_ARGS__); }, size, expected}

const CHAR16 kWideHello[] = u"Hello";
const CHAR8 *const kNullAscii = nullptr;
const CHAR16 *const kNullWide = nullptr;
const EFI_GUID *const kNullGuid = nullptr;

const PrintCase kCases[] = {
    CASE("plain", 64, "plain"),
    CASE("100%%", 64, "100%"),
    CASE("%a!", 64, "ascii!", "ascii"),
    CASE("%s/%S", 64, "Hello/Hello", kWideHello, kWideHello),
    CASE("[%a]", 64, "[<null string>]", kNullAscii),
    CASE("[%s]", 64, "[<null string>]", kNullWide),
    CASE("%c%c", 64, "Ok", 'O', 'k'),
    CASE("%d %i", 64, "-42 7", -42, 7),
    CASE("%d", 64, "-2147483648", INT32(-2147483647 - 1)),
    CASE("%ld", 64, "-9223372036854775808", INT64(-9223372036854775807ll - 1)),
    CASE("%u", 64, "4294967295", 0xFFFFFFFFu),
    CASE("%lu", 64, "18446744073709551615", ~UINT64(0)),
    CASE("%x %X", 64, "beef BEEF", 0xBEEFu, 0xBEEFu),
    CASE("%lx", 64, "123456789abcdef0", UINT64(0x123456789ABCDEF0ull)),
    // An int-sized conversion takes only the low 32 bits the caller passed as unsigned.
    CASE("%x", 64, "ffffffff", 0xFFFFFFFFu),
    CASE("%08X", 64, "0000BEEF", 0xBEEFu),
    CASE("%-6d|", 64, "42    |", 42),
    CASE("%6d|", 64, "    42|", 42),
    CASE("%06d", 64, "-00042", -42),
    CASE("%+d % d", 64, "+5  5", 5, 5),
    CASE("%,d", 64, "1,234,567", 1234567),
    CASE("%,d", 64, "-1,000", -1000),
    CASE("%,d", 64, "999", 999),
    CASE("%*d|", 64, "   7|", 4, 7),
    CASE("%-*d|", 64, "7   |", 4, 7),
    CASE("%2.2x", 64, "05", 5u),
    CASE("%.3d", 64, "007", 7),
    CASE("%.3a", 64, "abc", "abcdef"),
    CASE("%5a|%-5a|", 64, "   ab|ab   |", "ab", "ab"),
    CASE("%02x%02x%02x", 64, "0a0b0c", 10u, 11u, 12u),
    CASE("Boot%04X", 64, "Boot000A", 10u),
    CASE("%d.%02x", 64, "1.23", 1, 0x23u),
    CASE("%p", 64, "00000000DEADBEEF", reinterpret_cast<void *>(0xDEADBEEF)),
    CASE("%g", 64, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", &kEfiGlobalVariableGuid),
    CASE("%g", 64, "<null guid>", kNullGuid),
    CASE("%t", 64, "03/07/2024  09:05", &kTime),
    // Every status name the system prints.
    CASE("%r", 64, "Success", EFI_SUCCESS),
    CASE("%r", 64, "Invalid Parameter", EFI_INVALID_PARAMETER),
    CASE("%r", 64, "Not Found", EFI_NOT_FOUND),
    CASE("%r", 64, "Buffer Too Small", EFI_BUFFER_TOO_SMALL),
    CASE("%r", 64, "Unsupported", EFI_UNSUPPORTED),
    CASE("%r", 64, "Out of Resources", EFI_OUT_OF_RESOURCES),
    CASE("%r", 64, "Device Error", EFI_DEVICE_ERROR),
    CASE("%r", 64, "Access Denied", EFI_ACCESS_DENIED),
    CASE("%r", 64, "Write Protected", EFI_WRITE_PROTECTED),
    CASE("%r", 64, "Security Violation", EFI_SECURITY_VIOLATION),
    CASE("%r", 64, "Volume Corrupt", EFI_VOLUME_CORRUPTED),
    CASE("%r", 64, "Media changed", EFI_MEDIA_CHANGED),
    CASE("%r", 64, "Time out", EFI_TIMEOUT),
    CASE("%r", 64, "Not Ready", EFI_NOT_READY),
    CASE("%r", 64, "Aborted", EFI_ABORTED),
    CASE("%r", 64, "Already started", EFI_ALREADY_STARTED),
    CASE("%r", 64, "No Media", EFI_NO_MEDIA),
    CASE("%r", 64, "Bad Buffer Size", EFI_BAD_BUFFER_SIZE),
    CASE("%r", 64, "Warning Buffer Too Small", EFI_WARN_BUFFER_TOO_SMALL),
    CASE("%r", 64, "Warning Stale Data", EFI_WARN_STALE_DATA),
    CASE("%r", 64, "0x8000000000000064", EfiErr(100)),
    CASE("%r", 64, "0xA000000000000002", EFI_NOT_AVAILABLE_YET),
    CASE("%r", 64, "0x63", EFI_STATUS(99)),
    CASE("[%-20r]", 64, "[Not Found           ]", EFI_NOT_FOUND),
    // Truncation: the terminator always fits and the count is what was written.
    CASE("abcdef", 4, "abc"),
    CASE("%a", 6, "hello", "hello world"),
    CASE("%d", 3, "12", 12345),
    CASE("%g", 10, "8BE4DF61-", &kEfiGlobalVariableGuid),
    CASE("x", 2, "x"),
    // Unknown conversions print as written and take no argument; a trailing % stops the text.
    CASE("%q%d", 64, "%q5", 5),
    CASE("end%", 64, "end"),
    CASE("end%-08", 64, "end"),
};

TEST(Print, FormatsEveryConversionInBothWidths) {
  for (const auto &c : kCases) {
    EXPECT_EQ(c.run(c.format, c.bufferSize, false), c.expected) << "ascii: " << c.format;
    // UCS-2 buffers count 2 bytes a character; give the same number of characters.
    EXPECT_EQ(c.run(c.format, c.bufferSize * 2, true), c.expected) << "ucs-2: " << c.format;
  }
}

TEST(Print, BufferEdges) {
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(AsciiSPrint(buffer, 0, "abc"), 0u);
  EXPECT_EQ(buffer[0], 'x') << "a zero-size buffer must not be written";
  EXPECT_EQ(AsciiSPrint(buffer, 1, "abc"), 0u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');
  EXPECT_EQ(AsciiSPrint(nullptr, 8, "abc"), 0u);
  // A UCS-2 buffer of an odd byte size holds only whole characters.
  CHAR16 wide[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(UnicodeSPrint(wide, 5, u"abcdef"), 1u);
  EXPECT_EQ(wide[0], u'a');
  EXPECT_EQ(wide[1], u'\0');
  EXPECT_EQ(wide[2], u'x');
  EXPECT_EQ(UnicodeSPrint(wide, 1, u"abc"), 0u);
  EXPECT_EQ(wide[0], u'a') << "one byte holds no UCS-2 character";
}

TEST(Print, CrossWidthForms) {
  CHAR16 wide[32];
  EXPECT_EQ(UnicodeSPrintAsciiFormat(wide, sizeof wide, "%a-%s-%d", "na", u"w\u00e9", 3), 7u);
  EXPECT_EQ(std::u16string(wide), u"na-w\u00e9-3");
  char narrow[32];
  EXPECT_EQ(AsciiSPrintUnicodeFormat(narrow, sizeof narrow, u"%s|%a", u"\u4e2d", "x"), 3u);
  EXPECT_STREQ(narrow, "?|x") << "a UCS-2 character without an 8-bit form shows as '?'";
}

}  // namespace

namespace {

TEST(Print, EveryDefinedStatusHasItsOwnName) {
  std::set<std::string> names;
  auto check = [&](EFI_STATUS status) {
    const CHAR8 *name = StatusName(status);
    ASSERT_NE(name, nullptr) << std::hex << status;
    EXPECT_TRUE(names.insert(name).second) << "two statuses print as " << name;
  };
  for (UINTN code = 0; code <= 7; ++code) check(code);
  for (UINTN code = 1; code <= 35; ++code)
    if (code != 29 && code != 30) check(EfiErr(code));
  EXPECT_EQ(StatusName(EfiErr(29)), nullptr) << "a reserved code has no name";
  EXPECT_EQ(StatusName(8), nullptr);
}

}  // namespace
