#include "variables/store_engine.h"

#include <algorithm>
#include <iterator>
#include <cstring>

#include "lib/debug.h"
#include "uefi/variable.h"
#include "variables/engine_internal.h"
#include "variables/secure_boot_state.h"

namespace variables {

namespace {

constexpr UINT32 kAttrNv = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 kAttrBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kAttrRt = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kAttrHr = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr UINT32 kAttrAuth = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 kAttrAppend = EFI_VARIABLE_APPEND_WRITE;

void *Allocate(NvramEngine &engine, UINTN size) {
  void *buffer = nullptr;
  if (EFI_ERROR(engine.platform->Allocate(engine.platform, size, &buffer))) return nullptr;
  return buffer;
}

void Free(NvramEngine &engine, void *buffer, UINTN size) {
  if (buffer) engine.platform->Free(engine.platform, buffer, size);
}

bool SameData(std::span<const UINT8> a, const void *b, UINTN size) {
  return a.size() == size && (size == 0 || std::memcmp(a.data(), b, size) == 0);
}

// An empty image for `store` in a scratch buffer: the store's header bytes, the rest erased.
void BeginScratchImage(NvramEngine &engine, const NvarStore &store, UINT8 *buffer, NvarStore &out) {
  std::memcpy(buffer, store.Begin, store.HeaderSize);
  std::memset(buffer + store.HeaderSize, 0xFF, store.Size - store.HeaderSize);
  InitStore(out, buffer, store.Size, store.HeaderSize, store.Kind, &engine.memoryAccess.ops);
}

template <class Visit>
void ForEachVariable(const NvarStore &store, Visit &&visit) {
  ForEachRecord(store, [&](const NvarRecordView &r) { return (!r.Live() || r.DataOnly()) ? true : visit(r); });
}

bool ImageHasRecords(const NvarStore &store) { return store.EndOffset() > store.HeaderSize; }

// ---- Name cache upkeep ----------------------------------------------------------------------------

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

bool CacheOn(const NvramEngine &engine) { return engine.cache.enabled && !engine.atRuntime; }

// Starts a rebuild into an empty image. Every (name, GUID) copied marks a bit of the engine's
// filter; a variable whose bit is still clear cannot be in the image yet, so only the few whose
// bit is set (a second copy in a damaged or hostile store, or a hash shared) are looked up there.
// A rebuild thus costs the same per variable however many the store holds, with or without the
// name cache.
class RebuildCopier {
 public:
  RebuildCopier(NvramEngine &engine, NvarStore &image) : engine_(engine), image_(image) {
    std::memset(engine.copyFilter, 0, sizeof engine.copyFilter);
  }
  EFI_STATUS Copy(const NvarStore &source, const NvarRecordView &r) {
    EFI_GUID guid;
    if (!RecordGuid(source, r, guid)) return EFI_SUCCESS;
    const UINT32 bit = NameCacheHash(r.name, guid) % (8 * sizeof engine_.copyFilter);
    UINT64 &word = engine_.copyFilter[bit / 64];
    const bool maybeCopied = (word >> (bit % 64)) & 1;
    word |= UINT64(1) << (bit % 64);
    return CopyVariable(image_, source, r, !maybeCopied);
  }

