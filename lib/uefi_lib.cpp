#include "lib/uefi_lib.h"

#include <array>

#include "uefi/protocol/loaded_image.h"

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;
EFI_SMM_SYSTEM_TABLE2 *gSmst = nullptr;
HostPlatformProtocol *gPlatform = nullptr;

namespace {

// Everything the library keeps between calls in one image.
struct PlatformLibState {
  bool runtimeImage = false;
  bool atRuntime = false;
  bool goneVirtual = false;
  EFI_EVENT exitBootServicesEvent = nullptr;
  EFI_EVENT virtualAddressEvent = nullptr;
  std::array<void **, kMaxRuntimePointers> conversions{};
};

PlatformLibState &State() {
  static PlatformLibState state;
  return state;
}

void EFIAPI OnExitBootServices(EFI_EVENT, void *) { State().atRuntime = true; }

void EFIAPI OnVirtualAddressChange(EFI_EVENT, void *) {
  PlatformLibState &state = State();
  // The call goes through the physical table while gRT itself is still being converted.
  auto convert = gRT->ConvertPointer;
  for (void **slot : state.conversions)
    if (slot != nullptr) convert(0, slot);
  // The platform protocol may live outside the memory map; a failed conversion leaves it as is.
  convert(0, reinterpret_cast<void **>(&gPlatform));
  convert(0, reinterpret_cast<void **>(&gST));
  convert(0, reinterpret_cast<void **>(&gRT));
  state.goneVirtual = true;
}

bool IsRuntimeImage(EFI_HANDLE imageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *loadedImage = nullptr;
  if (gBS->HandleProtocol == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(imageHandle, &kEfiLoadedImageProtocolGuid, reinterpret_cast<void **>(&loadedImage))) ||
      loadedImage == nullptr)
    return false;
  return loadedImage->ImageCodeType == EfiRuntimeServicesCode;
}

EFI_STATUS LocateSmst() {
  EFI_SMM_BASE2_PROTOCOL *smmBase = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiSmmBase2ProtocolGuid, nullptr, reinterpret_cast<void **>(&smmBase))) || smmBase == nullptr)
    return EFI_SUCCESS;  // no SMM on this board: a DXE image
  BOOLEAN inSmram = FALSE;
  if (EFI_ERROR(smmBase->InSmm(smmBase, &inSmram)) || !inSmram) return EFI_SUCCESS;
  EFI_STATUS status = smmBase->GetSmstLocation(smmBase, &gSmst);
  if (EFI_ERROR(status)) gSmst = nullptr;
  return status;
}

}  // namespace

EFI_STATUS PlatformLibInit(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  PlatformLibState &state = State();
  // A test may init the same process again against a fresh platform: nothing of the old one stays.
  state = PlatformLibState{};
  gImageHandle = imageHandle;
  gST = systemTable;
  gBS = nullptr;
  gRT = nullptr;
  gSmst = nullptr;
  gPlatform = nullptr;
  if (systemTable == nullptr || systemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  gBS = systemTable->BootServices;
  gRT = systemTable->RuntimeServices;

  EFI_STATUS status = gBS->LocateProtocol(&kHostPlatformProtocolGuid, nullptr, reinterpret_cast<void **>(&gPlatform));
  if (EFI_ERROR(status)) {
    gPlatform = nullptr;
    return status;
  }

  status = LocateSmst();
  if (EFI_ERROR(status)) return status;

  if (gSmst == nullptr && IsRuntimeImage(imageHandle)) {
    state.runtimeImage = true;
    status = gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnExitBootServices, nullptr, &state.exitBootServicesEvent);
    if (EFI_ERROR(status)) return status;
    status = gBS->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnVirtualAddressChange, nullptr, &state.virtualAddressEvent);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

void PlatformLibRelease() {
  PlatformLibState &state = State();
  if (gBS != nullptr) {
    if (state.exitBootServicesEvent != nullptr) gBS->CloseEvent(state.exitBootServicesEvent);
    if (state.virtualAddressEvent != nullptr) gBS->CloseEvent(state.virtualAddressEvent);
  }
  state.exitBootServicesEvent = nullptr;
  state.virtualAddressEvent = nullptr;
}

bool EfiAtRuntime() { return State().atRuntime; }
bool EfiGoneVirtual() { return State().goneVirtual; }
bool EfiIsRuntimeImage() { return State().runtimeImage; }

EFI_STATUS RegisterRuntimePointer(void **slot) {
  if (slot == nullptr) return EFI_INVALID_PARAMETER;
  auto &conversions = State().conversions;
  for (void **entry : conversions)
    if (entry == slot) return EFI_SUCCESS;
  for (void **&entry : conversions) {
    if (entry == nullptr) {
      entry = slot;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS UnregisterRuntimePointer(void **slot) {
  for (void **&entry : State().conversions) {
    if (entry == slot && slot != nullptr) {
      entry = nullptr;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
