/*
 * Decides whether an address range may be used by SMM code. SmmBufferCheckInit reads the SMRAM
 * ranges, installs a protocol with the check functions and registers for the ready-to-lock event.
 * Until that event the memory and MMIO checks reject overlap with SMRAM and accept the rest.
 * BuildBufferCheckLists then records the shared, read-only, legacy and MMIO ranges and sets
 * `locked`, after which a buffer must also lie inside a recorded range. The state is kept in
 * State().check, and SmmBufferCheckTeardown frees its lists.
 */
#include "smm/buffer_check.h"

#include <cstring>

#include "smm/smm_core_services.h"
#include "uefi/dxe_services.h"
#include "uefi/memory_attributes_table.h"
#include "uefi/protocol/legacy_bios_platform.h"

namespace smm {
namespace {

// The common entry checks of both list tests.
EFI_STATUS EntryChecks(UINT64 buffer, UINT64 length, const SmmRange *list) {
  // The order decides the status: a zero address is an invalid parameter even when the list is
  // missing too.
  if (buffer == 0) return EFI_INVALID_PARAMETER;
  if (list == nullptr) return EFI_NOT_FOUND;
  // Compares without adding, so nothing overflows: a buffer at 0xFFFFFFFFFFFFF000 may have 0x1000
  // bytes, up to the last address, but not 0x1001. Length 0 is handled first because length - 1
  // would wrap.
  if (length != 0 && length - 1 > ~UINT64(0) - buffer) return EFI_INVALID_PARAMETER;  // wraps
  return EFI_SUCCESS;
}

constexpr UINTN kSmramDescriptorSize = sizeof(EFI_SMRAM_DESCRIPTOR);

// Lists live in SMRAM pool. An allocation for zero ranges still yields a list (one slot), so a
// list that was built but came out empty is told apart from one that is missing.
SmmRange *AllocateRanges(UINTN count) {
  // Keeps the multiplication below from wrapping to a small allocation for a huge count.
  if (count > ~UINTN(0) / sizeof(SmmRange) - 1) return nullptr;
  void *memory = nullptr;
  if (EFI_ERROR(State().smst->SmmAllocatePool(EfiRuntimeServicesData, (count == 0 ? 1 : count) * sizeof(SmmRange), &memory))) return nullptr;
  return static_cast<SmmRange *>(memory);
}

void FreeList(RangeList &list) {
  // The reset that follows keeps a second teardown from freeing the same pool again.
  if (list.ranges != nullptr) State().smst->SmmFreePool(list.ranges);
  list = RangeList{};
}

void *FindConfigurationTable(const EFI_GUID &guid) {
  const EFI_SYSTEM_TABLE *st = State().systemTable;
  if (st == nullptr || st->ConfigurationTable == nullptr) return nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (st->ConfigurationTable[i].VendorGuid == guid) return st->ConfigurationTable[i].VendorTable;
  return nullptr;
}

DXE_SERVICES *DxeServices() { return static_cast<DXE_SERVICES *>(FindConfigurationTable(kEfiDxeServicesTableGuid)); }

bool SharedReservedMemory(DXE_SERVICES *ds, EFI_PHYSICAL_ADDRESS base) {
  // Reserved memory is left out when the GCD services cannot be asked or do not know the address.
  if (ds == nullptr || ds->GetMemorySpaceDescriptor == nullptr) return false;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR gcd{};
  if (EFI_ERROR(ds->GetMemorySpaceDescriptor(base, &gcd))) return false;
  return gcd.GcdMemoryType == EfiGcdMemoryTypeSystemMemory || gcd.GcdMemoryType == EfiGcdMemoryTypePersistent ||
         gcd.GcdMemoryType == EfiGcdMemoryTypeMoreReliable;
}

// Memory of these types stays with the firmware after the operating system takes over, unlike boot
// services and free memory.
bool SharedMemoryType(UINT32 type) {
  return type == EfiReservedMemoryType || type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData || type == EfiACPIMemoryNVS;
}

void BuildMemoryMapList(BufferCheckState &check) {
  EFI_BOOT_SERVICES *bs = State().bootServices;
  UINTN mapSize = 0, mapKey = 0, descriptorSize = 0;
  UINT32 version = 0;
  // A call with size 0 yields the needed size and the descriptor size. On an early return the list
  // stays null, and CheckRangesInside then answers EFI_NOT_FOUND.
  if (bs->GetMemoryMap(&mapSize, nullptr, &mapKey, &descriptorSize, &version) != EFI_BUFFER_TOO_SMALL) return;
  // Rules out a division by zero, a copy that reads past a short descriptor, and overflow of the
  // enlarged size.
  if (descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) || descriptorSize > 0x10000 || mapSize > ~UINTN(0) - 16 * descriptorSize) return;
  // Room for the descriptors the allocation below adds to the map.
  mapSize += 16 * descriptorSize;
  void *map = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, mapSize, &map))) return;
  if (EFI_ERROR(bs->GetMemoryMap(&mapSize, static_cast<EFI_MEMORY_DESCRIPTOR *>(map), &mapKey, &descriptorSize, &version)) ||
      descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    bs->FreePool(map);
    return;
  }
  const UINTN entries = mapSize / descriptorSize;
  // The firmware's stride may exceed the structure: with a descriptor size of 48, entry 2 starts
  // at 96 and not at 2 * 40 = 80.
  auto descriptor = [&](UINTN i) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, static_cast<const UINT8 *>(map) + i * descriptorSize, sizeof d);
    return d;
  };
  // This pass gives an upper bound for the list. The second pass applies the finer tests, so
  // `kept` may end lower.
  UINTN candidates = 0;
  for (UINTN i = 0; i < entries; ++i)
    if (SharedMemoryType(descriptor(i).Type)) ++candidates;
  SmmRange *ranges = AllocateRanges(candidates);
  if (ranges != nullptr) {
    DXE_SERVICES *ds = DxeServices();
    UINTN kept = 0;
    for (UINTN i = 0; i < entries && kept < candidates; ++i) {
      const EFI_MEMORY_DESCRIPTOR d = descriptor(i);
      if (!SharedMemoryType(d.Type)) continue;
      // Reserved memory is shared only where it is real memory; reserved, MMIO and absent
      // address space stay out.
      if (d.Type == EfiReservedMemoryType && !SharedReservedMemory(ds, d.PhysicalStart)) continue;
      SmmRange r;
      if (PagesRange(d.PhysicalStart, d.NumberOfPages, r)) ranges[kept++] = r;
    }
    // Stored even with nothing kept: an empty list refuses a buffer with EFI_ACCESS_DENIED, a
    // missing one with EFI_NOT_FOUND.
    check.memoryMap = RangeList{ranges, kept};
  }
  bs->FreePool(map);
}

