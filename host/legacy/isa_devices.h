// The LPC bridge (00:14.3) and the legacy devices behind it as their drivers publish them: the ISA
// bus driver makes a child per device (PS/2 keyboard PNP0303, PS/2 mouse PNP0F03, the floppy
// controller PNP0604, COM1 PNP0501), each an ACPI node below the bridge; the PS/2 drivers give the
// keyboard simple text input and the mouse a simple pointer; the serial driver makes COM1's UART
// child (115200 8N1, serial I/O on ports 0x3F8 and up), and the terminal driver a VT100 terminal
// child of it with simple text output and input. No drive sits behind the floppy controller, so
// it never gets block I/O.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/core/protocol_db.h"
#include "host/devices/pci_config.h"
#include "host/io/io_bus.h"
#include "host/pci/host_binding.h"
#include "host/pci/pci_io_device.h"
#include "uefi/protocol/serial_io.h"
#include "uefi/system_table.h"

namespace host {

class LpcIsaDevices {
 public:
  struct Options {
    std::vector<UINT8> bridgePath;  // the LPC bridge's device path, END included
    bool keyboard = true, mouse = true, floppyController = true, serial = true;
  };
  enum Child { kKeyboard, kMouse, kFloppy, kSerial, kChildCount };
  static constexpr UINT32 kHid[kChildCount] = {0x030341D0, 0x0F0341D0, 0x060441D0, 0x050141D0};

  explicit LpcIsaDevices(Options options);
  ~LpcIsaDevices();
  LpcIsaDevices(const LpcIsaDevices &) = delete;
  LpcIsaDevices &operator=(const LpcIsaDevices &) = delete;

  // The bridge's PCI I/O (the function is the chip's own, already in the configuration space).
  PciIoDevice &Prepare(PciConfigSpace &config);
  PciIoDevice &Pci() { return *pci_; }
  // The ISA bus, PS/2, serial and terminal drivers.
  EFI_STATUS InstallDrivers(EFI_BOOT_SERVICES *bootServices, ProtocolDb &db, IoBus &io);

  // A child's path (the bridge's, then its ACPI node); its handle while it exists.
  std::vector<UINT8> ChildPath(Child child) const;
  EFI_HANDLE ChildHandle(Child child) const { return children_[child].handle; }
  EFI_HANDLE UartHandle() const { return uart_.handle; }
  EFI_HANDLE TerminalHandle() const { return terminal_.handle; }
  std::vector<UINT8> UartPath() const;
  std::vector<UINT8> TerminalPath() const;
  EFI_HANDLE IsaDriverHandle() const { return isa_ ? isa_->Handle() : nullptr; }
  // What the terminal was asked to write, as bytes on the wire.
  const std::string &TerminalOutput() const { return terminalOutput_; }

 private:
  struct Node {
    std::vector<UINT8> path;
    EFI_HANDLE handle = nullptr;
  };
  struct TextIn {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;
    LpcIsaDevices *owner;
  };
  struct TextOut {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;
    LpcIsaDevices *owner;
  };
  struct Serial {
    EFI_SERIAL_IO_PROTOCOL protocol;
    LpcIsaDevices *owner;
  };
  static LpcIsaDevices *OwnerOf(EFI_SERIAL_IO_PROTOCOL *self) { return reinterpret_cast<Serial *>(self)->owner; }
  static EFI_STATUS EFIAPI SerialWrite(EFI_SERIAL_IO_PROTOCOL *self, UINTN *size, void *buffer);
  static EFI_STATUS EFIAPI SerialRead(EFI_SERIAL_IO_PROTOCOL *self, UINTN *size, void *buffer);
  static EFI_STATUS EFIAPI TerminalOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text);

  EFI_STATUS StartIsaBus(EFI_HANDLE controller);
  EFI_STATUS StopIsaBus(EFI_HANDLE controller, UINTN count, EFI_HANDLE *children);
  // A child of the bridge of that kind, for a driver's Supported.
  bool IsChild(EFI_HANDLE handle, Child child) const { return handle != nullptr && children_[child].handle == handle; }

  Options options_;
  EFI_BOOT_SERVICES *bs_ = nullptr;
  ProtocolDb *db_ = nullptr;
  IoBus *io_ = nullptr;
  std::unique_ptr<PciIoDevice> pci_;
  std::unique_ptr<HostBinding> isa_, keyboard_, mouse_, serial_, terminal_driver_;
  bool isaStarted_ = false;
  Node children_[kChildCount];
  Node uart_, terminal_;
  TextIn keyboardIn_{}, terminalIn_{};
  TextOut terminalOut_{};
  SIMPLE_TEXT_OUTPUT_MODE terminalMode_{1, 0, 0x07, 0, 0, TRUE};
  Serial serialIo_{};
  SERIAL_IO_MODE serialMode_{};
  EFI_SIMPLE_POINTER_PROTOCOL pointer_{};
  EFI_SIMPLE_POINTER_MODE pointerMode_{};
  std::string terminalOutput_;
};

}  // namespace host
