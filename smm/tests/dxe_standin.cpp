#include "smm/tests/dxe_standin.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace smmtest {
namespace {

// Set by the constructor and cleared by the destructor; a second instance alive at the same time
// would take over the first one's calls.
DxeStandin *gCurrent = nullptr;
constexpr UINTN kStride = host::PhysicalMemory::kDescriptorSize;

}  // namespace

DxeStandin &DxeStandin::Current() {
  // A service called before construction or after destruction has no state to work on, so the test
  // process stops here.
  if (gCurrent == nullptr) std::abort();
  return *gCurrent;
}

DxeStandin::DxeStandin(host::PhysicalMemory &memory) : arena(memory) {
  gCurrent = this;
  void *p = nullptr;
  // The three tables come straight from the arena, not through the AllocatePool service, so they
  // do not count in OutstandingAllocations.
  arena.AllocatePool(EfiBootServicesData, sizeof(EFI_SYSTEM_TABLE), &p);
  systemTable_ = static_cast<EFI_SYSTEM_TABLE *>(p);
  arena.AllocatePool(EfiBootServicesData, sizeof(EFI_BOOT_SERVICES), &p);
  bootServices_ = static_cast<EFI_BOOT_SERVICES *>(p);
  arena.AllocatePool(EfiBootServicesData, sizeof(DXE_SERVICES), &p);
  dxeServices_ = static_cast<DXE_SERVICES *>(p);
  std::memset(systemTable_, 0, sizeof *systemTable_);
  std::memset(bootServices_, 0, sizeof *bootServices_);
  std::memset(dxeServices_, 0, sizeof *dxeServices_);
  systemTable_->Hdr.Signature = 0x5453595320494249ull;
  systemTable_->Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  systemTable_->BootServices = bootServices_;
  // Services not assigned below stay null from the memset, so code under test that needs a further
  // one must get an entry here first.
  EFI_BOOT_SERVICES &bs = *bootServices_;
  bs.AllocatePool = AllocatePool;
  bs.FreePool = FreePool;
  bs.AllocatePages = AllocatePages;
  bs.FreePages = FreePages;
  bs.GetMemoryMap = GetMemoryMap;
  bs.InstallProtocolInterface = InstallProtocolInterface;
  bs.UninstallProtocolInterface = UninstallProtocolInterface;
  bs.LocateProtocol = LocateProtocol;
  bs.InstallConfigurationTable = InstallConfigTable;
  bs.CreateEvent = CreateEvent;
  bs.CreateEventEx = CreateEventEx;
  bs.RegisterProtocolNotify = RegisterProtocolNotify;
  dxeServices_->GetMemorySpaceDescriptor = GetMemorySpaceDescriptor;
  dxeServices_->GetMemorySpaceMap = GetMemorySpaceMap;
  InstallConfigurationTable(kEfiDxeServicesTableGuid, dxeServices_);
}

DxeStandin::~DxeStandin() { gCurrent = nullptr; }

EFI_STATUS DxeStandin::InstallProtocol(const EFI_GUID &guid, void *interface) {
  // A null handle makes each call create a new handle, so the same GUID can be installed more than
  // once.
  EFI_HANDLE handle = nullptr;
  return InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface);
}

void *DxeStandin::Find(const EFI_GUID &guid) const {
  // The oldest entry wins: a second interface under the same GUID stays hidden until the first is
  // removed.
  for (const Protocol &p : protocols_)
    if (p.guid == guid) return p.interface;
  return nullptr;
}

void DxeStandin::RemoveProtocol(const EFI_GUID &guid) {
  // Drops each entry with this GUID, whatever its handle, unlike UninstallProtocolInterface, which
  // takes out one exact match.
  std::erase_if(protocols_, [&](const Protocol &p) { return p.guid == guid; });
}

EFI_STATUS DxeStandin::InstallConfigurationTable(const EFI_GUID &guid, void *table) {
  // One entry per GUID: a null table deletes it, a known GUID gets its pointer replaced, and a new
  // GUID is appended.
  auto it = std::find_if(tables_.begin(), tables_.end(), [&](const EFI_CONFIGURATION_TABLE &t) { return t.VendorGuid == guid; });
  if (table == nullptr) {
    if (it == tables_.end()) return EFI_NOT_FOUND;
    tables_.erase(it);
  } else if (it != tables_.end()) {
    it->VendorTable = table;
  } else {
    tables_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  }
  // Host memory: the test's own allocation failures must not reach the stand-in's bookkeeping.
  systemTable_->ConfigurationTable = tables_.data();
  // Pointer and count are refreshed together after each change, because push_back may move the
  // vector's storage and leave the old pointer dangling.
  systemTable_->NumberOfTableEntries = tables_.size();
  return EFI_SUCCESS;
}

void *DxeStandin::ConfigurationTable(const EFI_GUID &guid) const {
  for (const auto &t : tables_)
    if (t.VendorGuid == guid) return t.VendorTable;
  return nullptr;
}

EFI_STATUS EFIAPI DxeStandin::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  DxeStandin &d = Current();
  EFI_STATUS status = d.arena.AllocatePool(type, size, buffer);
  // Only successful allocations are recorded; FreePool relies on this list to recognise its own
  // pointers.
  if (!EFI_ERROR(status)) d.allocations_.push_back(*buffer);
  return status;
}

EFI_STATUS EFIAPI DxeStandin::FreePool(void *buffer) {
  DxeStandin &d = Current();
  auto it = std::find(d.allocations_.begin(), d.allocations_.end(), buffer);
  // A pointer that this service did not hand out, or that was already freed, is refused before it
  // reaches the arena.
  if (it == d.allocations_.end()) return EFI_INVALID_PARAMETER;
  d.allocations_.erase(it);
  return d.arena.FreePool(buffer);
}

