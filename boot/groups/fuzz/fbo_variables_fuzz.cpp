// The fixed boot order's variables as the operating system (or a damaged flash) may leave them,
// through the steps that read them (59, 64, 74, 75, 87, 90) over a fixed list of options. Input:
// records of {variable index, UINT16 length, bytes}. Whatever they hold, every option of the list
// is still there after the steps, FixedBootPriorities (when readable) has well-formed lists, and
// the device orders written back hold together and name each option once.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/steps.h"
#include "boot/groups/fuzz/fuzz_board.h"
#include "host/board/boot_board.h"
#include "host/legacy/legacy_bios.h"
#include "host/platform.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace {

// Drives the fixed boot order steps with arbitrary variable contents and traps when an invariant
// breaks. Each input first clears the listed variables and writes its own records, then a fresh
// boot state gets eight fixed options, and the steps run over both in sequence. The option count,
// the priority lists and UefiDevOrder are checked afterwards. The board in Rig is built once and
// shared by all inputs, so variables and boot state have to be reset around each run.
struct Variable {
  const CHAR16 *name;
  const EFI_GUID *guid;
};
// The input's index byte selects a row by position, so reordering or inserting rows changes what
// saved inputs mean.
const Variable kVariables[] = {
    {u"FixedBootPriorities", &kFixedBootOrderGuid}, {u"UefiDevOrder", &kFixedBootOrderGuid},   {u"OriUefiDevOrder", &kFixedBootOrderGuid},
    {u"FboLegacyDevOrder", &kFixedBootOrderGuid},   {u"OriFboLegacyDevOrder", &kFixedBootOrderGuid}, {u"FixedBoot", &kFixedBootSetupGuid},
    {u"FboUefiSceOrder", &kFixedBootOrderGuid},     {u"FboLegacySceOrder", &kFixedBootOrderGuid}, {u"FboGroupOrder", &kFixedBootOrderGuid},
    {u"BootOrder", &kEfiGlobalVariableGuid},        {u"OldBootOrder", &kFixedBootOrderGuid},      {u"WtgUefiPriority", &kFixedBootOrderGuid},
    {u"WtgDualPriority", &kFixedBootOrderGuid},     {u"CurrentSkipFboModule", &kFixedBootOrderGuid},
};
constexpr size_t kVariableCount = sizeof(kVariables) / sizeof(kVariables[0]);

// The lambda prepares the board options before the base is constructed, because table can only be
// taken from a board that already exists.
struct Rig : FuzzBoard {
  Rig() : FuzzBoard([] {
            host::BootBoardOptions options;
            options.legacyBios = true;
            options.bbsTable = {host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 1, 5, 0, 0, 0x01, 0x06),
                                host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 2, 5, 0, 0, 0x01, 0x06),
                                host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_CDROM, 3, 4, 0, 3, 0x0C, 0x03)};
            return options;
          }()),
          table(&board->LegacyBios()->Table()) {}
  // Points at the legacy BIOS's own vector, whose elements the options reference; resizing it
  // during a run would leave their BbsEntry pointers dangling.
  std::vector<BBS_TABLE> *table;
};

// A trap rather than assert, so the check still stops the run in builds that define NDEBUG.
void Check(bool ok) {
  if (!ok) __builtin_trap();
}

boot::BootOption *Option(UINT16 number, UINT32 priority, const std::vector<UINT8> &path, EFI_HANDLE handle, BBS_TABLE *entry, UINT16 bbsIndex,
                         bool header = false) {
  boot::BootOption *o = boot::NewBootOption(boot::State().bootOptions);
  Check(o != nullptr);
  o->BootOptionNumber = number;
  o->Priority = priority;
  // The option needs its own pool copy: the path passed in may be a temporary, and steps can
  // rewrite it in place, as SetBbsNodeType does.
  o->FilePathList = static_cast<UINT8 *>(AllocateCopyPool(path.size(), path.data()));
  o->FilePathListLength = path.size();
  o->DeviceHandle = handle;
  o->BbsEntry = entry;
  o->BbsIndex = bbsIndex;
  o->GroupHeader = header ? 1 : 0;
  o->Tagged = header ? 1 : 0;
  return o;
}

