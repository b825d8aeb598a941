// Formatted text for driver code. bufferSize is in bytes; the output is always NUL-terminated and
// cut at the buffer's end; the result is the number of characters written, terminator excluded.
//
// Conversions: %a ASCII string, %s and %S UCS-2 string, %c character, %d / %i signed, %u unsigned,
// %x / %X hexadecimal (lower / upper case), %p pointer, %g EFI_GUID * (8-4-4-4-12, upper case),
// %r EFI_STATUS by name, %t EFI_TIME *, %% a percent sign. Numbers are int-sized unless marked
// with l (64-bit). Flags: '-' left-justify, '0' zero-pad, ',' thousands groups, ' ' and '+' sign;
// a width or '*'; a precision ".n" or ".*" (least digits of a number, most characters of a
// string). NULL strings print "<null string>", a NULL GUID "<null guid>", a NULL time
// "<null time>". An unknown conversion prints as written and takes no argument.
#pragma once

#include <cstdarg>

#include "uefi/base.h"

UINTN UnicodeSPrint(CHAR16 *buffer, UINTN bufferSize, const CHAR16 *format, ...);
UINTN UnicodeVSPrint(CHAR16 *buffer, UINTN bufferSize, const CHAR16 *format, va_list marker);
UINTN AsciiSPrint(CHAR8 *buffer, UINTN bufferSize, const CHAR8 *format, ...);
UINTN AsciiVSPrint(CHAR8 *buffer, UINTN bufferSize, const CHAR8 *format, va_list marker);
UINTN UnicodeSPrintAsciiFormat(CHAR16 *buffer, UINTN bufferSize, const CHAR8 *format, ...);
UINTN UnicodeVSPrintAsciiFormat(CHAR16 *buffer, UINTN bufferSize, const CHAR8 *format, va_list marker);
UINTN AsciiSPrintUnicodeFormat(CHAR8 *buffer, UINTN bufferSize, const CHAR16 *format, ...);
UINTN AsciiVSPrintUnicodeFormat(CHAR8 *buffer, UINTN bufferSize, const CHAR16 *format, va_list marker);
// A line of at most 255 characters from an ASCII format on the system table's ConOut (nothing
// without one): the console lines drivers show while they work.
void ConOutPrint(const CHAR8 *format, ...);
void ConOutVPrint(const CHAR8 *format, va_list marker);

// The text %r prints for a status: its name, or NULL for a value without one.
const CHAR8 *StatusName(EFI_STATUS status);
