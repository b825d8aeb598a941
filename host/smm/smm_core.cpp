// The SMM core's own state: the SMM system table and its services, SMRAM and entering SMM.
#include "host/smm/smm_core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "host/core/fatal.h"

namespace host {
namespace {

SmmCore *gCurrent = nullptr;  // the SMM services table has no context argument

// Gate for the table's wrappers and the software dispatch protocol. Each wrapper calls it before
// it uses its own arguments, so the SMM check comes first, and the race hook has run by the time
// the service reads anything from memory. The name serves only the fatal messages.
SmmCore &Core(const char *service) {
  if (gCurrent == nullptr) HostFatal("SMM service %s called with no SMM core", service);
  gCurrent->RequireSmm(service);
  gCurrent->RacePoint();
  return *gCurrent;
}

// The reflected CRC-32 that UEFI table headers use, one bit at a time. When the low bit is 1, 0u -
// 1 gives a mask of all ones and the polynomial is XORed in; when it is 0, the mask is 0 and only
// the shift remains. The ASCII text "123456789" gives 0xCBF43926.
UINT32 Crc32(const void *data, size_t size) {
  UINT32 crc = 0xFFFFFFFF;
  const auto *bytes = static_cast<const UINT8 *>(data);
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

constexpr CHAR16 kVendor[] = u"Qelvarin";
constexpr UINTN kSaveStateSize = 0x200;  // the save-state map at SMBASE + 0xFE00

// ---- The SMM services table -----------------------------------------------------------------

EFI_STATUS EFIAPI SmstInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2 *, const EFI_GUID *guid, void *table, UINTN tableSize) {
  return Core("SmmInstallConfigurationTable").InstallConfigurationTable(guid, table, tableSize);
}
EFI_STATUS EFIAPI SmstAllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, void **buffer) {
  return Core("SmmAllocatePool").SmmAllocatePool(poolType, size, buffer);
}
EFI_STATUS EFIAPI SmstFreePool(void *buffer) { return Core("SmmFreePool").SmmFreePool(buffer); }
EFI_STATUS EFIAPI SmstAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  return Core("SmmAllocatePages").SmmAllocatePages(type, memoryType, pages, memory);
}
EFI_STATUS EFIAPI SmstFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) { return Core("SmmFreePages").SmmFreePages(memory, pages); }

