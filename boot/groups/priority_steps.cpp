// Placing the options: the one-boot group move undone and the BMC's override applied (87), and the
// group priorities turned into option priorities, ACTIVE and HIDDEN (90), with the device orders
// rebuilt from the options and following a BootOrder the operating system changed.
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

constexpr CHAR16 kWindowsToGoLogoTest[] = u"USB Entry for Windows To Go Logo Test";
// Serves both as a group and as a priority. As a group it can't equal a 16-bit DevType, so such an
// option matches no map row; as a priority it marks an option no group has taken yet.
constexpr UINT32 kUnplaced = 0xFFFFFFFF;
// The BMC's targets whose group moves to the top: PXE, hard disk, CD/DVD, the removable and
// remote media.
constexpr UINT32 kMovingSelectors = 0x8BA6;
// Without runtime access the variable can't be reached by the operating system once boot services
// end.
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

bool IsUefi(const BootOption &option) { return !IsLegacyOption(option); }
bool HasDescription(const BootOption &option, const CHAR16 *text) { return option.Description != nullptr && StrCmp(option.Description, text) == 0; }

bool BbsNodeType(const BootOption &option, UINT16 *type) {
  // When the path has no BBS node the result is false and *type keeps its old value, so callers
  // test the result before they compare the type.
  PathNode bbs;
  if (!FirstBbsNode(option, bbs)) return false;
  *type = BbsDeviceType(bbs);
  return true;
}

void SetActive(BootOption &option, bool active) {
  option.Attributes = active ? option.Attributes | kLoadOptionActive : option.Attributes & ~kLoadOptionActive;
}

// The options of the list in list order, with what BuildUefiDevOrder needs of each.
struct OptionTable {
  // The three arrays share one index, the option's position in the list. The positions
  // OptionsByNumber hands out are used with the same index, so the list must not be sorted while a
  // table is in use.
  UINTN count = 0;
  PoolPtr<BootOption *> options;
  PoolPtr<UINT32> groups;
  PoolPtr<UINT8> placed;
  bool Make(BootOptionList &list) {
    count = list.Count;
    // The extra element keeps the request above zero bytes for an empty list.
    options.Reset(static_cast<BootOption **>(AllocatePool((count + 1) * sizeof(BootOption *))));
    groups.Reset(static_cast<UINT32 *>(AllocatePool((count + 1) * sizeof(UINT32))));
    placed.Reset(static_cast<UINT8 *>(AllocateZeroPool(count + 1)));
    if (!options || !groups || !placed) return false;
    UINTN i = 0;
    for (BootOption *option = list.First; option != nullptr && i < count; option = option->Next, ++i) {
      options.Get()[i] = option;
      // Group headers and legacy options get kUnplaced here, which keeps them out of the UEFI
      // records without a separate test in the row loop.
      groups.Get()[i] = IsUefi(*option) && option->GroupHeader == 0 ? ClassifyUefiBootDevice(*option) : kUnplaced;
    }
    // If the list turns out shorter than its Count, the count shrinks to the slots really filled,
    // so uninitialised pointers are never read.
    count = i;
    return true;
  }
};

// Enabled entries before disabled ones, each part in its order.
void EnabledFirst(UINT8 *entries, UINTN count, UINTN entrySize, UINT8 *scratch) {
  // The scratch buffer must hold count * entrySize bytes. Pass 0 collects the enabled entries and
  // pass 1 the disabled ones, so enabled A, disabled B, enabled C becomes A, C, B.
  UINTN out = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (UINTN i = 0; i < count; ++i) {
      const UINT8 *entry = entries + i * entrySize;
      // The entry size also selects the format: 4 bytes is a UEFI device order entry, 2 bytes a
      // legacy one, and each has its own limit for enabled entries.
      const bool enabled = entrySize == 4 ? ReadUnaligned32(entry) < kUefiEntryEnabledBelow : ReadUnaligned16(entry) < kLegacyEntryEnabledBelow;
      if (enabled == (pass == 0)) {
        CopyMem(scratch + out * entrySize, entry, entrySize);
        ++out;
      }
    }
  CopyMem(entries, scratch, count * entrySize);
}

