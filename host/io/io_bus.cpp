/*
 * Routes port and MMIO accesses to the devices mapped at their addresses. The four public
 * accessors pass their own space to a shared Read or Write, which checks the width, looks for one
 * range that takes the access whole and otherwise tries it byte by byte. Lookups go through
 * FindWhole, which rebuilds the space's index if a mapping change marked it stale and then
 * consults a small cache before searching. Both paths add one log entry per access while recording
 * is on, even when the access is split.
 */
#include "host/io/io_bus.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "host/core/reset.h"

namespace host {
namespace {

// Width 8 is a case of its own because shifting a 64-bit value by 64 is undefined. A width of 2
// gives (1 << 16) - 1 = 0xFFFF.
constexpr UINT64 WidthMask(UINT32 width) { return width >= 8 ? ~0ull : (1ull << (width * 8)) - 1; }

bool ValidWidth(IoAccess::Space space, UINT32 width) {
  return width == 1 || width == 2 || width == 4 || (width == 8 && space == IoAccess::Space::Mmio);
}

// Does not return, so Read and Write can go on with a width known to be valid. The text carries
// the space, direction, width and address into the reset's reason.
[[noreturn]] void BadWidth(IoAccess::Space space, bool write, UINT32 width, UINT64 address) {
  char reason[96];
  std::snprintf(reason, sizeof reason, "%s %s of width %u at 0x%llx", space == IoAccess::Space::Port ? "port" : "MMIO",
                write ? "write" : "read", width, static_cast<unsigned long long>(address));
  RaiseReset(ResetCause::DeadLoop, EfiResetCold, EFI_INVALID_PARAMETER, reason);
}

// Compares the distance from base instead of computing base + size, which would wrap to 0 for a
// range ending at the top of the space. A size of 0 contains nothing.
bool Contains(UINT64 base, UINT64 size, UINT64 address) { return address >= base && address - base < size; }

}  // namespace

void IoBus::MapPorts(UINT64 base, UINT64 count, IoDevice *device) {
  // The push may move the vector's storage, and cached lookups point into it, so the space has to
  // be marked stale along with it.
  ports_.ranges.push_back({base, count, device});
  ports_.stale = true;
}

void IoBus::MapMmio(UINT64 base, UINT64 size, IoDevice *device) {
  mmio_.ranges.push_back({base, size, device});
  mmio_.stale = true;
}

void IoBus::Unmap(IoDevice *device) {
  auto drop = [device](const Range &r) { return r.device == device; };
  // Erasing shifts the later ranges down, which makes both the holder indices and the cached
  // pointers wrong. If the device had no range here, the index stays valid.
  if (std::erase_if(ports_.ranges, drop) != 0) ports_.stale = true;
  if (std::erase_if(mmio_.ranges, drop) != 0) mmio_.stale = true;
}

// Rebuilt on the first access after the mappings changed, which happens a handful of times per
// boot, while accesses come by the million.
void IoBus::Reindex(Space &space) {
  // The leading 0 guarantees that a piece starts at or below any address, so the lookup in
  // FindWhole can subtract one without underflow. A single range at 0x60 of size 4 gives the
  // starts 0, 0x60 and 0x64.
  space.starts.assign(1, 0);
  for (const Range &r : space.ranges) {
    if (r.size == 0) continue;
    space.starts.push_back(r.base);
    // A range that runs to the end of the space has no end to cut at.
    if (r.size <= ~r.base) space.starts.push_back(r.base + r.size);
  }
  std::sort(space.starts.begin(), space.starts.end());
  // Adjacent or repeated ranges yield the same cut twice, and duplicates would make empty pieces.
  space.starts.erase(std::unique(space.starts.begin(), space.starts.end()), space.starts.end());
  space.first.clear();
  space.holders.clear();
  for (UINT64 start : space.starts) {
    space.first.push_back(static_cast<UINT32>(space.holders.size()));
    // No range starts or ends inside a piece, so one holding its start holds all of it.
    for (size_t i = space.ranges.size(); i-- > 0;)
      if (Contains(space.ranges[i].base, space.ranges[i].size, start)) space.holders.push_back(static_cast<UINT32>(i));
  }
  // Closes the last piece's list, so first[piece + 1] is valid for it too.
  space.first.push_back(static_cast<UINT32>(space.holders.size()));
  // The slots hold pointers into ranges and must not outlive a change to it.
  for (Space::Recent &slot : space.recent) slot = Space::Recent{};
  space.stale = false;
}

// A one-byte lookup, used for the parts of a split access.
IoBus::Range *IoBus::Find(Space &space, UINT64 address) { return FindWhole(space, address, 1); }

// The newest range that holds all bytes of the access and whose device decodes it.
IoBus::Range *IoBus::FindWhole(Space &space, UINT64 address, UINT32 width) {
  if (space.stale) Reindex(space);
  // The multiplication spreads nearby addresses, and the top 7 bits of the product pick one of 128
  // slots. Mixing the width into the high bits puts accesses of different widths at one address
  // into different slots.
  Space::Recent &slot = space.recent[((address ^ (UINT64(width) << 59)) * 0x9E3779B97F4A7C15ull) >> (64 - Space::kRecentBits)];
  // A remembered null is a hit as well: nothing takes this access whole. Valid widths are never 0,
  // so an empty slot cannot match.
  if (slot.width == width && slot.address == address) return slot.range;
  const size_t piece = static_cast<size_t>(std::upper_bound(space.starts.begin(), space.starts.end(), address) - space.starts.begin()) - 1;
  Range *found = nullptr;
  for (UINT32 k = space.first[piece]; k < space.first[piece + 1] && found == nullptr; ++k) {
    Range &r = space.ranges[space.holders[k]];
    if (!Contains(r.base, r.size, address)) continue;
    // Compares the bytes left in the range with the width. A dword at 0x3FE in a range of 8 at
    // 0x3F8 has 8 - 6 = 2 bytes left, so the range is passed over.
    if (r.size - (address - r.base) < width) continue;
    if (r.device->Claims(address - r.base, width)) found = &r;
  }
  slot = Space::Recent{address, width, found};
  return found;
}

UINT64 IoBus::Read(IoAccess::Space kind, Space &space, UINT32 width, UINT64 address) {
  if (!ValidWidth(kind, width)) BadWidth(kind, false, width, address);
  const UINT64 mask = WidthMask(width);
  UINT64 value = 0;
  bool any = false;
  if (Range *r = FindWhole(space, address, width)) {
    value = r->device->Read(address - r->base, width) & mask;
    any = true;
  } else if (width > 1) {
    for (UINT32 i = 0; i < width; ++i) {
      // A byte that no device decodes reads as 0xFF, while its neighbours keep their device's
      // value.
      UINT64 byte = 0xFF;
      if (Range *b = Find(space, address + i)) {
        byte = b->device->Read(address + i - b->base, 1) & 0xFF;
        any = true;
      }
      value |= byte << (8 * i);
    }
  }
  // Needed for an undecoded single byte, which skips the split and still holds 0.
  if (!any) value = mask;
  // Logged after the device answered, since the entry carries the value.
  if (recording_) log_.push_back({kind, false, width, address, value, !any});
  return value;
}

void IoBus::Write(IoAccess::Space kind, Space &space, UINT32 width, UINT64 address, UINT64 value) {
  if (!ValidWidth(kind, width)) BadWidth(kind, true, width, address);
  value &= WidthMask(width);
  bool any = false;
  // Recorded before the device sees it: a write that resets the board is still in the log.
  Range *r = FindWhole(space, address, width);
  bool split = false;
  if (r) {
    any = true;
  } else if (width > 1) {
    // Only finds out whether some byte decodes, because the log entry needs that before anything
    // is delivered.
    for (UINT32 i = 0; i < width && !any; ++i) any = Find(space, address + i) != nullptr;
    split = any;
  }
  if (recording_) log_.push_back({kind, true, width, address, value, !any});
  if (r) {
    r->device->Write(address - r->base, width, value);
  } else if (split) {
    // Looks each byte up again just before delivery, low byte first, so no range pointer is kept
    // across a device's Write.
    for (UINT32 i = 0; i < width; ++i)
      if (Range *b = Find(space, address + i)) b->device->Write(address + i - b->base, 1, (value >> (8 * i)) & 0xFF);
  }
}

UINT64 IoBus::IoRead(UINT32 width, UINT64 port) { return Read(IoAccess::Space::Port, ports_, width, port); }

void IoBus::IoWrite(UINT32 width, UINT64 port, UINT64 value) { Write(IoAccess::Space::Port, ports_, width, port, value); }

UINT64 IoBus::MmioRead(UINT32 width, UINT64 address) { return Read(IoAccess::Space::Mmio, mmio_, width, address); }

void IoBus::MmioWrite(UINT32 width, UINT64 address, UINT64 value) {
  Write(IoAccess::Space::Mmio, mmio_, width, address, value);
}

}  // namespace host
