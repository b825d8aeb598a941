// The ROM layout's areas and the list of trusted firmware volumes the origin classification
// relies on.
#include "lib/base_lib.h"
#include "lib/debug.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "security/image_auth.h"
#include "support/path_walk.h"
#include "support/support.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/firmware_volume.h"
#include "uefi/protocol/loaded_image.h"

namespace security {

using support::PathNode;
using support::PathWalker;
namespace {

// One reallocation serves ten additions: the list holds 10 handles, then 20, then 30.
constexpr UINTN kTrustedGrowth = 10;
// Parents and extraction HOBs are followed at most this deep, so volumes that name each other
// end the search instead of recursing without end.
constexpr UINTN kMaxVolumeNesting = 8;

// Untrusted and None lead to different ends in IsTrusted: a volume in a known area without the
// trusted attribute is refused at once, while one matching no area is judged by its parent.
enum class AreaMatch { None, Trusted, Untrusted };

// The order of the areas does not matter when they overlap: a trusted match returns at once, an
// untrusted one is only remembered while the rest are tried. With no layout loaded the count is 0
// and the answer is None.
AreaMatch MatchAreas(const PathNode &node) {
  const ImageAuth &state = State();
  AreaMatch found = AreaMatch::None;
  for (UINTN i = 0; i < state.romAreaCount; ++i) {
    const RomArea &area = state.romAreas[i];
    bool match = false;
    if (node.Is(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP) && node.bytes.size() >= sizeof(MEDIA_FW_VOL_DEVICE_PATH)) {
      // The volume's GUID follows the 4-byte node header; the length test above keeps the read
      // inside the node.
      match = GuidEqual(node.bytes.data() + 4, area.name);
    } else if (node.Is(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP) && node.bytes.size() >= sizeof(MEMMAP_DEVICE_PATH)) {
      // Half-open: an area ends where the next one may begin.
      const UINT64 start = ReadUnaligned64(node.bytes.data() + offsetof(MEMMAP_DEVICE_PATH, StartingAddress));
      // Subtracting after the comparison cannot wrap, where base + size could. For base 0x1000 and
      // size 0x1000, 0x1FFF matches and 0x2000 does not.
      match = start >= area.base && start - area.base < area.size;
    }
    if (!match) continue;
    if ((area.attributes & kRomAreaTrustedVolumes) != 0) return AreaMatch::Trusted;
    found = AreaMatch::Untrusted;
  }
  return found;
}

// The FV2 handle whose device path ends in the firmware-volume node named `name`.
EFI_HANDLE FindVolumeNamed(const EFI_GUID &name) {
  for (EFI_HANDLE handle : support::ProtocolHandles(kEfiFirmwareVolume2ProtocolGuid)) {
    const auto *path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(support::HandleInterface(handle, kEfiDevicePathProtocolGuid));
    const EFI_DEVICE_PATH_PROTOCOL *last = support::DevicePathLastNode(path);
    // The length is tested before the GUID is compared, since a short node would put the read past
    // its end.
    if (last != nullptr && last->Type == MEDIA_DEVICE_PATH && last->SubType == MEDIA_PIWG_FW_VOL_DP &&
        DevicePathNodeLength(last) >= sizeof(MEDIA_FW_VOL_DEVICE_PATH) && GuidEqual(reinterpret_cast<const UINT8 *>(last) + 4, name))
      return handle;
  }
  return nullptr;
}

// The volume a pre-DXE hand-off block says the volume at `base` was extracted from: an FV3 HOB
// marked extracted first, then an FV2 HOB.
bool ParentNameFromHobs(EFI_PHYSICAL_ADDRESS base, EFI_GUID &parent) {
  const std::span<const UINT8> list = support::HobList(gST);
  // The whole list is searched for FV3 before FV2 is tried, so an extracted FV3 block wins even
  // when an FV2 block for the same base comes earlier.
  for (UINT16 wanted : {EFI_HOB_TYPE_FV3, EFI_HOB_TYPE_FV2}) {
    for (support::HobRef at; support::NextHob(list, at);) {
      if (ReadUnaligned16(at.bytes.data()) != wanted) continue;
      if (wanted == EFI_HOB_TYPE_FV3 && at.bytes.size() >= sizeof(EFI_HOB_FIRMWARE_VOLUME3)) {
        EFI_HOB_FIRMWARE_VOLUME3 hob;
        CopyMem(&hob, at.bytes.data(), sizeof(hob));
        // An FV3 block not marked extracted names no parent, so the search goes on.
        if (hob.BaseAddress == base && hob.ExtractedFv) {
          parent = hob.FvName;
          return true;
        }
      } else if (wanted == EFI_HOB_TYPE_FV2 && at.bytes.size() >= sizeof(EFI_HOB_FIRMWARE_VOLUME2)) {
        EFI_HOB_FIRMWARE_VOLUME2 hob;
        CopyMem(&hob, at.bytes.data(), sizeof(hob));
        if (hob.BaseAddress == base) {
          parent = hob.FvName;
          return true;
        }
      }
    }
  }
  return false;
}

// Asks the cheapest source first: the list, then the volume's own device path, then its parent by
// handle or by hand-off block. Depths 0 to 8 are examined, so a chain of parents ends after nine
// volumes. A null handle, which FindVolumeNamed gives for an unknown name, is untrusted.
bool IsTrusted(EFI_HANDLE volume, UINTN depth) {
  if (volume == nullptr || depth > kMaxVolumeNesting) return false;
  if (InTrustedList(volume)) return true;
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(volume, &kEfiDevicePathProtocolGuid, reinterpret_cast<void **>(&path))) && path != nullptr) {
    const PathWalker walk(support::DevicePathBytes(path));
    AreaMatch last = AreaMatch::None;
    PathNode node;
    for (bool more = walk.NodeAt(0, node); more && !node.IsEnd(); more = walk.After(node, node)) {
      const AreaMatch match = MatchAreas(node);
      if (match == AreaMatch::Trusted) return true;
      // The walk goes on, because a later node may still match a trusted area.
      if (match == AreaMatch::Untrusted) last = match;
    }
    // The path has placed the volume in an area that is not trusted, and no parent may overrule
    // that.
    if (last == AreaMatch::Untrusted) return false;
  }
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *fvb = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(volume, &kEfiFirmwareVolumeBlock2ProtocolGuid, reinterpret_cast<void **>(&fvb))) || fvb == nullptr)
    return false;
  // A volume extracted from another is as trusted as the one it came from.
  if (fvb->ParentHandle != nullptr) return IsTrusted(fvb->ParentHandle, depth + 1);
  EFI_PHYSICAL_ADDRESS base = 0;
  EFI_GUID parent{};
  if (fvb->GetPhysicalAddress == nullptr || EFI_ERROR(fvb->GetPhysicalAddress(fvb, &base)) || !ParentNameFromHobs(base, parent)) return false;
  EFI_HANDLE parentVolume = FindVolumeNamed(parent);
  // A block that names the volume itself as its parent proves nothing, so the recursion is not
  // entered for it.
  return parentVolume != volume && IsTrusted(parentVolume, depth + 1);
}

