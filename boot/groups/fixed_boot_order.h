// The fixed boot order: boot devices sorted into groups by device type, the groups ordered by the
// priorities the operator set in the fixed-boot-order driver's setup page, and the devices ordered
// inside each group. The group tables, the variables with their formats, the functions that put a
// device into a group, and the control-flow steps that turn all of it into option priorities,
// ACTIVE and HIDDEN bits.
//
// Every variable here is the OS's to write (NV+BS+RT) or the setup page's: each is read through
// the bounded reader, and one that does not hold together ends the step (or the side) that needs
// it with nothing changed, or is repaired where a repair is defined.
#pragma once

#include <span>

#include "boot/boot_option_list.h"
#include "boot/path_nodes.h"
#include "lib/memory_lib.h"
#include "boot/groups/fbo_state.h"
#include "uefi/base.h"
#include "uefi/protocol/fixed_boot_order.h"
#include "uefi/protocol/legacy_bios.h"

namespace boot {

// ---- Group types ---------------------------------------------------------------------------

inline constexpr UINT16 kFboHardDisk = 0x02;
inline constexpr UINT16 kFboCdDvd = 0x03;
inline constexpr UINT16 kFboBbsUsb = 0x05;  // a BBS "USB" device: a group type of no table
inline constexpr UINT16 kFboNetwork = 0x06;
inline constexpr UINT16 kFboUsbFloppy = 0x08;
inline constexpr UINT16 kFboUsbHardDisk = 0x09;
inline constexpr UINT16 kFboUsbCdDvd = 0x0A;
inline constexpr UINT16 kFboUsbKey = 0x0B;
inline constexpr UINT16 kFboUsbLan = 0x0C;
inline constexpr UINT16 kFboSdCard = 0x12;  // legacy; no row, so no group
inline constexpr UINT16 kFboUefiUsbFloppy = 0x15;
inline constexpr UINT16 kFboUefiHardDisk = 0x16;
inline constexpr UINT16 kFboUefiCdDvd = 0x1C;
inline constexpr UINT16 kFboUefiUsbHardDisk = 0x1D;
inline constexpr UINT16 kFboUefiUsbKey = 0x1E;
inline constexpr UINT16 kFboUefiUsbLan = 0x1F;
inline constexpr UINT16 kFboUefiApp = 0x21;  // the built-in firmware application
inline constexpr UINT16 kFboUefiUsbCdDvd = 0x22;
inline constexpr UINT16 kFboUefiNetwork = 0x23;
inline constexpr UINT16 kFboUefiSdCard = 0x24;  // no row, so no group
inline constexpr UINT16 kFboUnclassified = 0x27;
inline constexpr UINT16 kFboNoGroup = 0xFF;   // GetLegacyFboGroup: none
inline constexpr UINT16 kFboNoRow = 0xFFFF;  // FindFboMapRow: none

// USB media of these sizes and more are hard disks rather than keys; below the floppy limit a UEFI
// USB medium counts as a floppy.
inline constexpr UINT64 kUsbKeySizeLimit = 32001000000ull;
inline constexpr UINT64 kUsbFloppySizeLimit = 531000000ull;

// ---- The group tables ----------------------------------------------------------------------

// The tables the boot manager hands the fixed-boot-order driver, each ended by a type-0 row.
extern const FboDeviceMap kLegacyFboMap[kLegacyMapRows + 1];
extern const FboDeviceMap kUefiFboMap[kUefiMapRows + 1];
extern const FboDeviceMap kDualFboMap[kDualMapRows + 1];

// Rows before the type-0 row; 0 for no map. A table with no type-0 row within kMaxFboMapRows
// rows counts as none.
UINT16 CountFboMapRows(const FboDeviceMap *map);
// Row index of the type, 0xFFFF when absent.
UINT16 FindFboMapRow(const FboDeviceMap *map, UINT16 type);

// The maps in use (the driver's, once step 59 has read them back; the built-in ones before).
const FboDeviceMap *LegacyMap();
const FboDeviceMap *UefiMap();
const FboDeviceMap *DualMap();

// ---- Putting devices into groups -------------------------------------------------------------

// The legacy group type of a BBS table entry (the raw BBS type when the fixed boot order is
// skipped), 0xFF when it has none. Declared for the boot manager in boot/boot_options.h too.
UINT16 GetLegacyFboGroup(const BBS_TABLE *entry);
// The block device's size is below the USB key limit; FALSE when it has no block I/O.
BOOLEAN IsUsbKeySize(EFI_HANDLE handle);
// The port of a SATA or IDE disk, 0xFF when it cannot be told.
UINT16 GetDiskPortNumber(EFI_HANDLE handle);
// The UEFI disk row of the option's disk, 0x27 when none (or no fixed-boot-order driver).
UINT16 FindUefiDiskGroup(const BootOption &option);
// The UEFI group of an option from its file path list; 0xFFFFFFFF without a path.
UINT32 ClassifyUefiBootDevice(const BootOption &option);
// The name of a legacy group header in buffer (capacity characters, terminator included); the
// characters written, 0 when it has none.
UINTN GetLegacyGroupOptionName(const BootOption &option, CHAR16 *buffer, UINTN capacity);
// FboLegacyGroupProtocol's member: the group of a BBS table entry by index, 0xFFFF when the
// legacy BIOS, its table or the entry is not there.
UINT16 EFIAPI GetBbsIndexFboGroup(UINT16 bbsIndex);

// ---- FixedBootPriorities -------------------------------------------------------------------

inline constexpr UINTN kFixedBootPrioritiesSize = 129;
// Readers offer one byte more and write back the size they read.
inline constexpr UINTN kFixedBootPrioritiesBuffer = 130;
inline constexpr UINT16 kFboListEnd = 0x00FF;
inline constexpr UINT8 kBootModeLegacy = 0, kBootModeUefi = 1, kBootModeDual = 2;

enum class FboList { Legacy, Uefi, Dual };
// Entries a list holds and the map whose rows it orders.
UINTN FboListCapacity(FboList list);
const FboDeviceMap *FboListMap(FboList list);

struct FixedBootPriorities {
  UINT8 bytes[kFixedBootPrioritiesBuffer] = {};
  UINTN size = 0;
  UINT32 attributes = 0;

