// The host platform's memory services with 10 to 10000 live allocations: one AllocatePool and its
// FreePool, and one AllocatePages and its FreePages, among them. A call should cost the same
// however many allocations live beside it.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "host/memory/address_map.h"
#include "host/memory/physical_memory.h"

namespace {

// The arena with `live` allocations of assorted sizes and types, holes left between them.
struct Filled {
  std::unique_ptr<host::PhysicalMemory> mem = std::make_unique<host::PhysicalMemory>(host::kArenaBase, host::kArenaSize, "bench-arena");
  std::vector<void *> pools;

  Filled(int live, bool pages) {
    const EFI_MEMORY_TYPE types[] = {EfiBootServicesData, EfiRuntimeServicesData, EfiBootServicesCode};
    for (int i = 0; i < 2 * live; ++i) {
      const EFI_MEMORY_TYPE type = types[i % 3];
      if (pages) {
        EFI_PHYSICAL_ADDRESS at = 0;
        mem->AllocatePages(AllocateAnyPages, type, 1 + i % 3, &at);
        if (i % 2 == 1) mem->FreePages(at, 1 + i % 3);
      } else {
        void *p = nullptr;
        mem->AllocatePool(type, 24 + (i * 40) % 900, &p);
        if (i % 2 == 1) mem->FreePool(p);
      }
    }
  }
};

void PoolPair(benchmark::State &state) {
  Filled filled(static_cast<int>(state.range(0)), false);
  UINTN size = 16;
  for (auto _ : state) {
    void *p = nullptr;
    if (filled.mem->AllocatePool(EfiBootServicesData, size, &p) != EFI_SUCCESS || filled.mem->FreePool(p) != EFI_SUCCESS) {
      state.SkipWithError("pool call failed");
      break;
    }
    size = size == 496 ? 16 : size + 16;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PoolPair)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kNanosecond);

void PagesPair(benchmark::State &state) {
  Filled filled(static_cast<int>(state.range(0)), true);
  for (auto _ : state) {
    EFI_PHYSICAL_ADDRESS at = 0;
    // Four pages: larger than every hole the filling left, so a search goes past all of them.
    if (filled.mem->AllocatePages(AllocateAnyPages, EfiBootServicesData, 4, &at) != EFI_SUCCESS || filled.mem->FreePages(at, 4) != EFI_SUCCESS) {
      state.SkipWithError("page call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PagesPair)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
