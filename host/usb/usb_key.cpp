/*
 * Makes a host folder appear as a USB stick below a simulated controller, through the UEFI driver
 * model. Install only publishes a driver binding; connecting the controller's PCI handle then
 * leads through Supported to Start, which creates the child handle, and Stop takes it away again.
 * handle_ holds the state between them: null means the stick is absent.
 */
#include "host/usb/usb_key.h"

#include "host/disk/device_paths.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/pci_io.h"

namespace host {

UsbKeyStick::UsbKeyStick(UsbController &controller, std::string folder, bool writeProtected, UINT8 port) : controller_(controller) {
  files_ = std::make_unique<FolderFileSystem>(std::move(folder), writeProtected);
  // Class 0x08, subclass 0x06, protocol 0x50 is USB mass storage with SCSI commands over bulk-only
  // transport.
  usb_ = std::make_unique<UsbIoDevice>(UsbDeviceConfig{port, 0x0951, 0x1666, 0x08, 0x06, 0x50, u"Kingston", u"DataTraveler 3.0", u"E0D55EA573F4"});
  binding_.protocol.Supported = Supported;
  binding_.protocol.Start = Start;
  binding_.protocol.Stop = Stop;
  binding_.protocol.Version = 0x10;
  binding_.owner = this;
}

UsbKeyStick::~UsbKeyStick() = default;

EFI_STATUS UsbKeyStick::Install(ProtocolDb &db, EFI_BOOT_SERVICES *bootServices) {
  // Start and Stop receive neither of these, so they are kept here.
  db_ = &db;
  bs_ = bootServices;
  // Pci() dereferences the controller's PCI object, which exists only after its Prepare or
  // Install.
  path_ = DevicePathBuilder().Append(controller_.Pci().Path()).Usb(usb_->Config().port, 0).Build();
  EFI_STATUS status = db.InstallProtocolInterface(&bindingHandle_, &kEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &binding_.protocol);
  // The handle is created by the install above, so these fields can only be filled in afterwards.
  binding_.protocol.ImageHandle = bindingHandle_;
  binding_.protocol.DriverBindingHandle = bindingHandle_;
  return status;
}

EFI_STATUS EFIAPI UsbKeyStick::Supported(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  UsbKeyStick *s = Of(self);
  if (controller != s->controller_.Pci().Handle()) return EFI_UNSUPPORTED;
  return s->handle_ != nullptr ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbKeyStick::Start(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  UsbKeyStick *s = Of(self);
  // The device first (path and USB I/O), then its file system: whoever waits for file systems
  // finds a USB device below this one.
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = s->db_->InstallProtocolInterface(&handle, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, s->path_.data());
  if (!EFI_ERROR(status)) status = s->usb_->Install(*s->db_, handle, s->bs_);
  void *pciIo = nullptr;
  // Opening the controller's PCI I/O for the child records the parent-child link; Stop closes it
  // with the same agent and child handles.
  if (!EFI_ERROR(status)) status = s->db_->OpenProtocol(controller, &kEfiPciIoProtocolGuid, &pciIo, s->bindingHandle_, handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(status)) return status;
  // Set before the file system is installed, so that if that fails Stop still has a handle to
  // undo.
  s->handle_ = handle;
  return s->files_->Install(*s->db_, handle);
}

EFI_STATUS EFIAPI UsbKeyStick::Stop(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, UINTN, EFI_HANDLE *) {
  UsbKeyStick *s = Of(self);
  if (s->handle_ == nullptr) return EFI_SUCCESS;
  s->db_->CloseProtocol(controller, &kEfiPciIoProtocolGuid, s->bindingHandle_, s->handle_);
  s->db_->UninstallProtocolInterface(s->handle_, &kEfiSimpleFileSystemProtocolGuid, s->files_->Protocol());
  s->db_->UninstallProtocolInterface(s->handle_, &kEfiUsbIoProtocolGuid, s->usb_->Protocol());
  s->db_->UninstallProtocolInterface(s->handle_, &kEfiDevicePathProtocolGuid, s->path_.data());
  // With this cleared, Supported accepts the controller again and Start can bring the stick back
  // on a new handle.
  s->handle_ = nullptr;
  return EFI_SUCCESS;
}

}  // namespace host
