/*
 * Asks the firmware volumes in turn for the defaults file's first raw section and stops at the
 * first success; a volume whose read fails is skipped, leaving the caller's outputs untouched.
 */
#include "variables/defaults_volume.h"

#include "support/support.h"
#include "uefi/protocol/firmware_volume2.h"
#include "variables/nvram_area.h"

namespace variables {

EFI_STATUS ReadDefaultsFromVolumes(EFI_BOOT_SERVICES *bs, void **buffer, UINTN *size) {
  if (bs == nullptr || buffer == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_HANDLE found = support::ProtocolHandles(kEfiFirmwareVolume2ProtocolGuid, bs).Find<EFI_FIRMWARE_VOLUME2_PROTOCOL>(
      [&](EFI_HANDLE, EFI_FIRMWARE_VOLUME2_PROTOCOL *volume) {
        // Null makes ReadSection allocate the buffer itself; a preset pointer would be taken as
        // storage supplied by the caller.
        void *section = nullptr;
        UINTN sectionSize = 0;
        UINT32 authentication = 0;
        if (EFI_ERROR(volume->ReadSection(volume, &kNvramDefaultsFileGuid, EFI_SECTION_RAW, 0, &section, &sectionSize, &authentication)) ||
            section == nullptr)
          return false;
        *buffer = section;
        *size = sectionSize;
        return true;
      });
  return found != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace variables