 private:
  NvramEngine &engine_;
  NvarStore &image_;
};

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

// ---- Store list -----------------------------------------------------------------------------------

void ReloadStore(NvramEngine &engine, UINT32 storeIndex) {
  NvarStore &store = engine.stores[storeIndex];
  if (store.Access == &engine.flashAccess.ops) {
    UINT32 headerSize = store.HeaderSize;
    store.Access->Validate(store.Access, store.Begin, store.Size, true, &headerSize);
    InitStore(store, store.Begin, store.Size, headerSize, store.Kind, store.Access);
  } else {
    RescanStore(store);
  }
  RebuildStoreList(engine);
}

bool IsFlashStore(const NvramEngine &engine, const NvarStore &store) {
  return store.Access == &engine.flashAccess.ops;
}

}  // namespace

bool NeverDropped(const NvarRecordView &r, const EFI_GUID &guid) {
  if (r.Authenticated()) return true;
  if (guid == kEfiImageSecurityDatabaseGuid || guid == kDeploymentModeNvGuid || guid == kVendorKeysNvGuid ||
      guid == kSecureBootSetupGuid || guid == kSystemAccessGuid)
    return true;
  if (!(guid == kEfiGlobalVariableGuid)) return false;
  for (const CHAR16 *name : {kPkName, kKekName, kSetupModeName, kSecureBootName, kAuditModeName, kDeployedModeName, kVendorKeysName})
    if (r.name == NameOf(name)) return true;
  return false;
}

bool IsDefaultsVariable(const NameRef &name, const EFI_GUID &guid) {
  return guid == kNvramDefaultsVendorGuid && (name == NameOf(kStdDefaultsName) || name == NameOf(kMfgDefaultsName));
}

bool LocateNestedStore(const NvarStore &holder, const CHAR16 *name, NvarStore &out) {
  NvarRecordView first, last;
  if (!FindInStore(holder, NameOf(name), kNvramDefaultsVendorGuid, first)) return false;
  LastOfChain(holder, first, last);
  InitStore(out, holder.Begin + last.dataOffset, last.dataSize, 0, kStoreNonVolatile | kStoreDefaults | kStoreShadowed,
            nullptr);
  return true;
}

void ReportNvramStatus(NvramEngine &engine, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) {
  if (!engine.atRuntime && engine.platform && engine.platform->ReportStatusCode)
    engine.platform->ReportStatusCode(engine.platform, type, value);
}

void EFIAPI NvramConsoleNotice(NvramPlatform *, EFI_STATUS_CODE_VALUE code, const CHAR16 *name, const EFI_GUID *guid) {
  if (code == kNvramErrorVariablesDropped && name && guid)
    DEBUG((DEBUG_ERROR, "NVRAM full: %s (%g) dropped to make room\n", name, guid));
  else if (code == kNvramErrorStoreDamaged)
    DEBUG((DEBUG_ERROR, "NVRAM damaged: what could be read was kept, the rest was stepped over\n"));
}

void NvramNotice(NvramEngine &engine, EFI_STATUS_CODE_VALUE code, const CHAR16 *name, const EFI_GUID *guid) {
  if (engine.platform && engine.platform->Notice) engine.platform->Notice(engine.platform, code, name, guid);
}

UINT8 *ScratchTake(ScratchPool &pool, UINT64 size) {
  if (!pool.base || size > pool.bufferSize) return nullptr;
  for (UINT32 i = 0; i < 3; ++i)
    if (!pool.taken[i]) {
      pool.taken[i] = true;
      return pool.base + i * pool.bufferSize;
    }
  return nullptr;
}

void ScratchRelease(ScratchPool &pool, UINT8 *buffer) {
  for (UINT32 i = 0; i < 3; ++i)
    if (pool.base + i * pool.bufferSize == buffer) pool.taken[i] = false;
}

void RebuildStoreList(NvramEngine &engine) {
  NvarStore main = engine.stores[engine.mainIndex];
  NvarStore volatileStore = engine.stores[engine.volatileIndex];
  NvarStore stdDefaults, mfgDefaults;
  const bool haveStd = LocateNestedStore(main, kStdDefaultsName, stdDefaults);
  const bool haveMfg = (engine.modeFlags & kNvramModeManufacturing) && LocateNestedStore(main, kMfgDefaultsName, mfgDefaults);
  UINT32 n = 0;
  if (haveMfg) engine.stores[n++] = mfgDefaults;
  if (haveStd && (engine.modeFlags & kNvramModeStdDefaultsFirst)) engine.stores[n++] = stdDefaults;
  main.Kind = UINT8(kStoreNonVolatile | (n > 0 ? kStoreShadowed : 0));
  engine.mainIndex = n;
  engine.stores[n++] = main;
  if (haveStd && !(engine.modeFlags & kNvramModeStdDefaultsFirst)) engine.stores[n++] = stdDefaults;
  engine.volatileIndex = n;
  engine.stores[n++] = volatileStore;
  engine.storeCount = n;
  engine.enumIndex = 0;
  for (UINT32 i = 0; i < n; ++i) engine.stores[i].Cursor = nullptr;
  RebuildNameCache(engine);
}

void RebuildNameCache(NvramEngine &engine) {
  if (!CacheOn(engine)) return;
  NameCacheClear(engine.cache);
  // Last store first, so every node ends on the record of the earliest store that holds it.
  for (UINT32 i = engine.storeCount; i-- > 0;) {
    const NvarStore &store = engine.stores[i];
    ForEachVariable(store, [&](const NvarRecordView &r) {
      EFI_GUID guid;
      if (!RecordGuid(store, r, guid)) return true;
      NvarRecordView last;
      LastOfChain(store, r, last);
      const UINT32 hash = NameCacheHash(r.name, guid);
      bool stale = false;
      NameCacheNode *node = CacheFind(engine, r.name, guid, hash, stale);
      UINT8 *first = store.Begin + r.offset;
      if (node) {
        // A store holding the same variable twice keeps its first record, as a scan would.
        if (node->storeIndex != i) *node = NameCacheNode{node->next, node->previous, first, store.Begin + last.offset, i, hash};
      } else {
        NameCacheAdd(engine.cache, hash, first, store.Begin + last.offset, i);
      }
      return true;
    });
  }
}

// ---- Load -------------------------------------------------------------------------------------------

namespace {

// Where the records of an area that is no longer usable start, when they can still be found: after
// its header when the header reads, at the usual place when a record starts there.
bool RecordsReadable(const UINT8 *image, UINT64 size, UINT32 &headerSize) {
  const std::span<const UINT8> bytes(image, size);
  AreaHeader header;
  if (ParseAreaHeader(bytes, size, header)) {
    headerSize = header.headerSize;
    return true;
  }
  constexpr UINT32 kUsual = kFvHeaderLength + kFfsHeaderLength;
  UINT32 signature = 0;
  if (ByteReader(bytes).U32(kUsual, signature) && signature == kNvarSignature) {
    headerSize = kUsual;
    return true;
  }
  return false;
}

// Validate without formatting first, so that what an unusable area still holds is kept (in
// salvageBuffer) before the area is formatted; then format or promote as the loader allows.
EFI_STATUS LoadFlashAreas(NvramEngine &engine, UINT8 *salvageBuffer, NvarStore &salvaged, bool &haveSalvage,
                          UINT32 &headerSize) {
  NvarFlashOps *ops = &engine.flashAccess.ops;
  UINT8 *image = engine.mainImage;
  const UINT64 size = engine.mainSize;
  const bool memoryOnly = (engine.modeFlags & kNvramModeMemoryOnly) != 0;
  const EFI_STATUS status = ops->Validate(ops, image, size, true, &headerSize);
  if (status == EFI_OUT_OF_RESOURCES) return status;
  if (!EFI_ERROR(status)) {
    AreaHeader header;
    const bool unmarked = ParseAreaHeader(std::span<const UINT8>(image, size), size, header) &&
                          LogicalState(header.storedState) == (kFileHeaderConstruction | kFileHeaderValid | kFileDataValid);
    if (memoryOnly || !unmarked) return status;
    return ops->Validate(ops, image, size, false, &headerSize);
  }
  UINT32 salvageHeader = 0;
  if (salvageBuffer && RecordsReadable(image, size, salvageHeader)) {
    std::memcpy(salvageBuffer, image, size);
    InitStore(salvaged, salvageBuffer, size, salvageHeader, kStoreNonVolatile, &engine.memoryAccess.ops);
    haveSalvage = ImageHasRecords(salvaged);
  }
  if (memoryOnly) return status;
  return ops->Validate(ops, image, size, false, &headerSize);
}

}  // namespace

EFI_STATUS NvramEngineLoad(NvramEngine &engine, NvramPlatform *platform, const NvramHobData *hob, const QelFlash *flash) {
  engine = NvramEngine{};
  engine.platform = platform;
  const bool haveArea = hob && hob->mainAddress != 0 && hob->areaSize != 0;
  engine.modeFlags = haveArea ? hob->modeFlags : kNvramModeMemoryOnly;
  engine.mainSize = haveArea ? hob->areaSize : kMemoryOnlyStoreSize;

  engine.scratch.bufferSize = haveArea ? std::max<UINT64>(engine.mainSize, kVolatileStoreSize) : kMemoryOnlyStoreSize;
  engine.scratch.base = static_cast<UINT8 *>(Allocate(engine, 3 * engine.scratch.bufferSize));
  engine.mainImage = static_cast<UINT8 *>(Allocate(engine, engine.mainSize));
  engine.volatileImage = static_cast<UINT8 *>(Allocate(engine, kVolatileStoreSize));
  if (!engine.scratch.base || !engine.mainImage || !engine.volatileImage) {
    NvramEngineRelease(engine);
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS loaded = EFI_SUCCESS;
  UINT32 headerSize = 0;
  NvarFlashOps *access = nullptr;
  bool onFlash = false, fellBack = false;
  InitMemoryAccess(engine.memoryAccess, 0);
  // What could still be read of areas the load had to give up, copied back once the store stands.
  ScratchBuffer salvage(engine.scratch, engine.mainSize);
  NvarStore salvaged;
  bool haveSalvage = false;
  if (!haveArea) {
    std::memset(engine.mainImage, 0xFF, engine.mainSize);
  } else {
    if (!flash) {
      NvramEngineRelease(engine);
      return EFI_NOT_FOUND;
    }
    InitFlashAccess(engine.flashAccess, &engine, flash, hob->mainAddress, hob->backupAddress, hob->areaSize);
    loaded = LoadFlashAreas(engine, salvage.data, salvaged, haveSalvage, headerSize);
    if (loaded == EFI_OUT_OF_RESOURCES) {  // areas too small for a store: nothing to recover
      NvramEngineRelease(engine);
      return loaded;
    }
    onFlash = !EFI_ERROR(loaded) && !(engine.modeFlags & kNvramModeMemoryOnly);
  }
  if (onFlash) {
    access = &engine.flashAccess.ops;
    engine.flashBacked = true;
  } else {
    if (EFI_ERROR(loaded)) {
      // No area could be used and none made: the board goes on with a store in memory, holding
      // what the records still held.
      fellBack = true;
      std::memset(engine.mainImage, 0xFF, engine.mainSize);
      MakeFreshAreaHeader(std::span<UINT8>(engine.mainImage, engine.mainSize), engine.mainSize, kStateCurrent);
      headerSize = kFvHeaderLength + kFfsHeaderLength;
      loaded = kNvarFormatted;
    }
    // A memory-only main store keeps the header it was loaded with across rebuilds.
    InitMemoryAccess(engine.mainMemoryAccess, headerSize);
    access = &engine.mainMemoryAccess.ops;
  }
  std::memset(engine.volatileImage, 0xFF, kVolatileStoreSize);
  bool damaged = InitStore(engine.stores[0], engine.mainImage, engine.mainSize, headerSize, kStoreNonVolatile, access);
  InitStore(engine.stores[1], engine.volatileImage, kVolatileStoreSize, 0, 0, &engine.memoryAccess.ops);
  if (haveSalvage) {
    damaged = true;
    RebuildCopier copier(engine, engine.stores[0]);
    ForEachVariable(salvaged, [&](const NvarRecordView &r) {
      copier.Copy(salvaged, r);  // a variable that no longer fits stays behind, the rest go on
      return true;
    });
  }
  salvage.Release();
  if (damaged || fellBack) {
    ReportNvramStatus(engine, EFI_ERROR_CODE | EFI_ERROR_MAJOR, kNvramErrorStoreDamaged);
    NvramNotice(engine, kNvramErrorStoreDamaged);
  }
  engine.mainIndex = 0;
  engine.volatileIndex = 1;
  engine.storeCount = 2;

  // The cache sizes itself for the smallest records of both stores, so it stays complete.
  const UINT64 storeBytes = engine.mainSize + kVolatileStoreSize;
  const UINT32 capacity = UINT32(std::max<UINT64>(65536 / sizeof(NameCacheNode), storeBytes / 24));
  UINT32 buckets = 1;
  while (buckets < capacity / 2) buckets <<= 1;
  engine.cacheBytes = UINTN(buckets) * sizeof(NameCacheBucket) + UINTN(capacity) * sizeof(NameCacheNode);
  engine.cacheMemory = Allocate(engine, engine.cacheBytes);
  if (engine.cacheMemory) NameCacheInit(engine.cache, engine.cacheMemory, engine.cacheBytes, buckets);

  NvarStore &main = engine.stores[engine.mainIndex];
  NvarRecordView ignored;
  const bool haveStd = FindInStore(main, NameOf(kStdDefaultsName), kNvramDefaultsVendorGuid, ignored);
  if (!haveStd) engine.modeFlags |= kNvramModeResetToDefaults;
  if (engine.modeFlags & kNvramModeResetToDefaults) {
    // A store without defaults takes them from the firmware and keeps the variables they do not
    // cover; a requested reset keeps nothing but the defaults. Neither failing stops the load.
    ReclaimStore(engine, engine.mainIndex, !haveStd, haveStd ? 0x02 : 0x03);
    engine.modeFlags &= ~kNvramModeResetToDefaults;
  }
  RebuildStoreList(engine);
  return loaded;
}

void NvramEngineRelease(NvramEngine &engine) {
  Free(engine, engine.scratch.base, 3 * engine.scratch.bufferSize);
  Free(engine, engine.mainImage, engine.mainSize);
  Free(engine, engine.volatileImage, kVolatileStoreSize);
  Free(engine, engine.cacheMemory, engine.cacheBytes);
  engine.scratch.base = nullptr;
  engine.mainImage = nullptr;
  engine.volatileImage = nullptr;
  engine.cacheMemory = nullptr;
  engine.cache.enabled = false;
  engine.storeCount = 0;
}

void NvramExitBootServices(NvramEngine &engine) {
  engine.atRuntime = true;
  engine.cache.enabled = false;
}

EFI_STATUS NvramConvertPointers(NvramEngine &engine) {
  NvramPlatform *platform = engine.platform;
  if (!platform->ConvertPointer) return EFI_UNSUPPORTED;
  auto convert = [&](auto *&pointer) {
    if (pointer) platform->ConvertPointer(platform, reinterpret_cast<void **>(&pointer));
  };
  for (UINT32 i = 0; i < engine.storeCount; ++i) {
    NvarStore &s = engine.stores[i];
    NvarFlashOps *access = s.Access;
    convert(s.Begin);
    convert(s.GuidTable);
    convert(s.End);
    convert(s.First);
    convert(s.Cursor);
    convert(s.Access);
    if (access == &engine.flashAccess.ops) access->ConvertPointers(access, s.Begin);
  }
  convert(engine.mainImage);
  convert(engine.volatileImage);
  convert(engine.scratch.base);
  engine.enumIndex = 0;
  return EFI_SUCCESS;
}

// ---- Lookup -----------------------------------------------------------------------------------------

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
      NvarRecordView from = out.first;
      if (node->lastRecord != node->firstRecord &&
          !ParseNvarRecord(store.Reader(), UINT64(node->lastRecord - store.Begin), store.EndOffset(), from))
        from = out.first;
      LastOfChain(store, from, out.last);
      node->lastRecord = store.Begin + out.last.offset;
      out.storeIndex = node->storeIndex;
      found = true;
    } else {
      const NameCacheBucket &bucket = NameCacheBucketFor(engine.cache, hash);
      if (!stale && bucket.count == bucket.nodes) return EFI_NOT_FOUND;
    }
  }
  if (!found) {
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
  if (!name || !guid || !dataSize || (*dataSize != 0 && !data)) return EFI_INVALID_PARAMETER;
  VariableLocation where;
  if (EFI_ERROR(FindVariable(engine, NameOf(name), *guid, false, where))) return EFI_NOT_FOUND;
  if (engine.atRuntime && !(where.first.flags & kNvarRuntime)) return EFI_NOT_FOUND;
  const NvarStore &store = engine.stores[where.storeIndex];
  const std::span<const UINT8> value = RecordData(store, where.last);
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
  if (length == units) return EFI_INVALID_PARAMETER;
  if (engine.storeCount == 0) return EFI_NOT_FOUND;
  const NameRef previous = NameOf(name);

  UINT32 storeIndex = 0;
  UINT64 position = engine.stores[0].FirstOffset();
  if (previous.length != 0) {
    NvarRecordView at;
    bool found = false;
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
      position = r.offset + r.size;
      if (engine.atRuntime && !(r.flags & kNvarRuntime)) continue;
      EFI_GUID recordGuid;
      if (!RecordGuid(store, r, recordGuid)) continue;
      if (store.Kind & kStoreShadowed) {
        VariableLocation earlier;
        if (!EFI_ERROR(FindVariable(engine, r.name, recordGuid, false, earlier)) && earlier.storeIndex < storeIndex)
          continue;
      }
      const UINTN needed = r.name.Ucs2Bytes();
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
    position = 0;
  }
  return EFI_NOT_FOUND;
}

