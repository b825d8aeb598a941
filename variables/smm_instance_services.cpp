// The SMM instance's variable services: the EfiSmmVariable and NvramSmmServices members, the write
// pipeline and the mirror into the front end's copies.
#include <cstring>

#include "uefi/variable.h"
#include "variables/secure_boot.h"
#include "variables/smm_instance.h"

namespace variables {

namespace {

bool Accepted(const SmmInstance &s, const void *begin, UINT64 size) {
  return s.bufferCheck != nullptr && !EFI_ERROR(s.bufferCheck->CheckMemoryBuffer(reinterpret_cast<uintptr_t>(begin), size));
}

UINT8 *FrontMain(const SmmInstance &s) { return reinterpret_cast<UINT8 *>(static_cast<uintptr_t>(s.frontEnd.stores.mainBegin)); }
UINT8 *FrontVolatile(const SmmInstance &s) { return reinterpret_cast<UINT8 *>(static_cast<uintptr_t>(s.frontEnd.stores.volatileBegin)); }

bool LayoutMatches(const SmmInstance &s) {
  const NvarStore &main = s.engine.stores[s.engine.mainIndex];
  const NvarStore &vol = s.engine.stores[s.engine.volatileIndex];
  return s.frontEnd.stores.mainSize == main.Size && s.frontEnd.stores.volatileSize == vol.Size && s.frontEnd.stores.mainHeaderSize == main.HeaderSize;
}

// The front end's copy no longer equals SMM's image: a write changed it beside the variable named
// (the Secure Boot mode variables, say), or the copy was changed behind both drivers' backs.
bool CopyDiffers(const SmmInstance &s, const NvarStore &store, const UINT8 *copy) {
  return Accepted(s, copy, store.Size) && std::memcmp(store.Begin, copy, store.Size) != 0;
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
  const UINT32 generation = LoadGeneration(sync);
  StoreGeneration(sync, generation | 1);
  UINT8 rewritten = LoadSyncByte(sync, 1);
  if (main) {
    rewritten |= kSyncMainRewritten;
    StoreSyncByte(sync, 1, rewritten);
    std::memcpy(FrontMain(s), mainStore.Begin, mainStore.Size);
  }
  if (volatileStore) {
    rewritten |= kSyncVolatileRewritten;
    StoreSyncByte(sync, 1, rewritten);
    std::memcpy(FrontVolatile(s), volStore.Begin, volStore.Size);
  }
  StoreGeneration(sync, (generation | 1) + 1);
}

EFI_STATUS SmmSetVariablePipeline(SmmInstance &s, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data) {
  EFI_STATUS status = CheckSetVariableParams(s.engine, name, guid, attributes, dataSize, data);
  if (EFI_ERROR(status)) return status;
  const EFI_STATUS answer = RunSecureBootPreHooks(s.secureBoot, name, guid, attributes, dataSize, data);
  if (answer != EFI_UNSUPPORTED) return answer;
  return SetVariableCore(s.engine, name, guid, attributes, dataSize, data);
}

EFI_STATUS SetVariableWithMirror(SmmInstance &s, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data) {
  const EFI_STATUS status = SmmSetVariablePipeline(s, name, guid, attributes, dataSize, data);
  if (EFI_ERROR(status) || s.mirrorStopped || !s.captured) return status;
  if (Accepted(s, s.frontEnd.sync, kSyncBlockSize) && LoadSyncByte(s.frontEnd.sync, 0) != 0) {
    s.mirrorStopped = true;
    return status;
  }
  bool main = true, volatileStore = true;
  const bool writes = (dataSize != 0 || (attributes & EFI_VARIABLE_APPEND_WRITE)) && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS);
  if (writes) {
    main = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    volatileStore = !main;
  }
  // The other image too when the write changed it as well.
  if (LayoutMatches(s)) {
    if (!main) main = CopyDiffers(s, s.engine.stores[s.engine.mainIndex], FrontMain(s));
    if (!volatileStore) volatileStore = CopyDiffers(s, s.engine.stores[s.engine.volatileIndex], FrontVolatile(s));
  }
  MirrorToDxe(s, main, volatileStore);
  return status;
}

EFI_STATUS EFIAPI SetVariableMirrored(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data) {
  SmmInstance &s = SmmState();
  const EFI_STATUS filtered = SmmMorLockFilter(s, name, guid, attributes, dataSize, data);
  if (filtered != EFI_UNSUPPORTED) return filtered;
  return SetVariableWithMirror(s, name, guid, attributes, dataSize, data);
}

EFI_STATUS EFIAPI SmmSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data) {
  SmmInstance &s = SmmState();
  s.trustedCall = 0;
  const EFI_STATUS status = SetVariableMirrored(name, guid, attributes, dataSize, data);
  s.trustedCall = 1;
  return status;
}

EFI_STATUS EFIAPI SmmGetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr || (*dataSize != 0 && data == nullptr)) return EFI_INVALID_PARAMETER;
  return GetVariable(SmmState().engine, name, guid, attributes, dataSize, data);
}

EFI_STATUS EFIAPI SmmGetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN units = *nameSize / sizeof(CHAR16);
  UINTN length = 0;
  while (length < units && name[length] != 0) ++length;
  if (length == units) return EFI_INVALID_PARAMETER;
  return GetNextVariableName(SmmState().engine, nameSize, name, guid);
}

EFI_STATUS EFIAPI SmmQueryVariableInfo(UINT32 attributes, UINT64 *maximumStorage, UINT64 *remaining, UINT64 *maximumVariable) {
  return QueryVariableInfoCore(SmmState().engine, attributes, maximumStorage, remaining, maximumVariable);
}

}  // namespace variables
