/*
 * Routes debug messages and assertions to an installed hook first and to the platform's log when
 * the hook is absent or declines. The mask and both hooks live in one shared state, which the
 * setters change and each report consults. Messages are filtered by the mask; assertions are not,
 * and they halt the processor whichever route took the text.
 */
#include "lib/debug.h"

#include "lib/io.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"

namespace {

struct DebugState {
  UINTN mask = DEBUG_ERROR | DEBUG_WARN | DEBUG_INFO;
  DebugPrintHook print = nullptr;
  DebugAssertHook assertHook = nullptr;
};

DebugState &State() {
  static DebugState state;
  return state;
}

// Long enough for any line a driver prints; longer text is cut, never overrun.
constexpr UINTN kDebugLineSize = 512;

void PlatformLog(const CHAR8 *text) {
  if (gPlatform != nullptr && gPlatform->DebugLog != nullptr) gPlatform->DebugLog(text);
}

}  // namespace

void SetDebugPrintLevel(UINTN mask) { State().mask = mask; }
UINTN DebugPrintLevel() { return State().mask; }

void SetDebugOutput(DebugPrintHook print, DebugAssertHook assertHook) {
  State().print = print;
  State().assertHook = assertHook;
}

void DebugVPrint(UINTN errorLevel, const CHAR8 *format, va_list marker) {
  DebugState &state = State();
  if (format == nullptr || (errorLevel & state.mask) == 0) return;
  if (state.print != nullptr) {
    // The hook gets its own copy because reading a va_list uses it up; if the hook declines,
    // marker must still be at the first argument for AsciiVSPrint.
    va_list copy;
    va_copy(copy, marker);
    const bool taken = state.print(errorLevel, format, copy);
    va_end(copy);
    if (taken) return;
  }
  CHAR8 line[kDebugLineSize];
  AsciiVSPrint(line, sizeof line, format, marker);
  PlatformLog(line);
}

void DebugPrint(UINTN errorLevel, const CHAR8 *format, ...) {
  va_list marker;
  va_start(marker, format);
  DebugVPrint(errorLevel, format, marker);
  va_end(marker);
}

void DebugAssert(const CHAR8 *fileName, UINTN lineNumber, const CHAR8 *description) {
  DebugState &state = State();
  if (state.assertHook == nullptr || !state.assertHook(fileName, lineNumber, description)) {
    CHAR8 line[kDebugLineSize];
    AsciiSPrint(line, sizeof line, "ASSERT %a(%d): %a\n", fileName, static_cast<int>(lineNumber), description);
    PlatformLog(line);
  }
  CpuDeadLoop();
}
