/*
 * Places a display-class PCI function in config space and drives it through driver binding
 * callbacks. A controller must go through Prepare before the driver can match a handle to it,
 * since the match uses its PCI I/O device. Start turns a requested _ADR into an Output, which owns
 * the memory behind the protocols installed on the child handle, and Stop removes it again. The
 * list of outputs doubles as the record of what is running: Supported consults it to answer
 * EFI_ALREADY_STARTED. The graphics calls offer one fixed mode and draw nothing.
 */
#include "host/pci/display.h"

#include <algorithm>
#include <cstring>

#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/pci_io.h"

namespace host {

namespace {

constexpr UINT32 kWidth = 1024, kHeight = 768;

// Start sets MaxMode to 1, so mode 0 is the one index that passes. The info returned points into
// the Output itself.
EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode, UINTN *size, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  if (self == nullptr || size == nullptr || info == nullptr || mode >= self->Mode->MaxMode) return EFI_INVALID_PARAMETER;
  *size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  *info = self->Mode->Info;
  return EFI_SUCCESS;
}
// Mode 0 is already current, so accepting it needs no work.
EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode) {
  return self != nullptr && mode < self->Mode->MaxMode ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *, EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN,
                      UINTN, UINTN) {
  return EFI_SUCCESS;
}

}  // namespace

DisplayController::DisplayController(DisplayPlace place) : place_(std::move(place)) {}
DisplayController::~DisplayController() = default;

// The function is added on the first call; later calls return the same device and ignore their
// argument. Pci() dereferences this pointer, so it is valid only after this has run.
PciIoDevice &DisplayController::Prepare(PciConfigSpace &config) {
  if (!pci_) {
    PciFunctionInfo info;
    info.vendorId = place_.vendorId;
    info.deviceId = place_.deviceId;
    info.classCode = 0x030000;
    // A full frame of 1024 x 768 at 4 bytes a pixel takes 0x300000 bytes, which fits in 0x400000.
    info.bars[0] = PciBar::Mem32(0x400000, true);
    info.bars[2] = PciBar::Mem32(0x40000);
    config.Add(place_.bus, place_.device, place_.function, info);
    pci_ = std::make_unique<PciIoDevice>(config, place_.bus, place_.device, place_.function, place_.path);
  }
  return *pci_;
}

