#include "boot/groups/slot_location.h"

#include "lib/uefi_lib.h"
#include "uefi/protocol/pcd.h"

namespace boot {

namespace {

// The template values the board knows: the four root ports of each of the two port groups, and
// the offset (divided among the dies) that places the group.
struct TemplatePort {
  UINT32 value;
  UINT32 port;
  UINT32 groupBase;
};
inline constexpr TemplatePort kTemplatePorts[] = {
    {0x10000, 0x0009, 0xC000}, {0x10004, 0x000A, 0xC000}, {0x10008, 0x000B, 0xC000}, {0x1000C, 0x000C, 0xC000},
    {0x10020, 0x0009, 0x8000}, {0x10024, 0x000A, 0x8000}, {0x10028, 0x000B, 0x8000}, {0x1002C, 0x000C, 0x8000},
};

}  // namespace

UINT32 TranslateSlotLocation(UINT32 value, UINT8 dieCount) {
  if (value < 0x10000) return value;
  // The die test comes first: with no dies every template value is beyond them, so the offset
  // below never divides by zero.
  if ((value >> 16) > dieCount) return 0;
  for (const TemplatePort &p : kTemplatePorts)
    if (value == p.value) return p.port + p.groupBase / dieCount;
  return 0;
}

UINT32 TranslateSlotLocation(UINT32 value) {
  void *interface = nullptr;
  UINT8 dies = 0;
  if (gBS != nullptr && !EFI_ERROR(gBS->LocateProtocol(&kPcdProtocolGuid, nullptr, &interface)) && interface != nullptr) {
    auto *pcd = static_cast<PCD_PROTOCOL *>(interface);
    if (pcd->Get8 != nullptr) dies = pcd->Get8(kPcdSlotDieCount);
  }
  return TranslateSlotLocation(value, dies);
}

}  // namespace boot
