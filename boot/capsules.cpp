// The platform steps near the end of the boot: a second dispatch of drivers, the capsules the
// operating system left (their variables cleared, the platform's capsule service called, the
// capsules that ask for it published as configuration tables), the ESRT brought in step, and
// reserved memory that the platform marked as usable handed to the GCD as system memory.
#include "boot/boot_manager.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/debug.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/capsule.h"
#include "uefi/dxe_services.h"
#include "uefi/hob.h"

namespace boot {

namespace {

constexpr UINT64 kConvertibleMask = 0x0700000000000000ull;  // capability bits 56-58
constexpr UINT64 kConvertibleValue = 0x0300000000000000ull;
constexpr UINT64 kConvertedCapabilities = 0x78FFFFFFFFFFFFFFull;
constexpr UINTN kMaxCapsuleVariables = 0x10000;

struct CapsuleRecord {
  EFI_GUID guid;
  UINT32 flags;
  void *address;
};

// The capsule of one capsule HOB, when its header lies whole inside the range the HOB gives and
// its sizes agree with it.
bool ReadCapsuleHob(const UINT8 *hob, UINTN length, CapsuleRecord *out) {
  ByteReader in(hob, length);
  EFI_HOB_GENERIC_HEADER header{};
  UINT64 base = 0, size = 0;
  if (!in.Read(header.HobType) || !in.Read(header.HobLength) || !in.Read(header.Reserved) || !in.Read(base) || !in.Read(size)) return false;
  if (size < sizeof(EFI_CAPSULE_HEADER) || base == 0 || base > ~size) return false;
  EFI_CAPSULE_HEADER capsule;
  CopyMem(&capsule, reinterpret_cast<const void *>(static_cast<UINTN>(base)), sizeof(capsule));
  if (capsule.HeaderSize < sizeof(EFI_CAPSULE_HEADER) || capsule.HeaderSize > capsule.CapsuleImageSize || capsule.CapsuleImageSize > size)
    return false;
  out->guid = capsule.CapsuleGuid;
  out->flags = capsule.Flags;
  out->address = reinterpret_cast<void *>(static_cast<UINTN>(base));
  return true;
}

// Calls visit(hob, length) for every capsule HOB of the list, each lying whole within the list
// before its end HOB: a capsule HOB whose length reaches into the end HOB that closes the list
// would read that HOB's bytes as its own, and is no capsule HOB to take an address from.
template <typename Visit>
void ForEachCapsuleHob(std::span<const UINT8> list, Visit visit) {
  constexpr UINTN kHeader = sizeof(EFI_HOB_GENERIC_HEADER);
  const bool closed = list.size() >= kHeader && ReadUnaligned16(list.data() + list.size() - kHeader) == EFI_HOB_TYPE_END_OF_HOB_LIST;
  const UINTN hobsEnd = closed ? list.size() - kHeader : list.size();
  for (support::HobRef hob; support::NextHob(list, hob);) {
    if (hob.bytes.size() > hobsEnd - hob.offset) break;
    const UINT16 type = ReadUnaligned16(hob.bytes.data());
    if (type == EFI_HOB_TYPE_UEFI_CAPSULE && hob.bytes.size() >= sizeof(EFI_HOB_UEFI_CAPSULE)) visit(hob.bytes.data(), hob.bytes.size());
  }
}

}  // namespace

EFI_STATUS InstallCapsuleTables(std::span<const UINT8> hobList) {
  // The capsules in HOB order, then one table per GUID that asks to be published.
  UINTN count = 0;
  ForEachCapsuleHob(hobList, [&](const UINT8 *, UINTN) { ++count; });
  if (count == 0) return EFI_NOT_FOUND;
  PoolPtr<CapsuleRecord> records(static_cast<CapsuleRecord *>(AllocateZeroPool(count * sizeof(CapsuleRecord))));
  if (!records) return EFI_OUT_OF_RESOURCES;
  UINTN n = 0;
  ForEachCapsuleHob(hobList, [&](const UINT8 *hob, UINTN length) {
    CapsuleRecord record;
    if (n < count && ReadCapsuleHob(hob, length, &record) && (record.flags & CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE) != 0) records.Get()[n++] = record;
  });
  EFI_STATUS result = EFI_NOT_FOUND;
  for (UINTN i = 0; i < n; ++i) {
    const CapsuleRecord &first = records.Get()[i];
    if (support::FindConfigurationTable(gST, &first.guid) != nullptr) continue;
    UINTN members = 0;
    for (UINTN k = i; k < n; ++k)
      if (records.Get()[k].guid == first.guid) ++members;
    const UINTN size = offsetof(EFI_CAPSULE_TABLE, CapsulePtr) + members * sizeof(void *);
    auto *table = static_cast<EFI_CAPSULE_TABLE *>(AllocateRuntimeZeroPool(size));
    if (table == nullptr) return EFI_OUT_OF_RESOURCES;
    UINTN at = 0;
    for (UINTN k = i; k < n; ++k)
      if (records.Get()[k].guid == first.guid) table->CapsulePtr[at++] = records.Get()[k].address;
    table->CapsuleArrayNumber = static_cast<UINT32>(members);
    const EFI_STATUS status = gBS->InstallConfigurationTable(&first.guid, table);
    if (EFI_ERROR(status)) {
      FreePool(table);
      return status;
    }
    result = EFI_SUCCESS;
  }
  return result;
}

EFI_STATUS DispatchDriversAgain() {
  DXE_SERVICES *dxe = nullptr;
  if (EFI_ERROR(support::GetDxeServicesTable(&dxe)) || dxe->Dispatch == nullptr) return EFI_NOT_FOUND;
  return dxe->Dispatch();
}

EFI_STATUS ProcessCapsules() {
  BootManager &s = State();
  if (s.capsulesProcessed) return EFI_ALREADY_STARTED;
  s.capsulesProcessed = true;
  // The operating system's requests are consumed once, whatever comes of them.
  for (UINTN index = 0; index < kMaxCapsuleVariables; ++index) {
    CHAR16 name[32];
    if (index == 0)
      UnicodeSPrint(name, sizeof(name), u"CapsuleUpdateData");
    else
      UnicodeSPrint(name, sizeof(name), u"CapsuleUpdateData%d", static_cast<UINT32>(index));
    if (EFI_ERROR(gRT->SetVariable(name, &kEfiCapsuleVendorGuid, 0, 0, nullptr))) break;
  }
  void *interface = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&kQelCapsuleServiceGuid, nullptr, &interface)) && interface != nullptr) {
    auto *service = static_cast<QelCapsuleService *>(interface);
    if (service->ProcessCapsules != nullptr) service->ProcessCapsules(service, 0);
  }
  return InstallCapsuleTables(support::HobList(gST));
}