std::vector<UINT8> DisplayController::OutputPath(UINT32 adr) const {
  // The stored path ends in a 4-byte END node, which is cut off so the output's node can follow. A
  // path shorter than that would put the end before the beginning.
  std::vector<UINT8> path(place_.path.begin(), place_.path.end() - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  // Length and _ADR are little-endian: 0x80010100 becomes the bytes 00 01 01 80.
  const UINT8 node[8] = {ACPI_DEVICE_PATH, ACPI_ADR_DP, 8, 0, static_cast<UINT8>(adr), static_cast<UINT8>(adr >> 8), static_cast<UINT8>(adr >> 16),
                         static_cast<UINT8>(adr >> 24)};
  path.insert(path.end(), node, node + sizeof(node));
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

// The callbacks capture this, so the driver has to stay at one address, in keeping with its
// deleted copy operations.
NativeGopDriver::NativeGopDriver(EFI_BOOT_SERVICES *bootServices, ProtocolDb &db)
    : db_(db),
      binding_(
          bootServices, [this](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *r) { return Supported(c, r); },
          [this](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *r) { return Start(c, r); },
          [this](EFI_HANDLE c, UINTN n, EFI_HANDLE *children) { return Stop(c, n, children); }) {}

NativeGopDriver::~NativeGopDriver() = default;

DisplayController *NativeGopDriver::ControllerOf(EFI_HANDLE handle) const {
  // The managed controllers are borrowed pointers: they must outlive the driver's use of them and
  // be prepared before a non-null handle is looked up.
  for (DisplayController *c : controllers_)
    if (handle != nullptr && c->Pci().Handle() == handle) return c;
  return nullptr;
}

bool NativeGopDriver::HasOutput(const DisplayController *controller, UINT32 adr) const {
  return std::any_of(outputs_.begin(), outputs_.end(), [&](const auto &o) { return o->controller == controller && o->adr == adr; });
}

bool NativeGopDriver::Started(const DisplayController *controller) const {
  return std::any_of(outputs_.begin(), outputs_.end(), [&](const auto &o) { return o->controller == controller; });
}

bool NativeGopDriver::RequestedOutput(EFI_DEVICE_PATH_PROTOCOL *remaining, UINT32 *adr) {
  *adr = 0;
  if (remaining == nullptr || remaining->Type == END_DEVICE_PATH_TYPE) return true;
  // The node needs its 4-byte header plus one 4-byte _ADR; further _ADR values in a longer node
  // are not read. An _ADR of 0 ends up meaning the same as no request.
  if (remaining->Type != ACPI_DEVICE_PATH || remaining->SubType != ACPI_ADR_DP || DevicePathNodeLength(remaining) < 8) return false;
  std::memcpy(adr, reinterpret_cast<const UINT8 *>(remaining) + 4, sizeof(*adr));
  return true;
}

EFI_STATUS NativeGopDriver::Supported(EFI_HANDLE handle, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  DisplayController *controller = ControllerOf(handle);
  if (controller == nullptr) return EFI_UNSUPPORTED;
  UINT32 adr = 0;
  if (!RequestedOutput(remaining, &adr)) return EFI_UNSUPPORTED;
  const auto &outputs = controller->Place().outputs;
  if (adr != 0 && std::find(outputs.begin(), outputs.end(), adr) == outputs.end()) return EFI_UNSUPPORTED;
  // Without a named output, one running output is enough to count as started. With a name only
  // that output counts, so a second output can still be added to a running controller.
  if (adr == 0 ? Started(controller) : HasOutput(controller, adr)) return EFI_ALREADY_STARTED;
  return EFI_SUCCESS;
}

EFI_STATUS NativeGopDriver::Start(EFI_HANDLE handle, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  // Repeating the check here guarantees that the controller lookup below finds something and that
  // a named output is one of the card's.
  const EFI_STATUS supported = Supported(handle, remaining);
  if (EFI_ERROR(supported)) return supported;
  DisplayController *controller = ControllerOf(handle);
  UINT32 adr = 0;
  RequestedOutput(remaining, &adr);
  // Relies on the place listing at least one output.
  if (adr == 0) adr = controller->Place().outputs.front();
  void *pciIo = nullptr;
  // The BY_DRIVER open belongs to the controller as a whole, so it is made for the first output
  // and shared by later ones.
  if (!Started(controller)) {
    const EFI_STATUS status = db_.OpenProtocol(handle, &kEfiPciIoProtocolGuid, &pciIo, Handle(), handle, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(status)) return status;
  }
  // Allocated on the heap because the protocol, its mode and its info point at one another; the
  // addresses hold when the list of outputs grows.
  auto output = std::make_unique<Output>();
  output->controller = controller;
  output->adr = adr;
  output->path = controller->OutputPath(adr);
  output->info = {0, kWidth, kHeight, PixelBlueGreenRedReserved8BitPerColor, {}, kWidth};
  // One mode, currently mode 0, with frame buffer base and size both 0.
  output->mode = {1, 0, &output->info, sizeof(output->info), 0, 0};
  output->gop = {QueryMode, SetMode, Blt, &output->mode};
  // The board's EDID override is asked first, as a video driver does.
  void *interface = nullptr;
  if (db_.LocateProtocol(&kEfiEdidOverrideProtocolGuid, nullptr, &interface) == EFI_SUCCESS && interface != nullptr) {
    auto *edid = static_cast<EFI_EDID_OVERRIDE_PROTOCOL *>(interface);
    EFI_HANDLE child = nullptr;
    UINT32 attributes = 0;
    UINTN size = 0;
    UINT8 *bytes = nullptr;
    // Only the status is kept. The child passed in is null because the output's handle is first
    // created by the install below.
    output->edidOverride = edid->GetEdid(edid, &child, &attributes, &size, &bytes);
  }
  const ProtocolDb::ProtocolInterface list[] = {{&kEfiDevicePathProtocolGuid, output->path.data()}, {&kEfiGraphicsOutputProtocolGuid, &output->gop}};
  EFI_STATUS status = db_.InstallMultipleProtocolInterfaces(&output->handle, list);
  if (EFI_ERROR(status)) return status;
  // Ties the new handle to the controller as its child in the protocol database.
  db_.OpenProtocol(handle, &kEfiPciIoProtocolGuid, &pciIo, Handle(), output->handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  outputs_.push_back(std::move(output));
  return EFI_SUCCESS;
}

EFI_STATUS NativeGopDriver::Stop(EFI_HANDLE handle, UINTN childCount, EFI_HANDLE *children) {
  // The driver model stops children first and then calls with a count of 0, which releases the
  // controller itself.
  if (childCount == 0) {
    db_.CloseProtocol(handle, &kEfiPciIoProtocolGuid, Handle(), handle);
    return EFI_SUCCESS;
  }
  for (UINTN i = 0; i < childCount; ++i) {
    auto it = std::find_if(outputs_.begin(), outputs_.end(), [&](const auto &o) { return o->handle == children[i]; });
    if (it == outputs_.end()) return EFI_INVALID_PARAMETER;
    db_.CloseProtocol(handle, &kEfiPciIoProtocolGuid, Handle(), (*it)->handle);
    const ProtocolDb::ProtocolInterface list[] = {{&kEfiDevicePathProtocolGuid, (*it)->path.data()}, {&kEfiGraphicsOutputProtocolGuid, &(*it)->gop}};
    const EFI_STATUS status = db_.UninstallMultipleProtocolInterfaces((*it)->handle, list);
    if (EFI_ERROR(status)) return status;
    // Erasing frees the Output, so it has to follow the uninstall: the installed interfaces point
    // into it.
    outputs_.erase(it);
  }
  return EFI_SUCCESS;
}

}  // namespace host
