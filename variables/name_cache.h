// VariableNameCache: boot-time index from a variable's name and GUID to its first record in the
// earliest store of the search list, with the chain's last record cached. Buckets are chosen by a
// hash of name and GUID so a lookup costs the same at 100 or 4000 variables. A bucket counts every
// variable added to it, also those for which no node was left, so a bucket with fewer nodes than
// its count is known to be incomplete and lookups fall back to scanning the stores.
#pragma once

#include "uefi/base.h"
#include "variables/nvar_record.h"

namespace variables {

struct NameCacheNode {
  NameCacheNode *next;
  NameCacheNode *previous;
  UINT8 *firstRecord;
  UINT8 *lastRecord;
  UINT32 storeIndex;
  UINT32 hash;
};

struct NameCacheBucket {
  UINT64 count;  // variables added, nodes or not
  NameCacheNode *head;
  NameCacheNode *tail;
  UINT32 nodes;
};

struct VariableNameCache {
  bool enabled = false;
  NameCacheBucket *buckets = nullptr;
  UINT32 bucketCount = 0;  // a power of two
  NameCacheNode *pool = nullptr;
  UINT32 capacity = 0;
  UINT32 used = 0;  // nodes handed out from the pool at least once
  NameCacheNode *freeList = nullptr;
  // Variables counted in a bucket without a node since the last clear: while there are none,
  // every node of the pool below `used` that is not free belongs to a bucket and names its store.
  UINT32 missed = 0;
};

UINT32 NameCacheHash(const NameRef &name, const EFI_GUID &guid);

// Lays the cache out over `memory` (bucket array, then nodes); false when it is too small.
bool NameCacheInit(VariableNameCache &cache, void *memory, UINTN bytes, UINT32 bucketCount);
void NameCacheClear(VariableNameCache &cache);
NameCacheBucket &NameCacheBucketFor(VariableNameCache &cache, UINT32 hash);
// Adds a node at the tail of the bucket; the count grows even when the pool is exhausted.
NameCacheNode *NameCacheAdd(VariableNameCache &cache, UINT32 hash, UINT8 *first, UINT8 *last, UINT32 storeIndex);
// Unlinks the node; a free node names no store (kNameCacheNoStore).
void NameCacheRemove(VariableNameCache &cache, NameCacheNode *node);
inline constexpr UINT32 kNameCacheNoStore = 0xFFFFFFFF;

}  // namespace variables
