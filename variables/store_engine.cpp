// The engine's lookups: FindVariable (name cache first, then the stores in search order),
// GetVariable, GetNextVariableName and QueryVariableInfoCore; its status reports and scratch pool.
#include "variables/store_engine.h"

#include <algorithm>

#include "lib/debug.h"
#include "variables/engine_internal.h"

namespace variables {

// Lookups here resolve a name and GUID to a store index and the first and last records of the
// variable's chain. FindVariable does that work: GetVariable reads the value through it, and
// GetNextVariableName calls it to hide names that a store earlier in the list already holds. The
// enumeration keeps its place in enumIndex and the store's Cursor, and successful cache lookups
// refresh lastRecord in their node, so reads also change the engine. QueryVariableInfoCore
// measures free space by rebuilding a store into a scratch buffer.
void ReportNvramStatus(NvramEngine &engine, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) {
  ReportPlatformStatus(engine.platform, engine.atRuntime, type, value);
}

void EFIAPI NvramConsoleNotice(NvramPlatform *, EFI_STATUS_CODE_VALUE code, const CHAR16 *name, const EFI_GUID *guid) {
  // With name or guid missing, a dropped-variable notice prints nothing.
  if (code == kNvramErrorVariablesDropped && name && guid)
    DEBUG((DEBUG_ERROR, "NVRAM full: %s (%g) dropped to make room\n", name, guid));
  else if (code == kNvramErrorStoreDamaged)
    DEBUG((DEBUG_ERROR, "NVRAM damaged: what could be read was kept, the rest was stepped over\n"));
}

void NvramNotice(NvramEngine &engine, EFI_STATUS_CODE_VALUE code, const CHAR16 *name, const EFI_GUID *guid) {
  if (engine.platform && engine.platform->Notice) engine.platform->Notice(engine.platform, code, name, guid);
}

// Returns null when the request exceeds one buffer or all three are taken, so callers must check.
UINT8 *ScratchTake(ScratchPool &pool, UINT64 size) {
  if (!pool.base || size > pool.bufferSize) return nullptr;
  for (UINT32 i = 0; i < 3; ++i)
    if (!pool.taken[i]) {
      pool.taken[i] = true;
      // With a bufferSize of 65536, slot 2 starts at base + 131072.
      return pool.base + i * pool.bufferSize;
    }
  return nullptr;
}

void ScratchRelease(ScratchPool &pool, UINT8 *buffer) {
  // A pool already given back (a load that gave up) holds nothing to release.
  if (pool.base == nullptr) return;
  // An address that is not the start of a slot, null included, matches nothing and changes
  // nothing.
  for (UINT32 i = 0; i < 3; ++i)
    if (pool.base + i * pool.bufferSize == buffer) pool.taken[i] = false;
}

// Success guarantees first and last. With wantUpdatable, updatableIndex can still be kNoStore, and
// the updatable records mean something only when it is not.
EFI_STATUS FindVariable(NvramEngine &engine, const NameRef &name, const EFI_GUID &guid, bool wantUpdatable,
                        VariableLocation &out) {
  out = VariableLocation{};
  out.nameLength = name.length;
  bool found = false;
  if (CacheOn(engine)) {
    const UINT32 hash = NameCacheHash(name, guid);
    bool stale = false;
    NameCacheNode *node = CacheFind(engine, name, guid, hash, stale);
    if (node) {
      const NvarStore &store = engine.stores[node->storeIndex];
      VariableRecordAt(store, node->firstRecord, out.first);
      // The chain walk resumes at the last record the node remembers, or at the first if that one
      // no longer parses.
      NvarRecordView from = out.first;
      if (node->lastRecord != node->firstRecord &&
          !ParseNvarRecord(store.Reader(), UINT64(node->lastRecord - store.Begin), store.EndOffset(), from))
        from = out.first;
      LastOfChain(store, from, out.last);
      // Saved so that the next lookup starts at the chain's end.
      node->lastRecord = store.Begin + out.last.offset;
      out.storeIndex = node->storeIndex;
      found = true;
    } else {
      const NameCacheBucket &bucket = NameCacheBucketFor(engine.cache, hash);
      // A miss proves absence only if no stale node was met and the bucket's count equals its
      // nodes; with a count of 3 and 2 nodes, the stores must be walked.
      if (!stale && bucket.count == bucket.nodes) return EFI_NOT_FOUND;
    }
  }
  if (!found) {
    // List order decides: the first store holding the name hides later ones.
    for (UINT32 i = 0; i < engine.storeCount && !found; ++i)
      if (FindInStore(engine.stores[i], name, guid, out.first)) {
        LastOfChain(engine.stores[i], out.first, out.last);
        out.storeIndex = i;
        found = true;
      }
    if (!found) return EFI_NOT_FOUND;
  }
  if (wantUpdatable) {
    if (engine.stores[out.storeIndex].Writable()) {
      out.updatableIndex = out.storeIndex;
      out.updatableFirst = out.first;
      out.updatableLast = out.last;
    } else {
      // The search continues after the store that answered, since that was the first holder.
      for (UINT32 i = out.storeIndex + 1; i < engine.storeCount; ++i) {
        const NvarStore &store = engine.stores[i];
        if (store.Writable() && FindInStore(store, name, guid, out.updatableFirst)) {
          LastOfChain(store, out.updatableFirst, out.updatableLast);
          out.updatableIndex = i;
          break;
        }
      }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS GetVariable(NvramEngine &engine, const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                       UINTN *dataSize, void *data) {
  // A null data pointer is accepted with a size of zero, which lets a caller ask for the size.
  if (!name || !guid || !dataSize || (*dataSize != 0 && !data)) return EFI_INVALID_PARAMETER;
  VariableLocation where;
  if (EFI_ERROR(FindVariable(engine, NameOf(name), *guid, false, where))) return EFI_NOT_FOUND;
  if (engine.atRuntime && !(where.first.flags & kNvarRuntime)) return EFI_NOT_FOUND;
  const NvarStore &store = engine.stores[where.storeIndex];
  // The value comes from the chain's last record, while the flags and attributes come from its
  // first.
  const std::span<const UINT8> value = RecordData(store, where.last);
  // Set before the size check, so a caller told the buffer is too small gets the attributes too.
  if (attributes) *attributes = VariableAttributes(store, where.first);
  if (*dataSize < value.size()) {
    *dataSize = value.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!value.empty()) std::memcpy(data, value.data(), value.size());
  *dataSize = value.size();
  return EFI_SUCCESS;
}

EFI_STATUS GetNextVariableName(NvramEngine &engine, UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  if (!nameSize || !name || !guid) return EFI_INVALID_PARAMETER;
  const UINTN units = *nameSize / sizeof(CHAR16);
  UINTN length = 0;
  while (length < units && name[length] != 0) ++length;
  // No terminator within the buffer. A size of 0 or 1 byte gives zero units and is refused here as
  // well.
  if (length == units) return EFI_INVALID_PARAMETER;
  if (engine.storeCount == 0) return EFI_NOT_FOUND;
  const NameRef previous = NameOf(name);

  UINT32 storeIndex = 0;
  UINT64 position = engine.stores[0].FirstOffset();
  if (previous.length != 0) {
    NvarRecordView at;
    bool found = false;
    // The store that gave the previous name is tried first, and its Cursor usually spares a walk.
    if (engine.enumIndex < engine.storeCount) {
      const NvarStore &store = engine.stores[engine.enumIndex];
      found = (VariableRecordAt(store, store.Cursor, at) && RecordMatches(store, at, previous, *guid)) ||
              FindInStore(store, previous, *guid, at);
      if (found) storeIndex = engine.enumIndex;
    }
    for (UINT32 i = 0; i < engine.storeCount && !found; ++i)
      if (FindInStore(engine.stores[i], previous, *guid, at)) {
        storeIndex = i;
        found = true;
      }
    if (!found) return EFI_INVALID_PARAMETER;
    position = at.offset + at.size;
  }

  for (; storeIndex < engine.storeCount; ++storeIndex) {
    const NvarStore &store = engine.stores[storeIndex];
    if (position < store.FirstOffset()) position = store.FirstOffset();
    NvarRecordView r;
    while (NextVariableRecord(store, position, r)) {
      // Advanced before the filters, so a skipped record is not read again.
      position = r.offset + r.size;
      if (engine.atRuntime && !(r.flags & kNvarRuntime)) continue;
      EFI_GUID recordGuid;
      if (!RecordGuid(store, r, recordGuid)) continue;
      if (store.Kind & kStoreShadowed) {
        VariableLocation earlier;
        // An equal index is this record's own store, not an earlier one hiding it.
        if (!EFI_ERROR(FindVariable(engine, r.name, recordGuid, false, earlier)) && earlier.storeIndex < storeIndex)
          continue;
      }
      const UINTN needed = r.name.Ucs2Bytes();
      // Name, GUID and Cursor are still untouched, so a retry with a larger buffer finds the same
      // record.
      if (*nameSize < needed) {
        *nameSize = needed;
        return EFI_BUFFER_TOO_SMALL;
      }
      for (UINT32 i = 0; i < r.name.length; ++i) name[i] = r.name.At(i);
      name[r.name.length] = 0;
      *guid = recordGuid;
      *nameSize = needed;
      engine.enumIndex = storeIndex;
      engine.stores[storeIndex].Cursor = store.Begin + r.offset;
      return EFI_SUCCESS;
    }
    // Offsets belong to one store; zero is raised to the next store's first offset.
    position = 0;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS QueryVariableInfoCore(NvramEngine &engine, UINT32 attributes, UINT64 *maximumStorage, UINT64 *remaining,
                                 UINT64 *maximumVariable) {
  // Attributes 1 (non-volatile alone) fails the lower bound; 5 (non-volatile and run-time) passes
  // it but lacks boot-service access.
  if (attributes < 2 || attributes > 127 || ((attributes & kAttrRt) && !(attributes & kAttrBs)) || !maximumStorage ||
      !remaining || !maximumVariable)
    return EFI_INVALID_PARAMETER;
  const UINT32 index = (attributes & kAttrNv) ? engine.mainIndex : engine.volatileIndex;
  // Also catches kNoStore, which exceeds any store count.
  if (index >= engine.storeCount) return EFI_INVALID_PARAMETER;
  const NvarStore &store = engine.stores[index];
  ScratchBuffer buffer(engine.scratch, store.Size);
  if (!buffer.data) return EFI_OUT_OF_RESOURCES;
  NvarStore copy;
  // The copy shows what a rebuild would leave free, without touching the store itself.
  BeginScratchImage(engine, store, buffer.data, copy);
  RebuildCopier copier(engine, copy);
  ForEachVariable(store, [&](const NvarRecordView &r) { return !EFI_ERROR(copier.Copy(store, r)); });
  const UINT64 left = RemainingSpace(copy);
  *maximumStorage = store.Size;
  *remaining = left;
  // With 100000 bytes left, the cap gives 65535 before the reserve comes off; the test below keeps
  // the unsigned subtraction from wrapping.
  const UINT64 capped = std::min<UINT64>(left, 0xFFFF);
  *maximumVariable = capped > kStoreTailReserve ? capped - kStoreTailReserve : 0;
  return EFI_SUCCESS;
}

}  // namespace variables
