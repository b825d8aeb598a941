/*
 * Builds the device paths of a small tree of legacy devices up front, then publishes its handles
 * step by step as drivers are started. The bus driver opens the bridge's PCI I/O and makes the
 * children; the keyboard and mouse drivers add an interface to their child, while the serial and
 * terminal drivers each make a further child below. A node's handle doubles as its state: null
 * means not started, and the Supported callbacks test it. Text written to the terminal is
 * recorded, then sent byte by byte to the serial port through the I/O bus. Prepare and
 * InstallDrivers must both have run before the bus driver can start.
 */
#include "host/legacy/isa_devices.h"

#include <cstring>

#include "uefi/device_path.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/pci_io.h"

namespace host {

namespace {

constexpr UINT16 kCom1 = 0x3F8;
constexpr UINT64 kBaudRate = 115200;

// Drops the trailing END node, 4 bytes, so that more nodes can follow. The path must therefore
// finish with an END node; an empty vector would put the end iterator before the beginning.
std::vector<UINT8> Nodes(const std::vector<UINT8> &path) { return {path.begin(), path.end() - sizeof(EFI_DEVICE_PATH_PROTOCOL)}; }

// Puts the node where the END node was and adds a fresh END after it. A 22-byte path given a
// 12-byte node becomes 18 + 12 + 4 = 34 bytes.
std::vector<UINT8> WithNode(const std::vector<UINT8> &path, const void *node, size_t size) {
  std::vector<UINT8> out = Nodes(path);
  const auto *bytes = static_cast<const UINT8 *>(node);
  out.insert(out.end(), bytes, bytes + size);
  out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return out;
}

EFI_STATUS EFIAPI NoKeyReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
// EFI_NOT_READY is the protocol's answer for "no key pending", so a caller that polls simply sees
// an idle keyboard.
EFI_STATUS EFIAPI NoKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) { return key == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_READY; }
EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI OutTest(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) { return EFI_SUCCESS; }
// Mode 0, 80 by 25, is the one mode there is, in step with the MaxMode of 1 in terminalMode_.
// OutSetMode refuses other modes in the same way.
EFI_STATUS EFIAPI OutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns, UINTN *rows) {
  if (columns == nullptr || rows == nullptr) return EFI_INVALID_PARAMETER;
  if (mode != 0) return EFI_UNSUPPORTED;
  *columns = 80;
  *rows = 25;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode) { return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute) {
  // Mode points at the owner's terminalMode_, so the attribute can be read back there; nothing is
  // sent to the serial port for it.
  self->Mode->Attribute = static_cast<INT32>(attribute);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutClear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI OutCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI OutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI PointerReset(EFI_SIMPLE_POINTER_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
// Tells the caller that the pointer has not moved since the last call; the state buffer is left
// untouched.
EFI_STATUS EFIAPI PointerState(EFI_SIMPLE_POINTER_PROTOCOL *, EFI_SIMPLE_POINTER_STATE *) { return EFI_NOT_READY; }
EFI_STATUS EFIAPI SerialReset(EFI_SERIAL_IO_PROTOCOL *) { return EFI_SUCCESS; }
// Accepts whatever is asked for and leaves serialMode_ as the constructor filled it.
EFI_STATUS EFIAPI SerialAttributes(EFI_SERIAL_IO_PROTOCOL *, UINT64, UINT32, UINT32, EFI_PARITY_TYPE, UINT8, EFI_STOP_BITS_TYPE) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI SerialSetControl(EFI_SERIAL_IO_PROTOCOL *, UINT32) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI SerialGetControl(EFI_SERIAL_IO_PROTOCOL *, UINT32 *control) {
  if (control == nullptr) return EFI_INVALID_PARAMETER;
  *control = 0;
  return EFI_SUCCESS;
}

}  // namespace

// Lays out every path and protocol table before any handle exists. The order matters: the UART
// path extends the serial child's path, and the terminal path extends the UART's.
LpcIsaDevices::LpcIsaDevices(Options options) : options_(std::move(options)) {
  for (int i = 0; i < kChildCount; ++i) {
    ACPI_HID_DEVICE_PATH node{};
    // The node length is stored as low byte, high byte. The high byte can be a plain 0 because
    // these nodes are all far shorter than 256 bytes.
    node.Header = {ACPI_DEVICE_PATH, ACPI_DP, {sizeof(node), 0}};
    node.HID = kHid[i];
    node.UID = 0;
    // The database is later given a pointer to this vector's data as the device path interface,
    // and StopIsaBus names the same pointer to remove it. The path must not be changed or
    // reallocated while its handle exists.
    children_[i].path = WithNode(options_.bridgePath, &node, sizeof(node));
  }
  UART_DEVICE_PATH uart{};
  uart.Header = {MESSAGING_DEVICE_PATH, MSG_UART_DP, {sizeof(uart), 0}};
  uart.BaudRate = kBaudRate;
  uart.DataBits = 8;
  // In a UART device path node, parity 1 means none and stop bits 1 means one. They must agree
  // with NoParity and OneStopBit in serialMode_ below.
  uart.Parity = 1;
  uart.StopBits = 1;
  uart_.path = WithNode(children_[kSerial].path, &uart, sizeof(uart));
  VENDOR_DEVICE_PATH vt100{};
  vt100.Header = {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, {sizeof(vt100), 0}};
  vt100.Guid = kEfiVt100Guid;
  terminal_.path = WithNode(uart_.path, &vt100, sizeof(vt100));

  // Each table is followed by a pointer to its owner. The protocol must stay the wrapper's first
  // member, since the static callbacks cast the protocol pointer back to the wrapper to find this
  // object. These inner pointers are also why the class cannot be copied.
  keyboardIn_ = {{NoKeyReset, NoKey, nullptr}, this};
  terminalIn_ = {{NoKeyReset, NoKey, nullptr}, this};
  terminalOut_ = {{OutReset, TerminalOutputString, OutTest, OutQueryMode, OutSetMode, OutSetAttribute, OutClear, OutCursor, OutEnableCursor, &terminalMode_}, this};
  // The timeout is in microseconds, so 1000000 is one second.
  serialMode_ = {0, 1000000, kBaudRate, 16, 8, NoParity, OneStopBit};
  serialIo_ = {{EFI_SERIAL_IO_PROTOCOL_REVISION, SerialReset, SerialAttributes, SerialSetControl, SerialGetControl, SerialWrite, SerialRead, &serialMode_}, this};
  pointerMode_ = {1, 1, 0, TRUE, TRUE};
  pointer_ = {PointerReset, PointerState, nullptr, &pointerMode_};
}

LpcIsaDevices::~LpcIsaDevices() = default;

// Creates the PCI I/O on the first call and returns the same object afterwards, ignoring the
// argument by then. Pci() dereferences the pointer, so this has to come first.
PciIoDevice &LpcIsaDevices::Prepare(PciConfigSpace &config) {
  if (!pci_) {
    // A function already in the configuration space is used as it is; the entry is added only when
    // none is found.
    if (config.Find(0, 0x14, 3) == nullptr) config.Add(0, 0x14, 3, {.vendorId = 0x1022, .deviceId = 0x790E, .classCode = 0x060100});
    pci_ = std::make_unique<PciIoDevice>(config, 0, 0x14, 3, options_.bridgePath);
  }
  return *pci_;
}

// The paths exist from construction on, so they can be asked for before a device is started and
// even when its option is off.
std::vector<UINT8> LpcIsaDevices::ChildPath(Child child) const { return children_[child].path; }
std::vector<UINT8> LpcIsaDevices::UartPath() const { return uart_.path; }
std::vector<UINT8> LpcIsaDevices::TerminalPath() const { return terminal_.path; }

// Takes the bridge for this driver, then gives each enabled device a handle carrying its path.
EFI_STATUS LpcIsaDevices::StartIsaBus(EFI_HANDLE controller) {
  void *pciIo = nullptr;
  EFI_STATUS status = db_->OpenProtocol(controller, &kEfiPciIoProtocolGuid, &pciIo, isa_->Handle(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  const bool present[kChildCount] = {options_.keyboard, options_.mouse, options_.floppyController, options_.serial};
  for (int i = 0; i < kChildCount; ++i) {
    // A child that already has a handle is left alone, so a start after a partial stop adds only
    // what is absent.
    if (!present[i] || children_[i].handle != nullptr) continue;
    status = db_->InstallProtocolInterface(&children_[i].handle, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, children_[i].path.data());
    if (EFI_ERROR(status)) return status;
    // Records the child as a user of the bridge's PCI I/O; this is how the database knows parent
    // and child belong together.
    db_->OpenProtocol(controller, &kEfiPciIoProtocolGuid, &pciIo, isa_->Handle(), children_[i].handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }
  isaStarted_ = true;
  return EFI_SUCCESS;
}

// Follows the UEFI driver model, in which Stop is called with the children first and then with a
// count of zero to release the controller itself.
EFI_STATUS LpcIsaDevices::StopIsaBus(EFI_HANDLE controller, UINTN count, EFI_HANDLE *children) {
  if (count == 0) {
    db_->CloseProtocol(controller, &kEfiPciIoProtocolGuid, isa_->Handle(), controller);
    isaStarted_ = false;
    return EFI_SUCCESS;
  }
  for (UINTN k = 0; k < count; ++k) {
    Node *node = nullptr;
    for (Node &child : children_)
      if (child.handle != nullptr && child.handle == children[k]) node = &child;
    // Children earlier in the list are already gone when an unknown handle is met.
    if (node == nullptr) return EFI_INVALID_PARAMETER;
    db_->CloseProtocol(controller, &kEfiPciIoProtocolGuid, isa_->Handle(), node->handle);
    // A child whose own driver still holds it cannot go.
    const EFI_STATUS status = db_->UninstallProtocolInterface(node->handle, &kEfiDevicePathProtocolGuid, node->path.data());
    if (EFI_ERROR(status)) {
      void *pciIo = nullptr;
      // Restores the link closed above, so a child that stays is still recorded under the bridge.
      db_->OpenProtocol(controller, &kEfiPciIoProtocolGuid, &pciIo, isa_->Handle(), node->handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      return status;
    }
    // A null handle lets a later StartIsaBus create the child again.
    node->handle = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS LpcIsaDevices::InstallDrivers(EFI_BOOT_SERVICES *bootServices, ProtocolDb &db, IoBus &io) {
  // The database and the bus are kept as plain pointers and used by the callbacks long after this
  // returns, so both must outlive the drivers.
  bs_ = bootServices;
  db_ = &db;
  io_ = &io;
  isa_ = std::make_unique<HostBinding>(
      bs_,
      [this](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) {
        // Without Prepare there is no bridge, and every controller is turned down.
        if (!pci_ || c != pci_->Handle()) return EFI_UNSUPPORTED;
        return isaStarted_ ? EFI_ALREADY_STARTED : EFI_SUCCESS;
      },
      [this](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) { return StartIsaBus(c); },
      [this](EFI_HANDLE c, UINTN n, EFI_HANDLE *children) { return StopIsaBus(c, n, children); });
  // A driver on one child: supported while the child has none of `protocol`, started by opening
  // the child's path BY_DRIVER and adding `interface`.
  auto childDriver = [this](Child child, const EFI_GUID *protocol, void *interface) {
    return std::make_unique<HostBinding>(
        bs_,
        [this, child, protocol](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) {
          if (!IsChild(c, child)) return EFI_UNSUPPORTED;
          return db_->Interface(c, *protocol) != nullptr ? EFI_ALREADY_STARTED : EFI_SUCCESS;
        },
        [this, child, protocol, interface](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) {
          if (!IsChild(c, child)) return EFI_UNSUPPORTED;
          // The driver handle is looked up when the driver starts, because keyboard_ and mouse_
          // are still null while this callback is being built. The choice covers just the two
          // kinds that childDriver is used for.
          EFI_HANDLE driver = child == kKeyboard ? keyboard_->Handle() : mouse_->Handle();
          void *path = nullptr;
          EFI_STATUS status = db_->OpenProtocol(c, &kEfiDevicePathProtocolGuid, &path, driver, c, EFI_OPEN_PROTOCOL_BY_DRIVER);
          if (EFI_ERROR(status)) return status;
          // Installing on a copy of the child's handle adds the interface to the child itself; a
          // null handle would ask for a new one.
          EFI_HANDLE handle = c;
          return db_->InstallProtocolInterface(&handle, protocol, EFI_NATIVE_INTERFACE, interface);
        });
  };
  keyboard_ = childDriver(kKeyboard, &kEfiSimpleTextInProtocolGuid, &keyboardIn_.protocol);
  mouse_ = childDriver(kMouse, &kEfiSimplePointerProtocolGuid, &pointer_);
  serial_ = std::make_unique<HostBinding>(
      bs_,
      [this](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *remaining) {
        if (!IsChild(c, kSerial)) return EFI_UNSUPPORTED;
        // Only the UART settings this port runs at can be asked for.
        if (remaining != nullptr && remaining->Type != END_DEVICE_PATH_TYPE && (remaining->Type != MESSAGING_DEVICE_PATH || remaining->SubType != MSG_UART_DP))
          return EFI_UNSUPPORTED;
        return uart_.handle != nullptr ? EFI_ALREADY_STARTED : EFI_SUCCESS;
      },
      [this](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) {
        void *path = nullptr;
        EFI_STATUS status = db_->OpenProtocol(c, &kEfiDevicePathProtocolGuid, &path, serial_->Handle(), c, EFI_OPEN_PROTOCOL_BY_DRIVER);
        if (EFI_ERROR(status)) return status;
        const ProtocolDb::ProtocolInterface list[] = {{&kEfiDevicePathProtocolGuid, uart_.path.data()}, {&kEfiSerialIoProtocolGuid, &serialIo_.protocol}};
        // uart_.handle is null at this point, so the call creates the UART's handle and stores it,
        // which makes the terminal driver's Supported accept it.
        status = db_->InstallMultipleProtocolInterfaces(&uart_.handle, list);
        if (EFI_ERROR(status)) return status;
        return db_->OpenProtocol(c, &kEfiDevicePathProtocolGuid, &path, serial_->Handle(), uart_.handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      });
  terminal_driver_ = std::make_unique<HostBinding>(
      bs_,
      [this](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *remaining) {
        // The null test is needed because uart_.handle is null until the serial driver starts, and
        // two nulls would compare equal.
        if (c == nullptr || c != uart_.handle) return EFI_UNSUPPORTED;
        if (remaining != nullptr && remaining->Type != END_DEVICE_PATH_TYPE) {
          VENDOR_DEVICE_PATH node;
          // The length is checked before the copy so that no bytes past a shorter vendor node are
          // read.
          if (remaining->Type != MESSAGING_DEVICE_PATH || remaining->SubType != MSG_VENDOR_DP || DevicePathNodeLength(remaining) != sizeof(node))
            return EFI_UNSUPPORTED;
          // Device path nodes may lie at any address, so the GUID is compared in an aligned copy.
          std::memcpy(&node, remaining, sizeof(node));
          if (!(node.Guid == kEfiVt100Guid)) return EFI_UNSUPPORTED;
        }
        return terminal_.handle != nullptr ? EFI_ALREADY_STARTED : EFI_SUCCESS;
      },
      [this](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) {
        void *serial = nullptr;
        // Opening BY_DRIVER claims the UART's serial I/O for this driver; the child is then
        // recorded against the same protocol.
        EFI_STATUS status = db_->OpenProtocol(c, &kEfiSerialIoProtocolGuid, &serial, terminal_driver_->Handle(), c, EFI_OPEN_PROTOCOL_BY_DRIVER);
        if (EFI_ERROR(status)) return status;
        const ProtocolDb::ProtocolInterface list[] = {{&kEfiDevicePathProtocolGuid, terminal_.path.data()},
                                                      {&kEfiSimpleTextOutProtocolGuid, &terminalOut_.protocol},
                                                      {&kEfiSimpleTextInProtocolGuid, &terminalIn_.protocol}};
        status = db_->InstallMultipleProtocolInterfaces(&terminal_.handle, list);
        if (EFI_ERROR(status)) return status;
        return db_->OpenProtocol(c, &kEfiSerialIoProtocolGuid, &serial, terminal_driver_->Handle(), terminal_.handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      });
  // Installation waits until all the bindings are assigned, since the start callbacks read their
  // own driver handle through these members.
  for (HostBinding *binding : {isa_.get(), keyboard_.get(), mouse_.get(), serial_.get(), terminal_driver_.get()}) {
    const EFI_STATUS status = binding->Install();
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

// A null buffer is allowed when the size is zero, which is what an empty terminal string may pass.
// Each byte is a separate one-byte write to the same port, in order, and io_ must have been set by
// InstallDrivers.
EFI_STATUS EFIAPI LpcIsaDevices::SerialWrite(EFI_SERIAL_IO_PROTOCOL *self, UINTN *size, void *buffer) {
  if (size == nullptr || (*size != 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
  LpcIsaDevices *me = OwnerOf(self);
  const auto *bytes = static_cast<const UINT8 *>(buffer);
  for (UINTN i = 0; i < *size; ++i) me->io_->IoWrite(1, kCom1, bytes[i]);
  return EFI_SUCCESS;
}

// There is never any input: zero bytes are reported together with a timeout.
EFI_STATUS EFIAPI LpcIsaDevices::SerialRead(EFI_SERIAL_IO_PROTOCOL *, UINTN *size, void *) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  *size = 0;
  return EFI_TIMEOUT;
}

EFI_STATUS EFIAPI LpcIsaDevices::TerminalOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text) {
  if (text == nullptr) return EFI_INVALID_PARAMETER;
  LpcIsaDevices *me = reinterpret_cast<TextOut *>(self)->owner;
  std::vector<UINT8> bytes;
  // One byte goes out per CHAR16, and anything outside ASCII becomes a question mark: 0x41 is sent
  // as 'A', 0xE9 as '?'. A single call handles at most 4096 characters.
  for (const CHAR16 *c = text; *c != 0 && bytes.size() < 4096; ++c) bytes.push_back(*c < 0x80 ? static_cast<UINT8>(*c) : '?');
  // Recorded before the serial write, so the record does not depend on how that write ends.
  me->terminalOutput_.append(bytes.begin(), bytes.end());
  UINTN size = bytes.size();
  return SerialWrite(&me->serialIo_.protocol, &size, bytes.data());
}

}  // namespace host
