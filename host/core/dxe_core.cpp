/*
 * Builds the DXE core and carries out the services that touch several of its parts. The
 * constructor makes the events, protocol database, images, address-space map and console, then the
 * service tables, then the core's own handles, and computes the table CRCs last, once the fields
 * are filled. ProtocolHost lends the protocol database its memory, locking, notification and
 * connect policy. The system table is the state most steps share: configuration tables are added
 * to it while the firmware runs, and ExitBootServices strips its boot-time pointers and sets the
 * flag that later calls test.
 */
#include "host/core/dxe_core.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include "host/core/crc32.h"
#include "host/core/fatal.h"
#include "host/core/reset.h"
#include "host/core/service_tables.h"
#include "host/memory/address_map.h"
#include "uefi/event_groups.h"
#include "uefi/hob.h"
#include "uefi/protocol/runtime_arch.h"
#include "uefi/protocol/security.h"

namespace host {

namespace {

// Set before the constructor builds any part and cleared at the end of the destructor's body, so
// Current() works while images are closed and the console goes. The remaining members are
// destroyed after it is cleared.
DxeCore *gCurrent = nullptr;

constexpr UINTN kConfigurationGrowth = 16;
constexpr char16_t kFirmwareVendor[] = u"Qelvarin host platform";
constexpr UINT32 kFirmwareRevision = 0x00010000;

constexpr UINT64 kSystemMemoryCapabilities = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_XP | EFI_MEMORY_RP | EFI_MEMORY_RUNTIME;
constexpr UINT64 kMmioCapabilities = EFI_MEMORY_UC | EFI_MEMORY_RUNTIME;

// Returns the largest value instead of wrapping, so a deadline too far away never turns into one
// in the past.
UINT64 SaturatingAdd(UINT64 a, UINT64 b) { return b > std::numeric_limits<UINT64>::max() - a ? std::numeric_limits<UINT64>::max() : a + b; }

}  // namespace

// The DXE protocol database's side of the core: pools from boot-services data, notification by
// signalling the registered event, changes made at TPL_NOTIFY.
class DxeCore::ProtocolHost : public ProtocolDbHost {
 public:
  explicit ProtocolHost(DxeCore &core) : core_(core) {}
  EFI_STATUS AllocatePool(UINTN size, void **buffer) override { return core_.memory_.AllocatePool(EfiBootServicesData, size, buffer); }
  void FreePool(void *buffer) override { core_.memory_.FreePool(buffer); }
  void Notify(void *token, const EFI_GUID &, void *, EFI_HANDLE) override { core_.events_->SignalEvent(token); }
  // Returns the level from before the raise, which the caller hands back to Unlock. At TPL_NOTIFY
  // or above nothing is raised, so nested locks and callers at a higher level keep their level.
  EFI_TPL Lock() override {
    const EFI_TPL tpl = core_.events_->CurrentTpl();
    if (tpl < TPL_NOTIFY) core_.events_->RaiseTPL(TPL_NOTIFY);
    return tpl;
  }
  void Unlock(EFI_TPL tpl) override {
    // In UEFI, RestoreTPL runs the notifications that became pending at the higher level. While an
    // exception is passing through, the level is brought back with UnwindTo instead.
    if (std::uncaught_exceptions() > 0)
      core_.events_->UnwindTo(tpl);
    else if (core_.events_->CurrentTpl() > tpl)
      core_.events_->RestoreTPL(tpl);
  }
  // The security policy sees the path of every controller a driver is about to be connected to.
  EFI_STATUS AuthorizeConnect(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override {
    void *found = nullptr;
    // With no security protocol installed there is no policy to ask, and the connection is
    // allowed. The same goes for a controller without a usable device path.
    if (core_.protocols_->LocateProtocol(&kEfiSecurity2ArchProtocolGuid, nullptr, &found) != EFI_SUCCESS || found == nullptr) return EFI_SUCCESS;
    auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(core_.protocols_->Interface(controller, kEfiDevicePathProtocolGuid));
    UINTN size = 0;
    if (path == nullptr || !DevicePathInstanceSize(path, &size)) return EFI_SUCCESS;
    // The policy gets one joined path in a private copy: the controller's nodes, then the
    // remaining path with its own end node. Without a usable remaining path, a bare end node
    // closes the copy.
    std::vector<UINT8> file(reinterpret_cast<UINT8 *>(path), reinterpret_cast<UINT8 *>(path) + size);
    UINTN rest = 0;
    if (remaining != nullptr && DevicePathTotalSize(remaining, &rest)) {
      file.insert(file.end(), reinterpret_cast<UINT8 *>(remaining), reinterpret_cast<UINT8 *>(remaining) + rest);
    } else {
      file.insert(file.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    }
    auto *security = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(found);
    // No file buffer is passed, so the path is all the policy has to judge. Its status goes back
    // to the protocol database unchanged.
    return security->FileAuthentication(security, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(file.data()), nullptr, 0, FALSE);
  }

 private:
  DxeCore &core_;
};

DxeCore &DxeCore::Current() {
  if (gCurrent == nullptr) HostFatal("a firmware service was called with no platform running");
  return *gCurrent;
}

DxeCore *DxeCore::CurrentOrNull() { return gCurrent; }

DxeCore::DxeCore(PhysicalMemory &memory, host::Clock &clock, IoBus &io, DxeCoreOptions options)
    : memory_(memory), clock_(clock), io_(io), options_(std::move(options)) {
  if (gCurrent != nullptr) HostFatal("a second platform was started while one is running");
  gCurrent = this;
  protocolHost_ = std::make_unique<ProtocolHost>(*this);
  events_ = std::make_unique<EventSystem>(clock_);
  protocols_ = std::make_unique<ProtocolDb>(*protocolHost_, 0x0D0E);
  EventSystem::Hooks hooks;
  hooks.currentOwner = [this] { return memory_.Owner(); };
  hooks.setOwner = [this](EFI_HANDLE owner) { memory_.SetOwner(owner); };
  // Closing an event also drops the protocol notifications registered with it, so Notify is not
  // left signalling a closed event.
  hooks.onClose = [this](EFI_EVENT event) { protocols_->UnregisterNotifyToken(event); };
  events_->SetHooks(std::move(hooks));
  images_ = std::make_unique<host::Images>(*this);
  gcd_ = std::make_unique<host::Gcd>(48, 16, [this](UINTN size) -> void * {
    void *buffer = nullptr;
    return memory_.AllocatePool(EfiBootServicesData, size == 0 ? 1 : size, &buffer) == EFI_SUCCESS ? buffer : nullptr;
  });
  console_ = std::make_unique<host::Console>(*events_);
  // The tables come before the core's handles, because InstallCoreHandles writes the console into
  // the system table and publishes the DXE services table.
  BuildTables();
  InstallCoreHandles();
  if (!options_.imageFolder.empty()) {
    EFI_STATUS status = images_->ScanFolder(options_.imageFolder, options_.images);
    if (EFI_ERROR(status)) HostFatal("the image folder %s does not hold the images asked for", options_.imageFolder.c_str());
  }
  RefreshTableCrcs();
}

DxeCore::~DxeCore() {
  // Images first: their code must be gone before the tables it might still point into.
  images_->CloseAll();
  // The console's destructor closes its event through events_, so it has to go while the event
  // system still exists.
  console_.reset();
  gCurrent = nullptr;
}

void *DxeCore::CoreAllocate(EFI_MEMORY_TYPE type, UINTN size) {
  const EFI_HANDLE owner = memory_.Owner();
  // Charges the block to the core whichever image is running, and puts the previous owner back
  // even when the allocation fails. Until InstallCoreHandles has made coreImage_, the owner set
  // here is null.
  memory_.SetOwner(coreImage_);
  void *buffer = nullptr;
  const EFI_STATUS status = memory_.AllocatePool(type, size == 0 ? 1 : size, &buffer);
  memory_.SetOwner(owner);
  return status == EFI_SUCCESS ? buffer : nullptr;
}

void DxeCore::CoreFree(void *buffer) {
  // Null is accepted because InstallConfigurationTable frees its old array even the first time,
  // when there is none.
  if (buffer != nullptr) memory_.FreePool(buffer);
}

void DxeCore::BuildTables() {
  // The system and run-time tables must survive ExitBootServices. The boot-services tables stay
  // too, although nothing may use them then: boot-services memory is wiped at that point, and a
  // driver still calling through its saved table should meet the message that names its bug,
  // not a jump into the wiped bytes.
  systemTable_ = static_cast<EFI_SYSTEM_TABLE *>(CoreAllocate(EfiRuntimeServicesData, sizeof(EFI_SYSTEM_TABLE)));
  runtimeServices_ = static_cast<EFI_RUNTIME_SERVICES *>(CoreAllocate(EfiRuntimeServicesData, sizeof(EFI_RUNTIME_SERVICES)));
  bootServices_ = static_cast<EFI_BOOT_SERVICES *>(CoreAllocate(EfiRuntimeServicesData, sizeof(EFI_BOOT_SERVICES)));
  dxeServices_ = static_cast<DXE_SERVICES *>(CoreAllocate(EfiRuntimeServicesData, sizeof(DXE_SERVICES)));
  auto *vendor = static_cast<CHAR16 *>(CoreAllocate(EfiRuntimeServicesData, sizeof(kFirmwareVendor)));
  if (systemTable_ == nullptr || runtimeServices_ == nullptr || bootServices_ == nullptr || dxeServices_ == nullptr || vendor == nullptr)
    HostFatal("no firmware memory for the service tables");
  std::memcpy(vendor, kFirmwareVendor, sizeof(kFirmwareVendor));

  std::memset(bootServices_, 0, sizeof(*bootServices_));
  // The header size takes in the whole table, so the CRC covers every service slot. It stays zero
  // here until RefreshTableCrcs runs, and a slot replaced later needs that call again.
  bootServices_->Hdr = {EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
  FillBootServices(bootServices_);
  std::memset(runtimeServices_, 0, sizeof(*runtimeServices_));
  runtimeServices_->Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  FillRuntimeServices(runtimeServices_);
  std::memset(dxeServices_, 0, sizeof(*dxeServices_));
  dxeServices_->Hdr = {DXE_SERVICES_SIGNATURE, kDxeServicesRevision, sizeof(DXE_SERVICES), 0, 0};
  FillDxeServices(dxeServices_);

  // Zeroing also leaves the configuration table pointer null and its count 0, the state from which
  // InstallConfigurationTable starts its first array.
  std::memset(systemTable_, 0, sizeof(*systemTable_));
  systemTable_->Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  systemTable_->FirmwareVendor = vendor;
  systemTable_->FirmwareRevision = kFirmwareRevision;
  systemTable_->RuntimeServices = runtimeServices_;
  systemTable_->BootServices = bootServices_;
}

void DxeCore::InstallCoreHandles() {
  // The core's image handle comes first, since it is the agent for protocol calls and the owner of
  // the memory allocated below.
  coreImage_ = images_->CreateTestImage("DxeCore", ImageType::DxeDriver);
  if (coreImage_ == nullptr) HostFatal("the core's image handle could not be made");
  images_->SetCoreImageHandle(coreImage_);
  protocols_->SetHandleProtocolAgent(coreImage_);
  memory_.SetOwner(coreImage_);

  EFI_HANDLE console = nullptr;
  // Both protocols go on one handle, which then serves as input, output and error device. ConOut
  // and StdErr share one protocol, so their text lands in the same buffer.
  const ProtocolDb::ProtocolInterface consoles[] = {{&kEfiSimpleTextInProtocolGuid, console_->In()}, {&kEfiSimpleTextOutProtocolGuid, console_->Out()}};
  if (EFI_ERROR(protocols_->InstallMultipleProtocolInterfaces(&console, consoles))) HostFatal("the console could not be installed");
  systemTable_->ConsoleInHandle = systemTable_->ConsoleOutHandle = systemTable_->StandardErrorHandle = console;
  systemTable_->ConIn = console_->In();
  systemTable_->ConOut = systemTable_->StdErr = console_->Out();

  // The image folder stands for the platform's firmware volume: images loaded from it name it
  // as their device.
  std::vector<UINT8> volume = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, 20, 0};
  // The node is 20 bytes long, 4 of header and 16 of GUID; the resize makes room for the GUID.
  // With the end node the path comes to 24 bytes.
  volume.resize(20);
  std::memcpy(&volume[4], &kHostFirmwareVolumeGuid, sizeof(EFI_GUID));
  volume.insert(volume.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  void *path = CoreAllocate(EfiBootServicesData, volume.size());
  std::memcpy(path, volume.data(), volume.size());
  EFI_HANDLE fv = nullptr;
  protocols_->InstallProtocolInterface(&fv, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, path);
  firmwareVolume_ = fv;

  InstallConfigurationTable(&kEfiDxeServicesTableGuid, dxeServices_);

  // Reset, the clock and the capsule slots of the run-time table are served from the start.
  for (const EFI_GUID *arch : {&kEfiResetArchProtocolGuid, &kEfiRealTimeClockArchProtocolGuid, &kEfiCapsuleArchProtocolGuid}) {
    // A null handle on every pass makes a new handle for each protocol. The interface is null too:
    // its presence in the database is what tells others that the service is there.
    EFI_HANDLE handle = nullptr;
    protocols_->InstallProtocolInterface(&handle, arch, EFI_NATIVE_INTERFACE, nullptr);
  }

  // The address space as the board builds it: the firmware arena is system memory the memory
  // services own; SMRAM is reserved; flash, PCI configuration and the chip's registers are MMIO.
  gcd_->AddMemorySpace(EfiGcdMemoryTypeSystemMemory, kArenaBase, kArenaSize, kSystemMemoryCapabilities);
  EFI_PHYSICAL_ADDRESS at = kArenaBase;
  // Allocating the whole arena to the core keeps the address-space services from giving any of it
  // to a driver. The range has to be added before it can be allocated or given attributes.
  gcd_->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeSystemMemory, 0, kArenaSize, &at, coreImage_, nullptr);
  gcd_->SetMemorySpaceAttributes(kArenaBase, kArenaSize, EFI_MEMORY_WB);
  gcd_->AddMemorySpace(EfiGcdMemoryTypeReserved, kSmramBase, kSmramSize, EFI_MEMORY_WB);
  gcd_->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, kPciEcamBase, kPciEcamSize, kMmioCapabilities);
  gcd_->SetMemorySpaceAttributes(kPciEcamBase, kPciEcamSize, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  gcd_->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, kFlashBase, kFlashSize, kMmioCapabilities);
  gcd_->SetMemorySpaceAttributes(kFlashBase, kFlashSize, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  gcd_->AddIoSpace(EfiGcdIoTypeIo, 0, 0x10000);
}

void DxeCore::RefreshTableCrcs() {
  // After ExitBootServices the boot-services and DXE services tables are left as they are; the
  // other two stay in use and still need a valid CRC.
  if (!exitedBootServices_) {
    UpdateTableCrc(&bootServices_->Hdr);
    UpdateTableCrc(&dxeServices_->Hdr);
  }
  UpdateTableCrc(&runtimeServices_->Hdr);
  UpdateTableCrc(&systemTable_->Hdr);
}

void DxeCore::RequireBootServices(const char *service) const {
  if (exitedBootServices_) HostFatal("boot service %s called after ExitBootServices", service);
}

void DxeCore::Log(const char *format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  // Every message is kept, cut to 511 characters if longer. The environment variable only decides
  // whether it is echoed to stderr as well.
  log_.emplace_back(buffer);
  if (std::getenv("FW_HOST_LOG") != nullptr) std::fprintf(stderr, "host: %s\n", buffer);
}

// ---- Boot services that span the core ----------------------------------------------------------

EFI_STATUS DxeCore::PublishMemoryTypeTable(std::span<const UINT32> types) {
  if (memoryTypeTable_ != nullptr) return EFI_ALREADY_STARTED;
  // One entry more than the types given, for the end marker.
  auto *table = static_cast<MemoryTypeEntry *>(CoreAllocate(EfiBootServicesData, (types.size() + 1) * sizeof(MemoryTypeEntry)));
  if (table == nullptr) return EFI_OUT_OF_RESOURCES;
  for (size_t i = 0; i < types.size(); ++i) table[i] = {types[i], 0};
  table[types.size()] = {16, 0};  // the end of the table
  memoryTypeTable_ = table;
  memoryTypeCount_ = types.size();
  // Records what is in use now as the first peak. The pointer and count must be set before this,
  // since NoteMemoryUse returns at once without a table.
  NoteMemoryUse();
  return InstallConfigurationTable(&kEfiMemoryTypeInformationGuid, table);
}

void DxeCore::NoteMemoryUse() {
  // The flag makes a nested call return at once. After ExitBootServices the table must not be
  // touched, because it lies in boot-services memory, which is wiped then.
  if (memoryTypeTable_ == nullptr || notingMemory_ || exitedBootServices_) return;
  notingMemory_ = true;
  // The memory keeps each type's total as it changes: no walk of the map per allocation.
  for (size_t i = 0; i < memoryTypeCount_; ++i) {
    MemoryTypeEntry &entry = memoryTypeTable_[i];
    const UINT64 pages = memory_.PagesOfType(entry.type);
    // The figure only rises: use of 10, 30 and then 20 pages leaves 30. A total too big for the
    // 32-bit field is held at its maximum.
    if (pages > entry.pages) entry.pages = pages > 0xFFFFFFFFu ? 0xFFFFFFFFu : UINT32(pages);
  }
  notingMemory_ = false;
}

// A known GUID has its pointer replaced, or its entry removed when table is null. An unknown GUID
// is added, and removing one gives EFI_NOT_FOUND.
EFI_STATUS DxeCore::InstallConfigurationTable(const EFI_GUID *guid, void *table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  EFI_CONFIGURATION_TABLE *entries = systemTable_->ConfigurationTable;
  UINTN count = systemTable_->NumberOfTableEntries;
  UINTN index = 0;
  while (index < count && !(entries[index].VendorGuid == *guid)) ++index;
  if (index < count) {
    if (table != nullptr) {
      entries[index].VendorTable = table;
    } else {
      // Closes the gap and keeps the order: removing index 1 of 5 moves three entries down. The
      // array keeps its capacity.
      std::memmove(&entries[index], &entries[index + 1], (count - index - 1) * sizeof(EFI_CONFIGURATION_TABLE));
      --count;
    }
  } else {
    if (table == nullptr) return EFI_NOT_FOUND;
    // The array grows by 16 entries, so the 17th table moves everything to a new array of 32. The
    // old one is freed, and a pointer to it that a driver saved goes stale.
    if (count == configurationCapacity_) {
      const UINTN capacity = configurationCapacity_ + kConfigurationGrowth;
      auto *grown = static_cast<EFI_CONFIGURATION_TABLE *>(CoreAllocate(EfiRuntimeServicesData, capacity * sizeof(EFI_CONFIGURATION_TABLE)));
      if (grown == nullptr) return EFI_OUT_OF_RESOURCES;
      // On the first growth entries is null and count is 0, so there is nothing to copy.
      if (count != 0) std::memcpy(grown, entries, count * sizeof(EFI_CONFIGURATION_TABLE));
      CoreFree(entries);
      entries = grown;
      configurationCapacity_ = capacity;
    }
    entries[count].VendorGuid = *guid;
    entries[count].VendorTable = table;
    ++count;
  }
  systemTable_->ConfigurationTable = entries;
  systemTable_->NumberOfTableEntries = count;
  // The pointer and count are part of the system table, so its CRC is renewed before the group is
  // signalled, and listeners find a valid header.
  UpdateTableCrc(&systemTable_->Hdr);
  // Whoever waits for this table hears of every change to it.
  events_->SignalGroup(*guid);
  return EFI_SUCCESS;
}

UINTN DxeCore::MapKey() { return memory_.MapKey(); }

EFI_STATUS DxeCore::ExitBootServices(EFI_HANDLE, UINTN mapKey) {
  // The last chance to use boot services is given once, before the key is even looked at.
  if (!beforeExitSignalled_) {
    beforeExitSignalled_ = true;
    events_->SignalGroup(kEfiEventBeforeExitBootServicesGuid);
  }
  // A handler of the group above may have allocated memory and so changed the key. The caller then
  // has to read the memory map again and retry; the retry does not signal that group a second
  // time.
  if (mapKey != MapKey()) return EFI_INVALID_PARAMETER;
  // Disarmed here so that a watchdog set for the boot cannot reset the machine once the operating
  // system runs.
  events_->SetWatchdog(std::nullopt, {});
  // Signalled before the flag is set, so BootServicesActive() is still true while these handlers
  // run.
  events_->SignalGroup(kEfiEventExitBootServicesGuid);
  exitedBootServices_ = true;
  // No timer interrupts from here on: only run-time services run.
  events_->SuspendTimers();
  systemTable_->ConsoleInHandle = nullptr;
  systemTable_->ConIn = nullptr;
  systemTable_->ConsoleOutHandle = nullptr;
  systemTable_->ConOut = nullptr;
  systemTable_->StandardErrorHandle = nullptr;
  systemTable_->StdErr = nullptr;
  systemTable_->BootServices = nullptr;
  // The pointers cleared above are covered by the CRC, so it is computed after them and before the
  // hook runs.
  UpdateTableCrc(&systemTable_->Hdr);
  if (hooks_.exitBootServices) hooks_.exitBootServices();
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::SetWatchdogTimer(UINTN timeout, UINT64 watchdogCode, UINTN dataSize, const CHAR16 *watchdogData) {
  // Zero seconds disarms the watchdog, and the other arguments are ignored.
  if (timeout == 0) {
    events_->SetWatchdog(std::nullopt, {});
    return EFI_SUCCESS;
  }
  watchdog_.code = watchdogCode;
  watchdog_.data.clear();
  // dataSize counts bytes, so 10 bytes give at most five characters. The copy ends at that limit,
  // at the first null character or after 256 characters.
  if (watchdogData != nullptr)
    for (UINTN i = 0; i < dataSize / sizeof(CHAR16) && i < 256 && watchdogData[i] != 0; ++i) watchdog_.data += watchdogData[i];
  // The timeout is in seconds and the clock in nanoseconds: 300 seconds set at 2 seconds expires
  // at 302,000,000,000. Both the multiplication and the sum stop at the largest value instead of
  // overflowing.
  const UINT64 deadline = SaturatingAdd(clock_.NowNs(), timeout > std::numeric_limits<UINT64>::max() / 1'000'000'000ull ? std::numeric_limits<UINT64>::max() : timeout * 1'000'000'000ull);
  events_->SetWatchdog(deadline, [this] {
    char reason[64];
    // The code is read from watchdog_ when the timer expires, not when it is armed.
    std::snprintf(reason, sizeof(reason), "watchdog timer expired (code 0x%llx)", static_cast<unsigned long long>(watchdog_.code));
    RaiseReset(ResetCause::Watchdog, EfiResetCold, EFI_TIMEOUT, reason);
  });
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::GetNextMonotonicCount(UINT64 *count) {
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  *count = ++monotonicCount_;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::GetNextHighMonotonicCount(UINT32 *highCount) {
  if (highCount == nullptr) return EFI_INVALID_PARAMETER;
  // Raises the upper 32 bits by one and clears the lower: 0x100000005 becomes 0x200000000, and the
  // next GetNextMonotonicCount returns 0x200000001. The count thus jumps past every value given
  // out under the old upper half.
  const UINT32 high = static_cast<UINT32>(monotonicCount_ >> 32) + 1;
  monotonicCount_ = UINT64(high) << 32;
  *highCount = high;
  return EFI_SUCCESS;
}

}  // namespace host
