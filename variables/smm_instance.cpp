// SmmVarEntry: the SMM variable instance's start, in order.
#include "variables/smm_instance.h"

#include <cstring>

#include "statuscode/lib/report_status_code_lib.h"
#include "support/support.h"
#include "uefi/dxe_services.h"
#include "uefi/hob.h"
#include "uefi/protocol/flash.h"
#include "uefi/variable.h"
#include "variables/defaults_volume.h"
#include "variables/secure_boot.h"
#include "variables/nvar_flash_ops.h"
#include "variables/variable_hob.h"

namespace variables {

namespace {

SmmInstance &Owner(NvramPlatform *self) { return *reinterpret_cast<SmmInstancePlatform *>(self)->owner; }

// Store images and scratch live in SMRAM pages.
EFI_STATUS EFIAPI SmmAllocate(NvramPlatform *self, UINTN size, void **buffer) {
  SmmInstance &s = Owner(self);
  EFI_PHYSICAL_ADDRESS at = 0;
  const EFI_STATUS status = s.smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, EFI_SIZE_TO_PAGES(size), &at);
  if (EFI_ERROR(status)) return status;
  *buffer = reinterpret_cast<void *>(static_cast<uintptr_t>(at));
  return EFI_SUCCESS;
}

void EFIAPI SmmFree(NvramPlatform *self, void *buffer, UINTN size) {
  if (buffer != nullptr) Owner(self).smst->SmmFreePages(reinterpret_cast<uintptr_t>(buffer), EFI_SIZE_TO_PAGES(size));
}

void EFIAPI SmmReport(NvramPlatform *, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) { ReportStatusCode(type, value); }

// The firmware volumes belong to DXE: they are asked only while the entry runs.
EFI_STATUS EFIAPI SmmReadDefaults(NvramPlatform *self, const UINT8 **image, UINTN *size) {
  SmmInstance &s = Owner(self);
  if (!s.inEntry || s.st == nullptr) return EFI_NOT_FOUND;
  if (s.defaultsFile == nullptr) {
    const EFI_STATUS status = ReadDefaultsFromVolumes(s.st->BootServices, &s.defaultsFile, &s.defaultsFileSize);
    if (EFI_ERROR(status)) return status;
  }
  *image = static_cast<const UINT8 *>(s.defaultsFile);
  *size = s.defaultsFileSize;
  return EFI_SUCCESS;
}

void *SmmConfigurationTable(EFI_SMM_SYSTEM_TABLE2 *smst, const EFI_GUID &guid) {
  for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i)
    if (smst->SmmConfigurationTable[i].VendorGuid == guid) return smst->SmmConfigurationTable[i].VendorTable;
  return nullptr;
}

// The GCD descriptor that covers both areas, or nothing: ReplaceNvramImage accepts new areas only
// inside it.
void FindFlashRange(SmmInstance &s, const NvramHobData &hob) {
  s.flashBase = s.flashLength = 0;
  DXE_SERVICES *ds = nullptr;
  if (EFI_ERROR(support::GetDxeServicesTable(&ds)) || ds == nullptr) return;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  if (EFI_ERROR(ds->GetMemorySpaceDescriptor(hob.mainAddress, &d))) return;
  auto covers = [&](UINT64 at) { return at >= d.BaseAddress && at - d.BaseAddress <= d.Length && hob.areaSize <= d.Length - (at - d.BaseAddress); };
  if (!covers(hob.mainAddress) || (hob.backupAddress != 0 && !covers(hob.backupAddress))) return;
  s.flashBase = d.BaseAddress;
  s.flashLength = d.Length;
}