// Reverses what MoveGroupToTop did with oneBoot set. Its record is four bytes: whether the mode
// changed, the old mode plus one (zero if not kept), and the 16-bit place the group came from.
EFI_STATUS UndoGroupMove() {
  UINT8 *data = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(ReadFboVariable(u"FboGroupOrder", &data, &size))) return EFI_NOT_FOUND;
  PoolPtr<UINT8> record(data);
  FixedBootPriorities p;
  // Both must be there; a record the priorities cannot be read for waits for a boot that can.
  if (size == 4 && EFI_ERROR(ReadFixedBootPriorities(p))) return EFI_NOT_FOUND;
  // A record of the wrong size gets values that fail the range check below, so it is dropped by
  // the same path as a damaged one.
  const UINT8 modeChanged = size == 4 ? data[0] : 0xFF;
  const UINT8 savedMode = size == 4 ? data[1] : 0xFF;
  const UINT16 position = size == 4 ? ReadUnaligned16(data + 2) : 0xFFFF;
  // MoveGroupToTop stores the mode belonging to the list it changed, so the current mode tells
  // which list to repair.
  const FboList list = p.BootMode() != kBootModeLegacy ? FboList::Uefi : FboList::Legacy;
  if (modeChanged > 1 || savedMode > kBootModeDual + 1 || position >= CountFboMapRows(FboListMap(list))) {
    // Not a move this firmware recorded: nothing is undone, and it goes.
    DeleteFboVariable(u"FboGroupOrder");
    return EFI_VOLUME_CORRUPTED;
  }
  // Swapping the same two places again restores the order: with position 2, a list 3, 1, 7 was
  // moved to 7, 1, 3 and now becomes 3, 1, 7.
  const UINT16 front = p.Entry(list, 0);
  p.SetEntry(list, 0, p.Entry(list, position));
  p.SetEntry(list, position, front);
  // The mode the move replaced, when the record keeps it (so dual mode comes back too); else
  // whether it changed.
  p.SetBootMode(savedMode != 0 ? static_cast<UINT8>(savedMode - 1) : static_cast<UINT8>(p.BootMode() ^ modeChanged));
  const EFI_STATUS status = WriteFixedBootPriorities(p);
  // The record goes only after the priorities are stored; if that write fails it stays, and the
  // undo can be tried again.
  if (!EFI_ERROR(status)) DeleteFboVariable(u"FboGroupOrder");
  return status;
}

}  // namespace

