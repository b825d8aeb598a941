// The SMM instance's variable services: its one write path, the EfiSmmVariable and NvramSmmServices
// members, the communication handler, and the mirror into the front end's copies.
#include <cstring>

#include "uefi/variable.h"
#include "variables/secure_boot.h"
#include "variables/smm_instance.h"

namespace variables {

namespace {

bool Accepted(const SmmInstance &s, const void *begin, UINT64 size) {
  const SmmBufferCheck *check = s.comm.bufferCheck;
  return check != nullptr && !EFI_ERROR(check->CheckMemoryBuffer(reinterpret_cast<uintptr_t>(begin), size));
}

UINT8 *FrontMain(const SmmInstance &s) { return reinterpret_cast<UINT8 *>(static_cast<uintptr_t>(s.frontEnd.stores.mainBegin)); }
UINT8 *FrontVolatile(const SmmInstance &s) { return reinterpret_cast<UINT8 *>(static_cast<uintptr_t>(s.frontEnd.stores.volatileBegin)); }

bool LayoutMatches(const SmmInstance &s) {
  const NvarStore &main = s.engine.stores[s.engine.mainIndex];
  const NvarStore &vol = s.engine.stores[s.engine.volatileIndex];
  return s.frontEnd.stores.mainSize == main.Size && s.frontEnd.stores.volatileSize == vol.Size && s.frontEnd.stores.mainHeaderSize == main.HeaderSize;
}

// Every access that changes the stores' images tells the instance's watcher, so a mirror copies
// what a write changed instead of the whole image.
void AttachWatcher(SmmInstance &s) {
  s.engine.flashAccess.changes = &s.mirrorChanges;
  s.engine.mainMemoryAccess.changes = &s.mirrorChanges;
  s.engine.memoryAccess.changes = &s.mirrorChanges;
}

bool Watched(const SmmInstance &s, const NvarStore &store) {
  const NvramEngine &e = s.engine;
  return store.Access == &e.flashAccess.ops || store.Access == &e.mainMemoryAccess.ops || store.Access == &e.memoryAccess.ops;
}

}  // namespace

void MirrorToDxe(SmmInstance &s, bool main, bool volatileStore) {
  if (!s.captured || s.mirrorStopped || (!main && !volatileStore)) return;
  NvramSyncBlock *sync = s.frontEnd.sync;
  const bool syncAccepted = Accepted(s, sync, kSyncBlockSize);
  const NvarStore &mainStore = s.engine.stores[s.engine.mainIndex];
  const NvarStore &volStore = s.engine.stores[s.engine.volatileIndex];
  // Checked again at every mirror: once SMM is locked the check is stricter than at the entry.
  const bool accepted = syncAccepted && (!main || Accepted(s, FrontMain(s), mainStore.Size)) && (!volatileStore || Accepted(s, FrontVolatile(s), volStore.Size));
  if (!LayoutMatches(s) || !accepted) {
    s.mirrorStopped = true;
    if (syncAccepted) StoreSyncByte(sync, 0, kSyncSmmOwnsStore);
    return;
  }
  AttachWatcher(s);
  // Laid anew: the store changed other than through its access since the front end's copy was
  // last made (a load, a rebuild, a recovery: its walk found the descriptor anew), or nothing
  // watched it; the whole image goes, and the front end cannot walk on from where its descriptor
  // stands. Otherwise only the span the access changed goes, and nothing when it changed nothing.
  struct Copy {
    bool anew = false;
    UINT64 offset = 0, size = 0;
  };
  auto plan = [&s](int which, const NvarStore &store, const UINT8 *front) {
    ImageChanges::Span &span = s.mirrorChanges.spans[which];
    Copy copy;
    copy.anew = !s.mirroredOnce[which] || s.mirroredRescans[which] != store.Rescans || !Watched(s, store) ||
                span.image != store.Begin || span.size != store.Size;
    // The first copy finds the front end's image as both loaded it (the volatile one as SMM took
    // it in) when no write changed it since: its descriptor and name cache already describe those
    // bytes, and nothing needs to go. From here on the access's changes are watched.
    if (copy.anew && !s.mirroredOnce[which] && Watched(s, store) && std::memcmp(front, store.Begin, store.Size) == 0) copy.anew = false;
    else if (copy.anew) copy.size = store.Size;
    else if (!span.Empty()) copy = {false, span.low, span.high - span.low};
    s.mirroredOnce[which] = true;
    s.mirroredRescans[which] = store.Rescans;
    span.Watch(store.Begin, store.Size);
    return copy;
  };
  const Copy mainCopy = main ? plan(0, mainStore, FrontMain(s)) : Copy{};
  const Copy volCopy = volatileStore ? plan(1, volStore, FrontVolatile(s)) : Copy{};
  if (mainCopy.size == 0 && volCopy.size == 0) return;
  const UINT32 generation = LoadGeneration(sync);
  StoreGeneration(sync, generation | 1);
  UINT8 rewritten = LoadSyncByte(sync, 1);
  if (mainCopy.size != 0) {
    rewritten |= UINT8(kSyncMainRewritten | (mainCopy.anew ? kSyncMainRelaid : 0));
    StoreSyncByte(sync, 1, rewritten);
    std::memcpy(FrontMain(s) + mainCopy.offset, mainStore.Begin + mainCopy.offset, mainCopy.size);
  }
  if (volCopy.size != 0) {
    rewritten |= UINT8(kSyncVolatileRewritten | (volCopy.anew ? kSyncVolatileRelaid : 0));
    StoreSyncByte(sync, 1, rewritten);
    std::memcpy(FrontVolatile(s) + volCopy.offset, volStore.Begin + volCopy.offset, volCopy.size);
  }
  StoreGeneration(sync, (generation | 1) + 1);
}

EFI_STATUS SmmWriteVariable(SmmInstance &s, SmmWriter writer, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                            UINTN dataSize, const void *data) {
  if (writer == SmmWriter::SmmDriver) s.trustedCall = 0;
  const bool filtered = writer == SmmWriter::Instance || writer == SmmWriter::Filtered;
  EFI_STATUS status = filtered ? EFI_UNSUPPORTED : SmmMorLockFilter(s, name, guid, attributes, dataSize, data);
  if (status == EFI_UNSUPPORTED) {
    status = CheckSetVariableParams(s.engine, name, guid, attributes, dataSize, data);
    if (!EFI_ERROR(status)) status = RunSecureBootPreHooks(s.secureBoot, name, guid, attributes, dataSize, data);
    if (status == EFI_UNSUPPORTED) status = SetVariableAfterCheck(s.engine, name, guid, attributes, dataSize, data);
  }
  s.trustedCall = 1;
  if (writer == SmmWriter::Instance || EFI_ERROR(status) || s.mirrorStopped || !s.captured) return status;
  if (Accepted(s, s.frontEnd.sync, kSyncBlockSize) && LoadSyncByte(s.frontEnd.sync, 0) != 0) {
    s.mirrorStopped = true;
    return status;
  }
  // Both images: what the write changed in either (the Secure Boot mode variables beside the one
  // named, say) is what the watcher saw, and a write that changed nothing copies nothing.
  MirrorToDxe(s, true, true);
  return status;
}

EFI_STATUS EFIAPI SmmServicesSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data) {
  return SmmWriteVariable(SmmState(), SmmWriter::Caller, name, guid, attributes, dataSize, data);
}

EFI_STATUS EFIAPI SmmSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data) {
  return SmmWriteVariable(SmmState(), SmmWriter::SmmDriver, name, guid, attributes, dataSize, data);
}

EFI_STATUS EFIAPI SmmGetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data) {
  return GetVariable(SmmState().engine, name, guid, attributes, dataSize, data);
}

EFI_STATUS EFIAPI SmmGetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  return GetNextVariableName(SmmState().engine, nameSize, name, guid);
}

EFI_STATUS EFIAPI SmmQueryVariableInfo(UINT32 attributes, UINT64 *maximumStorage, UINT64 *remaining, UINT64 *maximumVariable) {
  return QueryVariableInfoCore(SmmState().engine, attributes, maximumStorage, remaining, maximumVariable);
}

EFI_STATUS EFIAPI SmmInstanceVariableHandler(EFI_HANDLE, const void *, void *commBuffer, UINTN *commBufferSize) {
  if (commBufferSize == nullptr) return EFI_SUCCESS;
  const UINTN size = *commBufferSize;  // read once
  ServeVariableRequest(SmmState().comm, commBuffer, size);
  return EFI_SUCCESS;
}

}  // namespace variables