// InitVariableStores as the front end runs it, with SMRAM for memory and SmmFlashAccess for flash.
EFI_STATUS InitSmmStores(SmmInstance &s) {
  NvramHobData hob;
  const std::span<const UINT8> hobData = GuidHobData(s.st, kNvramHobGuid);
  const bool haveHob = !hobData.empty() && !EFI_ERROR(ParseNvramHobData(hobData, hob));
  QelFlash *flash = nullptr;
  if (haveHob) {
    SmmFlashAccess *service = nullptr;
    if (EFI_ERROR(s.smst->SmmLocateProtocol(&kSmmFlashAccessGuid, nullptr, reinterpret_cast<void **>(&service)))) service = nullptr;
    EFI_STATUS status = SmmFlashTable(service, &flash);
    if (EFI_ERROR(status)) return status;
    FindFlashRange(s, hob);
  }
  const EFI_STATUS status = NvramEngineLoad(s.engine, &s.platform.table, haveHob ? &hob : nullptr, flash);
  // SMRAM holds the name cache for good: run-time writes use it as boot-time ones do.
  s.engine.cacheAtRuntime = true;
  return EFI_ERROR(status) ? status : EFI_SUCCESS;
}

// The front end asked for its main image to be committed: it is copied into SMRAM first, so the
// front end's memory cannot change under the commit.
EFI_STATUS CommitFrontEndImage(SmmInstance &s, bool eraseSpare) {
  NvarStore &main = s.engine.stores[s.engine.mainIndex];
  if (s.frontEnd.stores.mainSize != main.Size) return EFI_INVALID_PARAMETER;
  ScratchPool &pool = s.engine.scratch;
  UINT8 *copy = ScratchTake(pool, main.Size);
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memcpy(copy, reinterpret_cast<const void *>(static_cast<uintptr_t>(s.frontEnd.stores.mainBegin)), main.Size);
  NvarStore image;
  InitStore(image, copy, main.Size, s.frontEnd.stores.mainHeaderSize, main.Kind, &s.engine.memoryAccess.ops);
  const EFI_STATUS status = CommitStoreImage(s.engine, s.engine.mainIndex, image, eraseSpare);
  ScratchRelease(pool, copy);
  return status;
}

// The front end's volatile store (and, memory-only, its main store) into SMRAM.
EFI_STATUS AdoptFrontEndImages(SmmInstance &s) {
  NvramEngine &engine = s.engine;
  NvarStore &vol = engine.stores[engine.volatileIndex];
  if (s.frontEnd.stores.volatileSize != vol.Size) return EFI_INVALID_PARAMETER;
  std::memcpy(vol.Begin, reinterpret_cast<const void *>(static_cast<uintptr_t>(s.frontEnd.stores.volatileBegin)), vol.Size);
  RescanStore(vol);
  if (engine.modeFlags & kNvramModeMemoryOnly) {
    NvarStore &main = engine.stores[engine.mainIndex];
    if (s.frontEnd.stores.mainSize != main.Size) return EFI_INVALID_PARAMETER;
    std::memcpy(main.Begin, reinterpret_cast<const void *>(static_cast<uintptr_t>(s.frontEnd.stores.mainBegin)), main.Size);
    RescanStore(main);
    RebuildStoreList(engine);
  } else {
    // Only the volatile image came in: the main store's nodes stand.
    ReindexVolatileStore(engine);
  }
  return EFI_SUCCESS;
}

