// The board's firmware volume as the DXE core would publish it: EFI_FIRMWARE_VOLUME2_PROTOCOL
// over the defaults volume in the flash part, so drivers read NvramDefaultsFile through the volume
// protocol as on a board. Only ReadSection and GetVolumeAttributes are served; the volume is read
// from the part at every call, so what a test programs into the flash is what drivers see.
#pragma once

#include "host/flash/flash_part.h"
#include "uefi/protocol/firmware_volume2.h"
#include "uefi/system_table.h"

namespace host {

class FlashVolumeService {
 public:
  FlashVolumeService(FlashPart &part, UINT64 offset, UINT64 size);
  FlashVolumeService(const FlashVolumeService &) = delete;
  FlashVolumeService &operator=(const FlashVolumeService &) = delete;

  // Installs the protocol on a new handle; bootServices also allocate the sections handed out.
  EFI_STATUS Install(EFI_BOOT_SERVICES *bootServices);
  const EFI_FIRMWARE_VOLUME2_PROTOCOL *Protocol() const { return &protocol_; }

 private:
  static FlashVolumeService &Self(const EFI_FIRMWARE_VOLUME2_PROTOCOL *protocol);
  static EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, EFI_FV_ATTRIBUTES *attributes);
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, const EFI_GUID *nameGuid, EFI_SECTION_TYPE sectionType,
                                       UINTN sectionInstance, void **buffer, UINTN *bufferSize, UINT32 *authenticationStatus);

  EFI_FIRMWARE_VOLUME2_PROTOCOL protocol_;  // first: the members find the service from it
  FlashPart &part_;
  UINT64 offset_, size_;
  EFI_BOOT_SERVICES *bs_ = nullptr;
};

}  // namespace host
