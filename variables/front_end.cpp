#include "variables/front_end.h"

#include <cstring>

#include "lib/uefi_lib.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "support/support.h"
#include "uefi/protocol/flash.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/variable_arch.h"
#include "uefi/variable.h"
#include "variables/defaults_volume.h"
#include "variables/secure_boot.h"
#include "variables/variable_hob.h"

namespace variables {

namespace {

FrontEnd &Owner(NvramPlatform *self) { return *reinterpret_cast<FrontEndPlatform *>(self)->owner; }

// Store images live in run-time pages: the operating system still reads them through us.
EFI_STATUS EFIAPI FrontAllocate(NvramPlatform *self, UINTN size, void **buffer) {
  FrontEnd &fe = Owner(self);
  if (fe.atRuntime || fe.bs == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_PHYSICAL_ADDRESS at = 0;
  const EFI_STATUS status = fe.bs->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, EFI_SIZE_TO_PAGES(size), &at);
  if (EFI_ERROR(status)) return status;
  *buffer = reinterpret_cast<void *>(static_cast<uintptr_t>(at));
  return EFI_SUCCESS;
}

void EFIAPI FrontFree(NvramPlatform *self, void *buffer, UINTN size) {
  FrontEnd &fe = Owner(self);
  if (buffer == nullptr || fe.atRuntime || fe.bs == nullptr) return;
  fe.bs->FreePages(reinterpret_cast<uintptr_t>(buffer), EFI_SIZE_TO_PAGES(size));
}

void EFIAPI FrontReport(NvramPlatform *, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) { ReportStatusCode(type, value); }

EFI_STATUS EFIAPI FrontConvert(NvramPlatform *self, void **address) { return Owner(self).rt->ConvertPointer(0, address); }

EFI_STATUS EFIAPI FrontReadDefaults(NvramPlatform *self, const UINT8 **image, UINTN *size) {
  FrontEnd &fe = Owner(self);
  if (fe.atRuntime || fe.bs == nullptr) return EFI_NOT_FOUND;
  if (fe.defaultsFile == nullptr) {
    EFI_STATUS status = ReadDefaultsFromVolumes(fe.bs, &fe.defaultsFile, &fe.defaultsFileSize);
    if (EFI_ERROR(status)) return status;
  }
  *image = static_cast<const UINT8 *>(fe.defaultsFile);
  *size = fe.defaultsFileSize;
  return EFI_SUCCESS;
}

void SetCrc(FrontEnd &fe) {
  fe.rt->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  fe.bs->CalculateCrc32(fe.rt, fe.rt->Hdr.HeaderSize, &crc);
  fe.rt->Hdr.CRC32 = crc;
}

bool ReadStopHpetSetting(FrontEnd &fe) {
  EFI_PCD_PROTOCOL *pcd = nullptr;
  if (EFI_ERROR(fe.bs->LocateProtocol(&kEfiPcdProtocolGuid, nullptr, reinterpret_cast<void **>(&pcd))) || pcd == nullptr) return false;
  return pcd->GetBool(&kVariableServicesTokenSpaceGuid, kPcdNvramStopHpetInSection) != FALSE;
}

// InitVariableStores: the areas from NvramHobData (or a memory-only store), Validate, the defaults
// refill, the store list, the volatile store and the name cache.
EFI_STATUS InitVariableStores(FrontEnd &fe) {
  NvramHobData hob;
  bool haveHob = false;
  const std::span<const UINT8> hobData = GuidHobData(gST, kNvramHobGuid);
  if (!hobData.empty() && !EFI_ERROR(ParseNvramHobData(hobData, hob))) {
    haveHob = true;
    // The reset request is consumed by this load; the SMM instance must not repeat it.
    fe.nvramHob = const_cast<UINT8 *>(hobData.data());
    const UINT32 flags = hob.modeFlags & ~kNvramModeResetToDefaults;
    std::memcpy(fe.nvramHob + 24, &flags, sizeof flags);
  }
  const QelFlash *flash = nullptr;
  if (haveHob) {
    QelFlash *located = nullptr;
    if (EFI_ERROR(fe.bs->LocateProtocol(&kQelFlashGuid, nullptr, reinterpret_cast<void **>(&located))) || located == nullptr) return EFI_NOT_FOUND;
    flash = located;
  }
  const EFI_STATUS status = NvramEngineLoad(fe.engine, &fe.platform.table, haveHob ? &hob : nullptr, flash);
  return EFI_ERROR(status) ? status : EFI_SUCCESS;
}

// A Setup of any size but the one this build defines resets every variable to the firmware's (the
// Secure Boot keys and state stay: they are no default of the firmware's).
void ApplySetupSizeRule(FrontEnd &fe) {
  UINTN size = 0;
  const EFI_STATUS status = GetVariable(fe.engine, u"Setup", &kSetupVariableGuid, nullptr, &size, nullptr);
  if ((status == EFI_BUFFER_TOO_SMALL || status == EFI_SUCCESS) && size != kSetupVariableSize)
    ReclaimStore(fe.engine, fe.engine.mainIndex, true, 0x02);
}

EFI_STATUS InitCommBuffer(FrontEnd &fe) {
  UINT64 storage = 0, remaining = 0, nvMaximum = 0, volatileMaximum = 0;
  EFI_STATUS status = QueryVariableInfoCore(fe.engine, 0x07, &storage, &remaining, &nvMaximum);
  if (!EFI_ERROR(status)) status = QueryVariableInfoCore(fe.engine, 0x06, &storage, &remaining, &volatileMaximum);
  if (EFI_ERROR(status)) return status;
  return InitVariableCommBuffer(fe.comm, fe.bs, nvMaximum, volatileMaximum);
}

template <typename T>
EFI_STATUS AllocateZeroed(FrontEnd &fe, T *&out) {
  void *block = nullptr;
  const EFI_STATUS status = fe.bs->AllocatePool(EfiRuntimeServicesData, sizeof(T), &block);
  if (EFI_ERROR(status)) return status;
  std::memset(block, 0, sizeof(T));
  out = static_cast<T *>(block);
  return EFI_SUCCESS;
}

// The front end's own write path while it writes itself: the parameter check, the pre-hooks, the
// engine.
EFI_STATUS LocalSetVariable(FrontEnd &fe, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data) {
  EFI_STATUS status = CheckSetVariableParams(fe.engine, name, guid, attributes, dataSize, data);
  if (EFI_ERROR(status)) return status;
  status = RunSecureBootPreHooks(fe.secureBoot, name, guid, attributes, dataSize, data);
  if (status != EFI_UNSUPPORTED) return status;
  status = SetVariableAfterCheck(fe.engine, name, guid, attributes, dataSize, data);
  // A commit may have moved the records; SMM reads the descriptors when it starts.
  if (fe.sharedState) PublishFrontEndStores(*fe.sharedState, fe.engine.stores[fe.engine.mainIndex], fe.engine.stores[fe.engine.volatileIndex]);
  return status;
}

EFI_STATUS WriteMailBox(FrontEnd &fe) {
  EFI_STATUS status = AllocateZeroed(fe, fe.sharedState);
  if (!EFI_ERROR(status)) status = AllocateZeroed(fe, fe.sync);
  if (EFI_ERROR(status)) return status;
  PublishFrontEndStores(*fe.sharedState, fe.engine.stores[fe.engine.mainIndex], fe.engine.stores[fe.engine.volatileIndex]);
  NvramMailBox box{};
  box.EngineState = reinterpret_cast<uintptr_t>(fe.sharedState);
  box.SmmReadyCallback = reinterpret_cast<uintptr_t>(&SmmReadyCallback);
  box.SyncWord = reinterpret_cast<uintptr_t>(fe.sync);
  SectionGuard guard(fe);
  if (EFI_ERROR(guard.Status())) return guard.Status();
  status = LocalSetVariable(fe, kNvramMailBoxName, &kNvramSmmCommGuid, kNvramMailBoxAttributes, sizeof box, &box);
  if (EFI_ERROR(status)) {
    LocalSetVariable(fe, kNvramMailBoxName, &kNvramSmmCommGuid, 0, 0, nullptr);
    status = LocalSetVariable(fe, kNvramMailBoxName, &kNvramSmmCommGuid, kNvramMailBoxAttributes, sizeof box, &box);
  }
  return status;
}

// Byte 129 lies past the fixed boot order's own 129 bytes: only a longer value can set it.
bool LegacyBootMayHappen() {
  UINT8 priorities[kFixedBootPrioritiesSize] = {};
  UINTN size = sizeof priorities;
  const EFI_STATUS status = VarFrontGetVariable(u"FixedBootPriorities", &kFixedBootOrderGuid, nullptr, &size, priorities);
  return EFI_ERROR(status) || priorities[kFixedBootPrioritiesLegacyByte] == 0;
}

// Puts nothing of the driver back that an unloaded image would leave dangling.
void UndoEntry(FrontEnd &fe) {
  EFI_BOOT_SERVICES *bs = fe.bs;
  if (fe.tookReadSlots || fe.tookWriteSlot) {
    if (fe.tookReadSlots) {
      fe.rt->GetVariable = fe.savedSlots.GetVariable;
      fe.rt->GetNextVariableName = fe.savedSlots.GetNextVariableName;
      fe.rt->QueryVariableInfo = fe.savedSlots.QueryVariableInfo;
    }
    if (fe.tookWriteSlot) fe.rt->SetVariable = fe.savedSlots.SetVariable;
    SetCrc(fe);
  }
  if (fe.variableHandle != nullptr) {
    bs->UninstallProtocolInterface(fe.variableHandle, &kEfiVariableWriteArchProtocolGuid, nullptr);
    bs->UninstallProtocolInterface(fe.variableHandle, &kEfiVariableArchProtocolGuid, nullptr);
  }
  CloseFrontEndEvents(fe);
  FrontEndGuardsStop(fe);
  SecureBootStop(fe.secureBoot);
  NvramEngineRelease(fe.engine);
  if (fe.comm.buffer != nullptr) bs->FreePool(fe.comm.buffer);
  if (fe.sharedState != nullptr) bs->FreePool(fe.sharedState);
  if (fe.sync != nullptr) bs->FreePool(fe.sync);
  if (fe.defaultsFile != nullptr) bs->FreePool(fe.defaultsFile);
  fe = FrontEnd{};
}

EFI_STATUS Fail(FrontEnd &fe, EFI_STATUS status) {
  UndoEntry(fe);
  return status;
}

}  // namespace

FrontEnd &State() {
  static FrontEnd state;
  return state;
}

SectionConditions CurrentConditions(const FrontEnd &fe) {
  SectionConditions c;
  c.smmReady = fe.smmReady;
  c.hpetToStop = !fe.atRuntime && !fe.smmExitBootServicesSeen;
  return c;
}

SectionGuard::SectionGuard(FrontEnd &fe) : fe_(fe), status_(EnterCriticalSection(fe.section, CurrentConditions(fe))) {}

SectionGuard::~SectionGuard() {
  if (EFI_ERROR(status_)) return;
  SendPendingEvents(fe_);
  LeaveCriticalSection(fe_.section);
}

void SyncWithSmm(FrontEnd &fe) {
  if (fe.sync == nullptr || fe.smmOwnsStore) return;
  if (fe.smmReady && LoadSyncByte(fe.sync, 0) != 0) {
    fe.smmOwnsStore = true;
    return;
  }
  // Taken in also before SMM is ready: an adoption that failed after SMM rewrote the copies must
  // not leave the descriptors describing images that are no longer there.
  const UINT8 rewritten = LoadSyncByte(fe.sync, 1);
  if (rewritten == 0) return;
  NvramEngine &engine = fe.engine;
  // SMM's writes mostly add records at a store's end: the descriptor walks on over those and the
  // name cache takes one node each, so a write costs what it added. An image SMM laid anew, or
  // additions that cannot be taken in one by one, are walked and indexed from the start.
  const bool volatileRelaid = (rewritten & kSyncVolatileRewritten) &&
                              ((rewritten & kSyncVolatileRelaid) || !TakeInAppendedRecords(engine, engine.volatileIndex));
  const bool mainRelaid = (rewritten & kSyncMainRewritten) &&
                          ((rewritten & kSyncMainRelaid) || !TakeInAppendedRecords(engine, engine.mainIndex));
  if (volatileRelaid) RescanStore(engine.stores[engine.volatileIndex]);
  if (mainRelaid) {
    RescanStore(engine.stores[engine.mainIndex]);
    RebuildStoreList(engine);  // the nested defaults stores again, the enumeration from the start
  }
  StoreSyncByte(fe.sync, 1, 0);
  // The store list's rebuild indexed every store already; a new volatile image alone moves only
  // its own nodes.
  if (volatileRelaid && !mainRelaid) ReindexVolatileStore(engine);
  if (fe.sharedState) PublishFrontEndStores(*fe.sharedState, engine.stores[engine.mainIndex], engine.stores[engine.volatileIndex]);
}

EFI_STATUS EFIAPI VarFrontGetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data) {
  FrontEnd &fe = State();
  SectionGuard guard(fe);
  if (EFI_ERROR(guard.Status())) return guard.Status();
  EFI_STATUS status = ReadFromCopies(
      fe, [&] { return GetVariable(fe.engine, name, guid, attributes, dataSize, data); },
      [&] { return SendGetVariable(fe.comm, name, guid, attributes, dataSize, data); });
  if (status == EFI_NOT_FOUND && !fe.variableHob.empty()) status = GetHobVariable(fe.variableHob, name, *guid, attributes, dataSize, data);
  return status;
}