EFI_STATUS SyncEsrt() {
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEsrtManagementProtocolGuid, nullptr, &interface)) || interface == nullptr) return EFI_NOT_FOUND;
  auto *esrt = static_cast<EsrtManagementProtocol *>(interface);
  return esrt->SyncEsrtFmp != nullptr ? esrt->SyncEsrtFmp() : EFI_UNSUPPORTED;
}

EFI_STATUS FixUpGcdMemory() {
  DXE_SERVICES *dxe = nullptr;
  if (EFI_ERROR(support::GetDxeServicesTable(&dxe)) || dxe->GetMemorySpaceMap == nullptr) return EFI_NOT_FOUND;
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
  if (EFI_ERROR(dxe->GetMemorySpaceMap(&count, &map))) return EFI_NOT_FOUND;
  PoolPtr<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> owned(map);
  for (UINTN i = 0; i < count; ++i) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = map[i];
    if (d.GcdMemoryType != EfiGcdMemoryTypeReserved || (d.Capabilities & kConvertibleMask) != kConvertibleValue) continue;
    if (EFI_ERROR(dxe->RemoveMemorySpace(d.BaseAddress, d.Length))) continue;
    if (EFI_ERROR(dxe->AddMemorySpace(EfiGcdMemoryTypeSystemMemory, d.BaseAddress, d.Length, d.Capabilities & kConvertedCapabilities))) {
      // The range must not vanish from the map: it goes back as it was.
      const EFI_STATUS back = dxe->AddMemorySpace(EfiGcdMemoryTypeReserved, d.BaseAddress, d.Length, d.Capabilities);
      if (EFI_ERROR(back)) DEBUG((DEBUG_ERROR, "BDS: reserved range %lx could not be put back: %r\n", d.BaseAddress, back));
    }
  }
  return EFI_SUCCESS;
}

}  // namespace boot
