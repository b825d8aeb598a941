// What a report says on the serial console: the text builder over every data layout, bounded to
// what the reporter's header claims, and the debug-print service's texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "statuscode/status_text.h"

namespace statuscode {
namespace {

// A data block: the 20-byte header, then fields placed at offsets from the start of the header.
struct Block {
  // Starts out all zero, so bytes a test does not place read as zero. The text terminators in
  // these blocks come from this fill.
  std::vector<UINT8> bytes;
  // total counts the header too: Size becomes total - headerSize, so HeaderSize + Size is always
  // the length of bytes. With total 100 and a 24-byte header, Size is 76.
  explicit Block(const EFI_GUID &type, UINT16 total, UINT16 headerSize = 20) : bytes(total, 0) {
    EFI_STATUS_CODE_DATA header{headerSize, UINT16(total - headerSize), type};
    // Copies the 20 bytes of the real header structure whatever headerSize claims, so total must
    // be at least 20.
    std::memcpy(bytes.data(), &header, sizeof(header));
  }
  // Offsets are not checked: offset + sizeof(T) must stay within total. memcpy lets a field sit at
  // an offset its type is not aligned for, and the returned reference allows chaining.
  template <typename T>
  Block &At(UINTN offset, const T &value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
    return *this;
  }
  // Copies the characters without a terminator. Whether the text ends inside the block depends on
  // a zero byte being left behind it, which the extra and pad parameters of the builders below
  // control.
  Block &Text(UINTN offset, std::string_view text) {
    std::memcpy(bytes.data() + offset, text.data(), text.size());
    return *this;
  }
  // Points into the vector, so it is valid as long as the block lives. A temporary block passed
  // straight to ToText lives until that whole expression ends.
  const EFI_STATUS_CODE_DATA *Data() const { return reinterpret_cast<const EFI_STATUS_CODE_DATA *>(bytes.data()); }
};

// Filling the buffer with 'X' first means a terminator can only come from the builder. The
// returned length is then checked against the terminated text, so each caller tests both at once.
std::string ToText(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const EFI_STATUS_CODE_DATA *data,
                   const ErrorTextStyle &style = kRuntimeErrorText) {
  CHAR8 text[kDebugMessageTextSize];
  std::memset(text, 'X', sizeof(text));
  const UINTN length = StatusCodeToText(type, value, data, text, style);
  EXPECT_EQ(length, std::strlen(text));
  return text;
}

constexpr EFI_STATUS_CODE_TYPE kError = EFI_ERROR_CODE;
constexpr EFI_STATUS_CODE_TYPE kProgress = EFI_PROGRESS_CODE;
constexpr EFI_STATUS_CODE_TYPE kUnrecoveredError = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;

// The style is a pointer so that one table can run the same value through both styles.
struct ValueCase {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  const ErrorTextStyle *style;
  const char *text;
};
// The fallback text splits the value in hexadecimal: 0x01020003 gives class 1000000, subclass
// 20000, operation 3. Exception numbers are hexadecimal too, so 0x030D0015 is number 21, past the
// named ones. 0x03130006 appears under both styles because only the runtime style treats it as a
// CPU exception. Progress and debug reports with no data give an empty text.
const ValueCase kValueCases[] = {
    {kError, 0x03041000, &kRuntimeErrorText, "ERROR: Some Architectural Protocols are not available\n"},
    {kError | EFI_ERROR_MAJOR, 0x02010009, &kRuntimeErrorText, "ERROR: PCI resource allocation failure(out of resources)\n"},
    {kError, 0x03130006, &kRuntimeErrorText, "ERROR: CPU exception 6(Invalid opcode)\n"},
    {kError, 0x030D0015, &kRuntimeErrorText, "ERROR: CPU exception 15(Unknown)\n"},
    {kError, 0x030D0007, &kRuntimeErrorText, "ERROR: CPU exception 7()\n"},
    {kError, 0x0313000E, &kRuntimeErrorText, "ERROR: CPU exception E(Page fault)\n"},
    {kError, 0x01020003, &kRuntimeErrorText, "ERROR: Class:1000000; Subclass:20000; Operation: 3\n"},
    {kError, 0x00000000, &kRuntimeErrorText, "ERROR: Class:0; Subclass:0; Operation: 0\n"},
    {kProgress, 0x03041000, &kRuntimeErrorText, ""},
    {EFI_DEBUG_CODE, 0x03041000, &kRuntimeErrorText, ""},
    {kError, 0x00051003, &kSmmErrorText, "ERROR: Uncorrectable memory error\n"},
    {kError, 0x0001100B, &kSmmErrorText, "ERROR: Correctable CPU ECC error\n"},
    {kError, 0x03130006, &kSmmErrorText, "ERROR: Class:3000000; Subclass:130000; Operation: 6\n"},
    {kError, 0x03041000, &kSmmErrorText, "ERROR: Class:3000000; Subclass:40000; Operation: 1000\n"},
};

TEST(StatusCodeToText, ValueWithoutData) {
  for (const auto &c : kValueCases)
    EXPECT_EQ(ToText(c.type, c.value, nullptr, *c.style), c.text) << std::hex << c.type << "/" << c.value;
}

// The block holds the string's address at offset 24, not its characters, so the string must
// outlive the call under test.
Block StringData(UINT32 stringType, const void *string) {
  return Block(kEfiStatusCodeDataTypeStringGuid, sizeof(EFI_STATUS_CODE_STRING_DATA)).At(20, stringType).At(24, string);
}

TEST(StatusCodeToText, StringData) {
  // The last character is outside 8 bits: 0x0143 keeps its low byte 0x43, which is 'C'.
  static const CHAR16 wide[] = u"AB\u0143";
  static const CHAR8 ascii[] = "Booting\n";
  EXPECT_EQ(ToText(kProgress, 1, StringData(EfiStringUnicode, wide).Data()), "AB\x43");
  EXPECT_EQ(ToText(kProgress, 1, StringData(EfiStringAscii, ascii).Data()), "Booting\n");
  // The string replaces the error text of an error report.
  EXPECT_EQ(ToText(kError, 0x03041000, StringData(EfiStringAscii, ascii).Data()), "Booting\n");
  // A token string yields no text of its own, and a progress report has no error text to fall back
  // on.
  EXPECT_EQ(ToText(kProgress, 1, StringData(EfiStringToken, ascii).Data()), "");
  EXPECT_EQ(ToText(kProgress, 1, StringData(EfiStringAscii, nullptr).Data()), "<null string>");
}

TEST(StatusCodeToText, LongStringsStopAt2047Characters) {
  // Longer than the text buffer holds, so the builder has to cut it; the 2047 below leaves out the
  // terminator.
  std::string longText(3000, 'q');
  const std::string text = ToText(kProgress, 1, StringData(EfiStringAscii, longText.c_str()).Data());
  EXPECT_EQ(text.size(), 2047u);
}

// Argument i goes to offset 24 + 8 * i, so the twelfth starts at 112. The format is written last
// and would overwrite slots reaching past its offset, so pass at most twelve. An extra of 1 leaves
// one zero byte as the format's terminator, and 0 leaves none.
Block DebugData(std::string_view format, std::initializer_list<UINT64> arguments, UINT16 extra = 1) {
  Block block(kEfiStatusCodeDataTypeDebugGuid, UINT16(kDebugDataFormatOffset + format.size() + extra));
  block.At(20, UINT32(0x40));
  UINTN i = 0;
  for (UINT64 argument : arguments) block.At(24 + 8 * i++, argument);
  return block.Text(kDebugDataFormatOffset, format);
}

TEST(StatusCodeToText, DebugDataIsFormattedFromItsArgumentSlots) {
  static const CHAR8 name[] = "Pci";
  // Every argument takes a full 8-byte slot: the string as its address, -3 sign-extended. The last
  // value needs more than 32 bits, hence the l in its conversion.
  const Block block = DebugData("%a: %d devices, %lx\n", {UINT64(UINTN(name)), UINT64(-3), 0x1234567890ull});
  EXPECT_EQ(ToText(EFI_DEBUG_CODE, 0, block.Data()), "Pci: -3 devices, 1234567890\n");
}

TEST(StatusCodeToText, DebugDataFormatMustEndInsideTheBlock) {
  // The terminator lies just past what Size claims: nothing is read beyond it, so no text.
  const Block unterminated = DebugData("no end", {}, 0);
  EXPECT_EQ(ToText(EFI_DEBUG_CODE, 0, unterminated.Data()), "");
  // With unusable debug data an error report falls back to the text of its value.
  EXPECT_EQ(ToText(kError, 0x01020003, unterminated.Data()), "ERROR: Class:1000000; Subclass:20000; Operation: 3\n");
  // A block too short to hold the arguments and a format.
  const Block shortBlock(kEfiStatusCodeDataTypeDebugGuid, 100);
  // Twelve 8-byte slots after offset 24 already end at 120, beyond these 100 bytes.
  EXPECT_EQ(ToText(EFI_DEBUG_CODE, 0, shortBlock.Data()), "");
}

TEST(StatusCodeToText, DebugDataUsesAtMostTwelveArguments) {
  // Thirteen conversions for twelve slots: the last finds no argument and is printed as it stands.
  Block block = DebugData("%d %d %d %d %d %d %d %d %d %d %d %d %d", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EQ(ToText(EFI_DEBUG_CODE, 0, block.Data()), "1 2 3 4 5 6 7 8 9 10 11 12 %d");
}

// The description follows the file name's terminator. For "Boot.c" and "Status == 0" it starts at
// 60 + 6 + 1 = 67 and the block is 79 bytes long; with pad 0 it is 78 bytes and the description
// has no terminator.
Block SpecificAssert(UINT32 line, std::string_view file, std::string_view description, UINT16 pad = 1) {
  return Block(kEfiStatusCodeSpecificDataGuid, UINT16(60 + file.size() + 1 + description.size() + pad))
      .At(40, line)
      .Text(60, file)
      .Text(60 + file.size() + 1, description);
}

TEST(StatusCodeToText, SpecificDataAssertion) {
  const Block block = SpecificAssert(311, "Boot.c", "Status == 0");
  EXPECT_EQ(ToText(kUnrecoveredError, 0x00010007, block.Data()), "ASSERT in Boot.c on 311: Status == 0\n");
  // Only an unrecovered error with operation 7 is an assertion; other errors keep their text.
  EXPECT_EQ(ToText(kError | EFI_ERROR_MAJOR, 0x00010007, block.Data()), "ERROR: Class:0; Subclass:10000; Operation: 7\n");
  // The same data under another operation is ignored, and the value's own text is used.
  EXPECT_EQ(ToText(kUnrecoveredError, 0x03041000, block.Data()), "ERROR: Some Architectural Protocols are not available\n");
  EXPECT_EQ(ToText(kProgress, 0x00010007, block.Data()), "");
}

TEST(StatusCodeToText, SpecificDataDescriptionMustEndInsideTheBlock) {
  // One byte less than in the test above, which is exactly the description's terminator.
  const Block cut = SpecificAssert(311, "Boot.c", "Status == 0", 0);
  EXPECT_EQ(ToText(kUnrecoveredError, 0x00010007, cut.Data()), "ERROR: Class:0; Subclass:10000; Operation: 7\n");
}

TEST(StatusCodeToText, AssertionDataForAnyType) {
  // Line and file name sit 20 bytes further on than in SpecificAssert. "Var.c" fills 80 to 84, the
  // zero at 85 ends it, and the description starts at 86.
  Block block(kStatusCodeAssertionDataGuid, 100);
  block.At(60, UINT32(42)).Text(80, "Var.c").Text(86, "x");
  EXPECT_EQ(ToText(kProgress, 5, block.Data()), "ASSERT in Var.c on 42: x\n");
  EXPECT_EQ(ToText(EFI_DEBUG_CODE, 5, block.Data()), "ASSERT in Var.c on 42: x\n");
}

TEST(StatusCodeToText, HeaderSizeCountsInTheBounds) {
  // A 24-byte header: the offsets stay counted from the header's start, the bound is 24 + Size.
  Block block(kStatusCodeAssertionDataGuid, 100, 24);
  block.At(60, UINT32(7)).Text(80, "A.c").Text(84, "d");
  EXPECT_EQ(ToText(kProgress, 5, block.Data()), "ASSERT in A.c on 7: d\n");
  // A header shorter than a data header has no readable type.
  Block tooShort(kStatusCodeAssertionDataGuid, 100, 16);
  EXPECT_EQ(ToText(kProgress, 5, tooShort.Data()), "");
  EXPECT_EQ(ToText(kError, 0x03051001, tooShort.Data()), "ERROR: Invalid password\n");
}

TEST(StatusCodeToText, UnknownDataTypeGivesTheErrorText) {
  // With a type the builder does not know, the result depends on the report type and value alone.
  const EFI_GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  Block block(other, 40);
  EXPECT_EQ(ToText(kError, 0x03051002, block.Data()), "ERROR: Boot option loading failed\n");
  EXPECT_EQ(ToText(kProgress, 0x03051002, block.Data()), "");
}

// ---- The debug-print service's texts --------------------------------------------------------

std::string Print(const CHAR8 *moduleName, const CHAR8 *format, ...) {
  CHAR8 text[kDebugMessageTextSize];
  va_list marker;
  // Forwards the arguments as a va_list, the form FormatDebugPrint takes. The buffer is not
  // cleared beforehand, so building the string relies on the formatter terminating it.
  va_start(marker, format);
  FormatDebugPrint(text, moduleName, format, marker);
  va_end(marker);
  return text;
}

TEST(DebugServiceText, ModulePrefix) {
  EXPECT_EQ(Print("Drv", "ready %d\n", 3), "[Drv]: ready 3\n");
  // A text of nothing but blanks and line ends gets no prefix, so spacing lines stay as they are.
  // A null or empty module name drops the prefix as well.
  EXPECT_EQ(Print("Drv", "\n"), "\n");
  EXPECT_EQ(Print("Drv", " \t\r\n"), " \t\r\n");
  EXPECT_EQ(Print("", "x\n"), "x\n");
  EXPECT_EQ(Print(nullptr, "x\n"), "x\n");
  EXPECT_EQ(Print("Drv", nullptr), "");
  EXPECT_EQ(Print(nullptr, "%a|%s\n", nullptr, nullptr), "<null string>|<null string>\n");
}

TEST(DebugServiceText, TextStopsAtTheBlock) {
  std::string longName(3000, 'm');
  const std::string text = Print("Drv", "%a", longName.c_str());
  // The prefix counts toward the limit. "[Drv]: " takes 7 characters, so the name's first 'm' is
  // the eighth.
  EXPECT_EQ(text.size(), kDebugMessageTextSize - 1);
  EXPECT_EQ(text.substr(0, 8), "[Drv]: m");
}

TEST(DebugServiceText, Assertions) {
  CHAR8 text[kDebugMessageTextSize];
  FormatAssertion(text, "Var", "Store.c", 88, "Size > 0");
  EXPECT_STREQ(text, "[Var]: ASSERT Store.c(88): Size > 0\n");
  FormatAssertion(text, nullptr, "Store.c", 88, "Size > 0");
  EXPECT_STREQ(text, "ASSERT Store.c(88): Size > 0\n");
  // Null file and description are printed as a placeholder, and an empty module name behaves like
  // a null one.
  FormatAssertion(text, "", nullptr, 1, nullptr);
  EXPECT_STREQ(text, "ASSERT <null string>(1): <null string>\n");
}

// Arguments are 64-bit slots as in a debug data block, not a va_list.
struct BaseListCase {
  const char *format;
  std::vector<UINT64> arguments;
  const char *text;
};

TEST(DebugServiceText, BaseListConversions) {
  static const CHAR8 word[] = "fan";
  static const CHAR16 wide[] = u"bmc";
  static const EFI_GUID guid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  const UINT64 w = UINT64(UINTN(word)), s = UINT64(UINTN(wide)), g = UINT64(UINTN(&guid));
  // Without l, an integer conversion uses the low 32 bits: 0x100000005 prints as 5. A star takes a
  // slot of its own, so "%*d" uses 5 and 42, and "%.*a" uses 2 and the string. Unknown conversions
  // and those without a slot are printed unchanged, while a lone percent sign at the end is
  // dropped.
  const BaseListCase cases[] = {
      {"%a %s %c|", {w, s, 'Z'}, "fan bmc Z|"},
      {"%d %i %u", {UINT64(-1), 0x100000005ull, 0xFFFFFFFFull}, "-1 5 4294967295"},
      {"%x %X %lx %lX", {0xABCDEF, 0xabcdef, 0x1234567890Aull, 0xFFFFFFFFFFull}, "abcdef ABCDEF 1234567890a FFFFFFFFFF"},
      {"%08X|%-4d|%*d|%.*a", {0x1F, 7, 5, 42, 2, w}, "0000001F|7   |   42|fa"},
      {"%r %g", {EFI_NOT_FOUND, g}, "Not Found 12345678-9ABC-DEF0-0102-030405060708"},
      {"100%% %q", {}, "100% %q"},
      {"%d and %d", {9}, "9 and %d"},
      {"cut %", {}, "cut "},
      {"%ld", {UINT64(-5)}, "-5"},
  };
  for (const auto &c : cases) {
    CHAR8 text[256];
    FormatBaseList(text, c.format, c.arguments.data(), c.arguments.size());
    EXPECT_STREQ(text, c.text) << c.format;
  }
}

TEST(DebugServiceText, BaseListPrintHasThePrefixRule) {
  CHAR8 text[kDebugMessageTextSize];
  const UINT64 arguments[] = {17};
  FormatDebugPrintBaseList(text, "Ipmi", "self test %d\n", arguments);
  EXPECT_STREQ(text, "[Ipmi]: self test 17\n");
  FormatDebugPrintBaseList(text, "Ipmi", "\r\n", arguments);
  EXPECT_STREQ(text, "\r\n");
  // A null list supplies no arguments, so the conversion stays in the text, and the prefix is
  // still added.
  FormatDebugPrintBaseList(text, "Ipmi", "%a", nullptr);
  EXPECT_STREQ(text, "[Ipmi]: %a");
}

}  // namespace
}  // namespace statuscode