void BuildReadOnlyList(BufferCheckState &check) {
  const void *table = FindConfigurationTable(kEfiMemoryAttributesTableGuid);
  // The list then stays null, and CheckMemoryBuffer skips the read-only test.
  if (table == nullptr) return;
  UINTN candidates = 0;
  ForEachReadOnlyRuntimeRange(table, [&](const SmmRange &) { ++candidates; });
  SmmRange *ranges = AllocateRanges(candidates);
  if (ranges == nullptr) return;
  UINTN kept = 0;
  ForEachReadOnlyRuntimeRange(table, [&](const SmmRange &r) {
    if (kept < candidates) ranges[kept++] = r;
  });
  check.readOnly = RangeList{ranges, kept};
}

void BuildLegacyRanges(BufferCheckState &check) {
  EFI_LEGACY_BIOS_PLATFORM_PROTOCOL *platform = nullptr;
  if (EFI_ERROR(State().bootServices->LocateProtocol(&kEfiLegacyBiosPlatformProtocolGuid, nullptr, reinterpret_cast<void **>(&platform))) ||
      platform == nullptr)
    return;
  // Set before the query, so the legacy ranges count even if the platform reports no shadow
  // address; legacy[1] then keeps its earlier value.
  check.legacyBios = true;
  void *table = nullptr;
  // As an example, a location of 0xEFFFF gives a range of 0x10000 bytes from 0xF0000, whose last
  // byte is 0xFFFFF.
  UINTN tableSize = 0, location = 0, alignment = 0;
  if (platform->GetPlatformInfo == nullptr ||
      EFI_ERROR(platform->GetPlatformInfo(platform, EfiGetPlatformEndOpromShadowAddr, &table, &tableSize, &location, &alignment, 0, 0)))
    return;
  // Option ROMs are shadowed up to and including `location`; only what lies above it is shared.
  if (location >= 0xE0001 && location <= 0xFFFFF) check.legacy[1] = SmmRange{location + 1, 0xFFFFF - location};
}

void BuildMmioList(BufferCheckState &check) {
  DXE_SERVICES *ds = DxeServices();
  if (ds == nullptr || ds->GetMemorySpaceMap == nullptr) return;
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
  // The service allocates the map, so it is freed at the end whether or not a list could be built.
  if (EFI_ERROR(ds->GetMemorySpaceMap(&count, &map)) || map == nullptr) return;
  UINTN candidates = 0;
  for (UINTN i = 0; i < count; ++i)
    if (map[i].GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo) ++candidates;
  if (SmmRange *ranges = AllocateRanges(candidates)) {
    UINTN kept = 0;
    for (UINTN i = 0; i < count && kept < candidates; ++i) {
      const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = map[i];
      if (d.GcdMemoryType != EfiGcdMemoryTypeMemoryMappedIo) continue;
      if (d.Length != 0 && d.Length - 1 > ~UINT64(0) - d.BaseAddress) continue;
      ranges[kept++] = SmmRange{d.BaseAddress, d.Length};
    }
    check.mmio = RangeList{ranges, kept};
  }
  State().bootServices->FreePool(map);
}

}  // namespace

