// The CRC-32 of table headers (IEEE 802.3, reflected, as CalculateCrc32 computes it).
#pragma once

#include "uefi/base.h"

namespace host {

UINT32 Crc32(const void *data, UINTN size);

}  // namespace host
