/*
 * Acts as the PCI bus driver: it numbers the buses below a host bridge, sizes BARs and bridge
 * windows, has the host bridge place them, programs the registers and publishes PCI I/O for the
 * functions added. Start runs EnumerateHostBridge once per host bridge, then PublishFunctions for
 * the root bridge at hand. ScanBus builds a tree of Nodes whose BARs and windows are indices into
 * resources_. Sizes travel up that tree through SizeWindows; addresses come back down through
 * Assign and reach the hardware in ProgramNode. The NotifyPhase calls must keep their order, since
 * the host bridge can only place what was submitted before.
 */
#include "host/pci/pci_bus_standin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "uefi/device_path.h"
#include "uefi/protocol/loaded_image.h"

namespace host {

namespace {

using Descriptor = EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR;
constexpr UINT64 kIoGranule = 0x1000, kMemGranule = 0x100000;
// Bounds the walk over a padding list, which otherwise ends only at the first byte that is not a
// descriptor tag.
constexpr UINTN kMaxPaddingDescriptors = 16;

// Resource classes of a root bridge, one descriptor each.
enum RootClass { kIo, kMem32, kPMem32, kMem64, kPMem64, kClasses };

// One block of address space to be placed in a container. With resource -1 it is hot-plug padding:
// it takes up room but gets no address. When window is set, the block is a bridge window whose own
// items are placed after it.
struct Item {
  UINT64 size = 0, alignment = 1;
  int resource = -1;  // a BAR or a bridge window in resources_
  struct Window *window = nullptr;
};

// A size of 0 means the bridge needs no such window; SizeWindows leaves it so when there are no
// items, and the later steps skip it or program it closed.
struct Window {
  int resource = -1;
  std::vector<Item> items;
  UINT64 size = 0, alignment = 1;
};

// Lays items out by alignment, largest first; offsets relative to the container's base.
UINT64 Layout(std::vector<Item> &items, std::vector<UINT64> &offsets, UINT64 *alignment) {
  // Sorting indices rather than the items keeps offsets[i] matched to items[i]. The stable sort
  // gives the same result for the same items, which matters because Assign repeats the layout that
  // the sizes were computed from.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return items[a].alignment > items[b].alignment; });
  offsets.assign(items.size(), 0);
  UINT64 at = 0, align = 1;
  for (size_t i : order) {
    const UINT64 a = items[i].alignment;
    // Rounds up to the alignment, which must be a power of two. Items of 0x1000 and 0x4000, each
    // aligned to its size, go to 0x4000 and 0: the total is 0x5000 and the container's alignment
    // 0x4000. Taking the smaller first would leave a gap and need 0x8000.
    at = (at + a - 1) & ~(a - 1);
    offsets[i] = at;
    at += items[i].size;
    align = std::max(align, a);
  }
  *alignment = align;
  return at;
}

// `a` must be a power of two. RoundUp(0x5000, 0x100000) gives 0x100000, and a multiple of `a`,
// zero included, stays as it is.
UINT64 RoundUp(UINT64 v, UINT64 a) { return (v + a - 1) & ~(a - 1); }

}  // namespace

// One function found by the scan. `bars` and the windows' `resource` fields are indices, not
// pointers, because resources_ grows during the scan and would move its elements. `secondary`
// stays 0 for a bridge that got no bus number; its windows are then empty.
struct PciBusStandIn::Node {
  UINT8 bus = 0, device = 0, function = 0;
  bool bridge = false;
  UINT8 secondary = 0, subordinate = 0;
  std::vector<int> bars;
  std::vector<Node> children;
  std::vector<UINT8> path;  // device path without its end node
  Window windows[3];        // I/O, memory, prefetchable
  bool prefetch64 = false;
};

namespace {

// The state of one root bridge's scan, also used as a plain register accessor by ProgramNode. It
// is initialised by position in EnumerateHostBridge, so a field that is added or moved here must
// be matched in both initialisers there.
struct Enumeration {
  EFI_BOOT_SERVICES *bs;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *io;
  std::vector<PciBusStandIn::Resource> &resources;
  std::vector<std::string> &log;
  bool usedBus[256] = {};
  UINT8 busMax = 255;
  UINT64 attributes = 0;
  EFI_PCI_HOT_PLUG_INIT_PROTOCOL *hotPlug = nullptr;
  EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *allocation = nullptr;
  EFI_HANDLE rootBridge = nullptr;
  std::vector<UINT8> scanned;

  UINT32 Read(UINT8 b, UINT8 d, UINT8 f, UINT32 reg, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH w = EfiPciWidthUint32) {
    UINT32 v = 0xFFFFFFFF;
    if (EFI_ERROR(io->Pci.Read(io, w, EfiPciAddress(b, d, f, reg), 1, &v))) return 0xFFFFFFFF;
    // A narrow read fills only the low bytes of `v` and the rest keep their initial ones, hence
    // the mask: an 8-bit read of 0x01 leaves 0xFFFFFF01, which becomes 0x01.
    return w == EfiPciWidthUint8 ? v & 0xFF : w == EfiPciWidthUint16 ? v & 0xFFFF : v;
  }
  void Write(UINT8 b, UINT8 d, UINT8 f, UINT32 reg, UINT32 v, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH w = EfiPciWidthUint32) {
    io->Pci.Write(io, w, EfiPciAddress(b, d, f, reg), 1, &v);
  }

