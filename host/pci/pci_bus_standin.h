// A PCI bus driver stand-in, as the platform's bus driver drives a host bridge: a driver binding
// on root-bridge handles; on the first root bridge of a host bridge it runs the enumeration
// phases 0-8 for the whole host bridge: every function of every device probed, bus numbers (a bridge keeps the secondary bus the board
// gave it when that bus is in the root bridge's range and free, else it gets the next free one),
// BAR sizing, hot-plug padding from EfiPciHotPlugInit, one descriptor per kind of resource per
// root bridge, and then BARs and bridge windows programmed inside what the host bridge placed.
// A resource the host bridge could not place stays off (its BARs unprogrammed, its decoding off).
// All configuration access goes through the root bridge's I/O protocol.
//
// It publishes no PCI I/O handles: the board's device models keep publishing their functions'
// PCI I/O with the device paths they always had.
#pragma once

#include <string>
#include <vector>

#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/pci_host_bridge.h"
#include "uefi/system_table.h"

namespace host {

class PciBusStandIn {
 public:
  explicit PciBusStandIn(EFI_BOOT_SERVICES *bootServices);
  ~PciBusStandIn();
  PciBusStandIn(const PciBusStandIn &) = delete;
  PciBusStandIn &operator=(const PciBusStandIn &) = delete;

  // The driver binding on a handle of its own.
  EFI_STATUS Install();
  // ConnectController on every root-bridge handle, as the boot manager will.
  EFI_STATUS ConnectRootBridges();

  enum class Space : UINT8 { Io, Mem32, Mem64 };
  struct Resource {
    UINT8 bus, device, function;
    int bar;  // BAR index, or -1/-2/-3 for a bridge's I/O, memory and prefetchable windows
    Space space;
    bool prefetchable;
    UINT64 size, alignment;
    UINT64 address = 0;
    bool placed = false;
  };
  // What the last enumeration did.
  const std::vector<Resource> &Resources() const { return resources_; }
  const std::vector<std::string> &Log() const { return log_; }
  // The host bridges' answers to NotifyPhase(AllocateResources).
  const std::vector<EFI_STATUS> &AllocateStatuses() const { return allocateStatuses_; }
  int Enumerations() const { return enumerations_; }

  struct Node;

 private:
  struct Wrapper {
    EFI_DRIVER_BINDING_PROTOCOL binding;
    PciBusStandIn *owner;
  };
  static PciBusStandIn *Of(EFI_DRIVER_BINDING_PROTOCOL *self) { return reinterpret_cast<Wrapper *>(self)->owner; }
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *);
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *);
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, UINTN, EFI_HANDLE *);
  EFI_STATUS EnumerateHostBridge(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *allocation);

  EFI_BOOT_SERVICES *bs_;
  Wrapper wrapper_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<EFI_HANDLE> hostBridgesDone_;
  std::vector<Resource> resources_;
  std::vector<std::string> log_;
  std::vector<EFI_STATUS> allocateStatuses_;
  int enumerations_ = 0;
};

}  // namespace host
