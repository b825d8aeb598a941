#include "host/io/io_bus.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "host/core/reset.h"

namespace host {
namespace {

constexpr UINT64 WidthMask(UINT32 width) { return width >= 8 ? ~0ull : (1ull << (width * 8)) - 1; }

bool ValidWidth(IoAccess::Space space, UINT32 width) {
  return width == 1 || width == 2 || width == 4 || (width == 8 && space == IoAccess::Space::Mmio);
}

[[noreturn]] void BadWidth(IoAccess::Space space, bool write, UINT32 width, UINT64 address) {
  char reason[96];
  std::snprintf(reason, sizeof reason, "%s %s of width %u at 0x%llx", space == IoAccess::Space::Port ? "port" : "MMIO",
                write ? "write" : "read", width, static_cast<unsigned long long>(address));
  RaiseReset(ResetCause::DeadLoop, EfiResetCold, EFI_INVALID_PARAMETER, reason);
}

bool Contains(UINT64 base, UINT64 size, UINT64 address) { return address >= base && address - base < size; }

}  // namespace

void IoBus::MapPorts(UINT64 base, UINT64 count, IoDevice *device) { ports_.push_back({base, count, device}); }

void IoBus::MapMmio(UINT64 base, UINT64 size, IoDevice *device) { mmio_.push_back({base, size, device}); }

void IoBus::Unmap(IoDevice *device) {
  auto drop = [device](const Range &r) { return r.device == device; };
  std::erase_if(ports_, drop);
  std::erase_if(mmio_, drop);
}

IoBus::Range *IoBus::Find(std::vector<Range> &ranges, UINT64 address) { return FindWhole(ranges, address, 1); }

// The newest range that holds all bytes of the access and whose device decodes it.
IoBus::Range *IoBus::FindWhole(std::vector<Range> &ranges, UINT64 address, UINT32 width) {
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    if (!Contains(it->base, it->size, address)) continue;
    if (it->size - (address - it->base) < width) continue;
    if (it->device->Claims(address - it->base, width)) return &*it;
  }
  return nullptr;
}

void IoBus::Record(IoAccess access) {
  if (recording_) log_.push_back(access);
}

UINT64 IoBus::Read(IoAccess::Space space, std::vector<Range> &ranges, UINT32 width, UINT64 address) {
  if (!ValidWidth(space, width)) BadWidth(space, false, width, address);
  const UINT64 mask = WidthMask(width);
  UINT64 value = 0;
  bool any = false;
  if (Range *r = FindWhole(ranges, address, width)) {
    value = r->device->Read(address - r->base, width) & mask;
    any = true;
  } else if (width > 1) {
    for (UINT32 i = 0; i < width; ++i) {
      UINT64 byte = 0xFF;
      if (Range *b = Find(ranges, address + i)) {
        byte = b->device->Read(address + i - b->base, 1) & 0xFF;
        any = true;
      }
      value |= byte << (8 * i);
    }
  }
  if (!any) value = mask;
  Record({space, false, width, address, value, !any});
  return value;
}

void IoBus::Write(IoAccess::Space space, std::vector<Range> &ranges, UINT32 width, UINT64 address, UINT64 value) {
  if (!ValidWidth(space, width)) BadWidth(space, true, width, address);
  value &= WidthMask(width);
  bool any = false;
  // Recorded before the device sees it: a write that resets the board is still in the log.
  Range *r = FindWhole(ranges, address, width);
  bool split = false;
  if (r) {
    any = true;
  } else if (width > 1) {
    for (UINT32 i = 0; i < width && !any; ++i) any = Find(ranges, address + i) != nullptr;
    split = any;
  }
  Record({space, true, width, address, value, !any});
  if (r) {
    r->device->Write(address - r->base, width, value);
  } else if (split) {
    for (UINT32 i = 0; i < width; ++i)
      if (Range *b = Find(ranges, address + i)) b->device->Write(address + i - b->base, 1, (value >> (8 * i)) & 0xFF);
  }
}

UINT64 IoBus::IoRead(UINT32 width, UINT64 port) { return Read(IoAccess::Space::Port, ports_, width, port); }

void IoBus::IoWrite(UINT32 width, UINT64 port, UINT64 value) { Write(IoAccess::Space::Port, ports_, width, port, value); }

UINT64 IoBus::MmioRead(UINT32 width, UINT64 address) { return Read(IoAccess::Space::Mmio, mmio_, width, address); }

void IoBus::MmioWrite(UINT32 width, UINT64 address, UINT64 value) {
  Write(IoAccess::Space::Mmio, mmio_, width, address, value);
}

}  // namespace host
