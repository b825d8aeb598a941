/*
 * Publishes a driver binding that puts one shared IPv4 configuration protocol on registered
 * interface handles. Install creates the binding's handle, which Start uses as its agent when
 * opening a controller, so it comes before any connect. Supported filters by the registered list,
 * Start opens the device path and adds the protocol, and Stop undoes both, with started_ as the
 * record they share. The protocol refuses writes and notifications and reports a DHCP policy.
 */
#include "host/net/ip4_config.h"

#include <algorithm>

#include "uefi/protocol/loaded_image.h"

namespace host {

namespace {

EFI_STATUS EFIAPI SetData(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE, UINTN, void *) { return EFI_UNSUPPORTED; }
// Only the policy can be read. *size is the buffer's capacity on entry and becomes the needed size
// when the buffer is too small or data is null.
EFI_STATUS EFIAPI GetData(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE type, UINTN *size, void *data) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  if (type != Ip4Config2DataTypePolicy) return EFI_NOT_FOUND;
  if (*size < sizeof(EFI_IP4_CONFIG2_POLICY) || data == nullptr) {
    *size = sizeof(EFI_IP4_CONFIG2_POLICY);
    return EFI_BUFFER_TOO_SMALL;
  }
  *static_cast<EFI_IP4_CONFIG2_POLICY *>(data) = Ip4Config2PolicyDhcp;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RegisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE, EFI_EVENT) { return EFI_UNSUPPORTED; }

}  // namespace

Ip4ConfigDriver::Ip4ConfigDriver(ProtocolDb &db) : db_(db) {
  binding_.protocol.Supported = Supported;
  binding_.protocol.Start = Start;
  binding_.protocol.Stop = Stop;
  binding_.protocol.Version = 0x10;
  binding_.owner = this;
  config_.protocol = {SetData, GetData, RegisterDataNotify, RegisterDataNotify};
}

Ip4ConfigDriver::~Ip4ConfigDriver() = default;

EFI_STATUS Ip4ConfigDriver::Install() {
  // handle_ starts out null, so the database creates a handle and writes it back; the two handle
  // fields can only be filled after that.
  EFI_STATUS status = db_.InstallProtocolInterface(&handle_, &kEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &binding_.protocol);
  binding_.protocol.ImageHandle = handle_;
  binding_.protocol.DriverBindingHandle = handle_;
  return status;
}

EFI_STATUS EFIAPI Ip4ConfigDriver::Supported(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  Ip4ConfigDriver *d = Of(self);
  if (std::find(d->interfaces_.begin(), d->interfaces_.end(), controller) == d->interfaces_.end()) return EFI_UNSUPPORTED;
  return d->started_.count(controller) != 0 ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4ConfigDriver::Start(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  Ip4ConfigDriver *d = Of(self);
  void *path = nullptr;
  // Opening BY_DRIVER marks this driver as the controller's manager, which is how a UEFI
  // disconnect knows to call Stop.
  EFI_STATUS status = d->db_.OpenProtocol(controller, &kEfiDevicePathProtocolGuid, &path, d->handle_, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = controller;
  status = d->db_.InstallProtocolInterface(&handle, &kEfiIp4Config2ProtocolGuid, EFI_NATIVE_INTERFACE, &d->config_.protocol);
  // Closes the device path again, or the controller would stay held by a driver that never started
  // on it.
  if (EFI_ERROR(status)) {
    d->db_.CloseProtocol(controller, &kEfiDevicePathProtocolGuid, d->handle_, controller);
    return status;
  }
  d->started_.insert(controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4ConfigDriver::Stop(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, UINTN, EFI_HANDLE *) {
  Ip4ConfigDriver *d = Of(self);
  if (d->started_.count(controller) == 0) return EFI_SUCCESS;
  // Start's steps in reverse: the protocol goes first, while the controller is still held open.
  d->db_.UninstallProtocolInterface(controller, &kEfiIp4Config2ProtocolGuid, &d->config_.protocol);
  d->db_.CloseProtocol(controller, &kEfiDevicePathProtocolGuid, d->handle_, controller);
  d->started_.erase(controller);
  return EFI_SUCCESS;
}

}  // namespace host
