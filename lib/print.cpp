/*
 * Expands printf-like formats into a bounded buffer of 8-bit or 16-bit characters, from a format
 * string of either kind. Format is the one parser: it collects flags, width, precision and the l
 * modifier in a Spec, takes the matching argument and passes both to a Put function. Those write
 * through a Sink, which drops what does not fit, so long output is cut and terminated rather than
 * refused. The public print functions differ in character types and in how they receive the
 * arguments; the console pair formats into a fixed line first and does nothing without a console.
 */
#include "lib/print.h"

#include "lib/uefi_lib.h"

#include <array>
#include <cstring>
#include <type_traits>

namespace {

struct StatusText {
  EFI_STATUS status;
  const CHAR8 *name;
};

// The names firmware consoles have always shown for these values.
constexpr StatusText kStatusNames[] = {
    {EFI_SUCCESS, "Success"},
    {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
    {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
    {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
    {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
    {EFI_WARN_STALE_DATA, "Warning Stale Data"},
    {EFI_WARN_FILE_SYSTEM, "Warning File System"},
    {EFI_WARN_RESET_REQUIRED, "Warning Reset Required"},
    {EFI_LOAD_ERROR, "Load Error"},
    {EFI_INVALID_PARAMETER, "Invalid Parameter"},
    {EFI_UNSUPPORTED, "Unsupported"},
    {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
    {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
    {EFI_NOT_READY, "Not Ready"},
    {EFI_DEVICE_ERROR, "Device Error"},
    {EFI_WRITE_PROTECTED, "Write Protected"},
    {EFI_OUT_OF_RESOURCES, "Out of Resources"},
    {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
    {EFI_VOLUME_FULL, "Volume Full"},
    {EFI_NO_MEDIA, "No Media"},
    {EFI_MEDIA_CHANGED, "Media changed"},
    {EFI_NOT_FOUND, "Not Found"},
    {EFI_ACCESS_DENIED, "Access Denied"},
    {EFI_NO_RESPONSE, "No Response"},
    {EFI_NO_MAPPING, "No mapping"},
    {EFI_TIMEOUT, "Time out"},
    {EFI_NOT_STARTED, "Not started"},
    {EFI_ALREADY_STARTED, "Already started"},
    {EFI_ABORTED, "Aborted"},
    {EFI_ICMP_ERROR, "ICMP Error"},
    {EFI_TFTP_ERROR, "TFTP Error"},
    {EFI_PROTOCOL_ERROR, "Protocol Error"},
    {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
    {EFI_SECURITY_VIOLATION, "Security Violation"},
    {EFI_CRC_ERROR, "CRC Error"},
    {EFI_END_OF_MEDIA, "End of Media"},
    {EFI_END_OF_FILE, "End of File"},
    {EFI_INVALID_LANGUAGE, "Invalid Language"},
    {EFI_COMPROMISED_DATA, "Compromised Data"},
    {EFI_IP_ADDRESS_CONFLICT, "IP Address Conflict"},
    {EFI_HTTP_ERROR, "HTTP Error"},
};

// Where formatted characters go: the buffer, one slot always kept for the terminator.
template <typename Out>
struct Sink {
  Out *buffer;
  UINTN capacity;  // characters, terminator included
  UINTN length = 0;

  // With capacity 4 this is full at length 3, and with capacity 1 from the start, so
  // buffer[length] is still free for the terminator.
  bool Full() const { return length + 1 >= capacity; }
  void Put(UINT32 c) {
    if (Full()) return;
    // 8-bit output cannot hold characters above 0xFF and shows them as '?'; 16-bit output keeps
    // the low 16 bits.
    if constexpr (sizeof(Out) == 1)
      buffer[length++] = static_cast<Out>(c <= 0xFF ? c : '?');
    else
      buffer[length++] = static_cast<Out>(c);
  }
  void Repeat(UINT32 c, UINTN count) {
    for (UINTN i = 0; i < count && !Full(); ++i) Put(c);
  }
};

// One conversion as parsed: %-8.3a gives left, width 8 and precision 3. hasPrecision tells an
// explicit precision of 0 from none at all.
struct Spec {
  bool left = false, zero = false, comma = false, space = false, plus = false, wide = false;
  UINTN width = 0;
  bool hasPrecision = false;
  UINTN precision = 0;
};

// The arguments, read in order through a copy of the caller's list.
struct Args {
  va_list list;
};

// textLength must be the count that emit writes, since the padding is worked out before anything
// is printed: width 5 with 3 characters gives 2 spaces.
template <typename Out>
void PutPadded(Sink<Out> &out, const Spec &spec, UINTN textLength, auto &&emit) {
  UINTN pad = spec.width > textLength ? spec.width - textLength : 0;
  if (!spec.left) out.Repeat(' ', pad);
  emit();
  if (spec.left) out.Repeat(' ', pad);
}

template <typename Out, typename Char>
void PutString(Sink<Out> &out, const Spec &spec, const Char *text) {
  UINTN length = 0;
  // The limit is tested before a character is read, so %.4a can print a 4-byte field that has no
  // terminator.
  UINTN limit = spec.hasPrecision ? spec.precision : ~UINTN{0};
  while (length < limit && text[length] != 0) ++length;
  PutPadded(out, spec, length, [&] {
    // Made unsigned first: a signed char 0xE9 would widen to 0xFFFFFFE9 and come out as '?' in
    // 8-bit output.
    for (UINTN i = 0; i < length; ++i) out.Put(static_cast<std::make_unsigned_t<Char>>(text[i]));
  });
}

// Digits are produced lowest first and printed backwards: 1234567 with commas is stored as
// 765,432,1 and comes out as 1,234,567. The sign is passed apart from the magnitude.
template <typename Out>
void PutNumber(Sink<Out> &out, Spec spec, UINT64 magnitude, bool negative, UINT32 radix, bool upper) {
  const char *digitsOf = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::array<char, 96> digits{};  // 64 binary digits would need fewer; 20 decimal plus 6 commas
  UINTN count = 0;
  UINTN group = 0;
  bool commas = spec.comma && radix == 10;
  do {
    if (commas && group == 3) {
      digits[count++] = ',';
      group = 0;
    }
    digits[count++] = digitsOf[magnitude % radix];
    magnitude /= radix;
    ++group;
  } while (magnitude != 0);
  UINTN minimum = spec.hasPrecision ? spec.precision : 1;
  if (minimum > 64) minimum = 64;
  // Precision zeros count as digits; a value of 0 with precision 0 prints no digit.
  UINTN digitCount = count;
  if (spec.hasPrecision && spec.precision == 0 && count == 1 && digits[0] == '0') digitCount = count = 0;
  UINTN precisionZeros = minimum > digitCount ? minimum - digitCount : 0;
  char sign = negative ? '-' : (spec.plus ? '+' : (spec.space ? ' ' : 0));
  UINTN length = count + precisionZeros + (sign != 0 ? 1 : 0);
  UINTN pad = spec.width > length ? spec.width - length : 0;
  // Zero padding gives way to left alignment and to an explicit precision. Zeros go between sign
  // and digits, blanks before the sign: 42 under %+05d has length 3 and pad 2, giving +0042, while
  // %+5d gives two spaces and +42.
  bool zeroPad = spec.zero && !spec.left && !spec.hasPrecision;
  if (!spec.left && !zeroPad) out.Repeat(' ', pad);
  if (sign != 0) out.Put(static_cast<UINT8>(sign));
  if (zeroPad) out.Repeat('0', pad);
  out.Repeat('0', precisionZeros);
  while (count != 0) out.Put(static_cast<UINT8>(digits[--count]));
  if (spec.left) out.Repeat(' ', pad);
}

// The width is fixed: leading zeros are kept and higher digits dropped, so 0x1F with 4 digits is
// 001F.
template <typename Out>
void PutHex(Sink<Out> &out, UINT64 value, UINTN digits) {
  for (UINTN i = digits; i-- > 0;) out.Put(static_cast<UINT8>("0123456789ABCDEF"[(value >> (4 * i)) & 0xF]));
}

template <typename Out>
void PutDecimal(Sink<Out> &out, UINT64 value, UINTN digits) {
  Spec spec;
  spec.zero = true;
  spec.width = digits;
  PutNumber(out, spec, value, false, 10, false);
}

template <typename Out>
void PutGuid(Sink<Out> &out, const Spec &spec, const EFI_GUID *guid) {
  if (guid == nullptr) return PutString(out, spec, "<null guid>");
  // Read as bytes: a GUID inside a packed record need not be aligned.
  EFI_GUID g;
  std::memcpy(&g, guid, sizeof g);
  // 32 hex digits and 4 dashes. Precision is not applied here, so it cannot cut a GUID short.
  PutPadded(out, spec, 36, [&] {
    PutHex(out, g.Data1, 8);
    out.Put('-');
    PutHex(out, g.Data2, 4);
    out.Put('-');
    PutHex(out, g.Data3, 4);
    out.Put('-');
    for (int i = 0; i < 8; ++i) {
      // This dash falls after the first two bytes of Data4, which completes the 8-4-4-4-12 shape.
      if (i == 2) out.Put('-');
      PutHex(out, g.Data4[i], 2);
    }
  });
}

template <typename Out>
void PutStatus(Sink<Out> &out, const Spec &spec, EFI_STATUS status) {
  if (const CHAR8 *name = StatusName(status)) return PutString(out, spec, name);
  std::array<CHAR8, 19> text{'0', 'x'};
  UINTN length = 2;
  bool started = false;
  for (int shift = 60; shift >= 0; shift -= 4) {
    UINTN nibble = (status >> shift) & 0xF;
    // Skips leading zeros, so 0x1234 is not stretched to 16 digits; the shift test keeps the last
    // digit in any case.
    if (nibble == 0 && !started && shift != 0) continue;
    started = true;
    text[length++] = "0123456789ABCDEF"[nibble];
  }
  Spec plain = spec;
  // A precision may shorten a name, but a cut hex number would read as a different value.
  plain.hasPrecision = false;
  PutString(out, plain, text.data());
}

template <typename Out>
void PutTime(Sink<Out> &out, const Spec &spec, const EFI_TIME *time) {
  if (time == nullptr) return PutString(out, spec, "<null time>");
  EFI_TIME t;
  std::memcpy(&t, time, sizeof t);
  // The date takes 10 characters, the gap 2 and the time 5.
  PutPadded(out, spec, 17, [&] {
    PutDecimal(out, t.Month, 2);
    out.Put('/');
    PutDecimal(out, t.Day, 2);
    out.Put('/');
    PutDecimal(out, t.Year, 4);
    out.Put(' ');
    out.Put(' ');
    PutDecimal(out, t.Hour, 2);
    out.Put(':');
    PutDecimal(out, t.Minute, 2);
  });
}

template <typename Out, typename Fmt>
UINTN Format(Out *buffer, UINTN bufferSize, const Fmt *format, va_list marker) {
  if (buffer == nullptr || bufferSize < sizeof(Out)) return 0;
  // bufferSize is in bytes while the sink counts characters: 512 bytes are 256 CHAR16 slots.
  Sink<Out> out{buffer, bufferSize / sizeof(Out)};
  Args args;
  // Reading from a copy leaves the caller's marker where it was, and the caller still has to end
  // it.
  va_copy(args.list, marker);
  if (format != nullptr) {
    for (const Fmt *p = format; *p != 0 && !out.Full(); ++p) {
      if (*p != '%') {
        out.Put(static_cast<std::make_unsigned_t<Fmt>>(*p));
        continue;
      }
      const Fmt *start = p++;
      Spec spec;
      // Flags come in any order and may repeat. A 0 is a flag only at this stage: in %010d the
      // first 0 is the flag and 10 is the width.
      for (;; ++p) {
        if (*p == '-')
          spec.left = true;
        else if (*p == '0')
          spec.zero = true;
        else if (*p == ',')
          spec.comma = true;
        else if (*p == ' ')
          spec.space = true;
        else if (*p == '+')
          spec.plus = true;
        else
          break;
      }
      if (*p == '*') {
        int width = va_arg(args.list, int);
        // A negative width means left alignment by its absolute value. The range is checked before
        // negating because the lowest int has no positive counterpart.
        if (width < 0) {
          spec.left = true;
          width = width < -10000 ? 10000 : -width;
        }
        spec.width = static_cast<UINTN>(width);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') {
          // Growth stops once the value reaches 10000, so a long run of digits cannot overflow. It
          // can be 99999 at most here, and the clamp after the modifiers brings it down to 10000.
          if (spec.width < 10000) spec.width = spec.width * 10 + static_cast<UINTN>(*p - '0');
          ++p;
        }
      }
      if (*p == '.') {
        spec.hasPrecision = true;
        ++p;
        if (*p == '*') {
          int precision = va_arg(args.list, int);
          // A negative precision counts as none given, as in C's printf.
          if (precision < 0) spec.hasPrecision = false;
          else spec.precision = static_cast<UINTN>(precision);
          ++p;
        } else {
          while (*p >= '0' && *p <= '9') {
            if (spec.precision < 10000) spec.precision = spec.precision * 10 + static_cast<UINTN>(*p - '0');
            ++p;
          }
        }
      }
      // One l or several mean the same, a 64-bit argument, and only the integer conversions look
      // at it.
      while (*p == 'l' || *p == 'L') {
        spec.wide = true;
        ++p;
      }
      if (spec.width > 10000) spec.width = 10000;
      switch (*p) {
        case 0:
          // A format that ends inside a conversion ends there.
          --p;
          // The step back cancels the loop's own ++p, so its test sees the terminator again
          // instead of reading past the end of the format.
          continue;
        case '%':
          out.Put('%');
          break;
        // Unlike standard C, a takes an 8-bit string and s a 16-bit one; the wrong kind would be
        // walked with the wrong character size.
        case 'a': {
          const CHAR8 *text = va_arg(args.list, const CHAR8 *);
          PutString(out, spec, text != nullptr ? text : "<null string>");
          break;
        }
        case 's':
        case 'S': {
          const CHAR16 *text = va_arg(args.list, const CHAR16 *);
          if (text != nullptr)
            PutString(out, spec, text);
          else
            PutString(out, spec, "<null string>");
          break;
        }
        case 'c': {
          auto c = static_cast<CHAR16>(va_arg(args.list, int));
          PutPadded(out, spec, 1, [&] { out.Put(c); });
          break;
        }
        case 'd':
        case 'i': {
          // The size read must match what was passed: an INT64 needs the l, and a plain d takes an
          // int. A mismatch also upsets the arguments after it on some ABIs.
          INT64 value = spec.wide ? va_arg(args.list, INT64) : va_arg(args.list, int);
          // Negating in unsigned arithmetic also works for the lowest INT64, whose magnitude of
          // 2^63 does not fit in an INT64.
          UINT64 magnitude = value < 0 ? UINT64(0) - static_cast<UINT64>(value) : static_cast<UINT64>(value);
          PutNumber(out, spec, magnitude, value < 0, 10, false);
          break;
        }
        case 'u': {
          UINT64 value = spec.wide ? va_arg(args.list, UINT64) : va_arg(args.list, unsigned);
          PutNumber(out, spec, value, false, 10, false);
          break;
        }
        case 'x':
        case 'X': {
          UINT64 value = spec.wide ? va_arg(args.list, UINT64) : va_arg(args.list, unsigned);
          spec.comma = false;
          PutNumber(out, spec, value, false, 16, *p == 'X');
          break;
        }
        case 'p': {
          const void *pointer = va_arg(args.list, const void *);
          PutPadded(out, spec, 16, [&] { PutHex(out, reinterpret_cast<UINTN>(pointer), 16); });
          break;
        }
        case 'g':
          PutGuid(out, spec, va_arg(args.list, const EFI_GUID *));
          break;
        case 'r':
          PutStatus(out, spec, va_arg(args.list, EFI_STATUS));
          break;
        case 't':
          PutTime(out, spec, va_arg(args.list, const EFI_TIME *));
          break;
        default:
          // Not a conversion of ours: shown as written, no argument taken.
          for (const Fmt *q = start; q <= p; ++q) out.Put(static_cast<std::make_unsigned_t<Fmt>>(*q));
          break;
      }
    }
  }
  va_end(args.list);
  buffer[out.length] = 0;
  // Counts the characters stored, without the terminator. For cut text this is not the length the
  // whole would have needed, unlike C's snprintf.
  return out.length;
}

}  // namespace

// Null means the value is not in the table, which PutStatus takes as its cue to print hex. The
// names are string literals, so the pointer stays valid.
const CHAR8 *StatusName(EFI_STATUS status) {
  for (const auto &entry : kStatusNames)
    if (entry.status == status) return entry.name;
  return nullptr;
}

UINTN UnicodeVSPrint(CHAR16 *buffer, UINTN bufferSize, const CHAR16 *format, va_list marker) {
  return Format(buffer, bufferSize, format, marker);
}
UINTN AsciiVSPrint(CHAR8 *buffer, UINTN bufferSize, const CHAR8 *format, va_list marker) {
  return Format(buffer, bufferSize, format, marker);
}
UINTN UnicodeVSPrintAsciiFormat(CHAR16 *buffer, UINTN bufferSize, const CHAR8 *format, va_list marker) {
  return Format(buffer, bufferSize, format, marker);
}
UINTN AsciiVSPrintUnicodeFormat(CHAR8 *buffer, UINTN bufferSize, const CHAR16 *format, va_list marker) {
  return Format(buffer, bufferSize, format, marker);
}

// Forms the whole body of a variadic function: it relies on parameters named buffer, bufferSize
// and format, and it returns. The length is held in a variable so that va_end runs before the
// return.
#define FORWARD_VARARGS(vfunction)                          \
  va_list marker;                                           \
  va_start(marker, format);                                 \
  UINTN length = vfunction(buffer, bufferSize, format, marker); \
  va_end(marker);                                           \
  return length

UINTN UnicodeSPrint(CHAR16 *buffer, UINTN bufferSize, const CHAR16 *format, ...) { FORWARD_VARARGS(UnicodeVSPrint); }
UINTN AsciiSPrint(CHAR8 *buffer, UINTN bufferSize, const CHAR8 *format, ...) { FORWARD_VARARGS(AsciiVSPrint); }
UINTN UnicodeSPrintAsciiFormat(CHAR16 *buffer, UINTN bufferSize, const CHAR8 *format, ...) {
  FORWARD_VARARGS(UnicodeVSPrintAsciiFormat);
}
UINTN AsciiSPrintUnicodeFormat(CHAR8 *buffer, UINTN bufferSize, const CHAR16 *format, ...) {
  FORWARD_VARARGS(AsciiVSPrintUnicodeFormat);
}

void ConOutVPrint(const CHAR8 *format, va_list marker) {
  if (gST == nullptr || gST->ConOut == nullptr) return;
  // One call shows 255 characters at most; longer text is cut, not continued in a second call.
  CHAR16 line[256];
  UnicodeVSPrintAsciiFormat(line, sizeof(line), format, marker);
  gST->ConOut->OutputString(gST->ConOut, line);
}

void ConOutPrint(const CHAR8 *format, ...) {
  va_list marker;
  va_start(marker, format);
  ConOutVPrint(format, marker);
  va_end(marker);
}