EFI_STATUS EFIAPI DxeStandin::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  DxeStandin &d = Current();
  EFI_STATUS status = d.arena.AllocatePages(type, memoryType, pages, memory);
  // Recorded after the call, when *memory holds the address that was really assigned.
  if (!EFI_ERROR(status)) d.pageAllocations_.emplace_back(*memory, pages);
  return status;
}

EFI_STATUS EFIAPI DxeStandin::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  DxeStandin &d = Current();
  // Address and page count must both match. After allocating 4 pages, freeing 2 of them returns
  // EFI_NOT_FOUND and leaves the record in place.
  auto it = std::find(d.pageAllocations_.begin(), d.pageAllocations_.end(), std::make_pair(memory, pages));
  if (it == d.pageAllocations_.end()) return EFI_NOT_FOUND;
  d.pageAllocations_.erase(it);
  return d.arena.FreePages(memory, pages);
}

EFI_STATUS EFIAPI DxeStandin::GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptorSize, UINT32 *version) {
  DxeStandin &d = Current();
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  // Works on a copy, so the size and the contents reported by one call come from the same list.
  const std::vector<EFI_MEMORY_DESCRIPTOR> entries = d.memoryMap_ ? *d.memoryMap_ : d.arena.MemoryMap();
  const UINTN needed = entries.size() * kStride;
  if (descriptorSize) *descriptorSize = kStride;
  if (version) *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  // The key is constant, so a caller cannot notice a changed map by comparing keys.
  if (key) *key = 1;
  if (*size < needed || map == nullptr) {
    // A null map is a size query and gets the answer the test scripted; a real but short buffer
    // gets EFI_BUFFER_TOO_SMALL. Both learn the needed size.
    const bool query = map == nullptr;
    *size = needed;
    return query ? d.memoryMapFirstAnswer : EFI_BUFFER_TOO_SMALL;
  }
  auto *bytes = reinterpret_cast<UINT8 *>(map);
  // A caller that steps by sizeof(EFI_MEMORY_DESCRIPTOR) instead of the reported size runs into
  // 0xEE bytes and fails visibly.
  std::memset(bytes, 0xEE, needed);  // the stride's padding is not part of a descriptor
  for (size_t i = 0; i < entries.size(); ++i) std::memcpy(bytes + i * kStride, &entries[i], sizeof entries[i]);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeStandin::InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE, void *interface) {
  DxeStandin &d = Current();
  if (handle == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  // Handles are made-up numbers, not addresses to dereference. The counter is shared with events
  // and registrations, and an existing handle is kept so that several protocols can sit on it.
  if (*handle == nullptr) *handle = reinterpret_cast<EFI_HANDLE>(0xDE000000ull + d.nextHandle_++);
  d.protocols_.push_back(Protocol{*protocol, interface, *handle});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeStandin::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface) {
  DxeStandin &d = Current();
  for (auto it = d.protocols_.begin(); it != d.protocols_.end(); ++it) {
    if (it->handle == handle && it->guid == *protocol && it->interface == interface) {
      // Erasing invalidates the iterator, so the loop must end here.
      d.protocols_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DxeStandin::LocateProtocol(const EFI_GUID *protocol, void *, void **interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  void *found = Current().Find(*protocol);
  // An interface installed as null also reads as not found, and the caller's pointer is then left
  // unchanged.
  if (found == nullptr) return EFI_NOT_FOUND;
  *interface = found;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeStandin::InstallConfigTable(const EFI_GUID *guid, void *table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  return Current().InstallConfigurationTable(*guid, table);
}

// Events are accepted and never signalled: tests drive the phases through the SMM core directly.
EFI_STATUS EFIAPI DxeStandin::CreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, void *, EFI_EVENT *event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  *event = reinterpret_cast<EFI_EVENT>(0xE7E70000ull + Current().nextHandle_++);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DxeStandin::CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context, const EFI_GUID *, EFI_EVENT *event) {
  // The event group is dropped; apart from that, both calls give the same kind of event.
  return CreateEvent(type, tpl, notify, const_cast<void *>(context), event);
}
EFI_STATUS EFIAPI DxeStandin::RegisterProtocolNotify(const EFI_GUID *, EFI_EVENT, void **registration) {
  if (registration == nullptr) return EFI_INVALID_PARAMETER;
  *registration = reinterpret_cast<void *>(0xAE6E0000ull + Current().nextHandle_++);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeStandin::GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) {
  if (descriptor == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto &g : Current().gcd_) {
    // Subtracting first avoids overflow in BaseAddress + Length near the top of the address space.
    // With base 0x1000 and length 0x1000, 0x1FFF matches and 0x2000 does not.
    if (base >= g.BaseAddress && base - g.BaseAddress < g.Length) {
      *descriptor = g;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DxeStandin::GetMemorySpaceMap(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map) {
  if (count == nullptr || map == nullptr) return EFI_INVALID_PARAMETER;
  DxeStandin &d = Current();
  void *p = nullptr;
  // The extra element keeps the request above zero bytes for an empty map. The service allocation
  // makes the caller the owner, so a missing FreePool shows in OutstandingAllocations.
  EFI_STATUS status = AllocatePool(EfiBootServicesData, (d.gcd_.size() + 1) * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR), &p);
  if (EFI_ERROR(status)) return status;
  std::copy(d.gcd_.begin(), d.gcd_.end(), static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(p));
  *count = d.gcd_.size();
  *map = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(p);
  return EFI_SUCCESS;
}

}  // namespace smmtest