// Swaps the option's group with the first group of the UEFI or legacy list and sets the boot mode
// to match. With oneBoot it also leaves the record UndoGroupMove needs. A group already in front
// is swapped with itself and only the mode can change.
EFI_STATUS MoveGroupToTop(BootOption &option, bool oneBoot) {
  FixedBootPriorities p;
  EFI_STATUS status = ReadFixedBootPriorities(p);
  if (EFI_ERROR(status)) return status;
  const bool efi = State().ipmiRequest.efi;
  FboList list = FboList::Uefi;
  UINT32 group = 0;
  if (!efi) {
    // The legacy group is derived from the BBS entry, so an option without one can't be placed.
    if (option.BbsEntry == nullptr) return EFI_INVALID_PARAMETER;
    list = FboList::Legacy;
    group = GetLegacyFboGroup(option.BbsEntry);
  } else {
    group = ClassifyUefiBootDevice(option);
  }
  const FboDeviceMap *map = FboListMap(list);
  // A group value above 16 bits can't be a map row's type; it is rejected before the cast could
  // cut it down to one that matches.
  const UINT16 row = group <= 0xFFFF ? FindFboMapRow(map, static_cast<UINT16>(group)) : kFboNoRow;
  const UINT16 rows = CountFboMapRows(map);
  UINT16 position = kFboNoRow;
  for (UINT16 i = 0; row != kFboNoRow && i < rows; ++i)
    if (p.Entry(list, i) == row) {
      position = i;
      break;
    }
  if (position == kFboNoRow) return EFI_NOT_FOUND;
  // This is a swap, not a shift: the former first group takes the vacated place and the groups
  // between stay put, so one position is enough to undo it.
  const UINT16 front = p.Entry(list, 0);
  p.SetEntry(list, 0, row);
  p.SetEntry(list, position, front);
  const UINT8 mode = p.BootMode();
  const UINT8 efiMode = efi ? kBootModeUefi : kBootModeLegacy;
  if (oneBoot) {
    // The old mode is stored plus one so that zero can mean it was out of range and not kept. From
    // dual mode the bytes are 1 and kBootModeDual + 1, because the new mode is always UEFI or
    // legacy.
    UINT8 record[4] = {static_cast<UINT8>(mode != efiMode ? 1 : 0), static_cast<UINT8>(mode <= kBootModeDual ? mode + 1 : 0), 0, 0};
    WriteUnaligned16(record + 2, position);
    status = WriteFboVariable(u"FboGroupOrder", record, sizeof(record), kNvBs);
    // Without the record the move could not be undone: it is not made.
    if (EFI_ERROR(status)) return status;
  }
  // Even dual mode is narrowed to the requested kind, since the swap was made in that kind's own
  // list and not in the dual one.
  p.SetBootMode(efiMode);
  status = WriteFixedBootPriorities(p);
  if (EFI_ERROR(status)) {
    // A record of a move that was not made would undo the wrong one.
    if (oneBoot) DeleteFboVariable(u"FboGroupOrder");
    return status;
  }
  SetEmaIndication();
  return EFI_SUCCESS;
}

EFI_STATUS ApplyFboGroupOrder() {
  BootManager &s = State();
  // The earlier move is undone before a new one is considered, because the record has room for one
  // move and a second would overwrite it. The result is ignored, as having nothing to undo is the
  // normal case.
  UndoGroupMove();
  IpmiBootRequest &request = s.ipmiRequest;
  // The selector is a bit number in kMovingSelectors: for 5, 0x8BA6 >> 5 is 0x45D, whose low bit
  // is set, so the group moves; for 3 it is 0x1174 and nothing moves. The limit of 15 keeps the
  // shift inside the mask.
  if (!request.taken || request.selector > 15 || ((kMovingSelectors >> request.selector) & 1) == 0) return EFI_SUCCESS;
  BootOption *target = nullptr;
  // The target is recognised by priority 0 among the options that are not group headers, so
  // priorities must already have been assigned when this runs.
  for (BootOption *option = s.bootOptions.First; option != nullptr && target == nullptr; option = option->Next)
    if (option->GroupHeader == 0 && option->Priority == 0) target = option;
  if (target == nullptr) return EFI_NOT_FOUND;
  // A persistent request is applied afresh in every boot, as a move undone at the next one: the
  // operator's group order stays what it was, and returns once the BMC drops the request.
  if (!request.persistent) {
    // BootNext holds a single 16-bit option number and covers one boot, which fits a request that
    // is not persistent.
    const UINT16 number = target->BootOptionNumber;
    WriteGlobalVariable(u"BootNext", &number, sizeof(number));
  }
  // The target's group goes first; inside it, step 90 orders the devices by the device order as
  // in every boot. (Putting the target ahead of its group would change the next boot's list
  // order, which numbers the instances, so a persistent request would choose another device
  // every other boot.)
  return MoveGroupToTop(*target, true);
}

// ---- Step 90 and its helpers -----------------------------------------------------------------

