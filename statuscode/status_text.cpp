/*
 * Turns status codes, their data blocks and debug or assertion messages into text in a buffer the
 * caller owns. StatusCodeToText sorts the data block by its type GUID and hands it to a matching
 * reader; when that reader finds nothing usable, an error code falls back to ErrorText. The
 * formatters write through a TextCursor, which tracks the length and leaves room for the NUL.
 * FormatBaseList serves both debug data blocks and direct prints whose arguments come as an array
 * of 64-bit slots. Each public function returns the length without the NUL, and 0 for an empty
 * buffer.
 */
#include "statuscode/status_text.h"

#include <string_view>

#include "lib/base_lib.h"
#include "lib/print.h"

namespace statuscode {

namespace {

// The two exception groups are compared with the upper 16 bits of a value; the lower 16 bits then
// hold the exception number.
constexpr UINT32 kCpuExceptionIa32 = 0x030D0000;
constexpr UINT32 kCpuExceptionX64 = 0x03130000;
constexpr UINT32 kSeverityUnrecovered = 0x90000000;
constexpr UINT32 kAssertOperation = 7;
// With the NUL this makes at most 2048 bytes.
constexpr UINTN kMaxStringDataChars = 2047;

// Appends formatted text behind what `text` already holds.
struct TextCursor {
  std::span<CHAR8> text;
  // Characters written so far, without the NUL, so End() points at the NUL that the next piece
  // overwrites.
  UINTN length = 0;