  void SizeBars(PciBusStandIn::Node &n) {
    // A bridge header has two BARs, at 0x10 and 0x14; the bus numbers follow at 0x18, so probing
    // six would overwrite them and the windows.
    const int count = n.bridge ? 2 : 6;
    // Decoding off while the BARs hold all ones.
    const UINT32 command = Read(n.bus, n.device, n.function, 0x04, EfiPciWidthUint16);
    // The two decode bits are not put back here. They stay clear until ProgramNode has written the
    // final addresses and sets them according to what was placed.
    Write(n.bus, n.device, n.function, 0x04, command & ~0x3u, EfiPciWidthUint16);
    for (int i = 0; i < count; ++i) {
      const UINT32 reg = 0x10 + 4 * i;
      const UINT32 original = Read(n.bus, n.device, n.function, reg);
      Write(n.bus, n.device, n.function, reg, 0xFFFFFFFF);
      const UINT32 mask = Read(n.bus, n.device, n.function, reg);
      Write(n.bus, n.device, n.function, reg, original);
      // Zero means no writable address bits, so there is no BAR here; all ones is not a valid size
      // mask.
      if (mask == 0 || mask == 0xFFFFFFFF) continue;
      PciBusStandIn::Resource r{n.bus, n.device, n.function, i, PciBusStandIn::Space::Mem32, false, 0, 0};
      if (mask & 1) {
        r.space = PciBusStandIn::Space::Io;
        // The writable bits, negated, give the size: 0xFFFFFFE1 becomes 0xFFFFFFE0 and then 0x20.
        // A BAR that implements only 16 address bits reads 0x0000FFE1, and the final mask brings
        // that to 0x20 as well.
        r.size = (~(mask & 0xFFFFFFFC) + 1) & 0xFFFF;
      } else {
        r.prefetchable = (mask & 0x8) != 0;
        UINT64 full = mask & 0xFFFFFFF0;
        // Type 2 is a 64-bit BAR whose upper half is the next register, so the last BAR cannot be
        // one. Both halves form one mask: a low half of 0x0000000C with an upper half of
        // 0xFFFFFFFE gives 0x200000000, 8 GiB. The extra ++i keeps the upper half from being sized
        // as a BAR of its own.
        if (((mask >> 1) & 3) == 2 && i + 1 < count) {
          const UINT32 upperReg = reg + 4;
          const UINT32 upper = Read(n.bus, n.device, n.function, upperReg);
          Write(n.bus, n.device, n.function, upperReg, 0xFFFFFFFF);
          full |= UINT64(Read(n.bus, n.device, n.function, upperReg)) << 32;
          Write(n.bus, n.device, n.function, upperReg, upper);
          r.space = PciBusStandIn::Space::Mem64;
          ++i;
        } else {
          // Filling the upper half with ones makes the 64-bit negation below yield the 32-bit
          // size: 0xFFF00008 gives 0x100000.
          full |= 0xFFFFFFFF00000000ull;
        }
        r.size = ~full + 1;
      }
      if (r.size == 0) continue;
      // PCI BARs are naturally aligned, and their sizes are powers of two, as Layout needs.
      r.alignment = r.size;
      n.bars.push_back(static_cast<int>(resources.size()));
      resources.push_back(r);
    }
  }

  UINT8 NextFreeBus(UINT8 from) {
    // The counter is wider than a bus number so that the loop can end when busMax is 255; a UINT8
    // would wrap to 0. A result of 0 means that no number is left.
    for (UINT32 b = from; b <= busMax; ++b)
      if (!usedBus[b]) return static_cast<UINT8>(b);
    return 0;
  }

  // The bytes of a device path up to and including its end node (at most 4 KiB of nodes).
  static UINTN PathSize(const UINT8 *path) {
    UINTN size = 0;
    for (;;) {
      const UINTN length = UINTN(path[size + 2]) | UINTN(path[size + 3]) << 8;
      // The end node is tested before the length limits. A malformed node or an overlong path
      // gives 0, which never equals the size of the path it is compared with, as that includes at
      // least an end node.
      if (path[size] == 0x7F && path[size + 1] == 0xFF) return size + 4;
      if (length < 4 || size + length > 0x1000) return 0;
      size += length;
    }
  }