bool IsBootOrderChangedOutsideFbo() {
  // Compares BootOrder with the saved OldBootOrder. If either can't be read the answer is false,
  // so the stored device and group orders are left alone.
  UINTN oldSize = 0, size = 0;
  void *oldOrder = nullptr, *order = nullptr;
  const EFI_STATUS oldStatus = support::ReadVariableAlloc(u"OldBootOrder", &kFixedBootOrderGuid, nullptr, &oldSize, &oldOrder);
  PoolPtr<void> ownedOld(oldOrder);
  if (EFI_ERROR(oldStatus)) return false;
  const EFI_STATUS status = support::ReadVariableAlloc(u"BootOrder", &kEfiGlobalVariableGuid, nullptr, &size, &order);
  PoolPtr<void> owned(order);
  if (EFI_ERROR(status)) return false;
  // The size test comes first so that the comparison never reads past the old order. Only the
  // current length is compared: with 1, 2, 3 saved, a BootOrder of 1, 3 counts as changed, while
  // 1, 2 does not.
  return oldSize < size || CompareMem(order, oldOrder, size) != 0;
}

// Reorders the entries inside each group's record to follow BootOrder. Entries don't move between
// records, so the size and the record headers stay the same; the order of the groups is handled by
// FollowBootOrderInPriorities.
EFI_STATUS FollowBootOrderInUefiDevOrder() {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  UINT32 attributes = 0;
  if (!ReadOrderRecords(u"UefiDevOrder", OrderFormat::UefiDevOrder, ~UINTN(0), data, size, &attributes)) return EFI_NOT_FOUND;
  UINT16 *orderEntries = nullptr;
  UINTN orderCount = 0;
  if (EFI_ERROR(ReadBootOrder(&orderEntries, &orderCount))) return EFI_NOT_FOUND;
  PoolPtr<UINT16> order(orderEntries);
  // The copy supplies the headers, so only the entries are written over, while the walker goes on
  // reading the untouched original.
  PoolPtr<UINT8> rebuilt(static_cast<UINT8 *>(AllocateCopyPool(size, data.Get())));
  // Entries are 4 bytes, so size / 4 bounds the count of the largest record and one buffer serves
  // them all.
  PoolPtr<UINT8> used(static_cast<UINT8 *>(AllocatePool(size / 4 + 1)));
  NumberPlaces enabled;
  if (!rebuilt || !used || !enabled.Reserve(size / 4 + 1)) return EFI_OUT_OF_RESOURCES;
  OrderRecordWalker walker({data.Get(), size}, OrderFormat::UefiDevOrder);
  OrderRecord record;
  while (walker.Next(record)) {
    SetMem(used.Get(), record.count, 0);
    // Entries start after a 6-byte header, a 4-byte type and a 2-byte length.
    UINT8 *out = rebuilt.Get() + record.offset + 6;
    auto put = [&](UINTN i) {
      WriteUnaligned32(out, record.Entry(i));
      out += 4;
      used.Get()[i] = 1;
    };
    // The enabled entries as BootOrder has them, each position and each entry used once: for
    // each BootOrder entry, the first enabled entry of its number not used yet.
    enabled.Clear();
    for (UINTN i = 0; i < record.count; ++i)
      if (record.Entry(i) < kUefiEntryEnabledBelow) enabled.Add(static_cast<UINT16>(record.Entry(i) & 0xFFFF), static_cast<UINT32>(i));
    enabled.Sort();
    // With entries 5, 2 (disabled), 3, 8 and a BootOrder of 3, 9, 5, this loop puts 3 and 5; 9 is
    // not in the record and puts nothing. The next loop adds 8 and the last one adds 2.
    for (UINTN j = 0; j < orderCount; ++j) {
      UINT32 i = 0;
      if (enabled.TakeFirst(order.Get()[j], &i)) put(i);
    }
    // Enabled entries that BootOrder doesn't name keep their relative order and still stand ahead
    // of the disabled ones.
    for (UINTN i = 0; i < record.count; ++i)
      if (!used.Get()[i] && record.Entry(i) < kUefiEntryEnabledBelow) put(i);
    for (UINTN i = 0; i < record.count; ++i)
      if (!used.Get()[i]) put(i);
  }
  EFI_STATUS status = WriteFboVariable(u"UefiDevOrder", rebuilt.Get(), size, attributes);
  // The second copy is written only when the first succeeded; WriteSceOrders later derives the
  // setup page's order from it.
  if (!EFI_ERROR(status)) status = WriteFboVariable(u"OriUefiDevOrder", rebuilt.Get(), size);
  return status;
}

