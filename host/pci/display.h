// Display controllers and their native graphics driver: a card in a slot and the BMC's onboard VGA
// function (its PCI I/O says it is embedded), and one video driver behind the driver model that
// manages every such controller: started on a controller it makes one output child (a
// graphics-output handle below the controller, named by an ACPI _ADR node), the one a remaining
// path names, or the card's first output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/core/protocol_db.h"
#include "host/devices/pci_config.h"
#include "host/pci/host_binding.h"
#include "host/pci/pci_io_device.h"
#include "uefi/protocol/graphics_output.h"

namespace host {

struct DisplayPlace {
  UINT8 bus = 0, device = 0, function = 0;
  UINT16 vendorId = 0, deviceId = 0;
  std::vector<UINT8> path;  // the function's device path, END included
  bool embedded = false;    // part of the board (EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE)
  // The outputs' _ADR values, the first the one made when no output is asked for.
  std::vector<UINT32> outputs = {0x80010100};
};

class DisplayController {
 public:
  explicit DisplayController(DisplayPlace place);
  ~DisplayController();
  DisplayController(const DisplayController &) = delete;
  DisplayController &operator=(const DisplayController &) = delete;

  // The function (class 0x030000, a frame buffer and a register BAR) and its PCI I/O.
  PciIoDevice &Prepare(PciConfigSpace &config);
  PciIoDevice &Pci() { return *pci_; }
  const DisplayPlace &Place() const { return place_; }
  // The path of an output: the controller's, then AcpiAdr(adr).
  std::vector<UINT8> OutputPath(UINT32 adr) const;

 private:
  DisplayPlace place_;
  std::unique_ptr<PciIoDevice> pci_;
};

class NativeGopDriver {
 public:
  NativeGopDriver(EFI_BOOT_SERVICES *bootServices, ProtocolDb &db);
  ~NativeGopDriver();
  NativeGopDriver(const NativeGopDriver &) = delete;
  NativeGopDriver &operator=(const NativeGopDriver &) = delete;

  void Manage(DisplayController *controller) { controllers_.push_back(controller); }
  EFI_STATUS Install() { return binding_.Install(); }
  EFI_HANDLE Handle() const { return binding_.Handle(); }
  EFI_DRIVER_BINDING_PROTOCOL *Binding() { return binding_.Binding(); }

  struct Output {
    DisplayController *controller = nullptr;
    UINT32 adr = 0;
    std::vector<UINT8> path;
    EFI_HANDLE handle = nullptr;
    EFI_GRAPHICS_OUTPUT_PROTOCOL gop{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    // What the EDID override answered when the output was made.
    EFI_STATUS edidOverride = EFI_NOT_STARTED;
  };
  const std::vector<std::unique_ptr<Output>> &Outputs() const { return outputs_; }

 private:
  DisplayController *ControllerOf(EFI_HANDLE handle) const;
  bool HasOutput(const DisplayController *controller, UINT32 adr) const;
  bool Started(const DisplayController *controller) const;
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining);
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining);
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE *children);
  // The _ADR a remaining path asks for: 0 for none (NULL or END), false for a path this driver
  // cannot make an output of.
  static bool RequestedOutput(EFI_DEVICE_PATH_PROTOCOL *remaining, UINT32 *adr);

  ProtocolDb &db_;
  HostBinding binding_;
  std::vector<DisplayController *> controllers_;
  std::vector<std::unique_ptr<Output>> outputs_;
};

}  // namespace host
