// The memory-type information: the pages pre-DXE set aside per memory type (the HOB), what is in
// use just before an operating system starts (the DXE core's table), and the bins the next boot
// should set aside (MemoryTypeInformation). The first boot whose run-time or ACPI bins must grow
// resets once, so that the operating system finds a memory map that stays the same from boot to
// boot.
#include "boot/boot_manager.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/debug.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/event_groups.h"
#include "uefi/board_variables.h"
#include "uefi/hob.h"
#include "uefi/protocol/post_manager.h"
#include "uefi/variable.h"

namespace boot {

namespace {

constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kBootServicesDataType = EfiBootServicesData;
constexpr UINT64 kPageSize = 0x1000;
constexpr UINT64 kCapWhenUnknown = 0x80000000;      // bytes
constexpr UINT64 kLargeMemory = 0x100000001;          // bytes of system memory
constexpr UINT32 kBootServicesDataGranule = 256;      // pages
constexpr UINTN kHobHeader = sizeof(EFI_HOB_GUID_TYPE);
constexpr UINTN kAltGuidHobLength = kHobHeader + sizeof(EFI_GUID);

// The bins whose growth changes the memory map the operating system keeps.
bool MapVisibleType(UINT32 type) {
  return type == EfiReservedMemoryType || type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData || type == EfiACPIReclaimMemory ||
         type == EfiACPIMemoryNVS;
}

UINT64 BytesToPages(UINT64 bytes) { return bytes / kPageSize + (bytes % kPageSize != 0 ? 1 : 0); }

// The pages of EfiBootServicesData in the memory map now.
bool BootServicesDataPagesNow(UINT64 *pages) {
  UINTN mapSize = 0, mapKey = 0, descriptorSize = 0;
  UINT32 version = 0;
  EFI_STATUS status = gBS->GetMemoryMap(&mapSize, nullptr, &mapKey, &descriptorSize, &version);
  PoolPtr<UINT8> map;
  for (int attempt = 0; status == EFI_BUFFER_TOO_SMALL && attempt < 4; ++attempt) {
    mapSize += 4 * descriptorSize;
    map.Reset(static_cast<UINT8 *>(AllocatePool(mapSize)));
    if (!map) return false;
    status = gBS->GetMemoryMap(&mapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.Get()), &mapKey, &descriptorSize, &version);
  }
  if (EFI_ERROR(status) || descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) return false;
  UINT64 total = 0;
  for (UINTN at = 0; at + descriptorSize <= mapSize; at += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d;
    CopyMem(&d, map.Get() + at, sizeof(d));
    if (d.Type == EfiBootServicesData) total += d.NumberOfPages;
  }
  *pages = total;
  return true;
}

// The variables' GUID: the alternate one when a HOB of that name holds the memory-type GUID.
const EFI_GUID &VariableGuid(std::span<const UINT8> hobList) {
  support::HobRef hob;
  if (!EFI_ERROR(support::FindGuidHob(hobList, kNvramKeepOnReclaimGuid, hob)) && hob.bytes.size() == kAltGuidHobLength &&
      GuidEqual(support::GuidHobData(hob).data(), kEfiMemoryTypeInformationGuid))
    return kNvramKeepOnReclaimGuid;
  return kEfiMemoryTypeInformationGuid;
}

EFI_STATUS WriteBins(const CHAR16 *name, const EFI_GUID &guid, const void *data, UINTN size) {
  EFI_STATUS status = gRT->SetVariable(name, &guid, kNvBs, size, data);
  // A variable left with other attributes is replaced.
  if (status == EFI_INVALID_PARAMETER) {
    gRT->SetVariable(name, &guid, 0, 0, nullptr);
    status = gRT->SetVariable(name, &guid, kNvBs, size, data);
  }
  return status;
}

void CloseMemoryTypeEvents() {
  BootManager &s = State();
  if (s.memoryTypeBeforeBootEvent != nullptr) gBS->CloseEvent(s.memoryTypeBeforeBootEvent);
  if (s.memoryTypeLegacyBootEvent != nullptr) gBS->CloseEvent(s.memoryTypeLegacyBootEvent);
  s.memoryTypeBeforeBootEvent = nullptr;
  s.memoryTypeLegacyBootEvent = nullptr;
  s.memoryTypeBeforeBootRegistration = nullptr;
}

void EFIAPI OnBeforeOsBoot(EFI_EVENT, void *) {
  // A notification also runs for an install that was already there when it was registered: only
  // the protocol's presence counts.
  void *marker = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kQelBootOptionStartingGuid, nullptr, &marker))) return;
  RunMemoryTypeCheck();
}