  UINT8 BootMode() const { return bytes[0]; }
  void SetBootMode(UINT8 mode) { bytes[0] = mode; }
  UINT16 Entry(FboList list, UINTN index) const;
  void SetEntry(FboList list, UINTN index, UINT16 value);
  // The list's bytes lie inside what was read.
  bool HasList(FboList list) const;
};

// Reads the variable. A variable larger than the buffer or shorter than 129 bytes does not count
// as readable here (only the repair takes a short one).
EFI_STATUS ReadFixedBootPriorities(FixedBootPriorities &out);
// Writes it back with the attributes and the size read.
EFI_STATUS WriteFixedBootPriorities(const FixedBootPriorities &in);
// The list's first `rows` entries are a priority order: each a row below the count or the count
// itself (the place of "Disabled", any number of times), no row twice, and the list's end mark
// at position rows when the list has room for it.
bool IsWellFormedFboList(const FixedBootPriorities &priorities, FboList list);

// ---- Device-order and setup-order records ----------------------------------------------------

inline constexpr UINT32 kUefiEntryDisabled = 0xFF000000;
inline constexpr UINT32 kUefiEntryEnabledBelow = 0x01000000;
inline constexpr UINT16 kLegacyEntryEnabledBelow = 0x100;
// A setup page row has 18 places; a value of 18 marks a disabled device.
inline constexpr UINTN kFixedBootRowPlaces = 18;
inline constexpr UINT8 kFixedBootDisabled = 18;
inline constexpr UINTN kFixedBootSize = 648;
inline constexpr UINTN kFixedBootUefiOffset = 324;

enum class OrderFormat {
  UefiDevOrder,    // {UINT32 type; UINT16 length = 2 + 4n; UINT32 entry[n]}
  LegacyDevOrder,  // {UINT32 type; UINT16 length = 2 + 2n; UINT16 entry[n]}
  SceOrder,        // {UINT32 type; UINT16 length = 6 + 2n (the whole record); UINT16 value[n]}
};

struct OrderRecord {
  UINT32 type = 0;
  UINTN offset = 0;  // of the record in the variable
  UINTN size = 0;    // bytes of the whole record
  UINTN count = 0;   // entries
  std::span<const UINT8> entries;
  OrderFormat format = OrderFormat::UefiDevOrder;
  UINT32 Entry(UINTN index) const;
};

// The records of a variable, each checked whole before it is handed out: its length field counts
// whole entries, the record lies inside the variable, and it has at most maxEntries entries. A
// record that fails ends the walk as failed.
class OrderRecordWalker {
 public:
  OrderRecordWalker(std::span<const UINT8> bytes, OrderFormat format, UINTN maxEntries = ~UINTN(0))
      : bytes_(bytes), format_(format), maxEntries_(maxEntries) {}
  bool Next(OrderRecord &record);
  bool Failed() const { return failed_; }

