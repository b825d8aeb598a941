// Where the authenticated-variable work and the lock, check, policy and memory-overwrite work join
// the SMM instance.
#include "variables/smm_instance.h"

#include "crypto/crypto_heap.h"
#include "lib/base_lib.h"
#include "uefi/variable.h"
#include "variables/secure_boot.h"

namespace variables {

namespace {

// Serves the two memory-overwrite variables written at ready-to-lock and, in SmmRequestToLock, the
// probe that is validated but not stored.
constexpr UINT32 kMorAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The engine passes back a pointer to the table. The cast to SmmInstancePlatform works only
// because table is that struct's first member, so it must stay first.
EFI_STATUS EFIAPI SmmAuthenticatedWrite(NvramPlatform *self, NvarAuthRequest *request) {
  SmmInstance &s = *reinterpret_cast<SmmInstancePlatform *>(self)->owner;
  return VerifyAuthenticatedWrite(s.secureBoot, *request);
}

// The check every write's parameter check ends with. After the SMM lock, what does not come from an
// SMM driver is untrusted.
EFI_STATUS EFIAPI SmmVariableCheck(NvramPlatform *self, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                                   const void *data) {
  SmmInstance &s = *reinterpret_cast<SmmInstancePlatform *>(self)->owner;
  // trustedCall reads backwards: SmmWriteVariable sets it to 0 while an SMM driver's write runs
  // and back to 1 afterwards. With readyToLock set, a communication-buffer write (1) is untrusted
  // and an EfiSmmVariable write (0) is trusted; before the lock both are trusted.
  const UINT8 origin = s.comm.readyToLock && s.trustedCall != 0 ? kVarCheckOriginUntrusted : kVarCheckOriginTrusted;
  return VarCheckSetVariable(s.varCheck, name, guid, attributes, dataSize, data, origin);
}

EFI_STATUS PolicyCheck(void *context, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data) {
  return VarPolicyValidateWrite(static_cast<SmmInstance *>(context)->policy, name, guid, attributes, dataSize, data);
}

// Asks with a zero size and no buffer, so a variable that holds data answers EFI_BUFFER_TOO_SMALL
// and nothing is copied.
bool VariableExists(void *context, const CHAR16 *name, const EFI_GUID *guid) {
  UINTN size = 0;
  const EFI_STATUS status = GetVariable(static_cast<SmmInstance *>(context)->engine, name, guid, nullptr, &size, nullptr);
  return status == EFI_BUFFER_TOO_SMALL || status == EFI_SUCCESS;
}

// Re-enters the write path as Filtered, which skips SmmMorLockFilter. Written as Caller, the
// filter's own writes would land in the filter again.
EFI_STATUS FilterWrite(void *context, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data) {
  return SmmWriteVariable(*static_cast<SmmInstance *>(context), SmmWriter::Filtered, name, guid, attributes, dataSize, data);
}

// EdkiiSmmVarCheck.
EFI_STATUS EFIAPI SmmRegisterCheckHandler(VAR_CHECK_SET_VARIABLE_CHECK_HANDLER handler) { return VarCheckRegisterHandler(SmmState().varCheck, handler); }
// These members receive no instance pointer, so they reach it through SmmState(). Going through
// SmmVariablePropertySet keeps the readyToLock refusal in force here too.
EFI_STATUS EFIAPI SmmPropertySetMember(const CHAR16 *name, const EFI_GUID *guid, const VAR_CHECK_VARIABLE_PROPERTY *property) {
  return SmmVariablePropertySet(SmmState(), name, guid, property);
}
EFI_STATUS EFIAPI SmmPropertyGetMember(const CHAR16 *name, const EFI_GUID *guid, VAR_CHECK_VARIABLE_PROPERTY *property) {
  return SmmVariablePropertyGet(SmmState(), name, guid, property);
}

// QelSmmVariablePolicy.
EFI_STATUS EFIAPI SmmPolicyDisable() { return VarPolicyDisable(SmmState().policy); }
EFI_STATUS EFIAPI SmmPolicyIsEnabled(BOOLEAN *state) { return VarPolicyIsEnabled(SmmState().policy, state); }
EFI_STATUS EFIAPI SmmPolicyRegister(const VARIABLE_POLICY_ENTRY *rule) {
  if (rule == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 size = 0;
  // The interface carries no length, so the rule's own Size field supplies it. Copying the bytes
  // makes no demand on the rule's alignment.
  CopyMem(&size, reinterpret_cast<const UINT8 *>(rule) + offsetof(VARIABLE_POLICY_ENTRY, Size), sizeof size);
  return VarPolicyRegister(SmmState().policy, rule, size);
}
EFI_STATUS EFIAPI SmmPolicyDump(UINT8 *buffer, UINT32 *size) { return VarPolicyDump(SmmState().policy, buffer, size); }
EFI_STATUS EFIAPI SmmPolicyLock() { return VarPolicyLock(SmmState().policy); }

EFI_STATUS EFIAPI SmmPolicyHandler(EFI_HANDLE, const void *, void *commBuffer, UINTN *commBufferSize) {
  if (commBufferSize == nullptr) return EFI_SUCCESS;
  SmmInstance &s = SmmState();
  const UINTN size = *commBufferSize;  // read once
  // The status of the request becomes the handler's result, unlike SmmInstanceVariableHandler,
  // which returns EFI_SUCCESS regardless.
  return ServeVarPolicyRequest(s.policy, s.comm.bufferCheck, s.smst, commBuffer, size);
}

// The lock-now rule of one variable.
struct LockNowRule {
  VARIABLE_POLICY_ENTRY header;
  // Must follow the header directly, since OffsetToName is set to the header's size. The array's
  // length includes the terminating zero.
  CHAR16 name[kVarCheckMaxNameChars];
};

}  // namespace

EFI_STATUS SmmSecureBootStart(SmmInstance &s) {
  // Every authenticated write is verified from here on, whatever the rest of the start does.
  s.platform.table.AuthenticatedWrite = SmmAuthenticatedWrite;
  // The heap draws on SMRAM pool, which is why SmmSecureBootStop gives its block back with
  // SmmFreePool.
  crypto::CryptoHeapConstruct(s.smst->SmmAllocatePool);
  SecureBootSmmInit init{&s.engine, s.smst, SmmSetVariable};
  // The signature service (located now or when it arrives) is kept in s.secureBoot.
  return SecureBootSmmModeInit(s.secureBoot, init);
}

void SmmSecureBootStop(SmmInstance &s) {
  SecureBootStop(s.secureBoot);
  // The heap's block is SMRAM pool of this image: it goes with the image.
  crypto::CryptoHeap &heap = crypto::ImageCryptoHeap();
  // An entry can fail before the heap has a block or the SMM table is known, so both are tested.
  // The block is freed before the detach because its address is read from the heap.
  if (heap.block != nullptr && s.smst != nullptr) s.smst->SmmFreePool(heap.block);
  crypto::CryptoHeapDetach();
}

// Sets up the chain a write's check follows: SmmVariableCheck, then the variable-check engine,
// then PolicyCheck as its internal check, then the policy engine. It resets all three states, so
// calling it later would drop locks and rules already registered. The engines keep the address of
// s, which must therefore not move.
void SmmGuardsStart(SmmInstance &s) {
  s.mor = MorLockState{};
  s.varCheck = VarCheckEngine{};
  VarPolicyInit(s.policy);
  s.policy.exists = VariableExists;
  s.policy.existsContext = &s;
  s.varCheck.internal = PolicyCheck;
  s.varCheck.internalContext = &s;
  s.platform.table.VariableCheck = SmmVariableCheck;
}

EFI_STATUS SmmMorLockFilter(SmmInstance &s, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data) {
  return MorLockFilter(s.mor, name, guid, attributes, dataSize, data, FilterWrite, &s);
}

// Locks a variable by registering a lock-now policy rule for it, so the refusal comes from the
// same policy check that other writes meet. Requests end once readyToLock is set.
EFI_STATUS SmmRequestToLock(SmmInstance &s, const CHAR16 *name, const EFI_GUID *guid) {
  if (s.comm.readyToLock) return EFI_ACCESS_DENIED;
  if (name == nullptr || name[0] == 0 || guid == nullptr) return EFI_INVALID_PARAMETER;
  UINTN chars = 0;
  while (chars < kVarCheckMaxNameChars && name[chars] != 0) ++chars;
  // Reaching the limit means no terminator was found within it, and the name with its zero would
  // not fit in LockNowRule.
  if (chars == kVarCheckMaxNameChars) return EFI_OUT_OF_RESOURCES;
  LockNowRule rule{};
  rule.header.Version = VARIABLE_POLICY_ENTRY_REVISION;
  // Only the used part of the name counts. A name of 9 characters adds (9 + 1) * 2 = 20 bytes to
  // the header's size.
  rule.header.Size = UINT16(sizeof rule.header + (chars + 1) * sizeof(CHAR16));
  rule.header.OffsetToName = sizeof rule.header;
  rule.header.Namespace = *guid;
  // With no size limits and the attribute fields left zero, the lock alone decides.
  rule.header.MinSize = VARIABLE_POLICY_NO_MIN_SIZE;
  rule.header.MaxSize = VARIABLE_POLICY_NO_MAX_SIZE;
  rule.header.LockPolicyType = VARIABLE_POLICY_TYPE_LOCK_NOW;
  CopyMem(rule.name, name, (chars + 1) * sizeof(CHAR16));
  const EFI_STATUS status = VarPolicyRegister(s.policy, &rule.header, rule.header.Size);
  if (status != EFI_ALREADY_STARTED) return status;
  // Asked again: granted when a write of it is refused already.
  const UINT8 probe = 0;
  // Only EFI_WRITE_PROTECTED proves an existing lock. If the earlier rule lets the one-byte probe
  // through, or refuses it for another reason, the variable is not known to be locked and the
  // request is denied.
  return VarPolicyValidateWrite(s.policy, name, guid, kMorAttributes, sizeof probe, &probe) == EFI_WRITE_PROTECTED ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

EFI_STATUS SmmVariablePropertySet(SmmInstance &s, const CHAR16 *name, const EFI_GUID *guid, const VarCheckVariableProperty *property) {
  if (s.comm.readyToLock) return EFI_ACCESS_DENIED;
  return VarCheckPropertySet(s.varCheck, name, guid, property);
}

EFI_STATUS SmmVariablePropertyGet(SmmInstance &s, const CHAR16 *name, const EFI_GUID *guid, VarCheckVariableProperty *property) {
  return VarCheckPropertyGet(s.varCheck, name, guid, property);
}

EFI_STATUS SmmInstallCheckAndPolicy(SmmInstance &s) {
  s.smmVarCheck = EDKII_SMM_VAR_CHECK_PROTOCOL{SmmRegisterCheckHandler, SmmPropertySetMember, SmmPropertyGetMember};
  s.smmPolicy = QelSmmVariablePolicy{EDKII_VARIABLE_POLICY_PROTOCOL_REVISION, SmmPolicyDisable, SmmPolicyIsEnabled, SmmPolicyRegister, SmmPolicyDump,
                                     SmmPolicyLock};
  // Each flag is set only after its install succeeds, so after a failure midway
  // SmmUninstallCheckAndPolicy removes exactly what was installed.
  EFI_STATUS status = s.smst->SmmInstallProtocolInterface(&s.protocolHandle, &kEdkiiSmmVarCheckProtocolGuid, EFI_NATIVE_INTERFACE, &s.smmVarCheck);
  if (EFI_ERROR(status)) return status;
  s.installedVarCheck = true;
  status = s.smst->SmmInstallProtocolInterface(&s.protocolHandle, &kQelSmmVariablePolicyGuid, EFI_NATIVE_INTERFACE, &s.smmPolicy);
  if (EFI_ERROR(status)) return status;
  s.installedPolicy = true;
  status = s.smst->SmiHandlerRegister(SmmPolicyHandler, &kVarCheckPolicyMmiHandlerGuid, &s.policyHandlerHandle);
  if (EFI_ERROR(status)) s.policyHandlerHandle = nullptr;
  return status;
}

// Undoes the installation in reverse order. Clearing the handle and flags makes a second call do
// nothing.
void SmmUninstallCheckAndPolicy(SmmInstance &s) {
  if (s.policyHandlerHandle != nullptr) s.smst->SmiHandlerUnRegister(s.policyHandlerHandle);
  if (s.installedPolicy) s.smst->SmmUninstallProtocolInterface(s.protocolHandle, &kQelSmmVariablePolicyGuid, &s.smmPolicy);
  if (s.installedVarCheck) s.smst->SmmUninstallProtocolInterface(s.protocolHandle, &kEdkiiSmmVarCheckProtocolGuid, &s.smmVarCheck);
  s.policyHandlerHandle = nullptr;
  s.installedPolicy = s.installedVarCheck = false;
}

// Runs with readyToLock already set, so SmmVariableCheck treats both writes as untrusted. They
// come before the policy lock and the end-of-DXE step, and their statuses are not examined.
void SmmReadyToLockWork(SmmInstance &s) {
  const UINT8 unlocked = kMorLockUnlocked;
  SmmWriteVariable(s, SmmWriter::Filtered, kMemoryOverwriteRequestControlLockName, &kMemoryOverwriteRequestControlLockGuid, kMorAttributes,
                   sizeof unlocked, &unlocked);
  UINTN size = 0;
  // Only a missing variable is created with zero; an existing value, such as a request already
  // pending, is kept.
  if (GetVariable(s.engine, kMemoryOverwriteRequestControlName, &kMemoryOverwriteControlDataGuid, nullptr, &size, nullptr) == EFI_NOT_FOUND) {
    const UINT8 none = 0;
    SmmWriteVariable(s, SmmWriter::Filtered, kMemoryOverwriteRequestControlName, &kMemoryOverwriteControlDataGuid, kMorAttributes, sizeof none, &none);
  }
  s.mor.filterOn = true;
  VarPolicyLock(s.policy);
  SmmVarCheckEndOfDxe(s);
}

void SmmVarCheckEndOfDxe(SmmInstance &s) { VarCheckEndOfDxe(s.varCheck); }

}  // namespace variables
