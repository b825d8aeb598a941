// The BMC's writes through both out-of-band hook instances, over names (the known ones and any
// other), vendors and data, against a stored set of boot variables. Input: records of {UINT8
// selector, UINT8 name length, name bytes, UINT16 data length, data}; selector bit 0 picks the
// hook, bits 1-2 the vendor, bit 3 a name from the known list (by its first byte) or the bytes as
// CHAR16. Whatever is written, the options stay valid load options, BootOrder whole UINT16s,
// FixedBootPriorities' lists priority orders and the device orders records that hold together.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/board_groups.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/groups/fuzz/fuzz_board.h"
#include "host/board/boot_board.h"
#include "host/disk/device_paths.h"
#include "lib/memory_lib.h"
#include "support/support.h"
#include "uefi/board_variables.h"

namespace {


// Neither hook handles this vendor: each returns EFI_SUCCESS for it before it looks at the data,
// so nothing may be written.
const EFI_GUID kOther = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
// Exactly four entries, since two selector bits index the table without a range check.
const EFI_GUID *const kVendors[] = {&kEfiGlobalVariableGuid, &kFixedBootOrderGuid, &kHvxBootGroupGuid, &kOther};
// The last entries probe name parsing. A bare "HvxGroupOrder" has no digits and reads as group 0,
// "HvxGroupOrder7" as group 7, and "HvxGroupOrder0000FFFFFFFF" runs past 0xFFFF and finds no row.
// "Boot" and "BootCurrent" are refused outright.
const char16_t *const kNames[] = {u"Boot0001", u"Boot0002", u"BootOrder", u"BootNext", u"BootCurrent", u"UefiDevOrder",
                                  u"HvxGroupPriorities", u"HvxGroupOrder0000", u"HvxGroupOrder0004", u"HvxGroupOrder7", u"HvxGroupOrder",
                                  u"Boot", u"HvxGroupOrder0000FFFFFFFF"};

// Low byte first, as the variables store it: {1, 2} becomes 01 00 02 00.
std::vector<UINT8> Le16(std::initializer_list<UINT16> values) {
  std::vector<UINT8> out;
  for (UINT16 v : values) out.insert(out.end(), {static_cast<UINT8>(v), static_cast<UINT8>(v >> 8)});
  return out;
}
// Builds each record as a UINT32 type, a UINT16 length and UINT32 entries, all little-endian. The
// length counts itself and the entries but not the type: two entries give 2 + 4 * 2 = 10, and the
// record takes 14 bytes.
std::vector<UINT8> UefiOrder(std::initializer_list<std::pair<UINT32, std::vector<UINT32>>> records) {
  std::vector<UINT8> out;
  for (const auto &[type, entries] : records) {
    const UINT16 length = static_cast<UINT16>(2 + 4 * entries.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<UINT8>(type >> (8 * i)));
    out.insert(out.end(), {static_cast<UINT8>(length), static_cast<UINT8>(length >> 8)});
    for (UINT32 e : entries)
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<UINT8>(e >> (8 * i)));
  }
  return out;
}
// The mode byte, then three lists of 16, 16 and 32 UINT16 places. The first 8, 9 and 17 places
// name each row of their map once, in order, and the others hold 0x00FF. That makes 1 + 2 * 64 =
// 129 bytes.
std::vector<UINT8> Priorities(UINT8 mode) {
  std::vector<UINT8> out = {mode};
  for (UINTN n : {8u, 9u, 17u}) {
    const UINTN capacity = n == 17 ? 32 : 16;
    for (UINTN i = 0; i < capacity; ++i) out.insert(out.end(), {static_cast<UINT8>(i < n ? i : 0xFF), 0});
  }
  return out;
}

// On failure `out` keeps its earlier contents, so callers must test the result before they look at
// the bytes.
bool Readable(const CHAR16 *name, const EFI_GUID &guid, std::vector<UINT8> &out) {
  void *buffer = nullptr;
  UINTN size = 0;
  if (support::ReadVariableAlloc(name, &guid, nullptr, &size, &buffer) != EFI_SUCCESS) return false;
  out.assign(static_cast<UINT8 *>(buffer), static_cast<UINT8 *>(buffer) + size);
  FreePool(buffer);
  return true;
}

}  // namespace

