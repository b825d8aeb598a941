#include "variables/name_cache.h"

#include <cstring>

namespace variables {

UINT32 NameCacheHash(const NameRef &name, const EFI_GUID &guid) {
  UINT32 h = 2166136261u;  // FNV-1a over the UCS-2 units and the GUID
  for (UINT32 i = 0; i < name.length; ++i) {
    const CHAR16 c = name.At(i);
    h = (h ^ UINT8(c)) * 16777619u;
    h = (h ^ UINT8(c >> 8)) * 16777619u;
  }
  const UINT8 *g = reinterpret_cast<const UINT8 *>(&guid);
  for (UINT32 i = 0; i < sizeof(EFI_GUID); ++i) h = (h ^ g[i]) * 16777619u;
  return h;
}

bool NameCacheInit(VariableNameCache &cache, void *memory, UINTN bytes, UINT32 bucketCount) {
  cache = VariableNameCache{};
  const UINTN bucketBytes = UINTN(bucketCount) * sizeof(NameCacheBucket);
  if (bucketCount == 0 || (bucketCount & (bucketCount - 1)) != 0 || bytes < bucketBytes) return false;
  cache.buckets = static_cast<NameCacheBucket *>(memory);
  cache.bucketCount = bucketCount;
  cache.pool = reinterpret_cast<NameCacheNode *>(static_cast<UINT8 *>(memory) + bucketBytes);
  cache.capacity = UINT32((bytes - bucketBytes) / sizeof(NameCacheNode));
  NameCacheClear(cache);
  cache.enabled = true;
  return true;
}

void NameCacheClear(VariableNameCache &cache) {
  if (cache.buckets) std::memset(static_cast<void *>(cache.buckets), 0, sizeof(NameCacheBucket) * cache.bucketCount);
  cache.used = 0;
  cache.freeList = nullptr;
}

NameCacheBucket &NameCacheBucketFor(VariableNameCache &cache, UINT32 hash) {
  return cache.buckets[hash & (cache.bucketCount - 1)];
}

NameCacheNode *NameCacheAdd(VariableNameCache &cache, UINT32 hash, UINT8 *first, UINT8 *last, UINT32 storeIndex) {
  NameCacheBucket &bucket = NameCacheBucketFor(cache, hash);
  ++bucket.count;
  NameCacheNode *node = cache.freeList;
  if (node) {
    cache.freeList = node->next;
  } else if (cache.used < cache.capacity) {
    node = &cache.pool[cache.used++];
  } else {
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
  node->next = cache.freeList;
  cache.freeList = node;
}

}  // namespace variables
