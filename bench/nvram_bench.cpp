// The NVRAM store engine on a flash-backed store: lookups that hit and miss, writes of a new and
// of an existing variable, and a whole enumeration, each at 100, 1000 and 4000 variables. A lookup
// should cost the same at every size while the name cache is complete; a walk should cost the
// same per variable.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "variables/tests/engine_fixture.h"

using namespace variables;
using namespace nvramtest;

namespace {

constexpr UINT32 kArea = 0x100000;  // room for 4000 variables and their updates

std::u16string NameOf(const char *prefix, int i) {
  char text[32];
  std::snprintf(text, sizeof(text), "%s%04d", prefix, i);
  return U16(text);
}

const EFI_GUID &VendorOf(int i) { return (i % 3) ? kVendorA : kVendorB; }

std::unique_ptr<Harness> Populated(int count) {
  auto h = std::make_unique<Harness>(kArea, 0x10000);
  h->Load();
  const Bytes value(16, 0x5A);
  for (int i = 0; i < count; ++i) {
    const std::u16string name = NameOf("Var", i);
    SetVariableCore(h->engine, name.c_str(), &VendorOf(i), kNvBsRt, value.size(), value.data());
  }
  return h;
}

void GetVariableHit(benchmark::State &state) {
  const int n = int(state.range(0));
  auto h = Populated(n);
  std::vector<std::u16string> names;
  for (int i = 0; i < n; ++i) names.push_back(NameOf("Var", i));
  UINT8 buffer[64];
  int i = 0;
  for (auto _ : state) {
    UINTN size = sizeof(buffer);
    const int k = int((UINT64(i++) * 7919) % UINT64(n));
    benchmark::DoNotOptimize(GetVariable(h->engine, names[k].c_str(), &VendorOf(k), nullptr, &size, buffer));
  }
}

void GetVariableMiss(benchmark::State &state) {
  const int n = int(state.range(0));
  auto h = Populated(n);
  std::vector<std::u16string> names;
  for (int i = 0; i < n; ++i) names.push_back(NameOf("Missing", i));
  UINT8 buffer[64];
  int i = 0;
  for (auto _ : state) {
    UINTN size = sizeof(buffer);
    const int k = int((UINT64(i++) * 7919) % UINT64(n));
    benchmark::DoNotOptimize(GetVariable(h->engine, names[k].c_str(), &kVendorA, nullptr, &size, buffer));
  }
}

void SetVariableNew(benchmark::State &state) {
  const int n = int(state.range(0));
  auto h = Populated(n);
  const Bytes value(16, 0x11);
  int i = 0;
  for (auto _ : state) {
    const std::u16string name = NameOf("New", i++ % 10000);
    if (SetVariableCore(h->engine, name.c_str(), &kVendorA, kNvBsRt, value.size(), value.data()) != EFI_SUCCESS)
      state.SkipWithError("write failed");
    state.PauseTiming();
    SetVariableCore(h->engine, name.c_str(), &kVendorA, 0, 0, nullptr);
    state.ResumeTiming();
  }
}

void SetVariableExisting(benchmark::State &state) {
  const int n = int(state.range(0));
  auto h = Populated(n);
  Bytes value(16, 0);
  int i = 0;
  for (auto _ : state) {
    const int k = int((UINT64(i) * 7919) % UINT64(n));
    value[0] = UINT8(++i);
    const std::u16string name = NameOf("Var", k);
    if (SetVariableCore(h->engine, name.c_str(), &VendorOf(k), kNvBsRt, value.size(), value.data()) != EFI_SUCCESS)
      state.SkipWithError("write failed");
  }
}

void WalkAllNames(benchmark::State &state) {
  const int n = int(state.range(0));
  auto h = Populated(n);
  std::vector<CHAR16> name(64);
  for (auto _ : state) {
    name[0] = 0;
    EFI_GUID guid{};
    int seen = 0;
    while (true) {
      UINTN size = name.size() * sizeof(CHAR16);
      if (GetNextVariableName(h->engine, &size, name.data(), &guid) != EFI_SUCCESS) break;
      ++seen;
    }
    if (seen != n) state.SkipWithError("walk missed variables");
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(GetVariableHit)->Arg(100)->Arg(1000)->Arg(4000);
BENCHMARK(GetVariableMiss)->Arg(100)->Arg(1000)->Arg(4000);
BENCHMARK(SetVariableNew)->Arg(100)->Arg(1000)->Arg(4000);
BENCHMARK(SetVariableExisting)->Arg(100)->Arg(1000)->Arg(4000);
BENCHMARK(WalkAllNames)->Arg(100)->Arg(1000)->Arg(4000);
BENCHMARK_MAIN();