// What the communication handler calls: the instance it was given, straight to the engine and the
// one write path.
SmmInstance &Instance(void *context) { return *static_cast<SmmInstance *>(context); }
EFI_STATUS EFIAPI BackendGet(void *context, const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data) {
  return GetVariable(Instance(context).engine, name, guid, attributes, dataSize, data);
}
EFI_STATUS EFIAPI BackendNext(void *context, UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  return GetNextVariableName(Instance(context).engine, nameSize, name, guid);
}
EFI_STATUS EFIAPI BackendSet(void *context, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data) {
  return SmmWriteVariable(Instance(context), SmmWriter::Caller, name, guid, attributes, dataSize, data);
}
EFI_STATUS EFIAPI BackendQuery(void *context, UINT32 attributes, UINT64 *maximumStorage, UINT64 *remaining, UINT64 *maximumVariable) {
  return QueryVariableInfoCore(Instance(context).engine, attributes, maximumStorage, remaining, maximumVariable);
}
EFI_STATUS EFIAPI BackendLock(void *context, const CHAR16 *name, const EFI_GUID *guid) { return SmmRequestToLock(Instance(context), name, guid); }
EFI_STATUS EFIAPI BackendPropertySet(void *context, const CHAR16 *name, const EFI_GUID *guid, const VarCheckVariableProperty *property) {
  return SmmVariablePropertySet(Instance(context), name, guid, property);
}
EFI_STATUS EFIAPI BackendPropertyGet(void *context, const CHAR16 *name, const EFI_GUID *guid, VarCheckVariableProperty *property) {
  return SmmVariablePropertyGet(Instance(context), name, guid, property);
}
// The handler has set comm.atRuntime already.
void EFIAPI BackendExitBootServices(void *context) { NvramExitBootServices(Instance(context).engine); }
void EFIAPI BackendEndOfDxe(void *context) { SmmVarCheckEndOfDxe(Instance(context)); }

EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID *, void *, EFI_HANDLE) {
  SmmInstance &s = SmmState();
  s.comm.readyToLock = true;
  // The lock comes after the end of DXE, whether or not the Secure Boot start-up heard of it.
  NvramEndOfDxe(s.engine);
  SmmReadyToLockWork(s);
  return EFI_SUCCESS;
}

EFI_STATUS InstallInterfaces(SmmInstance &s) {
  s.smmVariable = EFI_SMM_VARIABLE_PROTOCOL{SmmGetVariable, SmmGetNextVariableName, SmmSetVariable, SmmQueryVariableInfo};
  s.nvramUpdate = QelSmmNvramUpdate{MigrateNvramImage, ReplaceNvramImage};
  EFI_STATUS status = s.smst->SmmInstallProtocolInterface(&s.protocolHandle, &kEfiSmmVariableProtocolGuid, EFI_NATIVE_INTERFACE, &s.smmVariable);
  if (EFI_ERROR(status)) return status;
  s.installedSmmVariable = true;
  status = s.smst->SmmInstallProtocolInterface(&s.protocolHandle, &kQelSmmNvramUpdateGuid, EFI_NATIVE_INTERFACE, &s.nvramUpdate);
  if (EFI_ERROR(status)) return status;
  s.installedNvramUpdate = true;
  return SmmInstallCheckAndPolicy(s);
}

void ReplaceSmmRuntimeSlots(SmmInstance &s) {
  if (s.smmRuntime == nullptr) return;
  s.savedSmmSlots = *s.smmRuntime;
  s.smmRuntime->GetVariable = SmmGetVariable;
  s.smmRuntime->GetNextVariableName = SmmGetNextVariableName;
  s.smmRuntime->SetVariable = SmmServicesSetVariable;
  s.smmRuntime->QueryVariableInfo = SmmQueryVariableInfo;
  s.tookSmmSlots = true;
}

void ReleaseEntryResources(SmmInstance &s) {
  if (s.defaultsFile != nullptr && s.st != nullptr) s.st->BootServices->FreePool(s.defaultsFile);
  s.defaultsFile = nullptr;
  s.defaultsFileSize = 0;
  s.variableHob = {};
  s.inEntry = false;
}

