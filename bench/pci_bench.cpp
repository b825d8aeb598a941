// The PCI bus driver stand-in's whole enumeration of generated boards, with PciHostBridgeResDxe
// placing what it submits: 1-4 root bridges, 16-1024 BARs, endpoints behind bridges 1-4 deep.
// Each iteration starts the host bridge driver on a fresh boot and connects its root bridges; the
// boot itself is not timed. The figure to watch is growth with the number of BARs.
#include <benchmark/benchmark.h>

#include "host/board/board.h"
#include "host/pci/pci_bus_standin.h"
#include "host/pci/pci_io_device.h"
#include "lib/uefi_lib.h"
#include "pci/host_bridge.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "support/support.h"

namespace {

struct Shape {
  int rootBridges, bars, depth;
};

// Root ports on each root bus, a chain of bridges below each, endpoints with two BARs (32-bit
// memory and 64-bit prefetchable) on the last bus of each chain.
host::BoardOptions Generated(const Shape &s) {
  host::BoardOptions o;
  o.pciTopology = host::BoardPciTopology{};
  auto &t = o.pciTopology;
  t.entries.push_back({0, 0, 0, 0, 3, "HB0", kQelBoardHostBridge});
  const int span = 256 / s.rootBridges;
  for (int r = 0; r < s.rootBridges; ++r)
    t.entries.push_back({0, static_cast<UINT8>(r * span), 0, 0, 0, "PCI" + std::to_string(r), kQelBoardRootBridge});
  t.fixed = host::DefaultBoardPciTopology().fixed;
  o.customize = [s, span](host::HostPlatform &p) {
    host::PciConfigSpace &pci = p.Devices().pci;
    const int endpoints = s.bars / 2, perRoot = (endpoints + s.rootBridges - 1) / s.rootBridges;
    const int ports = std::min(8, std::max(1, perRoot / 16));
    int placed = 0;
    for (int r = 0; r < s.rootBridges; ++r) {
      const int root = r * span;
      int nextBus = root + 1;
      for (int port = 0; port < ports && placed < endpoints; ++port) {
        int bus = root;
        UINT8 device = static_cast<UINT8>(2 + port);
        for (int level = 0; level < s.depth; ++level) {
          if (pci.Find(static_cast<UINT8>(bus), device, 0) == nullptr && level == 0)
            pci.Add(static_cast<UINT8>(bus), device, 0, host::PciFunctionInfo{.vendorId = 0x1022, .deviceId = 0x1482, .classCode = 0x060000});
          host::AddPciBridge(pci, static_cast<UINT8>(bus), device, level == 0 ? 1 : 0, static_cast<UINT8>(nextBus));
          bus = nextBus++;
          device = 0;
        }
        for (int e = 0; e < (perRoot + ports - 1) / ports && placed < endpoints && e < 256; ++e, ++placed) {
          host::PciFunctionInfo info{.vendorId = 0x8086, .deviceId = 0x1521, .classCode = 0x020000};
          info.bars[0] = host::PciBar::Mem32(0x10000);
          info.bars[2] = host::PciBar::Mem64(0x100000, true);
          pci.Add(static_cast<UINT8>(bus), static_cast<UINT8>(e / 8), static_cast<UINT8>(e % 8), info);
        }
      }
    }
  };
  return o;
}

void Enumerate(benchmark::State &state) {
  const Shape shape{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2))};
  host::Board board(Generated(shape));
  size_t bars = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pci::ResetState();
    support::ResetState();
    {
      host::BoardSession session(board);
      EFI_HANDLE image = session.Platform().CreateTestImage("PciHostBridgeResDxe");
      session.Platform().Memory().SetOwner(image);
      PlatformLibInit(image, session.Platform().SystemTable());
      StatusCodeLibInit();
      state.ResumeTiming();
      if (pci::PciHostBridgeEntry(image, gST) != EFI_SUCCESS) state.SkipWithError("the host bridge did not start");
      session.PciBus()->ConnectRootBridges();
      state.PauseTiming();
      bars = 0;
      for (const auto &r : session.PciBus()->Resources()) bars += r.bar >= 0 && r.placed;
      pci::ResetState();
      support::ResetState();
    }
    state.ResumeTiming();
  }
  state.counters["bars_placed"] = static_cast<double>(bars);
  state.SetComplexityN(shape.bars);
}

}  // namespace

BENCHMARK(Enumerate)
    ->ArgNames({"root_bridges", "bars", "depth"})
    ->Args({4, 16, 2})
    ->Args({4, 64, 2})
    ->Args({4, 256, 2})
    ->Args({4, 1024, 2})
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Enumerate)
    ->Name("EnumerateShapes")
    ->ArgNames({"root_bridges", "bars", "depth"})
    ->Args({1, 1024, 1})
    ->Args({2, 1024, 1})
    ->Args({4, 1024, 1})
    ->Args({4, 1024, 4})
    ->Args({1, 16, 4})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