// Both the start-up scan and the install notification can bring the same volume, so the list is
// searched first to keep each handle in it once.
void AddTrusted(EFI_HANDLE volume) {
  ImageAuth &state = State();
  if (InTrustedList(volume) || !IsTrustedFirmwareVolume(volume)) return;
  if (state.trustedCount == state.trustedCapacity) {
    const UINTN capacity = state.trustedCapacity + kTrustedGrowth;
    // The old array is kept until the new one is known to exist: a failed reallocation leaves the
    // pointer, capacity and earlier entries usable.
    auto *grown = static_cast<EFI_HANDLE *>(ReallocatePool(state.trustedCapacity * sizeof(EFI_HANDLE), capacity * sizeof(EFI_HANDLE), state.trustedVolumes));
    if (grown == nullptr) return;  // this volume stays untrusted
    state.trustedVolumes = grown;
    state.trustedCapacity = capacity;
  }
  state.trustedVolumes[state.trustedCount++] = volume;
}

// One signal can stand for several installations, so handles are fetched one at a time until
// LocateHandle has no more for this registration.
void EFIAPI OnVolumeInstalled(EFI_EVENT, void *) {
  ImageAuth &state = State();
  for (;;) {
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof(handle);
    if (EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, nullptr, state.volumeRegistration, &size, &handle))) return;
    AddTrusted(handle);
  }
}

// From ready to boot on the list is what the boot was started with.
void EFIAPI OnReadyToBoot(EFI_EVENT, void *) {
  ImageAuth &state = State();
  // Closing the volume event stops further additions, while the handles already listed stay. The
  // second event is the one being served here, which UEFI lets its own handler close.
  for (EFI_EVENT *event : {&state.volumeEvent, &state.readyToBootEvent}) {
    if (*event != nullptr) gBS->CloseEvent(*event);
    *event = nullptr;
  }
}

}  // namespace

// The old areas are dropped before loading, so the count is already 0 when a load starts and no
// stale area remains from an earlier layout.
EFI_STATUS LoadRomAreas(EFI_HANDLE imageHandle) {
  ImageAuth &state = State();
  FreePool(state.romAreas);
  state.romAreas = nullptr;
  state.romAreaCount = 0;
  const EFI_STATUS status = romlayout::LoadRomLayout(imageHandle, &state.romAreas, &state.romAreaCount);
  if (EFI_ERROR(status)) DEBUG((DEBUG_WARN, "ImageAuth: no ROM layout (%r); only parents and HOBs make volumes trusted\n", status));
  return status;
}

bool InTrustedList(EFI_HANDLE volume) {
  const ImageAuth &state = State();
  for (UINTN i = 0; i < state.trustedCount; ++i)
    if (state.trustedVolumes[i] == volume) return true;
  return false;
}

bool IsTrustedFirmwareVolume(EFI_HANDLE volume) { return IsTrusted(volume, 0); }

EFI_STATUS StartTrustedVolumeTracking() {
  ImageAuth &state = State();
  if (state.volumeEvent != nullptr || state.readyToBootEvent != nullptr) return EFI_ALREADY_STARTED;
  if (state.trustedVolumes == nullptr) {
    state.trustedVolumes = static_cast<EFI_HANDLE *>(AllocateZeroPool(kTrustedGrowth * sizeof(EFI_HANDLE)));
    // A capacity of 0 equals the count of 0, so after a failed allocation the first AddTrusted
    // tries to allocate again.
    state.trustedCapacity = state.trustedVolumes != nullptr ? kTrustedGrowth : 0;
  }
  // Volumes installed before this driver started are as much the platform's as later ones.
  for (EFI_HANDLE volume : support::ProtocolHandles(kEfiFirmwareVolume2ProtocolGuid)) AddTrusted(volume);
  EFI_STATUS status = support::RegisterProtocolNotifyEvent(&kEfiFirmwareVolume2ProtocolGuid, OnVolumeInstalled, &state.volumeEvent,
                                                           &state.volumeRegistration);
  if (EFI_ERROR(status)) return status;
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &kEfiEventReadyToBootGuid, &state.readyToBootEvent);
}

}  // namespace security
