// The BMC's replies and the override's own variables, as hostile as they come, through steps 57
// and 85 over a fixed list of options. Input: a byte saying which stored variables there are, each
// of them as {length, bytes}, then the replies the BMC gives in turn as {length, bytes} (completion
// code first); past them the BMC stays silent. Whatever arrives, no option is lost or added, the
// chosen option (priority 0) is one of the list's, or one legacy group, and step 57 keeps every
// BootOrder entry whose Boot#### is there.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/steps.h"
#include "boot/groups/fuzz/fuzz_board.h"
#include "host/board/boot_board.h"
#include "host/platform.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/protocol/ipmi_transport.h"

namespace {

struct Script {
  const uint8_t *data = nullptr;
  size_t size = 0, at = 0;
};
Script gScript;

EFI_STATUS EFIAPI Scripted(EfiDxeIpmiTransport *, UINT8, UINT8, UINT8, UINT8 *, UINT8, UINT8 *response, UINT8 *responseSize) {
  if (gScript.at >= gScript.size) return EFI_TIMEOUT;
  const size_t length = std::min<size_t>(gScript.data[gScript.at], gScript.size - gScript.at - 1);
  std::vector<UINT8> reply(gScript.data + gScript.at + 1, gScript.data + gScript.at + 1 + length);
  gScript.at += 1 + length;
  if (reply.empty()) return EFI_TIMEOUT;
  if (reply[0] == 0x7F || reply[0] >= 0xBF) {
    response[0] = reply[0];
    *responseSize = 1;
    return EFI_DEVICE_ERROR;
  }
  if (reply.size() > *responseSize) return EFI_BUFFER_TOO_SMALL;
  std::memcpy(response, reply.data(), reply.size());
  *responseSize = static_cast<UINT8>(reply.size());
  return EFI_SUCCESS;
}

struct Rig : FuzzBoard {
  Rig() : FuzzBoard(host::BootBoardOptions{}) {}
  EfiDxeIpmiTransport transport{kEfiDxeIpmiTransportRevision, Scripted, nullptr, nullptr};
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<UINT8> Body(const std::vector<UINT8> &path) { return host::BootBoard::LoadOption(1, u"x", path); }

void Add(UINT16 number, const std::vector<UINT8> &path, bool header = false) {
  boot::BootOption *o = boot::NewBootOption(boot::State().bootOptions);
  Check(o != nullptr);
  o->BootOptionNumber = number;
  o->Priority = 256u * (number + 1);
  o->FilePathList = static_cast<UINT8 *>(AllocateCopyPool(path.size(), path.data()));
  o->FilePathListLength = path.size();
  o->GroupHeader = header ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Rig rig;
  EFI_RUNTIME_SERVICES *rt = rig.platform->RuntimeServices();
  const std::vector<UINT8> esp = host::BootBoard::EspPath(), pxe = rig.board->Nic()->BootPath(0);
  const std::vector<UINT8> bbs = {5, 1, 9, 0, 2, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0};
  const std::vector<UINT16> defaults = {1, 2, 3, 4};
  for (UINT16 n : defaults) {
    CHAR16 name[16];
    boot::BootVariableName(n, name);
    const std::vector<UINT8> body = Body(n == 2 ? pxe : esp);
    rt->SetVariable(name, &kEfiGlobalVariableGuid, 7, body.size(), body.data());
  }
  struct Stored {
    const CHAR16 *name;
    const EFI_GUID *guid;
  };
  const Stored stored[] = {{u"IpmiBootFlags", &kIpmiBootOverrideGuid},     {u"IpmiMatchBootOptionData", &kIpmiBootOverrideGuid},
                           {u"BootOrderBeforeIpmiBoot", &kIpmiBootOverrideGuid}, {u"IpmiLegacyDevOrder", &kIpmiBootOverrideGuid},
                           {u"LegacyDevOrder", &kLegacyDevOrderGuid},        {u"BootOrder", &kEfiGlobalVariableGuid}};
  for (const Stored &v : stored) rt->SetVariable(v.name, v.guid, 0, 0, nullptr);
  size_t at = 0;
  const UINT8 present = size > 0 ? data[at++] : 0;
  for (size_t i = 0; i < sizeof(stored) / sizeof(stored[0]); ++i) {
    if ((present & (1u << i)) == 0 || at >= size) continue;
    const size_t length = std::min<size_t>(data[at], size - at - 1);
    std::vector<UINT8> bytes(data + at + 1, data + at + 1 + length);
    at += 1 + length;
    rt->SetVariable(stored[i].name, stored[i].guid, i == 5 ? 7 : 3, bytes.size(), bytes.empty() ? nullptr : bytes.data());
  }
  gScript = {data, size, at};

  // What BootOrder held, by the options whose Boot#### is there.
  std::vector<UINT16> before;
  UINT16 *order = nullptr;
  UINTN count = 0;
  if (boot::ReadBootOrder(&order, &count) == EFI_SUCCESS)
    for (UINTN i = 0; i < count; ++i)
      if (order[i] >= 1 && order[i] <= 4) before.push_back(order[i]);
  FreePool(order);
  boot::RestoreIpmiBootOverride();
  if (boot::ReadBootOrder(&order, &count) == EFI_SUCCESS) {
    for (UINT16 n : before) {
      bool kept = false;
      for (UINTN i = 0; i < count; ++i) kept = kept || order[i] == n;
      Check(kept);
    }
    FreePool(order);
  } else {
    Check(before.empty());
  }

  boot::ResetState();
  boot::BootManager &s = boot::State();
  s.ipmiTransport = &rig.transport;
  Add(1, esp);
  Add(2, pxe);
  Add(3, esp);
  Add(5, bbs, true);
  Add(5, bbs);
  const UINTN options = s.bootOptions.Count;
  boot::ProcessIpmiBootFlags();
  Check(s.bootOptions.Count == options);
  UINT16 chosen = 0xFFFF;
  for (const boot::BootOption *o = s.bootOptions.First; o != nullptr; o = o->Next) {
    if (o->Priority != 0) continue;
    Check(chosen == 0xFFFF || chosen == o->BootOptionNumber);
    chosen = o->BootOptionNumber;
  }
  boot::FreeBootOptionList(s.bootOptions);
  boot::ResetState();
  return 0;
}
