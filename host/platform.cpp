/*
 * Builds one simulated board, runs its boot and takes it down again. The constructor makes each
 * part after those it borrows by reference, then ties the DXE and SMM cores together with
 * callbacks that capture the platform, and lets the board's hook add to the result. Dispatch
 * starts the images; RunDxe goes on to the boot manager and ends in a reset. The destructor drops
 * the parts by hand in a fixed order, because callbacks and references cross between them.
 * gPlatform marks the one platform that may exist.
 */
#include "host/platform.h"

#include "uefi/protocol/bds.h"

#include "host/core/fatal.h"
#include "host/core/reset.h"
#include "host/memory/address_map.h"

namespace host {

namespace {

HostPlatform *gPlatform = nullptr;


constexpr UINT32 kTestedMemory = EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_TESTED |
                                 EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;

}  // namespace

HostPlatform &HostPlatform::Current() {
  if (gPlatform == nullptr) HostFatal("no platform is running");
  return *gPlatform;
}

HostPlatform *HostPlatform::CurrentOrNull() { return gPlatform; }

HostPlatform::HostPlatform(HostPlatformOptions options) : options_(std::move(options)) {
  if (gPlatform != nullptr) HostFatal("a second platform was started while one is running");
  // Set before any part exists, so code that runs during construction can already find the
  // platform, though its later parts are still null.
  gPlatform = this;
  if (options_.cmos == nullptr) ownCmos_ = std::make_unique<CmosState>();
  // cmos_ is valid either way. A caller's CMOS is borrowed and must outlive the platform, while
  // ownCmos_ goes with it.
  cmos_ = options_.cmos != nullptr ? options_.cmos : ownCmos_.get();

  memory_ = std::make_unique<PhysicalMemory>(kArenaBase, kArenaSize, "firmware arena");
  smram_ = std::make_unique<PhysicalMemory>(kSmramBase, kSmramSize, "SMRAM");
  io_ = std::make_unique<IoBus>();
  cpu_ = std::make_unique<CpuModel>(clock_);
  devices_ = std::make_unique<BoardDevices>(*io_, clock_, *cmos_, options_.devices);
  bmc_ = std::make_unique<BoardBmc>(*io_, clock_);
  platformProtocol_ = std::make_unique<PlatformProtocolImpl>(*io_, *cpu_, clock_);
  core_ = std::make_unique<DxeCore>(*memory_, clock_, *io_, DxeCoreOptions{options_.imageFolder, options_.images});
  // One watcher for the clock: the DXE timers, the SMM core's periodic SMI, then the board's.
  clock_.OnAdvance([this] { ClockAdvanced(); });

  // Images find the processor through this protocol before anything else.
  if (EFI_ERROR(core_->Protocols().InstallProtocolInterface(&platformHandle_, &kHostPlatformProtocolGuid, EFI_NATIVE_INTERFACE, platformProtocol_->Table())))
    HostFatal("the platform protocol could not be installed");

  // The hand-off blocks of the phase before DXE: the boot mode, the processor, the memory.
  hobs_ = std::make_unique<HobBuilder>(*memory_, options_.bootMode);
  if (EFI_ERROR(hobs_->Status())) HostFatal("no firmware memory for the HOB list");
  hobs_->AddCpu(48, 16);
  hobs_->AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemory, kArenaBase, kArenaSize);
  hobs_->AddResource(EFI_RESOURCE_MEMORY_RESERVED, EFI_RESOURCE_ATTRIBUTE_PRESENT, kSmramBase, kSmramSize);
  hobs_->AddResource(EFI_RESOURCE_FIRMWARE_DEVICE, EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED, kFlashBase, kFlashSize);
  if (EFI_ERROR(hobs_->Publish(core_->BootServices()))) HostFatal("the HOB list could not be published");

