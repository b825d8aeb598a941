// The USB-key source: the drive password lives in USBAuth.bin on a USB volume, and the drives
// unlock only when that key is present at boot. With no readable key file, a new password is
// written to the first USB volume that has none and accepts the file.
#include "boot/storagekeys/kestrune.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace storagekeys {

namespace {

constexpr CHAR16 kUsbConfigName[] = u"HvxHddUSBConfig";

void FreeVolumes(ListLinks &head) {
  while (head.next != &head && head.next != nullptr) {
    ListLinks *link = head.next;
    link->previous->next = link->next;
    link->next->previous = link->previous;
    FreePool(reinterpret_cast<UsbVolume *>(link));
  }
}

void EFIAPI OnVolumeInstalled(EFI_EVENT, void *) {
  UsbState &usb = State().usb;
  for (;;) {
    EFI_HANDLE handle = NextNotifiedHandle(usb.volumeRegistration);
    if (handle == nullptr) return;
    AddUsbVolume(handle);
  }
}

UsbVolume *FirstVolume(UsbState &usb) { return usb.volumes.next == &usb.volumes ? nullptr : reinterpret_cast<UsbVolume *>(usb.volumes.next); }
UsbVolume *NextVolume(UsbState &usb, UsbVolume *v) { return v->links.next == &usb.volumes ? nullptr : reinterpret_cast<UsbVolume *>(v->links.next); }

}  // namespace

void AddUsbVolume(EFI_HANDLE handle) {
  UsbState &usb = State().usb;
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(support::HandleInterface(handle, kEfiSimpleFileSystemProtocolGuid));
  if (fs == nullptr || !IsUsbVolume(handle)) return;
  for (UsbVolume *v = FirstVolume(usb); v != nullptr; v = NextVolume(usb, v))
    if (v->Handle == handle) return;
  auto *node = static_cast<UsbVolume *>(AllocateZeroPool(sizeof(UsbVolume)));
  if (node == nullptr) return;
  node->Handle = handle;
  node->FileSystem = fs;
  node->links.previous = usb.volumes.previous;
  node->links.next = &usb.volumes;
  usb.volumes.previous->next = &node->links;
  usb.volumes.previous = &node->links;
}

EFI_STATUS CollectUsbVolumes() {
  UsbState &usb = State().usb;
  {
    support::ProtocolHandles volumes(kEfiSimpleFileSystemProtocolGuid);
    for (EFI_HANDLE handle : volumes) AddUsbVolume(handle);
  }
  if (usb.volumeEvent == nullptr && !EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnVolumeInstalled, nullptr, &usb.volumeEvent)) &&
      EFI_ERROR(gBS->RegisterProtocolNotify(&kEfiSimpleFileSystemProtocolGuid, usb.volumeEvent, &usb.volumeRegistration))) {
    gBS->CloseEvent(usb.volumeEvent);
    usb.volumeEvent = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FindOrCreateUsbKeyFile() {
  UsbState &usb = State().usb;
  Wipe(&usb.password, sizeof(usb.password));
  if (FirstVolume(usb) == nullptr) return EFI_NOT_FOUND;
  // The first volume, in the order found, with a key file that decodes gives the password.
  for (UsbVolume *v = FirstVolume(usb); v != nullptr; v = NextVolume(usb, v)) {
    UINT8 *content = nullptr;
    UINTN size = 0;
    if (EFI_ERROR(ReadVolumeFile(v->FileSystem, kUsbAuthFileName, kKeyFileReadLimit, &content, &size))) continue;
    UINT8 *password = nullptr;
    UINTN length = 0;
    const EFI_STATUS decoded = SystemHashDecode(content, size, &password, &length);
    WipeAndFree(content, kKeyFileReadLimit);
    if (EFI_ERROR(decoded)) continue;
    const UINTN kept = length < kKestrunePasswordSize ? length : kKestrunePasswordSize;
    CopyMem(usb.password.Password, password, kept);
    usb.password.Length = static_cast<UINT32>(kept);
    WipeAndFree(password, length);
    return EFI_SUCCESS;
  }
  // None could be read: a new password goes to the first volume that has no key file at all.
  // A key file that exists is never deleted or replaced, even one that cannot be decoded: the
  // drives may be locked with what it held.
  for (UsbVolume *v = FirstVolume(usb); v != nullptr; v = NextVolume(usb, v)) {
    UINT8 password[kGeneratedPasswordLength] = {};
    UINTN length = 0;
    if (EFI_ERROR(GenerateDrivePassword(password, &length))) break;
    UINT8 *encoded = nullptr;
    UINTN encodedSize = 0;
    EFI_STATUS status = SystemHashEncode(password, length, &encoded, &encodedSize);
    if (!EFI_ERROR(status)) status = CreateVolumeFile(v->FileSystem, kUsbAuthFileName, encoded, encodedSize);
    WipeAndFree(encoded, encodedSize);
    if (!EFI_ERROR(status)) {
      CopyMem(usb.password.Password, password, length);
      usb.password.Length = static_cast<UINT32>(length);
      Wipe(password, sizeof(password));
      return EFI_SUCCESS;
    }
    Wipe(password, sizeof(password));
  }
  Wipe(&usb.password, sizeof(usb.password));
  return EFI_NOT_FOUND;
}

// ---- Steps ----------------------------------------------------------------------------------

EFI_STATUS UsbConfigurationStep() {
  UsbState &usb = State().usb;
  UINT8 mode = usb.mode;
  ReadSourceConfiguration(Source::Usb, kUsbConfigName, kHvxHddUsbConfigGuid, &mode, 1);
  usb.mode = mode;
  if (usb.mode != kKeyModeOff) {
    InstallModeKey(kHvxUsbModeKeyGuid, usb.password, usb.modeKeyHandle);
    ResetSystemHook(Source::Usb);
  }
  return EFI_SUCCESS;
}

EFI_STATUS UsbScanStep() {
  UsbState &usb = State().usb;
  if (usb.mode == kKeyModeOff) return EFI_SUCCESS;
  ReleaseDrives(usb.drives);
  FreeVolumes(usb.volumes);
  CollectUsbVolumes();
  const EFI_STATUS status = ScanForDrives(Source::Usb);
  if (status == EFI_NOT_FOUND) {
    void *ownership = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&kHvxNvmeOwnershipGuid, nullptr, &ownership))) return status;
  }
  FindOrCreateUsbKeyFile();
  return status;
}

EFI_STATUS UsbDrivesStep() {
  UsbState &usb = State().usb;
  if (usb.mode == kKeyModeOff) return EFI_SUCCESS;
  if (!DriveStepsEnabled(usb.kestruneConfig)) return EFI_UNSUPPORTED;
  if (usb.password.Length == 0) return EFI_SUCCESS;
  return PasswordDrivesStep(usb, usb.password);
}

EFI_STATUS UsbCleanUpStep() {
  ReleaseDrives(State().usb.drives);
  return EFI_SUCCESS;
}

EFI_STATUS UsbOneShotStep() { return OneShotModeChange(Source::Usb, kUsbConfigName, kHvxHddUsbConfigGuid, kKeyModeDisable, kKeyModeOff); }

}  // namespace storagekeys
