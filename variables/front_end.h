// VariableServicesRt: the run-time front end of the variable services. It loads the stores at its
// start, takes the variable entries of the run-time services table and installs the variable
// architectural protocols. Until the SMM instance adopts the stores it reads and writes them itself,
// programming flash through QelFlash; afterwards writes go to SMM through the communication buffer
// and reads are served from the memory copies SMM keeps in step, or from SMM once it stops doing so.
#pragma once

#include <span>

#include "uefi/board_variables.h"
#include "uefi/hob.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/status_code.h"
#include "uefi/system_table.h"
#include "variables/critical_section.h"
#include "variables/nvram_mailbox.h"
#include "variables/nvram_sync.h"
#include "variables/secure_boot_state.h"
#include "variables/smm_comm_sender.h"
#include "variables/store_engine.h"
#include "uefi/protocol/var_check.h"
#include "uefi/protocol/variable_lock.h"
#include "uefi/protocol/variable_policy.h"
#include "variables/monotonic_counter.h"
#include "variables/var_check.h"

namespace variables {

inline constexpr EFI_STATUS_CODE_VALUE kFrontEndProgressStart = 0x03108000;
// Reported by the platform when SMM is to be told of it (communication function 6).
inline constexpr EFI_STATUS_CODE_VALUE kPlatformProgressForSmm = 0x03090002;
inline constexpr UINT32 kSystemTableRevision270 = 0x00020046;
inline constexpr UINTN kFixedBootPrioritiesSize = 130;
inline constexpr UINTN kFixedBootPrioritiesLegacyByte = 129;


struct FrontEnd;

// The engine's services as the front end provides them: run-time pages, the status-code
// router, pointer conversion and the defaults file of the firmware volumes.
struct FrontEndPlatform {
  NvramPlatform table;
  FrontEnd *owner;
};

struct FrontEnd {
  EFI_HANDLE imageHandle = nullptr;
  EFI_SYSTEM_TABLE *st = nullptr;
  EFI_BOOT_SERVICES *bs = nullptr;
  EFI_RUNTIME_SERVICES *rt = nullptr;

  FrontEndPlatform platform{};
  NvramEngine engine;
  NvramCriticalSection sectionObject{};
  CriticalSection section;
  VariableCommSender comm;
  FrontEndEngineState *sharedState = nullptr;  // what SMM reads through NvramMailBox
  NvramSyncBlock *sync = nullptr;

  bool smmReady = false;
  bool smmOwnsStore = false;
  bool atRuntime = false;
  bool goneVirtual = false;
  bool countAuthUnsupported = false;
  bool smmExitBootServicesSeen = false;
  bool dxeSmmReadyToLock = false;

  // The EDK II variable store of the pre-DXE phase, until SMM adopts the stores or boot ends.
  std::span<const UINT8> variableHob;
  // NvramHobData in the HOB list, whose reset request is cleared once consumed.
  UINT8 *nvramHob = nullptr;

  // Sends an event asked for while the section was held; the holder sends them as it leaves.
  bool pendingExitBootServices = false;
  bool pendingPlatformProgress = false;

  EfiRscHandler *rscHandler = nullptr;
  bool statusHandlerRegistered = false;

  void *defaultsFile = nullptr;  // NvramDefaultsFile's raw section, during the start only
  UINTN defaultsFileSize = 0;

  EFI_EVENT exitBootServicesEvent = nullptr;
  EFI_EVENT virtualAddressEvent = nullptr;
  EFI_EVENT legacyBootEvent = nullptr;
  void *legacyBootRegistration = nullptr;
  EFI_EVENT readyToLockEvent = nullptr;
  void *readyToLockRegistration = nullptr;
  EFI_EVENT smmExitBootServicesEvent = nullptr;
  void *smmExitBootServicesRegistration = nullptr;

  EFI_HANDLE variableHandle = nullptr;
  bool tookReadSlots = false;
  bool tookWriteSlot = false;
  EFI_RUNTIME_SERVICES savedSlots{};  // the table's entries before the front end took them

  // Secure Boot modes and authenticated writes, while the front end writes itself.
  SecureBootState secureBoot;

  // The variable-check engine of the front end's own writes (no property reaches it: from SMM's
  // adoption on the properties go to SMM).
  VarCheckEngine varCheck;
  // The monotonic counter and the table entries it took.
  MonotonicCounterState counter;
  bool tookCounterSlots = false;
  EFI_STATUS(EFIAPI *savedGetNextHighMonotonicCount)(UINT32 *) = nullptr;
  EFI_STATUS(EFIAPI *savedGetNextMonotonicCount)(UINT64 *) = nullptr;
  EFI_HANDLE counterHandle = nullptr;
  // What is installed at SMM's adoption: the lock, check and policy protocols, each on its own
  // handle, and the policy client's communication buffer (run-time pool, header included).
  EDKII_VARIABLE_LOCK_PROTOCOL variableLock{};
  EDKII_VAR_CHECK_PROTOCOL varCheckProtocol{};
  EDKII_VARIABLE_POLICY_PROTOCOL policyProtocol{};
  EFI_HANDLE variableLockHandle = nullptr, varCheckHandle = nullptr, policyHandle = nullptr;
  UINT8 *policyBuffer = nullptr;          // as the front end reaches it
  void *policyBufferPhysical = nullptr;   // what SMM is handed
};

// The image's one instance; a test builds its own platform and starts it again.
FrontEnd &State();

// The driver entry, every step of the start in order. On failure nothing of the driver stays.
EFI_STATUS VarFrontEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);

