/*
 * Turns a PE file into an image of the core: the parsed subsystem picks the image type, and a
 * program name found in the file is looked up among the registered functions to become the image's
 * body. Install routes the core's buffer loads into Load. The lookup happens at load time, so a
 * program registered after its image was loaded is not picked up; such an image keeps the plain
 * name and no body.
 */
#include "host/pe/pe_loader.h"

#include "host/core/dxe_core.h"
#include "host/pe/pe_image.h"

namespace host::pe {

EFI_STATUS PeLoader::Load(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *devicePath, std::span<const UINT8> file,
                          EFI_HANDLE *imageHandle) {
  if (imageHandle == nullptr) return EFI_INVALID_PARAMETER;
  *imageHandle = nullptr;
  PeImage pe;
  EFI_STATUS status = ParsePeImage(file, &pe);
  if (EFI_ERROR(status)) return status;
  Images::ForeignImage foreign;
  foreign.file = file;
  switch (pe.subsystem) {
    case kSubsystemEfiApplication: foreign.type = ImageType::Application; break;
    case kSubsystemEfiBootServiceDriver: foreign.type = ImageType::DxeDriver; break;
    default: foreign.type = ImageType::RuntimeDriver; break;
  }
  foreign.name = "PE image";
  // A driver may stand for a host program too (a driver option a test watches run).
  if (!pe.hostProgram.empty()) {
    auto it = programs_.find(pe.hostProgram);
    if (it != programs_.end()) {
      foreign.name = pe.hostProgram;
      foreign.body = it->second;
    } else if (DxeCore *core = DxeCore::CurrentOrNull(); core != nullptr) {
      core->Log("PE image names host program %s, which this board does not have", pe.hostProgram.c_str());
    }
  }
  return images_.LoadForeign(foreign, bootPolicy, parent, devicePath, imageHandle);
}

void PeLoader::Install() {
  // The lambda keeps a pointer to this loader, which must therefore outlive every load the core
  // makes through it.
  images_.SetBufferLoader([this](BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *devicePath, const void *buffer, UINTN size,
                                 EFI_HANDLE *imageHandle) {
    return Load(bootPolicy, parent, devicePath, {static_cast<const UINT8 *>(buffer), size}, imageHandle);
  });
}

}  // namespace host::pe
