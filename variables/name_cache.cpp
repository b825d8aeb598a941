/*
 * Indexes variable records by a hash of name and GUID, in memory the caller supplies: an array of
 * buckets, then a pool of nodes. NameCacheInit lays this out and must succeed before nodes are
 * added. NameCacheAdd takes a freed node or the next unused one and appends it to its bucket's
 * list; NameCacheRemove unlinks a node and keeps it for reuse.
 */
#include "variables/name_cache.h"

#include <cstring>

namespace variables {

// FNV-1a over the UCS-2 units and the GUID's four 32-bit words, one step each (every lookup and
// every node of a rebuild hashes), then a final mix so that the low bits, which pick the bucket,
// depend on every input bit.
UINT32 NameCacheHash(const NameRef &name, const EFI_GUID &guid) {
  UINT32 h = 2166136261u;
  for (UINT32 i = 0; i < name.length; ++i) h = (h ^ name.At(i)) * 16777619u;
  UINT32 words[4];
  std::memcpy(words, &guid, sizeof words);
  for (UINT32 w : words) h = (h ^ w) * 16777619u;
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

bool NameCacheInit(VariableNameCache &cache, void *memory, UINTN bytes, UINT32 bucketCount) {
  cache = VariableNameCache{};
  const UINTN bucketBytes = UINTN(bucketCount) * sizeof(NameCacheBucket);
  // The bucket count must be a power of two because the hash is masked with count - 1: 8 & 7 is 0
  // and passes, 6 & 5 is 4 and is refused.
  if (bucketCount == 0 || (bucketCount & (bucketCount - 1)) != 0 || bytes < bucketBytes) return false;
  cache.buckets = static_cast<NameCacheBucket *>(memory);
  cache.bucketCount = bucketCount;
  cache.pool = reinterpret_cast<NameCacheNode *>(static_cast<UINT8 *>(memory) + bucketBytes);
  // Rounds down to whole nodes; if none fits, the capacity is 0 and every add is a miss.
  cache.capacity = UINT32((bytes - bucketBytes) / sizeof(NameCacheNode));
  NameCacheClear(cache);
  cache.enabled = true;
  return true;
}

void NameCacheClear(VariableNameCache &cache) {
  if (cache.buckets) std::memset(static_cast<void *>(cache.buckets), 0, sizeof(NameCacheBucket) * cache.bucketCount);
  cache.used = 0;
  cache.freeList = nullptr;
  cache.missed = 0;
}

NameCacheBucket &NameCacheBucketFor(VariableNameCache &cache, UINT32 hash) {
  return cache.buckets[hash & (cache.bucketCount - 1)];
}

NameCacheNode *NameCacheAdd(VariableNameCache &cache, UINT32 hash, UINT8 *first, UINT8 *last, UINT32 storeIndex) {
  NameCacheBucket &bucket = NameCacheBucketFor(cache, hash);
  // Counted before a node is found, so with a full pool count runs ahead of nodes, showing that
  // the list lacks a record.
  ++bucket.count;
  NameCacheNode *node = cache.freeList;
  if (node) {
    cache.freeList = node->next;
  } else if (cache.used < cache.capacity) {
    node = &cache.pool[cache.used++];
  } else {
    ++cache.missed;
    return nullptr;
  }
  *node = NameCacheNode{nullptr, bucket.tail, first, last, storeIndex, hash};
  if (bucket.tail) bucket.tail->next = node;
  else bucket.head = node;
  bucket.tail = node;
  ++bucket.nodes;
  return node;
}

void NameCacheRemove(VariableNameCache &cache, NameCacheNode *node) {
  NameCacheBucket &bucket = NameCacheBucketFor(cache, node->hash);
  if (node->previous) node->previous->next = node->next;
  else bucket.head = node->next;
  if (node->next) node->next->previous = node->previous;
  else bucket.tail = node->previous;
  --bucket.nodes;
  if (bucket.count) --bucket.count;
  // From here next links the free list, so a loop over the bucket must fetch next before removing
  // a node.
  node->next = cache.freeList;
  node->previous = nullptr;
  node->storeIndex = kNameCacheNoStore;
  cache.freeList = node;
}

}  // namespace variables
