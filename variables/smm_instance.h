// VariableServicesSmm: the SMM variable instance. It loads the NVRAM areas again into SMRAM through
// the SMM flash service, adopts the front end's volatile store, and from then on serves every write:
// the communication buffer, SMM drivers (EfiSmmVariable, NvramSmmServices, the SMM run-time table)
// and the platform's NVRAM update tool. After each write it copies the changed store images into the
// front end's memory copies, so reads stay in DXE.
//
// Outside its entry point the instance never calls into DXE: everything it needs of the front end
// (the addresses of its images and of the sync block) is captured once at entry, into SMRAM, and
// accepted only when the buffer check passes.
#pragma once

#include <span>

#include "uefi/protocol/smm_buffer_check.h"
#include "uefi/protocol/smm_variable.h"
#include "uefi/smm.h"
#include "uefi/system_table.h"
#include "uefi/variable.h"
#include "uefi/protocol/var_check.h"
#include "uefi/protocol/variable_policy.h"
#include "variables/mor_lock.h"
#include "variables/nvram_mailbox.h"
#include "variables/nvram_sync.h"
#include "variables/secure_boot_state.h"
#include "variables/smm_variable_handler.h"
#include "variables/store_engine.h"
#include "variables/var_check.h"
#include "variables/var_policy.h"

namespace variables {

inline constexpr CHAR16 kPeiVarStrName[] = u"QelPeiVarStr";
inline constexpr UINT32 kPeiVarStrAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINTN kPeiVarStrMaximum = 65536;

struct SmmInstance;

// The engine's services inside SMM: SMRAM pages, the SMM status-code router, and the defaults file
// of the firmware volumes while the entry still may call DXE.
struct SmmInstancePlatform {
  NvramPlatform table;
  SmmInstance *owner;
};

// The front end's copies as captured at entry.
struct FrontEndCopies {
  FrontEndStoreInfo stores;
  NvramSyncBlock *sync = nullptr;
};

struct SmmInstance {
  EFI_HANDLE imageHandle = nullptr;
  EFI_SYSTEM_TABLE *st = nullptr;  // DXE's table: used inside the entry only
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  bool inEntry = false;

  SmmInstancePlatform platform{};
  NvramEngine engine;
  // The communication handler's state, and the instance's: the buffer check (located when the mailbox is read),
  // and whether SMM is locked and boot services have ended.
  SmmVariableComm comm;
  SmmVariableBackend backend{};

  FrontEndCopies frontEnd;
  bool captured = false;
  bool mirrorStopped = false;
  // The main and volatile stores' Rescans at their last copy into the front end's images; the
  // first copy of each says the image was laid anew.
  bool mirroredOnce[2] = {};
  UINT32 mirroredRescans[2] = {};
  // What the stores' accesses changed in the main (0) and volatile (1) images since their last
  // copy: a copy that is not laid anew takes only that span.
  ImageChanges mirrorChanges;
  UINT8 trustedCall = 1;  // beside the variable-check interface: 0 while an EfiSmmVariable write runs
  UINT64 flashBase = 0, flashLength = 0;  // the GCD range covering both areas, 0 when unknown
  void *signatureService = nullptr;
  // The memory-overwrite lock (its key in SMRAM only), the variable-check and policy engines and
  // their interfaces.
  MorLockState mor;
  VarCheckEngine varCheck;
  VarPolicyEngine policy;
  EDKII_SMM_VAR_CHECK_PROTOCOL smmVarCheck{};
  QelSmmVariablePolicy smmPolicy{};
  bool installedVarCheck = false, installedPolicy = false;
  EFI_HANDLE policyHandlerHandle = nullptr;

  // Entry only.
  void *defaultsFile = nullptr;
  UINTN defaultsFileSize = 0;
  std::span<const UINT8> variableHob;

  EFI_RUNTIME_SERVICES *smmRuntime = nullptr;
  EFI_RUNTIME_SERVICES savedSmmSlots{};
  bool tookSmmSlots = false;
  EFI_SMM_VARIABLE_PROTOCOL smmVariable{};
  EFI_SMM_VARIABLE_PROTOCOL nvramServices{};
  QelSmmNvramUpdate nvramUpdate{};
  EFI_HANDLE protocolHandle = nullptr;
  bool installedSmmVariable = false, installedNvramUpdate = false;
  EFI_HANDLE servicesHandle = nullptr;
  EFI_HANDLE handlerHandle = nullptr;
  void *readyToLockRegistration = nullptr;

