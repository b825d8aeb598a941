// Handing the table over at the end of DXE (PublishSmbiosTable), the ready-to-boot work
// (SmbiosReadyToBoot) and the group signals both raise.
#include "lib/base_lib.h"
#include "lib/io.h"
#include "lib/lock_box.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "smbios/fsegment.h"
#include "smbios/smbios_core.h"
#include "support/support.h"
#include "uefi/hob.h"
#include "uefi/lock_box.h"
#include "uefi/protocol/legacy_bios_ext.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/variable_lock.h"
#include "uefi/variable.h"

namespace smbios {

namespace {

constexpr UINT32 kSmbiosVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The CSM's table in the F segment: the word at 0xFFF4C holds its offset in the segment; in it
// the offset of the ROM address (+0x10), of the "IFE$" signature (+0x18) and of the room for the
// entry-point copies (+0x1A).
constexpr UINT64 kCsmTablePointer = 0xFFF4C;
constexpr UINTN kCsmRomAddressField = 0x10;
constexpr UINTN kCsmSignatureField = 0x18;
constexpr UINTN kCsmEntryPointField = 0x1A;
constexpr UINT32 kCsmSignature = 0x24454649;  // "IFE$"
constexpr UINT64 kEntryPoint3CopyDistance = 0x20;
constexpr UINT64 kFSegmentEnd = UINT64(kFSegmentBase) + kFSegmentSize;

bool InFSegment(UINT64 address, UINT64 length) { return address >= kFSegmentBase && address <= kFSegmentEnd && length <= kFSegmentEnd - address; }

// The CSM's table: its address in the F segment, when the table's fields all lie in it.
bool CsmTable(UINT64 *table) {
  const UINT64 t = kFSegmentBase + MmioRead16(kCsmTablePointer);
  if (!InFSegment(t, kCsmEntryPointField + sizeof(UINT16))) return false;
  *table = t;
  return true;
}

// Where the CSM keeps room for the two entry-point copies; false when its table does not carry
// the signature or the room would leave the segment.
bool FindFSegmentCopies(UINT64 *copy2, UINT64 *copy3) {
  UINT64 t = 0;
  if (!CsmTable(&t)) return false;
  const UINT64 signature = kFSegmentBase + MmioRead16(t + kCsmSignatureField);
  if (!InFSegment(signature, sizeof(UINT32)) || MmioRead32(signature) != kCsmSignature) return false;
  const UINT64 two = kFSegmentBase + MmioRead16(t + kCsmEntryPointField);
  const UINT64 three = two + kEntryPoint3CopyDistance;
  if (!InFSegment(two, sizeof(SMBIOS_TABLE_ENTRY_POINT)) || !InFSegment(three, sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT))) return false;
  *copy2 = two;
  *copy3 = three;
  return true;
}

void TakeLegacyRegion(SmbiosCore &s) {
  s.legacyRegion = nullptr;
  if (s.secureBoot != 0 || s.setupLegacySmbios == 0) return;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &kEfiLegacyRegion2ProtocolGuid, nullptr, &count, &handles))) return;
  void *region = nullptr;
  if (count != 0 && !EFI_ERROR(gBS->HandleProtocol(handles[0], &kEfiLegacyRegion2ProtocolGuid, &region))) s.legacyRegion = static_cast<EFI_LEGACY_REGION2_PROTOCOL *>(region);
  FreePool(handles);
}

void PlaceFSegmentCopies(SmbiosCore &s) {
  if (s.legacyRegion == nullptr) return;
  UINT32 granularity = 0;
  s.legacyRegion->UnLock(s.legacyRegion, kFSegmentBase, kFSegmentSize, &granularity);
  UINT64 two = 0, three = 0;
  if (FindFSegmentCopies(&two, &three)) {
    s.fSegmentEntryPoint2 = two;
    s.fSegmentEntryPoint3 = three;
  }
  s.legacyRegion->Lock(s.legacyRegion, kFSegmentBase, kFSegmentSize, &granularity);
}

// The CSM's SMBIOS module goes into the legacy area, and the CSM's table learns where.
void InstallLegacySmbiosRom(const SmbiosCore &s) {
  // Nothing of the firmware's goes into the F segment while Secure Boot is on.
  if (s.secureBoot != 0) return;
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiLegacyBiosExtProtocolGuid, nullptr, &interface)) || interface == nullptr) return;
  auto *ext = static_cast<EfiLegacyBiosExt *>(interface);
  void *image = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(ext->GetEmbeddedRom(ext, kCsmSmbiosRomModule, kCsmSmbiosRomVendor, kCsmSmbiosRomDevice, &image, &size)) || image == nullptr ||
      size == 0 || size > kFSegmentSize)
    return;
  const UINTN address = ext->CopyLegacyTable(ext, image, UINT16(size), 0, kLegacyTableInFSegment);
  if (address == 0) return;
  ext->UnlockShadow(ext, kFSegmentBase, kFSegmentSize);
  UINT64 t = 0;
  if (CsmTable(&t)) {
    const UINT64 field = kFSegmentBase + MmioRead16(t + kCsmRomAddressField);
    if (InFSegment(field, sizeof(UINT16))) MmioWrite16(field, UINT16(address));
  }
  ext->LockShadow(ext, kFSegmentBase, kFSegmentSize);
}

struct PublishedVariable {
  const CHAR16 *name;
  UINTN size;
};

