// A status as the runner and the board print it: the text the firmware's own print library writes
// for %r ("Invalid Parameter", "Access Denied"), and the number only for a value without a name.
#pragma once

#include <string>

#include "lib/print.h"

namespace host {

inline std::string StatusText(EFI_STATUS status) {
  CHAR8 text[48];
  AsciiSPrint(text, sizeof text, "%r", status);
  return reinterpret_cast<const char *>(text);
}

}  // namespace host
