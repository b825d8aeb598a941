// A USB stick that holds key files, on a port of a USB host controller: its file system is a host
// folder (FolderFileSystem), written to as the firmware writes. The stick appears as the USB stack
// would publish it once its controller is connected: a driver binding on the controller's PCI
// handle puts the device (its path, USB I/O and the file system) on a child handle at Start.
#pragma once

#include <memory>
#include <string>

#include "host/fs/folder_fs.h"
#include "host/usb/usb_devices.h"
#include "uefi/protocol/driver_binding.h"

namespace host {

class UsbKeyStick {
 public:
  // `controller` must be installed before Install; the stick sits on `port` of it.
  UsbKeyStick(UsbController &controller, std::string folder, bool writeProtected, UINT8 port = 2);
  ~UsbKeyStick();
  UsbKeyStick(const UsbKeyStick &) = delete;
  UsbKeyStick &operator=(const UsbKeyStick &) = delete;

  // The driver binding; the stick appears when the controller is connected.
  EFI_STATUS Install(ProtocolDb &db, EFI_BOOT_SERVICES *bootServices);
  bool Present() const { return handle_ != nullptr; }
  EFI_HANDLE Handle() const { return handle_; }
  FolderFileSystem &Files() { return *files_; }
  const std::vector<UINT8> &Path() const { return path_; }

 private:
  struct Binding {
    EFI_DRIVER_BINDING_PROTOCOL protocol;
    UsbKeyStick *owner;
  };
  static UsbKeyStick *Of(EFI_DRIVER_BINDING_PROTOCOL *self) { return reinterpret_cast<Binding *>(self)->owner; }
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining);
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining);
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, UINTN count, EFI_HANDLE *children);

  UsbController &controller_;
  ProtocolDb *db_ = nullptr;
  EFI_BOOT_SERVICES *bs_ = nullptr;
  std::unique_ptr<FolderFileSystem> files_;
  std::unique_ptr<UsbIoDevice> usb_;
  std::vector<UINT8> path_;
  Binding binding_{};
  EFI_HANDLE bindingHandle_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace host
