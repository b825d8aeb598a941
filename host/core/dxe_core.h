// The host's DXE core: the boot services, run-time services and system tables, the DXE services
// table, the protocol database, events, images and the dispatcher, over the board's memory,
// clock and I/O bus. One core exists at a time; the service tables reach it through Current().
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/core/clock.h"
#include "host/core/console.h"
#include "host/core/events.h"
#include "host/core/gcd.h"
#include "host/core/images.h"
#include "host/core/protocol_db.h"
#include "host/io/io_bus.h"
#include "host/memory/physical_memory.h"
#include "uefi/dxe_services.h"
#include "uefi/system_table.h"

namespace host {

struct DxeCoreOptions {
  std::string imageFolder;          // where add_driver put the images; empty: no catalogue
  std::vector<std::string> images;  // which of them to dispatch, in order; empty: all, by name
};

// What the rest of the board does at the core's big transitions. Unset hooks are skipped.
struct DxeCoreHooks {
  // After the exit-boot-services group ran: memory and SMM learn that boot services are over.
  std::function<void()> exitBootServices;
  // SetVirtualAddressMap, before the change is announced: map run-time memory a second time.
  std::function<EFI_STATUS(std::span<const EFI_MEMORY_DESCRIPTOR> virtualMap)> setVirtualAddressMap;
  // ConvertPointer for firmware memory, while the change is under way.
  std::function<EFI_STATUS(UINTN debugDisposition, void **address)> convertPointer;
  // After every driver converted its pointers: the physical view of run-time memory may close.
  std::function<void()> virtualAddressMapDone;
};

class DxeCore {
 public:
  DxeCore(PhysicalMemory &memory, Clock &clock, IoBus &io, DxeCoreOptions options);
  ~DxeCore();
  DxeCore(const DxeCore &) = delete;
  DxeCore &operator=(const DxeCore &) = delete;

  // The core of this process; stops the host when there is none.
  static DxeCore &Current();
  static DxeCore *CurrentOrNull();

  EFI_SYSTEM_TABLE *SystemTable() { return systemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return bootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return runtimeServices_; }
  DXE_SERVICES *DxeServices() { return dxeServices_; }
  ProtocolDb &Protocols() { return *protocols_; }
  EventSystem &Events() { return *events_; }
  host::Images &Images() { return *images_; }
  host::Gcd &Gcd() { return *gcd_; }
  host::Console &Console() { return *console_; }
  PhysicalMemory &Memory() { return memory_; }
  host::Clock &Clock() { return clock_; }
  IoBus &Io() { return io_; }
  EFI_HANDLE CoreImageHandle() const { return coreImage_; }
  EFI_HANDLE FirmwareVolumeHandle() const { return firmwareVolume_; }
  void SetHooks(DxeCoreHooks hooks) { hooks_ = std::move(hooks); }
  // The platform's own work as ResetSystem begins, before the boot ends: what the board does for
  // the next start (a CMOS clear the firmware asked for, say). Each runs once per ResetSystem.
  void BeforeReset(std::function<void(EFI_RESET_TYPE)> work) { beforeReset_.push_back(std::move(work)); }
  void RunBeforeReset(EFI_RESET_TYPE type);

  // Table headers: recomputes the CRC of the system, boot-services, run-time and DXE services
  // tables (after a driver replaced a slot, or for a test that changed one).
  void RefreshTableCrcs();

  // Boot services that need more than one part of the core.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID *guid, void *table);
  EFI_STATUS ExitBootServices(EFI_HANDLE imageHandle, UINTN mapKey);
  EFI_STATUS SetWatchdogTimer(UINTN timeout, UINT64 watchdogCode, UINTN dataSize, const CHAR16 *watchdogData);
  EFI_STATUS GetNextMonotonicCount(UINT64 *count);
  EFI_STATUS GetNextHighMonotonicCount(UINT32 *highCount);
  // Current memory-map key, as GetMemoryMap would report it.
  UINTN MapKey();

  // Run-time services.
  EFI_STATUS GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities);
  EFI_STATUS SetTime(const EFI_TIME *time);
  EFI_STATUS SetVirtualAddressMap(UINTN memoryMapSize, UINTN descriptorSize, UINT32 descriptorVersion, EFI_MEMORY_DESCRIPTOR *virtualMap);
  EFI_STATUS ConvertPointer(UINTN debugDisposition, void **address);

  // The phase of the boot.
  bool BootServicesActive() const { return !exitedBootServices_; }
  bool VirtualMode() const { return virtualMode_; }
  // Firmware that calls a boot service after ExitBootServices is stopped here, named.
  void RequireBootServices(const char *service) const;

  // The memory-type table (a configuration table): for each type the memory-type HOB lists, the
  // most pages of that type in use at any time so far, refreshed after every allocation. The
  // boot manager compares it with the HOB just before an operating system starts.
  EFI_STATUS PublishMemoryTypeTable(std::span<const UINT32> types);
  void NoteMemoryUse();

  // Pool memory for the core's own structures (boot-services data, charged to the core).
  void *CoreAllocate(EFI_MEMORY_TYPE type, UINTN size);
  void CoreFree(void *buffer);

  // The host's log: what the core noticed (images that failed, resident images, ...).
  void Log(const char *format, ...) __attribute__((format(printf, 2, 3)));
  const std::vector<std::string> &HostLog() const { return log_; }

 private:
  class ProtocolHost;
  void BuildTables();
  void InstallCoreHandles();

  PhysicalMemory &memory_;
  host::Clock &clock_;
  IoBus &io_;
  DxeCoreOptions options_;
  DxeCoreHooks hooks_;
  std::vector<std::function<void(EFI_RESET_TYPE)>> beforeReset_;
  bool resetting_ = false;
  std::unique_ptr<ProtocolHost> protocolHost_;
  std::unique_ptr<EventSystem> events_;
  std::unique_ptr<ProtocolDb> protocols_;
  std::unique_ptr<host::Images> images_;
  std::unique_ptr<host::Gcd> gcd_;
  std::unique_ptr<host::Console> console_;

  EFI_SYSTEM_TABLE *systemTable_ = nullptr;
  EFI_BOOT_SERVICES *bootServices_ = nullptr;
  EFI_RUNTIME_SERVICES *runtimeServices_ = nullptr;
  DXE_SERVICES *dxeServices_ = nullptr;
  UINTN configurationCapacity_ = 0;
  EFI_HANDLE coreImage_ = nullptr;
  EFI_HANDLE firmwareVolume_ = nullptr;

  bool exitedBootServices_ = false;
  bool beforeExitSignalled_ = false;
  bool virtualMode_ = false;
  bool changingVirtualMap_ = false;
  std::vector<EFI_MEMORY_DESCRIPTOR> virtualMap_;
  UINT64 monotonicCount_ = 0;
  struct MemoryTypeEntry {
    UINT32 type;
    UINT32 pages;
  };
  MemoryTypeEntry *memoryTypeTable_ = nullptr;
  size_t memoryTypeCount_ = 0;
  bool notingMemory_ = false;
  INT16 timeZone_ = EFI_UNSPECIFIED_TIMEZONE;
  UINT8 daylight_ = 0;
  struct Watchdog {
    UINT64 code = 0;
    std::u16string data;
  } watchdog_;
  std::vector<std::string> log_;
};

}  // namespace host
