// Driver#### and SysPrep#### options, and the images held back until the end of DXE. Both are
// code from outside the platform firmware: the options run only where the load-option policy
// allows (with Secure Boot on, unless the boot mode forbids them), the deferred images once the
// platform is locked.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/debug.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/security.h"
#include "uefi/variable.h"

namespace boot {

namespace {

constexpr UINT32 kLoadOptionForceReconnect = 0x00000002;

enum class OptionKind { Driver, SysPrep };

bool PolicyAllowsOptions() {
  const UINT32 policy = State().loadOptionPolicy & 3;
  if (policy == kLoadOptionPolicyNever) return false;
  if (policy == kLoadOptionPolicySecureBootOnly) return IsSecureBootOn() != FALSE;
  return true;
}

bool StartsAs(OptionKind kind, EFI_MEMORY_TYPE codeType) {
  if (kind == OptionKind::Driver) return codeType == EfiBootServicesCode || codeType == EfiRuntimeServicesCode;
  return codeType == EfiLoaderCode;
}

// Runs the options of one order variable. *reconnect tells whether a started driver asked for
// every controller to be connected again.
void RunOptions(OptionKind kind, bool *reconnect) {
  *reconnect = false;
  const CHAR16 *orderName = kind == OptionKind::Driver ? u"DriverOrder" : u"SysPrepOrder";
  const CHAR16 *format = kind == OptionKind::Driver ? u"Driver%04X" : u"SysPrep%04X";
  void *orderBuffer = nullptr;
  UINTN orderSize = 0;
  if (EFI_ERROR(support::ReadVariableAlloc(orderName, &kEfiGlobalVariableGuid, nullptr, &orderSize, &orderBuffer))) {
    FreePool(orderBuffer);
    return;
  }
  PoolPtr<UINT8> order(static_cast<UINT8 *>(orderBuffer));
  // An odd last byte is no entry.
  for (UINTN at = 0; at + sizeof(UINT16) <= orderSize; at += sizeof(UINT16)) {
    const UINT16 number = ReadUnaligned16(order.Get() + at);
    CHAR16 name[16];
    UnicodeSPrint(name, sizeof(name), format, number);
    void *body = nullptr;
    UINTN size = 0;
    if (EFI_ERROR(support::ReadVariableAlloc(name, &kEfiGlobalVariableGuid, nullptr, &size, &body))) {
      FreePool(body);
      continue;
    }
    PoolPtr<UINT8> owned(static_cast<UINT8 *>(body));
    LoadOptionView option;
    if (EFI_ERROR(ReadLoadOption({owned.Get(), size}, option)) || (option.attributes & kLoadOptionActive) == 0) continue;
    if (option.optionalDataSize > 0xFFFFFFFFu) continue;
    EFI_HANDLE image = nullptr;
    EFI_STATUS status = gBS->LoadImage(FALSE, State().imageHandle, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(option.filePath), nullptr, 0, &image);
    if (EFI_ERROR(status)) {
      DEBUG((DEBUG_INFO, "BDS: %s was not loaded: %r\n", name, status));
      if (image != nullptr) gBS->UnloadImage(image);
      continue;
    }
    auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(support::HandleInterface(image, kEfiLoadedImageProtocolGuid));
    // An image of the other kind is not run; it does not stay behind either.
    if (loaded == nullptr || !StartsAs(kind, loaded->ImageCodeType)) {
      DEBUG((DEBUG_INFO, "BDS: %s is not a %a; not started\n", name, kind == OptionKind::Driver ? "driver" : "system preparation application"));
      gBS->UnloadImage(image);
      continue;
    }
    if (option.optionalDataSize != 0) {
      loaded->LoadOptions = const_cast<UINT8 *>(option.optionalData);
      loaded->LoadOptionsSize = static_cast<UINT32>(option.optionalDataSize);
    }
    status = gBS->StartImage(image, nullptr, nullptr);
    DEBUG((DEBUG_INFO, "BDS: %s returned %r\n", name, status));
    // A driver stays resident: it must not keep pointing at the option's copy, which goes now.
    if (kind == OptionKind::Driver && !EFI_ERROR(status)) {
      if (auto *still = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(support::HandleInterface(image, kEfiLoadedImageProtocolGuid)); still != nullptr) {
        still->LoadOptions = nullptr;
        still->LoadOptionsSize = 0;
      }
      if ((option.attributes & kLoadOptionForceReconnect) != 0) *reconnect = true;
    }
  }
}

}  // namespace

BOOLEAN IsSecureBootOn() {
  BootManager &s = State();
  if (s.secureBootCache == 0xFF) {
    UINT8 value = 0;
    UINTN size = sizeof(value);
    if (EFI_ERROR(gRT->GetVariable(u"SecureBoot", &kEfiGlobalVariableGuid, nullptr, &size, &value)) || size != sizeof(value)) value = 0;
    s.secureBootCache = value;
  }
  return s.secureBootCache == 1 ? TRUE : FALSE;
}

EFI_STATUS RunDriverOptions() {
  if (!PolicyAllowsOptions()) return EFI_ACCESS_DENIED;
  bool reconnect = false;
  RunOptions(OptionKind::Driver, &reconnect);
  if (reconnect) {
    BootManager &s = State();
    for (UINTN i = 0; i < s.allHandleCount; ++i) gBS->DisconnectController(s.allHandles[i], nullptr, nullptr);
    ConnectEverything();
  }
  return EFI_SUCCESS;
}

EFI_STATUS RunSysPrepOptions() {
  if (!PolicyAllowsOptions()) return EFI_ACCESS_DENIED;
  bool reconnect = false;
  RunOptions(OptionKind::SysPrep, &reconnect);
  return EFI_SUCCESS;
}

EFI_STATUS LoadDeferredImages() {
  for (EFI_HANDLE handle : support::ProtocolHandles(kEfiDeferredImageLoadProtocolGuid)) {
    auto *deferred = static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *>(support::HandleInterface(handle, kEfiDeferredImageLoadProtocolGuid));
    if (deferred == nullptr || deferred->GetImageInfo == nullptr) continue;
    for (UINTN index = 0;; ++index) {
      EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
      void *buffer = nullptr;
      UINTN size = 0;
      BOOLEAN bootPolicy = FALSE;
      if (EFI_ERROR(deferred->GetImageInfo(deferred, index, &path, &buffer, &size, &bootPolicy))) break;
      // Loaded again from where it came from, now that the platform is locked.
      EFI_HANDLE image = nullptr;
      const EFI_STATUS status = gBS->LoadImage(bootPolicy, State().imageHandle, path, nullptr, 0, &image);
      if (status == EFI_SECURITY_VIOLATION) {
        if (image != nullptr) gBS->UnloadImage(image);
        continue;
      }
      if (EFI_ERROR(status)) continue;
      gBS->StartImage(image, nullptr, nullptr);
    }
  }
  return EFI_SUCCESS;
}

}  // namespace boot
