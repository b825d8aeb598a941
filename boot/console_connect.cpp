// Console and device connection: the root bridges and the ISA/LPC bridges, the VGA controllers
// (add-in cards first), the console variables and their markers, the PS/2 devices, every
// controller at the end, and the console variables brought in step with what the console drivers
// found. Every connect failure is passed over: the next device or instance is tried.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/pci_root_bridge_io.h"
#include "uefi/variable.h"

namespace boot {

namespace {

// Connects the devices the consoles need, stage by stage, and keeps the console variables and
// marker protocols in line with the result. Device paths come from a console variable, from an
// InstanceList of display controllers or from a bridge path with an ACPI node added, and all of
// them go through ConnectDevicePathInstances, which starts drivers one node after another. The
// searches by PCI class see only handles that already carry PCI I/O, so the root bridges have to
// be connected first. ConnectPs2Devices leaves an ISA bridge and its path in the shared
// BootManager state, and ConnectEverything needs both for its floppy check.
constexpr UINTN kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);
// Without the non-volatile attribute, the ErrOutDev written with this mask lasts only until the
// next reset.
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT8 kPciClassDisplay = 0x03;
constexpr UINT8 kPciClassBridge = 0x06;
constexpr UINT8 kPciSubclassIsa = 0x01;

// The PS/2 and floppy nodes under an ISA bridge, in EISA form, UID 0.
constexpr UINT32 kPs2KeyboardHid = 0x030341D0;
// In a compressed EISA ID the low half 0x41D0 spells PNP and the high half is the product number,
// so 0x0F0341D0 is PNP0F03.
constexpr UINT32 kPs2MouseHid = 0x0F0341D0;
constexpr UINT32 kFloppyHid = 0x060441D0;
constexpr UINT32 kFloppyAltHid = 0x070041D0;

// A pool path: `path` (END excluded), an ACPI node of `hid`, END.
PoolPtr<UINT8> PathWithAcpiNode(std::span<const UINT8> path, UINT32 hid, UINTN *size) {
  // With 18 bytes of nodes before the END, the new path takes 18 + 12 + 4 = 34 bytes.
  const UINTN nodes = PathNodesSize(path);
  *size = nodes + sizeof(ACPI_HID_DEVICE_PATH) + kHeader;
  PoolPtr<UINT8> out(static_cast<UINT8 *>(AllocatePool(*size)));
  // The size is already set at this point, so callers must test the pointer, not the size.
  if (!out) return out;
  CopyMem(out.Get(), path.data(), nodes);
  ACPI_HID_DEVICE_PATH node{};
  node.Header = {ACPI_DEVICE_PATH, ACPI_DP, {sizeof(ACPI_HID_DEVICE_PATH), 0}};
  node.HID = hid;
  node.UID = 0;
  CopyMem(out.Get() + nodes, &node, sizeof(node));
  const UINT8 end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  CopyMem(out.Get() + nodes + sizeof(node), end, sizeof(end));
  return out;
}

// Connects without recursion: drivers start on the handles themselves, and children they create
// wait for a later step. Success is returned even when no handle carries the protocol.
EFI_STATUS ConnectEveryHandleOf(const EFI_GUID &protocol) {
  for (EFI_HANDLE handle : support::ProtocolHandles(protocol)) gBS->ConnectController(handle, nullptr, nullptr, FALSE);
  return EFI_SUCCESS;
}

// Reads one byte at configuration offset 0x0B, the base class. A handle that cannot be read gives
// 0xFF, which does not equal the display class the caller looks for.
UINT8 PciClassByte(EFI_HANDLE handle) {
  auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(support::HandleInterface(handle, kEfiPciIoProtocolGuid));
  UINT8 classCode = 0xFF;
  if (pciIo == nullptr || EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, 0x0B, 1, &classCode))) return 0xFF;
  return classCode;
}