  // Memory follows the big transitions of the boot.
  DxeCoreHooks hooks;
  // These callbacks use memory_, so the core that holds them has to be destroyed before it.
  hooks.exitBootServices = [this] { memory_->ExitBootServices(); };
  hooks.setVirtualAddressMap = [this](std::span<const EFI_MEMORY_DESCRIPTOR> map) { return memory_->SetVirtualAddressMap(map); };
  hooks.convertPointer = [this](UINTN disposition, void **address) { return memory_->ConvertPointer(disposition, address); };
  hooks.virtualAddressMapDone = [this] { memory_->CompleteVirtualAddressMap(); };
  core_->SetHooks(std::move(hooks));

  smm_ = std::make_unique<SmmCore>(*smram_, memory_.get(), *io_, clock_);
  platformProtocol_->OnSmmPageTable([this](UINT64 base, UINT64 length, UINT64 attributes, bool set) {
    return smm_->SetPageAttributes(base, length, attributes, set);
  });
  // No interrupt reaches a processor in SMM.
  smm_->SetEntryHooks([this] { core_->Events().SuspendTimers(); }, [this] { core_->Events().ResumeTimers(); });
  if (EFI_ERROR(smm_->ConnectDxe(core_->SystemTable()))) HostFatal("the SMM core could not join the DXE core");
  core_->Images().SetSmmEntryRunner([this](EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *st) { return smm_->RunInSmm(entry, image, st); });
  core_->Images().SetSmmProtocolQuery([this](const EFI_GUID &guid) { return smm_->Database().HasProtocol(guid); });

  if (options_.board) options_.board(*this);
}

HostPlatform::~HostPlatform() {
  // The SMM core first (it left events and protocols in the DXE core), then the images and the
  // DXE core, then the devices while the bus and clock they unmap from are still there.
  hobs_.reset();
  // This callback reaches into smm_, so it is taken off before smm_ goes.
  platformProtocol_->OnSmmPageTable({});
  smm_.reset();
  core_.reset();
  // clock_ is a plain member that outlives this body, so its callback into the core is taken off
  // here.
  clock_.OnAdvance({});
  platformProtocol_.reset();
  bmc_.reset();
  devices_.reset();
  cpu_.reset();
  io_.reset();
  smram_.reset();
  memory_.reset();
  // Cleared last: code that runs during the teardown can still find the platform, and from here a
  // new one may be made.
  gPlatform = nullptr;
}

void HostPlatform::ClockAdvanced() {
  core_->Events().ClockAdvanced();
  // smm_ is null until late in the constructor and again once the destructor has dropped it, while
  // the clock's callback is in place.
  if (smm_) smm_->ClockAdvanced();
  for (const auto &watcher : clockWatchers_) watcher();
}

void HostPlatform::RunAs(EFI_HANDLE image, const std::function<void()> &body) {
  // Restoring in a destructor also covers a body that leaves by an exception, such as a reset.
  // Nested calls each put back the owner they found.
  struct Owner {
    PhysicalMemory &memory;
    EFI_HANDLE saved;
    ~Owner() { memory.SetOwner(saved); }
  } owner{*memory_, memory_->Owner()};
  memory_->SetOwner(image);
  body();
}

EFI_STATUS HostPlatform::Dispatch() {
  const EFI_STATUS status = core_->Images().Dispatch();
  // The work runs whatever status the images gave, and the list is kept, so another Dispatch runs
  // it again.
  for (const auto &work : afterDispatch_) work();
  return status;
}

void HostPlatform::RunDxe() {
  // The status is dropped: whether the boot can go on is judged by the boot manager's protocol
  // being there.
  Dispatch();
  void *bds = nullptr;
  if (core_->Protocols().LocateProtocol(&kEfiBdsArchProtocolGuid, nullptr, &bds) != EFI_SUCCESS || bds == nullptr)
    RaiseReset(ResetCause::DeadLoop, EfiResetCold, EFI_NOT_FOUND, "no boot manager was dispatched: the DXE core has nothing left to run");
  auto *arch = static_cast<EFI_BDS_ARCH_PROTOCOL *>(bds);
  arch->Entry(arch);
  RaiseReset(ResetCause::DeadLoop, EfiResetCold, EFI_ABORTED, "the boot manager returned to the DXE core");
}

}  // namespace host
