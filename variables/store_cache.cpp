// Keeping the name cache in step with the stores: lookups, new records, updates, deletes, and the
// rebuild after a load or a commit.
#include "variables/engine_internal.h"

namespace variables {

NameCacheNode *CacheFind(NvramEngine &engine, const NameRef &name, const EFI_GUID &guid, UINT32 hash, bool &stale) {
  stale = false;
  NameCacheBucket &bucket = NameCacheBucketFor(engine.cache, hash);
  for (NameCacheNode *node = bucket.head; node; node = node->next) {
    if (node->hash != hash) continue;
    NvarRecordView view;
    if (node->storeIndex >= engine.storeCount ||
        !VariableRecordAt(engine.stores[node->storeIndex], node->firstRecord, view)) {
      stale = true;
      continue;
    }
    if (RecordMatches(engine.stores[node->storeIndex], view, name, guid)) return node;
  }
  return nullptr;
}

bool CacheOn(const NvramEngine &engine) { return engine.cache.enabled && (!engine.atRuntime || engine.cacheAtRuntime); }

void CacheNewRecord(NvramEngine &engine, UINT32 storeIndex, const NameRef &name, const EFI_GUID &guid, UINT8 *record) {
  if (!CacheOn(engine)) return;
  const UINT32 hash = NameCacheHash(name, guid);
  bool stale = false;
  NameCacheNode *node = CacheFind(engine, name, guid, hash, stale);
  if (!node) {
    NameCacheAdd(engine.cache, hash, record, record, storeIndex);
  } else if (node->storeIndex >= storeIndex) {
    node->storeIndex = storeIndex;
    node->firstRecord = record;
    node->lastRecord = record;
  }
}

void CacheAppended(NvramEngine &engine, UINT32 storeIndex, const NameRef &name, const EFI_GUID &guid,
                   const UINT8 *first, UINT8 *record) {
  if (!CacheOn(engine)) return;
  bool stale = false;
  NameCacheNode *node = CacheFind(engine, name, guid, NameCacheHash(name, guid), stale);
  if (node && node->storeIndex == storeIndex && node->firstRecord == first) node->lastRecord = record;
}

void CacheDeleted(NvramEngine &engine, UINT32 storeIndex, const NameRef &name, const EFI_GUID &guid) {
  if (!CacheOn(engine)) return;
  const UINT32 hash = NameCacheHash(name, guid);
  NameCacheBucket &bucket = NameCacheBucketFor(engine.cache, hash);
  for (NameCacheNode *node = bucket.head; node; node = node->next) {
    if (node->hash != hash || node->storeIndex != storeIndex) continue;
    // The record is no longer live, so the node is recognised by its name alone.
    NvarRecordView view;
    const NvarStore &store = engine.stores[storeIndex];
    if (!ParseNvarRecord(store.Reader(), UINT64(node->firstRecord - store.Begin), store.EndOffset(), view) ||
        !RecordMatches(store, view, name, guid))
      continue;
    for (UINT32 i = 0; i < engine.storeCount; ++i) {
      const NvarStore &other = engine.stores[i];
      NvarRecordView first, last;
      if (i == storeIndex || !(other.Kind & kStoreDefaults) || !FindInStore(other, name, guid, first)) continue;
      LastOfChain(other, first, last);
      node->storeIndex = i;
      node->firstRecord = other.Begin + first.offset;
      node->lastRecord = other.Begin + last.offset;
      return;
    }
    NameCacheRemove(engine.cache, node);
    return;
  }
}

namespace {

// The node of a variable, live or left on a record since deleted: nodes are recognised by name,
// as after a delete, so a variable written again takes its old node instead of a second one.
NameCacheNode *NodeByName(NvramEngine &engine, const NameRef &name, const EFI_GUID &guid, UINT32 hash, bool &live) {
  NameCacheBucket &bucket = NameCacheBucketFor(engine.cache, hash);
  for (NameCacheNode *node = bucket.head; node; node = node->next) {
    if (node->hash != hash || node->storeIndex >= engine.storeCount) continue;
    const NvarStore &store = engine.stores[node->storeIndex];
    if (node->firstRecord < store.Begin || node->firstRecord >= store.End) continue;
    NvarRecordView view;
    if (!ParseNvarRecord(store.Reader(), UINT64(node->firstRecord - store.Begin), store.EndOffset(), view) ||
        !RecordMatches(store, view, name, guid))
      continue;
    live = view.Live() && !view.DataOnly();
    return node;
  }
  return nullptr;
}

// A variable's first record that another engine wrote: the variable's node follows it unless a
// live record in an earlier store (or earlier in the same one) comes first, as a rebuild decides.
bool CacheMirroredRecord(NvramEngine &engine, UINT32 storeIndex, const NvarRecordView &r) {
  const NvarStore &store = engine.stores[storeIndex];
  EFI_GUID guid;
  if (!RecordGuid(store, r, guid)) return true;  // no variable, to a rebuild either
  if (IsDefaultsVariable(r.name, guid)) return false;  // a nested store: the list moves
  NvarRecordView last;
  LastOfChain(store, r, last);
  UINT8 *first = store.Begin + r.offset;
  const UINT32 hash = NameCacheHash(r.name, guid);
  bool live = false;
  NameCacheNode *node = NodeByName(engine, r.name, guid, hash, live);
  if (!node) {
    NameCacheAdd(engine.cache, hash, first, store.Begin + last.offset, storeIndex);
  } else if (!live || node->storeIndex > storeIndex) {
    node->storeIndex = storeIndex;
    node->firstRecord = first;
    node->lastRecord = store.Begin + last.offset;
  }
  return true;
}

}  // namespace

bool TakeInAppendedRecords(NvramEngine &engine, UINT32 storeIndex) {
  if (storeIndex >= engine.storeCount) return false;
  NvarStore &store = engine.stores[storeIndex];
  const UINT64 from = store.End >= store.Begin ? store.EndOffset() : 0;
  if (ScanAppended(store)) return false;
  if (!CacheOn(engine)) return true;
  const ByteReader in = store.Reader();
  const UINT64 end = store.EndOffset();
  for (UINT64 pos = from, next = pos; pos < end; pos = next) {
    NvarRecordView view;
    if (WalkRecord(in, pos, end, view, next) && view.Live() && !view.DataOnly() && !CacheMirroredRecord(engine, storeIndex, view))
      return false;
    if (next <= pos) break;
  }
  return true;
}

void CacheForgetDeleted(NvramEngine &engine, const NameRef &name, const EFI_GUID &guid) {
  if (!CacheOn(engine)) return;
  bool live = false;
  NameCacheNode *node = NodeByName(engine, name, guid, NameCacheHash(name, guid), live);
  if (node && !live) CacheDeleted(engine, node->storeIndex, name, guid);
}

namespace {

// Gives every variable of store i a node unless an earlier store's holds it: a node of a later
// store moves here, one of an earlier store stays. A store holding the same variable twice keeps
// its first record, as a scan would. False when a stale node was met (one left on a record that
// is no longer live), which only a rebuild from empty clears.
bool IndexStore(NvramEngine &engine, UINT32 i) {
  const NvarStore &store = engine.stores[i];
  bool clean = true;
  ForEachVariable(store, [&](const NvarRecordView &r) {
    EFI_GUID guid;
    if (!RecordGuid(store, r, guid)) return true;
    NvarRecordView last;
    LastOfChain(store, r, last);
    const UINT32 hash = NameCacheHash(r.name, guid);
    bool stale = false;
    NameCacheNode *node = CacheFind(engine, r.name, guid, hash, stale);
    if (stale) return clean = false;  // only a rebuild from empty clears it: the walk stops
    UINT8 *first = store.Begin + r.offset;
    if (node) {
      if (node->storeIndex > i) *node = NameCacheNode{node->next, node->previous, first, store.Begin + last.offset, i, hash};
    } else {
      NameCacheAdd(engine.cache, hash, first, store.Begin + last.offset, i);
    }
    return true;
  });
  return clean;
}

}  // namespace

void RebuildNameCache(NvramEngine &engine) {
  if (!CacheOn(engine)) return;
  NameCacheClear(engine.cache);
  // Last store first, so every node ends on the record of the earliest store that holds it.
  for (UINT32 i = engine.storeCount; i-- > 0;) IndexStore(engine, i);
}

void ReindexVolatileStore(NvramEngine &engine) {
  if (!CacheOn(engine)) return;
  VariableNameCache &cache = engine.cache;
  // The store list ends with the volatile store, so no store after it can hold a variable it no
  // longer does. A cache that lost variables for want of nodes cannot tell which of its counts
  // were the store's, and is rebuilt.
  const UINT32 storeIndex = engine.volatileIndex;
  if (storeIndex + 1 != engine.storeCount || cache.missed != 0) return RebuildNameCache(engine);
  // The store's records moved: its nodes go without being read, every other node stays as it is.
  for (UINT32 k = 0; k < cache.used; ++k)
    if (cache.pool[k].storeIndex == storeIndex) NameCacheRemove(cache, &cache.pool[k]);
  if (!IndexStore(engine, storeIndex)) RebuildNameCache(engine);
}

}  // namespace variables
