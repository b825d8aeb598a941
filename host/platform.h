// One boot's worth of the board: firmware memory, the I/O bus, the clock, the DXE core with its
// tables, protocol database, events and images, and the platform protocol through which images
// reach the simulated processor. One exists per process at a time (the firmware arena has a
// fixed address); a reset unwinds the boot, the caller drops the platform and makes a new one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/core/dxe_core.h"
#include "host/lib/platform_protocol.h"
#include "uefi/hob.h"

namespace host {

class HostPlatform;

struct HostPlatformOptions {
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  std::string imageFolder;          // the build's image folder (FW_IMAGE_DIR in tests)
  std::vector<std::string> images;  // images to dispatch, in order; empty: all of the folder
  // Runs once the core is up and before any image: adds devices, protocols, tables.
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
  IoBus &Io() { return *io_; }
  host::Clock &Clock() { return clock_; }
  DxeCore &Core() { return *core_; }
  ProtocolDb &Protocols() { return core_->Protocols(); }
  EventSystem &Events() { return core_->Events(); }
  host::Images &Images() { return core_->Images(); }
  host::Console &Console() { return core_->Console(); }
  EFI_SYSTEM_TABLE *SystemTable() { return core_->SystemTable(); }
  EFI_BOOT_SERVICES *BootServices() { return core_->BootServices(); }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return core_->RuntimeServices(); }
  EFI_BOOT_MODE BootMode() const { return options_.bootMode; }
  HostPlatformProtocol *PlatformProtocol() { return &platformProtocol_; }
  // Text images wrote through the platform protocol's debug channel.
  const std::string &DebugLog() const { return debugLog_; }
  void AppendDebugLog(const char *text);

  // A handle with a LoadedImage for unit tests that call driver code directly:
  // PlatformLibInit(platform.CreateTestImage("X"), platform.SystemTable()).
  EFI_HANDLE CreateTestImage(const std::string &name, ImageType type = ImageType::DxeDriver) { return core_->Images().CreateTestImage(name, type); }
  // Runs `body` with memory charged to `image`, as if the image were running.
  void RunAs(EFI_HANDLE image, const std::function<void()> &body);

  // Starts every image whose dependencies are met (the dispatcher's first run).
  EFI_STATUS Dispatch() { return core_->Images().Dispatch(); }
  // The rest of the boot as the DXE core runs it: dispatch, then hand over to the boot manager.
  // It never returns: the boot ends in a reset (host::ResetException).
  [[noreturn]] void RunDxe();

 private:
  HostPlatformOptions options_;
  host::Clock clock_;
  std::unique_ptr<PhysicalMemory> memory_;
  std::unique_ptr<IoBus> io_;
  std::unique_ptr<DxeCore> core_;
  HostPlatformProtocol platformProtocol_{};
  EFI_HANDLE platformHandle_ = nullptr;
  std::string debugLog_;
};

}  // namespace host
