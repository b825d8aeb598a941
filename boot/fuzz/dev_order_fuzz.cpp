// The fixed boot order's device-order records as the loader fix-ups rewrite them: when the boot
// manager's own option copies an operating system's option, the copy goes and every UefiDevOrder
// entry that named it names the operating system's option instead. The board (built once) has a
// SATA disk whose ESP holds shim and GRUB; the input gives:
//   flags (bit 0: the copy comes first in BootOrder, bit 1: the operating system's option carries
//   arguments), the copy's and the option's numbers (u16 each), UefiDevOrder (u16 length, bytes),
//   then more Boot#### bodies ({u16 number, u16 length, bytes}), each put into BootOrder too.
// UefiDevOrder keeps its size and attributes, and differs only in entries that named the copy and
// now name the option; BootOrder names only options that are still stored.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "boot/boot_manager.h"
#include "boot/boot_option_list.h"
#include "boot/boot_options.h"
#include "boot/steps.h"
#include "host/board/boot_board.h"
#include "host/disk/device_paths.h"
#include "host/pe/pe_writer.h"
#include "host/platform.h"
#include "lib/uefi_lib.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "support/support.h"
#include "uefi/variable.h"

namespace {

using Bytes = std::vector<UINT8>;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Board {
  std::unique_ptr<host::BootBoard> board;
  std::unique_ptr<host::HostPlatform> platform;
  Bytes path;  // HD(ESP)/File(shim), as the boot manager makes its options
  Board() {
    host::BootBoardOptions options;
    options.postManager = false;
    options.espLoader = false;
    options.bootDevices = false;
    board = std::make_unique<host::BootBoard>(std::move(options));
    host::HostPlatformOptions platformOptions;
    platformOptions.board = [this](host::HostPlatform &p) { board->Attach(p); };
    platform = std::make_unique<host::HostPlatform>(platformOptions);
    const EFI_HANDLE image = platform->CreateTestImage("BootManagerDxe");
    platform->Memory().SetOwner(image);
    if (PlatformLibInit(image, platform->SystemTable()) != EFI_SUCCESS || StatusCodeLibInit() != EFI_SUCCESS) std::abort();
    support::ResetState();
    boot::ResetState();
    boot::State().imageHandle = image;
    for (const char16_t *f : {u"\\EFI\\ubuntu\\shimx64.efi", u"\\EFI\\ubuntu\\grubx64.efi"}) board->Esp()->AddFile(f, host::pe::BuildHostProgramPe(""));
    const Bytes nodes = host::DevicePathNodesOf(host::BootBoard::EspPath());
    const Bytes hd(nodes.end() - 42, nodes.end());
    path = host::DevicePathBuilder().Node(hd[0], hd[1], {hd.begin() + 4, hd.end()}).File(u"\\EFI\\ubuntu\\shimx64.efi").Build();
  }
};

EFI_STATUS Set(const CHAR16 *name, const EFI_GUID &guid, const Bytes &data) {
  return gRT->SetVariable(name, &guid, 7, data.size(), data.empty() ? nullptr : data.data());
}

std::optional<Bytes> Get(const CHAR16 *name, const EFI_GUID &guid, UINT32 *attributes = nullptr) {
  UINTN size = 0;
  if (gRT->GetVariable(name, &guid, attributes, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return std::nullopt;
  Bytes out(size);
  if (gRT->GetVariable(name, &guid, attributes, &size, out.data()) != EFI_SUCCESS) return std::nullopt;
  return out;
}

// Every variable goes, so each input starts from an empty store.
void ClearVariables() {
  for (;;) {
    CHAR16 name[512] = {};
    EFI_GUID guid{};
    UINTN size = sizeof name;
    if (gRT->GetNextVariableName(&size, name, &guid) != EFI_SUCCESS) return;
    gRT->SetVariable(name, &guid, 0, 0, nullptr);
  }
}

Bytes Option(UINT16 number) {
  CHAR16 name[16];
  boot::BootVariableName(number, name);
  return Get(name, kEfiGlobalVariableGuid).value_or(Bytes{});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Board b;
  if (size < 7 || size > 0x4000) return 0;
  ClearVariables();
  const UINT8 flags = data[0];
  UINT16 mine, theirs, orderLength;
  std::memcpy(&mine, data + 1, 2);
  std::memcpy(&theirs, data + 3, 2);
  std::memcpy(&orderLength, data + 5, 2);
  if (mine == theirs || orderLength > size - 7) return 0;
  const Bytes devOrder(data + 7, data + 7 + orderLength);
  std::vector<UINT16> order = (flags & 1) ? std::vector<UINT16>{mine, theirs} : std::vector<UINT16>{theirs, mine};

  const UINT32 tag = boot::kTagBootManagerOption;
  const Bytes tagBytes(reinterpret_cast<const UINT8 *>(&tag), reinterpret_cast<const UINT8 *>(&tag) + 4);
  CHAR16 name[16];
  boot::BootVariableName(mine, name);
  Check(Set(name, kEfiGlobalVariableGuid, host::BootBoard::LoadOption(1, u"ubuntu", b.path, tagBytes)) == EFI_SUCCESS);
  boot::BootVariableName(theirs, name);
  Check(Set(name, kEfiGlobalVariableGuid, host::BootBoard::LoadOption(1, u"ubuntu", b.path, (flags & 2) ? Bytes{'-', 'v', 0, 0} : Bytes{})) == EFI_SUCCESS);
  std::set<UINT16> extra;
  for (size_t at = 7 + orderLength; size - at >= 4;) {
    UINT16 number, length;
    std::memcpy(&number, data + at, 2);
    std::memcpy(&length, data + at + 2, 2);
    at += 4;
    const size_t take = length < size - at ? length : size - at;
    if (number != mine && number != theirs) {
      boot::BootVariableName(number, name);
      Set(name, kEfiGlobalVariableGuid, Bytes(data + at, data + at + take));
      if (extra.insert(number).second) order.push_back(number);
    }
    at += take;
  }
  Bytes orderBytes(order.size() * 2);
  std::memcpy(orderBytes.data(), order.data(), orderBytes.size());
  Check(Set(u"BootOrder", kEfiGlobalVariableGuid, orderBytes) == EFI_SUCCESS);
  const bool haveDevOrder = !devOrder.empty() && Set(u"UefiDevOrder", kFixedBootOrderGuid, devOrder) == EFI_SUCCESS;

  Check(boot::FixUpLoaderOptions() == EFI_SUCCESS);

  // The copy went, and the operating system's option stayed.
  Check(Option(mine).empty() && !Option(theirs).empty());
  UINT32 attributes = 0;
  const std::optional<Bytes> after = Get(u"UefiDevOrder", kFixedBootOrderGuid, &attributes);
  Check(after.has_value() == haveDevOrder);
  if (haveDevOrder) {
    Check(after->size() == devOrder.size() && attributes == 7);
    // Only entries that named the copy changed, and they name the option now: a changed byte is
    // one of the two low bytes of such an entry, and the entry's high half is as it was.
    auto u16At = [](const Bytes &v, size_t at) { return UINT16(v[at] | v[at + 1] << 8); };
    auto renamed = [&](size_t at) {
      return at + 4 <= devOrder.size() && u16At(devOrder, at) == mine && u16At(*after, at) == theirs && u16At(devOrder, at + 2) == u16At(*after, at + 2);
    };
    for (size_t i = 0; i < devOrder.size(); ++i)
      if ((*after)[i] != devOrder[i]) Check(renamed(i) || (i > 0 && renamed(i - 1)));
  }
  const std::optional<Bytes> finalOrder = Get(u"BootOrder", kEfiGlobalVariableGuid);
  Check(finalOrder.has_value() && finalOrder->size() % 2 == 0);
  for (size_t i = 0; i < finalOrder->size(); i += 2) {
    UINT16 number;
    std::memcpy(&number, finalOrder->data() + i, 2);
    Check(number != mine && !Option(number).empty());
  }
  return 0;
}
