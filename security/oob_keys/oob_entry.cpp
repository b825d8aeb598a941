// SecureBootOobKeysDxe's start: the crypto heap the list check parses certificates in, the private
// SystemAccess interface (located now, while it is offered), the services once the
// digital-signature service is there, and their withdrawal at ready to boot.
#include "crypto/crypto_heap.h"
#include "lib/base_lib.h"
#include "lib/debug.h"
#include "lib/hii_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "security/oob_files.h"
#include "security/oob_keys/oob_keys.h"
#include "support/support.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/digital_signature.h"
#include "uefi/protocol/loaded_image.h"

namespace security::oob {

// One function-local static shared by the entry, the event notifications and the form's
// configuration access. The hook, key protocol, device path and configuration access are installed
// by address from inside it, so it must stay in place while they are published.
OobKeyState &State() {
  static OobKeyState state;
  return state;
}

// Only the fields go back to their defaults: no event is closed and no interface uninstalled here.
void ResetState() { State() = OobKeyState{}; }

namespace {

// Once the boot is ready to start an operating system nothing may change the keys unsigned any
// more: the hook and the protocol go, and their members refuse callers that kept them.
void EFIAPI OnReadyToBoot(EFI_EVENT Event, void *) {
  OobKeyState &s = State();
  gBS->CloseEvent(Event);
  s.readyToBootEvent = nullptr;
  // Set before the uninstall, whose result is not looked at, so the refusal does not depend on it
  // succeeding.
  s.withdrawn = true;
  if (s.hookHandle != nullptr)
    gBS->UninstallMultipleProtocolInterfaces(s.hookHandle, &kHvxOobUpdatePlatformVariableGuid, &s.hook, &kHvxSecureKeyOobProtocolGuid,
                                             &s.keyProtocol, nullptr);
  s.hookHandle = nullptr;
}

void EFIAPI OnDigitalSignature(EFI_EVENT Event, void *) {
  void *service = nullptr;
  // A signal that comes while the service is still missing leaves the event open for the next one.
  if (EFI_ERROR(gBS->LocateProtocol(&kQelDigitalSignatureGuid, nullptr, &service))) return;
  gBS->CloseEvent(Event);
  State().signatureNotify = nullptr;
  InitOobKeyServices();
}

}  // namespace

void InitOobKeyServices() {
  OobKeyState &s = State();
  // Runs once, from the entry or from the notification. The flag is set before the work, so a step
  // that fails below is not tried again.
  if (s.servicesStarted) return;
  s.servicesStarted = true;
  // Before the hook is published, so a key left over from an interrupted replacement is back
  // before a new upload can replace it.
  RecoverPendingKey();
  s.hook.OobUpdateVariable = OobKeyFileHandler;
  s.keyProtocol.EnrollOobKey = EnrollOobKey;
  EFI_STATUS status = gBS->InstallMultipleProtocolInterfaces(&s.hookHandle, &kHvxOobUpdatePlatformVariableGuid, &s.hook,
                                                             &kHvxSecureKeyOobProtocolGuid, &s.keyProtocol, nullptr);
  // Without the hook there is nothing to withdraw, so neither the ready-to-boot event nor the form
  // is set up.
  if (EFI_ERROR(status)) {
    DEBUG((DEBUG_ERROR, "SecureBootOobKeys: the hook and protocol could not be installed: %r\n", status));
    s.hookHandle = nullptr;
    return;
  }
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &kEfiEventReadyToBootGuid, &s.readyToBootEvent);

  // From here on only the form is at stake: each early return leaves the hook and key protocol
  // installed.
  void *routing = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiHiiConfigRoutingProtocolGuid, nullptr, &routing))) return;
  // Node lengths are stored low byte first: the vendor node is 4 + 16 = 20 bytes, giving {20, 0},
  // and the end node is {4, 0}.
  s.devicePath.vendor.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}};
  s.devicePath.vendor.Guid = kHvxSecureBootOobFormsetGuid;
  s.devicePath.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  s.configAccess = {ExtractConfig, RouteConfig, Callback};
  // The handle is null on the way in, so the install creates a new one, which the package list is
  // then tied to.
  status = gBS->InstallMultipleProtocolInterfaces(&s.driverHandle, &kEfiDevicePathProtocolGuid, &s.devicePath, &kEfiHiiConfigAccessProtocolGuid,
                                                  &s.configAccess, nullptr);
  if (EFI_ERROR(status)) return;

  void *database = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiHiiDatabaseProtocolGuid, nullptr, &database))) return;
  PoolPtr<EFI_HII_PACKAGE_LIST_HEADER> list(BuildOobFormPackageList());
  if (!list) return;
  auto *db = static_cast<EFI_HII_DATABASE_PROTOCOL *>(database);
  if (EFI_ERROR(db->NewPackageList(db, list.Get(), s.driverHandle, &s.hiiHandle)) || s.hiiHandle == nullptr) {
    // A null handle is how RemoveOobForm knows there is no form to take out.
    s.hiiHandle = nullptr;
    return;
  }

  ZeroMem(s.config, sizeof(s.config));
  // Creates the variable whose size Callback checks. Without the non-volatile attribute it does
  // not outlast a reset.
  if (EFI_ERROR(gRT->SetVariable(kHvxSecureBootOobCfgName, &kHvxSecureBootOobFormsetGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(s.config), s.config)))
    return;
  WatchOobDataReady(RemoveOobForm, nullptr, &s.readyNotify);
}

EFI_STATUS SecureBootOobEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  OobKeyState &s = State();
  crypto::CryptoHeapConstruct(gBS->AllocatePool);
  void *access = nullptr;
  // When this fails the pointer stays null and the driver still loads.
  if (!EFI_ERROR(gBS->LocateProtocol(&kQelSystemAccessGuid, nullptr, &access))) s.systemAccess = static_cast<QelSystemAccess *>(access);
  else DEBUG((DEBUG_WARN, "SecureBootOobKeys: no SystemAccess interface; keys cannot be enrolled\n"));
  void *service = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&kQelDigitalSignatureGuid, nullptr, &service))) {
    InitOobKeyServices();
    return EFI_SUCCESS;
  }
  support::RegisterProtocolNotifyEvent(&kQelDigitalSignatureGuid, OnDigitalSignature, &s.signatureNotify, nullptr);
  return EFI_SUCCESS;
}

}  // namespace security::oob
