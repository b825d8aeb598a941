// The fixed boot order's first steps and its last: the skip decision and the tables handed to the
// driver (55), the tables read back, the legacy group protocol and the repair of the priorities
// (59), the legacy group types restored from the stored paths (63), Windows To Go first (64), and
// OldBootOrder (103).
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace boot {

namespace {

void EFIAPI OnBootOrderSaved(EFI_EVENT, void *) { SaveOldBootOrder(); }

// The driver's table in our own copy, when it ends within the places its list has; otherwise the
// built-in table stays in use.
const FboDeviceMap *AcceptMap(const FboDeviceMap *theirs, FboList list, FboDeviceMap *copy) {
  if (theirs == nullptr) return nullptr;
  const UINTN capacity = FboListCapacity(list);
  for (UINTN rows = 0; rows <= capacity; ++rows) {
    if (theirs[rows].DevType != 0) continue;
    CopyMem(copy, theirs, (rows + 1) * sizeof(FboDeviceMap));
    return copy;
  }
  return nullptr;
}

// The list with `row` moved to the front, the entries before it one place down; false when the
// row is not among the first `rows` entries or is there already.
bool MoveRowToFront(FixedBootPriorities &priorities, FboList list, UINT16 row) {
  const UINTN rows = CountFboMapRows(FboListMap(list));
  for (UINTN i = 0; i < rows; ++i) {
    if (priorities.Entry(list, i) != row) continue;
    if (i == 0) return false;
    for (UINTN j = i; j > 0; --j) priorities.SetEntry(list, j, priorities.Entry(list, j - 1));
    priorities.SetEntry(list, 0, row);
    return true;
  }
  return false;
}

const BootOption *FindWindowsToGo() {
  for (const BootOption *option = State().bootOptions.First; option != nullptr; option = option->Next)
    if (!IsLegacyOption(*option) && option->Description != nullptr && StrCmp(option->Description, kWindowsToGoDescription) == 0) return option;
  return nullptr;
}

// A saved list goes back only when it is one: rows entries that make a well-formed list.
bool RestoreSavedList(FixedBootPriorities &priorities, FboList list, const CHAR16 *name) {
  UINT8 *saved = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(ReadFboVariable(name, &saved, &size))) return false;
  PoolPtr<UINT8> owned(saved);
  const UINTN rows = CountFboMapRows(FboListMap(list));
  bool restored = false;
  if (size == rows * 2) {
    FixedBootPriorities candidate = priorities;
    for (UINTN i = 0; i < rows; ++i) candidate.SetEntry(list, i, ReadUnaligned16(saved + 2 * i));
    if (IsWellFormedFboList(candidate, list)) {
      priorities = candidate;
      restored = true;
    }
  }
  // A copy that does not hold together restores nothing and goes too.
  DeleteFboVariable(name);
  return restored;
}

}  // namespace

QelFixedBootOrderProtocol *LocateFixedBootOrderDriver() {
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kFixedBootOrderGuid, nullptr, &interface))) return nullptr;
  return static_cast<QelFixedBootOrderProtocol *>(interface);
}

EFI_STATUS InitFixedBootOrder() {
  FboState &s = State().fbo;
  s.skip = false;
  UINT8 *data = nullptr;
  UINTN size = 0;
  if (!EFI_ERROR(ReadFboVariable(u"CurrentSkipFboModule", &data, &size))) {
    s.skip = size != 0 && data[0] != 0;
    FreePool(data);
  }
  if (s.skip) return EFI_SUCCESS;
  QelFixedBootOrderProtocol *driver = LocateFixedBootOrderDriver();
  if (driver == nullptr) return EFI_NOT_FOUND;
  if (driver->SetUefiDevMap != nullptr) driver->SetUefiDevMap(kUefiFboMap);
  if (driver->SetLegacyDevMap != nullptr) driver->SetLegacyDevMap(kLegacyFboMap);
  if (driver->SetDualDevMap != nullptr) driver->SetDualDevMap(kDualFboMap);
  return EFI_SUCCESS;
}

EFI_STATUS PrepareFixedBootOrder() {
  FboState &s = State().fbo;
  if (s.skip) return EFI_SUCCESS;
  if (QelFixedBootOrderProtocol *driver = LocateFixedBootOrderDriver(); driver != nullptr) {
    if (driver->GetLegacyDevMap != nullptr)
      if (const FboDeviceMap *map = AcceptMap(driver->GetLegacyDevMap(), FboList::Legacy, s.legacyCopy)) s.legacyMap = map;
    if (driver->GetUefiDevMap != nullptr)
      if (const FboDeviceMap *map = AcceptMap(driver->GetUefiDevMap(), FboList::Uefi, s.uefiCopy)) s.uefiMap = map;
    if (driver->GetDualDevMap != nullptr)
      if (const FboDeviceMap *map = AcceptMap(driver->GetDualDevMap(), FboList::Dual, s.dualCopy)) s.dualMap = map;
  }
  if (s.savedEvent == nullptr) support::RegisterProtocolNotifyEvent(&kFboBootOrderSavedGuid, OnBootOrderSaved, &s.savedEvent, &s.savedRegistration);
  if (s.legacyGroupHandle == nullptr) {
    s.legacyGroupProtocol.GetBbsIndexFboGroup = GetBbsIndexFboGroup;
    if (EFI_ERROR(gBS->InstallProtocolInterface(&s.legacyGroupHandle, &kFboLegacyGroupProtocolGuid, EFI_NATIVE_INTERFACE, &s.legacyGroupProtocol)))
      s.legacyGroupHandle = nullptr;
  }
  return RepairFixedBootPriorities();
}

