/*
 * Keeps variable-policy rules in a fixed pool, judges writes against them and answers the
 * communication-buffer requests that manage them. VarPolicyInit must run first; until then
 * registration, locking and dumping answer EFI_NOT_READY and writes pass. A rule is checked whole
 * by VarPolicyCheckRule before VarPolicyRegister copies it in, and the lookup, write check and
 * dump rely on that without checking again. Rules are added but not removed singly, and the lock
 * stops further ones while those present stay in force.
 */
#include "variables/var_policy.h"

#include "lib/base_lib.h"
#include "uefi/variable.h"

namespace variables {

namespace {

constexpr UINTN kHeader = sizeof(VARIABLE_POLICY_ENTRY);

// Copies the header out because a caller's bytes may have no particular alignment.
VARIABLE_POLICY_ENTRY HeaderOf(const UINT8 *bytes) {
  VARIABLE_POLICY_ENTRY h;
  CopyMem(&h, bytes, sizeof h);
  return h;
}

const UINT8 *RuleAt(const VarPolicyEngine &engine, UINTN index) { return engine.pool + engine.offsets[index]; }

// The rule's name as characters without the terminator (0 for a namespace rule); the rule is one
// the engine took, so its name is well formed.
UINTN RuleNameChars(const UINT8 *rule) {
  const VARIABLE_POLICY_ENTRY h = HeaderOf(rule);
  return h.OffsetToName < h.Size ? (h.Size - h.OffsetToName) / sizeof(CHAR16) - 1 : 0;
}

// The rule's characters before its terminator are all non-zero, so a shorter name fails at its own
// terminator and is not read beyond it. The last test refuses a longer name that merely starts
// with the rule's.
bool RuleNames(const UINT8 *rule, const CHAR16 *name) {
  const VARIABLE_POLICY_ENTRY h = HeaderOf(rule);
  const UINTN chars = RuleNameChars(rule);
  const UINT8 *at = rule + h.OffsetToName;
  for (UINTN i = 0; i < chars; ++i) {
    CHAR16 c;
    CopyMem(&c, at + i * sizeof(CHAR16), sizeof c);
    if (name[i] != c) return false;
  }
  return name[chars] == 0;
}

// Two whole-namespace rules both have zero name bytes and so compare equal, which limits each
// namespace to one such rule. A named rule and a namespace rule differ in length and can stand
// side by side.
bool SameTarget(const UINT8 *rule, const VARIABLE_POLICY_ENTRY &h, const UINT8 *other) {
  const VARIABLE_POLICY_ENTRY o = HeaderOf(other);
  if (!(o.Namespace == h.Namespace)) return false;
  const UINTN a = h.Size - h.OffsetToName, b = o.Size - o.OffsetToName;
  return a == b && CompareMem(rule + h.OffsetToName, other + o.OffsetToName, a) == 0;
}

}  // namespace

// The pool and offsets need no clearing, since nothing past count is read. Calling this again
// would drop the rules and the lock; the exists hook and its context are left as they were.
void VarPolicyInit(VarPolicyEngine &engine) {
  engine.used = 0;
  engine.count = 0;
  engine.enabled = true;
  engine.locked = false;
  engine.initialized = true;
}

EFI_STATUS VarPolicyCheckRule(const VARIABLE_POLICY_ENTRY *rule, UINTN bytes) {
  if (rule == nullptr || bytes < kHeader) return EFI_INVALID_PARAMETER;
  const VARIABLE_POLICY_ENTRY h = HeaderOf(reinterpret_cast<const UINT8 *>(rule));
  // Size is held between the header and the bytes supplied, so the name scan below stays inside
  // the caller's buffer.
  if (h.Version != VARIABLE_POLICY_ENTRY_REVISION || h.Size < kHeader || h.Size > bytes) return EFI_INVALID_PARAMETER;
  // Tested before the range check, which would otherwise answer EFI_INVALID_PARAMETER for this
  // type.
  if (h.LockPolicyType == VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE) return EFI_UNSUPPORTED;
  if (h.LockPolicyType > VARIABLE_POLICY_TYPE_LOCK_ON_CREATE || h.OffsetToName != kHeader) return EFI_INVALID_PARAMETER;
  if (h.MinSize > h.MaxSize || (h.AttributesMustHave & h.AttributesCantHave) != 0) return EFI_INVALID_PARAMETER;
  // Cannot wrap: OffsetToName equals the header size and Size is at least that. Zero means a rule
  // for the whole namespace.
  const UINTN nameBytes = h.Size - h.OffsetToName;
  if (nameBytes == 0) return EFI_SUCCESS;
  // The smallest name is one character and its terminator, 4 bytes.
  if (nameBytes % sizeof(CHAR16) != 0 || nameBytes < 2 * sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
  const auto *name = reinterpret_cast<const UINT8 *>(rule) + h.OffsetToName;
  for (UINTN i = 0; i < nameBytes / sizeof(CHAR16); ++i) {
    CHAR16 c;
    CopyMem(&c, name + i * sizeof(CHAR16), sizeof c);
    // A character must be zero exactly when it is the last one. "AB" passes as 6 bytes: A, B, 0; a
    // zero in the middle or a missing one at the end fails.
    if ((c == 0) != (i + 1 == nameBytes / sizeof(CHAR16))) return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS VarPolicyRegister(VarPolicyEngine &engine, const VARIABLE_POLICY_ENTRY *rule, UINTN bytes) {
  if (!engine.initialized) return EFI_NOT_READY;
  if (engine.locked) return EFI_WRITE_PROTECTED;
  const EFI_STATUS status = VarPolicyCheckRule(rule, bytes);
  if (EFI_ERROR(status)) return status;
  const auto *bytesOf = reinterpret_cast<const UINT8 *>(rule);
  const VARIABLE_POLICY_ENTRY h = HeaderOf(bytesOf);
  for (UINTN i = 0; i < engine.count; ++i)
    if (SameTarget(bytesOf, h, RuleAt(engine, i))) return EFI_ALREADY_STARTED;
  // Kept 8-byte aligned, so each rule's header is read where it was put.
  const UINTN room = (UINTN(h.Size) + 7) & ~UINTN(7);
  // used never exceeds the pool size, so the subtraction cannot wrap. Room is the padded size: a
  // rule of 50 bytes takes 56.
  if (engine.count == kVarPolicyMaxRules || room > kVarPolicyPoolSize - engine.used) return EFI_OUT_OF_RESOURCES;
  CopyMem(engine.pool + engine.used, bytesOf, h.Size);
  // Offsets stay below 0x4000, so 16 bits hold them; a much larger pool would need a wider type.
  engine.offsets[engine.count++] = UINT16(engine.used);
  engine.used += room;
  return EFI_SUCCESS;
}

EFI_STATUS VarPolicyDisable(VarPolicyEngine &engine) {
  if (!engine.initialized) return EFI_NOT_READY;
  if (!engine.enabled) return EFI_ALREADY_STARTED;
  // The enabled flag is left alone, so the rules keep applying after a refused request.
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS VarPolicyIsEnabled(const VarPolicyEngine &engine, BOOLEAN *state) {
  if (state == nullptr) return EFI_INVALID_PARAMETER;
  if (!engine.initialized) return EFI_NOT_READY;
  *state = engine.enabled ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS VarPolicyLock(VarPolicyEngine &engine) {
  if (!engine.initialized) return EFI_NOT_READY;
  if (engine.locked) return EFI_WRITE_PROTECTED;
  engine.locked = true;
  return EFI_SUCCESS;
}

EFI_STATUS VarPolicyDump(const VarPolicyEngine &engine, UINT8 *buffer, UINT32 *size) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  if (!engine.initialized) return EFI_NOT_READY;
  UINTN total = 0;
  // Counts each rule's own Size, not its padded room in the pool, so the dump is packed and its
  // rules may start unaligned.
  for (UINTN i = 0; i < engine.count; ++i) total += HeaderOf(RuleAt(engine, i)).Size;
  const UINT32 room = *size;
  *size = UINT32(total);
  // The needed size is already stored, so a call with a null buffer serves as a size query, even
  // with no rules at all.
  if (buffer == nullptr || room < total) return EFI_BUFFER_TOO_SMALL;
  UINTN at = 0;
  for (UINTN i = 0; i < engine.count; ++i) {
    const UINT16 length = HeaderOf(RuleAt(engine, i)).Size;
    CopyMem(buffer + at, RuleAt(engine, i), length);
    at += length;
  }
  return EFI_SUCCESS;
}

// Registration order does not matter: a namespace rule is only remembered while the search goes on
// for a named one. A null name can match only a namespace rule. The result points into the
// engine's pool, so it must not be freed or kept across VarPolicyInit.
const VARIABLE_POLICY_ENTRY *VarPolicyFind(const VarPolicyEngine &engine, const CHAR16 *name, const EFI_GUID &guid) {
  const UINT8 *wide = nullptr;
  for (UINTN i = 0; i < engine.count; ++i) {
    const UINT8 *rule = RuleAt(engine, i);
    if (!(HeaderOf(rule).Namespace == guid)) continue;
    if (RuleNameChars(rule) == 0) {
      if (wide == nullptr) wide = rule;
    } else if (name != nullptr && RuleNames(rule, name)) {
      return reinterpret_cast<const VARIABLE_POLICY_ENTRY *>(rule);
    }
  }
  return reinterpret_cast<const VARIABLE_POLICY_ENTRY *>(wide);
}

EFI_STATUS VarPolicyValidateWrite(const VarPolicyEngine &engine, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                                  const void *) {
  if (!engine.initialized || !engine.enabled || name == nullptr || guid == nullptr) return EFI_SUCCESS;
  const VARIABLE_POLICY_ENTRY *found = VarPolicyFind(engine, name, *guid);
  if (found == nullptr) return EFI_SUCCESS;
  const VARIABLE_POLICY_ENTRY rule = HeaderOf(reinterpret_cast<const UINT8 *>(found));
  if (rule.LockPolicyType == VARIABLE_POLICY_TYPE_LOCK_NOW) return EFI_WRITE_PROTECTED;
  // Without an exists hook this lock type refuses nothing. With one, the creating write passes
  // here and still has to meet the size and attribute rules below.
  if (rule.LockPolicyType == VARIABLE_POLICY_TYPE_LOCK_ON_CREATE && engine.exists != nullptr && engine.exists(engine.existsContext, name, guid))
    return EFI_WRITE_PROTECTED;
  // Comes after the lock tests, so a lock refuses a delete too, while sizes and attributes do not
  // concern it.
  if (attributes == 0 || dataSize == 0) return EFI_SUCCESS;
  if (dataSize < rule.MinSize || dataSize > rule.MaxSize) return EFI_INVALID_PARAMETER;
  const UINT32 plain = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // Every required bit must be set and no refused one; bits in neither mask are free. Requiring
  // 0x01 and refusing 0x04 lets 0x03 through but not 0x07.
  if ((plain & rule.AttributesMustHave) != rule.AttributesMustHave || (plain & rule.AttributesCantHave) != 0) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS ServeVarPolicyRequest(VarPolicyEngine &engine, const SmmBufferCheck *check, EFI_SMM_SYSTEM_TABLE2 *smst, void *buffer, UINTN size) {
  constexpr UINTN kHead = sizeof(VAR_CHECK_POLICY_COMM_HEADER);
  if (buffer == nullptr || check == nullptr || smst == nullptr || size < kHead) return EFI_SUCCESS;
  // Must come before the first read of the buffer; on refusal not even a result is written.
  if (EFI_ERROR(check->CheckMemoryBuffer(reinterpret_cast<uintptr_t>(buffer), size))) return EFI_SUCCESS;
  auto *shared = static_cast<UINT8 *>(buffer);
  VAR_CHECK_POLICY_COMM_HEADER head;
  CopyMem(&head, shared, sizeof head);
  // Writes back the whole header from the SMRAM copy with Result filled in. The request's outcome
  // travels there, while the handler itself returns EFI_SUCCESS.
  auto answer = [&](EFI_STATUS status) {
    head.Result = status;
    CopyMem(shared, &head, sizeof head);
    return EFI_SUCCESS;
  };
  if (head.Signature != VAR_CHECK_POLICY_COMM_SIG || head.Revision != VAR_CHECK_POLICY_COMM_REVISION) return answer(EFI_INVALID_PARAMETER);
  UINT8 *payload = shared + kHead;
  const UINTN room = size - kHead;
  switch (head.Command) {
    case VAR_CHECK_POLICY_COMMAND_DISABLE:
      return answer(VarPolicyDisable(engine));
    case VAR_CHECK_POLICY_COMMAND_IS_ENABLED: {
      if (room < sizeof(BOOLEAN)) return answer(EFI_INVALID_PARAMETER);
      BOOLEAN state = FALSE;
      const EFI_STATUS status = VarPolicyIsEnabled(engine, &state);
      if (!EFI_ERROR(status)) *payload = state;
      return answer(status);
    }
    case VAR_CHECK_POLICY_COMMAND_REGISTER: {
      if (room < kHeader) return answer(EFI_INVALID_PARAMETER);
      // The rule is checked and taken from one SMRAM copy.
      void *copy = nullptr;
      if (EFI_ERROR(smst->SmmAllocatePool(EfiRuntimeServicesData, room, &copy))) return answer(EFI_OUT_OF_RESOURCES);
      CopyMem(copy, payload, room);
      const EFI_STATUS status = VarPolicyRegister(engine, static_cast<const VARIABLE_POLICY_ENTRY *>(copy), room);
      smst->SmmFreePool(copy);
      return answer(status);
    }
    case VAR_CHECK_POLICY_COMMAND_DUMP: {
      constexpr UINTN kParams = sizeof(VAR_CHECK_POLICY_COMM_DUMP_PARAMS);
      // Room equal to the parameters is refused too, since it would leave a page size of zero.
      if (room <= kParams) return answer(EFI_INVALID_PARAMETER);
      VAR_CHECK_POLICY_COMM_DUMP_PARAMS params;
      CopyMem(&params, payload, sizeof params);
      const UINTN pageSize = room - kParams;
      UINT32 total = 0;
      // A null buffer makes this a size query; its EFI_BUFFER_TOO_SMALL is expected.
      VarPolicyDump(engine, nullptr, &total);
      UINT8 *all = nullptr;
      if (total != 0) {
        void *p = nullptr;
        if (EFI_ERROR(smst->SmmAllocatePool(EfiRuntimeServicesData, total, &p))) return answer(EFI_OUT_OF_RESOURCES);
        all = static_cast<UINT8 *>(p);
        UINT32 got = total;
        VarPolicyDump(engine, all, &got);
      }
      // Pages are as large as the caller's room. With 100 bytes of rules and 40-byte pages, page 2
      // starts at 80, carries 20 and clears HasMore; page 3 would start at 120 and is refused.
      // With no rules, page 0 succeeds empty.
      const UINT64 start = UINT64(params.PageRequested) * pageSize;
      if (start > total || (start == total && total != 0)) {
        if (all != nullptr) smst->SmmFreePool(all);
        return answer(EFI_INVALID_PARAMETER);
      }
      const UINTN length = total - start < pageSize ? UINTN(total - start) : pageSize;
      if (length != 0) CopyMem(payload + kParams, all + start, length);
      if (all != nullptr) smst->SmmFreePool(all);
      params.TotalSize = total;
      params.PageSize = UINT32(length);
      params.HasMore = start + length < total ? 1 : 0;
      CopyMem(payload, &params, sizeof params);
      return answer(EFI_SUCCESS);
    }
    case VAR_CHECK_POLICY_COMMAND_LOCK:
      return answer(VarPolicyLock(engine));
    default:
      return answer(EFI_UNSUPPORTED);
  }
}

}  // namespace variables
