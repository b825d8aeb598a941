/*
 * Answers firmware-volume protocol calls from a window of the flash part's image. The constructor
 * fills a table of function pointers, Install publishes the address of that table, and Self turns
 * the table pointer a caller passes back into the service object. ReadSection then cuts the window
 * out of the image, has FindVolumeSection search it and copies the result out. The other file and
 * info entries are stubs that return a fixed failure. Install must run before a ReadSection that
 * allocates, because it stores the boot services used for that.
 */
#include "host/board/firmware_volume.h"

#include <cstring>

#include "host/board/flash_layout.h"

namespace host {

namespace {

EFI_STATUS EFIAPI Unsupported2(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NoReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, void **, UINTN *, EFI_FV_FILETYPE *, EFI_FV_FILE_ATTRIBUTES *, UINT32 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoWriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT32, EFI_FV_WRITE_POLICY, EFI_FV_WRITE_FILE_DATA *) { return EFI_WRITE_PROTECTED; }
EFI_STATUS EFIAPI NoNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, void *, EFI_FV_FILETYPE *, EFI_GUID *, EFI_FV_FILE_ATTRIBUTES *, UINTN *) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI NoGetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN *, void *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NoSetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN, const void *) { return EFI_UNSUPPORTED; }

}  // namespace

FlashVolumeService::FlashVolumeService(FlashPart &part, UINT64 offset, UINT64 size) : part_(part), offset_(offset), size_(size) {
  protocol_ = EFI_FIRMWARE_VOLUME2_PROTOCOL{GetVolumeAttributes, Unsupported2, NoReadFile, ReadSection, NoWriteFile, NoNextFile, 0, nullptr, NoGetInfo, NoSetInfo};
}

FlashVolumeService &FlashVolumeService::Self(const EFI_FIRMWARE_VOLUME2_PROTOCOL *protocol) {
  // Valid only while protocol_ sits at offset 0 of the object; putting a member before it would
  // shift every call onto a wrong address.
  return *reinterpret_cast<FlashVolumeService *>(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(protocol));
}

EFI_STATUS FlashVolumeService::Install(EFI_BOOT_SERVICES *bootServices) {
  bs_ = bootServices;
  EFI_HANDLE handle = nullptr;
  // The address of protocol_ itself is handed out, so the service must outlive every driver that
  // can still call it.
  return bootServices->InstallProtocolInterface(&handle, &kEfiFirmwareVolume2ProtocolGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

EFI_STATUS EFIAPI FlashVolumeService::GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *attributes) {
  if (attributes == nullptr) return EFI_INVALID_PARAMETER;
  *attributes = 0x00000E36;  // readable, memory mapped, erase polarity 1
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashVolumeService::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, const EFI_GUID *nameGuid, EFI_SECTION_TYPE sectionType,
                                                  UINTN sectionInstance, void **buffer, UINTN *bufferSize, UINT32 *authenticationStatus) {
  if (nameGuid == nullptr || buffer == nullptr || bufferSize == nullptr || authenticationStatus == nullptr) return EFI_INVALID_PARAMETER;
  FlashVolumeService &service = Self(self);
  const std::span<const UINT8> image = service.part_.Image();
  // Subtracting instead of adding offset_ and size_ keeps a huge size from wrapping past the
  // check; the first test ensures the difference does not go below 0.
  if (service.offset_ > image.size() || service.size_ > image.size() - service.offset_) return EFI_NOT_FOUND;
  const std::span<const UINT8> section = FindVolumeSection(image.subspan(service.offset_, service.size_), *nameGuid, sectionType, sectionInstance);
  if (section.empty()) return EFI_NOT_FOUND;
  *authenticationStatus = 0;
  if (*buffer == nullptr) {
    EFI_STATUS status = service.bs_->AllocatePool(EfiBootServicesData, section.size(), buffer);
    if (EFI_ERROR(status)) return status;
    std::memcpy(*buffer, section.data(), section.size());
    *bufferSize = section.size();
    return EFI_SUCCESS;
  }
  // With a caller's own buffer, a section that is too long is cut but its full size is reported:
  // 100 bytes into a 40-byte buffer copies 40, sets *bufferSize to 100 and returns the warning.
  const UINTN copied = *bufferSize < section.size() ? *bufferSize : section.size();
  std::memcpy(*buffer, section.data(), copied);
  const bool truncated = *bufferSize < section.size();
  *bufferSize = section.size();
  return truncated ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

}  // namespace host
