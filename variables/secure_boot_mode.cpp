// The mode machine (User, Setup, Audit, Deployed), physical presence, and the store access the
// Secure Boot files share.
#include <cstring>

#include "crypto/crypto_heap.h"
#include "variables/auth_time.h"
#include "variables/secure_boot.h"
#include "variables/secure_boot_internal.h"

namespace variables {

bool NameIs(const CHAR16 *name, const CHAR16 *expected) {
  UINTN i = 0;
  for (; name[i] != 0 && expected[i] != 0; ++i)
    if (name[i] != expected[i]) return false;
  // The loop stops at the end of the shorter name, and this tells a full match from a prefix: PK
  // against PKDefault stops at index 2 with 0 against D and fails.
  return name[i] == expected[i];
}

// On a miss out is left untouched. Attributes come from the variable's first record and data from
// its last. The data is a view into the store, so use or copy it before the next write.
bool FindStored(NvramEngine &engine, const CHAR16 *name, const EFI_GUID &guid, StoredVariable &out) {
  VariableLocation where;
  if (EFI_ERROR(FindVariable(engine, NameOf(name), guid, false, where))) return false;
  const NvarStore &store = engine.stores[where.storeIndex];
  out.attributes = VariableAttributes(store, where.first);
  out.data = RecordData(store, where.last);
  VariableAuthFields(store, where.first, where.last, out.fields);
  return true;
}

// On failure value keeps what the caller put there.
bool ReadByteVariable(NvramEngine &engine, const CHAR16 *name, const EFI_GUID &guid, UINT8 &value) {
  StoredVariable v;
  if (!FindStored(engine, name, guid, v) || v.data.size() != 1) return false;
  value = v.data[0];
  return true;
}

bool PkPresent(NvramEngine &engine) {
  StoredVariable pk;
  return FindStored(engine, kPkName, kEfiGlobalVariableGuid, pk) && (pk.attributes & kAttrAuthBits) != 0;
}

// Calls SetVariableCore directly, so ReadOnlySecureBootVarHook does not refuse the firmware's
// updates of its own variables.
EFI_STATUS WriteFirmwareVariable(SecureBootState &state, const CHAR16 *name, const EFI_GUID &guid, UINT32 attributes,
                                 UINTN size, const void *data) {
  return SetVariableCore(*state.engine, name, &guid, attributes, size, data);
}

EFI_STATUS SetModeVariable(SecureBootState &state, const CHAR16 *name, UINT8 value) {
  NvramEngine &engine = *state.engine;
  VariableLocation where;
  // An in-place change is for the volatile store alone; a variable found elsewhere takes the
  // ordinary write at the end.
  if (!EFI_ERROR(FindVariable(engine, NameOf(name), kEfiGlobalVariableGuid, false, where)) &&
      where.storeIndex == engine.volatileIndex) {
    NvarStore &store = engine.stores[where.storeIndex];
    const std::span<const UINT8> data = RecordData(store, where.last);
    if (data.size() == 1 && store.Access != nullptr) {
      // The volatile store is plain memory: one byte changes, no record is added. It changes through
      // the store's access like every other byte, so whoever follows the image's changes sees it.
      UINT8 *at = store.Begin + (data.data() - store.Begin);
      // If the store refuses the change, control falls through to the ordinary write below.
      if (store.Access->Program(store.Access, at, 1, &value)) return EFI_SUCCESS;
    }
  }
  return WriteFirmwareVariable(state, name, kEfiGlobalVariableGuid, kAttrBsRt, 1, &value);
}

void ReloadSecureBootSetup(SecureBootState &state) {
  StoredVariable v;
  if (FindStored(*state.engine, kSecureBootSetupName, kSecureBootSetupGuid, v) && v.data.size() == kSecureBootSetupSize)
    std::memcpy(state.setup, v.data.data(), kSecureBootSetupSize);
}

void PrepareCryptoHeap(SecureBootState &state) {
  if (!state.heapRebuildPending) return;
  // Cleared first, so the heap is attached once for each address change and later calls return at
  // once.
  state.heapRebuildPending = false;
  crypto::CryptoHeapAttach(state.heapBlock, state.heapSize);
}

// Administrator access is the value 0, held in one byte with exactly kAttrBsOnly. A missing
// variable, a value of 1 or an added attribute all mean no access.
bool CheckSystemAccessHook(SecureBootState &state) {
  StoredVariable v;
  return FindStored(*state.engine, kSystemAccessName, kSystemAccessGuid, v) && v.attributes == kAttrBsOnly &&
         v.data.size() == 1 && v.data[0] == 0;
}

bool CheckSecureBootSetupHook(SecureBootState &state) {
  StoredVariable v;
  return FindStored(*state.engine, kSecureBootSetupName, kSecureBootSetupGuid, v) && v.attributes == kAttrBsOnly &&
         v.data.size() == kSecureBootSetupSize && v.data[1] == 1;
}

bool IsPhysicalPresenceAsserted(SecureBootState &state) {
  // Only before boot: once the operating system runs, nothing it does is an administrator at the
  // console, whatever the phase says.
  if (state.phase == kPhaseBoot || state.engine->atRuntime) return false;
  // Refreshes the cache so that setup[1] below reflects the latest stored SecureBootSetup, or the
  // earlier contents if that cannot be read.
  ReloadSecureBootSetup(state);
  // With administrator access the answer is settled by byte 1 of SecureBootSetup, and the Audit
  // exception below is not consulted.
  if (CheckSystemAccessHook(state)) return CheckSecureBootSetupHook(state) || state.setup[1] == 1;
  // The firmware's own PK delete at the start of Audit mode.
  return state.mode == kModeAudit && state.pendingMode == kModeAudit;
}

EFI_STATUS SecureBootModeTransition(SecureBootState &state, UINT8 target) {
  if (state.mode > kModeDeployed || target > kModeDeployed) return EFI_INVALID_PARAMETER;
  // The target is stored before anything else changes, so a failed write leaves the mode as it
  // was. It is also what PublishStartState reads after a reset.
  EFI_STATUS status = WriteFirmwareVariable(state, kDeploymentModeNvName, kDeploymentModeNvGuid, kAttrNvBsRt, 1, &target);
  if (EFI_ERROR(status)) return status;
  const UINT8 from = state.mode;
  // Leaving User or Deployed for Setup (or User for Audit) takes a reset: this boot keeps its mode.
  const bool needsReset = (from == kModeUser && (target == kModeSetup || target == kModeAudit)) ||
                          (from == kModeDeployed && target == kModeSetup);
  if (needsReset) {
    // Deleting PK in User mode first returns EFI_WARN_RESET_REQUIRED with pendingMode at Setup and
    // mode still User. Asking for Setup again in that boot ends here.
    if (state.pendingMode == target) return EFI_ALREADY_STARTED;
    state.pendingMode = target;
    return EFI_WARN_RESET_REQUIRED;
  }
  // Reached only by changes that take effect at once; the published variables follow below.
  state.mode = target;
  if (from == kModeUser && target == kModeDeployed) {
    state.pendingMode = kModeDeployed;
    return SetModeVariable(state, kDeployedModeName, 1);
  }
  if (from == kModeSetup && target == kModeUser) return SetModeVariable(state, kSetupModeName, 0);
  if (from == kModeSetup && target == kModeAudit) return SetModeVariable(state, kAuditModeName, 1);
  if (from == kModeDeployed && target == kModeUser) return SetModeVariable(state, kDeployedModeName, 0);
  // Three variables change here, in order: AuditMode to 0, DeployedMode to 1, SetupMode to 0. The
  // first failed write ends the sequence and is returned, with state.mode already Deployed.
  if (from == kModeAudit && target == kModeDeployed) {
    status = SetModeVariable(state, kAuditModeName, 0);
    if (!EFI_ERROR(status)) status = SetModeVariable(state, kDeployedModeName, 1);
    if (!EFI_ERROR(status)) status = SetModeVariable(state, kSetupModeName, 0);
    return status;
  }
  return EFI_SUCCESS;
}

void CreateTimeBasedAuthHeader(const SecureBootState &state, UINT8 (&out)[40]) {
  CreateTimeBasedAuthHeader(state.getTime, out);
}

}  // namespace variables