  // One byte is kept for the NUL: a buffer of 8 is full at length 7. An empty buffer counts as
  // full.
  bool Full() const { return length + 1 >= text.size(); }
  CHAR8 *End() { return text.data() + length; }
  UINTN Left() const { return text.size() - length; }
  void Print(const CHAR8 *format, ...) {
    if (text.empty()) return;
    va_list marker;
    va_start(marker, format);
    // The print call gets the room left including the NUL and returns the characters it stored, so
    // cut-off output still leaves length inside the buffer.
    length += AsciiVSPrint(End(), Left(), format, marker);
    va_end(marker);
  }
  // The marker belongs to the caller, who also has to end it.
  void VPrint(const CHAR8 *format, va_list marker) {
    if (text.empty()) return;
    length += AsciiVSPrint(End(), Left(), format, marker);
  }
  void Put(CHAR8 c) {
    if (Full()) return;
    text[length++] = c;
    text[length] = 0;
  }
};

// The NUL-terminated string that starts `offset` bytes into `bytes`, or false when it does not
// end inside them.
bool StringAt(std::span<const UINT8> bytes, UINTN offset, std::string_view &out) {
  if (offset >= bytes.size()) return false;
  const auto *start = reinterpret_cast<const CHAR8 *>(bytes.data() + offset);
  // The search stops at the end of the block. On success the NUL lies right behind the view, so
  // callers may pass data() on as a C string.
  const void *nul = std::memchr(start, 0, bytes.size() - offset);
  if (nul == nullptr) return false;
  out = std::string_view(start, UINTN(static_cast<const CHAR8 *>(nul) - start));
  return true;
}

// The reporter's block as bytes, HeaderSize + Size long; empty without data.
std::span<const UINT8> DataBytes(const EFI_STATUS_CODE_DATA *data) {
  if (data == nullptr) return {};
  // Widening before the addition keeps two large 16-bit sizes from wrapping. The length comes from
  // the block's own header, so the reporter has to fill in both fields correctly.
  return {reinterpret_cast<const UINT8 *>(data), UINTN(data->HeaderSize) + data->Size};
}

enum class DataKind { None, String, Debug, Specific, Assertion, Other };

DataKind KindOf(std::span<const UINT8> bytes) {
  ByteReader in(bytes);
  UINT16 headerSize = 0, size = 0;
  EFI_GUID type;
  // Too few bytes for the header gives None, which is also the result for a report without data.
  if (!in.Read(headerSize) || !in.Read(size) || !in.Read(type)) return DataKind::None;
  if (headerSize < sizeof(EFI_STATUS_CODE_DATA)) return DataKind::Other;
  if (type == kEfiStatusCodeDataTypeStringGuid) return DataKind::String;
  if (type == kEfiStatusCodeDataTypeDebugGuid) return DataKind::Debug;
  if (type == kEfiStatusCodeSpecificDataGuid) return DataKind::Specific;
  if (type == kStatusCodeAssertionDataGuid) return DataKind::Assertion;
  return DataKind::Other;
}

// The severity shares the type word, so it has to be masked off before the comparison.
bool IsError(EFI_STATUS_CODE_TYPE type) { return (type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE; }

// The string a string-data block points to, one output byte per character.
bool StringDataText(std::span<const UINT8> bytes, TextCursor &out) {
  ByteReader in(bytes);
  UINT32 stringType = 0;
  UINT64 pointer = 0;
  if (!in.Seek(offsetof(EFI_STATUS_CODE_STRING_DATA, StringType)) || !in.Read(stringType) ||
      !in.Seek(offsetof(EFI_STATUS_CODE_STRING_DATA, String)) || !in.Read(pointer))
    return false;
  // True means the block has been dealt with, not that text was written: an unknown string type
  // yields no text and no fallback to ErrorText.
  if (stringType != EfiStringAscii && stringType != EfiStringUnicode) return true;
  if (pointer == 0) {
    out.Print("<null string>");
    return true;
  }
  // A 256-byte buffer takes at most 255 characters, and a buffer over 2048 bytes still only 2047.
  // The subtraction needs a buffer that is not empty, which StatusCodeToText has checked.
  const UINTN limit = out.text.size() - 1 < kMaxStringDataChars ? out.text.size() - 1 : kMaxStringDataChars;
  for (UINTN i = 0; i < limit; ++i) {
    UINT8 c;
    if (stringType == EfiStringAscii) {
      c = reinterpret_cast<const UINT8 *>(pointer)[i];
    } else {
      UINT16 wide;
      // Copied bytewise because the string may sit at an odd address.
      std::memcpy(&wide, reinterpret_cast<const UINT8 *>(pointer) + 2 * i, sizeof(wide));
      if (wide == 0) break;
      // Only the low byte is kept, so U+0141 comes out as 'A' (0x41).
      c = UINT8(wide);
    }
    if (c == 0) break;
    out.Put(CHAR8(c));
  }
  return true;
}

bool DebugDataText(std::span<const UINT8> bytes, TextCursor &out) {
  std::string_view format;
  if (!StringAt(bytes, kDebugDataFormatOffset, format)) return false;
  UINT64 arguments[kDebugDataArgumentCount];
  // The copy gives FormatBaseList an aligned array wherever the block lies.
  std::memcpy(arguments, bytes.data() + kDebugDataArgumentsOffset, sizeof(arguments));
  out.length += FormatBaseList(out.text.subspan(out.length), format.data(), arguments, kDebugDataArgumentCount);
  return true;
}

// Line number, file name and the description right after the file name's NUL.
bool AssertionText(std::span<const UINT8> bytes, UINTN lineOffset, UINTN fileOffset, TextCursor &out) {
  ByteReader in(bytes);
  UINT32 line = 0;
  std::string_view file, description;
  if (!in.Seek(lineOffset) || !in.Read(line)) return false;
  // With the file name at offset 24 and "a.c" as its text, the description starts at 24 + 3 + 1 =
  // 28. Both strings must end inside the block; otherwise nothing is printed and the caller falls
  // back.
  if (!StringAt(bytes, fileOffset, file) || !StringAt(bytes, fileOffset + file.size() + 1, description)) return false;
  out.Print("ASSERT in %a on %i: %a\n", file.data(), line, description.data());
  return true;
}

// An empty format counts as blank too.
bool OnlyBlanks(const CHAR8 *format) {
  for (const CHAR8 *p = format; *p != 0; ++p)
    if (*p != '\t' && *p != '\n' && *p != '\r' && *p != ' ') return false;
  return true;
}

void ModulePrefix(TextCursor &out, const CHAR8 *moduleName, const CHAR8 *format) {
  // A print that only adds a line break or spacing gets no module name, so it does not break up
  // the output.
  if (moduleName != nullptr && moduleName[0] != 0 && !OnlyBlanks(format)) out.Print("[%a]: ", moduleName);
}

}  // namespace

UINTN ErrorText(EFI_STATUS_CODE_VALUE value, std::span<CHAR8> text, const ErrorTextStyle &style) {
  TextCursor out{text};
  if (text.empty()) return 0;
  text[0] = 0;
  // For 0x0313000E the group is 0x03130000 and the exception number 0xE.
  const UINT32 group = value & 0xFFFF0000;
  if (style.cpuExceptions && (group == kCpuExceptionIa32 || group == kCpuExceptionX64)) {
    const UINT32 number = value & 0xFFFF;
    out.Print("ERROR: CPU exception %X(%a)\n", number, CpuExceptionName(number));
  } else if (const CHAR8 *message = LookupErrorText(style.table, value); message != nullptr) {
    out.Print("ERROR: %a\n", message);
  } else {
    // The fields are masked but not shifted: 0x03051002 gives Class:3000000, Subclass:50000 and
    // Operation: 1002.
    out.Print("ERROR: Class:%X; Subclass:%X; Operation: %X\n", value & EFI_STATUS_CODE_CLASS_MASK,
              value & EFI_STATUS_CODE_SUBCLASS_MASK, value & EFI_STATUS_CODE_OPERATION_MASK);
  }
  return out.length;
}

UINTN StatusCodeToText(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const EFI_STATUS_CODE_DATA *data,
                       std::span<CHAR8> text, const ErrorTextStyle &style) {
  if (text.empty()) return 0;
  text[0] = 0;
  TextCursor out{text};
  const std::span<const UINT8> bytes = DataBytes(data);
  bool done = false;
  switch (KindOf(bytes)) {
    case DataKind::String:
      done = StringDataText(bytes, out);
      break;
    case DataKind::Debug:
      done = DebugDataText(bytes, out);
      break;
    case DataKind::Specific:
      // Specific data on a report that is not an error gives no text at all.
      if (!IsError(type)) return 0;
      // Only an unrecovered error with operation 7 is read as an assertion; other errors with
      // specific data leave done false and get the text for their value.
      if ((type & EFI_STATUS_CODE_SEVERITY_MASK) == kSeverityUnrecovered && (value & 0xFFFF) == kAssertOperation)
        done = AssertionText(bytes, kSpecificDataLineOffset, kSpecificDataFileNameOffset, out);
      break;
    case DataKind::Assertion:
      done = AssertionText(bytes, kAssertionDataLineOffset, kAssertionDataFileNameOffset, out);
      break;
    case DataKind::None:
    case DataKind::Other:
      break;
  }
  if (done) return out.length;
  // A block that says nothing readable leaves only what the value itself says.
  text[0] = 0;
  // ErrorText starts again at the beginning of the buffer, so nothing a reader left there
  // survives.
  return IsError(type) ? ErrorText(value, text, style) : 0;
}

UINTN FormatBaseList(std::span<CHAR8> text, const CHAR8 *format, const UINT64 *arguments, UINTN argumentCount) {
  TextCursor out{text};
  if (text.empty()) return 0;
  text[0] = 0;
  if (format == nullptr) return 0;
  // Without an array each conversion that needs an argument counts as missing and is copied out as
  // it was written.
  if (arguments == nullptr) argumentCount = 0;
  UINTN next = 0;
  // Hands out the slots in order and fails once they are used up; `slot` then keeps the 0 its
  // caller gave it.
  auto take = [&](UINT64 &slot) {
    if (next >= argumentCount) return false;
    slot = arguments[next++];
    return true;
  };
  for (const CHAR8 *p = format; *p != 0 && !out.Full(); ++p) {
    if (*p != '%') {
      out.Put(*p);
      continue;
    }
    // Rebuild the conversion with its '*' fields made explicit, and hand it one argument of the
    // type the print library reads for it.
    const CHAR8 *start = p++;
    CHAR8 directive[48];
    UINTN n = 0;
    directive[n++] = '%';
    auto add = [&](CHAR8 c) {
      // Characters beyond 47 are dropped, which leaves the last byte for the NUL.
      if (n + 1 < sizeof(directive)) directive[n++] = c;
    };
    auto addNumber = [&](INT64 value) {
      CHAR8 digits[24];
      const UINTN len = AsciiSPrint(digits, sizeof(digits), "%ld", value);
      for (UINTN i = 0; i < len; ++i) add(digits[i]);
    };
    bool missing = false;
    while (*p == '-' || *p == '0' || *p == ',' || *p == ' ' || *p == '+') add(*p++);
    if (*p == '*') {
      UINT64 slot = 0;
      // Parsing goes on after a missing argument, so that p reaches the conversion letter and the
      // whole directive can be echoed.
      missing |= !take(slot);
      // A negative width turns into the left-align flag: "%*d" with -8 becomes "%-8d".
      addNumber(INT32(slot));
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') add(*p++);
    }
    if (*p == '.') {
      add(*p++);
      if (*p == '*') {
        UINT64 slot = 0;
        missing |= !take(slot);
        const INT32 precision = INT32(slot);
        if (precision >= 0) addNumber(precision);
        else --n;  // a negative precision is no precision
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') add(*p++);
      }
    }
    bool wide = false;
    // Repeated length letters shrink to one: "%lld" is passed on as "%ld".
    while (*p == 'l' || *p == 'L') {
      wide = true;
      ++p;
    }
    // A format that ends inside a directive prints nothing for it.
    if (*p == 0) break;
    if (wide) add('l');
    add(*p);
    directive[n] = 0;
    const CHAR8 conversion = *p;
    const bool takesArgument = std::string_view("asScdiuxXpgrt").find(conversion) != std::string_view::npos;
    UINT64 slot = 0;
    if (takesArgument) missing |= !take(slot);
    // "%%" gives one percent sign; an unknown letter or a missing argument gives the directive
    // unchanged. With the single argument 5, "%d %d" becomes "5 %d".
    if (missing || !takesArgument) {
      if (conversion == '%') {
        out.Put('%');
      } else {
        for (const CHAR8 *q = start; q <= p; ++q) out.Put(*q);
      }
      continue;
    }
    switch (conversion) {
      // For these letters the slot holds an address, and whatever it points to must still be
      // readable now.
      case 'a': case 's': case 'S': case 'p': case 'g': case 't':
        out.Print(directive, reinterpret_cast<const void *>(slot));
        break;
      case 'c':
        out.Print(directive, int(slot));
        break;
      case 'd': case 'i':
        // Without 'l' only the low 32 bits count, so a slot of 0xFFFFFFFF prints as -1 for "%d"
        // and as 4294967295 for "%ld".
        if (wide) out.Print(directive, INT64(slot));
        else out.Print(directive, int(INT32(slot)));
        break;
      case 'r':
        out.Print(directive, EFI_STATUS(slot));
        break;
      default:  // u x X
        if (wide) out.Print(directive, slot);
        else out.Print(directive, unsigned(UINT32(slot)));
        break;
    }
  }
  return out.length;
}

UINTN FormatDebugPrint(std::span<CHAR8> text, const CHAR8 *moduleName, const CHAR8 *format, va_list marker) {
  TextCursor out{text};
  if (text.empty()) return 0;
  text[0] = 0;
  if (format == nullptr) return 0;
  ModulePrefix(out, moduleName, format);
  // The text goes right behind the module prefix, if there is one; a null format has already
  // returned 0 without printing the prefix.
  out.VPrint(format, marker);
  return out.length;
}

UINTN FormatDebugPrintBaseList(std::span<CHAR8> text, const CHAR8 *moduleName, const CHAR8 *format, const UINT64 *arguments) {
  TextCursor out{text};
  if (text.empty()) return 0;
  text[0] = 0;
  if (format == nullptr) return 0;
  ModulePrefix(out, moduleName, format);
  // The array comes without a length, so the limit is switched off and the caller must supply a
  // slot for each argument the format takes, '*' fields included.
  out.length += FormatBaseList(out.text.subspan(out.length), format, arguments, kMaxUintn);
  return out.length;
}

UINTN FormatAssertion(std::span<CHAR8> text, const CHAR8 *moduleName, const CHAR8 *fileName, UINTN lineNumber,
                      const CHAR8 *description) {
  TextCursor out{text};
  if (text.empty()) return 0;
  text[0] = 0;
  // Unlike a debug print, an assertion gets the module name without a look at its text.
  if (moduleName != nullptr && moduleName[0] != 0) out.Print("[%a]: ", moduleName);
  // The cast matches what %d reads. The result looks like "[Mod]: ASSERT a.c(12): x", a different
  // layout from the one AssertionText gives for a data block.
  out.Print("ASSERT %a(%d): %a\n", fileName, int(lineNumber), description);
  return out.length;
}

}  // namespace statuscode
