// Keeping BootOrder honest and the network-boot choices of the setup page: step 60 puts back every
// Boot#### that a BootOrder rewritten outside the boot manager dropped, step 91 applies the
// one-time boot list (HvxHookBootOption) or the network priority list of Setup and leaves two
// status bytes in Setup. Step 104 (the shadow's save) is the shadow library's.
//
// BootOrder, Boot####, HvxHookBootOption and Setup are the operating system's to write: each is
// read through the bounded readers, the Setup list is cut at its 20 places, and a body that does
// not hold together is passed over.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/board_groups.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/groups/hvx_boot_order.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/pcd.h"

namespace boot {

namespace {

// Longest variable name the walk takes, in bytes.
constexpr UINTN kMaxVariableNameBytes = 1024;

bool IsHexDigit(CHAR16 c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }
UINT16 HexValue(const CHAR16 *digits) {
  UINT16 value = 0;
  for (UINTN i = 0; i < 4; ++i) {
    const CHAR16 c = digits[i];
    value = static_cast<UINT16>(value * 16 + (c <= u'9' ? c - u'0' : (c | 0x20) - u'a' + 10));
  }
  return value;
}

// Marks the number of every Boot#### under the global vendor (digits of either case, as the one
// reader of Boot#### takes them). One walk of the names instead of 65536 lookups.
bool CollectBootNumbers(UINT8 *bits) {
  UINTN capacity = 64;
  PoolPtr<CHAR16> name(static_cast<CHAR16 *>(AllocateZeroPool(capacity)));
  if (!name) return false;
  EFI_GUID guid{};
  for (;;) {
    UINTN size = capacity;
    EFI_STATUS status = gRT->GetNextVariableName(&size, name.Get(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      if (size <= capacity || size > kMaxVariableNameBytes) return false;
      PoolPtr<CHAR16> larger(static_cast<CHAR16 *>(AllocateZeroPool(size)));
      if (!larger) return false;
      CopyMem(larger.Get(), name.Get(), capacity);
      name = std::move(larger);
      capacity = size;
      continue;
    }
    if (status == EFI_NOT_FOUND) return true;
    if (EFI_ERROR(status)) return false;
    const CHAR16 *n = name.Get();
    if (!CompareGuid(&guid, &kEfiGlobalVariableGuid) || size < 18 || StrnCmp(n, u"Boot", 4) != 0) continue;
    if (IsHexDigit(n[4]) && IsHexDigit(n[5]) && IsHexDigit(n[6]) && IsHexDigit(n[7]) && n[8] == 0) {
      const UINT16 number = HexValue(n + 4);
      bits[number / 8] = static_cast<UINT8>(bits[number / 8] | 1u << (number % 8));
    }
  }
}

// The count of the platform-configuration values that are set: neither 0 nor all ones.
UINT8 CountPlatformValues() {
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kPcdProtocolGuid, nullptr, &interface)) || interface == nullptr) return 0;
  auto *pcd = static_cast<PCD_PROTOCOL *>(interface);
  UINT8 count = 0;
  for (UINTN token = kPlatformValueFirstToken; token <= kPlatformValueLastToken; ++token) {
    const UINT32 value = pcd->Get32(token);
    if (value != 0 && value != 0xFFFFFFFF) ++count;
  }
  return count;
}

// The network group's record in UefiDevOrder: the option's enabled entry and the one at position
// j change places.
void ExchangeUefiDevOrderEntry(UINT16 number, UINT32 type, UINTN position) {
  UINT8 *bytes = nullptr;
  UINTN size = 0;
  UINT32 attributes = 0;
  if (EFI_ERROR(ReadFboVariable(u"UefiDevOrder", &bytes, &size, &attributes))) return;
  PoolPtr<UINT8> order(bytes);
  OrderRecord record;
  if (!AreWellFormedRecords({bytes, size}, OrderFormat::UefiDevOrder) || !FindOrderRecord({bytes, size}, OrderFormat::UefiDevOrder, type, record)) return;
  if (position >= record.count) return;
  for (UINTN i = 0; i < record.count; ++i) {
    if (record.Entry(i) != number) continue;
    if (i == position) return;
    UINT8 *entries = bytes + record.offset + 6;
    const UINT32 other = ReadUnaligned32(entries + 4 * position);
    WriteUnaligned32(entries + 4 * position, number);
    WriteUnaligned32(entries + 4 * i, other);
    if (!EFI_ERROR(WriteFboVariable(u"UefiDevOrder", bytes, size, attributes))) WriteFboVariable(u"OriUefiDevOrder", bytes, size, attributes);
    return;
  }
}

}  // namespace