// A 9-byte BBS node with the device type in little-endian order at bytes 4 and 5, followed by the
// 4-byte end node, so FirstBbsNode finds it at the start of the path.
std::vector<UINT8> Bbs(UINT16 type) { return {5, 1, 9, 0, static_cast<UINT8>(type), static_cast<UINT8>(type >> 8), 0, 0, 0, 0x7F, 0xFF, 4, 0}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Rig rig;
  EFI_RUNTIME_SERVICES *rt = rig.platform->RuntimeServices();
  for (const Variable &v : kVariables) rt->SetVariable(v.name, v.guid, 0, 0, nullptr);
  // Needs a whole 3-byte header to go on, so one or two leftover bytes are ignored.
  for (size_t at = 0; at + 3 <= size;) {
    const Variable &v = kVariables[data[at] % kVariableCount];
    // The claimed length is cut to what is left: in a 13-byte input, a first record claiming 255
    // bytes gets 10.
    const size_t length = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    // A copy of exactly the bytes, so the variable service holds nothing past them.
    std::vector<UINT8> bytes(data + at + 3, data + at + 3 + length);
    // An empty record deletes the variable, and a later record for the same name replaces an
    // earlier one.
    rt->SetVariable(v.name, v.guid, 7, bytes.size(), bytes.empty() ? nullptr : bytes.data());
    at += 3 + length;
  }

  boot::ResetState();
  boot::BootManager &s = boot::State();
  s.imageHandle = rig.platform->Core().CoreImageHandle();
  host::BootBoard &board = *rig.board;
  const std::vector<UINT8> nic = board.Nic()->BootPath(0), http = board.Nic()->BootPath(1);
  const std::vector<UINT8> esp = host::BootBoard::EspPath();
  const std::vector<UINT8> usb = board.Usb()->Disk(0)->PartitionPath(0);
  Option(1, 256, esp, board.Disk()->PartitionHandle(0), nullptr, 0xFFFF);
  Option(2, 512, nic, board.Nic()->BootHandle(0), nullptr, 0xFFFF);
  Option(3, 768, http, board.Nic()->BootHandle(1), nullptr, 0xFFFF);
  Option(4, 1024, usb, board.Usb()->Disk(0)->PartitionHandle(0), nullptr, 0xFFFF);
  // The header shares number 5 with its two members and has no BBS entry; only the members refer
  // to table rows.
  Option(5, 1280, Bbs(2), nullptr, nullptr, 0xFFFF, true);
  Option(5, 1281, Bbs(2), nullptr, &(*rig.table)[0], 0);
  Option(5, 1282, Bbs(2), nullptr, &(*rig.table)[1], 1);
  Option(6, 1536, Bbs(3), nullptr, &(*rig.table)[2], 2);
  const UINTN count = s.bootOptions.Count;
  // These bits overlap the first record: byte 0 is also its variable index and byte 1 its low
  // length byte. A first byte of 0x80 therefore selects row 128 % 14 = 2 and also requests an
  // override.
  s.ipmiRequest = {.taken = size > 0 && (data[0] & 0x80) != 0, .selector = 1, .persistent = false, .efi = size > 1 && (data[1] & 1) != 0};
  // Priority 0 lies below 256, where step 90's counter starts, so the requested option is distinct
  // from those the counter places.
  if (s.ipmiRequest.taken) s.bootOptions.First->Next->Priority = 0;

  // The steps share one state and build on each other's results, so their order matters.
  boot::InitFixedBootOrder();
  boot::PrepareFixedBootOrder();
  boot::RestoreLegacyGroupTypes();
  boot::ApplyWindowsToGoPriorities();
  boot::ApplyDevOrdersToOptions();
  boot::ApplyFixedBootSetup();
  boot::AssignFboTags();
  boot::SetBbsTypeToFboGroup();
  boot::ApplyFboGroupOrder();
  boot::ShareGroupTags();
  // Checked before and after the priorities step, so a lost or added option can be pinned to one
  // side of it.
  Check(s.bootOptions.Count == count);
  boot::ApplyFixedBootPriorities();
  Check(s.bootOptions.Count == count);

  boot::FixedBootPriorities priorities;
  // With the module skipped, or the variable absent, too long or too short, the lists are not
  // judged.
  if (!s.fbo.skip && boot::ReadFixedBootPriorities(priorities) == EFI_SUCCESS)
    for (boot::FboList list : {boot::FboList::Legacy, boot::FboList::Uefi, boot::FboList::Dual}) Check(boot::IsWellFormedFboList(priorities, list));
  UINT8 *order = nullptr;
  UINTN orderSize = 0;
  if (boot::ReadFboVariable(u"UefiDevOrder", &order, &orderSize) == EFI_SUCCESS) {
    if (!s.fbo.skip) {
      Check(boot::AreWellFormedRecords({order, orderSize}, boot::OrderFormat::UefiDevOrder));
      // One mask spans all records, so an option named in two groups fails just like one named
      // twice in a group.
      UINT32 seen = 0;
      boot::OrderRecordWalker walker({order, orderSize}, boot::OrderFormat::UefiDevOrder);
      boot::OrderRecord record;
      while (walker.Next(record))
        for (UINTN i = 0; i < record.count; ++i) {
          // The low 16 bits hold the option number and the high ones flags: 0xFF000003 is option
          // 3, disabled.
          const UINT32 number = record.Entry(i) & 0xFFFF;
          // Only options 1 to 4 are UEFI ones. The range test comes first, which keeps the shift
          // within the mask.
          Check(number >= 1 && number <= 4 && (seen & (1u << number)) == 0);
          seen |= 1u << number;
        }
    }
    // Freed outside the skip test, because the read has allocated the buffer either way.
    FreePool(order);
  }
  boot::FreeBootOptionList(s.bootOptions);
  boot::ResetState();
  return 0;
}