// Changes the priorities in memory only; the caller stores them when this returns success.
EFI_STATUS FollowBootOrderInPriorities(FixedBootPriorities &p) {
  const UINT8 mode = p.BootMode();
  if (mode > kBootModeDual) return EFI_VOLUME_CORRUPTED;
  // The mode picks the list and with it the map, since row numbers only have meaning within their
  // own map.
  const FboList list = mode == kBootModeLegacy ? FboList::Legacy : mode == kBootModeUefi ? FboList::Uefi : FboList::Dual;
  const FboDeviceMap *map = FboListMap(list);
  const UINTN rows = CountFboMapRows(map);
  UINT16 *orderEntries = nullptr;
  UINTN orderCount = 0;
  if (EFI_ERROR(ReadBootOrder(&orderEntries, &orderCount))) return EFI_NOT_FOUND;
  PoolPtr<UINT16> order(orderEntries);
  // The rows of the groups BootOrder names, in the order it first names them; only groups that
  // hold a place in the list take part.
  UINT16 noted[32];
  UINTN notedCount = 0;
  bool freed[32] = {};
  const OptionsByNumber byNumber(State().bootOptions);
  for (UINTN j = 0; j < orderCount; ++j)
    byNumber.ForEach(order.Get()[j], [&](const BootOption &option) {
      const bool legacy = IsLegacyOption(option);
      // In a single mode, options of the other kind have no say in the group order.
      if ((mode == kBootModeLegacy && !legacy) || (mode == kBootModeUefi && legacy)) return false;
      const UINT32 group = legacy ? (option.FboTag & 0xFF) : ClassifyUefiBootDevice(option);
      const UINT16 row = group <= 0xFFFF ? FindFboMapRow(map, static_cast<UINT16>(group)) : kFboNoRow;
      if (row == kFboNoRow) return false;
      bool already = false;
      // A group counts where BootOrder first names it; later options of the same group add
      // nothing.
      for (UINTN n = 0; n < notedCount; ++n) already = already || noted[n] == row;
      if (already) return false;
      for (UINTN i = 0; i < rows; ++i)
        if (p.Entry(list, i) == row && !freed[i]) {
          freed[i] = true;
          noted[notedCount++] = row;
          break;
        }
      return false;
    });
  // The places the named groups held are filled again in BootOrder's order, and other groups don't
  // move. For a list A, B, C, D and a BootOrder naming C and then A, places 0 and 2 are free and
  // the result is C, B, A, D.
  UINTN next = 0;
  for (UINTN i = 0; i < rows && next < notedCount; ++i)
    if (freed[i]) p.SetEntry(list, i, noted[next++]);
  return EFI_SUCCESS;
}

