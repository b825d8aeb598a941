/*
 * Tracks the type and owner of address ranges in two maps, one for memory and one for I/O, keyed
 * by segment start. The segments cover the whole address space without gaps: what nobody has added
 * is a segment of type NonExistent. A change checks or finds its range, carves it out so that its
 * edges fall on segment borders, tests the segments, updates them if all pass, and merges
 * neighbours that have become alike. The merge also follows a failed test, so a refused call
 * leaves no stray cuts.
 */
#include "host/core/gcd.h"

#include <vector>

namespace host {

namespace {

constexpr UINT64 kPageMask = EFI_PAGE_SIZE - 1;

// kPageMask has the bits below the page size set, so both values must be whole multiples of a
// page.
bool PageAligned(UINT64 base, UINT64 length) { return (base & kPageMask) == 0 && (length & kPageMask) == 0; }

}  // namespace

// Each map starts as one segment over the whole space: 36 address bits give a length of
// 0x1000000000, or 64 GiB. The bit counts must be below 64, or the shift is undefined.
Gcd::Gcd(UINT8 memoryAddressBits, UINT8 ioAddressBits, Allocator allocator) : allocator_(std::move(allocator)) {
  memory_[0] = {1ull << memoryAddressBits, EfiGcdMemoryTypeNonExistent, 0, 0, nullptr, nullptr};
  io_[0] = {1ull << ioAddressBits, EfiGcdIoTypeNonExistent, 0, 0, nullptr, nullptr};
}

// The end of the space is the end of the last segment. Comparing length with limit - base avoids
// forming base + length, which could wrap. An empty range is out of range.
bool Gcd::InRange(const Space &space, UINT64 base, UINT64 length) {
  const auto &last = *space.rbegin();
  const UINT64 limit = last.first + last.second.length;
  return length != 0 && base < limit && length <= limit - base;
}

// Cuts the segment that contains at, and both halves keep its type, owner and other properties.
// Splitting 0x1000..0x4000 at 0x2000 leaves lengths 0x1000 and 0x2000. Nothing happens if at is
// already a border or the end of the space.
void Gcd::Split(Space &space, UINT64 at) {
  auto it = space.upper_bound(at);
  if (it == space.begin()) return;
  --it;
  if (it->first == at || at - it->first >= it->second.length) return;
  Segment tail = it->second;
  tail.length = it->second.length - (at - it->first);
  it->second.length = at - it->first;
  space.emplace(at, tail);
}

void Gcd::Merge(Space &space, UINT64 from, UINT64 to) {
  // Only the pairs that meet in [from, to] or on its edges can have become alike; the rest of the
  // map was merged before.
  auto it = space.lower_bound(from);
  // Steps back one segment because the one before the range may now match the first one inside it.
  if (it != space.begin()) --it;
  while (it != space.end() && it->first < to) {
    auto next = std::next(it);
    // After a join the iterator stays put, so the grown segment is compared with its next
    // neighbour too.
    if (next != space.end() && it->second.SameAs(next->second)) {
      it->second.length += next->second.length;
      space.erase(next);
    } else {
      it = next;
    }
  }
}

// The range must have passed InRange or come from the map itself; otherwise base need not become a
// key. Both iterators are taken after the splits, and the second is past the last segment in the
// range. Callers must call Merge afterwards, whatever the outcome.
std::pair<Gcd::Space::iterator, Gcd::Space::iterator> Gcd::Carve(Space &space, UINT64 base, UINT64 length) {
  Split(space, base);
  Split(space, base + length);
  return {space.find(base), space.lower_bound(base + length)};
}

EFI_STATUS Gcd::Allocate(Space &space, EFI_GCD_ALLOCATE_TYPE allocateType, UINT32 type, UINTN alignment, UINT64 length, EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE imageHandle, EFI_HANDLE deviceHandle) {
  // A null image handle is refused because a non-null one is what marks a segment as allocated.
  // alignment is a power of two given as its exponent: 12 gives the mask 0xFFF. 64 or more would
  // make the shift undefined.
  if (base == nullptr || length == 0 || imageHandle == nullptr || allocateType >= EfiGcdMaxAllocateType || alignment >= 64) return EFI_INVALID_PARAMETER;
  const UINT64 mask = (1ull << alignment) - 1;
  struct Run {
    UINT64 start, end;
  };
  std::vector<Run> runs;
  for (const auto &[start, seg] : space) {
    const bool free = seg.type == type && seg.image == nullptr;
    if (!free) continue;
    // Neighbouring free segments can differ in capabilities or attributes and so stay unmerged;
    // joining them here lets an allocation span them.
    if (!runs.empty() && runs.back().end == start)
      runs.back().end = start + seg.length;
    else
      runs.push_back({start, start + seg.length});
  }
  const bool capped = allocateType == EfiGcdAllocateMaxAddressSearchBottomUp || allocateType == EfiGcdAllocateMaxAddressSearchTopDown;
  // The caller's limit is the highest address it accepts, so 0xFFFFFFFF becomes the exclusive end
  // 0x100000000. The largest value is kept as it is, since adding 1 would wrap to 0.
  const UINT64 cap = capped ? (*base == ~0ull ? ~0ull : *base + 1) : ~0ull;  // exclusive end
  bool found = false;
  UINT64 at = 0;
  switch (allocateType) {
    case EfiGcdAllocateAddress:
      at = *base;
      // A fixed address is not rounded: a misaligned one fails.
      if ((at & mask) != 0) return EFI_NOT_FOUND;
      for (const auto &run : runs)
        if (at >= run.start && at < run.end && length <= run.end - at) found = true;
      break;
    case EfiGcdAllocateAnySearchBottomUp:
    case EfiGcdAllocateMaxAddressSearchBottomUp:
      for (const auto &run : runs) {
        const UINT64 limit = std::min(run.end, cap);
        // Skips a run whose start can't be rounded up without wrapping.
        if (run.start > ~0ull - mask) continue;
        // With a 0x1000 alignment, a run from 0x1800 to 0x3000 starts at 0x2000 and has room for
        // 0x1000 bytes.
        const UINT64 start = (run.start + mask) & ~mask;
        if (start < limit && length <= limit - start) {
          at = start;
          found = true;
          break;
        }
      }
      break;
    // The two top-down types. With the limit at 0x5800, a length of 0x1000 and the same alignment,
    // 0x4800 is rounded down to 0x4000. Rounding down can't pass the limit but can leave the run
    // at the bottom, hence the test against its start.
    default:
      for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        const UINT64 limit = std::min(it->end, cap);
        // Keeps the subtraction below from wrapping.
        if (limit < length) continue;
        const UINT64 start = (limit - length) & ~mask;
        if (start >= it->start) {
          at = start;
          found = true;
          break;
        }
      }
      break;
  }
  if (!found) return EFI_NOT_FOUND;
  auto [first, last] = Carve(space, at, length);
  for (auto it = first; it != last; ++it) {
    it->second.image = imageHandle;
    it->second.device = deviceHandle;
  }
  Merge(space, at, at + length);
  *base = at;
  return EFI_SUCCESS;
}

