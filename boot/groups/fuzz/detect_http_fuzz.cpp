// Boot#### bodies as the operating system may leave them, under a BootOrder naming them, through
// the search for the first URI node (step 91). Input: up to four bodies, each {UINT16 length,
// bytes}. Whatever they hold, only Setup's HTTP-boot byte may change, and only to 1.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "boot/boot_manager.h"
#include "boot/groups/board_groups.h"
#include "boot/groups/fuzz/fuzz_board.h"
#include "host/board/boot_board.h"
#include "uefi/board_variables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzBoard rig{host::BootBoardOptions{}};
  EFI_RUNTIME_SERVICES *rt = rig.platform->RuntimeServices();
  UINT8 order[8];
  UINTN count = 0;
  for (size_t at = 0; at + 2 <= size && count < 4; ++count) {
    const size_t length = std::min<size_t>(data[at] | data[at + 1] << 8, size - at - 2);
    std::vector<UINT8> body(data + at + 2, data + at + 2 + length);
    at += 2 + length;
    CHAR16 name[] = u"Boot000X";
    name[7] = static_cast<CHAR16>(u'0' + count);
    rt->SetVariable(name, const_cast<EFI_GUID *>(&kEfiGlobalVariableGuid), 0, 0, nullptr);
    if (!body.empty()) rt->SetVariable(name, const_cast<EFI_GUID *>(&kEfiGlobalVariableGuid), 7, body.size(), body.data());
    order[2 * count] = static_cast<UINT8>(count);
    order[2 * count + 1] = 0;
  }
  rt->SetVariable(const_cast<CHAR16 *>(u"BootOrder"), const_cast<EFI_GUID *>(&kEfiGlobalVariableGuid), 7, 2 * count, count != 0 ? order : nullptr);
  std::vector<UINT8> setup(kSetupVariableSize, 0x5A);
  setup[boot::kSetupHttpBootFound] = 0;
  const std::vector<UINT8> before = setup;
  boot::DetectHttpBootOption(setup);
  for (size_t i = 0; i < setup.size(); ++i) FuzzCheck(i == boot::kSetupHttpBootFound ? setup[i] <= 1 : setup[i] == before[i]);
  for (UINTN i = 0; i < 4; ++i) {
    CHAR16 name[] = u"Boot000X";
    name[7] = static_cast<CHAR16>(u'0' + i);
    rt->SetVariable(name, const_cast<EFI_GUID *>(&kEfiGlobalVariableGuid), 0, 0, nullptr);
  }
  return 0;
}
