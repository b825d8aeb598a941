// The pre-hooks of the Secure Boot variables, run in front of SetVariableCore in both drivers.
#include <cstring>

#include "uefi/protocol/secure_key_oob.h"
#include "uefi/smbios.h"
#include "variables/secure_boot.h"
#include "variables/secure_boot_internal.h"

namespace variables {
namespace {

bool KeyMatches(const UINT8 *a, const UINT8 *b) {
  // Every byte is looked at, so the time taken says nothing about how much of a guess was right.
  UINT8 difference = 0;
  // One differing bit survives the OR to the end: 0x5A against 0x5B leaves 0x01, and equal bytes
  // that follow cannot clear it.
  for (UINTN i = 0; i < kSystemAccessKeySize; ++i) difference |= UINT8(a[i] ^ b[i]);
  return difference == 0;
}

// kAuditModeName and kDeployedModeName are not in this list because ModeVariableWriteHook takes
// writes to them as requests to change the mode.
constexpr const CHAR16 *kReadOnlyGlobalNames[] = {
    kSetupModeName, kSecureBootName, kVendorKeysName, kSignatureSupportName, u"dbDefault", u"dbxDefault",
    u"dbtDefault",  u"dbrDefault",   u"PKDefault",    u"KEKDefault",
};

// A name counts only together with its GUID: PKDefault under a GUID other than the global one is
// not read-only here.
bool IsReadOnlySecureBootVariable(const CHAR16 *name, const EFI_GUID &guid) {
  if (guid == kEfiGlobalVariableGuid) {
    for (const CHAR16 *n : kReadOnlyGlobalNames)
      if (NameIs(name, n)) return true;
    return false;
  }
  return (guid == kDeploymentModeNvGuid && NameIs(name, kDeploymentModeNvName)) ||
         (guid == kVendorKeysNvGuid && NameIs(name, kVendorKeysNvName));
}

}  // namespace

// Handles two names under one GUID: the key, which is kept in state, and SystemAccess itself,
// which is stored. EFI_UNSUPPORTED leaves the write to the ordinary path; before the end of DXE
// that is how a plain SystemAccess write gets through.
EFI_STATUS SystemAccessWriteHook(SecureBootState &state, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                 UINTN dataSize, const void *data) {
  if (!(*guid == kSystemAccessGuid)) return EFI_UNSUPPORTED;
  if (NameIs(name, kSystemAccessKeyName)) {
    // The key arrives once, from the front end, before the SMM lock; it is never stored.
    if (state.accessKeyBound || state.keyBindingClosed) return EFI_WRITE_PROTECTED;
    if (dataSize != kSystemAccessKeySize || data == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(state.accessKey, data, kSystemAccessKeySize);
    state.accessKeyBound = true;
    return EFI_SUCCESS;
  }
  if (!NameIs(name, kSystemAccessName)) return EFI_UNSUPPORTED;
  // Size alone marks a keyed write. SetSystemAccess sends this full structure even for a delete,
  // so attributes of 0 still arrive here with data.
  if (dataSize == sizeof(SystemAccessKeyedWrite) && data != nullptr) {
    SystemAccessKeyedWrite keyed;
    std::memcpy(&keyed, data, sizeof(keyed));
    // The bound flag is tested first, so a keyed write is refused while no key has arrived,
    // whatever bytes it carries.
    if (!state.accessKeyBound || !KeyMatches(keyed.key, state.accessKey)) return EFI_SECURITY_VIOLATION;
    if (attributes == 0) return WriteFirmwareVariable(state, kSystemAccessName, kSystemAccessGuid, 0, 0, nullptr);
    // The key is stripped: one byte, the value, goes to the store. CheckSystemAccessHook depends
    // on that, as it accepts a size of 1 and nothing else.
    return WriteFirmwareVariable(state, kSystemAccessName, kSystemAccessGuid, attributes, 1, &keyed.value);
  }
  // After the end of DXE code from outside the platform firmware may run: a plain SetVariable no
  // longer grants administrator access.
  return state.endOfDxe ? EFI_WRITE_PROTECTED : EFI_UNSUPPORTED;
}

// Passing means EFI_UNSUPPORTED, so the ordinary path does the write. That takes a phase before
// boot, a SystemAccess variable holding 0 and the exact size; a delete with size 0 is therefore
// refused.
EFI_STATUS SecureBootSetupWriteHook(SecureBootState &state, const CHAR16 *name, const EFI_GUID *guid, UINT32,
                                    UINTN dataSize, const void *) {
  if (!(*guid == kSecureBootSetupGuid) || !NameIs(name, kSecureBootSetupName)) return EFI_UNSUPPORTED;
  if (state.phase == kPhaseBoot || !CheckSystemAccessHook(state)) return EFI_WRITE_PROTECTED;
  return dataSize == kSecureBootSetupSize ? EFI_UNSUPPORTED : EFI_WRITE_PROTECTED;
}

EFI_STATUS PendingKeyCopyWriteHook(SecureBootState &state, const CHAR16 *name, const EFI_GUID *guid, UINT32, UINTN,
                                   const void *) {
  if (!(*guid == kHvxOobKeyOwnerGuid) || !NameIs(name, kHvxOobKeyPendingName)) return EFI_UNSUPPORTED;
  // Boot-time code from outside the platform firmware could otherwise plant a copy for a key the
  // store lacks and have the next start write its lists into that key, past the signature check.
  if (state.phase == kPhaseBoot || state.engine->atRuntime || !CheckSystemAccessHook(state)) return EFI_WRITE_PROTECTED;
  return EFI_UNSUPPORTED;
}

// Unlike the hooks that only judge a write, this one performs it through SetVariableCore and then
// brings the vendor-keys flag and the mode into line. The caller must not write again after its
// success.
EFI_STATUS KeyVariableWriteHook(SecureBootState &state, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                UINTN dataSize, const void *data) {
  const KeyClass keyClass = KeyClassOf(name, *guid);
  if (keyClass == KeyClass::Private) return EFI_UNSUPPORTED;
  const EFI_STATUS written = SetVariableCore(*state.engine, name, guid, attributes, dataSize, data);
  // A PK delete that finds nothing left to delete still settles the mode, so a repeated delete
  // answers as the first did once the reset is pending.
  const bool pkAlreadyGone = keyClass == KeyClass::Pk && written == EFI_NOT_FOUND;
  if (EFI_ERROR(written) && !pkAlreadyGone) return written;

  // The mode tested is the one before the transition below. Enrolling a PK in Setup mode therefore
  // leaves vendorKeys at 1, while a key change in User mode under physical presence clears it.
  if (!pkAlreadyGone && (state.mode == kModeUser || state.mode == kModeDeployed) && state.vendorKeys == 1 &&
      IsPhysicalPresenceAsserted(state)) {
    const UINT8 zero = 0;
    // The non-volatile byte goes first: if that write fails, the cached flag and the published
    // variable both stay at 1 and agree with the store. The key write itself still counts as done.
    if (!EFI_ERROR(WriteFirmwareVariable(state, kVendorKeysNvName, kVendorKeysNvGuid, kAttrNvBs, 1, &zero))) {
      state.vendorKeys = 0;
      SetModeVariable(state, kVendorKeysName, 0);
    }
  }
  if (keyClass != KeyClass::Pk) return EFI_SUCCESS;
  UINT8 target = kNoPendingMode;
  // The store is asked again after the write, so enrolling and deleting share one path. Replacing
  // PK in User mode finds it present and yields no target; deleting it there yields kModeSetup.
  if (PkPresent(*state.engine)) {
    if (state.mode == kModeSetup) target = kModeUser;
    else if (state.mode == kModeAudit) target = kModeDeployed;
  } else if (state.mode == kModeUser || state.mode == kModeDeployed) {
    target = kModeSetup;
  }
  if (target != kNoPendingMode) return SecureBootModeTransition(state, target);
  return pkAlreadyGone ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// A write here asks for a mode change; the byte is not stored as given. SecureBootModeTransition
// updates the variables if the change is allowed.
EFI_STATUS ModeVariableWriteHook(SecureBootState &state, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                 UINTN dataSize, const void *data) {
  if (!(*guid == kEfiGlobalVariableGuid)) return EFI_UNSUPPORTED;
  const bool audit = NameIs(name, kAuditModeName);
  if (!audit && !NameIs(name, kDeployedModeName)) return EFI_UNSUPPORTED;
  if (state.engine->atRuntime) return EFI_WRITE_PROTECTED;
  if (dataSize != 1 || attributes == 0 || data == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8 value = *static_cast<const UINT8 *>(data);
  if (value > 1) return EFI_INVALID_PARAMETER;
  StoredVariable current;
  if (!FindStored(*state.engine, name, kEfiGlobalVariableGuid, current)) return EFI_NOT_FOUND;
  // Writing the value already held succeeds without a transition. Past this line the request is a
  // flip, which is why the target below can be chosen without looking at value.
  if (current.data.size() == 1 && current.data[0] == value) return EFI_SUCCESS;
  // Keeps the index into kModeTable within the known modes.
  if (state.mode > kModeDeployed) return EFI_WRITE_PROTECTED;
  const ModeRow &row = kModeTable[state.mode];
  const bool allowed = audit ? row.auditModeWritable == ModeWrite::Yes
                             : row.deployedModeWritable == ModeWrite::Yes ||
                                   (state.mode == kModeDeployed && IsPhysicalPresenceAsserted(state));
  if (!allowed) return EFI_WRITE_PROTECTED;
  // DeployedMode flips between two modes: writing 0 in Deployed leads to User, and writing 1 from
  // a mode whose row permits it leads to Deployed.
  const UINT8 target = audit ? kModeAudit : (state.mode == kModeDeployed ? kModeUser : kModeDeployed);
  return SecureBootModeTransition(state, target);
}

EFI_STATUS ReadOnlySecureBootVarHook(SecureBootState &state, const CHAR16 *name, const EFI_GUID *guid, UINT32, UINTN,
                                     const void *) {
  if (!IsReadOnlySecureBootVariable(name, *guid)) return EFI_UNSUPPORTED;
  StoredVariable existing;
  // Before the boot phase a missing variable may still be created through the ordinary path; once
  // it exists, further writes are refused. The firmware's own updates get past this by using
  // WriteFirmwareVariable, which runs no hooks.
  if (state.phase == kPhaseBoot || FindStored(*state.engine, name, *guid, existing)) return EFI_WRITE_PROTECTED;
  return EFI_UNSUPPORTED;
}

EFI_STATUS DmiArrayWriteHook(SecureBootState &, const CHAR16 *name, const EFI_GUID *guid, UINT32, UINTN dataSize, const void *) {
  if (!(*guid == kSmbiosVariableGuid) || !NameIs(name, kDmiArrayName)) return EFI_UNSUPPORTED;
  return dataSize == kDmiArraySize ? EFI_UNSUPPORTED : EFI_WRITE_PROTECTED;
}

// EFI_UNSUPPORTED from a hook means the write is not its concern or may go on, and the next hook
// is asked. The same status from this function means no hook settled the write.
EFI_STATUS RunSecureBootPreHooks(SecureBootState &state, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                 UINTN dataSize, const void *data) {
  static constexpr SecureBootPreHook kPreHooks[] = {
      SystemAccessWriteHook, SecureBootSetupWriteHook, PendingKeyCopyWriteHook, KeyVariableWriteHook, ModeVariableWriteHook,
      ReadOnlySecureBootVarHook, DmiArrayWriteHook,
  };
  // Each hook dereferences the GUID and several use the engine, so none may run without them.
  // SecureBootStop leaves the engine null, which ends up here.
  if (state.engine == nullptr || name == nullptr || guid == nullptr) return EFI_UNSUPPORTED;
  for (SecureBootPreHook hook : kPreHooks) {
    const EFI_STATUS status = hook(state, name, guid, attributes, dataSize, data);
    // Success stops the chain too, since the hook that returned it has already dealt with the
    // write.
    if (status != EFI_UNSUPPORTED) return status;
  }
  return EFI_UNSUPPORTED;
}

}  // namespace variables
