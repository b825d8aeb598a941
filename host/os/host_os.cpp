/*
 * Acts as an OS loader and kernel in one run: it notes what the firmware tells about itself,
 * leaves boot services, maps run-time memory at a fixed offset, runs the board's callback and
 * shuts down. The order is binding, because SetVirtualAddressMap works only after
 * ExitBootServices. The report's flags show how far a run got.
 */
#include "host/os/host_os.h"

#include <cstring>
#include <vector>

#include "host/memory/address_map.h"
#include "uefi/protocol/loaded_image.h"

namespace host {

namespace {

// Characters outside ASCII become '?', and max bounds the walk if no terminator turns up.
std::string Narrow(const CHAR16 *s, UINTN max) {
  std::string out;
  for (UINTN i = 0; i < max && s[i] != 0; ++i) out.push_back(s[i] < 0x80 ? static_cast<char>(s[i]) : '?');
  return out;
}

template <typename T>
T *Virtual(T *physical) {
  return reinterpret_cast<T *>(reinterpret_cast<UINT64>(physical) + kVirtualOffset);
}

}  // namespace

void HostOs::RegisterWith(pe::PeLoader &loader) {
  // The lambda holds this, so the object must outlive any start of the program through the loader.
  loader.Register(kHostOsProgram, [this](EFI_HANDLE image, EFI_SYSTEM_TABLE *st) { return Run(image, st); });
}

EFI_STATUS HostOs::Run(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *st) {
  report_ = {};
  report_.started = true;
  EFI_BOOT_SERVICES *bs = st->BootServices;
  void *loaded = nullptr;
  if (bs->HandleProtocol(imageHandle, &kEfiLoadedImageProtocolGuid, &loaded) == EFI_SUCCESS && loaded != nullptr)
    report_.loadOptionsSize = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(loaded)->LoadOptionsSize;
  if (st->FirmwareVendor != nullptr) report_.firmwareVendor = Narrow(st->FirmwareVendor, 256);
  report_.firmwareRevision = st->FirmwareRevision;

  // The map the loader leaves boot services with; a map that changed under it is read again.
  std::vector<UINT8> map;
  UINTN mapSize = 0, mapKey = 0, descriptorSize = 0;
  UINT32 version = 0;
  EFI_STATUS status = EFI_LOAD_ERROR;
  for (int attempt = 0; attempt < 4; ++attempt) {
    mapSize = 0;
    // Called with size 0 only to learn the map's size and the descriptor size.
    bs->GetMemoryMap(&mapSize, nullptr, &mapKey, &descriptorSize, &version);
    // Eight spare descriptors leave room for the map to grow between the calls: 10 entries of 48
    // bytes get 864 bytes, not 480.
    map.assign(mapSize + 8 * descriptorSize, 0);
    mapSize = map.size();
    status = bs->GetMemoryMap(&mapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &mapKey, &descriptorSize, &version);
    if (status != EFI_SUCCESS) continue;
    // Fails when mapKey is stale, hence the fresh map on each of up to four attempts.
    status = bs->ExitBootServices(imageHandle, mapKey);
    if (status == EFI_SUCCESS) break;
  }
  if (status != EFI_SUCCESS) return status;
  report_.exitedBootServices = true;

  std::vector<UINT8> virtualMap;
  UINTN runtimeCount = 0;
  // Steps by descriptorSize, which the firmware may make larger than the struct.
  for (UINTN at = 0; at + descriptorSize <= mapSize; at += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, map.data() + at, sizeof(d));
    if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    d.VirtualStart = d.PhysicalStart + kVirtualOffset;
    virtualMap.resize((runtimeCount + 1) * descriptorSize, 0);
    std::memcpy(virtualMap.data() + runtimeCount * descriptorSize, &d, sizeof(d));
    ++runtimeCount;
  }
  EFI_RUNTIME_SERVICES *rt = st->RuntimeServices;
  status = rt->SetVirtualAddressMap(virtualMap.size(), descriptorSize, version, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(virtualMap.data()));
  if (status != EFI_SUCCESS) return status;
  report_.virtualMapSet = true;

  // From here on the firmware is reached only at its virtual addresses.
  EFI_SYSTEM_TABLE *virtualSt = Virtual(st);
  // The rt used so far is a physical address; this one comes from the table at its virtual
  // address.
  rt = virtualSt->RuntimeServices;
  if (options_.whileRunning) options_.whileRunning(rt);
  rt->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  // Reached only if ResetSystem returns.
  return EFI_ABORTED;
}

}  // namespace host
