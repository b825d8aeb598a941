// The network stack's IPv4 driver as far as a key-server client needs it: a driver binding that,
// when a network card's interface (its MAC child) is connected, puts EfiIp4Config2 on it, and
// takes it away again when the interface is disconnected.
#pragma once

#include <set>
#include <vector>

#include "host/core/protocol_db.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/ip4_config2.h"

namespace host {

class Ip4ConfigDriver {
 public:
  explicit Ip4ConfigDriver(ProtocolDb &db);
  ~Ip4ConfigDriver();
  Ip4ConfigDriver(const Ip4ConfigDriver &) = delete;
  Ip4ConfigDriver &operator=(const Ip4ConfigDriver &) = delete;

  // The driver binding on a handle of its own.
  EFI_STATUS Install();
  // A card's interface handle this driver may start on.
  void AddInterface(EFI_HANDLE mac) { interfaces_.push_back(mac); }
  // Interfaces that carry EfiIp4Config2 now.
  size_t Started() const { return started_.size(); }

 private:
  struct Binding {
    EFI_DRIVER_BINDING_PROTOCOL protocol;
    Ip4ConfigDriver *owner;
  };
  struct Config {
    EFI_IP4_CONFIG2_PROTOCOL protocol;
  };
  static Ip4ConfigDriver *Of(EFI_DRIVER_BINDING_PROTOCOL *self) { return reinterpret_cast<Binding *>(self)->owner; }
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining);
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining);
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, UINTN count, EFI_HANDLE *children);

  ProtocolDb &db_;
  EFI_HANDLE handle_ = nullptr;
  Binding binding_{};
  Config config_{};
  std::vector<EFI_HANDLE> interfaces_;
  std::set<EFI_HANDLE> started_;
};

}  // namespace host
