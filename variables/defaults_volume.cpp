#include "variables/defaults_volume.h"

#include "uefi/protocol/firmware_volume2.h"
#include "variables/nvram_area.h"

namespace variables {

EFI_STATUS ReadDefaultsFromVolumes(EFI_BOOT_SERVICES *bs, void **buffer, UINTN *size) {
  if (bs == nullptr || buffer == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &kEfiFirmwareVolume2ProtocolGuid, nullptr, &count, &handles)) || handles == nullptr)
    return EFI_NOT_FOUND;
  EFI_STATUS result = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count && result == EFI_NOT_FOUND; ++i) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *volume = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &kEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<void **>(&volume))) || volume == nullptr)
      continue;
    void *section = nullptr;
    UINTN sectionSize = 0;
    UINT32 authentication = 0;
    if (EFI_ERROR(volume->ReadSection(volume, &kNvramDefaultsFileGuid, EFI_SECTION_RAW, 0, &section, &sectionSize, &authentication)) ||
        section == nullptr)
      continue;
    *buffer = section;
    *size = sectionSize;
    result = EFI_SUCCESS;
  }
  bs->FreePool(handles);
  return result;
}

}  // namespace variables
