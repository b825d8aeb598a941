/*
 * Models PCI configuration space as functions keyed by a 16-bit location, each with its own masked
 * register file. The constructor and the capability builders lay out the registers with their
 * writable and write-one-to-clear bits, and later driver writes pass through those masks. Drivers
 * reach a function through the ECAM window or the index and data ports; both turn an address into
 * a location and an offset, then meet in PciConfigSpace::Read and Write. Lookups share a one-entry
 * cache, which has to be dropped whenever the set of functions changes.
 */
#include "host/devices/pci_config.h"

#include <cstdio>

#include <stdexcept>
#include <vector>

namespace host {
namespace {

constexpr UINT16 kCommand = 0x04, kStatus = 0x06, kCapPtr = 0x34;
constexpr UINT16 kCommandWritable = 0x0547;  // I/O, memory, bus master, parity, SERR, INTx disable
constexpr UINT16 kStatusW1c = 0xF900;         // error bits, cleared by writing one
constexpr UINT16 kStatusCapList = 0x0010;

// Zero is refused explicitly, since v & (v - 1) alone would let it through.
bool PowerOfTwo(UINT64 v) { return v && !(v & (v - 1)); }

}  // namespace

// Throws std::invalid_argument for a bad BAR or ROM size. The multi-function bit of the header
// type is dropped here, because PciConfigSpace sets it from the functions actually present.
PciFunction::PciFunction(const PciFunctionInfo &info) {
  const bool bridge = (info.headerType & 0x7F) == 1;
  regs_.Define(0x00, 2, info.vendorId, 0);
  regs_.Define(0x02, 2, info.deviceId, 0);
  regs_.Define(kCommand, 2, 0, kCommandWritable);
  regs_.Define(kStatus, 2, 0, 0, kStatusW1c);
  regs_.Define(0x08, 1, info.revision, 0);
  regs_.Define(0x09, 3, info.classCode, 0);
  regs_.Define(0x0C, 1, 0, 0xFF);  // cache line size
  regs_.Define(0x0D, 1, 0, 0xFF);  // latency timer
  regs_.Define(0x0E, 1, info.headerType & 0x7F, 0);
  regs_.Define(0x3C, 1, 0xFF, 0xFF);  // interrupt line: not yet routed
  regs_.Define(0x3D, 1, info.interruptPin, 0);
  const int barCount = bridge ? 2 : 6;
  for (int i = 0; i < barCount; ++i) {
    if (info.bars[i].kind == PciBar::Kind::None) continue;
    DefineBar(i, info.bars[i]);
    // A 64-bit BAR also takes the next slot, so whatever `info` says for that slot is ignored.
    if (info.bars[i].kind == PciBar::Kind::Mem64) ++i;
  }
  const UINT16 rom = bridge ? 0x38 : 0x30;
  if (info.romSize) {
    if (!PowerOfTwo(info.romSize) || info.romSize < 0x800) throw std::invalid_argument("PCI ROM size");
    // Bit 0 is the ROM enable; the address bits below the size stay zero so that software can size
    // the ROM. For 0x10000 bytes the mask is 0xFFFF0001.
    regs_.Define(rom, 4, 0, (~(UINT64{info.romSize} - 1) & 0xFFFFF800u) | 1);
  }
  if (bridge) {
    regs_.Define(0x18, 4, 0, 0xFFFFFFFF);         // primary, secondary, subordinate bus, latency
    regs_.Define(0x1C, 2, 0x0101, 0xF0F0);        // I/O base and limit, 32-bit decode
    regs_.Define(0x1E, 2, 0, 0, kStatusW1c);      // secondary status
    regs_.Define(0x20, 4, 0, 0xFFF0FFF0);         // memory base and limit
    regs_.Define(0x24, 4, 0x00010001, 0xFFF0FFF0);  // prefetchable base and limit, 64-bit
    regs_.Define(0x28, 8, 0, ~0ull);              // their upper halves
    regs_.Define(0x30, 4, 0, 0xFFFFFFFF);         // I/O base and limit upper halves
    regs_.Define(0x3E, 2, 0, 0x0FFF);             // bridge control
  } else {
    regs_.Define(0x2C, 2, info.subsystemVendorId, 0);
    regs_.Define(0x2E, 2, info.subsystemId, 0);
  }
}

// Encodes the size in the writable mask: address bits below it cannot be set, so writing all ones
// and reading back reveals it. A 0x4000-byte Mem32 BAR has the mask 0xFFFFC000. The type bits in
// the low end are read-only.
void PciFunction::DefineBar(int index, const PciBar &bar) {
  const UINT16 at = static_cast<UINT16>(0x10 + 4 * index);
  const UINT64 addressMask = ~(bar.size - 1);
  bars_[index] = bar;
  switch (bar.kind) {
    case PciBar::Kind::Io:
      if (!PowerOfTwo(bar.size) || bar.size < 4) throw std::invalid_argument("PCI I/O BAR size");
      regs_.Define(at, 4, 0x1, addressMask & 0xFFFFFFFCu);
      break;
    case PciBar::Kind::Mem32:
      if (!PowerOfTwo(bar.size) || bar.size < 16 || bar.size > 0x80000000u) throw std::invalid_argument("PCI BAR size");
      regs_.Define(at, 4, bar.prefetchable ? 0x8 : 0x0, addressMask & 0xFFFFFFF0u);
      break;
    case PciBar::Kind::Mem64:
      // Slot 5 is the last, so a 64-bit BAR there would have no room for its upper half.
      if (!PowerOfTwo(bar.size) || bar.size < 16 || index == 5) throw std::invalid_argument("PCI 64-bit BAR");
      regs_.Define(at, 4, 0x4 | (bar.prefetchable ? 0x8 : 0x0), addressMask & 0xFFFFFFF0u);
      // For BARs up to 4 GiB the whole upper half is writable. At 8 GiB the lower address bits are
      // all fixed and this mask becomes 0xFFFFFFFE.
      regs_.Define(static_cast<UINT16>(at + 4), 4, 0, addressMask >> 32);
      bars_[index + 1] = {};
      break;
    case PciBar::Kind::None:
      break;
  }
}

UINT64 PciFunction::ConfigRead(UINT16 offset, UINT32 width) { return regs_.Read(offset, width); }

void PciFunction::ConfigWrite(UINT16 offset, UINT32 width, UINT64 value) { regs_.Write(offset, width, value); }

void PciFunction::Define(UINT16 offset, UINT32 width, UINT64 value, UINT64 writable, UINT64 w1c) {
  regs_.Define(offset, width, value, writable, w1c);
}

// Opens a range to driver writes while keeping the bytes it holds now, stopping at the end of the
// 4 KiB space.
void PciFunction::DefineWritable(UINT16 offset, UINT16 length) {
  for (UINT32 i = 0; i < length && offset + i < 0x1000; ++i)
    regs_.Define(static_cast<UINT16>(offset + i), 1, regs_.Read(offset + i, 1), 0xFF);
}

UINT8 PciFunction::AddCapability(UINT8 id, std::span<const UINT8> body, std::span<const UINT8> bodyWritable) {
  // Two header bytes plus the body, rounded up so the next capability starts on a 4-byte boundary:
  // a 5-byte body takes 8 bytes.
  const UINT32 size = (2 + static_cast<UINT32>(body.size()) + 3) & ~3u;
  if (nextCap_ + size > 0x100) throw std::length_error("PCI capabilities do not fit in 256 bytes");
  const UINT8 at = nextCap_;
  regs_.Define(at, 1, id, 0);
  regs_.Define(at + 1, 1, 0, 0);
  // `bodyWritable` may be shorter than the body; bytes past its end become read-only.
  for (size_t i = 0; i < body.size(); ++i)
    regs_.Define(static_cast<UINT16>(at + 2 + i), 1, body[i], i < bodyWritable.size() ? bodyWritable[i] : 0);
  // The new entry goes at the tail of the list: the previous capability's next byte points to it,
  // or the pointer at 0x34 if it is the first. Its own next byte stays 0, which ends the list.
  if (lastCap_)
    regs_.Poke(lastCap_ + 1, 1, at);
  else
    regs_.Poke(kCapPtr, 1, at);
  // Software looks at this status bit before following the pointer, so the list would go unnoticed
  // without it.
  regs_.Poke(kStatus, 2, regs_.Read(kStatus, 2) | kStatusCapList);
  lastCap_ = at;
  nextCap_ = static_cast<UINT8>(at + size);
  return at;
}

// Works like AddCapability but with a 4-byte header and room up to 0x1000. No pointer register or
// status bit is needed, as the chain is linked through the headers alone.
UINT16 PciFunction::AddExtendedCapability(UINT16 id, UINT8 version, std::span<const UINT8> body,
                                          std::span<const UINT8> bodyWritable) {
  const UINT32 size = (4 + static_cast<UINT32>(body.size()) + 3) & ~3u;
  if (nextExtCap_ + size > 0x1000) throw std::length_error("PCI extended capabilities do not fit");
  const UINT16 at = nextExtCap_;
  // Header: ID in bits 15:0, version in 19:16, next offset in 31:20.
  regs_.Define(at, 4, id | (UINT32{version} & 0xF) << 16, 0);
  for (size_t i = 0; i < body.size(); ++i)
    regs_.Define(static_cast<UINT16>(at + 4 + i), 1, body[i], i < bodyWritable.size() ? bodyWritable[i] : 0);
  if (lastExtCap_) {
    const UINT64 header = regs_.Read(lastExtCap_, 4);
    // Replaces only the next offset and keeps the ID and version: header 0x00010001 linked to
    // 0x140 becomes 0x14010001. Widening `at` first avoids signed overflow for offsets from 0x800
    // up.
    regs_.Poke(lastExtCap_, 4, (header & 0x000FFFFF) | UINT64{at} << 20);
  }
  lastExtCap_ = at;
  nextExtCap_ = static_cast<UINT16>(at + size);
  return at;
}

void PciFunction::SetMultiFunction(bool multi) {
  const UINT64 h = regs_.Read(0x0E, 1);
  regs_.Poke(0x0E, 1, multi ? (h | 0x80) : (h & 0x7F));
}

// Returns the address currently programmed, without the type bits and without regard to whether
// the command register enables decoding. An index outside 0 to 5 or an empty slot gives 0.
UINT64 PciFunction::BarAddress(int index) const {
  if (index < 0 || index > 5) return 0;
  const UINT16 at = static_cast<UINT16>(0x10 + 4 * index);
  switch (bars_[index].kind) {
    case PciBar::Kind::Io: return regs_.Read(at, 4) & 0xFFFFFFFCu;
    case PciBar::Kind::Mem32: return regs_.Read(at, 4) & 0xFFFFFFF0u;
    // One 8-byte read joins this register with the next, which holds the upper half.
    case PciBar::Kind::Mem64: return regs_.Read(at, 8) & ~0xFull;
    case PciBar::Kind::None: break;
  }
  return 0;
}

PciConfigSpace::PciConfigSpace() = default;

// `f` must not be null. The object stays in place when its pointer moves into the map, so the
// returned reference holds until the function is removed or replaced; adding at an occupied
// location destroys the old function.
PciFunction &PciConfigSpace::Add(UINT8 bus, UINT8 device, UINT8 function, std::unique_ptr<PciFunction> f) {
  PciFunction &added = *f;
  // The cache may hold a miss for this location or a pointer to the function being replaced.
  lastKnown_ = false;
  functions_[PciLocation(bus, device, function)] = std::move(f);
  UpdateMultiFunction(bus, device);
  return added;
}

PciFunction &PciConfigSpace::Add(UINT8 bus, UINT8 device, UINT8 function, const PciFunctionInfo &info) {
  return Add(bus, device, function, std::make_unique<PciFunction>(info));
}

// Destroys the function, so references from Add and Find become invalid; the cache is dropped
// first so that it cannot return the dead pointer.
void PciConfigSpace::Remove(UINT8 bus, UINT8 device, UINT8 function) {
  lastKnown_ = false;
  functions_.erase(PciLocation(bus, device, function));
  UpdateMultiFunction(bus, device);
}

// Software probes functions 1 to 7 only if function 0 has this bit. It is recomputed after each
// Add and Remove, so the order of adding does not matter; without a function 0 nothing is marked.
void PciConfigSpace::UpdateMultiFunction(UINT8 bus, UINT8 device) {
  PciFunction *f0 = Find(bus, device, 0);
  if (!f0) return;
  bool others = false;
  for (UINT8 fn = 1; fn < 8; ++fn) others |= Find(bus, device, fn) != nullptr;
  f0->SetMultiFunction(others);
}

// Remembers the last answer, null included, so repeated accesses to one function or one empty
// location skip the map.
PciFunction *PciConfigSpace::Find(UINT16 location) {
  if (lastKnown_ && lastLocation_ == location) return lastFunction_;
  auto it = functions_.find(location);
  lastLocation_ = location;
  lastFunction_ = it == functions_.end() ? nullptr : it->second.get();
  lastKnown_ = true;
  return lastFunction_;
}

PciFunction *PciConfigSpace::Find(UINT8 bus, UINT8 device, UINT8 function) {
  return Find(PciLocation(bus, device, function));
}

UINT64 PciConfigSpace::Read(UINT16 location, UINT16 offset, UINT32 width) {
  PciFunction *f = Find(location);
  // An absent function reads as all ones, 0xFFFF for a 2-byte read, which software takes for an
  // empty slot at the vendor ID. Width 8 is handled apart because shifting by 64 bits is
  // undefined.
  if (!f || offset >= 0x1000) return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
  return f->ConfigRead(offset, width);
}

void PciConfigSpace::Write(UINT16 location, UINT16 offset, UINT32 width, UINT64 value) {
  if (PciFunction *f = Find(location); f && offset < 0x1000) f->ConfigWrite(offset, width, value);
}

UINT64 PciConfigSpace::EcamWindow::Read(UINT64 offset, UINT32 width) {
  // Each function owns 4 KiB of the window, so the upper bits are the location. Offset 0x151004 is
  // bus 1, device 10, function 1, register 4.
  return pci.Read(static_cast<UINT16>(offset >> 12), static_cast<UINT16>(offset & 0xFFF), width);
}

void PciConfigSpace::EcamWindow::Write(UINT64 offset, UINT32 width, UINT64 value) {
  pci.Write(static_cast<UINT16>(offset >> 12), static_cast<UINT16>(offset & 0xFFF), width, value);
}

UINT64 PciConfigSpace::Ports::Read(UINT64 offset, UINT32 width) {
  if (offset == 0) return pci.cf8_;
  if (!(pci.cf8_ & 0x80000000u)) return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
  // The index register selects a dword and the data port's offset selects the byte within it. With
  // 0x80015110 in the index, a read at offset 6 reaches register 0x12 of location 0x0151; the cast
  // drops the enable bit. Only the first 256 bytes can be selected this way.
  const UINT16 reg = static_cast<UINT16>((pci.cf8_ & 0xFC) + (offset - 4));
  return pci.Read(static_cast<UINT16>(pci.cf8_ >> 8), reg, width);
}

void PciConfigSpace::Ports::Write(UINT64 offset, UINT32 width, UINT64 value) {
  if (offset == 0) {
    // Reserved bits 30:24 and the low two bits read as zero.
    pci.cf8_ = static_cast<UINT32>(value) & 0x80FFFFFCu;
    return;
  }
  // With the enable bit clear, data writes are dropped, just as reads give all ones.
  if (!(pci.cf8_ & 0x80000000u)) return;
  const UINT16 reg = static_cast<UINT16>((pci.cf8_ & 0xFC) + (offset - 4));
  pci.Write(static_cast<UINT16>(pci.cf8_ >> 8), reg, width, value);
}

std::vector<UINT16> PciConfigSpace::Locations() const {
  std::vector<UINT16> out;
  for (const auto &entry : functions_) out.push_back(entry.first);
  return out;
}

// Prints all 4096 bytes of each function in the hex layout that lspci can read back. The bytes
// come through Read, so they show what a driver would see.
std::string PciConfigSpace::LspciDump() {
  std::string out;
  char line[64];
  for (UINT16 location : Locations()) {
    std::snprintf(line, sizeof line, "%02x:%02x.%x Device\n", location >> 8, (location >> 3) & 0x1F, location & 7);
    out += line;
    for (UINT32 row = 0; row < 0x1000; row += 16) {
      std::snprintf(line, sizeof line, "%03x:", row);
      out += line;
      for (UINT32 i = 0; i < 16; ++i) {
        std::snprintf(line, sizeof line, " %02x", static_cast<unsigned>(Read(location, static_cast<UINT16>(row + i), 1)));
        out += line;
      }
      out += "\n";
    }
    out += "\n";
  }
  return out;
}

}  // namespace host