void WriteVariables(const SmbiosCore &s) {
  const UINT64 entryPoint2 = reinterpret_cast<UINT64>(s.entryPoint2);
  const UINT64 entryPoint3 = reinterpret_cast<UINT64>(s.entryPoint3);
  const UINT64 scratch = reinterpret_cast<UINT64>(s.scratch);
  const UINT16 capacity = s.store.capacity;
  // What SmbiosSmm trusts is only ever written here; a failed write leaves it deleted.
  gRT->SetVariable(kSmbiosEntryPointTableName, &kSmbiosVariableGuid, kSmbiosVariableAttributes, sizeof entryPoint2, &entryPoint2);
  gRT->SetVariable(kSmbiosEntryPointTableF000Name, &kSmbiosVariableGuid, kSmbiosVariableAttributes, sizeof s.fSegmentEntryPoint2, &s.fSegmentEntryPoint2);
  gRT->SetVariable(kSmbiosV3EntryPointTableName, &kSmbiosVariableGuid, kSmbiosVariableAttributes, sizeof entryPoint3, &entryPoint3);
  gRT->SetVariable(kSmbiosScratchBufferName, &kSmbiosVariableGuid, kSmbiosVariableAttributes, sizeof scratch, &scratch);
  gRT->SetVariable(kMaximumTableSizeName, &kSmbiosVariableGuid, kSmbiosVariableAttributes, sizeof capacity, &capacity);
}

void RequestVariableLocks() {
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEdkiiVariableLockProtocolGuid, nullptr, &interface)) || interface == nullptr) return;
  auto *lock = static_cast<EDKII_VARIABLE_LOCK_PROTOCOL *>(interface);
  for (const CHAR16 *name : {kSmbiosEntryPointTableName, kSmbiosV3EntryPointTableName, kSmbiosEntryPointTableF000Name, kSmbiosScratchBufferName,
                             kMaximumTableSizeName})
    lock->RequestToLock(lock, name, &kSmbiosVariableGuid);
}

void EFIAPI EmptyNotify(EFI_EVENT, void *) {}

// The boot mode of the hand-off information table, the first block of the HOB list.
EFI_BOOT_MODE BootMode() {
  const auto *list = static_cast<const UINT8 *>(support::FindConfigurationTable(gST, &kEfiHobListGuid));
  if (list == nullptr) return BOOT_WITH_FULL_CONFIGURATION;
  EFI_HOB_GENERIC_HEADER header;
  CopyMem(&header, list, sizeof header);
  if (header.HobType != EFI_HOB_TYPE_HANDOFF || header.HobLength < offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) + sizeof(UINT32))
    return BOOT_WITH_FULL_CONFIGURATION;
  return ReadUnaligned32(list + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode));
}

// The wake-up type the board configures, or false without a configuration database.
bool ConfiguredWakeUpType(UINT8 *value) {
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kPcdProtocolGuid, nullptr, &interface)) || interface == nullptr) return false;
  *value = static_cast<PCD_PROTOCOL *>(interface)->Get8Ex(&kSmbiosTokenSpaceGuid, kPcdWakeUpType);
  return true;
}

// After a resume from S4 or S5 the system did not wake the way the template says.
void SetWakeUpType(SmbiosCore &s) {
  const EFI_BOOT_MODE mode = BootMode();
  if (mode != BOOT_ON_S4_RESUME && mode != BOOT_ON_S5_RESUME) return;
  RecordInfo system;
  UINTN cursor = 0;
  if (FindRecordByType(s.store.Area(), &cursor, SMBIOS_TYPE_SYSTEM_INFORMATION, 1, &system) != EFI_SUCCESS) return;
  if (system.length <= kSmbiosType1WakeUpTypeOffset) return;
  UINT8 value = 0;
  if (!ConfiguredWakeUpType(&value)) return;
  if (value >= 9) value = kSmbiosWakeUpPowerSwitch;
  const UINT64 address = reinterpret_cast<UINT64>(s.store.table) + system.offset + kSmbiosType1WakeUpTypeOffset;
  if (address < 0xFFFFF) {
    FSegmentShadow shadow;
    SetFSegmentShadowWrite(true, &shadow);
    MmioWrite8(address, value);
    SetFSegmentShadowWrite(false, &shadow);
  } else {
    s.store.table[system.offset + kSmbiosType1WakeUpTypeOffset] = value;
  }
}

}  // namespace

void RaiseGroupSignal(const EFI_GUID &group) {
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr, &group, &event))) return;
  gBS->SignalEvent(event);
  gBS->CloseEvent(event);
}

void PublishSmbiosTable(SmbiosCore &s) {
  s.scratch = AllocateRuntimePool(s.store.capacity);
  TakeLegacyRegion(s);
  s.tableAddress = reinterpret_cast<UINT64>(s.store.table);
  if (SaveLockBox(&kSmbiosTableLockBoxGuid, &s.tableAddress, sizeof s.tableAddress) == EFI_SUCCESS)
    SetLockBoxAttributes(&kSmbiosTableLockBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY);
  PlaceFSegmentCopies(s);
  InstallLegacySmbiosRom(s);
  WriteVariables(s);
  RequestVariableLocks();
  RaiseGroupSignal(kSmbiosPublishedGroupGuid);
  RefreshEntryPoints(s);
  s.store.growth = false;
}

void SmbiosReadyToBoot(SmbiosCore &s) {
  if (s.board != nullptr && s.board->ReadyToBoot != nullptr) s.board->ReadyToBoot(s.board);
  SetWakeUpType(s);
  RaiseGroupSignal(kSmbiosReadyToBootGroupGuid);
  RefreshEntryPoints(s);
}

}  // namespace smbios
