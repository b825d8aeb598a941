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

std::vector<BBS_TABLE> Table() {
  return {host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 1, 1, 0, 0, 0x01, 0x06),
          host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 2, 2, 0, 0, 0x01, 0x06),
          host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_EMBEDDED_NETWORK, 3, 3, 0, 0, 0x02, 0x00),
          host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 4, 4, 0, 3, 0x0C, 0x03)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static LegacyFuzzBoard rig(Table());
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
  FuzzOption(1, 256, loader, board.Disk()->PartitionHandle(0), nullptr, 0xFFFF, false, 1);
  FuzzOption(2, 512, board.Nic()->BootPath(0), board.Nic()->BootHandle(0), nullptr, 0xFFFF, false, 1);
  FuzzOption(3, 768, board.Nic()->BootPath(1), board.Nic()->BootHandle(1), nullptr, 0xFFFF, false, 1);
  FuzzOption(4, 1024, board.Usb()->Disk(0)->PartitionPath(0), board.Usb()->Disk(0)->PartitionHandle(0), nullptr, 0xFFFF, false, 1);
  FuzzOption(5, 1280, FuzzBbsPath(2), nullptr, &table[0], 0, false, 1);
  FuzzOption(6, 1536, FuzzBbsPath(2), nullptr, &table[1], 1, false, 1);
  FuzzOption(7, 1792, FuzzBbsPath(2), nullptr, &table[3], 3, false, 1);
  const UINTN count = s.bootOptions.Count;

  boot::BootSettingsView view;
  if (boot::ReadBootSettingsImage({data, size}, view)) {
    FuzzCheck(boot::ImportBootSettingsOptionsFrom(view) == EFI_SUCCESS);
    boot::ApplyBootSettingsImage(view);
    FuzzCheck(s.bootOptions.Count >= count);
  } else {
    FuzzCheck(s.bootOptions.Count == count);
  }
  for (const boot::BootOption *o = s.bootOptions.First; o != nullptr; o = o->Next) {
    FuzzCheck(o->FilePathList != nullptr && o->FilePathListLength != 0);
    if (o->BbsEntry != nullptr) FuzzCheck(o->BbsEntry >= table.data() && o->BbsEntry < table.data() + table.size() && o->BbsEntry == &table[o->BbsIndex]);
  }
  UINT8 *bytes = nullptr;
  UINTN bytesSize = 0;
  for (const CHAR16 *name : {u"UefiDevOrder", u"OriUefiDevOrder"})
    if (boot::ReadFboVariable(name, &bytes, &bytesSize) == EFI_SUCCESS) {
      FuzzCheck(boot::AreWellFormedRecords({bytes, bytesSize}, boot::OrderFormat::UefiDevOrder));
      FreePool(bytes);
    }
  for (const CHAR16 *name : {u"FboLegacyDevOrder", u"OriFboLegacyDevOrder"})
    if (boot::ReadFboVariable(name, &bytes, &bytesSize) == EFI_SUCCESS) {
      FuzzCheck(boot::AreWellFormedRecords({bytes, bytesSize}, boot::OrderFormat::LegacyDevOrder));
      FreePool(bytes);
    }
  // The table as the CSM had it for the next input.
  table = Table();
  boot::FreeBootOptionList(s.bootOptions);
  boot::ResetState();
  return 0;
}
