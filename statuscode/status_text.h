// The texts the status-code routers produce: what a report says (its string, debug or assertion
// data, or the error text of its value) and the texts of the debug-print service.
#pragma once

#include <cstdarg>
#include <span>

#include "statuscode/tables.h"
#include "uefi/protocol/status_code.h"

namespace statuscode {

// The DXE router names processor exceptions; the SMM router has its own table and no such form.
struct ErrorTextStyle {
  const ErrorMessageRow *table;
  bool cpuExceptions;
};
inline constexpr ErrorTextStyle kRuntimeErrorText = {kErrorMessages, true};
inline constexpr ErrorTextStyle kSmmErrorText = {kSmmErrorMessages, false};

// `StatusCodeToText`: fills `text` (always NUL-terminated; empty when the report says nothing)
// and returns its length. Data blocks are read only within their HeaderSize + Size bytes.
UINTN StatusCodeToText(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const EFI_STATUS_CODE_DATA *data,
                       std::span<CHAR8> text, const ErrorTextStyle &style);

// The "ERROR: ..." line of an error value.
UINTN ErrorText(EFI_STATUS_CODE_VALUE value, std::span<CHAR8> text, const ErrorTextStyle &style);

// The print library's conversions over an array of 64-bit argument slots, one per argument (and
// one per '*' width or precision). At most argumentCount slots are read; a conversion past them
// prints as written.
UINTN FormatBaseList(std::span<CHAR8> text, const CHAR8 *format, const UINT64 *arguments, UINTN argumentCount);

// The debug-print service's texts. A print starts with "[module]: " when a module is named and
// the format prints more than blanks; a missing format gives no text.
UINTN FormatDebugPrint(std::span<CHAR8> text, const CHAR8 *moduleName, const CHAR8 *format, va_list marker);
UINTN FormatDebugPrintBaseList(std::span<CHAR8> text, const CHAR8 *moduleName, const CHAR8 *format, const UINT64 *arguments);
UINTN FormatAssertion(std::span<CHAR8> text, const CHAR8 *moduleName, const CHAR8 *fileName, UINTN lineNumber,
                      const CHAR8 *description);

}  // namespace statuscode
