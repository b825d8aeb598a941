// Debug text and assertions for driver code. Text goes to the status-code driver's debug service
// once the image's status-code library has hooked it in (SetDebugOutput), and to the platform's
// debug log until then.
#pragma once

#include <cstdarg>

#include "uefi/base.h"

// Error levels carried with each message; a handler may filter on them.
inline constexpr UINTN DEBUG_INIT = 0x00000001;
inline constexpr UINTN DEBUG_WARN = 0x00000002;
inline constexpr UINTN DEBUG_LOAD = 0x00000004;
inline constexpr UINTN DEBUG_FS = 0x00000008;
inline constexpr UINTN DEBUG_POOL = 0x00000010;
inline constexpr UINTN DEBUG_PAGE = 0x00000020;
inline constexpr UINTN DEBUG_INFO = 0x00000040;
inline constexpr UINTN DEBUG_DISPATCH = 0x00000080;
inline constexpr UINTN DEBUG_VARIABLE = 0x00000100;
inline constexpr UINTN DEBUG_BM = 0x00000400;
inline constexpr UINTN DEBUG_BLKIO = 0x00001000;
inline constexpr UINTN DEBUG_NET = 0x00004000;
inline constexpr UINTN DEBUG_LOADFILE = 0x00020000;
inline constexpr UINTN DEBUG_EVENT = 0x00080000;
inline constexpr UINTN DEBUG_VERBOSE = 0x00400000;
inline constexpr UINTN DEBUG_ERROR = 0x80000000;

// Formats with print.h's conversions; levels outside the image's mask are dropped.
void DebugPrint(UINTN errorLevel, const CHAR8 *format, ...);
void DebugVPrint(UINTN errorLevel, const CHAR8 *format, va_list marker);
// Reports the failed expression with its place, then stops the processor.
[[noreturn]] void DebugAssert(const CHAR8 *fileName, UINTN lineNumber, const CHAR8 *description);

// Which levels this image prints (DEBUG_ERROR | DEBUG_WARN | DEBUG_INFO unless changed).
void SetDebugPrintLevel(UINTN mask);
UINTN DebugPrintLevel();

// The status-code library's hook: where debug text and assertions go instead of the platform log.
// The print hook receives the format and the caller's argument list unformatted, as the debug
// service expects. A hook returns false when it has nowhere to send them yet (no debug service
// found), and the text goes to the platform log as without a hook; either hook may be NULL.
using DebugPrintHook = bool (*)(UINTN errorLevel, const CHAR8 *format, va_list marker);
using DebugAssertHook = bool (*)(const CHAR8 *fileName, UINTN lineNumber, const CHAR8 *description);
void SetDebugOutput(DebugPrintHook print, DebugAssertHook assertHook);

// DEBUG((DEBUG_INFO, "format", args...)): the double parentheses carry the argument list.
#define DEBUG(arguments) \
  do {                   \
    DebugPrint arguments; \
  } while (false)

#define ASSERT(expression)                                  \
  do {                                                      \
    if (!(expression)) DebugAssert(__FILE__, __LINE__, #expression); \
  } while (false)

#define ASSERT_EFI_ERROR(status)                                      \
  do {                                                                \
    if (EFI_ERROR(status)) DebugAssert(__FILE__, __LINE__, "!EFI_ERROR (" #status ")"); \
  } while (false)