// One processor: the one that runs is processor 0, and there is no other to start.
EFI_STATUS EFIAPI SmstStartupThisAp(EFI_AP_PROCEDURE procedure, UINTN cpuNumber, void *procArguments) {
  // Called for its checks alone. The procedure then runs right here on the caller's stack, so it
  // has finished when the service returns.
  Core("SmmStartupThisAp");
  if (procedure == nullptr || cpuNumber != 0) return EFI_INVALID_PARAMETER;
  procedure(procArguments);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmstMemRead(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, void *buffer) {
  return Core("SmmIo.Mem.Read").CpuIo(true, false, width, address, count, buffer);
}
EFI_STATUS EFIAPI SmstMemWrite(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, void *buffer) {
  return Core("SmmIo.Mem.Write").CpuIo(true, true, width, address, count, buffer);
}
EFI_STATUS EFIAPI SmstIoRead(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, void *buffer) {
  return Core("SmmIo.Io.Read").CpuIo(false, false, width, address, count, buffer);
}
EFI_STATUS EFIAPI SmstIoWrite(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, void *buffer) {
  return Core("SmmIo.Io.Write").CpuIo(false, true, width, address, count, buffer);
}

EFI_STATUS EFIAPI SmstInstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE interfaceType, void *interface) {
  return Core("SmmInstallProtocolInterface").Database().InstallProtocolInterface(handle, protocol, interfaceType, interface);
}
EFI_STATUS EFIAPI SmstUninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface) {
  return Core("SmmUninstallProtocolInterface").Database().UninstallProtocolInterface(handle, protocol, interface);
}
EFI_STATUS EFIAPI SmstHandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
  return Core("SmmHandleProtocol").Database().HandleProtocol(handle, protocol, interface);
}
// Functions are called for instances installed after the registration only; a null function
// cancels the registration.
EFI_STATUS EFIAPI SmstRegisterProtocolNotify(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function, void **registration) {
  ProtocolDb &db = Core("SmmRegisterProtocolNotify").Database();
  if (protocol == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  if (function == nullptr) return db.UnregisterProtocolNotify(*registration);
  // The database stores the function as a plain token; DbHost::Notify casts it back to
  // EFI_SMM_NOTIFY_FN, so the two casts must keep naming the same type.
  return db.RegisterProtocolNotify(protocol, reinterpret_cast<void *>(function), registration);
}
EFI_STATUS EFIAPI SmstLocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol, void *searchKey, UINTN *bufferSize, EFI_HANDLE *buffer) {
  return Core("SmmLocateHandle").Database().LocateHandle(searchType, protocol, searchKey, bufferSize, buffer);
}
EFI_STATUS EFIAPI SmstLocateProtocol(const EFI_GUID *protocol, void *registration, void **interface) {
  return Core("SmmLocateProtocol").Database().LocateProtocol(protocol, registration, interface);
}
EFI_STATUS EFIAPI SmstSmiManage(const EFI_GUID *handlerType, const void *context, void *commBuffer, UINTN *commBufferSize) {
  return Core("SmiManage").SmiManage(handlerType, context, commBuffer, commBufferSize);
}
EFI_STATUS EFIAPI SmstSmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID *handlerType, EFI_HANDLE *dispatchHandle) {
  return Core("SmiHandlerRegister").SmiHandlerRegister(handler, handlerType, dispatchHandle);
}
EFI_STATUS EFIAPI SmstSmiHandlerUnRegister(EFI_HANDLE dispatchHandle) { return Core("SmiHandlerUnRegister").SmiHandlerUnRegister(dispatchHandle); }

EFI_STATUS EFIAPI SwDispatchRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_SMM_HANDLER_ENTRY_POINT2 dispatchFunction, EFI_SMM_SW_REGISTER_CONTEXT *registerContext, EFI_HANDLE *dispatchHandle) {
  return Core("SwDispatch2.Register").SwRegister(dispatchFunction, registerContext, dispatchHandle);
}
EFI_STATUS EFIAPI SwDispatchUnRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_HANDLE dispatchHandle) {
  return Core("SwDispatch2.UnRegister").SwUnRegister(dispatchHandle);
}

// The two memory types SMRAM is handed out as; pool and page requests for another type are refused
// before they reach the allocator.
bool SmmPoolType(EFI_MEMORY_TYPE type) { return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData; }

}  // namespace

// ---- Life ------------------------------------------------------------------------------------