  // The HPC record for this bridge's path, if any: its padding as descriptors.
  std::vector<Descriptor> Padding(const PciBusStandIn::Node &n) {
    std::vector<Descriptor> out;
    if (hotPlug == nullptr) return out;
    UINTN count = 0;
    EFI_HPC_LOCATION *list = nullptr;
    if (hotPlug->GetRootHpcList(hotPlug, &count, &list) != EFI_SUCCESS) return out;
    std::vector<UINT8> full = n.path;
    // The stored path has no end node, while the controller's does, so one is added before the
    // byte comparison.
    full.insert(full.end(), {0x7F, 0xFF, 4, 0});
    for (UINTN i = 0; i < count; ++i) {
      const auto *p = reinterpret_cast<const UINT8 *>(list[i].HpcDevicePath);
      // Compared no further than the controller's own path reaches.
      if (p == nullptr || PathSize(p) != full.size() || std::memcmp(p, full.data(), full.size()) != 0) continue;
      EFI_HPC_STATE state = 0;
      // The controller is initialised before its padding is asked for, and the state it reports is
      // passed on to GetResourcePadding.
      hotPlug->InitializeRootHpc(hotPlug, list[i].HpcDevicePath, EfiPciAddress(n.bus, n.device, n.function, 0), nullptr, &state);
      void *padding = nullptr;
      EFI_HPC_PADDING_ATTRIBUTES attributes{};
      if (hotPlug->GetResourcePadding(hotPlug, list[i].HpcDevicePath, EfiPciAddress(n.bus, n.device, n.function, 0), &state, &padding, &attributes) ==
          EFI_SUCCESS) {
        const auto *at = static_cast<const UINT8 *>(padding);
        for (UINTN k = 0; k < kMaxPaddingDescriptors && at[0] == ACPI_ADDRESS_SPACE_DESCRIPTOR; ++k, at += sizeof(Descriptor)) {
          // Copied out because the descriptors are packed back to back and need not be aligned for
          // direct access. The copies also outlive the pool buffer, which is freed here.
          Descriptor d;
          std::memcpy(&d, at, sizeof(d));
          out.push_back(d);
        }
        bs->FreePool(padding);
        char line[96];
        std::snprintf(line, sizeof line, "hot-plug padding for %02x:%02x.%x: %zu descriptors", n.bus, n.device, n.function, out.size());
        log.push_back(line);
      }
      break;
    }
    bs->FreePool(list);
    return out;
  }

  // Scans depth first: a bridge's whole subtree is numbered and sized before the next device is
  // looked at, so a bridge's bus range is contiguous and its children's windows are known when its
  // own are sized. `highest` returns the largest bus number used below, reserved ones included.
  void ScanBus(UINT8 bus, const std::vector<UINT8> &parentPath, std::vector<PciBusStandIn::Node> &out, UINT8 *highest) {
    usedBus[bus] = true;
    scanned.push_back(bus);
    *highest = std::max(*highest, bus);
    for (UINT8 d = 0; d < 32; ++d) {
      for (UINT8 f = 0; f < 8; ++f) {
        // Every function is probed: the board places some devices' functions without a
        // function 0 beside them.
        if (Read(bus, d, f, 0x00, EfiPciWidthUint16) == 0xFFFF) continue;
        PciBusStandIn::Node n;
        n.bus = bus;
        n.device = d;
        n.function = f;
        const UINT32 header = Read(bus, d, f, 0x0E, EfiPciWidthUint8);
        n.bridge = (header & 0x7F) == 1;
        n.path = parentPath;
        // Appends a PCI device path node: type, subtype, the length 6 in two bytes, then function
        // before device.
        n.path.insert(n.path.end(), {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, f, d});
        EFI_PCI_CONFIGURATION_ADDRESS address{0, f, d, bus, 0};
        // Comes before the BARs are sized, so that the platform can prepare the controller first.
        allocation->PreprocessController(allocation, rootBridge, address, EfiPciBeforeChildBusEnumeration);
        SizeBars(n);
        if (n.bridge) {
          const UINT8 preset = static_cast<UINT8>(Read(bus, d, f, 0x19, EfiPciWidthUint8));
          UINT8 secondary = preset;
          // The board's numbering stands where it can: in range and not taken.
          if (preset <= bus || preset > busMax || usedBus[preset]) secondary = NextFreeBus(static_cast<UINT8>(bus + 1));
          if (secondary == 0) {
            log.push_back("no bus number left below a bridge");
          } else {
            // The subordinate number is 0xFF during the scan, because the bridge forwards
            // configuration cycles only for buses in its range and the deepest one is not known
            // yet. It is narrowed to the real value afterwards.
            Write(bus, d, f, 0x18, UINT32(bus) | UINT32(secondary) << 8 | 0xFFu << 16, EfiPciWidthUint32);
            UINT8 sub = secondary;
            ScanBus(secondary, n.path, n.children, &sub);
            n.secondary = secondary;
            n.subordinate = sub;
            std::vector<Descriptor> padding = Padding(n);
            for (const Descriptor &p : padding) {
              if (p.ResType != ACPI_ADDRESS_SPACE_TYPE_BUS) continue;
              // Reserves bus numbers for devices plugged in later, stopping at busMax or at a
              // number already taken. With a subordinate of 3 and an AddrLen of 8, buses 4 to 11
              // are reserved and the subordinate becomes 11. They are marked used but not scanned.
              for (UINT64 k = 0; k < p.AddrLen && n.subordinate < busMax && !usedBus[n.subordinate + 1]; ++k) usedBus[++n.subordinate] = true;
            }
            Write(bus, d, f, 0x18, UINT32(bus) | UINT32(secondary) << 8 | UINT32(n.subordinate) << 16, EfiPciWidthUint32);
            *highest = std::max(*highest, n.subordinate);
            // Must follow the scan of the child bus: it adds up the finished children. The
            // pointers it stores to their windows survive the move of `n` below, since moving a
            // vector keeps its elements in place.
            SizeWindows(n, padding);
          }
        }
        out.push_back(std::move(n));
        // Bit 7 of function 0's header type marks a multi-function device. Without it the other
        // functions are not probed, as a single-function device may answer for them too.
        if (f == 0 && (header & 0x80) == 0) break;
      }
    }
  }