// A growing multi-instance path in pool.
class InstanceList {
 public:
  // Takes the nodes of one instance without its END and writes a fresh END behind them. On false
  // the list still holds what it held before, because a failed reallocation leaves the old buffer
  // alone.
  bool Add(Bytes path) {
    const UINTN nodes = PathNodesSize(path);
    if (nodes == 0 && path.size() < kHeader) return false;
    const UINTN grown = size_ + nodes + kHeader;
    auto *bytes = static_cast<UINT8 *>(ReallocatePool(size_, grown, data_.Get()));
    if (bytes == nullptr) return false;
    // ReallocatePool has already freed the old buffer, so ownership is dropped without freeing; a
    // plain Reset would free it a second time.
    data_.Release();
    data_.Reset(bytes);
    // The END that closed the list becomes an instance separator. With a 22-byte list its subtype
    // is byte 22 - 4 + 1 = 19.
    if (size_ != 0) bytes[size_ - kHeader + 1] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
    CopyMem(bytes + size_, path.data(), nodes);
    const UINT8 end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
    CopyMem(bytes + size_ + nodes, end, sizeof(end));
    size_ = grown;
    return true;
  }
  // Adds the other list's instances one by one behind this list's own. A failure midway leaves
  // those already added in place.
  bool Append(const InstanceList &other) {
    InstanceWalker walker({other.data_.Get(), other.size_});
    Bytes instance;
    while (walker.Next(instance))
      if (!Add(instance)) return false;
    return true;
  }
  const UINT8 *Data() const { return data_.Get(); }
  UINTN Size() const { return size_; }

 private:
  PoolPtr<UINT8> data_;
  UINTN size_ = 0;
};

// Whether a global variable exists (anything but EFI_NOT_FOUND counts).
bool VariableExists(const CHAR16 *name) {
  UINTN size = 0;
  // With a size of zero an existing variable answers EFI_BUFFER_TOO_SMALL, so nothing has to be
  // allocated to learn that it is there.
  return gRT->GetVariable(name, &kEfiGlobalVariableGuid, nullptr, &size, nullptr) != EFI_NOT_FOUND;
}

// A global variable as a well-formed device path, in a pool buffer.
bool ReadPathVariable(const CHAR16 *name, PoolPtr<UINT8> &path, UINTN *size) {
  void *buffer = nullptr;
  UINTN bufferSize = 0;
  if (EFI_ERROR(support::ReadVariableAlloc(name, &kEfiGlobalVariableGuid, nullptr, &bufferSize, &buffer))) {
    FreePool(buffer);
    return false;
  }
  // The caller's pointer owns the buffer before it is checked, so after a false return it may hold
  // a malformed path: go by the result, not by the pointer.
  path.Reset(static_cast<UINT8 *>(buffer));
  if (EFI_ERROR(support::ValidateDevicePath({path.Get(), bufferSize}))) return false;
  UINTN pathSize = 0;
  // The size handed back is that of the path itself, which can be smaller than the variable's
  // data.
  if (EFI_ERROR(support::DevicePathSizeBounded(AsPath({path.Get(), bufferSize}), bufferSize, &pathSize))) return false;
  *size = pathSize;
  return true;
}

}  // namespace

// For each instance, LocateDevicePath finds the deepest handle that exists and ConnectController
// is asked to create the next one, until the whole instance has a handle. That handle is then
// connected recursively. The result is success once one instance was reached in full, whatever
// that last connect returned.
EFI_STATUS ConnectDevicePathInstances(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN size) {
  if (path == nullptr || size < kHeader) return EFI_INVALID_PARAMETER;
  // A copy of its own: the instance ends are rewritten for the walk, and the caller's buffer may
  // be another driver's.
  PoolPtr<UINT8> copy(static_cast<UINT8 *>(AllocateCopyPool(size, path)));
  if (!copy) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS result = EFI_NOT_FOUND;
  InstanceWalker walker({copy.Get(), size});
  Bytes instance;
  while (walker.Next(instance)) {
    auto *bytes = const_cast<UINT8 *>(instance.data());
    UINT8 &endSubType = bytes[instance.size() - kHeader + 1];
    const UINT8 savedSubType = endSubType;
    // LocateDevicePath should see this instance alone, so its separator poses as the end of the
    // whole path while the loop runs.
    endSubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    EFI_DEVICE_PATH_PROTOCOL *previous = nullptr;
    for (;;) {
      auto *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes);
      EFI_HANDLE handle = nullptr;
      // The search moves `remaining` to the first node that has no handle yet. It must start again
      // from the head of the instance each round, since the last connect may have added handles.
      if (EFI_ERROR(gBS->LocateDevicePath(&kEfiDevicePathProtocolGuid, &remaining, &handle))) break;
      if (remaining->Type == END_DEVICE_PATH_TYPE) {
        gBS->ConnectController(handle, nullptr, nullptr, TRUE);
        result = EFI_SUCCESS;
        break;
      }
      // The last connect made no handle further along the instance: give it up.
      if (remaining == previous) break;
      // Passing the remaining path lets a bus driver create just the child that leads towards the
      // device. For a PCI device behind a root bridge, the first round connects the root bridge
      // with the PCI node as the rest.
      if (EFI_ERROR(gBS->ConnectController(handle, nullptr, remaining, FALSE))) break;
      previous = remaining;
    }
    // Put back before the walker moves on, so that the copy is a multi-instance path again.
    endSubType = savedSubType;
  }
  return result;
}