EFI_STATUS Gcd::Add(Space &space, UINT32 type, UINT64 base, UINT64 length, UINT64 capabilities) {
  // Both maps share this code, which tests for type 0 as "nothing here"; that holds only while
  // both enums start this way.
  static_assert(EfiGcdMemoryTypeNonExistent == 0 && EfiGcdIoTypeNonExistent == 0);
  if (!InRange(space, base, length)) return EFI_UNSUPPORTED;
  auto [first, last] = Carve(space, base, length);
  bool empty = true;
  // All of the range must be unclaimed: one existing segment refuses the whole call, and nothing
  // is changed.
  for (auto it = first; it != last; ++it) empty = empty && it->second.type == 0;
  if (empty)
    for (auto it = first; it != last; ++it) it->second = {it->second.length, type, capabilities, 0, nullptr, nullptr};
  Merge(space, base, base + length);
  return empty ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

EFI_STATUS Gcd::Free(Space &space, UINT64 base, UINT64 length) {
  if (!InRange(space, base, length)) return EFI_INVALID_PARAMETER;
  auto [first, last] = Carve(space, base, length);
  bool allocated = true;
  // Every part must be allocated, but the range need not match an earlier allocation: part of one,
  // or several together, can be freed. Type, capabilities and attributes stay.
  for (auto it = first; it != last; ++it) allocated = allocated && it->second.image != nullptr;
  if (allocated)
    for (auto it = first; it != last; ++it) it->second.image = it->second.device = nullptr;
  Merge(space, base, base + length);
  return allocated ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS Gcd::Remove(Space &space, UINT64 base, UINT64 length) {
  if (!InRange(space, base, length)) return EFI_INVALID_PARAMETER;
  auto [first, last] = Carve(space, base, length);
  EFI_STATUS status = EFI_SUCCESS;
  for (auto it = first; it != last; ++it) {
    // A missing part outweighs an allocated one, whichever comes first: EFI_NOT_FOUND may replace
    // EFI_ACCESS_DENIED, but not the other way round.
    if (it->second.type == 0) status = EFI_NOT_FOUND;
    else if (it->second.image != nullptr && status == EFI_SUCCESS) status = EFI_ACCESS_DENIED;
  }
  if (status == EFI_SUCCESS)
    for (auto it = first; it != last; ++it) it->second = {it->second.length, 0, 0, 0, nullptr, nullptr};
  Merge(space, base, base + length);
  return status;
}

// ---- Memory space -------------------------------------------------------------------------------

EFI_STATUS Gcd::AddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities) {
  // The length is tested here because Add would report zero as EFI_UNSUPPORTED.
  if (type <= EfiGcdMemoryTypeNonExistent || type >= EfiGcdMemoryTypeMaximum || length == 0) return EFI_INVALID_PARAMETER;
  return Add(memory_, type, base, length, capabilities);
}

EFI_STATUS Gcd::AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_MEMORY_TYPE type, UINTN alignment, UINT64 length, EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE imageHandle, EFI_HANDLE deviceHandle) {
  if (type <= EfiGcdMemoryTypeNonExistent || type >= EfiGcdMemoryTypeMaximum) return EFI_INVALID_PARAMETER;
  return Allocate(memory_, allocateType, type, alignment, length, base, imageHandle, deviceHandle);
}