  void AddToWindows(PciBusStandIn::Node &owner, const PciBusStandIn::Node &c) {
    for (int bar : c.bars) {
      const auto &r = resources[bar];
      // Non-prefetchable memory goes to window 1 even when the BAR is 64-bit, because a bridge has
      // upper base and limit registers only for its prefetchable window.
      const int w = r.space == PciBusStandIn::Space::Io ? 0 : r.prefetchable ? 2 : 1;
      owner.windows[w].items.push_back({r.size, r.alignment, bar, nullptr});
      // One 32-bit prefetchable BAR pulls the whole window below 4 GiB, since a window is one
      // contiguous range and that BAR cannot hold a higher address.
      if (w == 2 && r.space != PciBusStandIn::Space::Mem64) owner.prefetch64 = false;
    }
    for (int w = 0; w < 3; ++w) {
      const Window &cw = c.windows[w];
      if (cw.size == 0) continue;
      // The child's window enters the parent as a single block with its own alignment. The pointer
      // lets Assign go down into it later, so child nodes must not be relocated from here on.
      owner.windows[w].items.push_back({cw.size, cw.alignment, cw.resource, const_cast<Window *>(&cw)});
      if (w == 2 && resources[cw.resource].space != PciBusStandIn::Space::Mem64) owner.prefetch64 = false;
    }
  }

  void SizeWindows(PciBusStandIn::Node &n, const std::vector<Descriptor> &padding) {
    n.prefetch64 = (attributes & EFI_PCI_HOST_BRIDGE_MEM64_DECODE) != 0;
    for (const auto &c : n.children) AddToWindows(n, c);
    for (const Descriptor &p : padding) {
      if (p.ResType == ACPI_ADDRESS_SPACE_TYPE_BUS) continue;
      // Padding descriptors carry the alignment minus one in AddrRangeMax: 0xFFFFF means 0x100000.
      // A value of 0 and one of all ones, which wraps to 0, both give 1; an alignment that is not
      // a power of two is replaced by 1 below, as Layout's masks could not handle it.
      const UINT64 align = p.AddrRangeMax + 1 > 1 ? p.AddrRangeMax + 1 : 1;
      const int w = p.ResType == ACPI_ADDRESS_SPACE_TYPE_IO ? 0 : p.SpecificFlag == 6 ? 2 : 1;
      n.windows[w].items.push_back({p.AddrLen, (align & (align - 1)) == 0 ? align : 1, -1, nullptr});
      if (w == 2 && p.AddrSpaceGranularity != 64) n.prefetch64 = false;
    }
    for (int w = 0; w < 3; ++w) {
      Window &win = n.windows[w];
      if (win.items.empty()) continue;
      std::vector<UINT64> offsets;
      UINT64 align = 1;
      const UINT64 granule = w == 0 ? kIoGranule : kMemGranule;
      const UINT64 size = Layout(win.items, offsets, &align);
      // Bridge windows can start and end only on 4 KiB of I/O or 1 MiB of memory. Memory items
      // totalling 0x5000 therefore make a window of 0x100000, aligned to 0x100000 or to the
      // largest item if that is more.
      win.alignment = std::max(align, granule);
      win.size = RoundUp(size, granule);
      PciBusStandIn::Space space = w == 0 ? PciBusStandIn::Space::Io : (w == 2 && n.prefetch64) ? PciBusStandIn::Space::Mem64 : PciBusStandIn::Space::Mem32;
      win.resource = static_cast<int>(resources.size());
      // A window is recorded as bar -1, -2 or -3 for I/O, memory and prefetchable, so it cannot be
      // confused with a BAR index.
      resources.push_back({n.bus, n.device, n.function, -1 - w, space, w == 2, win.size, win.alignment});
    }
  }
};

// Chooses the root bridge range a resource is requested from. 64-bit space is used only for a
// prefetchable resource when the host bridge decodes it; otherwise a 64-bit BAR is requested below
// 4 GiB. With the combine attribute, prefetchable memory shares the ordinary memory classes.
RootClass ClassOf(const PciBusStandIn::Resource &r, UINT64 attributes) {
  const bool combine = (attributes & EFI_PCI_HOST_BRIDGE_COMBINE_MEM_PMEM) != 0, mem64 = (attributes & EFI_PCI_HOST_BRIDGE_MEM64_DECODE) != 0;
  if (r.space == PciBusStandIn::Space::Io) return kIo;
  if (r.space == PciBusStandIn::Space::Mem64 && r.prefetchable && mem64) return combine ? kMem64 : kPMem64;
  return r.prefetchable && !combine ? kPMem32 : kMem32;
}

// Gives every item of a window its address (and the windows inside it theirs).
void Assign(std::vector<PciBusStandIn::Resource> &resources, std::vector<Item> &items, UINT64 base, bool placed) {
  std::vector<UINT64> offsets;
  UINT64 align = 1;
  // Repeats the layout used for sizing, so the items must be unchanged since then or the offsets
  // would no longer fit the size granted.
  Layout(items, offsets, &align);
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].resource < 0) continue;  // padding holds room only
    auto &r = resources[items[i].resource];
    r.address = placed ? base + offsets[i] : 0;
    r.placed = placed;
    // An unplaced window marks its whole subtree unplaced, so nothing behind it is programmed.
    if (items[i].window != nullptr) Assign(resources, items[i].window->items, r.address, placed);
  }
}