EFI_STATUS RepairFixedBootPriorities() {
  FixedBootPriorities read;
  UINTN size = sizeof(read.bytes);
  if (EFI_ERROR(gRT->GetVariable(u"FixedBootPriorities", &kFixedBootOrderGuid, &read.attributes, &size, read.bytes))) return EFI_NOT_FOUND;
  read.size = size;
  // A variable cut short is never read past: the lists it does not hold whole count as broken,
  // and it is written back whole.
  FixedBootPriorities p = read;
  if (p.size < kFixedBootPrioritiesSize) p.size = kFixedBootPrioritiesSize;
  bool changed = false;
  for (FboList list : {FboList::Legacy, FboList::Uefi, FboList::Dual}) {
    if (IsWellFormedFboList(read, list)) continue;
    const UINTN rows = CountFboMapRows(FboListMap(list));
    for (UINTN i = 0; i < rows; ++i) p.SetEntry(list, i, static_cast<UINT16>(i));
    if (rows < FboListCapacity(list)) p.SetEntry(list, rows, kFboListEnd);
    changed = true;
  }
  return changed ? WriteFixedBootPriorities(p) : EFI_SUCCESS;
}

EFI_STATUS RestoreLegacyGroupTypes() {
  for (BootOption *option = State().bootOptions.First; option != nullptr; option = option->Next) {
    if (!IsLegacyOption(*option) || option->FilePathList == nullptr) continue;
    const Bytes path = FirstPath({option->FilePathList, option->FilePathListLength});
    PathNode bbs, group;
    if (!FirstBbsNode(*option, bbs) || !FindGroupNode(path, group)) continue;
    SetBbsNodeType(*option, bbs, ReadUnaligned16(group.Data() + kVendorNodeMinLength));
  }
  return EFI_SUCCESS;
}

EFI_STATUS ApplyWindowsToGoPriorities() {
  if (State().fbo.skip) return EFI_SUCCESS;
  FixedBootPriorities p;
  if (EFI_ERROR(ReadFixedBootPriorities(p))) return EFI_NOT_FOUND;
  const BootOption *wtg = FindWindowsToGo();
  if (wtg == nullptr) {
    // Windows To Go no longer boots first: the lists saved for it come back.
    bool restored = false;
    if (RestoreSavedList(p, FboList::Uefi, u"WtgUefiPriority")) restored = WriteFixedBootPriorities(p) == EFI_SUCCESS;
    if (RestoreSavedList(p, FboList::Dual, u"WtgDualPriority")) restored = WriteFixedBootPriorities(p) == EFI_SUCCESS || restored;
    return restored ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  UINT16 *order = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(ReadBootOrder(&order, &count))) return EFI_NOT_FOUND;
  const bool first = count != 0 && order[0] == wtg->BootOptionNumber;
  FreePool(order);
  if (!first) return EFI_SUCCESS;
  const UINT32 group = ClassifyUefiBootDevice(*wtg);
  bool moved = false;
  struct Side {
    FboList list;
    const CHAR16 *name;
  };
  for (const Side &side : {Side{FboList::Dual, u"WtgDualPriority"}, Side{FboList::Uefi, u"WtgUefiPriority"}}) {
    const UINTN rows = CountFboMapRows(FboListMap(side.list));
    if (!FboVariableExists(side.name)) {
      UINT8 saved[2 * 32];
      for (UINTN i = 0; i < rows; ++i) WriteUnaligned16(saved + 2 * i, p.Entry(side.list, i));
      WriteFboVariable(side.name, saved, rows * 2, p.attributes);
    }
    const UINT16 row = group <= 0xFFFF ? FindFboMapRow(FboListMap(side.list), static_cast<UINT16>(group)) : kFboNoRow;
    if (row != kFboNoRow && MoveRowToFront(p, side.list, row)) moved = true;
  }
  return moved ? WriteFixedBootPriorities(p) : EFI_SUCCESS;
}

EFI_STATUS SaveOldBootOrder() {
  if (State().fbo.skip) return EFI_SUCCESS;
  UINTN size = 0;
  void *order = nullptr;
  if (EFI_ERROR(support::ReadVariableAlloc(u"BootOrder", &kEfiGlobalVariableGuid, nullptr, &size, &order))) {
    FreePool(order);
    DeleteFboVariable(u"OldBootOrder");
    return EFI_SUCCESS;
  }
  PoolPtr<void> owned(order);
  return WriteFboVariable(u"OldBootOrder", order, size);
}

EFI_STATUS RegisterBootOptionInfoHook(BootOptionInfoHookFn hook) {
  FboState &s = State().fbo;
  if (hook == nullptr) return EFI_INVALID_PARAMETER;
  if (s.infoHookCount == kMaxOptionInfoHooks) return EFI_OUT_OF_RESOURCES;
  s.infoHooks[s.infoHookCount++] = hook;
  return EFI_SUCCESS;
}

void ReleaseFixedBootOrder(FboState &s) {
  if (s.savedEvent != nullptr) gBS->CloseEvent(s.savedEvent);
  if (s.legacyGroupHandle != nullptr) gBS->UninstallProtocolInterface(s.legacyGroupHandle, &kFboLegacyGroupProtocolGuid, &s.legacyGroupProtocol);
  s.savedEvent = nullptr;
  s.savedRegistration = nullptr;
  s.legacyGroupHandle = nullptr;
}

}  // namespace boot