void EFIAPI OnLegacyBoot(EFI_EVENT, void *) { RunMemoryTypeCheck(); }

}  // namespace

bool ParseMemoryTypeBins(std::span<const UINT8> data, MemoryTypeBin *bins, UINTN *count) {
  *count = 0;
  // Whole entries only, at most the table's capacity, the last one the end marker.
  if (data.empty() || data.size() % sizeof(EFI_MEMORY_TYPE_INFORMATION) != 0) return false;
  const UINTN entries = data.size() / sizeof(EFI_MEMORY_TYPE_INFORMATION);
  if (entries > kMaxMemoryTypeInformationEntries) return false;
  ByteReader in(data.data(), data.size());
  for (UINTN i = 0; i < entries; ++i) {
    EFI_MEMORY_TYPE_INFORMATION entry{};
    if (!in.Read(entry.Type) || !in.Read(entry.NumberOfPages)) return false;
    if (i + 1 == entries) return entry.Type == kMemoryTypeInformationEnd;
    if (entry.Type >= kMemoryTypeInformationEnd) return false;
    bins[i].Type = entry.Type;
    bins[i].Previous = entry.NumberOfPages;
    bins[i].Current = 0;
    bins[i].Next = entry.NumberOfPages;
    *count = i + 1;
  }
  return false;
}

void ReadCurrentPages(std::span<const UINT8> table, std::span<MemoryTypeBin> bins) {
  for (MemoryTypeBin &bin : bins) bin.Current = 0;
  ByteReader in(table.data(), table.size());
  for (UINTN i = 0; i <= kMaxMemoryTypeInformationEntries; ++i) {
    EFI_MEMORY_TYPE_INFORMATION entry{};
    if (!in.Read(entry.Type) || !in.Read(entry.NumberOfPages) || entry.Type >= kMemoryTypeInformationEnd) return;
    for (MemoryTypeBin &bin : bins)
      if (bin.Type == entry.Type) bin.Current = entry.NumberOfPages;
  }
}

bool ComputeNextPages(std::span<MemoryTypeBin> bins, UINT64 capPages, UINT32 startPages, bool bootServicesDataRead, UINT64 bootServicesDataPages) {
  // A bin holds 32 bits of pages: no new value may go past that, whatever the cap.
  const UINT64 binCap = capPages < 0xFFFFFFFFu ? capPages : 0xFFFFFFFFu;
  for (MemoryTypeBin &bin : bins) {
    if (bin.Type == kBootServicesDataType) {
      // What was allocated since the boot manager started, in whole steps of 256 pages.
      UINT64 current = bootServicesDataPages;
      if (startPages < current) current -= startPages;
      bin.Current = current > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UINT32>(current);
      const UINT64 next = (current + kBootServicesDataGranule - 1) / kBootServicesDataGranule * kBootServicesDataGranule;
      bin.Next = !bootServicesDataRead || next == 0 || next > binCap ? bin.Previous : static_cast<UINT32>(next);
      continue;
    }
    if (bin.Current > capPages) {
      bin.Next = bin.Previous;
      continue;
    }
    const UINT64 grown = UINT64(bin.Current) + bin.Current / 4;
    const UINT64 candidate = grown <= binCap ? grown : bin.Current;
    bin.Next = candidate > bin.Previous ? static_cast<UINT32>(candidate) : bin.Previous;
  }
  UINT64 total = 0;
  bool changed = false;
  for (const MemoryTypeBin &bin : bins) {
    total += bin.Next;
    if (bin.Next != bin.Previous) changed = true;
  }
  return changed && total <= capPages;
}

UINT64 MemoryTypeCapPages() {
  DXE_SERVICES *dxe = nullptr;
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
  if (EFI_ERROR(support::GetDxeServicesTable(&dxe)) || dxe->GetMemorySpaceMap == nullptr || EFI_ERROR(dxe->GetMemorySpaceMap(&count, &map)))
    return BytesToPages(kCapWhenUnknown);
  UINT64 total = 0;
  for (UINTN i = 0; i < count; ++i)
    if (map[i].GcdMemoryType == EfiGcdMemoryTypeSystemMemory && (map[i].Capabilities & EFI_MEMORY_NV) == 0) {
      // A sum past 64 bits is more memory than the cap could be: the fixed cap applies.
      if (map[i].Length > ~total) total = ~UINT64{0};
      else total += map[i].Length;
    }
  FreePool(map);
  return BytesToPages(total > kLargeMemory ? kCapWhenUnknown : total / 2);
}