// ---- Rebuild and commit -----------------------------------------------------------------------------

EFI_STATUS CommitStoreImage(NvramEngine &engine, UINT32 storeIndex, NvarStore &newImage, bool eraseSpare) {
  NvarStore &store = engine.stores[storeIndex];
  NvarFlashOps *ops = store.Access;
  if (!ops) return EFI_UNSUPPORTED;
  EFI_STATUS status = ops->BeginUpdate(ops, store.Begin, store.Size);
  if (EFI_ERROR(status)) {
    ops->EndUpdate(ops, true, store.Begin, store.Size, eraseSpare);
    ReloadStore(engine, storeIndex);
    return EFI_DEVICE_ERROR;
  }
  UINT32 headerSize = store.HeaderSize;
  if (IsFlashStore(engine, store)) {
    AreaHeader header;
    if (ParseAreaHeader(std::span<const UINT8>(store.Begin, store.Size), store.Size, header))
      headerSize = header.headerSize;
  }
  const bool copyNeeded = status == kNvarCopyNeeded || headerSize != newImage.HeaderSize;
  InitStore(store, store.Begin, store.Size, headerSize, store.Kind, ops);
  bool ok = true;
  if (copyNeeded) {
    RebuildCopier copier(engine, store);
    ForEachVariable(newImage, [&](const NvarRecordView &r) {
      ok = !EFI_ERROR(copier.Copy(newImage, r));
      return ok;
    });
  } else {
    const UINT64 records = newImage.EndOffset() - newImage.HeaderSize;
    const UINT64 table = UINT64(kNvarGuidEntrySize) * newImage.GuidCount;
    if (records != 0 || table != 0) {
      ok = ops->EnableWrite(ops, store.Begin, store.Size);
      if (ok && records != 0) ok = ops->Program(ops, store.Begin + headerSize, records, newImage.Begin + headerSize);
      if (ok && table != 0)
        ok = ops->Program(ops, store.Begin + store.Size - table, table, newImage.Begin + newImage.Size - table);
      ops->DisableWrite(ops, store.Begin, store.Size);
    }
  }
  if (!ok) {
    ops->EndUpdate(ops, true, store.Begin, store.Size, eraseSpare);
    ReloadStore(engine, storeIndex);
    return EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(ops->EndUpdate(ops, false, store.Begin, store.Size, eraseSpare))) {
    ReloadStore(engine, storeIndex);
    return EFI_DEVICE_ERROR;
  }
  RescanStore(store);
  RebuildStoreList(engine);
  return EFI_SUCCESS;
}

