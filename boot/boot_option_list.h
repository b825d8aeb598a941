// The boot options and boot devices of this boot in memory, shared by the boot manager, the fixed
// boot order and the storage-key steps. Step 61 reads the options from BootOrder and the Boot####
// variables, the device steps bind them to what was found, and step 102 writes them back.
//
// Records live in boot-services pool; a list owns its records and every buffer a record points to.
// Records are created only by NewBootOption / AddBootDevice and freed only by FreeBootOption /
// RemoveBootDevice.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/protocol/legacy_bios.h"

namespace boot {

struct BootOption {
  BootOption *Next = nullptr;
  BootOption *Prev = nullptr;
  UINT32 Attributes = 1;  // bit 0 ACTIVE, bit 3 HIDDEN
  CHAR16 *Description = nullptr;
  UINT8 *FilePathList = nullptr;  // one or more device paths, each ended by END_ENTIRE
  UINTN FilePathListLength = 0;
  UINT8 *OptionalData = nullptr;  // without the boot manager's tags
  UINTN OptionalDataSize = 0;
  UINT16 BootOptionNumber = 0xFFFF;  // 0xFFFF: not numbered yet
  UINT32 Priority = 0xFFFFFFFF;
  UINT32 FboTag = 0xFFFFFFFF;  // group type | map index << 16; 0xFFFFFFFF: no tag
  EFI_HANDLE DeviceHandle = nullptr;
  UINT16 BbsIndex = 0xFFFF;
  BBS_TABLE *BbsEntry = nullptr;
  UINT8 Tagged = 0;
  UINT8 GroupHeader = 0;
  // Made for an operating-system loader found in this boot: the place of the option among those
  // (1, 2, ...), 0 for any other option. The option carries the mark itself, so nothing outside
  // the record has to follow it when its path is replaced or it moves.
  UINT32 NewLoaderOrder = 0;
  // Read from Boot%04x (lower-case digits, as some operating systems write them): that variable
  // goes once the option is written back under Boot%04X, or deleted.
  UINT8 LowerCaseName = 0;
};

struct BootOptionList {
  UINTN Count = 0;
  BootOption *First = nullptr;
  BootOption *Last = nullptr;
};

inline constexpr UINT32 kLoadOptionActive = 0x00000001;
inline constexpr UINT32 kLoadOptionHidden = 0x00000008;
inline constexpr UINT16 kUnnumbered = 0xFFFF;
inline constexpr UINT32 kNoFboTag = 0xFFFFFFFF;
inline constexpr UINT16 kNoBbsIndex = 0xFFFF;

// The tags at the start of a stored option's optional data.
inline constexpr UINT32 kTagBootManagerOption = 0x4F420000;  // "BO"
inline constexpr UINT32 kTagGroupHeader = 0x4F470000;        // "GO"
inline constexpr UINT32 kTagGroupMember = 0x4F4E0000;        // "NO"

// ---- Options ------------------------------------------------------------------------------

// A record with the values of a new option, added at the end of the list; NULL without memory.
BootOption *NewBootOption(BootOptionList &list);
// Unlinks the record and frees it with everything it owns.
void FreeBootOption(BootOptionList &list, BootOption *option);
// Deletes Boot%04X of a numbered option (and Boot%04x when it was read from there), then frees
// the record.
void DeleteBootOption(BootOptionList &list, BootOption *option);
// Frees every record; the list is empty afterwards.
void FreeBootOptionList(BootOptionList &list);

// Legacy: the path list starts with a BBS node, or there is no path list and a BBS entry is set.
bool IsLegacyOption(const BootOption &option);

// Negative, zero or positive, as the first option sorts before, with or after the second.
using CompareBootOptions = INTN (*)(const BootOption &a, const BootOption &b);
INTN CompareByGroup(const BootOption &a, const BootOption &b);
INTN CompareByPriority(const BootOption &a, const BootOption &b);
INTN CompareByGroupAndBbsIndex(const BootOption &a, const BootOption &b);
// Stable: options that compare equal keep their order.
void SortBootOptions(BootOptionList &list, CompareBootOptions compare);

// The options of a list by number, each number's options in list order: a lookup in place of a
// walk of the whole list for every entry of an order. It holds while no option is added, removed
// or renumbered and the list is not sorted; attributes, priorities and paths may change. Without
// memory for the index it walks the list, with the same answers.
class OptionsByNumber {
 public:
  explicit OptionsByNumber(const BootOptionList &list);
  OptionsByNumber(const OptionsByNumber &) = delete;
  OptionsByNumber &operator=(const OptionsByNumber &) = delete;
  ~OptionsByNumber();