// Writes the addresses chosen by Assign and enables decoding last, when the BARs, the windows and
// the children below are set.
void ProgramNode(Enumeration &e, const PciBusStandIn::Node &n) {
  bool io = false, mem = false;
  for (int bar : n.bars) {
    const auto &r = e.resources[bar];
    if (!r.placed) continue;
    const UINT32 reg = 0x10 + 4 * r.bar;
    e.Write(n.bus, n.device, n.function, reg, static_cast<UINT32>(r.address));
    if (r.space == PciBusStandIn::Space::Mem64) e.Write(n.bus, n.device, n.function, reg + 4, static_cast<UINT32>(r.address >> 32));
    (r.space == PciBusStandIn::Space::Io ? io : mem) = true;
  }
  if (n.bridge) {
    const auto window = [&](int w, UINT64 *base, UINT64 *limit) {
      const Window &win = n.windows[w];
      if (win.size == 0 || win.resource < 0 || !e.resources[win.resource].placed) return false;
      *base = e.resources[win.resource].address;
      *limit = *base + win.size - 1;
      return true;
    };
    UINT64 base = 0, limit = 0;
    if (window(0, &base, &limit)) {
      // Base and limit hold address bits 15 to 12 in their high nibbles, base in the low byte. A
      // window from 0x2000 to 0x2FFF is written as 0x2020; bits 31 to 16 go to 0x30.
      e.Write(n.bus, n.device, n.function, 0x1C, UINT32((base >> 8) & 0xF0) | UINT32(limit & 0xF000), EfiPciWidthUint16);
      e.Write(n.bus, n.device, n.function, 0x30, UINT32(base >> 16) | UINT32(limit >> 16) << 16);
      io = true;
    } else {
      // A base above the limit closes the window: here 0xF000 against 0x0FFF. Writing zeros would
      // open the lowest 4 KiB instead.
      e.Write(n.bus, n.device, n.function, 0x1C, 0x00F0, EfiPciWidthUint16);
    }
    if (window(1, &base, &limit)) {
      // Both halves hold address bits 31 to 20. A window from 0x90000000 to 0x900FFFFF is written
      // as 0x90009000; the low 20 bits of the limit are implied as ones.
      e.Write(n.bus, n.device, n.function, 0x20, (UINT32(base >> 16) & 0xFFF0) | (UINT32(limit >> 16) & 0xFFF0) << 16);
      mem = true;
    } else {
      e.Write(n.bus, n.device, n.function, 0x20, 0x0000FFF0);
    }
    if (window(2, &base, &limit)) {
      e.Write(n.bus, n.device, n.function, 0x24, (UINT32(base >> 16) & 0xFFF0) | (UINT32(limit >> 16) & 0xFFF0) << 16);
      e.Write(n.bus, n.device, n.function, 0x28, UINT32(base >> 32));
      e.Write(n.bus, n.device, n.function, 0x2C, UINT32(limit >> 32));
      mem = true;
    } else {
      e.Write(n.bus, n.device, n.function, 0x24, 0x0000FFF0);
      e.Write(n.bus, n.device, n.function, 0x28, 0);
      e.Write(n.bus, n.device, n.function, 0x2C, 0);
    }
    for (const auto &c : n.children) ProgramNode(e, c);
  }
  const UINT32 command = e.Read(n.bus, n.device, n.function, 0x04, EfiPciWidthUint16) & ~0x7u;
  // Bits 0, 1 and 2 enable I/O, memory and bus mastering. A function with only memory placed gets
  // 6, and one with nothing placed gets 0 in these bits.
  e.Write(n.bus, n.device, n.function, 0x04, command | (io ? 1 : 0) | (mem ? 2 : 0) | ((io || mem) ? 4 : 0), EfiPciWidthUint16);
}

}  // namespace

PciBusStandIn::PciBusStandIn(EFI_BOOT_SERVICES *bs) : bs_(bs) {
  // The handles stay null until Install knows them. The static callbacks get back to this object
  // through `owner`.
  wrapper_.binding = {Supported, Start, Stop, 0x10, nullptr, nullptr};
  wrapper_.owner = this;
}

PciBusStandIn::~PciBusStandIn() = default;

EFI_STATUS PciBusStandIn::Install() {
  // The interface registered is a pointer into this object, so the object must stay where it is
  // while the protocol is installed. The call also supplies handle_, which is why the binding's
  // handle fields are filled in afterwards.
  EFI_STATUS status = bs_->InstallProtocolInterface(&handle_, &kEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &wrapper_.binding);
  if (EFI_ERROR(status)) return status;
  wrapper_.binding.ImageHandle = handle_;
  wrapper_.binding.DriverBindingHandle = handle_;
  return EFI_SUCCESS;
}