EFI_STATUS CheckRangesNoOverlap(UINT64 buffer, UINT64 length, const SmmRange *list, UINTN count) {
  const EFI_STATUS status = EntryChecks(buffer, length, list);
  if (EFI_ERROR(status)) return status;
  for (UINTN i = 0; i < count; ++i) {
    const SmmRange r = list[i];
    // Subtracting the smaller address from the larger avoids overflow. For a range of 0x1000 bytes
    // at 0x1000, a buffer at 0xF00 may have 0x100 bytes and overlaps with 0x101. One at 0x1FFF
    // overlaps with any length, zero included; one at 0x2000 does not.
    const bool overlap = buffer >= r.Base ? buffer - r.Base < r.Size : length > r.Base - buffer;
    if (overlap) return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckRangesInside(UINT64 buffer, UINT64 length, const SmmRange *list, UINTN count) {
  const EFI_STATUS status = EntryChecks(buffer, length, list);
  if (EFI_ERROR(status)) return status;
  for (UINTN i = 0; i < count; ++i) {
    const SmmRange r = list[i];
    if (buffer < r.Base) continue;
    const UINT64 offset = buffer - r.Base;
    // The buffer must fit in a single range; adjoining ranges are not joined. For 0x1000 bytes at
    // 0x1000, a buffer at 0x1800 has offset 0x800 and may be at most 0x800 long.
    if (offset <= r.Size && length <= r.Size - offset) return EFI_SUCCESS;
  }
  return EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI CheckMemoryBuffer(EFI_PHYSICAL_ADDRESS buffer, UINT64 length) {
  const BufferCheckState &check = State().check;
  EFI_STATUS status = CheckRangesNoOverlap(buffer, length, check.smram.ranges, check.smram.count);
  if (EFI_ERROR(status)) return status;
  if (!check.locked) return EFI_SUCCESS;
  if (check.readOnly.ranges != nullptr) {
    status = CheckRangesNoOverlap(buffer, length, check.readOnly.ranges, check.readOnly.count);
    if (EFI_ERROR(status)) return status;
  }
  status = CheckRangesInside(buffer, length, check.memoryMap.ranges, check.memoryMap.count);
  // A buffer in shared memory still has to pass the mailbox check. The legacy ranges are tried for
  // buffers that the memory map list does not accept.
  if (!EFI_ERROR(status)) return CheckMailboxBuffer(buffer, length);
  if (check.legacyBios) return CheckRangesInside(buffer, length, check.legacy, 2);
  return status;
}

EFI_STATUS EFIAPI CheckMmioBuffer(EFI_PHYSICAL_ADDRESS buffer, UINT64 length) {
  const BufferCheckState &check = State().check;
  const EFI_STATUS status = CheckRangesNoOverlap(buffer, length, check.smram.ranges, check.smram.count);
  if (EFI_ERROR(status)) return status;
  if (!check.locked) return EFI_SUCCESS;
  return CheckRangesInside(buffer, length, check.mmio.ranges, check.mmio.count);
}

EFI_STATUS EFIAPI CheckSmramBuffer(EFI_PHYSICAL_ADDRESS buffer, UINT64 length) {
  const BufferCheckState &check = State().check;
  return CheckRangesInside(buffer, length, check.smram.ranges, check.smram.count);
}

EFI_STATUS SmmBufferCheckInit() {
  SmmCoreServices &state = State();
  BufferCheckState &check = state.check;
  EFI_SMM_ACCESS2_PROTOCOL *access = nullptr;
  EFI_STATUS status = state.bootServices->LocateProtocol(&kEfiSmmAccess2ProtocolGuid, nullptr, reinterpret_cast<void **>(&access));
  if (EFI_ERROR(status)) return status;
  if (access == nullptr) return EFI_NOT_FOUND;
  UINTN mapSize = 0;
  status = access->GetCapabilities(access, &mapSize, nullptr);
  // A query without a buffer is expected to end in EFI_BUFFER_TOO_SMALL; plain success gives no
  // size to work with and becomes EFI_DEVICE_ERROR.
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;

  const UINTN descriptors = mapSize / kSmramDescriptorSize;
  void *map = nullptr;
  SmmRange *ranges = AllocateRanges(descriptors);
  // AllocateRanges returns a slot even for zero descriptors, so an empty map is caught by mapSize.
  // That test precedes the second allocation, which leaves just `ranges` to release on failure.
  if (ranges == nullptr || mapSize == 0 || EFI_ERROR(state.smst->SmmAllocatePool(EfiRuntimeServicesData, mapSize, &map))) {
    if (ranges != nullptr) state.smst->SmmFreePool(ranges);
    return EFI_OUT_OF_RESOURCES;
  }
  status = access->GetCapabilities(access, &mapSize, static_cast<EFI_SMRAM_DESCRIPTOR *>(map));
  if (EFI_ERROR(status)) {
    state.smst->SmmFreePool(map);
    state.smst->SmmFreePool(ranges);
    return status;
  }
  UINTN count = 0;
  // The second call may report fewer bytes than the first, so the loop stops at whichever limit
  // comes earlier.
  for (UINTN i = 0; i < descriptors && (i + 1) * kSmramDescriptorSize <= mapSize; ++i) {
    EFI_SMRAM_DESCRIPTOR d;
    std::memcpy(&d, static_cast<const UINT8 *>(map) + i * kSmramDescriptorSize, sizeof d);
    ranges[count++] = SmmRange{d.CpuStart, d.PhysicalSize};
  }
  state.smst->SmmFreePool(map);
  check.smram = RangeList{ranges, count};

  status = state.smst->SmmRegisterProtocolNotify(&kEfiSmmReadyToLockProtocolGuid, BuildBufferCheckLists, &check.readyToLockRegistration);
  if (!EFI_ERROR(status)) {
    check.protocol = SmmBufferCheck{CheckMemoryBuffer, CheckMmioBuffer, CheckSmramBuffer};
    check.handle = nullptr;
    status = state.smst->SmmInstallProtocolInterface(&check.handle, &kSmmBufferCheckGuid, EFI_NATIVE_INTERFACE, &check.protocol);
    // A null handle tells the teardown that there is no protocol to uninstall.
    if (EFI_ERROR(status)) check.handle = nullptr;
  }
  if (!EFI_ERROR(status))
    status = state.smst->SmmRegisterProtocolNotify(&kEfiSmmSwDispatch2ProtocolGuid, SmmMailboxSetup, &check.swDispatchRegistration);
  if (EFI_ERROR(status)) {
    SmmBufferCheckTeardown();
    return status;
  }
  // A dispatcher that is already installed gets no notification; set the mailbox up on it now.
  void *dispatch = nullptr;
  // Finding no dispatcher is not an error: the notification registered above runs the setup when
  // one appears.
  if (!EFI_ERROR(state.smst->SmmLocateProtocol(&kEfiSmmSwDispatch2ProtocolGuid, nullptr, &dispatch)) && dispatch != nullptr)
    SmmMailboxSetup(&kEfiSmmSwDispatch2ProtocolGuid, dispatch, nullptr);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BuildBufferCheckLists(const EFI_GUID *, void *, EFI_HANDLE) {
  BufferCheckState &check = State().check;
  if (check.listsBuilt) return EFI_SUCCESS;  // the lists stay as first built
  check.listsBuilt = true;
  BuildMemoryMapList(check);
  BuildReadOnlyList(check);
  BuildLegacyRanges(check);
  BuildMmioList(check);
  // Set last, and even if a list could not be built: a missing memory map or MMIO list then makes
  // CheckRangesInside fail, where an unlocked state would leave the SMRAM test alone.
  check.locked = true;
  return EFI_SUCCESS;
}

// Also undoes a half-finished SmmBufferCheckInit, so the steps look at their own fields to see
// whether there is anything to undo.
void SmmBufferCheckTeardown() {
  SmmCoreServices &state = State();
  BufferCheckState &check = state.check;
  FreeList(check.smram);
  FreeList(check.memoryMap);
  FreeList(check.readOnly);
  FreeList(check.mmio);
  if (check.readyToLockRegistration != nullptr) {
    // Passing a null function cancels the registration that the token stands for.
    state.smst->SmmRegisterProtocolNotify(&kEfiSmmReadyToLockProtocolGuid, nullptr, &check.readyToLockRegistration);
    check.readyToLockRegistration = nullptr;
  }
  if (check.handle != nullptr) {
    state.smst->SmmUninstallProtocolInterface(check.handle, &kSmmBufferCheckGuid, &check.protocol);
    check.handle = nullptr;
  }
  SmmMailboxTeardown();
  if (check.swDispatchRegistration != nullptr) {
    state.smst->SmmRegisterProtocolNotify(&kEfiSmmSwDispatch2ProtocolGuid, nullptr, &check.swDispatchRegistration);
    check.swDispatchRegistration = nullptr;
  }
}

}  // namespace smm