// Merges the stored order with the present options. For each map row it takes the old record's
// entries that still qualify, then appends the group's remaining options in list order, and
// finally moves the enabled ones to the front.
EFI_STATUS BuildUefiDevOrder() {
  BootOptionList &list = State().bootOptions;
  auto deleteBoth = [] {
    DeleteFboVariable(u"UefiDevOrder");
    DeleteFboVariable(u"OriUefiDevOrder");
    return EFI_SUCCESS;
  };
  if (list.Count == 0) return deleteBoth();
  OptionTable table;
  if (!table.Make(list)) return EFI_OUT_OF_RESOURCES;
  PoolPtr<UINT8> old;
  UINTN oldSize = 0;
  // An old order that does not hold together is rebuilt from the options alone.
  if (!ReadOrderRecords(u"UefiDevOrder", OrderFormat::UefiDevOrder, ~UINTN(0), old, oldSize)) oldSize = 0;
  const FboDeviceMap *map = UefiMap();
  const UINT16 rows = CountFboMapRows(map);
  // Each row needs at most one 6-byte header and an option is placed at most once, as 4 bytes: 10
  // rows and 7 options need no more than 88 bytes.
  const UINTN capacity = UINTN(rows) * 6 + table.count * 4;
  PoolPtr<UINT8> out(static_cast<UINT8 *>(AllocatePool(capacity + 1)));
  PoolPtr<UINT8> scratch(static_cast<UINT8 *>(AllocatePool(table.count * 4 + 1)));
  if (!out || !scratch) return EFI_OUT_OF_RESOURCES;
  const OptionsByNumber byNumber(list);
  UINTN at = 0;
  for (UINT16 row = 0; row < rows; ++row) {
    const UINT16 type = map[row].DevType;
    auto qualifies = [&](UINTN i) {
      const BootOption &option = *table.options.Get()[i];
      // An option needs a BBS entry or a device handle to be listed; the Windows To Go description
      // is the exception that needs neither.
      return table.placed.Get()[i] == 0 && table.groups.Get()[i] == type &&
             (option.BbsEntry != nullptr || option.DeviceHandle != nullptr || HasDescription(option, kWindowsToGoDescription));
    };
    UINTN entries = 0;
    // Entries are written behind a gap for the header, which is filled in once their number is
    // known.
    UINT8 *first = out.Get() + at + 6;
    auto place = [&](UINTN i) {
      const BootOption &option = *table.options.Get()[i];
      // The enabled state comes from the option's active attribute, not from the old record, which
      // contributes nothing but the order.
      const UINT32 entry = option.BootOptionNumber | ((option.Attributes & kLoadOptionActive) != 0 ? 0 : kUefiEntryDisabled);
      WriteUnaligned32(first + entries * 4, entry);
      ++entries;
      table.placed.Get()[i] = 1;
    };
    OrderRecord record;
    if (oldSize != 0 && FindOrderRecord({old.Get(), oldSize}, OrderFormat::UefiDevOrder, type, record))
      for (UINTN e = 0; e < record.count; ++e)
        byNumber.ForEachPosition(static_cast<UINT16>(record.Entry(e) & 0xFFFF), [&](UINTN i) {
          // An option whose boot variable doesn't exist loses its old place, but the loop below
          // doesn't ask for the variable and so still appends it.
          if (i >= table.count || !qualifies(i) || !BootVariableExists(table.options.Get()[i]->BootOptionNumber)) return false;
          place(i);
          return true;
        });
    for (UINTN i = 0; i < table.count; ++i)
      if (qualifies(i)) place(i);
    // The write position hasn't advanced, so an empty group leaves no record and the next row
    // reuses the space.
    if (entries == 0) continue;
    EnabledFirst(first, entries, 4, scratch.Get());
    WriteUnaligned32(out.Get() + at, type);
    // The length counts its own two bytes and the entries but not the type: 3 entries give 14, in
    // a record of 18 bytes.
    WriteUnaligned16(out.Get() + at + 4, static_cast<UINT16>(2 + 4 * entries));
    at += 6 + 4 * entries;
  }
  if (at == 0) return deleteBoth();
  EFI_STATUS status = WriteFboVariable(u"UefiDevOrder", out.Get(), at);
  if (!EFI_ERROR(status)) status = WriteFboVariable(u"OriUefiDevOrder", out.Get(), at);
  return status;
}

EFI_STATUS BuildFboLegacyDevOrder() {
  BootOptionList &list = State().bootOptions;
  if (list.Count == 0) {
    DeleteFboVariable(u"FboLegacyDevOrder");
    DeleteFboVariable(u"OriFboLegacyDevOrder");
    return EFI_SUCCESS;
  }
  // This sorts the shared list in place, so every later walk of the boot options sees them in
  // priority order.
  SortBootOptions(list, CompareByPriority);
  UINT8 *buffer = nullptr;
  UINTN size = 0;
  EFI_STATUS status = BuildLegacyDevOrderBuffer(list, &buffer, &size);
  PoolPtr<UINT8> order(buffer);
  if (EFI_ERROR(status)) return status;
  // No record is longer than the whole buffer, so this size is enough for each of them.
  PoolPtr<UINT8> scratch(static_cast<UINT8 *>(AllocatePool(size + 1)));
  if (!scratch) return EFI_OUT_OF_RESOURCES;
  OrderRecordWalker walker({buffer, size}, OrderFormat::LegacyDevOrder);
  OrderRecord record;
  while (walker.Next(record)) EnabledFirst(buffer + record.offset + 6, record.count, 2, scratch.Get());
  status = WriteFboVariable(u"FboLegacyDevOrder", buffer, size);
  if (!EFI_ERROR(status)) status = WriteFboVariable(u"OriFboLegacyDevOrder", buffer, size);
  return status;
}

