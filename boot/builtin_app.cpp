// The built-in application: served from the platform's firmware volumes through a load file of
// the boot manager's own (its path one vendor node), offered as a boot option while Secure Boot
// is off and taken away again when it is on.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/firmware_volume.h"
#include "uefi/protocol/firmware_volume2.h"

namespace boot {

namespace {

constexpr UINTN kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);

#pragma pack(push, 1)
struct BuiltInAppPath {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)
static_assert(sizeof(BuiltInAppPath) == 24);
constexpr BuiltInAppPath kBuiltInAppPath = {{{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, kBuiltInAppVendorGuid},
                                            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};
// The path the load file is installed with; it lives as long as the image.
const BuiltInAppPath gInstalledPath = kBuiltInAppPath;

bool OptionNamesBuiltInApp(const BootOption &option) {
  return option.FilePathList != nullptr && IsBuiltInAppPath(FirstPath({option.FilePathList, option.FilePathListLength}));
}

}  // namespace

EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN, UINTN *BufferSize, void *Buffer) {
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  EFI_GUID file = kBuiltInAppFileGuid;
  if (FilePath != nullptr && FilePath->Type != END_DEVICE_PATH_TYPE) {
    // Only a whole firmware-file node names another file; anything else names nothing here.
    if (FilePath->Type != MEDIA_DEVICE_PATH || FilePath->SubType != MEDIA_PIWG_FW_FILE_DP ||
        DevicePathNodeLength(FilePath) != sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))
      return EFI_NOT_FOUND;
    CopyMem(&file, reinterpret_cast<const UINT8 *>(FilePath) + kHeader, sizeof(file));
  }
  const BootManager &s = State();
  if (s.firmwareVolumeCount == 0 || s.firmwareVolumes == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < s.firmwareVolumeCount; ++i) {
    auto *fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(support::HandleInterface(s.firmwareVolumes[i], kEfiFirmwareVolume2ProtocolGuid));
    if (fv == nullptr || fv->ReadSection == nullptr) continue;
    // Asked for the size only, a volume still needs somewhere to copy nothing to.
    UINT8 probe = 0;
    void *target = Buffer != nullptr ? Buffer : &probe;
    UINTN size = *BufferSize;
    UINT32 authentication = 0;
    status = fv->ReadSection(fv, &file, EFI_SECTION_PE32, 0, &target, &size, &authentication);
    if (EFI_ERROR(status)) continue;
    *BufferSize = size;
    return status == EFI_WARN_BUFFER_TOO_SMALL ? EFI_BUFFER_TOO_SMALL : status;
  }
  return status;
}

EFI_STATUS InstallBuiltInAppLoadFile() {
  BootManager &s = State();
  IsSecureBootOn();
  if (s.builtInAppHandle != nullptr) return EFI_ALREADY_STARTED;
  s.builtInAppLoadFile.LoadFile = LoadFile;
  return gBS->InstallMultipleProtocolInterfaces(&s.builtInAppHandle, &kEfiLoadFileProtocolGuid, &s.builtInAppLoadFile, &kEfiDevicePathProtocolGuid,
                                                const_cast<BuiltInAppPath *>(&gInstalledPath), nullptr);
}

EFI_STATUS AddBuiltInAppOption() {
  BootManager &s = State();
  if (IsSecureBootOn()) return EFI_ACCESS_DENIED;
  for (const BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next)
    if (OptionNamesBuiltInApp(*option)) return EFI_ALREADY_STARTED;
  BuiltInAppPath path = kBuiltInAppPath;
  auto *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&path);
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&kEfiLoadFileProtocolGuid, &remaining, &handle))) return EFI_NOT_FOUND;
  auto *loadFile = static_cast<EFI_LOAD_FILE_PROTOCOL *>(support::HandleInterface(handle, kEfiLoadFileProtocolGuid));
  if (loadFile == nullptr || loadFile->LoadFile == nullptr) return EFI_NOT_FOUND;
  // Only an application the volumes really hold becomes an option.
  UINTN size = 0;
  if (loadFile->LoadFile(loadFile, remaining, TRUE, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_NOT_FOUND;
  BootOption *option = NewBootOption(s.bootOptions);
  if (option == nullptr) return EFI_OUT_OF_RESOURCES;
  option->DeviceHandle = handle;
  NameAndPathNewOption(*option);
  // Bound by matching like every other option from here on.
  option->DeviceHandle = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS DropBuiltInAppOption() {
  BootOptionList &list = State().bootOptions;
  if (!IsSecureBootOn()) return EFI_SUCCESS;
  for (BootOption *option = list.First; option != nullptr; option = option->Next)
    if (OptionNamesBuiltInApp(*option)) {
      DeleteBootOption(list, option);
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

}  // namespace boot