// The board and its variables outlive a call, so every variable checked at the end is first put
// back to a known value. Otherwise a failure could depend on earlier inputs and not be
// reproducible from its own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzBoard rig{host::BootBoardOptions{}};
  EFI_RUNTIME_SERVICES *rt = rig.platform->RuntimeServices();
  const std::vector<UINT8> esp = host::DevicePathBuilder().Append(host::BootBoard::EspPath()).File(u"\\EFI\\a.efi").Build();
  const std::vector<UINT8> body = host::BootBoard::LoadOption(1, u"disk", esp);
  // Deletes before it writes, so neither the attributes nor the contents of an earlier run
  // survive. An empty value leaves the variable absent, which is how BootNext starts.
  auto set = [rt](const CHAR16 *name, const EFI_GUID &guid, std::vector<UINT8> value) {
    rt->SetVariable(const_cast<CHAR16 *>(name), const_cast<EFI_GUID *>(&guid), 0, 0, nullptr);
    if (!value.empty()) rt->SetVariable(const_cast<CHAR16 *>(name), const_cast<EFI_GUID *>(&guid), 7, value.size(), value.data());
  };
  set(u"Boot0001", kEfiGlobalVariableGuid, body);
  set(u"Boot0002", kEfiGlobalVariableGuid, host::BootBoard::LoadOption(1, u"net", esp));
  set(u"BootOrder", kEfiGlobalVariableGuid, Le16({1, 2}));
  set(u"BootNext", kEfiGlobalVariableGuid, {});
  set(u"FixedBootPriorities", kFixedBootOrderGuid, Priorities(size > 0 ? data[0] % 3 : 1));
  // Records with one, two and two entries, 10 + 14 + 14 = 38 bytes. 0xFF000003 is option 3 with
  // the high byte of a disabled entry, so reordering meets both kinds.
  const std::vector<UINT8> order = UefiOrder({{0x16, {1}}, {0x1E, {2, 0xFF000003}}, {0x23, {4, 5}}});
  set(u"UefiDevOrder", kFixedBootOrderGuid, order);
  set(u"OriUefiDevOrder", kFixedBootOrderGuid, order);
  set(u"FboLegacyDevOrder", kFixedBootOrderGuid, {2, 0, 0, 0, 8, 0, 0, 0, 1, 0, 2, 0xFF});

  // Byte 0 has already picked the boot mode. The condition keeps `size - at - 2` from wrapping
  // below, and each round consumes at least two bytes, so the loop ends.
  for (size_t at = 1; at + 2 <= size;) {
    const UINT8 selector = data[at];
    const size_t nameLength = std::min<size_t>(data[at + 1], size - at - 2);
    const UINT8 *nameBytes = data + at + 2;
    at += 2 + nameLength;
    std::vector<CHAR16> name;
    // With no name bytes there is nothing to choose by, so the name stays empty even when bit 3 is
    // set.
    if ((selector & 8) != 0 && nameLength > 0) {
      const char16_t *known = kNames[nameBytes[0] % (sizeof(kNames) / sizeof(kNames[0]))];
      for (; *known != 0; ++known) name.push_back(*known);
    } else {
      // An odd last byte is dropped: five bytes give two characters. A zero character may end the
      // name early.
      for (size_t i = 0; i + 1 < nameLength; i += 2) name.push_back(static_cast<CHAR16>(nameBytes[i] | nameBytes[i + 1] << 8));
    }
    // The hooks get no name length and read up to the NUL.
    name.push_back(0);
    size_t length = 0;
    // With fewer than two bytes left the data is empty, and the hook is still called once before
    // the loop ends.
    if (at + 2 <= size) {
      length = std::min<size_t>(data[at] | data[at + 1] << 8, size - at - 2);
      at += 2;
    }
    std::vector<UINT8> value(data + at, data + at + length);
    at += length;
    // Vendor and hook are chosen independently, so each hook also sees the other's vendor.
    EFI_GUID vendor = *kVendors[(selector >> 1) & 3];
    auto *hook = (selector & 1) != 0 ? boot::OobGroupVariableHandler : boot::OobBootVariableHandler;
    // The status is ignored because refusal is a valid answer; only what is left in the variables
    // counts.
    hook(nullptr, name.data(), &vendor, value.empty() ? nullptr : value.data(), value.size());
  }

  std::vector<UINT8> bytes;
  for (const CHAR16 *option : {u"Boot0001", u"Boot0002"}) {
    FuzzCheck(Readable(option, kEfiGlobalVariableGuid, bytes));
    FuzzCheck(boot::IsValidLoadOption(bytes.data(), bytes.size()));
  }
  // Still four bytes, because the hook replaces an existing variable only with a value of the same
  // size.
  FuzzCheck(Readable(u"BootOrder", kEfiGlobalVariableGuid, bytes) && bytes.size() == 4);
  // May be absent: it starts deleted, and only a two-byte write can create it.
  if (Readable(u"BootNext", kEfiGlobalVariableGuid, bytes)) FuzzCheck(bytes.size() == 2);
  boot::FixedBootPriorities priorities;
  FuzzCheck(boot::ReadFixedBootPriorities(priorities) == EFI_SUCCESS);
  for (boot::FboList list : {boot::FboList::Legacy, boot::FboList::Uefi, boot::FboList::Dual}) FuzzCheck(boot::IsWellFormedFboList(priorities, list));
  FuzzCheck(Readable(u"UefiDevOrder", kFixedBootOrderGuid, bytes) && boot::AreWellFormedRecords(bytes, boot::OrderFormat::UefiDevOrder));
  // Checked by itself, not against UefiDevOrder: the group hook writes both, the boot hook only
  // UefiDevOrder, so they may differ.
  FuzzCheck(Readable(u"OriUefiDevOrder", kFixedBootOrderGuid, bytes) && boot::AreWellFormedRecords(bytes, boot::OrderFormat::UefiDevOrder));
  FuzzCheck(Readable(u"FboLegacyDevOrder", kFixedBootOrderGuid, bytes) && boot::AreWellFormedRecords(bytes, boot::OrderFormat::LegacyDevOrder));
  return 0;
}