// Nothing of the instance stays reachable from outside once its image is gone; the front end's
// copies are brought up to what this entry already wrote, so the front end goes on from the truth.
EFI_STATUS Fail(SmmInstance &s, EFI_STATUS status) {
  if (s.captured) MirrorToDxe(s, true, true);
  if (s.tookSmmSlots) {
    s.smmRuntime->GetVariable = s.savedSmmSlots.GetVariable;
    s.smmRuntime->GetNextVariableName = s.savedSmmSlots.GetNextVariableName;
    s.smmRuntime->SetVariable = s.savedSmmSlots.SetVariable;
    s.smmRuntime->QueryVariableInfo = s.savedSmmSlots.QueryVariableInfo;
  }
  if (s.servicesHandle != nullptr) s.smst->SmmUninstallProtocolInterface(s.servicesHandle, &kNvramSmmCommGuid, &s.nvramServices);
  SmmUninstallCheckAndPolicy(s);
  if (s.installedNvramUpdate) s.smst->SmmUninstallProtocolInterface(s.protocolHandle, &kQelSmmNvramUpdateGuid, &s.nvramUpdate);
  if (s.installedSmmVariable) s.smst->SmmUninstallProtocolInterface(s.protocolHandle, &kEfiSmmVariableProtocolGuid, &s.smmVariable);
  if (s.readyToLockRegistration != nullptr) s.smst->SmmRegisterProtocolNotify(&kEfiSmmReadyToLockProtocolGuid, nullptr, &s.readyToLockRegistration);
  if (s.handlerHandle != nullptr) s.smst->SmiHandlerUnRegister(s.handlerHandle);
  SmmSecureBootStop(s);
  ReleaseEntryResources(s);
  NvramEngineRelease(s.engine);
  if (s.comm.scratch != nullptr) s.smst->SmmFreePool(s.comm.scratch);
  s = SmmInstance{};
  return status;
}

}  // namespace

SmmInstance &SmmState() {
  static SmmInstance state;
  return state;
}