// On success the caller owns the array and frees it with FreePool; on failure the outputs are null
// and zero, once the pointers themselves have been accepted.
EFI_STATUS FindPciHandlesByClass(UINT8 baseClass, UINT8 subClass, EFI_HANDLE **handles, UINTN *count) {
  if (handles == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  *handles = nullptr;
  *count = 0;
  support::ProtocolHandles all(kEfiPciIoProtocolGuid);
  if (all.Count() == 0) return EFI_NOT_FOUND;
  // Sized for every PCI handle, the most that can match, so the writes below need no bounds check.
  auto *found = static_cast<EFI_HANDLE *>(AllocatePool(all.Count() * sizeof(EFI_HANDLE)));
  if (found == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN n = 0;
  for (EFI_HANDLE handle : all) {
    auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(support::HandleInterface(handle, kEfiPciIoProtocolGuid));
    UINT32 classRegister = 0;
    if (pciIo == nullptr || EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, 0x08, 1, &classRegister))) continue;
    // The register at 0x08 holds the base class in its top byte and the subclass below it:
    // 0x06010003 gives base class 0x06 and subclass 0x01, an ISA bridge.
    if (static_cast<UINT8>(classRegister >> 24) == baseClass && static_cast<UINT8>(classRegister >> 16) == subClass) found[n++] = handle;
  }
  if (n == 0) {
    FreePool(found);
    return EFI_NOT_FOUND;
  }
  *handles = found;
  *count = n;
  return EFI_SUCCESS;
}

// EFI_NOT_FOUND covers a missing variable, a malformed one and a list of which no device was
// reached.
EFI_STATUS ConnectConsoleVariable(const CHAR16 *name) {
  PoolPtr<UINT8> path;
  UINTN size = 0;
  if (!ReadPathVariable(name, path, &size)) return EFI_NOT_FOUND;
  return ConnectDevicePathInstances(AsPath({path.Get(), size}), size);
}

// Publishes the marker on the image handle at most once. With a variable name, that variable must
// exist first; with null the marker goes in unconditionally.
EFI_STATUS InstallConsoleMarker(const CHAR16 *deviceVariable, const EFI_GUID &marker) {
  BootManager &s = State();
  void *present = nullptr;
  if (gBS->HandleProtocol(s.imageHandle, &marker, &present) == EFI_SUCCESS) return EFI_ALREADY_STARTED;
  if (deviceVariable != nullptr && !VariableExists(deviceVariable)) return EFI_NOT_FOUND;
  EFI_HANDLE handle = s.imageHandle;
  const EFI_STATUS status = InstallMarker(marker, &handle);
  if (!EFI_ERROR(status)) {
    // The flags follow a successful install only, so they do not claim a marker that failed to go
    // in.
    if (marker == kQelConOutStartedGuid) s.conOutStarted = true;
    if (marker == kQelConInStartedGuid) s.conInStarted = true;
  }
  return status;
}

namespace {

// The EDID override functions, asked in order; the list ends with NULL. None overrides yet.
using EdidOverrideFunction = EFI_STATUS (*)(EFI_HANDLE *child, UINT32 *attributes, UINTN *size, UINT8 **edid);
EFI_STATUS NoEdidOverride(EFI_HANDLE *, UINT32 *, UINTN *, UINT8 **) { return EFI_UNSUPPORTED; }
constexpr EdidOverrideFunction kEdidOverrides[] = {NoEdidOverride, nullptr};

}  // namespace

