// Arbitrary bytes as the HOBs after the hand-off header, and as the memory the capsule HOBs name
// (what the operating system left there). Each capsule HOB is pointed into that memory, as
// pre-DXE builds it; the capsules' headers are the input's. Step 106's walk publishes one table
// per GUID that asks for it: every capsule in a table lies whole inside its HOB's range, carries
// the GUID and the flag, and the walk reads nothing outside the list or the ranges.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "boot/boot_manager.h"
#include "host/platform.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/capsule.h"
#include "uefi/hob.h"

namespace {

using Bytes = std::vector<UINT8>;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Start() {
  static host::HostPlatform *platform = [] {
    auto *p = new host::HostPlatform();
    if (PlatformLibInit(p->CreateTestImage("BootManagerDxe"), p->SystemTable()) != EFI_SUCCESS) std::abort();
    return p;
  }();
  (void)platform;
}

struct Range {
  const UINT8 *base;
  UINT64 length;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Start();
  // A length for the HOB part (2 bytes), the HOBs, then the capsules' memory.
  if (size < 2 || size > 0x4000) return 0;
  const size_t wanted = static_cast<size_t>(data[0] | data[1] << 8);
  const size_t hobPart = wanted < size - 2 ? wanted : size - 2;
  std::unique_ptr<UINT8[]> memory(new UINT8[size - 2 - hobPart + 1]);
  const size_t memorySize = size - 2 - hobPart;
  std::memcpy(memory.get(), data + 2 + hobPart, memorySize);

  Bytes list(sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0);
  list.insert(list.end(), data + 2, data + 2 + hobPart);
  // The capsule HOBs as the walk will meet them, pointed into the memory.
  std::vector<Range> ranges;
  for (size_t at = sizeof(EFI_HOB_HANDOFF_INFO_TABLE); list.size() - at >= sizeof(EFI_HOB_GENERIC_HEADER);) {
    EFI_HOB_GENERIC_HEADER h;
    std::memcpy(&h, list.data() + at, sizeof(h));
    if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h.HobLength < sizeof(h) || h.HobLength > list.size() - at) break;
    if (h.HobType == EFI_HOB_TYPE_UEFI_CAPSULE && h.HobLength >= sizeof(EFI_HOB_UEFI_CAPSULE)) {
      EFI_HOB_UEFI_CAPSULE c;
      std::memcpy(&c, list.data() + at, sizeof(c));
      const UINT64 offset = memorySize == 0 ? 0 : c.BaseAddress % memorySize;
      c.BaseAddress = reinterpret_cast<UINTN>(memory.get() + offset);
      c.Length = memorySize == 0 ? 0 : c.Length % (memorySize - offset + 1);
      std::memcpy(list.data() + at, &c, sizeof(c));
      ranges.push_back({memory.get() + offset, c.Length});
    }
    at += h.HobLength;
  }
  const UINT8 end[8] = {0xFF, 0xFF, 8, 0, 0, 0, 0, 0};
  const size_t endAt = list.size();
  list.insert(list.end(), end, end + 8);
  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(phit), 0};
  phit.EfiEndOfHobList = reinterpret_cast<UINTN>(list.data() + endAt);
  std::memcpy(list.data(), &phit, sizeof(phit));
  const std::span<const UINT8> bytes = support::HobListBytes(list.data());
  Check(bytes.size() == list.size());

  std::vector<EFI_GUID> before;
  for (UINTN i = 0; i < gST->NumberOfTableEntries; ++i) before.push_back(gST->ConfigurationTable[i].VendorGuid);
  auto known = [&before](const EFI_GUID &guid) {
    for (const EFI_GUID &g : before)
      if (g == guid) return true;
    return false;
  };
  const EFI_STATUS status = boot::InstallCapsuleTables(bytes);
  Check(status == EFI_SUCCESS || status == EFI_NOT_FOUND);
  std::vector<EFI_GUID> added;
  for (UINTN i = 0; i < gST->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE &t = gST->ConfigurationTable[i];
    if (known(t.VendorGuid)) continue;
    added.push_back(t.VendorGuid);
    const auto *table = static_cast<const EFI_CAPSULE_TABLE *>(t.VendorTable);
    Check(table->CapsuleArrayNumber >= 1);
    for (UINT32 k = 0; k < table->CapsuleArrayNumber; ++k) {
      const auto *capsule = static_cast<const UINT8 *>((&table->CapsulePtr[0])[k]);
      bool inside = false;
      for (const Range &r : ranges) {
        if (capsule != r.base || r.length < sizeof(EFI_CAPSULE_HEADER)) continue;
        EFI_CAPSULE_HEADER h;
        std::memcpy(&h, capsule, sizeof(h));
        inside = h.CapsuleGuid == t.VendorGuid && (h.Flags & CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE) != 0 && h.HeaderSize >= sizeof(h) &&
                 h.HeaderSize <= h.CapsuleImageSize && h.CapsuleImageSize <= r.length;
        if (inside) break;
      }
      Check(inside);
    }
  }
  Check((status == EFI_SUCCESS) == !added.empty());
  for (const EFI_GUID &guid : added) {
    void *table = support::FindConfigurationTable(gST, &guid);
    gBS->InstallConfigurationTable(&guid, nullptr);
    FreePool(table);
  }
  return 0;
}