EFI_STATUS EFIAPI VarFrontGetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  FrontEnd &fe = State();
  SectionGuard guard(fe);
  if (EFI_ERROR(guard.Status())) return guard.Status();
  return ReadFromCopies(
      fe, [&] { return GetNextVariableName(fe.engine, nameSize, name, guid); },
      [&] { return SendGetNextVariableName(fe.comm, nameSize, name, guid); });
}

EFI_STATUS EFIAPI VarFrontSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data) {
  FrontEnd &fe = State();
  SectionGuard guard(fe);
  if (EFI_ERROR(guard.Status())) return guard.Status();
  SyncWithSmm(fe);
  // SMM checks what it is sent; the sender checks only what it copies.
  if (fe.smmReady) {
    const EFI_STATUS status = SendSetVariable(fe.comm, name, guid, attributes, dataSize, data);
    // What SMM did to the variable is in the copies now: taken in at once, and a record it deleted
    // no longer names the variable (taking in what was added cannot see a delete).
    if (!EFI_ERROR(status) && name != nullptr && guid != nullptr) {
      // SMM copied nothing into the images (a write of the data the variable holds): nothing in
      // them was deleted either, and the cache stands as it is.
      const bool mirrored = fe.sync == nullptr || LoadSyncByte(fe.sync, 1) != 0;
      SyncWithSmm(fe);
      if (mirrored && !fe.smmOwnsStore) CacheForgetDeleted(fe.engine, NameOf(name), *guid);
    }
    return status;
  }
  return LocalSetVariable(fe, name, guid, attributes, dataSize, data);
}