// Hands out priorities in the order of the group's device order record. The counter belongs to the
// caller and runs on from group to group, which is what puts one group ahead of the next.
void PrioritizeUefiGroup(UINT16 type, std::span<const UINT8> uefiDevOrder, const OptionsByNumber &byNumber, PriorityCounter &counter) {
  OrderRecordWalker walker(uefiDevOrder, OrderFormat::UefiDevOrder);
  OrderRecord record;
  while (walker.Next(record)) {
    if (record.type != type) continue;
    for (UINTN i = 0; i < record.count; ++i)
      byNumber.ForEach(static_cast<UINT16>(record.Entry(i) & 0xFFFF), [&](BootOption &option) {
        // An option number may also be held by a legacy option, which must not take a UEFI place.
        if (!IsUefi(option)) return false;
        // An inactive option takes no number and stays at kUnplaced.
        if ((option.Attributes & kLoadOptionActive) != 0) option.Priority = counter.Take();
        return true;
      });
  }
}

// The group header takes the first number, then the active members and then the inactive ones,
// each part in list order. Unlike in a UEFI group, inactive members are numbered too.
void PrioritizeLegacyGroup(UINT16 type, PriorityCounter &counter) {
  BootOptionList &list = State().bootOptions;
  UINT16 nodeType = 0;
  for (BootOption *option = list.First; option != nullptr; option = option->Next)
    if (option->GroupHeader != 0 && IsLegacyOption(*option) && BbsNodeType(*option, &nodeType) && nodeType == type) {
      // ApplyFixedBootPriorities turns the headers off before placing in the modes that allow
      // legacy boot; a header becomes active again here, when its group is reached.
      option->Attributes |= kLoadOptionActive;
      option->Priority = counter.Take();
      break;
    }
  for (int active = 1; active >= 0; --active)
    for (BootOption *option = list.First; option != nullptr; option = option->Next)
      if (IsLegacyMember(*option) && BbsNodeType(*option, &nodeType) && nodeType == type &&
          ((option->Attributes & kLoadOptionActive) != 0) == (active != 0))
        option->Priority = counter.Take();
}