EFI_STATUS Gcd::FreeMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) { return Free(memory_, base, length); }

EFI_STATUS Gcd::RemoveMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) { return Remove(memory_, base, length); }

EFI_STATUS Gcd::GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) const {
  if (descriptor == nullptr) return EFI_INVALID_PARAMETER;
  if (!InRange(memory_, base, 1)) return EFI_NOT_FOUND;
  // The first segment starts at 0, so an address in range always has a segment at or before it,
  // and stepping back is valid.
  auto it = std::prev(memory_.upper_bound(base));
  const Segment &s = it->second;
  *descriptor = {it->first, s.length, s.capabilities, s.attributes, static_cast<EFI_GCD_MEMORY_TYPE>(s.type), s.image, s.device};
  return EFI_SUCCESS;
}

EFI_STATUS Gcd::SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  if (length == 0 || !PageAligned(base, length)) return EFI_INVALID_PARAMETER;
  if (!InRange(memory_, base, length)) return EFI_UNSUPPORTED;
  // The new attributes replace the old ones rather than adding to them. Each segment must exist
  // and offer every requested bit: with capabilities 0xF, a request for 0x18 leaves 0x10 over and
  // is refused for the whole range.
  auto [first, last] = Carve(memory_, base, length);
  bool supported = true;
  for (auto it = first; it != last; ++it)
    supported = supported && it->second.type != EfiGcdMemoryTypeNonExistent && (attributes & ~it->second.capabilities) == 0;
  if (supported)
    for (auto it = first; it != last; ++it) it->second.attributes = attributes;
  Merge(memory_, base, base + length);
  return supported ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// With attributes 0x8 in force anywhere in the range, new capabilities of 0x7 are refused and no