SmmCore::SmmCore(PhysicalMemory &smram, PhysicalMemory *arena, IoBus &io, Clock &clock) : smram_(smram), arena_(arena), io_(io), clock_(clock) {
  // The service functions and the static SMI handlers find their core through gCurrent alone, so a
  // second core would take over the first one's calls.
  if (gCurrent != nullptr) {
    std::fprintf(stderr, "SmmCore: a second SMM core in one process\n");
    std::abort();
  }
  gCurrent = this;
  db_ = std::make_unique<ProtocolDb>(dbHost_, 0x5353);

  // Everything the core keeps for SMM drivers lives in SMRAM, charged to nobody.
  smram_.SetAccessible(true);
  smram_.SetOwner(nullptr);
  // Memory comes back zeroed, so fields not set below read as 0 or null. A failure aborts, since a
  // core without its own tables cannot run.
  auto allocate = [&](UINTN size) {
    void *p = nullptr;
    if (smram_.AllocatePool(EfiRuntimeServicesData, size, &p) != EFI_SUCCESS) {
      std::fprintf(stderr, "SmmCore: SMRAM too small for the core's own tables\n");
      std::abort();
    }
    std::memset(p, 0, size);
    return p;
  };
  smst_ = static_cast<EFI_SMM_SYSTEM_TABLE2 *>(allocate(sizeof(EFI_SMM_SYSTEM_TABLE2)));
  // The table's pointers must lead into SMRAM, so the name is copied there: 8 characters and the
  // terminating null, 18 bytes.
  auto *vendor = static_cast<CHAR16 *>(allocate(sizeof kVendor));
  std::memcpy(vendor, kVendor, sizeof kVendor);
  // CpuSaveStateSize and CpuSaveState are arrays indexed by processor. With one processor each has
  // a single element, and both must grow together with NumberOfCpus.
  auto *saveStateSize = static_cast<UINTN *>(allocate(sizeof(UINTN)));
  *saveStateSize = kSaveStateSize;
  auto *saveState = static_cast<void **>(allocate(sizeof(void *)));
  *saveState = allocate(kSaveStateSize);

  EFI_SMM_SYSTEM_TABLE2 &t = *smst_;
  t.Hdr.Signature = SMM_SMST_SIGNATURE;
  t.Hdr.Revision = EFI_SMM_SYSTEM_TABLE_REVISION;
  t.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  t.SmmFirmwareVendor = vendor;
  t.SmmFirmwareRevision = 0x00010000;
  t.SmmInstallConfigurationTable = SmstInstallConfigurationTable;
  t.SmmIo.Mem = {SmstMemRead, SmstMemWrite};
  t.SmmIo.Io = {SmstIoRead, SmstIoWrite};
  t.SmmAllocatePool = SmstAllocatePool;
  t.SmmFreePool = SmstFreePool;
  t.SmmAllocatePages = SmstAllocatePages;
  t.SmmFreePages = SmstFreePages;
  t.SmmStartupThisAp = SmstStartupThisAp;
  t.CurrentlyExecutingCpu = 0;
  t.NumberOfCpus = 1;
  t.CpuSaveStateSize = saveStateSize;
  t.CpuSaveState = saveState;
  t.NumberOfTableEntries = 0;
  t.SmmConfigurationTable = nullptr;
  t.SmmInstallProtocolInterface = SmstInstallProtocolInterface;
  t.SmmUninstallProtocolInterface = SmstUninstallProtocolInterface;
  t.SmmHandleProtocol = SmstHandleProtocol;
  t.SmmRegisterProtocolNotify = SmstRegisterProtocolNotify;
  t.SmmLocateHandle = SmstLocateHandle;
  t.SmmLocateProtocol = SmstLocateProtocol;
  t.SmiManage = SmstSmiManage;
  t.SmiHandlerRegister = SmstSmiHandlerRegister;
  t.SmiHandlerUnRegister = SmstSmiHandlerUnRegister;
  // The CRC covers the whole table, so this comes after the last field is filled in. A later
  // change to a field needs UpdateCrc again.
  UpdateCrc();

  swContext_ = static_cast<EFI_SMM_SW_CONTEXT *>(allocate(sizeof(EFI_SMM_SW_CONTEXT)));
  swDispatch_ = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL *>(allocate(sizeof(EFI_SMM_SW_DISPATCH2_PROTOCOL)));
  swDispatch_->Register = SwDispatchRegister;
  swDispatch_->UnRegister = SwDispatchUnRegister;
  swDispatch_->MaximumSwiValue = kMaximumSwiValue;
  EFI_HANDLE handle = nullptr;
  db_->InstallProtocolInterface(&handle, &kEfiSmmSwDispatch2ProtocolGuid, EFI_NATIVE_INTERFACE, swDispatch_);
  smram_.SetAccessible(false);
  // SMRAM is already shut here. That works because registering the lock box's handler only adds to
  // handlers_, which is a host vector and not SMRAM.
  lockBox_ = std::make_unique<SmmLockBox>(*this);

  // Mapped last, so a write to the command port cannot raise an SMI on a half-built core. The
  // second port is the data byte's.
  io_.MapPorts(kSwSmiCommandPort, 2, &swPort_);
}