 private:
  std::span<const UINT8> bytes_;
  OrderFormat format_;
  UINTN maxEntries_;
  UINTN offset_ = 0;
  bool failed_ = false;
};
// The first record of a type (in records already known to hold together).
bool FindOrderRecord(std::span<const UINT8> bytes, OrderFormat format, UINT32 type, OrderRecord &found);
// Every record of the variable holds together.
bool AreWellFormedRecords(std::span<const UINT8> bytes, OrderFormat format, UINTN maxEntries = ~UINTN(0));

// A variable of the fixed boot order's vendor in a pool buffer (ReadVariableAlloc).
EFI_STATUS ReadFboVariable(const CHAR16 *name, UINT8 **data, UINTN *size, UINT32 *attributes = nullptr, const EFI_GUID *guid = nullptr);
EFI_STATUS WriteFboVariable(const CHAR16 *name, const void *data, UINTN size, UINT32 attributes = 7, const EFI_GUID *guid = nullptr);
void DeleteFboVariable(const CHAR16 *name, const EFI_GUID *guid = nullptr);
bool FboVariableExists(const CHAR16 *name, const EFI_GUID *guid = nullptr);
// QelEmaIndications = 1.
void SetEmaIndication();

// A variable of the fixed boot order's vendor whose records all hold together, in a pool buffer;
// false when it is absent or does not hold together.
bool ReadOrderRecords(const CHAR16 *name, OrderFormat format, UINTN maxEntries, PoolPtr<UINT8> &data, UINTN &size, UINT32 *attributes = nullptr);

// ---- Legacy options --------------------------------------------------------------------------

// A legacy option that is no group header.
bool IsLegacyMember(const BootOption &option);
// The BBS node the option's path starts with; false when it starts with none.
bool FirstBbsNode(const BootOption &option, PathNode &bbs);
// Sets the device type of that node, in the option's own path.
void SetBbsNodeType(BootOption &option, const PathNode &bbs, UINT16 type);
// "USB Entry for Windows To Go": the option that boots first with its group while it is there.
inline constexpr CHAR16 kWindowsToGoDescription[] = u"USB Entry for Windows To Go";

// The fixed-boot-order driver's protocol, NULL when the board has none.
QelFixedBootOrderProtocol *LocateFixedBootOrderDriver();
// The legacy group vendor node of a path (exactly 22 bytes), when it has one.
bool FindGroupNode(Bytes path, PathNode &node);

// ---- The steps' helpers --------------------------------------------------------------------

// Lists whose end mark is not at the row count of their map are reset to 0, 1, ... rows - 1;
// written back when one was.
EFI_STATUS RepairFixedBootPriorities();
// The setup page's order of one side applied (uefi: the UEFI side, else the legacy side).
EFI_STATUS ApplySceOrder(bool uefi, const UINT8 *fixedBoot);
// Moves the option's group to the front of its list; with oneBoot, FboGroupOrder records how to
// undo it at the next boot.
EFI_STATUS MoveGroupToTop(BootOption &option, bool oneBoot);
EFI_STATUS BuildUefiDevOrder();
EFI_STATUS BuildFboLegacyDevOrder();
bool IsBootOrderChangedOutsideFbo();
EFI_STATUS FollowBootOrderInUefiDevOrder();
EFI_STATUS FollowBootOrderInPriorities(FixedBootPriorities &priorities);

// The priority counter of step 90 and the two ways it places options.
struct PriorityCounter {
  UINT32 next = 256;
  UINT32 Take() {
    const UINT32 value = next;
    next += 256;
    return value;
  }
};
void PrioritizeUefiGroup(UINT16 type, std::span<const UINT8> uefiDevOrder, const OptionsByNumber &byNumber, PriorityCounter &counter);
void PrioritizeLegacyGroup(UINT16 type, PriorityCounter &counter);

// The records step 99 hands to the option-information hooks.
struct BootOptionInfo {
  const CHAR16 *description;
  UINT32 groupType;
  UINT32 location;  // bus << 16 | device << 11 | function << 8; 0xFFFFFFFF when none
  UINT8 port;       // SATA port, or the second USB node's port; 0xFF when none
  const EFI_DEVICE_PATH_PROTOCOL *devicePath;
};
// The hook list is empty in this system; a board (or a test) adds to it.
EFI_STATUS RegisterBootOptionInfoHook(BootOptionInfoHookFn hook);

// Frees and closes what the fixed boot order holds for the boot (the notification, the legacy
// group protocol) and forgets its state.
void ReleaseFixedBootOrder(FboState &state);

}  // namespace boot
