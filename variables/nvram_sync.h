// The block around NvramSyncWord. The front end owns it in run-time memory; SMM writes it when it
// rewrites the front end's copies. Beside the two sync bytes lies a generation count that SMM makes
// odd while it copies and even again when it is done, so a front-end read that overlapped a copy
// (an SMI between the reader's first and last byte) is seen and answered through SMM instead.
#pragma once

#include "uefi/base.h"

namespace variables {

inline constexpr UINTN kSyncGenerationOffset = 4;
inline constexpr UINTN kSyncBlockSize = 8;

struct NvramSyncBlock {
  UINT8 syncWord[2];  // NvramSyncWord: byte 0 SMM owns the store, byte 1 the rewritten images
  UINT8 reserved[2];
  UINT32 generation;
};
static_assert(sizeof(NvramSyncBlock) == kSyncBlockSize && offsetof(NvramSyncBlock, generation) == kSyncGenerationOffset);

// Every access is a single load or store the compiler may not merge, move or cache: the other side
// changes the block between the reader's accesses.
inline UINT8 LoadSyncByte(const NvramSyncBlock *block, UINTN index) { return __atomic_load_n(&block->syncWord[index], __ATOMIC_ACQUIRE); }
inline void StoreSyncByte(NvramSyncBlock *block, UINTN index, UINT8 value) { __atomic_store_n(&block->syncWord[index], value, __ATOMIC_RELEASE); }
inline UINT32 LoadGeneration(const NvramSyncBlock *block) { return __atomic_load_n(&block->generation, __ATOMIC_ACQUIRE); }
inline void StoreGeneration(NvramSyncBlock *block, UINT32 value) { __atomic_store_n(&block->generation, value, __ATOMIC_RELEASE); }

}  // namespace variables