// segment changes.
EFI_STATUS Gcd::SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities) {
  if (length == 0 || !PageAligned(base, length)) return EFI_INVALID_PARAMETER;
  if (!InRange(memory_, base, length)) return EFI_UNSUPPORTED;
  auto [first, last] = Carve(memory_, base, length);
  bool supported = true;
  // Capabilities may not be taken away from attributes that are in force.
  for (auto it = first; it != last; ++it) supported = supported && (it->second.attributes & ~capabilities) == 0;
  if (supported)
    for (auto it = first; it != last; ++it) it->second.capabilities = capabilities;
  Merge(memory_, base, base + length);
  return supported ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS Gcd::GetMemorySpaceMap(UINTN *numberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **memorySpaceMap) const {
  if (numberOfDescriptors == nullptr || memorySpaceMap == nullptr) return EFI_INVALID_PARAMETER;
  // The map has at least one segment, so the size is never zero. The buffer passes to the caller,
  // no pointer to it is kept, and the outputs are written only on success.
  auto *out = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(allocator_(memory_.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR)));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN i = 0;
  for (const auto &[start, s] : memory_)
    out[i++] = {start, s.length, s.capabilities, s.attributes, static_cast<EFI_GCD_MEMORY_TYPE>(s.type), s.image, s.device};
  *numberOfDescriptors = i;
  *memorySpaceMap = out;
  return EFI_SUCCESS;
}

// ---- I/O space ----------------------------------------------------------------------------------

EFI_STATUS Gcd::AddIoSpace(EFI_GCD_IO_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  if (type <= EfiGcdIoTypeNonExistent || type >= EfiGcdIoTypeMaximum || length == 0) return EFI_INVALID_PARAMETER;
  // I/O ranges carry no capabilities, so 0 is stored for all of them.
  return Add(io_, type, base, length, 0);
}

EFI_STATUS Gcd::AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_IO_TYPE type, UINTN alignment, UINT64 length, EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE imageHandle, EFI_HANDLE deviceHandle) {
  if (type <= EfiGcdIoTypeNonExistent || type >= EfiGcdIoTypeMaximum) return EFI_INVALID_PARAMETER;
  return Allocate(io_, allocateType, type, alignment, length, base, imageHandle, deviceHandle);
}

EFI_STATUS Gcd::FreeIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) { return Free(io_, base, length); }

EFI_STATUS Gcd::RemoveIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) { return Remove(io_, base, length); }

EFI_STATUS Gcd::GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_IO_SPACE_DESCRIPTOR *descriptor) const {
  if (descriptor == nullptr) return EFI_INVALID_PARAMETER;
  if (!InRange(io_, base, 1)) return EFI_NOT_FOUND;
  // As for memory, the result describes the whole segment around base, which may start below it.
  auto it = std::prev(io_.upper_bound(base));
  *descriptor = {it->first, it->second.length, static_cast<EFI_GCD_IO_TYPE>(it->second.type), it->second.image, it->second.device};
  return EFI_SUCCESS;
}

EFI_STATUS Gcd::GetIoSpaceMap(UINTN *numberOfDescriptors, EFI_GCD_IO_SPACE_DESCRIPTOR **ioSpaceMap) const {
  if (numberOfDescriptors == nullptr || ioSpaceMap == nullptr) return EFI_INVALID_PARAMETER;
  auto *out = static_cast<EFI_GCD_IO_SPACE_DESCRIPTOR *>(allocator_(io_.size() * sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR)));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN i = 0;
  // Entries come out in ascending address order and include the NonExistent stretches, so together
  // they cover the whole I/O space.
  for (const auto &[start, s] : io_) out[i++] = {start, s.length, static_cast<EFI_GCD_IO_TYPE>(s.type), s.image, s.device};
  *numberOfDescriptors = i;
  *ioSpaceMap = out;
  return EFI_SUCCESS;
}

}  // namespace host
