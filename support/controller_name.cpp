// Human-readable controller names from the component-name protocols of the drivers that manage
// a controller, and device names found by walking up a handle's device path.
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/loaded_image.h"

namespace support {
namespace {

// Asks one driver for the name of controller (or of its child): the newer protocol in RFC 4646
// languages first, then the older one in ISO 639-2.
bool NameFromAgent(EFI_HANDLE agent, EFI_HANDLE controller, EFI_HANDLE child, CHAR16 **name) {
  void *interface = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(agent, &kEfiComponentName2ProtocolGuid, &interface)) && interface != nullptr) {
    auto *componentName2 = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(interface);
    for (const CHAR8 *language : {"en-US", "en"}) {
      CHAR16 *found = nullptr;
      if (!EFI_ERROR(componentName2->GetControllerName(componentName2, controller, child, language, &found)) && found != nullptr) {
        *name = found;
        return true;
      }
    }
  }
  interface = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(agent, &kEfiComponentNameProtocolGuid, &interface)) && interface != nullptr) {
    auto *componentName = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(interface);
    CHAR16 *found = nullptr;
    if (!EFI_ERROR(componentName->GetControllerName(componentName, controller, child, "eng", &found)) && found != nullptr) {
      *name = found;
      return true;
    }
  }
  return false;
}

}  // namespace

BOOLEAN GetControllerNameFromDrivers(EFI_HANDLE controller, EFI_HANDLE child, CHAR16 **name, BOOLEAN *childSeen) {
  if (childSeen != nullptr) *childSeen = FALSE;
  if (controller == nullptr || name == nullptr || gBS == nullptr) return FALSE;

  EFI_GUID **protocols = nullptr;
  UINTN protocolCount = 0;
  if (EFI_ERROR(gBS->ProtocolsPerHandle(controller, &protocols, &protocolCount))) return FALSE;
  PoolPtr<EFI_GUID *> protocolsGuard(protocols);

  // Opened by a driver for the controller itself, or by a bus driver for one of its children.
  const UINT32 wanted = child != nullptr ? EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER : EFI_OPEN_PROTOCOL_BY_DRIVER;
  for (UINTN p = 0; p < protocolCount; ++p) {
    // The disk I/O layer opens block I/O BY_DRIVER on every disk, and its name would hide the
    // name of the disk's own driver.
    if (*protocols[p] == kEfiDiskIoProtocolGuid) continue;
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
    UINTN entryCount = 0;
    if (EFI_ERROR(gBS->OpenProtocolInformation(controller, protocols[p], &entries, &entryCount))) continue;
    PoolPtr<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> entriesGuard(entries);
    for (UINTN e = 0; e < entryCount; ++e) {
      const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &entry = entries[e];
      if ((entry.Attributes & wanted) == 0) continue;
      if (child != nullptr) {
        if (entry.ControllerHandle != child) continue;
        if (childSeen != nullptr) *childSeen = TRUE;
      }
      if (NameFromAgent(entry.AgentHandle, controller, child, name)) return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN GetDeviceName(EFI_HANDLE handle, CHAR16 **name) {
  if (handle == nullptr || name == nullptr || gBS == nullptr) return FALSE;
  if (GetControllerNameFromDrivers(handle, nullptr, name, nullptr)) return TRUE;

  void *interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(handle, &kEfiDevicePathProtocolGuid, &interface)) || interface == nullptr) return FALSE;
  EFI_DEVICE_PATH_PROTOCOL *path = DevicePathDuplicate(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(interface));
  if (path == nullptr) return FALSE;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> pathGuard(path);

  // Each round drops one node, so the walk ends by the time only the END node is left.
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL *last = DevicePathLastNode(path);
    if (last == nullptr) return FALSE;
    last->Type = END_DEVICE_PATH_TYPE;
    last->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    SetDevicePathNodeLength(last, sizeof(EFI_DEVICE_PATH_PROTOCOL));

    EFI_DEVICE_PATH_PROTOCOL *remaining = path;
    EFI_HANDLE parent = nullptr;
    if (EFI_ERROR(gBS->LocateDevicePath(&kEfiDevicePathProtocolGuid, &remaining, &parent)) || parent == nullptr) return FALSE;

    BOOLEAN childSeen = FALSE;
    const BOOLEAN found = GetControllerNameFromDrivers(parent, handle, name, &childSeen);
    if (childSeen) return found;
  }
}

}  // namespace support