// The first function that succeeds ends the search; otherwise the status of the last one asked is
// returned.
EFI_STATUS EFIAPI GetEdid(EFI_EDID_OVERRIDE_PROTOCOL *, EFI_HANDLE *ChildHandle, UINT32 *Attributes, UINTN *EdidSize, UINT8 **Edid) {
  EFI_STATUS status = EFI_UNSUPPORTED;
  for (const EdidOverrideFunction *f = kEdidOverrides; *f != nullptr; ++f) {
    status = (*f)(ChildHandle, Attributes, EdidSize, Edid);
    if (!EFI_ERROR(status)) return status;
  }
  return status;
}

EFI_STATUS InstallEdidOverride() {
  BootManager &s = State();
  if (s.edidOverrideHandle != nullptr) return EFI_ALREADY_STARTED;
  // Filled in before the install, because a driver may call the protocol as soon as it is
  // published. The interface lies in the shared state, which must stay in place.
  s.edidOverride.GetEdid = GetEdid;
  return gBS->InstallProtocolInterface(&s.edidOverrideHandle, &kEfiEdidOverrideProtocolGuid, EFI_NATIVE_INTERFACE, &s.edidOverride);
}

EFI_STATUS ConnectRootBridges() { return ConnectEveryHandleOf(kEfiPciRootBridgeIoProtocolGuid); }
// Runs after SignalEndOfDxe and LoadDeferredImages in the step table, so drivers that arrived
// since the first pass are offered the bridges too.
EFI_STATUS ConnectRootBridgesAgain() { return ConnectEveryHandleOf(kEfiPciRootBridgeIoProtocolGuid); }

EFI_STATUS ConnectIsaBridges() {
  EFI_HANDLE *bridges = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(FindPciHandlesByClass(kPciClassBridge, kPciSubclassIsa, &bridges, &count))) return EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) gBS->ConnectController(bridges[i], nullptr, nullptr, FALSE);
  FreePool(bridges);
  return EFI_SUCCESS;
}

// Sorts the display controllers into two lists and connects them as one path, so the order of the
// list is the order of connection.
EFI_STATUS ConnectVgaControllers() {
  InstanceList addIn, embedded;
  for (EFI_HANDLE handle : support::ProtocolHandles(kEfiPciIoProtocolGuid)) {
    if (PciClassByte(handle) != kPciClassDisplay) continue;
    const Bytes path = HandlePath(handle);
    if (path.empty()) continue;
    auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(support::HandleInterface(handle, kEfiPciIoProtocolGuid));
    UINT64 attributes = 0;
    // A controller whose attributes cannot be read counts as an add-in card.
    if (pciIo == nullptr || EFI_ERROR(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationGet, 0, &attributes))) attributes = 0;
    ((attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE) != 0 ? embedded : addIn).Add(path);
  }
  // The cards in the slots come before the board's own controller.
  if (!addIn.Append(embedded) || addIn.Size() == 0) return EFI_NOT_FOUND;
  return ConnectDevicePathInstances(AsPath({addIn.Data(), addIn.Size()}), addIn.Size());
}

EFI_STATUS ConnectConOut() { return ConnectConsoleVariable(u"ConOut"); }
// Comes after ConnectConOut in the step table and installs nothing while ConOutDev does not exist.
EFI_STATUS InstallConOutStartedMarker() { return InstallConsoleMarker(u"ConOutDev", kQelConOutStartedGuid); }
EFI_STATUS ConnectConIn() { return ConnectConsoleVariable(u"ConIn"); }
EFI_STATUS InstallConInStartedMarker() { return InstallConsoleMarker(u"ConInDev", kQelConInStartedGuid); }

