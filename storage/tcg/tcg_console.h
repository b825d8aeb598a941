// The drive-password functions' console lines: ASCII formats, printed to ConOut as they stand.
#pragma once

#include "uefi/base.h"

namespace storage {

void TcgConsolePrint(const CHAR8 *format, ...);

}  // namespace storage
