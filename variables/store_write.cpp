// SetVariableCore: where a write goes, the authenticated-variable step, a new record or a data-only
// update in place (or a reclaim when that fails), and deletes.
#include <cstring>

#include "uefi/board_variables.h"
#include "uefi/variable.h"
#include "variables/engine_internal.h"

namespace variables {

namespace {

// The sizes are compared first, and two empty values match without memcmp, so a null pointer that
// comes with size 0 is not handed to it.
bool SameData(std::span<const UINT8> a, const void *b, UINTN size) {
  return a.size() == size && (size == 0 || std::memcmp(a.data(), b, size) == 0);
}

// Resolves where a write goes: the store that holds the variable, or the one its attributes name.
EFI_STATUS ResolveTarget(NvramEngine &engine, WriteRequest &w) {
  // Fills w.where for the steps that follow. Any earlier result is overwritten, so callers run
  // this again after the store has been rescanned.
  w.found = !EFI_ERROR(FindVariable(engine, w.name, w.guid, true, w.where));
  w.inWritable = w.found && w.where.updatableIndex != kNoStore;
  const bool nvTarget = (w.attributes & kAttrNv) != 0;
  if (w.inWritable) {
    if (engine.atRuntime && !(w.where.updatableFirst.flags & kNvarRuntime)) return EFI_INVALID_PARAMETER;
    const bool inMain = w.where.updatableIndex == engine.mainIndex;
    // An existing variable cannot move between the main and the volatile store by a write. The
    // test needs kAttrBs: a request without it ends as a delete, which goes to the store holding
    // the record whatever kAttrNv says.
    if ((w.attributes & kAttrBs) && inMain != nvTarget) return EFI_INVALID_PARAMETER;
    w.targetIsMain = inMain;
  } else {
    // Found, but in no store that can be updated: attributes with 0x02 and without 0x01 would lay
    // a volatile variable over it, so they are refused.
    if (w.found && (w.attributes & 0x03) == 0x02) return EFI_INVALID_PARAMETER;
    w.targetIsMain = nvTarget;
  }
  // Every later step indexes engine.stores with this value, so a target that does not exist has to
  // be stopped here.
  if (TargetIndex(engine, w) >= engine.storeCount) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Adds a record at the end of the store where possible and hands the write to ReclaimForWrite when
// the store is full or its tail is not clean. `variable` describes the complete new value from the
// start, because a rebuild writes a whole record even where the update in place adds just data.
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
    // New content for a defaults variable has to pass DefaultsImageTest before anything is
    // written.
    if (IsDefaultsVariable(w.name, w.guid) && EFI_ERROR(DefaultsImageTest(engine, w.name, w.data)))
      return EFI_ACCESS_DENIED;
    // A data-only record cannot change attributes, so the request must agree with the stored
    // variable. Each property is compared as a yes or no; for authentication it counts whether
    // some kAttrAuth bit is set, not which one.
    if (((first.flags & kNvarRuntime) != 0) != ((w.attributes & kAttrRt) != 0) ||
        ((store.Kind & kStoreNonVolatile) != 0) != ((w.attributes & kAttrNv) != 0) ||
        ((first.flags & kNvarHwErrorRecord) != 0) != ((w.attributes & kAttrHr) != 0) ||
        ((VariableAttributes(store, first) & kAttrAuth) != 0) != authenticated)
      return EFI_INVALID_PARAMETER;
    const std::span<const UINT8> oldData = RecordData(store, w.where.updatableLast);
    // Writing the value already held adds no record. An append skips this test, since adding bytes
    // equal to the old ones still makes the value longer.
    if (!append && SameData(oldData, w.data.data(), w.data.size())) return EFI_SUCCESS;
    if (append) {
      // Old bytes and new bytes stay two separate spans; the rebuild counts them together as data
      // plus dataTail. The first one points into the store's memory image, so it goes stale when
      // that image is rescanned.
      variable.data = oldData;
      variable.dataTail = w.data;
    }
    // `append` counts as 0 or 1 here: with 100 bytes held and 20 written, an append is sized for
    // 120 bytes and a plain write for 20. A result of 0 refuses the write before flash is touched
    // or a rebuild is tried.
    if (DataOnlyRecordSize(UINT64(oldData.size()) * append + w.data.size(), authenticated) == 0) return EFI_OUT_OF_RESOURCES;
    status = TailIsClean(store) ? AppendDataRecord(store, w.where.updatableLast, w.data,
                                                   append ? oldData : std::span<const UINT8>(), auth, &record)
                                : EFI_VOLUME_CORRUPTED;
  } else {
    // The variable can be readable from another store, such as one of defaults. Writing the same
    // value then succeeds without giving it a record in the target store.
    if (w.found && !append &&
        SameData(RecordData(engine.stores[w.where.storeIndex], w.where.last), w.data.data(), w.data.size()))
      return EFI_SUCCESS;
    if (FullRecordSize(w.name, w.name.FitsAscii(), false, w.data.size(), authenticated) == 0) return EFI_OUT_OF_RESOURCES;
    status = TailIsClean(store) ? WriteNewRecord(store, variable, &record) : EFI_VOLUME_CORRUPTED;
  }
  if (!EFI_ERROR(status)) {
    // The superseded data of an existing variable is room a rebuild could give back.
    if (existing) engine.full.begin = nullptr;
    // A defaults variable contains a nested store, so replacing it changes the list of stores
    // itself. For other variables it is enough to update the cache entry.
    if (IsDefaultsVariable(w.name, w.guid)) RebuildStoreList(engine);
    else if (existing) CacheAppended(engine, target, w.name, w.guid, store.Begin + w.where.updatableFirst.offset, record);
    else CacheNewRecord(engine, target, w.name, w.guid, record);
    return EFI_SUCCESS;
  }
  // These are the failures a rebuild can cure: no room, an unclean tail, or a device error that
  // left the tail unclean. Other errors go back to the caller unchanged.
  if (status == EFI_OUT_OF_RESOURCES || status == EFI_VOLUME_CORRUPTED ||
      (status == EFI_DEVICE_ERROR && !TailIsClean(store))) {
    // The memory image was rescanned after a failure: find the variable again before rebuilding.
    if (status != EFI_OUT_OF_RESOURCES && status != EFI_VOLUME_CORRUPTED) {
      EFI_STATUS again = ResolveTarget(engine, w);
      if (EFI_ERROR(again)) return again;
    }
    // The span of old data is taken again from the record's present place, as the lookup above may
    // have moved it.
    if (existing && append) {
      NvarStore &s = engine.stores[TargetIndex(engine, w)];
      variable.data = RecordData(s, w.where.updatableLast);
    }
    // The second lookup may no longer find the record in a writable store; the rebuild then treats
    // the variable as new and clears no old flag.
    return ReclaimForWrite(engine, w, variable, existing && w.inWritable);
  }
  return status;
}

// A Setup of another size than the board's makes the next start reset every variable to the
// firmware's (that is how a firmware with a new Setup is recognised). From the end of DXE on, when
// code from outside the platform firmware writes, such a write is refused: no write may cost other
// variables their place.
bool ResetsTheStore(const NvramEngine &engine, const WriteRequest &w, UINTN dataSize) {
  if (!engine.endOfDxe && !engine.atRuntime) return false;
  if (!(w.guid == kSetupVariableGuid) || !(w.name == NameOf(u"Setup"))) return false;
  // The exact opposite of the test for `writes` in SetVariableAfterCheck; the two must change
  // together. Size 0 without append is a delete, and so is a request without kAttrBs.
  const bool deletes = (dataSize == 0 && !(w.attributes & kAttrAppend)) || !(w.attributes & kAttrBs);
  return !deletes && (dataSize != kSetupVariableSize || (w.attributes & kAttrAppend));
}

// Removes a variable from the writable store that holds it. One present just in another store,
// such as the defaults, gives EFI_NOT_FOUND, and defaults variables themselves are
// write-protected.
EFI_STATUS DeleteVariable(NvramEngine &engine, WriteRequest &w) {
  if (!w.inWritable) return EFI_NOT_FOUND;
  const UINT32 target = w.where.updatableIndex;
  if (engine.atRuntime && target == engine.volatileIndex) return EFI_INVALID_PARAMETER;
  if (IsDefaultsVariable(w.name, w.guid)) return EFI_WRITE_PROTECTED;
  // A failed delete may have cleared the flag all the same.
  engine.full.begin = nullptr;
  if (EFI_ERROR(DeleteVariableRecord(engine.stores[target], w.where.updatableFirst))) return EFI_DEVICE_ERROR;
  // Done after the record is deleted, so a failed delete does not take the variable out of the
  // cache.
  CacheDeleted(engine, target, w.name, w.guid);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS SetVariableCore(NvramEngine &engine, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                           UINTN dataSize, const void *data) {
  // 65535 bytes pass and 65536 do not. Tested ahead of the parameters, so an oversized request
  // gets this status whatever else is wrong with it.
  if (dataSize > 0xFFFF) return EFI_OUT_OF_RESOURCES;
  const EFI_STATUS status = CheckSetVariableParams(engine, name, guid, attributes, dataSize, data);
  if (EFI_ERROR(status)) return status;
  return SetVariableAfterCheck(engine, name, guid, attributes, dataSize, data);
}

// The caller must have checked the parameters: name and guid are used without a null test. The
// order matters: the store is recovered before records are read from it, and the authenticated
// step runs before the choice between write and delete, because it may change attributes and size.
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

  // Success has two forms here: EFI_SUCCESS for an image that still matches flash, and a non-error
  // code such as kNvarFormatted or kNvarPromoted after flash was read again.
  status = CheckAndRecoverStore(engine, TargetIndex(engine, w));
  if (EFI_ERROR(status)) return EFI_DEVICE_ERROR;
  if (status != EFI_SUCCESS) {
    // The store was read again from flash: every record found before is gone.
    status = ResolveTarget(engine, w);
    if (EFI_ERROR(status)) return status;
  }
  if (engine.stores[TargetIndex(engine, w)].Size < w.name.Ucs2Bytes() - 2) return EFI_OUT_OF_RESOURCES;
  if (ResetsTheStore(engine, w, dataSize)) return EFI_INVALID_PARAMETER;

  // The stored authentication fields are loaded first, from the updatable record if there is one,
  // so that the new record starts from them and the platform can compare against them.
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
    // The platform reports that nothing is left to write, which the caller sees as success.
    if (status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
    if (EFI_ERROR(status)) return status;
    // From here on the platform's answer replaces the caller's request. The data it points to must
    // stay valid until the write below is finished.
    w.attributes = request.attributes;
    writeData = request.data;
    writeSize = request.dataSize;
    w.fields = request.fields;
  }
  w.data = std::span<const UINT8>(static_cast<const UINT8 *>(writeData), writeData ? writeSize : 0);
  // An append of 0 bytes with kAttrBs still goes to WriteVariable; a plain write of 0 bytes is a
  // delete.
  const bool writes = (writeSize != 0 || (w.attributes & kAttrAppend)) && (w.attributes & kAttrBs);
  return writes ? WriteVariable(engine, w) : DeleteVariable(engine, w);
}

}  // namespace variables
