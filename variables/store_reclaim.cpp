// Rebuilding a store: the reclaim of a write that does not fit (the second pass only before the end
// of DXE, never dropping what must stay, and saying what it dropped), ReclaimStore, and
// CommitStoreImage into the spare area with the main/backup switch.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "uefi/variable.h"
#include "variables/engine_internal.h"
#include "variables/secure_boot_state.h"

namespace variables {

namespace {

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

}  // namespace

// An empty image for `store` in a scratch buffer: the store's header bytes, the rest erased.
void BeginScratchImage(NvramEngine &engine, const NvarStore &store, UINT8 *buffer, NvarStore &out) {
  std::memcpy(buffer, store.Begin, store.HeaderSize);
  std::memset(buffer + store.HeaderSize, 0xFF, store.Size - store.HeaderSize);
  InitStore(out, buffer, store.Size, store.HeaderSize, store.Kind, &engine.memoryAccess.ops);
}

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

// Reclaim on full: rebuild the target store without dead records and with the new value, and
// commit it. Only before the end of DXE, while nothing but the platform's own firmware writes, a
// second pass keeps no more than what has defaults (and what is never dropped) when the first
// still does not fit, and says what it dropped; later a write that does not fit is refused.
EFI_STATUS ReclaimForWrite(NvramEngine &engine, WriteRequest &w, const NewVariable &variable, bool existing) {
  const UINT32 target = TargetIndex(engine, w);
  NvarStore &store = engine.stores[target];
  const bool mayDrop = !engine.endOfDxe && !engine.atRuntime;
  // The least a new variable can take in the rebuilt image: its record with its GUID in the table.
  const UINT64 least = FullRecordSize(variable.name, variable.name.FitsAscii(), false,
                                      UINT64(variable.data.size()) + variable.dataTail.size(), variable.auth != nullptr);
  const bool tracked = !existing && !mayDrop;
  if (tracked && engine.full.begin == store.Begin && engine.full.rescans == store.Rescans && least > engine.full.room)
    return EFI_OUT_OF_RESOURCES;
  ScratchBuffer buffer(engine.scratch, store.Size);
  if (!buffer.data) return EFI_OUT_OF_RESOURCES;
  bool full = false;
  UINT64 room = 0;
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
    const EFI_STATUS written = copied ? WriteNewRecord(image, variable, nullptr) : EFI_OUT_OF_RESOURCES;
    if (copied && pass == 1 && written == EFI_OUT_OF_RESOURCES) {
      const UINT64 table = UINT64(kNvarGuidEntrySize) * image.GuidCount + kStoreTailReserve;
      full = true;
      room = table <= image.Size && image.EndOffset() <= image.Size - table ? image.Size - table - image.EndOffset() : 0;
    }
    if (copied && !EFI_ERROR(written)) {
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
  if (tracked && full) {
    const NvarStore &now = engine.stores[TargetIndex(engine, w)];
    engine.full = {now.Begin == store.Begin ? now.Begin : nullptr, now.Rescans, room};
  }
  return EFI_OUT_OF_RESOURCES;
}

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
  // A new volatile image moves no other store's records: only its own nodes are made again.
  if (storeIndex == engine.volatileIndex) {
    RelistStores(engine);
    ReindexVolatileStore(engine);
  } else {
    RebuildStoreList(engine);
  }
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
  {
    // A reset to the defaults, or a refill that lets variables fall back to them, still keeps what
    // is never dropped: the Secure Boot keys are no default of the firmware's.
    NvarStore stdDefaults;
    const bool haveStd = (flags & 0x01) && LocateNestedStore(source, kStdDefaultsName, stdDefaults);
    EFI_STATUS status = EFI_SUCCESS;
    RebuildCopier copier(engine, image);
    ForEachVariable(store, [&](const NvarRecordView &r) {
      EFI_GUID guid;
      NvarRecordView ignored;
      if (!RecordGuid(store, r, guid) || IsDefaultsVariable(r.name, guid)) return true;
      const bool keep = NeverDropped(r, guid) ||
                        ((flags & 0x01) && !(haveStd && FindInStore(stdDefaults, r.name, guid, ignored)));
      if (!keep) return true;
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

}  // namespace variables
