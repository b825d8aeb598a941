// Arbitrary bytes as the memory-type HOB's data and the DXE core's table of pages in use, with the
// cap and the boot-services-data counts the rule takes. The HOB reader takes only a whole table
// ended by its marker; the rule's answer holds: a change is reported only when some bin moved and
// the new bins fit the cap, a bin other than boot-services data never shrinks, and a bin in use
// beyond the cap keeps what it had.
#include <cstdint>
#include <cstring>
#include <span>

#include "boot/boot_manager.h"
#include "uefi/hob.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // cap (8), start pages (4), boot-services-data pages now (8), flags (1), HOB length (1), then
  // the HOB's data and the table.
  constexpr size_t kHead = 22;
  if (size < kHead || size > 0x1000) return 0;
  UINT64 cap = 0, now = 0;
  UINT32 start = 0;
  std::memcpy(&cap, data, 8);
  std::memcpy(&start, data + 8, 4);
  std::memcpy(&now, data + 12, 8);
  const bool read = (data[20] & 1) != 0;
  const size_t hobLength = data[21] < size - kHead ? data[21] : size - kHead;
  const std::span<const UINT8> hob(data + kHead, hobLength);
  const std::span<const UINT8> table(data + kHead + hobLength, size - kHead - hobLength);

  boot::MemoryTypeBin bins[kMaxMemoryTypeInformationEntries];
  UINTN count = 0;
  const bool parsed = boot::ParseMemoryTypeBins(hob, bins, &count);
  const UINTN entries = hob.size() / sizeof(EFI_MEMORY_TYPE_INFORMATION);
  if (parsed) {
    Check(hob.size() % sizeof(EFI_MEMORY_TYPE_INFORMATION) == 0 && entries <= kMaxMemoryTypeInformationEntries && count + 1 == entries);
    UINT32 endType = 0;
    std::memcpy(&endType, hob.data() + hob.size() - 8, 4);
    Check(endType == kMemoryTypeInformationEnd);
  }
  if (!parsed) return 0;
  for (UINTN i = 0; i < count; ++i) Check(bins[i].Type < kMemoryTypeInformationEnd);

  boot::ReadCurrentPages(table, {bins, count});
  boot::MemoryTypeBin before[kMaxMemoryTypeInformationEntries];
  std::memcpy(before, bins, sizeof(bins));
  const bool changed = boot::ComputeNextPages({bins, count}, cap, start, read, now);
  UINT64 total = 0;
  bool moved = false;
  for (UINTN i = 0; i < count; ++i) {
    const boot::MemoryTypeBin &b = bins[i];
    Check(b.Type == before[i].Type && b.Previous == before[i].Previous);
    total += b.Next;
    moved = moved || b.Next != b.Previous;
    if (b.Type == EfiBootServicesData) {
      Check(b.Next == b.Previous || (b.Next % 256 == 0 && b.Next <= cap));
      continue;
    }
    Check(b.Next >= b.Previous);
    if (b.Current > cap) Check(b.Next == b.Previous);
    if (b.Next != b.Previous) Check(b.Next <= cap && b.Next >= b.Current);
  }
  Check(changed == (moved && total <= cap));
  return 0;
}
