// The variable-policy engine the SMM instance carries: rules for single variables or whole vendor
// namespaces (lock now, lock once created, or no lock; sizes and attributes), the policy lock after
// which no rule is added, and the "VCPC" request its DXE client sends. Rules are copied into the
// engine's own pool as they are registered, each one checked whole first.
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/smm_buffer_check.h"
#include "uefi/protocol/variable_policy.h"
#include "uefi/smm.h"

namespace variables {

inline constexpr UINTN kVarPolicyPoolSize = 0x4000;
inline constexpr UINTN kVarPolicyMaxRules = 128;

struct VarPolicyEngine {
  UINT8 pool[kVarPolicyPoolSize];
  UINTN used = 0;
  UINT16 offsets[kVarPolicyMaxRules] = {};
  UINTN count = 0;
  bool initialized = false;
  bool enabled = true;
  bool locked = false;
  // Whether a variable exists now (for rules that lock once it is created); null: none does.
  bool (*exists)(void *context, const CHAR16 *name, const EFI_GUID *guid) = nullptr;
  void *existsContext = nullptr;
};

void VarPolicyInit(VarPolicyEngine &engine);

// A rule as the engine takes it: Version, a Size no larger than `bytes` and at least the header,
// OffsetToName at the header's end (no lock policy of its own: types 0, 1 and 2), a name (when
// there is one) of whole UCS-2 characters ending in its only terminator exactly at Size, MinSize
// up to MaxSize, and no attribute both required and refused. EFI_INVALID_PARAMETER otherwise;
// EFI_UNSUPPORTED for the lock-on-variable-state type.
EFI_STATUS VarPolicyCheckRule(const VARIABLE_POLICY_ENTRY *rule, UINTN bytes);

// EFI_NOT_READY before init, EFI_WRITE_PROTECTED once locked, EFI_ALREADY_STARTED when a rule for
// the same name (or the same whole namespace) exists, EFI_OUT_OF_RESOURCES when the pool is full.
EFI_STATUS VarPolicyRegister(VarPolicyEngine &engine, const VARIABLE_POLICY_ENTRY *rule, UINTN bytes);
// Disabling is never allowed: EFI_WRITE_PROTECTED (EFI_ALREADY_STARTED when disabled, EFI_NOT_READY
// before init).
EFI_STATUS VarPolicyDisable(VarPolicyEngine &engine);
EFI_STATUS VarPolicyIsEnabled(const VarPolicyEngine &engine, BOOLEAN *state);
EFI_STATUS VarPolicyLock(VarPolicyEngine &engine);
// Every rule back to back; *size in: the room, out: the bytes the rules take (EFI_BUFFER_TOO_SMALL
// when the room is short or the buffer missing).
EFI_STATUS VarPolicyDump(const VarPolicyEngine &engine, UINT8 *buffer, UINT32 *size);

// The rule that governs a variable: one naming it, else one for its whole namespace; null when
// none does.
const VARIABLE_POLICY_ENTRY *VarPolicyFind(const VarPolicyEngine &engine, const CHAR16 *name, const EFI_GUID &guid);
// The check of one write: a lock-now rule (or a lock-on-create rule of a variable that exists)
// refuses it, deletes included (EFI_WRITE_PROTECTED); a write with data must keep the rule's size
// bounds and attributes (EFI_INVALID_PARAMETER). A disabled engine passes everything.
EFI_STATUS VarPolicyValidateWrite(const VarPolicyEngine &engine, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                                  const void *data);

// The SMI handler's work for one "VCPC" request of `size` bytes at `buffer` (the message after the
// MM communication header): nothing is done with a buffer the check refuses or one too short for
// the request header; the header is copied into SMRAM and so is every rule, and the answer is
// written back in place. Always EFI_SUCCESS to the dispatcher.
EFI_STATUS ServeVarPolicyRequest(VarPolicyEngine &engine, const SmmBufferCheck *check, EFI_SMM_SYSTEM_TABLE2 *smst, void *buffer, UINTN size);

}  // namespace variables
