// Where the authenticated-variable work (Secure Boot start-up, the pre-hooks of the write path)
// and the lock, check, policy and monotonic-counter work join the front end.
#include "variables/front_end.h"

#include "crypto/crypto_heap.h"
#include "lib/base_lib.h"
#include "lib/io.h"
#include "uefi/protocol/variable_arch.h"
#include "variables/secure_boot.h"

namespace variables {

namespace {

// `self` must be the `table` member of a `FrontEndPlatform`. The cast works because `table` is its
// first member, so both share one address, and `owner` leads back to the front end. Moving
// `table`, or passing in a copy of it, would break this.
EFI_STATUS EFIAPI FrontAuthenticatedWrite(NvramPlatform *self, NvarAuthRequest *request) {
  FrontEnd &fe = *reinterpret_cast<FrontEndPlatform *>(self)->owner;
  return VerifyAuthenticatedWrite(fe.secureBoot, *request);
}

// The SystemAccess key of this boot, from what differs between boots: the time-stamp counter,
// the clock and where this boot's memory and images lie.
void MakeSystemAccessKey(FrontEnd &fe, UINT8 (&key)[kSystemAccessKeySize]) {
  // Zeroed first, so a clock that is absent or fails still leaves defined bytes, and the key then
  // rests on the other fields.
  struct {
    UINT64 tsc;
    EFI_TIME now;
    const void *state;
    const void *mainImage;
    const void *stack;
    UINT64 tscAfter;
  } entropy{};
  entropy.tsc = AsmReadTsc();
  if (fe.rt != nullptr && fe.rt->GetTime != nullptr) fe.rt->GetTime(&entropy.now, nullptr);
  entropy.state = &fe;
  entropy.mainImage = fe.engine.mainImage;
  entropy.stack = &entropy;
  // The second counter reading comes after the clock call, so the varying time that call took also
  // goes into the key.
  entropy.tscAfter = AsmReadTsc();
  DeriveSystemAccessKey(&entropy, sizeof entropy, key);
}

EFI_STATUS EFIAPI FrontVariableCheck(NvramPlatform *self, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                                     const void *data) {
  FrontEnd &fe = *reinterpret_cast<FrontEndPlatform *>(self)->owner;
  // The origin follows `dxeSmmReadyToLock`, which the ready-to-lock notification sets. The same
  // write can therefore be judged differently before and after that event.
  const UINT8 origin = fe.dxeSmmReadyToLock ? kVarCheckOriginUntrusted : kVarCheckOriginTrusted;
  return VarCheckSetVariable(fe.varCheck, name, guid, attributes, dataSize, data, origin);
}

// The checksum covers `HeaderSize` bytes including its own field, so that field has to be zero
// during the calculation. This needs boot services and must be repeated after each change to a
// table entry.
void SetTableCrc(FrontEnd &fe, EFI_TABLE_HEADER *header) {
  header->CRC32 = 0;
  UINT32 crc = 0;
  fe.bs->CalculateCrc32(header, header->HeaderSize, &crc);
  header->CRC32 = crc;
}

// ---- EdkiiVariableLock and EdkiiVarCheck: forwarded to SMM --------------------------------------

EFI_STATUS EFIAPI FrontRequestToLock(const EDKII_VARIABLE_LOCK_PROTOCOL *, const CHAR16 *name, const EFI_GUID *guid) {
  // The protocol functions are given no context of their own, so they reach the front end through
  // the one global instance.
  FrontEnd &fe = State();
  // The guard holds the section for the whole exchange with SMM. The return value is computed
  // before the guard is destroyed, so events that arrived meanwhile go out only after this answer
  // has been taken from the buffer.
  SectionGuard guard(fe);
  if (EFI_ERROR(guard.Status())) return guard.Status();
  return SendRequestToLock(fe.comm, name, guid);
}

// Handlers cannot be registered from DXE once SMM holds the checks.
EFI_STATUS EFIAPI FrontRegisterCheckHandler(VAR_CHECK_SET_VARIABLE_CHECK_HANDLER) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI FrontPropertySet(const CHAR16 *name, const EFI_GUID *guid, const VAR_CHECK_VARIABLE_PROPERTY *property) {
  FrontEnd &fe = State();
  // Refused before the section is taken, so nothing is sent to SMM. `FrontPropertyGet` has no such
  // test and still asks SMM after ready-to-lock.
  if (fe.dxeSmmReadyToLock) return EFI_ACCESS_DENIED;
  SectionGuard guard(fe);
  if (EFI_ERROR(guard.Status())) return guard.Status();
  return SendVariablePropertySet(fe.comm, name, guid, property);
}

EFI_STATUS EFIAPI FrontPropertyGet(const CHAR16 *name, const EFI_GUID *guid, VAR_CHECK_VARIABLE_PROPERTY *property) {
  FrontEnd &fe = State();
  SectionGuard guard(fe);
  if (EFI_ERROR(guard.Status())) return guard.Status();
  return SendVariablePropertyGet(fe.comm, name, guid, property);
}

// ---- EdkiiVariablePolicy: the DXE client of SMM's policy engine ----------------------------------

constexpr UINTN kPolicyMessage = kCommHeaderSize + sizeof(VAR_CHECK_POLICY_COMM_HEADER);
// The room left for a command's data once the communication header and the policy request header
// are in place. Register and dump measure their sizes against it.
constexpr UINTN kPolicyPayload = VAR_CHECK_POLICY_COMM_BUFFER_SIZE - kPolicyMessage;

// Sends the command with `payloadLength` bytes already behind the request header; the answer's
// status, or the communication's own failure.
EFI_STATUS SendPolicy(FrontEnd &fe, UINT32 command, UINTN payloadLength) {
  // Callers hold the section, because each policy command uses this one buffer for both its
  // request and its answer.
  if (fe.policyBuffer == nullptr || fe.comm.communication == nullptr) return EFI_NOT_READY;
  UINT8 *b = fe.policyBuffer;
  CopyMem(b, &kVarCheckPolicyMmiHandlerGuid, sizeof(EFI_GUID));
  // The length field follows the 16-byte GUID and counts the policy header plus payload, not the
  // communication header. `size` below counts all three.
  WriteUnaligned64(b + 16, sizeof(VAR_CHECK_POLICY_COMM_HEADER) + payloadLength);
  // The result is preset to an error. If nothing in SMM rewrites the header, the caller gets
  // `EFI_NO_RESPONSE` rather than a false success.
  VAR_CHECK_POLICY_COMM_HEADER head{VAR_CHECK_POLICY_COMM_SIG, VAR_CHECK_POLICY_COMM_REVISION, command, 0, EFI_NO_RESPONSE};
  CopyMem(b + kCommHeaderSize, &head, sizeof head);
  UINTN size = kPolicyMessage + payloadLength;
  // SMM is handed the physical address while this code works through `b`. The two are equal at
  // boot and differ once `policyBuffer` has been converted.
  const EFI_STATUS status = fe.comm.communication->Communicate(fe.comm.communication, fe.policyBufferPhysical, b, &size);
  if (EFI_ERROR(status)) return status;
  CopyMem(&head, b + kCommHeaderSize, sizeof head);
  return head.Result;
}

UINT8 *PolicyPayload(FrontEnd &fe) { return fe.policyBuffer + kPolicyMessage; }

EFI_STATUS EFIAPI FrontPolicyDisable() {
  FrontEnd &fe = State();
  SectionGuard guard(fe);
  if (EFI_ERROR(guard.Status())) return guard.Status();
  return SendPolicy(fe, VAR_CHECK_POLICY_COMMAND_DISABLE, 0);
}

EFI_STATUS EFIAPI FrontPolicyIsEnabled(BOOLEAN *state) {
  if (state == nullptr) return EFI_INVALID_PARAMETER;
  FrontEnd &fe = State();
  SectionGuard guard(fe);
  if (EFI_ERROR(guard.Status())) return guard.Status();
  // The answer comes back in the same payload byte, so it is cleared first. `*state` is written
  // only on success.
  PolicyPayload(fe)[0] = 0;
  const EFI_STATUS status = SendPolicy(fe, VAR_CHECK_POLICY_COMMAND_IS_ENABLED, sizeof(BOOLEAN));
  if (!EFI_ERROR(status)) *state = PolicyPayload(fe)[0] != 0 ? TRUE : FALSE;
  return status;
}

EFI_STATUS EFIAPI FrontPolicyRegister(const VARIABLE_POLICY_ENTRY *rule) {
  if (rule == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 size = 0;
  // `Size` is copied out bytewise, so the caller's entry need not be aligned. It counts the whole
  // entry, including whatever follows the fixed part, and so must be at least the fixed part and
  // at most the payload room.
  CopyMem(&size, reinterpret_cast<const UINT8 *>(rule) + offsetof(VARIABLE_POLICY_ENTRY, Size), sizeof size);
  if (size < sizeof(VARIABLE_POLICY_ENTRY)) return EFI_INVALID_PARAMETER;
  if (size > kPolicyPayload) return EFI_OUT_OF_RESOURCES;
  FrontEnd &fe = State();
  SectionGuard guard(fe);
  if (EFI_ERROR(guard.Status())) return guard.Status();
  if (fe.policyBuffer == nullptr) return EFI_NOT_READY;
  CopyMem(PolicyPayload(fe), rule, size);
  return SendPolicy(fe, VAR_CHECK_POLICY_COMMAND_REGISTER, size);
}

// Page by page; the total of the first page is the size the caller needs.
EFI_STATUS EFIAPI FrontPolicyDump(UINT8 *policy, UINT32 *size) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  FrontEnd &fe = State();
  // Held across all pages, so no other policy command can overwrite the shared buffer between two
  // of them.
  SectionGuard guard(fe);
  if (EFI_ERROR(guard.Status())) return guard.Status();
  if (fe.policyBuffer == nullptr) return EFI_NOT_READY;
  constexpr UINTN kParams = sizeof(VAR_CHECK_POLICY_COMM_DUMP_PARAMS);
  UINT32 total = 0, copied = 0;
  for (UINT32 page = 0;; ++page) {
    VAR_CHECK_POLICY_COMM_DUMP_PARAMS params{};
    params.PageRequested = page;
    CopyMem(PolicyPayload(fe), &params, sizeof params);
    // The whole payload area is sent, whatever the page holds, so that SMM has the full room for
    // its answer.
    const EFI_STATUS status = SendPolicy(fe, VAR_CHECK_POLICY_COMMAND_DUMP, kPolicyPayload);
    if (EFI_ERROR(status)) return status;
    CopyMem(&params, PolicyPayload(fe), sizeof params);
    if (page == 0) {
      total = params.TotalSize;
      // A null `policy` asks for the size alone and gets this answer even when `*size` is large
      // enough.
      if (policy == nullptr || *size < total) {
        *size = total;
        return EFI_BUFFER_TOO_SMALL;
      }
    }
    // What SMM answers is held to this page's room and to the total it named first.
    if (params.PageSize > kPolicyPayload - kParams || params.PageSize > total - copied) return EFI_DEVICE_ERROR;
    CopyMem(policy + copied, PolicyPayload(fe) + kParams, params.PageSize);
    copied += params.PageSize;
    // An empty page also ends the loop. Otherwise an answer that kept reporting more without
    // delivering bytes would never let it finish.
    if (params.HasMore == 0 || params.PageSize == 0) break;
  }
  *size = copied;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FrontPolicyLock() {
  FrontEnd &fe = State();
  SectionGuard guard(fe);
  if (EFI_ERROR(guard.Status())) return guard.Status();
  return SendPolicy(fe, VAR_CHECK_POLICY_COMMAND_LOCK, 0);
}

EFI_STATUS InstallOnNewHandle(FrontEnd &fe, EFI_HANDLE &handle, const EFI_GUID &guid, void *interface) {
  // A null handle makes the boot service create a new one. After a failure it is null again, which
  // tells `FrontEndGuardsStop` there is nothing to uninstall.
  handle = nullptr;
  const EFI_STATUS status = fe.bs->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface);
  if (EFI_ERROR(status)) handle = nullptr;
  return status;
}

}  // namespace

EFI_STATUS FrontEndSecureBootStart(FrontEnd &fe) {
  // Every authenticated write is verified from here on, whatever the rest of the start does.
  fe.platform.table.AuthenticatedWrite = FrontAuthenticatedWrite;
  // The crypto heap gets its allocator before the Secure Boot start-up below runs.
  crypto::CryptoHeapConstruct(fe.bs->AllocatePool);
  UINT8 key[kSystemAccessKeySize];
  MakeSystemAccessKey(fe, key);
  SecureBootFrontEndInit init{};
  init.engine = &fe.engine;
  init.bootServices = fe.bs;
  init.getTime = fe.rt->GetTime;
  // Passed directly, because the run-time table's `SetVariable` entry is not yet the front end's
  // at this point of the start.
  init.setVariable = VarFrontSetVariable;
  // Points at an array on this function's stack, so the pointer is valid only until the function
  // returns.
  init.accessKey = key;
  init.convertPointer = fe.rt->ConvertPointer;
  // A failed Secure Boot write leaves the variables usable: the driver stays, and authenticated
  // writes are still checked.
  SecureBootModeInit(fe.secureBoot, init);
  return EFI_SUCCESS;
}

void FrontEndVarCheckStart(FrontEnd &fe) {
  // Starts from an empty engine, so a second start in the same image inherits nothing from the
  // first.
  fe.varCheck = VarCheckEngine{};
  fe.platform.table.VariableCheck = FrontVariableCheck;
}

EFI_STATUS EFIAPI VarFrontGetNextHighMonotonicCount(UINT32 *high) {
  FrontEnd &fe = State();
  // `fe.rt` is read at each call, so after the virtual-address change the converted pointer is
  // passed.
  return NextHighMonotonicCount(fe.counter, fe.rt, high);
}

EFI_STATUS EFIAPI VarFrontGetNextMonotonicCount(UINT64 *count) {
  FrontEnd &fe = State();
  return NextMonotonicCount(fe.counter, fe.rt, count);
}

EFI_STATUS FrontEndMonotonicCounterStart(FrontEnd &fe) {
  fe.counter = MonotonicCounterState{};
  // The old entries are saved before they are replaced, and `tookCounterSlots` then tells
  // `FrontEndGuardsStop` to put them back. One entry lives in the run-time table and the other in
  // the boot table, so both checksums are renewed.
  fe.savedGetNextHighMonotonicCount = fe.rt->GetNextHighMonotonicCount;
  fe.savedGetNextMonotonicCount = fe.bs->GetNextMonotonicCount;
  fe.rt->GetNextHighMonotonicCount = VarFrontGetNextHighMonotonicCount;
  fe.bs->GetNextMonotonicCount = VarFrontGetNextMonotonicCount;
  fe.tookCounterSlots = true;
  SetTableCrc(fe, &fe.rt->Hdr);
  SetTableCrc(fe, &fe.bs->Hdr);
  // Every start counts: the high count grows by one before anyone can ask for a count. Should
  // the counter be unusable the entries say so to every caller (EFI_DEVICE_ERROR), and the rest of
  // the variable services go on.
  UINT32 high = 0;
  NextHighMonotonicCount(fe.counter, fe.rt, &high);
  // This protocol has no interface. Its presence alone announces the service, hence the null
  // pointer. Only a failure to install it fails this step.
  return InstallOnNewHandle(fe, fe.counterHandle, kEfiMonotonicCounterArchProtocolGuid, nullptr);
}

EFI_STATUS FrontEndInstallSmmProtocols(FrontEnd &fe) {
  fe.variableLock = EDKII_VARIABLE_LOCK_PROTOCOL{FrontRequestToLock};
  fe.varCheckProtocol = EDKII_VAR_CHECK_PROTOCOL{FrontRegisterCheckHandler, FrontPropertySet, FrontPropertyGet};
  EFI_STATUS status = InstallOnNewHandle(fe, fe.variableLockHandle, kEdkiiVariableLockProtocolGuid, &fe.variableLock);
  // Tried even if the lock protocol failed. The first error is the one returned.
  const EFI_STATUS check = InstallOnNewHandle(fe, fe.varCheckHandle, kEdkiiVarCheckProtocolGuid, &fe.varCheckProtocol);
  if (!EFI_ERROR(status)) status = check;
  // The policy client only with its own buffer and a way to SMM.
  if (fe.comm.communication == nullptr) return status;
  void *buffer = nullptr;
  // Running out of memory here costs only the policy protocol. The status of the lock and check
  // protocols is returned unchanged.
  if (EFI_ERROR(fe.bs->AllocatePool(EfiRuntimeServicesData, VAR_CHECK_POLICY_COMM_BUFFER_SIZE, &buffer)) || buffer == nullptr) return status;
  ZeroMem(buffer, VAR_CHECK_POLICY_COMM_BUFFER_SIZE);
  fe.policyBuffer = static_cast<UINT8 *>(buffer);
  // Pool memory is identity-mapped at boot, so this address is also the physical one. It is kept
  // apart because `policyBuffer` changes later.
  fe.policyBufferPhysical = buffer;
  fe.policyProtocol = EDKII_VARIABLE_POLICY_PROTOCOL{EDKII_VARIABLE_POLICY_PROTOCOL_REVISION, FrontPolicyDisable, FrontPolicyIsEnabled,
                                                     FrontPolicyRegister, FrontPolicyDump, FrontPolicyLock};
  const EFI_STATUS policy = InstallOnNewHandle(fe, fe.policyHandle, kEdkiiVariablePolicyProtocolGuid, &fe.policyProtocol);
  if (EFI_ERROR(policy)) {
    fe.bs->FreePool(buffer);
    fe.policyBuffer = nullptr;
    fe.policyBufferPhysical = nullptr;
  }
  return EFI_ERROR(status) ? status : policy;
}

void FrontEndReadyToLock(FrontEnd &fe) { VarCheckEndOfDxe(fe.varCheck); }

void FrontEndGuardsStop(FrontEnd &fe) {
  EFI_BOOT_SERVICES *bs = fe.bs;
  // Boot services are gone after the virtual-address change, so nothing can be undone then.
  if (bs == nullptr) return;
  if (fe.tookCounterSlots) {
    fe.rt->GetNextHighMonotonicCount = fe.savedGetNextHighMonotonicCount;
    bs->GetNextMonotonicCount = fe.savedGetNextMonotonicCount;
    SetTableCrc(fe, &fe.rt->Hdr);
    SetTableCrc(fe, &bs->Hdr);
    fe.tookCounterSlots = false;
  }
  // Each protocol is removed with the same interface pointer it was installed with, since the boot
  // service matches on it. The policy buffer is freed only after its protocol has been
  // uninstalled.
  if (fe.counterHandle != nullptr) bs->UninstallProtocolInterface(fe.counterHandle, &kEfiMonotonicCounterArchProtocolGuid, nullptr);
  if (fe.variableLockHandle != nullptr) bs->UninstallProtocolInterface(fe.variableLockHandle, &kEdkiiVariableLockProtocolGuid, &fe.variableLock);
  if (fe.varCheckHandle != nullptr) bs->UninstallProtocolInterface(fe.varCheckHandle, &kEdkiiVarCheckProtocolGuid, &fe.varCheckProtocol);
  if (fe.policyHandle != nullptr) bs->UninstallProtocolInterface(fe.policyHandle, &kEdkiiVariablePolicyProtocolGuid, &fe.policyProtocol);
  if (fe.policyBuffer != nullptr) bs->FreePool(fe.policyBuffer);
  // Cleared so that a repeated stop uninstalls and frees nothing twice.
  fe.counterHandle = fe.variableLockHandle = fe.varCheckHandle = fe.policyHandle = nullptr;
  fe.policyBuffer = nullptr;
  fe.policyBufferPhysical = nullptr;
}

void FrontEndGuardsVirtualAddressChange(FrontEnd &fe) {
  // `policyBufferPhysical` stays as it is, because SMM goes on using the physical address. This
  // has to run before `fe.rt` itself is converted, as the call goes through it.
  if (fe.policyBuffer != nullptr) fe.rt->ConvertPointer(0, reinterpret_cast<void **>(&fe.policyBuffer));
}

}  // namespace variables