EFI_STATUS EFIAPI VarFrontQueryVariableInfo(UINT32 attributes, UINT64 *maximumStorage, UINT64 *remaining, UINT64 *maximumVariable) {
  FrontEnd &fe = State();
  if ((attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) && fe.countAuthUnsupported) return EFI_UNSUPPORTED;
  // Inside the section like every other entry: the engine's answer takes a scratch buffer and the
  // SMM answer the one communication buffer, both of which a call in progress may be using.
  SectionGuard guard(fe);
  if (EFI_ERROR(guard.Status())) return guard.Status();
  return ReadFromCopies(
      fe, [&] { return QueryVariableInfoCore(fe.engine, attributes, maximumStorage, remaining, maximumVariable); },
      [&] { return SendQueryVariableInfo(fe.comm, attributes, maximumStorage, remaining, maximumVariable); });
}

namespace {

EFI_STATUS EFIAPI RegisterStatusHandler(void *context) {
  FrontEnd &fe = *static_cast<FrontEnd *>(context);
  EfiRscHandler *handler = nullptr;
  EFI_STATUS status = fe.bs->LocateProtocol(&kEfiRscHandlerGuid, nullptr, reinterpret_cast<void **>(&handler));
  if (EFI_ERROR(status) || handler == nullptr) return EFI_NOT_FOUND;
  status = handler->Register(FrontEndStatusCodeHandler, TPL_CALLBACK);
  if (EFI_ERROR(status)) return status;
  fe.rscHandler = handler;
  fe.statusHandlerRegistered = true;
  return EFI_SUCCESS;
}

void EFIAPI SwitchToSmmMode(void *context) {
  FrontEnd &fe = *static_cast<FrontEnd *>(context);
  FrontEndInstallSmmProtocols(fe);
  fe.smmReady = true;
  fe.variableHob = {};
}

}  // namespace