EFI_STATUS PciBusStandIn::ConnectRootBridges() {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = bs_->LocateHandleBuffer(ByProtocol, &kEfiPciRootBridgeIoProtocolGuid, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status;
  // The result of each connection is ignored, so one root bridge that fails does not keep the
  // others from being tried.
  for (UINTN i = 0; i < count; ++i) bs_->ConnectController(handles[i], nullptr, nullptr, FALSE);
  bs_->FreePool(handles);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciBusStandIn::Supported(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  PciBusStandIn *me = Of(self);
  void *io = nullptr;
  // Opening BY_DRIVER fails when a driver already manages the controller, which makes it the test
  // for being free. It is closed again at once, because Supported must leave no claim behind;
  // Start opens it anew.
  EFI_STATUS status = me->bs_->OpenProtocol(controller, &kEfiPciRootBridgeIoProtocolGuid, &io, me->handle_, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  me->bs_->CloseProtocol(controller, &kEfiPciRootBridgeIoProtocolGuid, me->handle_, controller);
  void *path = nullptr;
  return me->bs_->HandleProtocol(controller, &kEfiDevicePathProtocolGuid, &path);
}

EFI_STATUS EFIAPI PciBusStandIn::Start(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  PciBusStandIn *me = Of(self);
  void *interface = nullptr;
  EFI_STATUS status =
      me->bs_->OpenProtocol(controller, &kEfiPciRootBridgeIoProtocolGuid, &interface, me->handle_, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  auto *io = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *>(interface);
  // The host bridge is enumerated whole, on the first of its root bridges.
  EFI_HANDLE host = io->ParentHandle;
  if (std::find(me->hostBridgesDone_.begin(), me->hostBridgesDone_.end(), host) == me->hostBridgesDone_.end()) {
    void *allocation = nullptr;
    status = me->bs_->HandleProtocol(host, &kEfiPciHostBridgeResourceAllocationProtocolGuid, &allocation);
    if (EFI_ERROR(status)) {
      me->bs_->CloseProtocol(controller, &kEfiPciRootBridgeIoProtocolGuid, me->handle_, controller);
      return status;
    }
    // Marked before the enumeration, so the other root bridges of this host bridge only publish.
    // Stop does not clear the mark, so a restart does not renumber the buses.
    me->hostBridgesDone_.push_back(host);
    status = me->EnumerateHostBridge(static_cast<EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *>(allocation));
    if (EFI_ERROR(status)) return status;
  }
  me->PublishFunctions(controller);
  return EFI_SUCCESS;
}

void PciBusStandIn::AddFunction(Function function) {
  // Held on the heap so that its address stays fixed while functions_ grows: the LoadFile2 owner
  // pointer and the installed protocol both point into it.
  auto published = std::make_unique<Published>();
  published->owner = this;
  published->function = std::move(function);
  published->loadFile2.protocol.LoadFile = LoadRomImage;
  published->loadFile2.owner = published.get();
  functions_.push_back(std::move(published));
}

void PciBusStandIn::PublishFunctions(EFI_HANDLE rootBridge) {
  if (db_ == nullptr) return;
  // Uses the buses recorded by ScanBus, so a function whose bus number was not reached below this
  // root bridge is not published.
  const std::vector<UINT8> *buses = nullptr;
  for (const auto &[handle, list] : rootBuses_)
    if (handle == rootBridge) buses = &list;
  if (buses == nullptr) return;
  for (auto &published : functions_) {
    PciIoDevice &device = *published->function.device;
    if (published->done || std::find(buses->begin(), buses->end(), device.Bus()) == buses->end()) continue;
    // Set before the attempt, so a function that fails to publish is not tried again.
    published->done = true;
    device.SetFixedAttributes(published->function.attributes);
    const std::vector<UINT8> &rom = published->function.rom;
    // If the allocation fails, `images` stays empty, and the function is published without a ROM,
    // LoadFile2 or driver loads.
    if (!rom.empty() && bs_->AllocatePool(EfiBootServicesData, rom.size(), &published->rom) == EFI_SUCCESS) {
      std::memcpy(published->rom, rom.data(), rom.size());
      device.SetRom(published->rom, rom.size());
      ReadExpansionRom(rom, &published->images);
    }
    if (EFI_ERROR(device.Publish(*db_))) {
      log_.push_back("a function's PCI I/O could not be published");
      continue;
    }
    EFI_HANDLE child = device.Handle();
    if (!published->images.empty())
      db_->InstallProtocolInterface(&child, &kEfiLoadFile2ProtocolGuid, EFI_NATIVE_INTERFACE, &published->loadFile2.protocol);
    void *io = nullptr;
    // Records the child as using the root bridge, which is how UEFI finds a controller's children.
    db_->OpenProtocol(rootBridge, &kEfiPciRootBridgeIoProtocolGuid, &io, handle_, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    // The ROM's EFI drivers, as the bus driver finds them: loaded from the ROM, started when the
    // platform lets them run.
    for (const RomImageView &image : published->images) {
      if (!image.efi) continue;
      RomLoad record{device.Bus(), device.Device(), device.Function(), image.offset, EFI_UNSUPPORTED, EFI_NOT_STARTED};
      // Only uncompressed x64 images are loaded, and only with a parent image to load them from.
      // The others are still recorded, with the initial EFI_UNSUPPORTED and EFI_NOT_STARTED.
      if (image.compression == 0 && image.machine == 0x8664 && parentImage_ != nullptr) {
        // Drops the 4-byte end node so that the offset-range node can follow; a new end node
        // closes the path.
        std::vector<UINT8> path(device.Path().begin(), device.Path().end() - 4);
        MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH node{};
        node.Header = {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, {sizeof(node), 0}};
        node.StartingOffset = image.offset;
        // The end is inclusive: an image at 0x200 of length 0x400 ends at 0x5FF. LoadRomImage
        // compares against the same formula, so the two must change together.
        node.EndingOffset = image.offset + image.length - 1;
        const auto *bytes = reinterpret_cast<const UINT8 *>(&node);
        path.insert(path.end(), bytes, bytes + sizeof(node));
        path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
        EFI_HANDLE loaded = nullptr;
        record.load = bs_->LoadImage(FALSE, parentImage_, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                                     static_cast<UINT8 *>(published->rom) + image.efiOffset, image.efiLength, &loaded);
        if (!EFI_ERROR(record.load))
          record.start = bs_->StartImage(loaded, nullptr, nullptr);
        else if (loaded != nullptr)
          bs_->UnloadImage(loaded);
      }
      romLoads_.push_back(record);
    }
  }
}

EFI_STATUS EFIAPI PciBusStandIn::LoadRomImage(EFI_LOAD_FILE_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *filePath, BOOLEAN, UINTN *size, void *buffer) {
  // The cast holds only while `protocol` is the first member of LoadFile2.
  Published *published = reinterpret_cast<Published::LoadFile2 *>(self)->owner;
  if (size == nullptr || filePath == nullptr) return EFI_INVALID_PARAMETER;
  // The path names one image of the ROM by its offsets: nothing else is served.
  if (filePath->Type != MEDIA_DEVICE_PATH || filePath->SubType != MEDIA_RELATIVE_OFFSET_RANGE_DP ||
      DevicePathNodeLength(filePath) != sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH))
    return EFI_NOT_FOUND;
  MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH node;
  std::memcpy(&node, filePath, sizeof(node));
  for (const RomImageView &image : published->images) {
    if (!image.efi || image.offset != node.StartingOffset || image.offset + image.length - 1 != node.EndingOffset) continue;
    // A null or short buffer yields the needed size, so a caller can ask first and allocate then.
    // The size is that of the EFI part, not of the whole ROM image named by the path.
    if (buffer == nullptr || *size < image.efiLength) {
      *size = image.efiLength;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, static_cast<const UINT8 *>(published->rom) + image.efiOffset, image.efiLength);
    *size = image.efiLength;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PciBusStandIn::Stop(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, UINTN, EFI_HANDLE *) {
  PciBusStandIn *me = Of(self);
  return me->bs_->CloseProtocol(controller, &kEfiPciRootBridgeIoProtocolGuid, me->handle_, controller);
}

EFI_STATUS PciBusStandIn::EnumerateHostBridge(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *allocation) {
  ++enumerations_;
  struct RootBridge {
    EFI_HANDLE handle = nullptr;
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *io = nullptr;
    UINT64 attributes = 0;
    std::vector<Node> nodes;
    std::vector<Item> classes[kClasses];
  };
  std::vector<RootBridge> roots;
  auto phase = [&](EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE p) {
    const EFI_STATUS s = allocation->NotifyPhase(allocation, p);
    if (EFI_ERROR(s)) {
      char line[64];
      std::snprintf(line, sizeof line, "NotifyPhase(%u): 0x%llX", unsigned(p), static_cast<unsigned long long>(s));
      log_.push_back(line);
    }
    return s;
  };
  EFI_PCI_HOT_PLUG_INIT_PROTOCOL *hotPlug = nullptr;
  phase(EfiPciHostBridgeBeginEnumeration);
  phase(EfiPciHostBridgeBeginBusAllocation);
  // The list of root bridges is completed before the scan starts, so `roots` does not grow while
  // references to its elements are in use.
  for (EFI_HANDLE h = nullptr; allocation->GetNextRootBridge(allocation, &h) == EFI_SUCCESS;) {
    void *io = nullptr;
    if (EFI_ERROR(bs_->HandleProtocol(h, &kEfiPciRootBridgeIoProtocolGuid, &io))) continue;
    roots.emplace_back();
    roots.back().handle = h;
    roots.back().io = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *>(io);
    if (hotPlug == nullptr) {
      void *hp = nullptr;
      if (bs_->HandleProtocol(roots.back().io->ParentHandle, &kEfiPciHotPlugInitProtocolGuid, &hp) == EFI_SUCCESS)
        hotPlug = static_cast<EFI_PCI_HOT_PLUG_INIT_PROTOCOL *>(hp);
    }
  }
  for (RootBridge &rb : roots) {
    allocation->GetAllocAttributes(allocation, rb.handle, &rb.attributes);
    void *config = nullptr;
    if (EFI_ERROR(allocation->StartBusEnumeration(allocation, rb.handle, &config)) || config == nullptr) continue;
    Descriptor bus;
    std::memcpy(&bus, config, sizeof(bus));
    Enumeration e{bs_, rb.io, resources_, log_, {}, 255, 0, nullptr, nullptr, nullptr, {}};
    e.attributes = rb.attributes;
    e.hotPlug = hotPlug;
    e.allocation = allocation;
    e.rootBridge = rb.handle;
    const UINT8 first = static_cast<UINT8>(bus.AddrRangeMin);
    // The range's last bus, capped at 255: a minimum of 0 with a length of 0x40 gives 0x3F.
    e.busMax = static_cast<UINT8>(std::min<UINT64>(255, bus.AddrRangeMin + bus.AddrLen - 1));
    for (UINT32 b = 0; b < first; ++b) e.usedBus[b] = true;
    void *path = nullptr;
    std::vector<UINT8> rootPath;
    if (bs_->HandleProtocol(rb.handle, &kEfiDevicePathProtocolGuid, &path) == EFI_SUCCESS && path != nullptr)
      rootPath.assign(static_cast<UINT8 *>(path), static_cast<UINT8 *>(path) + 12);  // the root bridge's ACPI node
    UINT8 highest = first;
    e.ScanBus(first, rootPath, rb.nodes, &highest);
    rootBuses_.emplace_back(rb.handle, e.scanned);
    allocation->SetBusNumbers(allocation, rb.handle, config);
    bs_->FreePool(config);
    // Only top-level nodes are requested from the root bridge; what lies behind a bridge is
    // already counted in that bridge's windows.
    for (Node &n : rb.nodes) {
      for (int bar : n.bars) rb.classes[ClassOf(resources_[bar], rb.attributes)].push_back({resources_[bar].size, resources_[bar].alignment, bar, nullptr});
      for (Window &w : n.windows)
        if (w.size != 0) rb.classes[ClassOf(resources_[w.resource], rb.attributes)].push_back({w.size, w.alignment, w.resource, &w});
    }
  }
  phase(EfiPciHostBridgeEndBusAllocation);
  phase(EfiPciHostBridgeBeginResourceAllocation);
  for (RootBridge &rb : roots) {
    std::vector<Descriptor> list;
    for (int c = 0; c < kClasses; ++c) {
      if (rb.classes[c].empty()) continue;
      std::vector<UINT64> offsets;
      UINT64 align = 1;
      const UINT64 size = Layout(rb.classes[c], offsets, &align);
      Descriptor d{};
      d.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
      d.Len = 0x2B;
      d.ResType = c == kIo ? ACPI_ADDRESS_SPACE_TYPE_IO : ACPI_ADDRESS_SPACE_TYPE_MEM;
      d.SpecificFlag = (c == kPMem32 || c == kPMem64) ? EFI_ACPI_MEMORY_RESOURCE_SPECIFIC_FLAG_CACHEABLE_PREFETCHABLE : 0;
      d.AddrSpaceGranularity = c == kIo ? 16 : (c == kMem64 || c == kPMem64) ? 64 : 32;
      // Requests carry the alignment minus one here, not an address. BARs of 0x100000 and 0x4000
      // in one class give a length of 0x104000 and an AddrRangeMax of 0xFFFFF.
      d.AddrRangeMax = align - 1;
      d.AddrLen = size;
      list.push_back(d);
    }
    // The two extra bytes hold the end tag and its checksum, which stays zero. A root bridge
    // without resources still submits a list consisting of the end tag alone.
    std::vector<UINT8> bytes(list.size() * sizeof(Descriptor) + 2);
    if (!list.empty()) std::memcpy(bytes.data(), list.data(), list.size() * sizeof(Descriptor));
    bytes[bytes.size() - 2] = ACPI_END_TAG_DESCRIPTOR;
    const EFI_STATUS s = allocation->SubmitResources(allocation, rb.handle, bytes.data());
    if (EFI_ERROR(s)) log_.push_back("SubmitResources refused");
  }
  // The status is kept for the caller but does not stop the sequence; the loop below decides class
  // by class whether an address was given.
  allocateStatuses_.push_back(phase(EfiPciHostBridgeAllocateResources));
  for (RootBridge &rb : roots) {
    void *proposed = nullptr;
    if (EFI_ERROR(allocation->GetProposedResources(allocation, rb.handle, &proposed)) || proposed == nullptr) continue;
    const auto *at = static_cast<const UINT8 *>(proposed);
    // The host bridge gives back the descriptors in the order submitted, after its bus ranges.
    std::vector<Descriptor> placed;
    for (UINTN k = 0; k < 64 && at[0] == ACPI_ADDRESS_SPACE_DESCRIPTOR; ++k, at += sizeof(Descriptor)) {
      Descriptor d;
      std::memcpy(&d, at, sizeof(d));
      if (d.ResType != ACPI_ADDRESS_SPACE_TYPE_BUS) placed.push_back(d);
    }
    bs_->FreePool(proposed);
    size_t next = 0;
    for (int c = 0; c < kClasses; ++c) {
      if (rb.classes[c].empty()) continue;
      // Matched by position: empty classes are skipped just as at submission, so with only kMem32
      // and kPMem64 in use they take placed[0] and placed[1]. A missing descriptor or a base of 0
      // counts as not placed.
      const bool ok = next < placed.size() && placed[next].AddrRangeMin != 0;
      const UINT64 base = next < placed.size() ? placed[next].AddrRangeMin : 0;
      ++next;
      if (!ok) {
        char line[96];
        std::snprintf(line, sizeof line, "root bridge resource class %d not placed: its BARs stay off", c);
        log_.push_back(line);
      }
      Assign(resources_, rb.classes[c], base, ok);
    }
  }
  phase(EfiPciHostBridgeSetResources);
  for (RootBridge &rb : roots) {
    // Serves only for register access through this root bridge's I/O protocol, so the scan fields
    // keep their neutral values.
    Enumeration e{bs_, rb.io, resources_, log_, {}, 255, 0, nullptr, nullptr, nullptr, {}};
    for (const Node &n : rb.nodes) ProgramNode(e, n);
  }
  phase(EfiPciHostBridgeEndResourceAllocation);
  phase(EfiPciHostBridgeEndEnumeration);
  return EFI_SUCCESS;
}

}  // namespace host