EFI_STATUS ReclaimStore(NvramEngine &engine, UINT32 storeIndex, bool fromDefaultsFile, UINT32 flags) {
  NvarStore &store = engine.stores[storeIndex];
  if (!store.Access) return EFI_UNSUPPORTED;
  ReportNvramStatus(engine, EFI_PROGRESS_CODE, kNvramProgressReclaim);
  ScratchBuffer buffer(engine.scratch, store.Size);
  if (!buffer.data) return EFI_OUT_OF_RESOURCES;
  NvarStore image;
  BeginScratchImage(engine, store, buffer.data, image);

  NvarStore source = store;
  ScratchBuffer defaults(engine.scratch, fromDefaultsFile ? 0 : ~UINT64(0));
  if (fromDefaultsFile) {
    const UINT8 *file = nullptr;
    UINTN fileSize = 0;
    if (!engine.platform->ReadDefaultsFile) return EFI_NOT_FOUND;
    EFI_STATUS status = engine.platform->ReadDefaultsFile(engine.platform, &file, &fileSize);
    if (EFI_ERROR(status)) return status;
    // Copied before it is parsed: the file's bytes are not ours to trust or to keep still.
    if (!defaults.data || !file || fileSize > engine.scratch.bufferSize) return EFI_OUT_OF_RESOURCES;
    std::memcpy(defaults.data, file, fileSize);
    InitStore(source, defaults.data, fileSize, 0, kStoreNonVolatile | kStoreDefaults | kStoreShadowed, nullptr);
  }

  for (const CHAR16 *name : {kStdDefaultsName, kMfgDefaultsName}) {
    NvarRecordView r;
    if (FindInStore(source, NameOf(name), kNvramDefaultsVendorGuid, r)) {
      EFI_STATUS status = CopyVariable(image, source, r);
      if (EFI_ERROR(status)) return status;
    }
  }
  if (flags & 0x01) {
    NvarStore stdDefaults;
    const bool haveStd = LocateNestedStore(source, kStdDefaultsName, stdDefaults);
    EFI_STATUS status = EFI_SUCCESS;
    RebuildCopier copier(engine, image);
    ForEachVariable(store, [&](const NvarRecordView &r) {
      EFI_GUID guid;
      NvarRecordView ignored;
      if (!RecordGuid(store, r, guid) || IsDefaultsVariable(r.name, guid)) return true;
      if (haveStd && FindInStore(stdDefaults, r.name, guid, ignored)) return true;
      status = copier.Copy(store, r);
      return !EFI_ERROR(status);
    });
    if (EFI_ERROR(status)) return status;
  }
  if (!ImageHasRecords(image) ||
      std::memcmp(image.Begin + image.HeaderSize, store.Begin + store.HeaderSize, store.Size - store.HeaderSize) == 0)
    return EFI_SUCCESS;
  return CommitStoreImage(engine, storeIndex, image, false);
}

