// A PCI bus driver stand-in, as the platform's bus driver drives a host bridge: a driver binding
// on root-bridge handles; on the first root bridge of a host bridge it runs the enumeration
// phases 0-8 for the whole host bridge: every function of every device probed, bus numbers (a bridge keeps the secondary bus the board
// gave it when that bus is in the root bridge's range and free, else it gets the next free one),
// BAR sizing, hot-plug padding from EfiPciHotPlugInit, one descriptor per kind of resource per
// root bridge, and then BARs and bridge windows programmed inside what the host bridge placed.
// A resource the host bridge could not place stays off (its BARs unprogrammed, its decoding off).
// All configuration access goes through the root bridge's I/O protocol.
//
// The functions the board's device models register are published as the bus driver publishes
// them: once their root bridge is connected, each function's PCI I/O (with its attributes and its
// option ROM) on a handle of its own, a child of the root bridge. A function with a ROM also
// carries the load-file-2 protocol that hands out the ROM's EFI images by their offsets, and each
// EFI image is loaded from the ROM (LoadImage from a buffer) and started when it may run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/core/protocol_db.h"
#include "host/optionrom/expansion_rom.h"
#include "host/pci/pci_io_device.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/load_file.h"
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

  // A function of a device model, published when its root bridge is connected. `rom` is a PCI
  // expansion ROM (BuildExpansionRom), empty for none; `attributes` the embedded-device and
  // embedded-ROM bits its PCI I/O reports.
  struct Function {
    PciIoDevice *device = nullptr;
    std::vector<UINT8> rom;
    UINT64 attributes = 0;
  };
  // Where the published handles go, and the image the ROMs are loaded under.
  void SetPublisher(ProtocolDb *db, EFI_HANDLE parentImage) {
    db_ = db;
    parentImage_ = parentImage;
  }
  void AddFunction(Function function);
  // What LoadImage and StartImage answered for each EFI image of a published ROM.
  struct RomLoad {
    UINT8 bus, device, function;
    UINTN offset;
    EFI_STATUS load;
    EFI_STATUS start;  // EFI_NOT_STARTED when it was not started
  };
  const std::vector<RomLoad> &RomLoads() const { return romLoads_; }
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
  // Publishes the registered functions on the buses enumerated below the root bridge.
  void PublishFunctions(EFI_HANDLE rootBridge);

  struct Published {
    PciBusStandIn *owner = nullptr;
    Function function;
    void *rom = nullptr;  // the ROM's copy in pool, which PCI I/O points at
    std::vector<RomImageView> images;
    struct LoadFile2 {
      EFI_LOAD_FILE_PROTOCOL protocol;
      Published *owner;
    } loadFile2{};
    bool done = false;
  };
  static EFI_STATUS EFIAPI LoadRomImage(EFI_LOAD_FILE_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *filePath, BOOLEAN bootPolicy, UINTN *size, void *buffer);

  EFI_BOOT_SERVICES *bs_;
  Wrapper wrapper_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<EFI_HANDLE> hostBridgesDone_;
  std::vector<Resource> resources_;
  std::vector<std::string> log_;
  std::vector<EFI_STATUS> allocateStatuses_;
  int enumerations_ = 0;
  ProtocolDb *db_ = nullptr;
  EFI_HANDLE parentImage_ = nullptr;
  std::vector<std::unique_ptr<Published>> functions_;
  // The buses each root bridge's enumeration found.
  std::vector<std::pair<EFI_HANDLE, std::vector<UINT8>>> rootBuses_;
  std::vector<RomLoad> romLoads_;
};

}  // namespace host
