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

inline void StoreU16(UINT8 *at, UINT16 v) { std::memcpy(at, &v, 2); }
inline void StoreU24(UINT8 *at, UINT32 v) { std::memcpy(at, &v, 3); }
inline void StoreU32(UINT8 *at, UINT32 v) { std::memcpy(at, &v, 4); }
inline void StoreU64(UINT8 *at, UINT64 v) { std::memcpy(at, &v, 8); }

}  // namespace variables
