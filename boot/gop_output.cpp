// The graphics output the operator chose (QelGopOutputDp): connected before the other video
// controllers, the native graphics drivers steered towards it, and the choice forgotten when it no
// longer leads to an output.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/pci_io.h"

namespace boot {

namespace {

constexpr UINTN kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr UINT8 kPciClassDisplay = 0x03;

void DeleteGopOutputPath() { gRT->SetVariable(u"QelGopOutputDp", &kQelGopOutputDpGuid, 0, 0, nullptr); }

// The saved path's last node followed by END: the output child the driver is asked to make.
PoolPtr<UINT8> LastNodePath(Bytes path, UINTN *size) {
  PathNode last;
  *size = 0;
  if (!LastNode(path, last)) return PoolPtr<UINT8>();
  *size = last.Length() + kHeader;
  PoolPtr<UINT8> out(static_cast<UINT8 *>(AllocatePool(*size)));
  if (!out) return out;
  CopyMem(out.Get(), last.Data(), last.Length());
  const UINT8 end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  CopyMem(out.Get() + last.Length(), end, sizeof(end));
  return out;
}

bool IsDisplayController(EFI_HANDLE controller) {
  auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(support::HandleInterface(controller, kEfiPciIoProtocolGuid));
  UINT8 classCode = 0;
  return pciIo != nullptr && !EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, 0x0B, 1, &classCode)) && classCode == kPciClassDisplay;
}

// Whether the handle is one the core knows: it carries at least one protocol.
bool IsValidHandle(EFI_HANDLE handle) {
  EFI_GUID **protocols = nullptr;
  UINTN count = 0;
  if (handle == nullptr || EFI_ERROR(gBS->ProtocolsPerHandle(handle, &protocols, &count))) return false;
  FreePool(protocols);
  return true;
}

HookedGopDriver *FindHooked(EFI_DRIVER_BINDING_PROTOCOL *binding) {
  BootManager &s = State();
  for (UINTN i = 0; i < s.hookedGopDriverCount; ++i)
    if (s.hookedGopDrivers[i].Binding == binding) return &s.hookedGopDrivers[i];
  return nullptr;
}

}  // namespace

EFI_STATUS ReadGopOutputPath(UINT8 **path, UINTN *size) {
  *path = nullptr;
  *size = 0;
  void *buffer = nullptr;
  UINTN bufferSize = 0;
  EFI_STATUS status = support::ReadVariableAlloc(u"QelGopOutputDp", &kQelGopOutputDpGuid, nullptr, &bufferSize, &buffer);
  if (EFI_ERROR(status)) {
    FreePool(buffer);
    return status;
  }
  PoolPtr<UINT8> owned(static_cast<UINT8 *>(buffer));
  UINTN pathSize = 0;
  // Written outside the boot manager: a value that is no device path is no choice at all.
  if (EFI_ERROR(support::ValidateDevicePath({owned.Get(), bufferSize})) ||
      EFI_ERROR(support::DevicePathSizeBounded(AsPath({owned.Get(), bufferSize}), bufferSize, &pathSize))) {
    DeleteGopOutputPath();
    return EFI_NOT_FOUND;
  }
  *path = owned.Release();
  *size = pathSize;
  return EFI_SUCCESS;
}

bool GraphicsOutputHasPath(Bytes path) {
  for (EFI_HANDLE handle : support::ProtocolHandles(kEfiGraphicsOutputProtocolGuid)) {
    const Bytes own = HandlePath(handle);
    if (own.size() == path.size() && CompareMem(own.data(), path.data(), path.size()) == 0) return true;
  }
  return false;
}