EFI_STATUS ApplyFixedBootPriorities() {
  BootManager &s = State();
  if (s.fbo.skip) return EFI_SUCCESS;
  // One option with this description is enough to leave the priorities and attributes of all
  // options untouched.
  for (const BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next)
    if (IsUefi(*option) && HasDescription(*option, kWindowsToGoLogoTest)) return EFI_SUCCESS;
  StripVendorPrefixNode();
  // The device order is rebuilt before BootOrder is followed, because following only rearranges
  // entries already there; new options would otherwise be missing from it.
  BuildUefiDevOrder();
  const bool changedOutside = IsBootOrderChangedOutsideFbo();
  if (changedOutside) FollowBootOrderInUefiDevOrder();
  FixedBootPriorities p;
  if (EFI_ERROR(ReadFixedBootPriorities(p))) return EFI_NOT_FOUND;
  // If storing fails, the changed priorities in memory are still the ones used for this boot.
  if (changedOutside && !EFI_ERROR(FollowBootOrderInPriorities(p))) WriteFixedBootPriorities(p);
  const UINT8 mode = p.BootMode();
  // A boot mode this firmware does not know places nothing: otherwise every option would end up
  // hidden and off.
  if (mode > kBootModeDual) return EFI_VOLUME_CORRUPTED;

  // The order is read back because the steps above may just have rewritten it. When it can't be
  // read, the empty span gives the UEFI groups no entries to place.
  PoolPtr<UINT8> uefiOrder;
  UINTN uefiOrderSize = 0;
  if (!ReadOrderRecords(u"UefiDevOrder", OrderFormat::UefiDevOrder, ~UINTN(0), uefiOrder, uefiOrderSize)) uefiOrderSize = 0;
  const std::span<const UINT8> devOrder(uefiOrder.Get(), uefiOrderSize);
  PriorityCounter counter;
  const OptionsByNumber byNumber(s.bootOptions);
  auto walkList = [&](FboList list, bool uefiGroups) {
    const FboDeviceMap *map = FboListMap(list);
    const UINT16 rows = CountFboMapRows(map);
    for (UINT16 i = 0; i < rows; ++i) {
      const UINT16 entry = p.Entry(list, i);
      // A list place that names no row of the map is passed over.
      if (entry >= rows) continue;
      if (uefiGroups)
        PrioritizeUefiGroup(map[entry].DevType, devOrder, byNumber, counter);
      else
        PrioritizeLegacyGroup(map[entry].DevType, counter);
    }
  };
  // Old priorities must be wiped first, since the checks further down take kUnplaced to mean that
  // no group claimed the option in this run.
  for (BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next) {
    option->Priority = kUnplaced;
    const bool legacy = IsLegacyOption(*option);
    if (mode == kBootModeDual || (mode == kBootModeUefi && !legacy) || (mode == kBootModeLegacy && legacy)) option->Attributes &= ~kLoadOptionHidden;
    if (mode != kBootModeUefi && legacy && option->GroupHeader != 0) SetActive(*option, false);
  }
  if (mode == kBootModeDual) {
    const FboDeviceMap *map = DualMap();
    const UINT16 rows = CountFboMapRows(map);
    for (UINT16 i = 0; i < rows; ++i) {
      const UINT16 entry = p.Entry(FboList::Dual, i);
      if (entry >= rows) continue;
      // In the dual map a BbsType of zero selects the UEFI way of placing; a legacy row with
      // DevType zero is skipped.
      if (map[entry].BbsType == 0)
        PrioritizeUefiGroup(map[entry].DevType, devOrder, byNumber, counter);
      else if (map[entry].DevType != 0)
        PrioritizeLegacyGroup(map[entry].DevType, counter);
    }
    // In dual mode a UEFI option without a BBS entry or device handle keeps its active state
    // though no group placed it; UEFI mode below makes no such exception.
    for (BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next)
      if (IsUefi(*option) && option->Priority == kUnplaced && (option->BbsEntry != nullptr || option->DeviceHandle != nullptr)) SetActive(*option, false);
  } else if (mode == kBootModeUefi) {
    // Legacy groups are numbered too, after the UEFI ones, although their options end up hidden
    // and inactive in this mode.
    walkList(FboList::Uefi, true);
    walkList(FboList::Legacy, false);
    for (BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next)
      if (IsUefi(*option) && option->Priority == kUnplaced) SetActive(*option, false);
  } else {
    walkList(FboList::Legacy, false);
  }
  for (BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next)
    if (IsLegacyOption(*option) && option->Priority == kUnplaced) option->Priority = counter.Take() | 1;

  // Built before the loop below switches off the options of the other kind, so in UEFI mode the
  // legacy order is still made from the active states the legacy options had.
  BuildFboLegacyDevOrder();
  for (BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next) {
    const bool legacy = IsLegacyOption(*option);
    if (mode == kBootModeDual || (mode == kBootModeUefi && !legacy) || (mode == kBootModeLegacy && legacy)) {
      option->Attributes &= ~kLoadOptionHidden;
    } else {
      // Options the mode can't boot are both hidden and inactive. Their priorities are not
      // cleared.
      option->Attributes |= kLoadOptionHidden;
      SetActive(*option, false);
    }
  }
  return DeleteUnmatchedOptions();
}

}  // namespace boot