EFI_STATUS CheckAndRecoverStore(NvramEngine &engine, UINT32 storeIndex) {
  if (!engine.stores[storeIndex].Access) return EFI_UNSUPPORTED;
  // Only the main and the volatile store are writable; the list may be rebuilt below, so the
  // store is followed by what it is, not by its place.
  const bool isMain = storeIndex == engine.mainIndex;
  auto current = [&]() -> NvarStore & { return engine.stores[isMain ? engine.mainIndex : engine.volatileIndex]; };
  NvarFlashOps *ops = current().Access;
  const EFI_STATUS check = ops->Check(ops, current().Begin);
  if (!EFI_ERROR(check)) return EFI_SUCCESS;

  EFI_STATUS result = EFI_DEVICE_ERROR;
  {
    ScratchBuffer buffer(engine.scratch, current().Size);
    if (buffer.data) {
      // What memory held before flash is read again: variables flash lost are written back.
      NvarStore &store = current();
      std::memcpy(buffer.data, store.Begin, store.Size);
      NvarStore saved;
      InitStore(saved, buffer.data, store.Size, store.HeaderSize, store.Kind, &engine.memoryAccess.ops);
      UINT32 headerSize = store.HeaderSize;
      const EFI_STATUS validated = ops->Validate(ops, store.Begin, store.Size, false, &headerSize);
      InitStore(store, store.Begin, store.Size, headerSize, store.Kind, ops);
      RebuildStoreList(engine);
      if (EFI_ERROR(validated)) {
        result = validated;
      } else if (check == EFI_MEDIA_CHANGED && validated != kNvarFormatted) {
        result = kNvarPromoted;
      } else {
        bool copied = true;
        ForEachVariable(saved, [&](const NvarRecordView &r) {
          EFI_GUID guid;
          NvarRecordView present;
          if (!RecordGuid(saved, r, guid) || FindInStore(current(), r.name, guid, present)) return true;
          copied = !EFI_ERROR(CopyVariable(current(), saved, r));
          return copied;
        });
        if (copied) RebuildStoreList(engine);
        else CommitStoreImage(engine, isMain ? engine.mainIndex : engine.volatileIndex, saved, false);
        result = kNvarFormatted;
      }
    }
  }
  if (EFI_ERROR(current().Access->Check(current().Access, current().Begin))) return EFI_DEVICE_ERROR;
  return EFI_ERROR(result) ? EFI_DEVICE_ERROR : result;
}