EFI_STATUS UpdateMemoryTypeInformation(bool *resetRequested) {
  BootManager &s = State();
  *resetRequested = false;
  if (s.memoryTypeInformationUpdated) return EFI_ALREADY_STARTED;
  const std::span<const UINT8> hobList = support::HobList(gST);
  support::HobRef hob;
  if (EFI_ERROR(support::FindGuidHob(hobList, kEfiMemoryTypeInformationGuid, hob))) return EFI_NOT_FOUND;
  const std::span<const UINT8> data = support::GuidHobData(hob);
  MemoryTypeBin bins[kMaxMemoryTypeInformationEntries];
  UINTN count = 0;
  // A HOB that is not a table of whole entries ended by the end marker is no base for the next
  // boot: nothing is written and nothing resets.
  if (!ParseMemoryTypeBins(data, bins, &count)) return EFI_VOLUME_CORRUPTED;
  auto *table = static_cast<const UINT8 *>(support::FindConfigurationTable(gST, &kEfiMemoryTypeInformationGuid));
  if (table == nullptr) return EFI_NOT_FOUND;

  const EFI_GUID &guid = VariableGuid(hobList);
  UINTN size = 0;
  const bool firstTime = gRT->GetVariable(u"PreviousMemoryTypeInformation", &guid, nullptr, &size, nullptr) == EFI_NOT_FOUND;
  WriteBins(u"PreviousMemoryTypeInformation", guid, data.data(), data.size());

  ReadCurrentPages({table, (kMaxMemoryTypeInformationEntries + 1) * sizeof(EFI_MEMORY_TYPE_INFORMATION)}, {bins, count});
  UINT64 bootServicesData = 0;
  const bool read = BootServicesDataPagesNow(&bootServicesData);
  const bool changed = ComputeNextPages({bins, count}, MemoryTypeCapPages(), s.bootServicesDataPages, read, bootServicesData);
  for (UINTN i = 0; i < count; ++i)
    DEBUG((DEBUG_INFO, "BDS: memory type %d: %d pages set aside, %d in use, %d next\n", bins[i].Type, bins[i].Previous, bins[i].Current, bins[i].Next));
  if (!changed) {
    s.memoryTypeInformationUpdated = true;
    return EFI_SUCCESS;
  }
  PoolPtr<UINT8> next(static_cast<UINT8 *>(AllocateCopyPool(data.size(), data.data())));
  if (!next) return EFI_OUT_OF_RESOURCES;
  for (UINTN i = 0; i < count; ++i) WriteUnaligned32(next.Get() + i * sizeof(EFI_MEMORY_TYPE_INFORMATION) + 4, bins[i].Next);
  if (EFI_ERROR(WriteBins(u"MemoryTypeInformation", guid, next.Get(), data.size()))) {
    s.memoryTypeInformationUpdated = true;
    return EFI_DEVICE_ERROR;
  }
  if (firstTime)
    for (UINTN i = 0; i < count; ++i)
      if (MapVisibleType(bins[i].Type) && bins[i].Next != bins[i].Previous) *resetRequested = true;
  if (!*resetRequested) s.memoryTypeInformationUpdated = true;
  return EFI_SUCCESS;
}

void RunMemoryTypeCheck() {
  BootManager &s = State();
  if (s.memoryTypeChecked) return;
  s.memoryTypeChecked = true;
  CloseMemoryTypeEvents();
  bool reset = false;
  UpdateMemoryTypeInformation(&reset);
  if (reset || s.resetRequested != 0) {
    DEBUG((DEBUG_INFO, "BDS: resetting before boot (%a)\n", reset ? "the memory-type bins grew" : "a driver asked for it"));
    gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  }
}

EFI_STATUS RegisterMemoryTypeCheck() {
  BootManager &s = State();
  if (s.bootMode == BOOT_ON_S4_RESUME || s.bootMode == BOOT_ON_FLASH_UPDATE || s.bootMode == BOOT_IN_RECOVERY_MODE) return EFI_SUCCESS;
  EFI_STATUS status = support::RegisterProtocolNotifyEvent(&kQelBootOptionStartingGuid, OnBeforeOsBoot, &s.memoryTypeBeforeBootEvent,
                                                           &s.memoryTypeBeforeBootRegistration);
  if (gST->Hdr.Revision >= EFI_2_00_SYSTEM_TABLE_REVISION) {
    const EFI_STATUS legacy =
        gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnLegacyBoot, nullptr, &kEfiEventLegacyBootGuid, &s.memoryTypeLegacyBootEvent);
    if (EFI_ERROR(legacy)) s.memoryTypeLegacyBootEvent = nullptr;
    if (EFI_ERROR(status)) status = legacy;
  }
  return status;
}

}  // namespace boot