SmmCore::~SmmCore() {
  // Unmapped first: from here on a port write can no longer reach the core being taken down.
  io_.Unmap(&swPort_);
  // The platform may look at SMRAM after the core is gone (tests do); nothing guards it then.
  if (arena_) arena_->SetSmmView(false);
  smram_.SetAccessible(true);
  // The database returns pool through DbHost, which goes to SMRAM, so it is destroyed while SMRAM
  // is open and the core's members still exist.
  db_.reset();
  gCurrent = nullptr;
}

SmmCore *SmmCore::Current() { return gCurrent; }

// Scope of one stay in SMM. Only the outermost entry switches anything; a nested one sees inSmm_
// set, does nothing, and its destructor leaves SMRAM open for the outer one.
SmmCore::SmmEntry::SmmEntry(SmmCore &core) : core_(core), outer_(!core.inSmm_) {
  if (!outer_) return;
  core_.smram_.SetAccessible(true);
  // Page attribute changes reach the arena here, before its SMM view is turned on. A change made
  // during one SMI therefore takes effect at the next outermost entry.
  if (core_.pageTablesChanged_ && core_.arena_) core_.arena_->SetSmmNotPresent(core_.NotPresentRanges());
  core_.pageTablesChanged_ = false;
  if (core_.arena_) core_.arena_->SetSmmView(true);
  core_.inSmm_ = true;
  if (core_.onEnter_) core_.onEnter_();
}

SmmCore::SmmEntry::~SmmEntry() {
  if (!outer_) return;
  // Cleared before onLeave_ runs, so a software SMI raised from there is dispatched at once
  // instead of being queued behind an SMI that has already ended.
  core_.inSmm_ = false;
  if (core_.arena_) core_.arena_->SetSmmView(false);
  // While the SMRAM window is held open for DXE, leaving SMM must not shut it.
  if (!core_.accessOpen_) core_.smram_.SetAccessible(false);
  // Last: DXE timers that fell due while in SMM fire now, with SMRAM already shut.
  if (core_.onLeave_) core_.onLeave_();
}

void SmmCore::RequireSmm(const char *service) const {
  if (inSmm_) return;
  // SMM services reached from outside SMM: on a board the table itself would be unreadable.
  HostFatal("SMM service %s called outside SMM", service);
}

// Lets a hook change the watched buffer in the middle of a handler, as another processor or a
// device could. It runs at each service call that passes Core; inRace_ keeps a hook that itself
// calls a service from recursing.
void SmmCore::RacePoint() {
  if (!raceHook_ || raceBuffer_ == nullptr || inRace_) return;
  inRace_ = true;
  raceHook_(raceBuffer_, raceSize_);
  inRace_ = false;
}

// The checksum field lies inside the bytes it covers, so it has to be 0 while the sum is taken.
void SmmCore::UpdateCrc() {
  smst_->Hdr.CRC32 = 0;
  smst_->Hdr.CRC32 = Crc32(smst_, smst_->Hdr.HeaderSize);
}

// ---- The SMM page tables ---------------------------------------------------------------------

