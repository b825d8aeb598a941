// HttpsBootCertDxe's start and its one state object.
#include "crypto/crypto_heap.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "netboot/https_boot_cert/https_boot_cert.h"
#include "security/oob_files.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/variable.h"

namespace netboot {

// The hook, access and device path members are installed as protocol interfaces by address, so the
// object has to stay in one place for as long as the image is loaded.
HttpsBootCertState &CertState() {
  static HttpsBootCertState state;
  return state;
}

// Overwrites the object in place. It uninstalls no protocol and closes no event; those handles are
// merely forgotten.
void ResetCertState() { CertState() = HttpsBootCertState{}; }

// A failed step ends the setup but still returns success, because an error would unload the image
// while interfaces already installed point into it. The hook therefore works even without a page.
EFI_STATUS EFIAPI HttpsBootCertEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  HttpsBootCertState &s = CertState();
  // Certificates are parsed in the crypto library's own heap; without it none is enrolled.
  crypto::CryptoHeapConstruct(gBS->AllocatePool);
  // Set before the install, since the hook can be called as soon as it is published.
  s.hook.OobUpdateVariable = OnOobCertWrite;
  if (EFI_ERROR(gBS->InstallProtocolInterface(&s.hookHandle, &kHvxOobUpdatePlatformVariableGuid, EFI_NATIVE_INTERFACE, &s.hook))) return EFI_SUCCESS;
  // A null routing makes ExtractConfig and RouteConfig answer EFI_NOT_READY.
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<void **>(&s.routing)))) s.routing = nullptr;

  s.devicePath.vendor.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}};
  s.devicePath.vendor.Guid = kHttpsBootCertFormsetGuid;
  s.devicePath.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};
  s.access = {HttpsBootCertExtractConfig, HttpsBootCertRouteConfig, HttpsBootCertCallback};
  if (EFI_ERROR(gBS->InstallProtocolInterface(&s.driverHandle, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, &s.devicePath))) return EFI_SUCCESS;
  if (EFI_ERROR(gBS->InstallProtocolInterface(&s.driverHandle, &kEfiHiiConfigAccessProtocolGuid, EFI_NATIVE_INTERFACE, &s.access))) {
    gBS->UninstallProtocolInterface(s.driverHandle, &kEfiDevicePathProtocolGuid, &s.devicePath);
    // Removing the last interface destroyed the handle, so the stale value is dropped.
    s.driverHandle = nullptr;
    return EFI_SUCCESS;
  }

  if (EFI_ERROR(gBS->LocateProtocol(&kEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<void **>(&s.database)))) {
    s.database = nullptr;
    return EFI_SUCCESS;
  }
  PoolPtr<EFI_HII_PACKAGE_LIST_HEADER> list(BuildHttpsBootCertPackageList());
  if (!list || EFI_ERROR(s.database->NewPackageList(s.database, list.Get(), s.driverHandle, &s.hiiHandle)) || s.hiiHandle == nullptr) {
    s.hiiHandle = nullptr;
    return EFI_SUCCESS;
  }

  // Zero is "Do Nothing", so no earlier choice carries over.
  ZeroMem(s.storage, sizeof(s.storage));
  gRT->SetVariable(kHvxHttpBootOobCfgName, &kHttpsBootCertFormsetGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(s.storage), s.storage);
  // Comes last so that RemoveCertForm finds hiiHandle already set.
  security::WatchOobDataReady(RemoveCertForm, nullptr, &s.dataReady);
  return EFI_SUCCESS;
}

}  // namespace netboot
