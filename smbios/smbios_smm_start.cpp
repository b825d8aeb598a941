// SmbiosSmm's start: where it finds variables and the buffer check, WriteOnceStatus, the address
// variables of an earlier boot, the view at the SMM lock, and the four software SMIs.
#include "lib/uefi_lib.h"
#include "smbios/dmi_edits.h"
#include "smbios/smbios_smm.h"
#include "uefi/smbios.h"

namespace smbios {

namespace {

constexpr UINT8 kPnpSmis[] = {kPnpGetInformationSmi, kPnpGetStructureSmi, kPnpSetStructureSmi, kPnpExtendedSmi};

EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID *, void *, EFI_HANDLE) {
  // What the platform's firmware published this boot; nothing outside it has run yet.
  TakeTableView(SmmState());
  return EFI_SUCCESS;
}

void *SmmConfigurationTable(EFI_SMM_SYSTEM_TABLE2 *smst, const EFI_GUID &guid) {
  for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i)
    if (smst->SmmConfigurationTable[i].VendorGuid == guid) return smst->SmmConfigurationTable[i].VendorTable;
  return nullptr;
}

void Unregister(SmbiosSmm &s, EFI_SMM_SW_DISPATCH2_PROTOCOL *dispatch) {
  for (EFI_HANDLE &handle : s.swHandles) {
    if (handle != nullptr) dispatch->UnRegister(dispatch, handle);
    handle = nullptr;
  }
}

}  // namespace

SmbiosSmm &SmmState() {
  static SmbiosSmm state;
  return state;
}

EFI_STATUS SmbiosSmmEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *systemTable) {
  SmbiosSmm &s = SmmState();
  s = SmbiosSmm{};
  s.smst = gSmst;
  if (s.smst == nullptr || systemTable == nullptr) return EFI_UNSUPPORTED;
  s.rt = static_cast<EFI_RUNTIME_SERVICES *>(SmmConfigurationTable(s.smst, kSmmRuntimeServicesTableGuid));
  if (s.rt == nullptr) s.rt = systemTable->RuntimeServices;
  void *interface = nullptr;
  EFI_STATUS status = s.smst->SmmLocateProtocol(&kSmmBufferCheckGuid, nullptr, &interface);
  if (EFI_ERROR(status) || interface == nullptr) return EFI_NOT_FOUND;
  s.check = static_cast<const SmmBufferCheck *>(interface);

  CreateWriteOnceStatus(s.rt);
  // Before the end of DXE no table of this boot is published: whatever the address variables hold
  // describes an earlier boot's memory, and must never become the view.
  void *marker = nullptr;
  if (EFI_ERROR(s.smst->SmmLocateProtocol(&kEfiSmmEndOfDxeProtocolGuid, nullptr, &marker)))
    for (const CHAR16 *name : {kSmbiosEntryPointTableName, kSmbiosEntryPointTableF000Name, kSmbiosV3EntryPointTableName, kSmbiosScratchBufferName,
                               kMaximumTableSizeName})
      s.rt->SetVariable(name, &kSmbiosVariableGuid, 0, 0, nullptr);
  status = s.smst->SmmRegisterProtocolNotify(&kEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock, &s.readyToLockRegistration);
  if (EFI_ERROR(status)) return status;

  status = s.smst->SmmLocateProtocol(&kEfiSmmSwDispatch2ProtocolGuid, nullptr, &interface);
  if (EFI_ERROR(status) || interface == nullptr) {
    s.smst->SmmRegisterProtocolNotify(&kEfiSmmReadyToLockProtocolGuid, nullptr, &s.readyToLockRegistration);
    return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  }
  auto *dispatch = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL *>(interface);
  for (UINTN i = 0; i < sizeof kPnpSmis; ++i) {
    EFI_SMM_SW_REGISTER_CONTEXT context{kPnpSmis[i]};
    status = dispatch->Register(dispatch, SmbiosSwSmiHandler, &context, &s.swHandles[i]);
    if (EFI_ERROR(status)) {
      s.swHandles[i] = nullptr;
      Unregister(s, dispatch);
      s.smst->SmmRegisterProtocolNotify(&kEfiSmmReadyToLockProtocolGuid, nullptr, &s.readyToLockRegistration);
      return status;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace smbios