EFI_STATUS SmmCore::SetPageAttributes(UINT64 base, UINT64 length, UINT64 attributes, bool set) {
  if (!inSmm_) return EFI_ACCESS_DENIED;
  if (attributes != EFI_MEMORY_RP) return EFI_UNSUPPORTED;
  constexpr UINT64 kPage = 0x1000;
  // Whole pages only, and not empty. The last test refuses a range whose end wraps, including one
  // that ends exactly at 2^64, where base + length becomes 0.
  if (length == 0 || (base & (kPage - 1)) != 0 || (length & (kPage - 1)) != 0 || base + length < base) return EFI_INVALID_PARAMETER;
  const UINT64 end = base + length;
  // Cut [base, end) out of every range, then put it back in as one when setting.
  std::map<UINT64, UINT64> next;
  // notPresent_ maps start to exclusive end, with ranges apart and not touching. Clearing [0x2000,
  // 0x3000) out of [0x1000, 0x5000) leaves [0x1000, 0x2000) and [0x3000, 0x5000): both tests below
  // can hold for one range.
  for (const auto &[start, stop] : notPresent_) {
    if (stop <= base || start >= end) {
      next[start] = stop;
      continue;
    }
    if (start < base) next[start] = base;
    if (stop > end) next[end] = stop;
  }
  if (set) {
    // Joins the new range with neighbours that touch it, which keeps the map free of adjacent
    // entries. Setting [0x2000, 0x3000) again in the example finds a range ending at 0x2000 and
    // one starting at 0x3000, and stores the single range [0x1000, 0x5000).
    UINT64 start = base, stop = end;
    auto before = next.lower_bound(start);
    if (before != next.begin() && std::prev(before)->second == start) {
      --before;
      start = before->first;
      next.erase(before);
    }
    auto after = next.find(stop);
    if (after != next.end()) {
      stop = after->second;
      next.erase(after);
    }
    next[start] = stop;
  }
  notPresent_ = std::move(next);
  pageTablesChanged_ = true;
  return EFI_SUCCESS;
}

std::vector<PhysicalMemory::Range> SmmCore::NotPresentRanges() const {
  std::vector<PhysicalMemory::Range> out;
  // The map holds end addresses, while PhysicalMemory::Range takes a length.
  for (const auto &[start, stop] : notPresent_) out.push_back({start, stop - start});
  return out;
}

// ---- SMRAM -----------------------------------------------------------------------------------

std::vector<EFI_SMRAM_DESCRIPTOR> SmmCore::SmramRanges() const {
  // One descriptor covers all of SMRAM. Open and closed exclude each other; locked is added to
  // either.
  UINT64 state = EFI_CACHEABLE | (accessOpen_ ? EFI_SMRAM_OPEN : EFI_SMRAM_CLOSED) | (accessLocked_ ? EFI_SMRAM_LOCKED : 0);
  return {EFI_SMRAM_DESCRIPTOR{smram_.Base(), smram_.Base(), smram_.Size(), state}};
}

bool SmmCore::OverlapsSmram(UINT64 address, UINT64 size) const {
  const UINT64 base = smram_.Base(), end = smram_.Base() + smram_.Size();
  // An empty range is treated as a point, because size - 1 would wrap in the calculation below.
  if (size == 0) return address >= base && address < end;
  const UINT64 last = address + size - 1;
  if (last < address) return true;  // wraps: reaches everything, SMRAM too
  return address < end && last >= base;
}

EFI_STATUS SmmCore::SmmAllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, void **buffer) {
  if (!SmmPoolType(poolType)) return EFI_INVALID_PARAMETER;
  return smram_.AllocatePool(poolType, size, buffer);
}

EFI_STATUS SmmCore::SmmFreePool(void *buffer) { return smram_.FreePool(buffer); }

EFI_STATUS SmmCore::SmmAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  if (!SmmPoolType(memoryType)) return EFI_INVALID_PARAMETER;
  return smram_.AllocatePages(type, memoryType, pages, memory);
}

EFI_STATUS SmmCore::SmmFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) { return smram_.FreePages(memory, pages); }

