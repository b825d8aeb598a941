// One boot's worth of the board: firmware memory and SMRAM, the I/O bus with the board's devices
// and processor, the clock, the DXE core with its tables, protocol database, events and images,
// the SMM core, the HOB list, and the platform protocol through which images reach the simulated
// processor. One exists per process at a time (the firmware arena has a fixed address); a reset
// unwinds the boot, the caller drops the platform and makes a new one with the same CMOS.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/bmc/bmc_model.h"
#include "host/core/dxe_core.h"
#include "host/devices/board_devices.h"
#include "host/devices/cpu.h"
#include "host/io/platform_protocol_impl.h"
#include "lib/platform_protocol.h"
#include "host/memory/hob_builder.h"
#include "host/smm/smm_core.h"
#include "uefi/hob.h"

namespace host {

class HostPlatform;
class PciBusStandIn;

struct HostPlatformOptions {
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  std::string imageFolder;          // the build's image folder (FW_IMAGE_DIR in tests)
  std::vector<std::string> images;  // images to dispatch, in order; empty: all of the folder
  // The battery-backed CMOS, kept by the runner across boots; null: this boot has its own.
  CmosState *cmos = nullptr;
  BoardDevicesConfig devices;
  // Runs once the core is up and before any image: adds devices, HOBs, protocols, tables.
  std::function<void(HostPlatform &)> board;
};

class HostPlatform {
 public:
  explicit HostPlatform(HostPlatformOptions options = {});
  ~HostPlatform();
  HostPlatform(const HostPlatform &) = delete;
  HostPlatform &operator=(const HostPlatform &) = delete;

  static HostPlatform &Current();
  static HostPlatform *CurrentOrNull();

  PhysicalMemory &Memory() { return *memory_; }
  PhysicalMemory &Smram() { return *smram_; }
  IoBus &Io() { return *io_; }
  host::Clock &Clock() { return clock_; }
  CpuModel &Cpu() { return *cpu_; }
  BoardDevices &Devices() { return *devices_; }
  // The BMC behind the KCS registers at 0xCA2/0xCA3.
  BoardBmc &Bmc() { return *bmc_; }
  CmosState &Cmos() { return *cmos_; }
  DxeCore &Core() { return *core_; }
  SmmCore &Smm() { return *smm_; }
  HobBuilder &Hobs() { return *hobs_; }
  ProtocolDb &Protocols() { return core_->Protocols(); }
  EventSystem &Events() { return core_->Events(); }
  host::Images &Images() { return core_->Images(); }
  host::Console &Console() { return core_->Console(); }
  EFI_SYSTEM_TABLE *SystemTable() { return core_->SystemTable(); }
  EFI_BOOT_SERVICES *BootServices() { return core_->BootServices(); }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return core_->RuntimeServices(); }
  EFI_BOOT_MODE BootMode() const { return options_.bootMode; }
  HostPlatformProtocol *PlatformProtocol() { return platformProtocol_->Table(); }
  // Text images wrote through the platform protocol's debug channel.
  const std::string &DebugLog() const { return platformProtocol_->DebugText(); }

  // A handle with a LoadedImage for unit tests that call driver code directly:
  // PlatformLibInit(platform.CreateTestImage("X"), platform.SystemTable()).
  EFI_HANDLE CreateTestImage(const std::string &name, ImageType type = ImageType::DxeDriver) { return core_->Images().CreateTestImage(name, type); }
  // Runs `body` with memory charged to `image`, as if the image were running.
  void RunAs(EFI_HANDLE image, const std::function<void()> &body);

  // Starts every image whose dependencies are met (the dispatcher's first run), then runs the
  // board's after-dispatch work (connecting its root bridges, until the boot manager does).
  EFI_STATUS Dispatch();
  void AfterDispatch(std::function<void()> work) { afterDispatch_.push_back(std::move(work)); }
  // The rest of the boot as the DXE core runs it: dispatch, then hand over to the boot manager.
  // It never returns: the boot ends in a reset (host::ResetException).
  [[noreturn]] void RunDxe();

  // The board's PCI bus driver, when it has one: device models register their functions with it
  // so that they appear when the root bridges are connected.
  void SetPciBus(PciBusStandIn *bus) { pciBus_ = bus; }
  PciBusStandIn *PciBus() const { return pciBus_; }

  // Watchers of the virtual clock beside the timers (device models that act on time).
  void OnClockAdvance(std::function<void()> watcher) { clockWatchers_.push_back(std::move(watcher)); }

 private:
  void ClockAdvanced();

  HostPlatformOptions options_;
  host::Clock clock_;
  std::unique_ptr<CmosState> ownCmos_;
  CmosState *cmos_ = nullptr;
  std::unique_ptr<PhysicalMemory> memory_;
  std::unique_ptr<PhysicalMemory> smram_;
  std::unique_ptr<IoBus> io_;
  std::unique_ptr<CpuModel> cpu_;
  std::unique_ptr<BoardDevices> devices_;
  std::unique_ptr<BoardBmc> bmc_;
  std::unique_ptr<PlatformProtocolImpl> platformProtocol_;
  std::unique_ptr<DxeCore> core_;
  std::unique_ptr<SmmCore> smm_;
  std::unique_ptr<HobBuilder> hobs_;
  EFI_HANDLE platformHandle_ = nullptr;
  std::vector<std::function<void()>> clockWatchers_;
  std::vector<std::function<void()>> afterDispatch_;
  PciBusStandIn *pciBus_ = nullptr;
};

}  // namespace host