EFI_STATUS SmmVarEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable, EFI_SMM_SYSTEM_TABLE2 *smst) {
  SmmInstance &s = SmmState();
  s = SmmInstance{};
  s.imageHandle = imageHandle;
  s.st = systemTable;
  s.smst = smst;
  s.comm.smst = smst;
  s.inEntry = true;
  s.platform.owner = &s;
  s.platform.table = NvramPlatform{SmmAllocate, SmmFree, SmmReport, nullptr, nullptr, nullptr, SmmReadDefaults, NvramConsoleNotice};
  if (systemTable == nullptr || smst == nullptr) return Fail(s, EFI_INVALID_PARAMETER);
  StatusCodeLibInit();

  // The SMM copy of the run-time table, whose variable entries become ours at the end.
  s.smmRuntime = static_cast<EFI_RUNTIME_SERVICES *>(SmmConfigurationTable(smst, kSmmRuntimeServicesTableGuid));

  // NvramMailBox, read through the front end.
  UINT8 box[sizeof(NvramMailBox)] = {};
  UINTN size = sizeof box;
  UINT32 attributes = 0;
  EFI_STATUS status = systemTable->RuntimeServices->GetVariable(kNvramMailBoxName, &kNvramSmmCommGuid, &attributes, &size, box);
  if (EFI_ERROR(status)) return Fail(s, status);
  NvramMailBoxInfo mailbox;
  status = ReadNvramMailBox(std::span<const UINT8>(box, size), mailbox);
  if (EFI_ERROR(status)) return Fail(s, status);
  void *check = nullptr;
  if (EFI_ERROR(smst->SmmLocateProtocol(&kSmmBufferCheckGuid, nullptr, &check)) || check == nullptr) return Fail(s, EFI_NOT_FOUND);
  s.comm.bufferCheck = static_cast<const SmmBufferCheck *>(check);

  // The stores, again, in SMRAM.
  status = InitSmmStores(s);
  if (EFI_ERROR(status)) return Fail(s, status);

  // The front end's images and sync block, captured once and only when SMM may write there.
  status = ReadFrontEndStores(mailbox.engineState, s.comm.bufferCheck, s.frontEnd.stores);
  if (EFI_ERROR(status)) return Fail(s, status);
  if (EFI_ERROR(s.comm.bufferCheck->CheckMemoryBuffer(mailbox.syncWord, kSyncBlockSize))) return Fail(s, EFI_ACCESS_DENIED);
  s.frontEnd.sync = reinterpret_cast<NvramSyncBlock *>(static_cast<uintptr_t>(mailbox.syncWord));
  s.captured = true;

  // A front end that did not write flash itself hands its main image over to commit.
  if (mailbox.flush) {
    status = CommitFrontEndImage(s, mailbox.eraseSpare);
    if (EFI_ERROR(status)) return Fail(s, status);
  }

  // The volatile variables written before SMM started (and a memory-only main store).
  status = AdoptFrontEndImages(s);
  if (EFI_ERROR(status)) return Fail(s, status);

  // The mailbox has served.
  SmmWriteVariable(s, SmmWriter::Instance, kNvramMailBoxName, &kNvramSmmCommGuid, 0, 0, nullptr);

  SmmGuardsStart(s);
  // Its failure leaves the entry going: variables without Secure Boot are still variables.
  SmmSecureBootStart(s);
  const UINT16 hwErrRecSupport = 1;
  SmmWriteVariable(s, SmmWriter::Instance, u"HwErrRecSupport", &kEfiGlobalVariableGuid, 0x07, sizeof hwErrRecSupport, &hwErrRecSupport);
  if (!s.comm.readyToLock) {
    SmmRequestToLock(s, u"HwErrRecSupport", &kEfiGlobalVariableGuid);
    SmmRequestToLock(s, kPeiVarStrName, &kNvramKeepOnReclaimGuid);
  }
  s.backend = SmmVariableBackend{&s, BackendGet, BackendNext, BackendSet, BackendQuery, BackendLock, BackendPropertySet, BackendPropertyGet, BackendExitBootServices, BackendEndOfDxe};
  s.comm.backend = &s.backend;
  status = smst->SmiHandlerRegister(SmmInstanceVariableHandler, &kNvramSmmCommGuid, &s.handlerHandle);
  if (EFI_ERROR(status)) {
    s.handlerHandle = nullptr;
    return Fail(s, status);
  }
  status = smst->SmmRegisterProtocolNotify(&kEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock, &s.readyToLockRegistration);
  if (EFI_ERROR(status)) {
    s.readyToLockRegistration = nullptr;
    return Fail(s, status);
  }
  status = InstallInterfaces(s);
  if (EFI_ERROR(status)) return Fail(s, status);

  s.variableHob = GuidHobData(systemTable, kEfiAuthenticatedVariableGuid);
  if (s.variableHob.empty()) s.variableHob = GuidHobData(systemTable, kEfiVariableGuid);
  CommitPeiVariables(s);

  // The front end's copies, with everything written so far.
  MirrorToDxe(s, true, true);

  // The front end switches to SMM. Its last call into DXE: from here on nothing leaves SMRAM.
  const auto callback = reinterpret_cast<NvramSmmReadyCallback>(static_cast<uintptr_t>(mailbox.smmReadyCallback));
  status = callback(nullptr, nullptr, nullptr, nullptr);
  if (EFI_ERROR(status)) return Fail(s, status);

  ReplaceSmmRuntimeSlots(s);
  s.nvramServices = EFI_SMM_VARIABLE_PROTOCOL{SmmGetVariable, SmmGetNextVariableName, SmmServicesSetVariable, SmmQueryVariableInfo};
  // The front end already sends everything here, so nothing is undone any more: SMM drivers that
  // find no NvramSmmServices still have EfiSmmVariable and the SMM run-time table.
  if (EFI_ERROR(smst->SmmInstallProtocolInterface(&s.servicesHandle, &kNvramSmmCommGuid, EFI_NATIVE_INTERFACE, &s.nvramServices)))
    s.servicesHandle = nullptr;
  // The handler's copies, taken last: the stores' SMRAM comes first, and without this block every
  // request allocates its own, as a smaller SMRAM may have to.
  void *scratch = nullptr;
  if (!EFI_ERROR(smst->SmmAllocatePool(EfiRuntimeServicesData, kVariableRequestScratchSize, &scratch)) && scratch != nullptr) {
    s.comm.scratch = static_cast<UINT8 *>(scratch);
    s.comm.scratchSize = kVariableRequestScratchSize;
  }
  ReleaseEntryResources(s);
  s.st = nullptr;
  return EFI_SUCCESS;
}

}  // namespace variables