EFI_STATUS EFIAPI SmmReadyCallback(void *, void *, void *, void *) {
  FrontEnd &fe = State();
  SmmReadyHooks hooks;
  hooks.context = &fe;
  hooks.RegisterStatusCodeHandler = RegisterStatusHandler;
  hooks.SwitchToSmmMode = SwitchToSmmMode;
  return SmmReadyCallbackCore(fe.comm, fe.bs, hooks);
}

EFI_STATUS EFIAPI FrontEndStatusCodeHandler(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID *,
                                            const EFI_STATUS_CODE_DATA *) {
  if ((type & EFI_STATUS_CODE_TYPE_MASK) != EFI_PROGRESS_CODE || value != kPlatformProgressForSmm) return EFI_UNSUPPORTED;
  FrontEnd &fe = State();
  if (fe.statusHandlerRegistered && fe.rscHandler != nullptr) {
    fe.rscHandler->Unregister(FrontEndStatusCodeHandler);
    fe.statusHandlerRegistered = false;
  }
  fe.pendingPlatformProgress = true;
  SectionGuard guard(fe);  // sends it now, or the call that holds the section does as it leaves
  return EFI_SUCCESS;
}

EFI_STATUS VarFrontEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  FrontEnd &fe = State();
  fe = FrontEnd{};
  fe.imageHandle = imageHandle;
  fe.st = systemTable;
  fe.bs = systemTable->BootServices;
  fe.rt = systemTable->RuntimeServices;
  fe.platform.owner = &fe;
  fe.platform.table = NvramPlatform{FrontAllocate, FrontFree, FrontReport, FrontConvert, nullptr, nullptr, FrontReadDefaults, NvramConsoleNotice};
  FrontEndVarCheckStart(fe);
  StatusCodeLibInit();

  EFI_STATUS status = RegisterFrontEndEvents(fe);
  if (EFI_ERROR(status)) return Fail(fe, status);
  ReportStatusCode(EFI_PROGRESS_CODE, kFrontEndProgressStart);

  // Count-based authenticated writes are gone from UEFI 2.70 on.
  fe.countAuthUnsupported = systemTable->Hdr.Revision >= kSystemTableRevision270;

  // The EDK II variable store of the pre-DXE phase, authenticated form first.
  fe.variableHob = GuidHobData(gST, kEfiAuthenticatedVariableGuid);
  if (fe.variableHob.empty()) fe.variableHob = GuidHobData(gST, kEfiVariableGuid);

  InitCriticalSection(fe.section, &fe.sectionObject, ReadStopHpetSetting(fe));

  status = InitVariableStores(fe);
  if (EFI_ERROR(status)) return Fail(fe, status);

  // The Setup size rule, read with the engine itself.
  ApplySetupSizeRule(fe);

  status = InitCommBuffer(fe);
  if (EFI_ERROR(status)) return Fail(fe, status);

  // NvramMailBox, for the SMM instance.
  status = WriteMailBox(fe);
  if (EFI_ERROR(status)) return Fail(fe, status);

  // A legacy boot ends boot time as ExitBootServices does, unless byte 129 says otherwise.
  if (LegacyBootMayHappen()) {
    status = RegisterLegacyBootNotify(fe);
    if (EFI_ERROR(status)) return Fail(fe, status);
  }

  status = RegisterReadyToLockNotify(fe);
  if (EFI_ERROR(status)) return Fail(fe, status);

  fe.savedSlots = *fe.rt;
  fe.rt->GetNextVariableName = VarFrontGetNextVariableName;
  fe.rt->GetVariable = VarFrontGetVariable;
  fe.rt->QueryVariableInfo = VarFrontQueryVariableInfo;
  fe.tookReadSlots = true;
  SetCrc(fe);
  status = fe.bs->InstallProtocolInterface(&fe.variableHandle, &kEfiVariableArchProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  if (EFI_ERROR(status)) {
    fe.variableHandle = nullptr;
    return Fail(fe, status);
  }

  status = FrontEndSecureBootStart(fe);
  if (EFI_ERROR(status)) return Fail(fe, status);

  fe.rt->SetVariable = VarFrontSetVariable;
  fe.tookWriteSlot = true;
  SetCrc(fe);
  status = fe.bs->InstallProtocolInterface(&fe.variableHandle, &kEfiVariableWriteArchProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  if (EFI_ERROR(status)) return Fail(fe, status);
  status = FrontEndMonotonicCounterStart(fe);
  if (EFI_ERROR(status)) return Fail(fe, status);

  // The defaults file was only needed by the start.
  if (fe.defaultsFile != nullptr) {
    fe.bs->FreePool(fe.defaultsFile);
    fe.defaultsFile = nullptr;
    fe.defaultsFileSize = 0;
  }
  return EFI_SUCCESS;
}

}  // namespace variables
