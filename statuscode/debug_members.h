// The members of the debug-print service, written once for both routers. Router gives the
// router's DebugChannel (Channel()) and hands a finished block to its handlers and text outputs
// (Deliver(block)).
#pragma once

#include <span>

#include "statuscode/status_text.h"
#include "statuscode/text_block.h"

namespace statuscode {

// Reduces the calls of the debug service to two paths, one for prints and one for assertions,
// using only static functions so that nothing is stored here. Each table entry wraps its arguments
// in a formatter that writes into a span of text. Print and Assert pass that formatter, the
// router's channel and a delivery callback to DeliverPrint or DeliverAssert. Table lists the
// entries for the service structure.
template <typename Router>
struct DebugServiceMembers {
  template <typename Format>
  static void Print(UINTN errorLevel, Format format) {
    DeliverPrint(Router::Channel(), errorLevel, format, [](DebugMessageBlock &block) { Router::Deliver(block); });
  }

  // The formatter captures these arguments by reference, so it is valid only until this call
  // returns.
  static void Assert(const CHAR8 *moduleName, const CHAR8 *fileName, UINTN lineNumber, const CHAR8 *description) {
    DeliverAssert(
        Router::Channel(), [&](std::span<CHAR8> text) { FormatAssertion(text, moduleName, fileName, lineNumber, description); },
        [](DebugMessageBlock &block) { Router::Deliver(block); });
  }

  // This entry has no module name; nullptr stands in, so both VA_LIST entries share
  // FormatDebugPrint.
  static void EFIAPI DebugPrint(UINTN errorLevel, const CHAR8 *format, VA_LIST marker) {
    Print(errorLevel, [&](std::span<CHAR8> text) { FormatDebugPrint(text, nullptr, format, marker); });
  }
  static void EFIAPI DebugAssert(const CHAR8 *fileName, UINTN lineNumber, const CHAR8 *description) {
    Assert(nullptr, fileName, lineNumber, description);
  }
  static void EFIAPI DebugPrintWithModule(UINTN errorLevel, const CHAR8 *moduleName, const CHAR8 *format, VA_LIST marker) {
    Print(errorLevel, [&](std::span<CHAR8> text) { FormatDebugPrint(text, moduleName, format, marker); });
  }
  static void EFIAPI DebugPrintBaseList(UINTN errorLevel, const CHAR8 *moduleName, const CHAR8 *format, BASE_LIST marker) {
    Print(errorLevel, [&](std::span<CHAR8> text) { FormatDebugPrintBaseList(text, moduleName, format, marker); });
  }
  static void EFIAPI DebugAssertWithModule(const CHAR8 *moduleName, const CHAR8 *fileName, UINTN lineNumber, const CHAR8 *description) {
    Assert(moduleName, fileName, lineNumber, description);
  }

  // The service's table in its slot order.
  template <typename Service>
  static Service Table(UINT64 revision) {
    // Values are matched to Service by position: revision must stay third, after the first two
    // functions.
    return {DebugPrint, DebugAssert, revision, DebugPrintWithModule, DebugPrintBaseList, DebugAssertWithModule};
  }
};

}  // namespace statuscode
