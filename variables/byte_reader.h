// How the store reads anything that came from flash, a HOB or a caller's buffer, and writes the
// little-endian fields of its records.
#pragma once

#include <cstring>
#include <span>

#include "lib/base_lib.h"
#include "uefi/base.h"

namespace variables {

// The platform library's bounded reader, read by absolute offset here.
using ::ByteReader;

// The platform library's unaligned writers, under the names the record codec uses.
inline void StoreU16(UINT8 *at, UINT16 v) { WriteUnaligned16(at, v); }
inline void StoreU24(UINT8 *at, UINT32 v) { WriteUnaligned24(at, v); }
inline void StoreU32(UINT8 *at, UINT32 v) { WriteUnaligned32(at, v); }
inline void StoreU64(UINT8 *at, UINT64 v) { WriteUnaligned64(at, v); }

}  // namespace variables