EFI_STATUS AppendOrphanBootOptions() {
  BOOLEAN changed = FALSE;
  if (EFI_ERROR(CompareHvxBootOrder(&changed)) || !changed) return EFI_SUCCESS;
  UINT16 *entries = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(ReadBootOrder(&entries, &count))) return EFI_NOT_FOUND;
  PoolPtr<UINT16> order(entries);
  PoolPtr<UINT8> present(static_cast<UINT8 *>(AllocateZeroPool(0x10000 / 8)));
  if (!present || !CollectBootNumbers(present.Get())) return EFI_OUT_OF_RESOURCES;
  for (UINTN i = 0; i < count; ++i) {
    const UINT16 listed = ReadUnaligned16(order.Get() + i);
    present.Get()[listed / 8] = static_cast<UINT8>(present.Get()[listed / 8] & ~(1u << (listed % 8)));
  }
  UINT16 orphans[kMaxOrphans];
  UINTN found = 0;
  for (UINT32 number = 0; number <= 0xFFFF && found < kMaxOrphans; ++number)
    if ((present.Get()[number / 8] & (1u << (number % 8))) != 0) orphans[found++] = static_cast<UINT16>(number);
  if (found == 0) return EFI_SUCCESS;
  PoolPtr<UINT16> rebuilt(static_cast<UINT16 *>(AllocatePool((count + found) * sizeof(UINT16))));
  if (!rebuilt) return EFI_OUT_OF_RESOURCES;
  CopyMem(rebuilt.Get(), order.Get(), count * sizeof(UINT16));
  CopyMem(rebuilt.Get() + count, orphans, found * sizeof(UINT16));
  return WriteGlobalVariable(u"BootOrder", rebuilt.Get(), (count + found) * sizeof(UINT16));
}

void DetectHttpBootOption(std::span<UINT8> setup) {
  if (setup.size() <= kSetupHttpBootFound) return;
  UINT16 *entries = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(ReadBootOrder(&entries, &count))) return;
  PoolPtr<UINT16> order(entries);
  for (UINTN i = 0; i < count; ++i) {
    UINT8 *body = nullptr;
    UINTN size = 0;
    CHAR16 name[16];
    if (EFI_ERROR(ReadBootVariable(ReadUnaligned16(order.Get() + i), &body, &size, name))) continue;
    PoolPtr<UINT8> owned(body);
    LoadOptionView view;
    if (EFI_ERROR(ReadLoadOption({body, size}, view))) continue;
    PathListWalker paths({reinterpret_cast<const UINT8 *>(view.filePath), view.filePathListLength});
    Bytes path;
    while (paths.Next(path)) {
      InstanceWalker instances(path);
      Bytes instance;
      while (instances.Next(instance)) {
        PathNode uri;
        if (!FindNode(instance, uri, [](const PathNode &node) { return IsUriNode(node); })) continue;
        // The first URI node decides; an empty one names no address.
        const UINTN header = sizeof(EFI_DEVICE_PATH_PROTOCOL);
        if (uri.Length() > header && (uri.Data()[header] == 'H' || uri.Data()[header] == 'h')) setup[kSetupHttpBootFound] = 1;
        return;
      }
    }
  }
}