// The run-time services entries the front end puts into the table.
EFI_STATUS EFIAPI VarFrontGetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data);
EFI_STATUS EFIAPI VarFrontGetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid);
EFI_STATUS EFIAPI VarFrontSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data);
EFI_STATUS EFIAPI VarFrontQueryVariableInfo(UINT32 attributes, UINT64 *maximumStorage, UINT64 *remaining, UINT64 *maximumVariable);

// Called once by SMM, through NvramMailBox, when it has adopted the stores.
EFI_STATUS EFIAPI SmmReadyCallback(void *, void *, void *, void *);

// Takes in what SMM changed in the memory copies (first step of every entry).
void SyncWithSmm(FrontEnd &fe);

// A read of the memory copies that an SMM rewrite cannot tear: the copy is read, and when SMM
// rewrote it meanwhile (the generation beside the sync word moved) the answer is thrown away and
// SMM answers instead. Once SMM owns the store, SMM answers at once.
template <class Local, class Smm>
EFI_STATUS ReadFromCopies(FrontEnd &fe, Local &&local, Smm &&smm) {
  const UINT32 before = fe.sync ? LoadGeneration(fe.sync) : 0;
  SyncWithSmm(fe);
  if (fe.smmOwnsStore || (before & 1) != 0) return smm();
  const EFI_STATUS status = local();
  if (!fe.sync || LoadGeneration(fe.sync) == before) return status;
  SyncWithSmm(fe);
  return smm();
}

// Holds the section for one call, and on the way out sends the events that arrived meanwhile.
class SectionGuard {
 public:
  explicit SectionGuard(FrontEnd &fe);
  ~SectionGuard();
  SectionGuard(const SectionGuard &) = delete;
  SectionGuard &operator=(const SectionGuard &) = delete;
  EFI_STATUS Status() const { return status_; }

 private:
  FrontEnd &fe_;
  EFI_STATUS status_;
};

SectionConditions CurrentConditions(const FrontEnd &fe);

// The handler registered with the status-code router at SMM adoption.
EFI_STATUS EFIAPI FrontEndStatusCodeHandler(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *callerId,
                                            const EFI_STATUS_CODE_DATA *data);

// ---- Events (front_end_events.cpp) --------------------------------------------------------------

EFI_STATUS RegisterFrontEndEvents(FrontEnd &fe);
EFI_STATUS RegisterLegacyBootNotify(FrontEnd &fe);
EFI_STATUS RegisterReadyToLockNotify(FrontEnd &fe);
void CloseFrontEndEvents(FrontEnd &fe);
void EFIAPI FrontEndExitBootServices(EFI_EVENT event, void *context);
void EFIAPI FrontEndVirtualAddressChange(EFI_EVENT event, void *context);
// Sends what was asked for while the section was held; the caller holds the section.
void SendPendingEvents(FrontEnd &fe);

// ---- Places of the authenticated-variable and lock/check/policy work (front_end_hooks.cpp) ------

// The Secure Boot start-up, before the write slot is taken.
EFI_STATUS FrontEndSecureBootStart(FrontEnd &fe);
// Before the stores load: the engine's variable check pointed at the front end's check engine.
void FrontEndVarCheckStart(FrontEnd &fe);
// After the write slot: the monotonic counter's entries, the high count one higher, and its
// architectural protocol.
EFI_STATUS FrontEndMonotonicCounterStart(FrontEnd &fe);
// A failed start: the counter's entries back, the protocols gone, the policy buffer freed.
void FrontEndGuardsStop(FrontEnd &fe);
// The virtual-address change of what the counter and the policy client keep.
void FrontEndGuardsVirtualAddressChange(FrontEnd &fe);
// The run-time entries of the monotonic counter.
EFI_STATUS EFIAPI VarFrontGetNextHighMonotonicCount(UINT32 *high);
EFI_STATUS EFIAPI VarFrontGetNextMonotonicCount(UINT64 *count);
// At SMM adoption: the lock, check and policy protocols that forward to SMM.
EFI_STATUS FrontEndInstallSmmProtocols(FrontEnd &fe);
// At DxeSmmReadyToLock: the check library's end-of-DXE list.
void FrontEndReadyToLock(FrontEnd &fe);

}  // namespace variables