  // Calls visit(position) for the options numbered `number`, with each one's place in the list
  // (0 for the first), in list order, until it returns true; true when it did.
  template <typename Visit>
  bool ForEachPosition(UINT16 number, Visit visit) const {
    if (sorted_ == nullptr) {
      UINTN position = 0;
      for (const BootOption *option = list_.First; option != nullptr; option = option->Next, ++position)
        if (option->BootOptionNumber == number && visit(position)) return true;
      return false;
    }
    for (UINTN i = LowerBound(number); i < count_ && options_[sorted_[i]]->BootOptionNumber == number; ++i)
      if (visit(UINTN(sorted_[i]))) return true;
    return false;
  }
  // The same with the options themselves: visit(option).
  template <typename Visit>
  bool ForEach(UINT16 number, Visit visit) const {
    if (options_ == nullptr) {
      for (BootOption *option = list_.First; option != nullptr; option = option->Next)
        if (option->BootOptionNumber == number && visit(*option)) return true;
      return false;
    }
    return ForEachPosition(number, [&](UINTN position) { return visit(*options_[position]); });
  }

 private:
  UINTN LowerBound(UINT16 number) const;
  const BootOptionList &list_;
  BootOption **options_ = nullptr;  // in list order
  UINT32 *sorted_ = nullptr;        // positions, by number and then list order
  UINTN count_ = 0;
};

// The places of a run of numbers (a list of option numbers, a device order's entries) by number,
// each number's in run order, taken front to back: the first place of a number not taken yet in
// one lookup, in place of a walk of the run.
class NumberPlaces {
 public:
  NumberPlaces() = default;
  NumberPlaces(const NumberPlaces &) = delete;
  NumberPlaces &operator=(const NumberPlaces &) = delete;
  ~NumberPlaces();
  // Room for runs of up to `capacity` places; false without memory.
  bool Reserve(UINTN capacity);
  // A new run: the places added, in order, then Sort before the first TakeFirst.
  void Clear() { count_ = 0; }
  // One place more; a place past the capacity Reserve gave is refused (false).
  bool Add(UINT16 number, UINT32 place);
  void Sort();
  // The first place of the number not taken yet, which is taken now; false when none is left.
  bool TakeFirst(UINT16 number, UINT32 *place);

 private:
  UINTN capacity_ = 0;
  UINTN count_ = 0;
  UINT16 *numbers_ = nullptr;  // as added
  UINT32 *places_ = nullptr;
  UINT32 *order_ = nullptr;    // indexes into numbers_ and places_, by number
  UINT32 *scratch_ = nullptr;
  UINT32 *taken_ = nullptr;    // at the start of each number's run: how many of it are taken
};

// ---- Stored options -----------------------------------------------------------------------

// A Boot#### body that holds together: the description ends inside the room left for it, and the
// file path list is a run of valid device paths that fills FilePathListLength exactly.
BOOLEAN IsValidLoadOption(const void *loadOption, UINTN size);

// The parts of a valid body, pointing into it. filePath is the first path of the list.
struct LoadOptionView {
  UINT32 attributes = 0;
  UINT16 filePathListLength = 0;
  const CHAR16 *description = nullptr;
  UINTN descriptionSize = 0;  // bytes, terminator included
  const EFI_DEVICE_PATH_PROTOCOL *filePath = nullptr;
  const UINT8 *optionalData = nullptr;
  UINTN optionalDataSize = 0;
};
// The one reader of stored bodies: EFI_INVALID_PARAMETER unless IsValidLoadOption holds.
EFI_STATUS ReadLoadOption(std::span<const UINT8> body, LoadOptionView &out);

// Lists the option a valid body holds (and, for a group, its members), numbered `number`, with
// the next priority of *priority (which moves on by 256 per record). NULL without memory.
BootOption *ParseLoadOption(BootOptionList &list, UINT16 number, const void *loadOption, UINTN size, UINT32 *priority);

// Bytes BuildLoadOption writes for the option: attributes, length, description, path list.
UINTN LoadOptionSize(const BootOption &option);
// Writes them at buffer and returns the end of what was written.
UINT8 *BuildLoadOption(const BootOption &option, UINT8 *buffer);

// The legacy device orders of the list: per run of legacy members with one number, the group's
// BBS type, the length and one entry per member (BbsIndex, or 0xFF00 | BbsIndex when not
// ACTIVE). A pool buffer, or NULL with size 0 when there are no legacy members.
EFI_STATUS BuildLegacyDevOrderBuffer(const BootOptionList &list, UINT8 **buffer, UINTN *size);

// The tags of every option when the fixed boot order is skipped.
void AssignDefaultGroupTags(BootOptionList &list);

// ---- Devices ------------------------------------------------------------------------------

struct BootDevice {
  BootDevice *Next = nullptr;
  BootDevice *Prev = nullptr;
  EFI_HANDLE DeviceHandle = nullptr;  // NULL for a legacy device without one
  UINT16 BbsIndex = 0xFFFF;           // 0xFFFF for UEFI devices
  BBS_TABLE *BbsEntry = nullptr;      // NULL for UEFI devices
};

struct BootDeviceList {
  UINTN Count = 0;
  BootDevice *First = nullptr;
  BootDevice *Last = nullptr;
};

// A record at the end of the list; NULL without memory.
BootDevice *AddBootDevice(BootDeviceList &list, EFI_HANDLE handle, UINT16 bbsIndex, BBS_TABLE *bbsEntry);
void RemoveBootDevice(BootDeviceList &list, BootDevice *device);
void FreeBootDeviceList(BootDeviceList &list);

}  // namespace boot