EFI_STATUS ApplyHookBootOptions() {
  UINTN size = 0;
  if (gRT->GetVariable(u"HvxHookBootOption", &kHvxHookBootOptionGuid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_NOT_FOUND;
  void *buffer = nullptr;
  size = 0;
  const EFI_STATUS status = support::ReadVariableAlloc(u"HvxHookBootOption", &kHvxHookBootOptionGuid, nullptr, &size, &buffer);
  PoolPtr<UINT8> list(static_cast<UINT8 *>(buffer));
  if (EFI_ERROR(status)) return status;
  const UINTN count = size / sizeof(UINT16);
  // The listed places by number; without memory for them, the list is walked for each option.
  NumberPlaces places;
  const bool indexed = places.Reserve(count);
  if (indexed) {
    for (UINTN i = 0; i < count; ++i) places.Add(ReadUnaligned16(list.Get() + 2 * i), static_cast<UINT32>(i));
    places.Sort();
  }
  for (BootOption *option = State().bootOptions.First; option != nullptr; option = option->Next) {
    if (option->GroupHeader != 0 || option->BootOptionNumber == kUnnumbered) continue;
    // Each listed place is used once: an option listed twice takes its first place.
    UINTN i = 0;
    if (indexed) {
      UINT32 place = 0;
      if (!places.TakeFirst(option->BootOptionNumber, &place)) continue;
      i = place;
    } else {
      while (i < count && ReadUnaligned16(list.Get() + 2 * i) != option->BootOptionNumber) ++i;
      if (i == count) continue;
    }
    option->FboTag = 0;
    option->Attributes = (option->Attributes & ~kLoadOptionHidden) | kLoadOptionActive;
    option->Priority = static_cast<UINT32>(i);
    WriteUnaligned16(list.Get() + 2 * i, kUnnumbered);
  }
  gRT->SetVariable(u"HvxHookBootOption", &kHvxHookBootOptionGuid, 0, 0, nullptr);
  return EFI_SUCCESS;
}

EFI_STATUS ApplyNetworkBootPriorities(std::span<const UINT16> listed) {
  if (listed.empty()) return EFI_SUCCESS;
  BootOption *network[kNetworkListMax];
  UINT32 priorities[kNetworkListMax];
  UINTN collected = 0;
  for (BootOption *option = State().bootOptions.First; option != nullptr && collected < kNetworkListMax; option = option->Next)
    if (option->GroupHeader == 0 && !IsLegacyOption(*option) && ClassifyUefiBootDevice(*option) == kFboUefiNetwork) {
      network[collected] = option;
      priorities[collected++] = option->Priority;
    }
  if (collected == 0) return EFI_NOT_FOUND;
  for (UINTN i = 1; i < collected; ++i)
    for (UINTN j = i; j > 0 && priorities[j - 1] > priorities[j]; --j) {
      const UINT32 t = priorities[j];
      priorities[j] = priorities[j - 1];
      priorities[j - 1] = t;
    }
  bool taken[kNetworkListMax] = {};
  bool listedOption[kNetworkListMax] = {};
  UINTN late[kNetworkListMax];
  UINTN lateCount = 0;
  const UINTN places = listed.size() < kNetworkListMax ? listed.size() : kNetworkListMax;
  for (UINTN j = 0; j < places; ++j) {
    UINTN found = collected;
    for (UINTN i = 0; i < collected && found == collected; ++i)
      if (!listedOption[i] && network[i]->BootOptionNumber == listed[j]) found = i;
    // A listed number without a network option uses up its place.
    if (found == collected) continue;
    listedOption[found] = true;
    if (j < collected) {
      network[found]->Priority = priorities[j];
      taken[j] = true;
    } else {
      late[lateCount++] = found;
    }
    ExchangeUefiDevOrderEntry(network[found]->BootOptionNumber, kFboUefiNetwork, j);
  }
  // A listed option past the places with a priority keeps its own, unless a listed option took
  // that one; then the first left.
  for (UINTN l = 0; l < lateCount; ++l) {
    BootOption *option = network[late[l]];
    UINTN pick = collected;
    for (UINTN x = 0; x < collected && pick == collected; ++x)
      if (!taken[x] && priorities[x] == option->Priority) pick = x;
    for (UINTN x = 0; x < collected && pick == collected; ++x)
      if (!taken[x]) pick = x;
    if (pick == collected) continue;
    option->Priority = priorities[pick];
    taken[pick] = true;
  }
  // The options not listed take the priorities left, in list order: none shares one.
  UINTN next = 0;
  for (UINTN i = 0; i < collected; ++i) {
    if (listedOption[i]) continue;
    while (next < collected && taken[next]) ++next;
    if (next == collected) break;
    network[i]->Priority = priorities[next];
    taken[next] = true;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ApplySetupBootHooks() {
  void *buffer = nullptr;
  UINTN size = 0;
  UINT32 attributes = 0;
  EFI_STATUS status = support::ReadVariableAlloc(u"Setup", &kSetupVariableGuid, &attributes, &size, &buffer);
  PoolPtr<UINT8> setup(static_cast<UINT8 *>(buffer));
  if (EFI_ERROR(status) || size != kSetupVariableSize) return EFI_NOT_FOUND;
  const std::span<UINT8> bytes(setup.Get(), size);
  const UINT8 before[2] = {bytes[kSetupPlatformValueCount], bytes[kSetupHttpBootFound]};
  bytes[kSetupPlatformValueCount] = CountPlatformValues();
  DetectHttpBootOption(bytes);
  if (bytes[kSetupHttpProvisionMode] == 1) {
    UINT16 listed[kNetworkListMax];
    const UINTN count = bytes[kSetupNetworkListCount] < kNetworkListMax ? bytes[kSetupNetworkListCount] : kNetworkListMax;
    for (UINTN i = 0; i < count; ++i) listed[i] = ReadUnaligned16(bytes.data() + kSetupNetworkList + 2 * i);
    ApplyNetworkBootPriorities({listed, count});
  } else if (bytes[kSetupHttpProvisionMode] == 2) {
    ApplyHookBootOptions();
  }
  // Written only when a byte changed: Setup is large, and the flash keeps every write.
  if (bytes[kSetupPlatformValueCount] == before[0] && bytes[kSetupHttpBootFound] == before[1]) return EFI_SUCCESS;
  return gRT->SetVariable(u"Setup", &kSetupVariableGuid, attributes, size, setup.Get());
}

}  // namespace boot