// ---- Writing ----------------------------------------------------------------------------------------

namespace {

struct WriteRequest {
  NameRef name;
  EFI_GUID guid;
  UINT32 attributes;
  std::span<const UINT8> data;
  NvarAuthFields fields;
  bool targetIsMain;
  VariableLocation where;
  bool found;
  bool inWritable;
};

UINT32 TargetIndex(const NvramEngine &engine, const WriteRequest &w) {
  return w.targetIsMain ? engine.mainIndex : engine.volatileIndex;
}

// Resolves where a write goes (step 2 of SetVariableCore).
EFI_STATUS ResolveTarget(NvramEngine &engine, WriteRequest &w) {
  w.found = !EFI_ERROR(FindVariable(engine, w.name, w.guid, true, w.where));
  w.inWritable = w.found && w.where.updatableIndex != kNoStore;
  const bool nvTarget = (w.attributes & kAttrNv) != 0;
  if (w.inWritable) {
    if (engine.atRuntime && !(w.where.updatableFirst.flags & kNvarRuntime)) return EFI_INVALID_PARAMETER;
    const bool inMain = w.where.updatableIndex == engine.mainIndex;
    if ((w.attributes & kAttrBs) && inMain != nvTarget) return EFI_INVALID_PARAMETER;
    w.targetIsMain = inMain;
  } else {
    if (w.found && (w.attributes & 0x03) == 0x02) return EFI_INVALID_PARAMETER;
    w.targetIsMain = nvTarget;
  }
  if (TargetIndex(engine, w) >= engine.storeCount) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

bool KeptBySecondPass(const NvramEngine &engine, const NvarStore &store, const NvarRecordView &r) {
  EFI_GUID guid;
  if (!RecordGuid(store, r, guid)) return false;
  if (IsDefaultsVariable(r.name, guid) || guid == kNvramKeepOnReclaimGuid || NeverDropped(r, guid)) return true;
  for (UINT32 i = 0; i < engine.storeCount; ++i) {
    NvarRecordView ignored;
    if ((engine.stores[i].Kind & kStoreDefaults) && FindInStore(engine.stores[i], r.name, guid, ignored)) return true;
  }
  return false;
}

// Tells, by error code and on the console, which variables of `before` a committed rebuild left
// out of `after`.
void NoticeDropped(NvramEngine &engine, const NvarStore &before, const NvarStore &after) {
  ReportNvramStatus(engine, EFI_ERROR_CODE | EFI_ERROR_MAJOR, kNvramErrorVariablesDropped);
  ForEachVariable(before, [&](const NvarRecordView &r) {
    EFI_GUID guid;
    NvarRecordView present;
    if (!RecordGuid(before, r, guid) || FindInStore(after, r.name, guid, present)) return true;
    CHAR16 name[64];
    const UINT32 n = std::min<UINT32>(r.name.length, UINT32(std::size(name) - 1));
    for (UINT32 i = 0; i < n; ++i) name[i] = r.name.At(i);
    name[n] = 0;
    NvramNotice(engine, kNvramErrorVariablesDropped, name, &guid);
    return true;
  });
}

// Reclaim on full: rebuild the target store without dead records and with the new value, and
// commit it. Only before the end of DXE, while nothing but the platform's own firmware writes, a
// second pass keeps no more than what has defaults (and what is never dropped) when the first
// still does not fit, and says what it dropped; later a write that does not fit is refused.
EFI_STATUS ReclaimForWrite(NvramEngine &engine, WriteRequest &w, const NewVariable &variable, bool existing) {
  const UINT32 target = TargetIndex(engine, w);
  NvarStore &store = engine.stores[target];
  ScratchBuffer buffer(engine.scratch, store.Size);
  if (!buffer.data) return EFI_OUT_OF_RESOURCES;
  const bool mayDrop = !engine.endOfDxe && !engine.atRuntime;
  UINT8 *flags = existing ? store.Begin + w.where.updatableFirst.offset + 9 : nullptr;
  const UINT8 savedFlags = flags ? *flags : 0;
  // Cleared in memory only, so the rebuild drops the old record; flash keeps it until the commit.
  if (flags) *flags = UINT8(savedFlags & ~kNvarValid);
  const UINT64 oldSize = existing ? w.where.updatableLast.dataSize : 0;
  const UINT64 newSize = variable.data.size() + variable.dataTail.size();
  for (int pass = 1; pass <= (mayDrop ? 2 : 1); ++pass) {
    NvarStore image;
    BeginScratchImage(engine, store, buffer.data, image);
    bool copied = true;
    RebuildCopier copier(engine, image);
    ForEachVariable(store, [&](const NvarRecordView &r) {
      if (pass == 2 && !KeptBySecondPass(engine, store, r)) return true;
      copied = !EFI_ERROR(copier.Copy(store, r));
      return copied;
    });
    if (copied && !EFI_ERROR(WriteNewRecord(image, variable, nullptr))) {
      if (pass == 1) {
        // A failed commit reloads memory from flash, which never lost the old record's flag.
        return CommitStoreImage(engine, target, image, false);
      }
      // What the store held before, to name what the commit dropped once it stands.
      ScratchBuffer old(engine.scratch, store.Size);
      NvarStore before;
      if (old.data) {
        std::memcpy(old.data, store.Begin, store.Size);
        InitStore(before, old.data, store.Size, store.HeaderSize, store.Kind, &engine.memoryAccess.ops);
      }
      const EFI_STATUS committed = CommitStoreImage(engine, target, image, false);
      if (!EFI_ERROR(committed) && old.data) NoticeDropped(engine, before, engine.stores[TargetIndex(engine, w)]);
      return committed;
    }
    if (pass == 1 && newSize - oldSize >= 512 && newSize >= 1024 && !(w.guid == kNvramKeepOnReclaimGuid)) break;
  }
  if (flags) *flags = savedFlags;
  CheckAndRecoverStore(engine, target);
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS WriteVariable(NvramEngine &engine, WriteRequest &w) {
  const UINT32 target = TargetIndex(engine, w);
  NvarStore &store = engine.stores[target];
  const bool append = (w.attributes & kAttrAppend) != 0;
  const bool authenticated = (w.attributes & kAttrAuth) != 0;
  const UINT8 attributeFlags =
      UINT8(((w.attributes & kAttrRt) ? kNvarRuntime : 0) | ((w.attributes & kAttrHr) ? kNvarHwErrorRecord : 0));
  w.fields.kind = UINT8(w.attributes & kAttrAuth);
  const NvarAuthFields *auth = authenticated ? &w.fields : nullptr;
  const bool existing = w.inWritable && w.where.updatableIndex == target;

  NewVariable variable;
  variable.name = w.name;
  variable.guid = w.guid;
  variable.attributeFlags = attributeFlags;
  variable.auth = auth;
  variable.data = w.data;

  EFI_STATUS status;
  UINT8 *record = nullptr;
  if (existing) {
    const NvarRecordView &first = w.where.updatableFirst;
    if (IsDefaultsVariable(w.name, w.guid) && EFI_ERROR(DefaultsImageTest(engine, w.name, w.data)))
      return EFI_ACCESS_DENIED;
    if (((first.flags & kNvarRuntime) != 0) != ((w.attributes & kAttrRt) != 0) ||
        ((store.Kind & kStoreNonVolatile) != 0) != ((w.attributes & kAttrNv) != 0) ||
        ((first.flags & kNvarHwErrorRecord) != 0) != ((w.attributes & kAttrHr) != 0) ||
        ((VariableAttributes(store, first) & kAttrAuth) != 0) != authenticated)
      return EFI_INVALID_PARAMETER;
    const std::span<const UINT8> oldData = RecordData(store, w.where.updatableLast);
    if (!append && SameData(oldData, w.data.data(), w.data.size())) return EFI_SUCCESS;
    if (append) {
      variable.data = oldData;
      variable.dataTail = w.data;
    }
    if (DataOnlyRecordSize(UINT64(oldData.size()) * append + w.data.size(), authenticated) == 0) return EFI_OUT_OF_RESOURCES;
    status = TailIsClean(store) ? AppendDataRecord(store, w.where.updatableLast, w.data,
                                                   append ? oldData : std::span<const UINT8>(), auth, &record)
                                : EFI_VOLUME_CORRUPTED;
  } else {
    if (w.found && !append &&
        SameData(RecordData(engine.stores[w.where.storeIndex], w.where.last), w.data.data(), w.data.size()))
      return EFI_SUCCESS;
    if (FullRecordSize(w.name, w.name.FitsAscii(), false, w.data.size(), authenticated) == 0) return EFI_OUT_OF_RESOURCES;
    status = TailIsClean(store) ? WriteNewRecord(store, variable, &record) : EFI_VOLUME_CORRUPTED;
  }
  if (!EFI_ERROR(status)) {
    if (IsDefaultsVariable(w.name, w.guid)) RebuildStoreList(engine);
    else if (existing) CacheAppended(engine, target, w.name, w.guid, store.Begin + w.where.updatableFirst.offset, record);
    else CacheNewRecord(engine, target, w.name, w.guid, record);
    return EFI_SUCCESS;
  }
  if (status == EFI_OUT_OF_RESOURCES || status == EFI_VOLUME_CORRUPTED ||
      (status == EFI_DEVICE_ERROR && !TailIsClean(store))) {
    // The memory image was rescanned after a failure: find the variable again before rebuilding.
    if (status != EFI_OUT_OF_RESOURCES && status != EFI_VOLUME_CORRUPTED) {
      EFI_STATUS again = ResolveTarget(engine, w);
      if (EFI_ERROR(again)) return again;
    }
    if (existing && append) {
      NvarStore &s = engine.stores[TargetIndex(engine, w)];
      variable.data = RecordData(s, w.where.updatableLast);
    }
    return ReclaimForWrite(engine, w, variable, existing && w.inWritable);
  }
  return status;
}

EFI_STATUS DeleteVariable(NvramEngine &engine, WriteRequest &w) {
  if (!w.inWritable) return EFI_NOT_FOUND;
  const UINT32 target = w.where.updatableIndex;
  if (engine.atRuntime && target == engine.volatileIndex) return EFI_INVALID_PARAMETER;
  if (IsDefaultsVariable(w.name, w.guid)) return EFI_WRITE_PROTECTED;
  if (EFI_ERROR(DeleteVariableRecord(engine.stores[target], w.where.updatableFirst))) return EFI_DEVICE_ERROR;
  CacheDeleted(engine, target, w.name, w.guid);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS SetVariableCore(NvramEngine &engine, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                           UINTN dataSize, const void *data) {
  if (dataSize > 0xFFFF) return EFI_OUT_OF_RESOURCES;
  const EFI_STATUS status = CheckSetVariableParams(engine, name, guid, attributes, dataSize, data);
  if (EFI_ERROR(status)) return status;
  return SetVariableAfterCheck(engine, name, guid, attributes, dataSize, data);
}

EFI_STATUS SetVariableAfterCheck(NvramEngine &engine, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                 UINTN dataSize, const void *data) {
  if (dataSize > 0xFFFF) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = EFI_SUCCESS;

  WriteRequest w{};
  w.name = NameOf(name);
  w.guid = *guid;
  w.attributes = attributes;
  status = ResolveTarget(engine, w);
  if (EFI_ERROR(status)) return status;

  status = CheckAndRecoverStore(engine, TargetIndex(engine, w));
  if (EFI_ERROR(status)) return EFI_DEVICE_ERROR;
  if (status != EFI_SUCCESS) {
    // The store was read again from flash: every record found before is gone.
    status = ResolveTarget(engine, w);
    if (EFI_ERROR(status)) return status;
  }
  if (engine.stores[TargetIndex(engine, w)].Size < w.name.Ucs2Bytes() - 2) return EFI_OUT_OF_RESOURCES;

  if (w.found) {
    const NvarStore &store = engine.stores[w.inWritable ? w.where.updatableIndex : w.where.storeIndex];
    const NvarRecordView &first = w.inWritable ? w.where.updatableFirst : w.where.first;
    const NvarRecordView &last = w.inWritable ? w.where.updatableLast : w.where.last;
    VariableAuthFields(store, first, last, w.fields);
  }
  const void *writeData = data;
  UINTN writeSize = dataSize;
  if (engine.platform->AuthenticatedWrite) {
    NvarAuthRequest request{};
    request.name = name;
    request.guid = guid;
    request.attributes = attributes;
    request.data = data;
    request.dataSize = dataSize;
    request.exists = w.found;
    request.fields = w.fields;
    if (w.found) {
      const NvarStore &store = engine.stores[w.inWritable ? w.where.updatableIndex : w.where.storeIndex];
      request.existingAttributes = VariableAttributes(store, w.inWritable ? w.where.updatableFirst : w.where.first);
      request.existingData = RecordData(store, w.inWritable ? w.where.updatableLast : w.where.last);
    }
    status = engine.platform->AuthenticatedWrite(engine.platform, &request);
    if (status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
    if (EFI_ERROR(status)) return status;
    w.attributes = request.attributes;
    writeData = request.data;
    writeSize = request.dataSize;
    w.fields = request.fields;
  }
  w.data = std::span<const UINT8>(static_cast<const UINT8 *>(writeData), writeData ? writeSize : 0);
  const bool writes = (writeSize != 0 || (w.attributes & kAttrAppend)) && (w.attributes & kAttrBs);
  return writes ? WriteVariable(engine, w) : DeleteVariable(engine, w);
}

EFI_STATUS QueryVariableInfoCore(NvramEngine &engine, UINT32 attributes, UINT64 *maximumStorage, UINT64 *remaining,
                                 UINT64 *maximumVariable) {
  if (attributes < 2 || attributes > 127 || ((attributes & kAttrRt) && !(attributes & kAttrBs)) || !maximumStorage ||
      !remaining || !maximumVariable)
    return EFI_INVALID_PARAMETER;
  const UINT32 index = (attributes & kAttrNv) ? engine.mainIndex : engine.volatileIndex;
  if (index >= engine.storeCount) return EFI_INVALID_PARAMETER;
  const NvarStore &store = engine.stores[index];
  ScratchBuffer buffer(engine.scratch, store.Size);
  if (!buffer.data) return EFI_OUT_OF_RESOURCES;
  NvarStore copy;
  BeginScratchImage(engine, store, buffer.data, copy);
  RebuildCopier copier(engine, copy);
  ForEachVariable(store, [&](const NvarRecordView &r) { return !EFI_ERROR(copier.Copy(store, r)); });
  const UINT64 left = RemainingSpace(copy);
  *maximumStorage = store.Size;
  *remaining = left;
  const UINT64 capped = std::min<UINT64>(left, 0xFFFF);
  *maximumVariable = capped > kStoreTailReserve ? capped - kStoreTailReserve : 0;
  return EFI_SUCCESS;
}

}  // namespace variables