EFI_STATUS ConnectPs2Devices() {
  BootManager &s = State();
  EFI_HANDLE *bridges = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(FindPciHandlesByClass(kPciClassBridge, kPciSubclassIsa, &bridges, &count))) return EFI_NOT_FOUND;
  PoolPtr<EFI_HANDLE> owned(bridges);
  for (UINTN i = 0; i < count; ++i) {
    // The bridge's own drivers start first, so that the child handles the PS/2 paths name can
    // exist.
    gBS->ConnectController(bridges[i], nullptr, nullptr, FALSE);
    const Bytes path = HandlePath(bridges[i]);
    if (path.empty()) continue;
    for (UINT32 hid : {kPs2KeyboardHid, kPs2MouseHid}) {
      UINTN size = 0;
      PoolPtr<UINT8> device = PathWithAcpiNode(path, hid, &size);
      if (device) ConnectDevicePathInstances(AsPath({device.Get(), size}), size);
    }
    // The last bridge is the one step 43 looks below for a floppy controller.
    auto *copy = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(path.size(), path.data()));
    // The copy is made before the old path is freed: if it fails, the earlier bridge and its path
    // stay together as a matching pair.
    if (copy == nullptr) continue;
    FreePool(s.isaBridgePath);
    s.isaBridgePath = copy;
    s.isaBridge = bridges[i];
  }
  return EFI_SUCCESS;
}

EFI_STATUS ConnectEverything() {
  BootManager &s = State();
  for (UINTN i = 0; i < s.allHandleCount; ++i) gBS->ConnectController(s.allHandles[i], nullptr, nullptr, TRUE);
  // Both are unset when ConnectPs2Devices recorded no bridge, and then there is no floppy to look
  // for.
  if (s.isaBridge == nullptr || s.isaBridgePath == nullptr) return EFI_SUCCESS;
  // A floppy controller with no drive behind it has nothing to offer: it goes again.
  const Bytes bridgePath = PlatformPath(s.isaBridgePath);
  for (UINT32 hid : {kFloppyHid, kFloppyAltHid}) {
    UINTN size = 0;
    PoolPtr<UINT8> floppy = PathWithAcpiNode(bridgePath, hid, &size);
    if (!floppy) return EFI_OUT_OF_RESOURCES;
    auto *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(floppy.Get());
    EFI_HANDLE handle = nullptr;
    // Only a path used up to its END names the controller itself; a partial match would give the
    // handle of the bridge or something above it.
    if (EFI_ERROR(gBS->LocateDevicePath(&kEfiDevicePathProtocolGuid, &remaining, &handle)) || remaining->Type != END_DEVICE_PATH_TYPE) continue;
    // Naming the child limits the disconnect to the floppy controller and leaves the bridge's
    // other children connected.
    if (support::HandleInterface(handle, kEfiBlockIoProtocolGuid) == nullptr) gBS->DisconnectController(s.isaBridge, nullptr, handle);
    break;
  }
  return EFI_SUCCESS;
}

// Installs markers the earlier steps could not, then copies the device lists into the variables
// that ConnectConOut and ConnectConIn read.
EFI_STATUS UpdateConsoleVariables() {
  InstallConsoleMarker(nullptr, kQelConOutStartedGuid);
  InstallConsoleMarker(nullptr, kQelConInStartedGuid);
  struct Copy {
    const CHAR16 *from;
    const CHAR16 *to;
  };
  for (const Copy &c : {Copy{u"ConOutDev", u"ConOut"}, Copy{u"ConInDev", u"ConIn"}}) {
    PoolPtr<UINT8> path;
    UINTN size = 0;
    // Only a well-formed list of devices becomes what the next boot connects.
    if (ReadPathVariable(c.from, path, &size)) WriteGlobalVariable(c.to, path.Get(), size);
  }
  PoolPtr<UINT8> errOut;
  UINTN errOutSize = 0;
  bool have = false;
  // An ErrOutDev that exists but is malformed is neither replaced nor copied, and ErrOut stays as
  // it was.
  if (VariableExists(u"ErrOutDev")) {
    have = ReadPathVariable(u"ErrOutDev", errOut, &errOutSize);
  } else if (ReadPathVariable(u"ConOutDev", errOut, &errOutSize)) {
    // Errors go where the console output goes, unless a driver said otherwise.
    gRT->SetVariable(u"ErrOutDev", &kEfiGlobalVariableGuid, kBsRt, errOutSize, errOut.Get());
    have = true;
  }
  if (have) WriteGlobalVariable(u"ErrOut", errOut.Get(), errOutSize);
  return EFI_SUCCESS;
}

}  // namespace boot
