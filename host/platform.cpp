#include "host/platform.h"

#include "host/core/fatal.h"
#include "host/core/reset.h"
#include "host/memory/address_map.h"
#include "host/standin_platform_protocol.h"

namespace host {

namespace {

HostPlatform *gPlatform = nullptr;

constexpr EFI_GUID kEfiBdsArchProtocolGuid = {0x665E3FF6, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// The boot manager's architectural protocol as the core calls it.
struct BdsArch {
  void(EFIAPI *Entry)(BdsArch *self);
};

}  // namespace

HostPlatform &HostPlatform::Current() {
  if (gPlatform == nullptr) HostFatal("no platform is running");
  return *gPlatform;
}

HostPlatform *HostPlatform::CurrentOrNull() { return gPlatform; }

HostPlatform::HostPlatform(HostPlatformOptions options) : options_(std::move(options)) {
  if (gPlatform != nullptr) HostFatal("a second platform was started while one is running");
  gPlatform = this;
  memory_ = std::make_unique<PhysicalMemory>(kArenaBase, kArenaSize, "firmware arena");
  io_ = std::make_unique<IoBus>();
  core_ = std::make_unique<DxeCore>(*memory_, clock_, *io_, DxeCoreOptions{options_.imageFolder, options_.images});
  platformProtocol_ = MakeStandinPlatformProtocol();
  if (EFI_ERROR(core_->Protocols().InstallProtocolInterface(&platformHandle_, &kHostPlatformProtocolGuid, EFI_NATIVE_INTERFACE, &platformProtocol_)))
    HostFatal("the platform protocol could not be installed");
  if (options_.board) options_.board(*this);
}

HostPlatform::~HostPlatform() {
  core_.reset();
  io_.reset();
  memory_.reset();
  gPlatform = nullptr;
}

void HostPlatform::AppendDebugLog(const char *text) {
  if (text != nullptr) debugLog_ += text;
}

void HostPlatform::RunAs(EFI_HANDLE image, const std::function<void()> &body) {
  struct Owner {
    PhysicalMemory &memory;
    EFI_HANDLE saved;
    ~Owner() { memory.SetOwner(saved); }
  } owner{*memory_, memory_->Owner()};
  memory_->SetOwner(image);
  body();
}

void HostPlatform::RunDxe() {
  Dispatch();
  void *bds = nullptr;
  if (core_->Protocols().LocateProtocol(&kEfiBdsArchProtocolGuid, nullptr, &bds) != EFI_SUCCESS || bds == nullptr)
    RaiseReset(ResetCause::DeadLoop, EfiResetCold, EFI_NOT_FOUND, "no boot manager was dispatched: the DXE core has nothing left to run");
  auto *arch = static_cast<BdsArch *>(bds);
  arch->Entry(arch);
  RaiseReset(ResetCause::DeadLoop, EfiResetCold, EFI_ABORTED, "the boot manager returned to the DXE core");
}

}  // namespace host
