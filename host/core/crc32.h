// The standard CRC-32 (reflected polynomial 0xEDB88320, initial and final value all ones), as
// the UEFI table headers and CalculateCrc32 use it.
#pragma once

#include <span>

#include "uefi/base.h"

namespace host {

UINT32 Crc32(std::span<const UINT8> data);
// Recomputes a table header's CRC over HeaderSize bytes, with the CRC field counted as zero.
void UpdateTableCrc(EFI_TABLE_HEADER *header);
bool TableCrcValid(const EFI_TABLE_HEADER *header);

}  // namespace host