EFI_HANDLE NativeGraphicsDriver(EFI_HANDLE controller) {
  if (!IsDisplayController(controller)) return nullptr;
  EFI_GUID **protocols = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(gBS->ProtocolsPerHandle(controller, &protocols, &count))) return nullptr;
  PoolPtr<EFI_GUID *> ownedProtocols(protocols);
  EFI_HANDLE driver = nullptr;
  for (UINTN i = 0; i < count && driver == nullptr; ++i) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
    UINTN entryCount = 0;
    if (EFI_ERROR(gBS->OpenProtocolInformation(controller, protocols[i], &entries, &entryCount))) continue;
    for (UINTN k = 0; k < entryCount; ++k)
      if ((entries[k].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && IsValidHandle(entries[k].AgentHandle)) {
        driver = entries[k].AgentHandle;
        break;
      }
    FreePool(entries);
  }
  if (driver == nullptr) return nullptr;
  // A thunk to the card's legacy video ROM says so; the card's own driver does not.
  if (gBS->OpenProtocol(driver, &kQelNonNativeVideoDriverGuid, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL) == EFI_SUCCESS) return nullptr;
  return driver;
}

EFI_STATUS EFIAPI SteeringStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  HookedGopDriver *hooked = FindHooked(This);
  if (hooked == nullptr || hooked->SavedStart == nullptr) return EFI_NOT_FOUND;
  UINT8 *chosen = nullptr;
  UINTN size = 0;
  if (!EFI_ERROR(ReadGopOutputPath(&chosen, &size))) {
    PoolPtr<UINT8> owned(chosen);
    if (GraphicsOutputHasPath({chosen, size})) return EFI_ALREADY_STARTED;
    UINTN childSize = 0;
    PoolPtr<UINT8> child = LastNodePath({chosen, size}, &childSize);
    if (child && !EFI_ERROR(hooked->SavedStart(This, controller, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(child.Get())))) return EFI_SUCCESS;
  }
  return hooked->SavedStart(This, controller, remaining);
}

EFI_STATUS ConnectGopOutput() {
  UINT8 *chosen = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(ReadGopOutputPath(&chosen, &size))) return EFI_NOT_FOUND;
  PoolPtr<UINT8> owned(chosen);
  const Bytes path{chosen, size};
  ConnectDevicePathInstances(AsPath(path), size);
  if (!GraphicsOutputHasPath(path)) {
    // The card may be there with a driver that made another output: ask the native driver for
    // this one.
    const UINTN nodes = PathNodesSize(path);
    for (EFI_HANDLE handle : support::ProtocolHandles(kEfiPciIoProtocolGuid)) {
      const Bytes own = HandlePath(handle);
      const UINTN ownNodes = PathNodesSize(own);
      if (ownNodes == 0 || ownNodes >= nodes || CompareMem(own.data(), path.data(), ownNodes) != 0) continue;
      if (NativeGraphicsDriver(handle) == nullptr) continue;
      UINTN childSize = 0;
      PoolPtr<UINT8> child = LastNodePath(path, &childSize);
      if (child) gBS->ConnectController(handle, nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(child.Get()), TRUE);
      break;
    }
  }
  // A choice that leads to no output (the card was taken out) is forgotten: the default output is
  // used from now on.
  if (!GraphicsOutputHasPath(path)) DeleteGopOutputPath();
  return EFI_SUCCESS;
}

EFI_STATUS HookGopDrivers() {
  BootManager &s = State();
  if (s.gopDriversHooked) return EFI_ALREADY_STARTED;
  s.gopDriversHooked = true;
  UINTN size = 0;
  if (gRT->GetVariable(u"QelGopOutputDp", &kQelGopOutputDpGuid, nullptr, &size, nullptr) == EFI_NOT_FOUND) return EFI_NOT_FOUND;
  for (EFI_HANDLE controller : support::ProtocolHandles(kEfiPciIoProtocolGuid)) {
    const EFI_HANDLE driver = NativeGraphicsDriver(controller);
    if (driver == nullptr) continue;
    void *interface = nullptr;
    if (EFI_ERROR(gBS->OpenProtocol(driver, &kEfiDriverBindingProtocolGuid, &interface, s.imageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
        interface == nullptr)
      continue;
    auto *binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(interface);
    // One driver may manage several controllers: it is hooked once.
    if (FindHooked(binding) != nullptr || binding->Start == SteeringStart || s.hookedGopDriverCount == kMaxHookedGopDrivers) continue;
    s.hookedGopDrivers[s.hookedGopDriverCount++] = {binding, binding->Start};
    binding->Start = SteeringStart;
  }
  return EFI_SUCCESS;
}

}  // namespace boot
