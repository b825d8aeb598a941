// A boot-settings image as the BMC hands it back, through the reader and the work of steps 70 and
// 92 over a fixed list of UEFI and legacy options. Whatever the image holds, a refused image
// changes nothing, no option is lost, every option added is a load option of its own, every
// legacy option's BBS entry lies in the table, and the device orders written back hold together.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/board_groups.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/groups/fuzz/fuzz_board.h"
#include "boot/steps.h"
#include "host/board/boot_board.h"
#include "host/disk/device_paths.h"
#include "host/legacy/legacy_bios.h"
#include "lib/memory_lib.h"
#include "support/support.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Rig : FuzzBoard {
  Rig() : FuzzBoard([] {
            host::BootBoardOptions options;
            options.legacyBios = true;
            options.bbsTable = {host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 1, 1, 0, 0, 0x01, 0x06),
                                host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 2, 2, 0, 0, 0x01, 0x06),
                                host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_EMBEDDED_NETWORK, 3, 3, 0, 0, 0x02, 0x00),
                                host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 4, 4, 0, 3, 0x0C, 0x03)};
            return options;
          }()),
          table(&board->LegacyBios()->Table()) {}
  std::vector<BBS_TABLE> *table;
};

boot::BootOption *Option(UINT16 number, UINT32 priority, const std::vector<UINT8> &path, EFI_HANDLE handle, BBS_TABLE *entry, UINT16 bbsIndex) {
  boot::BootOption *o = boot::NewBootOption(boot::State().bootOptions);
  Check(o != nullptr);
  o->BootOptionNumber = number;
  o->Priority = priority;
  o->Attributes = 1;
  o->FilePathList = static_cast<UINT8 *>(AllocateCopyPool(path.size(), path.data()));
  o->FilePathListLength = path.size();
  o->DeviceHandle = handle;
  o->BbsEntry = entry;
  o->BbsIndex = bbsIndex;
  return o;
}

std::vector<UINT8> Bbs(UINT16 type) { return {5, 1, 9, 0, static_cast<UINT8>(type), static_cast<UINT8>(type >> 8), 0, 0, 0, 0x7F, 0xFF, 4, 0}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Rig rig;
  EFI_RUNTIME_SERVICES *rt = rig.platform->RuntimeServices();
  for (const CHAR16 *name : {u"UefiDevOrder", u"OriUefiDevOrder", u"FboLegacyDevOrder", u"OriFboLegacyDevOrder"})
    rt->SetVariable(const_cast<CHAR16 *>(name), const_cast<EFI_GUID *>(&kFixedBootOrderGuid), 0, 0, nullptr);
  const UINT8 order[] = {0x16, 0, 0, 0, 10, 0, 1, 0, 0, 0, 4, 0, 0, 0};
  rt->SetVariable(const_cast<CHAR16 *>(u"UefiDevOrder"), const_cast<EFI_GUID *>(&kFixedBootOrderGuid), 7, sizeof(order), const_cast<UINT8 *>(order));

  boot::ResetState();
  boot::BootManager &s = boot::State();
  s.imageHandle = rig.platform->Core().CoreImageHandle();
  boot::InitFixedBootOrder();
  boot::PrepareFixedBootOrder();
  host::BootBoard &board = *rig.board;
  std::vector<BBS_TABLE> &table = *rig.table;
  const std::vector<UINT8> loader = host::DevicePathBuilder().Append(host::BootBoard::EspPath()).File(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
  Option(1, 256, loader, board.Disk()->PartitionHandle(0), nullptr, 0xFFFF);
  Option(2, 512, board.Nic()->BootPath(0), board.Nic()->BootHandle(0), nullptr, 0xFFFF);
  Option(3, 768, board.Nic()->BootPath(1), board.Nic()->BootHandle(1), nullptr, 0xFFFF);
  Option(4, 1024, board.Usb()->Disk(0)->PartitionPath(0), board.Usb()->Disk(0)->PartitionHandle(0), nullptr, 0xFFFF);
  Option(5, 1280, Bbs(2), nullptr, &table[0], 0);
  Option(6, 1536, Bbs(2), nullptr, &table[1], 1);
  Option(7, 1792, Bbs(2), nullptr, &table[3], 3);
  const UINTN count = s.bootOptions.Count;

  boot::BootSettingsView view;
  if (boot::ReadBootSettingsImage({data, size}, view)) {
    Check(boot::ImportBootSettingsOptionsFrom(view) == EFI_SUCCESS);
    boot::ApplyBootSettingsImage(view);
    Check(s.bootOptions.Count >= count);
  } else {
    Check(s.bootOptions.Count == count);
  }
  for (const boot::BootOption *o = s.bootOptions.First; o != nullptr; o = o->Next) {
    Check(o->FilePathList != nullptr && o->FilePathListLength != 0);
    if (o->BbsEntry != nullptr) Check(o->BbsEntry >= table.data() && o->BbsEntry < table.data() + table.size() && o->BbsEntry == &table[o->BbsIndex]);
  }
  UINT8 *bytes = nullptr;
  UINTN bytesSize = 0;
  for (const CHAR16 *name : {u"UefiDevOrder", u"OriUefiDevOrder"})
    if (boot::ReadFboVariable(name, &bytes, &bytesSize) == EFI_SUCCESS) {
      Check(boot::AreWellFormedRecords({bytes, bytesSize}, boot::OrderFormat::UefiDevOrder));
      FreePool(bytes);
    }
  for (const CHAR16 *name : {u"FboLegacyDevOrder", u"OriFboLegacyDevOrder"})
    if (boot::ReadFboVariable(name, &bytes, &bytesSize) == EFI_SUCCESS) {
      Check(boot::AreWellFormedRecords({bytes, bytesSize}, boot::OrderFormat::LegacyDevOrder));
      FreePool(bytes);
    }
  // The table as the CSM had it for the next input.
  table = {host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 1, 1, 0, 0, 0x01, 0x06),
           host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 2, 2, 0, 0, 0x01, 0x06),
           host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_EMBEDDED_NETWORK, 3, 3, 0, 0, 0x02, 0x00),
           host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 4, 4, 0, 3, 0x0C, 0x03)};
  boot::FreeBootOptionList(s.bootOptions);
  boot::ResetState();
  return 0;
}