// Adds, replaces or removes the entry for a GUID, which occurs at most once. Only the pointer is
// stored, so the caller's table must outlive its entry; the size argument is not used.
EFI_STATUS SmmCore::InstallConfigurationTable(const EFI_GUID *guid, void *table, UINTN) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN count = smst_->NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *entries = smst_->SmmConfigurationTable;
  UINTN index = 0;
  while (index < count && !(entries[index].VendorGuid == *guid)) ++index;
  if (table == nullptr) {
    if (index == count) return EFI_NOT_FOUND;
    // Closes the gap and keeps the order. For the last entry the byte count is 0 and nothing
    // moves; the array itself keeps its size.
    std::memmove(&entries[index], &entries[index + 1], (count - index - 1) * sizeof *entries);
    smst_->NumberOfTableEntries = count - 1;
    UpdateCrc();
    return EFI_SUCCESS;
  }
  if (index < count) {
    // No new CRC is needed: it covers the system table with its count and array pointer, not the
    // entries the pointer leads to.
    entries[index].VendorTable = table;
    return EFI_SUCCESS;
  }
  // The array grows by one into a new block. The old block is freed only after the system table
  // points to the new one, and a failed allocation leaves the old list in force.
  void *grown = nullptr;
  if (smram_.AllocatePool(EfiRuntimeServicesData, (count + 1) * sizeof *entries, &grown) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  auto *next = static_cast<EFI_CONFIGURATION_TABLE *>(grown);
  if (count != 0) std::memcpy(next, entries, count * sizeof *entries);
  next[count] = EFI_CONFIGURATION_TABLE{*guid, table};
  smst_->SmmConfigurationTable = next;
  smst_->NumberOfTableEntries = count + 1;
  if (entries != nullptr) smram_.FreePool(entries);
  UpdateCrc();
  return EFI_SUCCESS;
}

// The processor's own port and memory cycles: memory the host models is read directly, anything
// else goes out on the bus to the device models.
EFI_STATUS SmmCore::CpuIo(bool memory, bool write, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, void *buffer) {
  // The widths allowed are 1, 2, 4 and 8 bytes, the last for memory only, as x86 has no 8-byte
  // port access.
  if (buffer == nullptr || width > SMM_IO_UINT64 || (!memory && width == SMM_IO_UINT64)) return EFI_INVALID_PARAMETER;
  const UINT32 bytes = 1u << width;
  // Dividing avoids an overflow in count * bytes and also keeps address + length within 64 bits,
  // so the sums below cannot wrap.
  if (count > (~0ull - address) / bytes) return EFI_INVALID_PARAMETER;
  const UINT64 length = count * bytes;
  if (count == 0) return EFI_SUCCESS;
  // The last byte has to be a port too: a 2-byte access at 0xFFFF would reach 0x10000 and is
  // refused. A count of 0 has returned already, so length - 1 is at least 0.
  if (!memory && address + length - 1 > 0xFFFF) return EFI_UNSUPPORTED;
  auto *data = static_cast<UINT8 *>(buffer);
  // The range must lie wholly in SMRAM or wholly in the arena to be copied directly; one that is
  // only partly inside goes out on the bus.
  if (memory && (smram_.Contains(address, length) || (arena_ && arena_->Contains(address, length)))) {
    void *at = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
    if (write)
      std::memmove(at, data, length);
    else
      std::memmove(data, at, length);
    return EFI_SUCCESS;
  }
  // One bus cycle per element, in rising order, because a device register may react to each access
  // and to its width.
  for (UINTN i = 0; i < count; ++i) {
    const UINT64 at = address + i * bytes;
    UINT64 value = 0;
    if (write) {
      // Only the low bytes of value are filled, so it has to start as 0 for the upper ones to be
      // defined.
      std::memcpy(&value, data + i * bytes, bytes);
      if (memory)
        io_.MmioWrite(bytes, at, value);
      else
        io_.IoWrite(bytes, at, value);
    } else {
      value = memory ? io_.MmioRead(bytes, at) : io_.IoRead(bytes, at);
      std::memcpy(data + i * bytes, &value, bytes);
    }
  }
  return EFI_SUCCESS;
}

// ---- The SMM protocol database ---------------------------------------------------------------

EFI_STATUS SmmCore::DbHost::AllocatePool(UINTN size, void **buffer) { return core_.smram_.AllocatePool(EfiRuntimeServicesData, size, buffer); }
void SmmCore::DbHost::FreePool(void *buffer) { core_.smram_.FreePool(buffer); }
// The token is the function pointer SmstRegisterProtocolNotify handed to the database. It is
// called directly, and its status is dropped.
void SmmCore::DbHost::Notify(void *token, const EFI_GUID &protocol, void *interface, EFI_HANDLE handle) {
  reinterpret_cast<EFI_SMM_NOTIFY_FN>(token)(&protocol, interface, handle);
}

}  // namespace host
