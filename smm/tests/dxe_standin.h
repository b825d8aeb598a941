// A small DXE side for SMM tests: a system table, boot services and DXE services over the firmware
// arena, with a protocol list, configuration tables, a memory map and a GCD map that a test
// scripts. The host SMM core connects to it as to the DXE core.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "host/memory/physical_memory.h"
#include "uefi/dxe_services.h"
#include "uefi/system_table.h"

namespace smmtest {

class DxeStandin {
 public:
  explicit DxeStandin(host::PhysicalMemory &arena);
  ~DxeStandin();
  DxeStandin(const DxeStandin &) = delete;
  DxeStandin &operator=(const DxeStandin &) = delete;

  EFI_SYSTEM_TABLE *SystemTable() { return systemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return bootServices_; }
  DXE_SERVICES *DxeServices() { return dxeServices_; }

  // The memory map GetMemoryMap reports: the arena's own unless a test sets one. Reported with a
  // stride larger than the descriptor, as the platform does.
  void SetMemoryMap(std::vector<EFI_MEMORY_DESCRIPTOR> map) { memoryMap_ = std::move(map); }
  void UseArenaMemoryMap() { memoryMap_.reset(); }
  EFI_STATUS memoryMapFirstAnswer = EFI_BUFFER_TOO_SMALL;  // what a size query answers
  void SetGcdMap(std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> map) { gcd_ = std::move(map); }

  EFI_STATUS InstallProtocol(const EFI_GUID &guid, void *interface);
  void *Find(const EFI_GUID &guid) const;
  void RemoveProtocol(const EFI_GUID &guid);
  EFI_STATUS InstallConfigurationTable(const EFI_GUID &guid, void *table);
  void *ConfigurationTable(const EFI_GUID &guid) const;

  // Everything allocated through these boot services and not yet freed.
  size_t OutstandingAllocations() const { return allocations_.size(); }

  host::PhysicalMemory &arena;

 private:
  struct Protocol {
    EFI_GUID guid;
    void *interface;
    EFI_HANDLE handle;
  };
  static DxeStandin &Current();
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
  static EFI_STATUS EFIAPI FreePool(void *buffer);
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  static EFI_STATUS EFIAPI GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptorSize, UINT32 *version);
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type, void *interface);
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface);
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface);
  static EFI_STATUS EFIAPI InstallConfigTable(const EFI_GUID *guid, void *table);
  static EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event);
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context, const EFI_GUID *group, EFI_EVENT *event);
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registration);
  static EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor);
  static EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map);

  EFI_SYSTEM_TABLE *systemTable_ = nullptr;
  EFI_BOOT_SERVICES *bootServices_ = nullptr;
  DXE_SERVICES *dxeServices_ = nullptr;
  std::vector<Protocol> protocols_;
  std::vector<EFI_CONFIGURATION_TABLE> tables_;
  std::optional<std::vector<EFI_MEMORY_DESCRIPTOR>> memoryMap_;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> gcd_;
  std::vector<void *> allocations_;
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> pageAllocations_;
  UINTN nextHandle_ = 1;

 public:
  size_t OutstandingPages() const { return pageAllocations_.size(); }
};

}  // namespace smmtest
