// The check made before every write that the memory image still matches flash, and the recovery
// when it does not: flash read again, and what memory held and flash lost written back.
#include <cstring>

#include "variables/engine_internal.h"

namespace variables {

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

}  // namespace variables