  // Secure Boot modes and authenticated writes.
  SecureBootState secureBoot;
};

// The image's one instance.
SmmInstance &SmmState();

// The driver entry, every step in order. Any failure leaves nothing registered and the front end in
// its local mode, with copies that match what this entry wrote.
EFI_STATUS SmmVarEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable, EFI_SMM_SYSTEM_TABLE2 *smst);

// Who writes, which decides what a write passes through besides the parameter check, the pre-hooks
// and the engine.
enum class SmmWriter : UINT8 {
  Instance,   // the instance's own writes while it starts: no filter, no mirror (the start mirrors all at its end)
  Caller,     // the communication buffer, NvramSmmServices, the SMM run-time table: the
              // memory-overwrite filter and the mirror
  SmmDriver,  // EfiSmmVariable: as Caller, with the variable-check interface told the call is untrusted
  Filtered,   // what the memory-overwrite filter itself writes, and the ready-to-lock work: as Caller
              // without the filter
};

// Every write of the instance. What crosses into SMM is checked here, once.
EFI_STATUS SmmWriteVariable(SmmInstance &s, SmmWriter writer, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                            UINTN dataSize, const void *data);

// EfiSmmVariable members (SetVariable as SmmWriter::SmmDriver).
EFI_STATUS EFIAPI SmmGetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data);
EFI_STATUS EFIAPI SmmGetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid);
EFI_STATUS EFIAPI SmmSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data);
EFI_STATUS EFIAPI SmmQueryVariableInfo(UINT32 attributes, UINT64 *maximumStorage, UINT64 *remaining, UINT64 *maximumVariable);
// NvramSmmServices' SetVariable and the SMM run-time table's (SmmWriter::Caller).
EFI_STATUS EFIAPI SmmServicesSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data);
// The SMI handler for NvramSmmCommGuid: the instance's request state; always EFI_SUCCESS.
EFI_STATUS EFIAPI SmmInstanceVariableHandler(EFI_HANDLE dispatchHandle, const void *context, void *commBuffer, UINTN *commBufferSize);
// Copies the named SMM images over the front end's, or gives mirroring up for good when the
// front end's layout differs or its memory is refused by the buffer check.
void MirrorToDxe(SmmInstance &s, bool main, bool volatileStore);

// The PEI-phase variables: QelPeiVarStr from the PEI variable HOBs, then the added variables of the
// EDK II variable HOB. Entry only.
void CommitPeiVariables(SmmInstance &s);

// QelSmmNvramUpdate members.
EFI_STATUS EFIAPI MigrateNvramImage(QelSmmNvramUpdate *self, void *image, UINTN size, BOOLEAN commit);
EFI_STATUS EFIAPI ReplaceNvramImage(QelSmmNvramUpdate *self, void *image, void *backupImage, UINTN size);

// ---- Places of the authenticated-variable and lock/check/policy work (smm_instance_hooks.cpp) ---

// The Secure Boot start-up in SMM: authenticated writes verified from here on, the crypto
// heap, the mode and key state from the store, and the signature service (located now, or when it
// arrives).
EFI_STATUS SmmSecureBootStart(SmmInstance &s);
// Undoes it for an entry that fails: the Secure Boot state's registrations and the crypto heap.
void SmmSecureBootStop(SmmInstance &s);
// Before anything is written: the memory-overwrite lock unlocked with no key, the check and policy
// engines empty, and the engine's variable check pointed at them.
void SmmGuardsStart(SmmInstance &s);
// The memory-overwrite filter in front of every SMM write: EFI_UNSUPPORTED lets the write go on.
EFI_STATUS SmmMorLockFilter(SmmInstance &s, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data);
// RequestToLock (communication function 4, and the instance's own locks at its start).
EFI_STATUS SmmRequestToLock(SmmInstance &s, const CHAR16 *name, const EFI_GUID *guid);
// EdkiiSmmVarCheck and QelSmmVariablePolicy on the instance's handle, and the "VCPC" handler.
EFI_STATUS SmmInstallCheckAndPolicy(SmmInstance &s);
void SmmUninstallCheckAndPolicy(SmmInstance &s);
// Communication functions 7 and 8.
EFI_STATUS SmmVariablePropertySet(SmmInstance &s, const CHAR16 *name, const EFI_GUID *guid, const VarCheckVariableProperty *property);
EFI_STATUS SmmVariablePropertyGet(SmmInstance &s, const CHAR16 *name, const EFI_GUID *guid, VarCheckVariableProperty *property);
// EfiSmmReadyToLock, after ReadyToLock is set.
void SmmReadyToLockWork(SmmInstance &s);
// The check library's end-of-DXE step.
void SmmVarCheckEndOfDxe(SmmInstance &s);

}  // namespace variables
