#include "host/board/os_side.h"

#include <vector>

#include "host/board/efivarfs.h"
#include "host/memory/address_map.h"

namespace host {

OsSideOptions &CurrentOsSideOptions() {
  static OsSideOptions options;
  return options;
}

EFI_RUNTIME_SERVICES *EnterOperatingSystem(HostPlatform &platform, EFI_HANDLE loaderImage) {
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  std::vector<UINT8> map;
  UINTN mapSize = 0, mapKey = 0, descriptorSize = 0;
  UINT32 version = 0;
  EFI_STATUS status;
  // The map changes while we allocate for it, so ask until a buffer holds it.
  do {
    map.resize(mapSize + 8 * sizeof(EFI_MEMORY_DESCRIPTOR));
    mapSize = map.size();
    status = bs->GetMemoryMap(&mapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &mapKey, &descriptorSize, &version);
  } while (status == EFI_BUFFER_TOO_SMALL);
  if (status != EFI_SUCCESS || bs->ExitBootServices(loaderImage, mapKey) != EFI_SUCCESS) return nullptr;

  std::vector<UINT8> runtimeMap;
  for (UINTN offset = 0; offset + descriptorSize <= mapSize; offset += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, map.data() + offset, sizeof(d));
    if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    d.VirtualStart = d.PhysicalStart + kVirtualOffset;
    size_t at = runtimeMap.size();
    runtimeMap.resize(at + descriptorSize, 0);
    std::memcpy(runtimeMap.data() + at, &d, sizeof(d));
  }
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
  if (rt->SetVirtualAddressMap(runtimeMap.size(), descriptorSize, version, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(runtimeMap.data())) != EFI_SUCCESS)
    return nullptr;
  return platform.RuntimeServices();
}

bool RunOsSide(HostPlatform &, EFI_RUNTIME_SERVICES *runtime, const OsSideOptions &options, std::string *log) {
  if (!options.efivarsDir.empty()) {
    int count = ExportEfivarfs(runtime, options.efivarsDir);
    if (count < 0) {
      if (log) *log += "efivars: cannot write " + options.efivarsDir + "\n";
      return false;
    }
    if (log) *log += "efivars: " + std::to_string(count) + " variables exported to " + options.efivarsDir + "\n";
  }
  return true;
}

}  // namespace host
