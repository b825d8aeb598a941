// Loading the stores: the main store from the NVRAM areas (what an unusable area still holds kept
// before the other one is formatted) or memory, the defaults at load, the volatile store, the scratch
// pool and the name cache; the store list with its nested defaults stores; release, ExitBootServices
// and the virtual-address change.
#include <algorithm>
#include <cstring>

#include "variables/engine_internal.h"

namespace variables {

namespace {

void *Allocate(NvramEngine &engine, UINTN size) {
  void *buffer = nullptr;
  if (EFI_ERROR(engine.platform->Allocate(engine.platform, size, &buffer))) return nullptr;
  return buffer;
}

void Free(NvramEngine &engine, void *buffer, UINTN size) {
  if (buffer) engine.platform->Free(engine.platform, buffer, size);
}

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

void RelistStores(NvramEngine &engine) {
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
}

void RebuildStoreList(NvramEngine &engine) {
  RelistStores(engine);
  RebuildNameCache(engine);
}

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
    InitFlashAccess(engine.flashAccess, platform, flash, hob->mainAddress, hob->backupAddress, hob->areaSize);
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
    // cover; a requested reset keeps nothing but the defaults and what is never dropped (the
    // Secure Boot keys and state). Neither failing stops the load.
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
  engine.flashAccess.atRuntime = true;
  if (!engine.cacheAtRuntime) engine.cache.enabled = false;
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

}  // namespace variables
