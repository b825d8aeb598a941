// The HOB walk behind the trusted firmware volumes: a volume that no ROM area and no parent handle
// vouches for is as trusted as the volume a hand-off block says it was extracted from. The input
// is the HOBs of a HOB list (FV3 and FV2 HOBs among whatever else); the volume asked about lies at
// kChildBase, and the one trusted volume of the board is named kParentName. The verdict must be
// what a bounded reading of the same list gives: the first extracted FV3 HOB at that base, else
// the first FV2 HOB at that base, names the parent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/hob_list.h"
#include "fuzz/host_rig.h"
#include "host/disk/device_paths.h"
#include "lib/memory_lib.h"
#include "security/image_auth.h"
#include "uefi/protocol/firmware_volume.h"
#include "uefi/protocol/loaded_image.h"

namespace {

constexpr EFI_PHYSICAL_ADDRESS kChildBase = 0xFF400000;
constexpr EFI_GUID kParentName = {0x5A2B6C11, 0x0D3E, 0x4F70, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
constexpr EFI_GUID kChildVendor = {0x6B3C7D22, 0x1E4F, 0x4081, {0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09}};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

EFI_STATUS EFIAPI ChildAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_PHYSICAL_ADDRESS *address) {
  *address = kChildBase;
  return EFI_SUCCESS;
}

struct Volumes {
  EFI_FIRMWARE_VOLUME2_PROTOCOL parentFv{}, childFv{};
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL childFvb{};
  std::vector<UINT8> parentPath, childPath;
  EFI_HANDLE parent = nullptr, child = nullptr;
  Volumes() {
    fuzzing::HostRig("TrustedVolumeFuzz");
    std::vector<UINT8> name(sizeof kParentName);
    std::memcpy(name.data(), &kParentName, sizeof kParentName);
    parentPath = host::DevicePathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, name).Build();
    childPath = host::DevicePathBuilder().Vendor(kChildVendor).Build();
    childFvb.GetPhysicalAddress = ChildAddress;
    if (gBS->InstallProtocolInterface(&parent, &kEfiFirmwareVolume2ProtocolGuid, EFI_NATIVE_INTERFACE, &parentFv) != EFI_SUCCESS ||
        gBS->InstallProtocolInterface(&parent, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, parentPath.data()) != EFI_SUCCESS ||
        gBS->InstallProtocolInterface(&child, &kEfiFirmwareVolume2ProtocolGuid, EFI_NATIVE_INTERFACE, &childFv) != EFI_SUCCESS ||
        gBS->InstallProtocolInterface(&child, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, childPath.data()) != EFI_SUCCESS ||
        gBS->InstallProtocolInterface(&child, &kEfiFirmwareVolumeBlock2ProtocolGuid, EFI_NATIVE_INTERFACE, &childFvb) != EFI_SUCCESS)
      std::abort();
    // The parent is on the list of trusted volumes; no ROM area is known.
    security::ImageAuth &state = security::State();
    state.trustedVolumes = static_cast<EFI_HANDLE *>(AllocateZeroPool(sizeof(EFI_HANDLE)));
    state.trustedVolumes[0] = parent;
    state.trustedCount = state.trustedCapacity = 1;
  }
};

// The parent's name as a bounded reading of the list finds it.
bool ParentName(const fuzzing::HobList &list, EFI_GUID &name) {
  for (UINT16 wanted : {EFI_HOB_TYPE_FV3, EFI_HOB_TYPE_FV2}) {
    bool found = false;
    list.ForEach([&](UINT16 type, std::span<const UINT8> hob) {
      if (type != wanted) return true;
      EFI_PHYSICAL_ADDRESS base = 0;
      if (wanted == EFI_HOB_TYPE_FV3 && hob.size() >= sizeof(EFI_HOB_FIRMWARE_VOLUME3)) {
        std::memcpy(&base, hob.data() + offsetof(EFI_HOB_FIRMWARE_VOLUME3, BaseAddress), sizeof base);
        if (base != kChildBase || hob[offsetof(EFI_HOB_FIRMWARE_VOLUME3, ExtractedFv)] == 0) return true;
        std::memcpy(&name, hob.data() + offsetof(EFI_HOB_FIRMWARE_VOLUME3, FvName), sizeof name);
        found = true;
      } else if (wanted == EFI_HOB_TYPE_FV2 && hob.size() >= sizeof(EFI_HOB_FIRMWARE_VOLUME2)) {
        std::memcpy(&base, hob.data() + offsetof(EFI_HOB_FIRMWARE_VOLUME2, BaseAddress), sizeof base);
        if (base != kChildBase) return true;
        std::memcpy(&name, hob.data() + offsetof(EFI_HOB_FIRMWARE_VOLUME2, FvName), sizeof name);
        found = true;
      }
      return !found;
    });
    if (found) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Volumes volumes;
  if (size > 0x10000) return 0;
  const fuzzing::HobList list(std::span<const uint8_t>(data, size));
  Check(gBS->InstallConfigurationTable(&kEfiHobListGuid, list.Start()) == EFI_SUCCESS);
  EFI_GUID name{};
  const bool expected = ParentName(list, name) && name == kParentName;
  Check(security::IsTrustedFirmwareVolume(volumes.child) == expected);
  Check(security::IsTrustedFirmwareVolume(volumes.parent));
  gBS->InstallConfigurationTable(&kEfiHobListGuid, nullptr);
  return 0;
}
