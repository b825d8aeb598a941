// TEST-ONLY STAND-IN, to be deleted when the real I/O bus lands on main: range lookup and
// recording, enough for the core's tests.
#include "host/io/io_bus.h"

namespace host {

// Ranges may overlap, and the newest one wins in Find. The bus keeps the plain device pointer, so
// a device must be unmapped before it goes away.
void IoBus::MapPorts(UINT64 base, UINT64 count, IoDevice *device) { ports_.push_back({base, count, device}); }
void IoBus::MapMmio(UINT64 base, UINT64 size, IoDevice *device) { mmio_.push_back({base, size, device}); }
void IoBus::Unmap(IoDevice *device) {
  std::erase_if(ports_, [device](const Range &r) { return r.device == device; });
  std::erase_if(mmio_, [device](const Range &r) { return r.device == device; });
}

// The result points into the vector, so it holds only until the next mapping or unmapping.
IoBus::Range *IoBus::Find(std::vector<Range> &ranges, UINT64 address) {
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it)
    if (address >= it->base && address - it->base < it->size) return &*it;
  return nullptr;
}

namespace {
// Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined. A width of 1
// gives 0xFF.
UINT64 Ones(UINT32 width) { return width >= 8 ? ~0ull : (1ull << (width * 8)) - 1; }
}  // namespace

UINT64 IoBus::IoRead(UINT32 width, UINT64 port) {
  Range *r = Find(ports_, port);
  // A port that no device claims reads as all ones, like an empty bus.
  UINT64 value = r ? r->device->Read(port - r->base, width) & Ones(width) : Ones(width);
  if (recording_) log_.push_back({IoAccess::Space::Port, false, width, port, value});
  return value;
}

void IoBus::IoWrite(UINT32 width, UINT64 port, UINT64 value) {
  // Logged before the device acts, so a write that resets the platform by exception is still on
  // record. The log keeps the value as given, while the device sees it cut to the width.
  if (recording_) log_.push_back({IoAccess::Space::Port, true, width, port, value});
  if (Range *r = Find(ports_, port)) r->device->Write(port - r->base, width, value & Ones(width));
}

UINT64 IoBus::MmioRead(UINT32 width, UINT64 address) {
  Range *r = Find(mmio_, address);
  UINT64 value = r ? r->device->Read(address - r->base, width) & Ones(width) : Ones(width);
  if (recording_) log_.push_back({IoAccess::Space::Mmio, false, width, address, value});
  return value;
}

void IoBus::MmioWrite(UINT32 width, UINT64 address, UINT64 value) {
  if (recording_) log_.push_back({IoAccess::Space::Mmio, true, width, address, value});
  if (Range *r = Find(mmio_, address)) r->device->Write(address - r->base, width, value & Ones(width));
}

}  // namespace host
