// One boot-time SetVariable through SMM, the whole way a driver's write goes: the front end's
// checks and buffer, the communicate call, the SMI's entry and exit, the SMM handler's copy-in,
// the engine and the mirror back into the front end's copies. The real VariableServicesRt and
// VariableServicesSmm images on the default board, past the end of DXE and SMM's lock, with 100,
// 1000 and 4000 non-volatile variables in the store:
// - Unchanged: an existing variable written with the data it holds (the boot manager writes back
//   every Boot#### option on every boot); the flash stays untouched, SMM still answers.
// - Refused: a new volatile variable while the volatile store is full (the boot's BootInfo%04X
//   records fill it after some hundreds of options); SMM answers out-of-resources.
// - New: a new volatile variable, deleted again outside the timing (the store's reclaims when the
//   deleted records fill it are part of the figure, as they are of a boot's).
// - Changed: an existing non-volatile variable written with other data (a record on flash; the
//   reclaims when the superseded records fill the store are part of the figure).
// A write should cost the same at every store size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "host/board/board.h"
#include "uefi/event_groups.h"
#include "uefi/smm.h"
#include "uefi/variable.h"

namespace {

constexpr EFI_GUID kVendor = {0x6D3A0F41, 0x2C8B, 0x4E57, {0xA1, 0x9E, 0x33, 0x70, 0x5B, 0xC4, 0x12, 0x8D}};
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;

std::u16string NameOf(const char *prefix, int number) {
  char text[32];
  std::snprintf(text, sizeof(text), "%s%04X", prefix, number);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

// About a boot option's size.
std::vector<UINT8> Value(int i) { return std::vector<UINT8>(40, UINT8(i)); }

// The variable services alone on the default board, booted to SMM's lock, with `count` variables.
class VariableSmmBoard {
 public:
  explicit VariableSmmBoard(int count) {
    host::BoardOptions options;
    options.imageFolder = ImageFolder();
    options.images = {"SmmCoreServices", "StatusCodeRt", "StatusCodeSmm", "VariableServicesRt", "VariableServicesSmm"};
    board_ = std::make_unique<host::Board>(options);
    session_ = std::make_unique<host::BoardSession>(*board_);
    host::HostPlatform &p = session_->Platform();
    p.Dispatch();
    p.Events().SignalGroup(kEfiEndOfDxeEventGroupGuid);
    EFI_HANDLE handle = nullptr;
    p.BootServices()->InstallProtocolInterface(&handle, &kEfiDxeSmmReadyToLockProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
    rt_ = p.RuntimeServices();
    for (int i = 0; i < count; ++i)
      if (Set(NameOf("Var", i), kNvBsRt, Value(i)) != EFI_SUCCESS) {
        ok_ = false;
        return;
      }
  }

  bool Ok() const { return ok_; }
  UINTN Smis() { return session_->Platform().Smm().SmiCount(); }
  EFI_STATUS Set(const std::u16string &name, UINT32 attributes, const std::vector<UINT8> &data) {
    return rt_->SetVariable(name.c_str(), &kVendor, attributes, data.size(), const_cast<UINT8 *>(data.data()));
  }

 private:
  std::unique_ptr<host::Board> board_;
  std::unique_ptr<host::BoardSession> session_;
  EFI_RUNTIME_SERVICES *rt_ = nullptr;
  bool ok_ = true;
};

void Finish(benchmark::State &state, VariableSmmBoard &board, UINTN smisBefore) {
  state.counters["variables"] = double(state.range(0));
  state.counters["smis_per_write"] = double(board.Smis() - smisBefore) / double(state.iterations());
}

void SmmSetVariableUnchanged(benchmark::State &state) {
  const int count = int(state.range(0));
  VariableSmmBoard board(count);
  if (!board.Ok()) return state.SkipWithError("the store could not be filled");
  std::vector<std::u16string> names;
  std::vector<std::vector<UINT8>> values;
  for (int i = 0; i < count; ++i) {
    names.push_back(NameOf("Var", i));
    values.push_back(Value(i));
  }
  const UINTN smis = board.Smis();
  int i = 0;
  for (auto _ : state) {
    const int k = int((UINT64(i++) * 7919) % UINT64(count));
    if (board.Set(names[k], kNvBsRt, values[k]) != EFI_SUCCESS) return state.SkipWithError("the write failed");
  }
  Finish(state, board, smis);
}

void SmmSetVariableRefused(benchmark::State &state) {
  VariableSmmBoard board(int(state.range(0)));
  if (!board.Ok()) return state.SkipWithError("the store could not be filled");
  const std::vector<UINT8> value = Value(1);
  int filled = 0;
  while (board.Set(NameOf("Info", filled), kBs, value) == EFI_SUCCESS)
    if (++filled > 0x4000) return state.SkipWithError("the volatile store never filled");
  std::vector<std::u16string> names;
  for (int i = 0; i < 256; ++i) names.push_back(NameOf("Late", i));
  const UINTN smis = board.Smis();
  int i = 0;
  for (auto _ : state) {
    if (board.Set(names[i++ & 255], kBs, value) != EFI_OUT_OF_RESOURCES) return state.SkipWithError("the write was not refused");
  }
  state.counters["volatile_records"] = filled;
  Finish(state, board, smis);
}

void SmmSetVariableNew(benchmark::State &state) {
  VariableSmmBoard board(int(state.range(0)));
  if (!board.Ok()) return state.SkipWithError("the store could not be filled");
  const std::vector<UINT8> value = Value(2);
  std::vector<std::u16string> names;
  for (int i = 0; i < 256; ++i) names.push_back(NameOf("New", i));
  const UINTN smis = board.Smis();
  int i = 0;
  for (auto _ : state) {
    const std::u16string &name = names[i++ & 255];
    if (board.Set(name, kBs, value) != EFI_SUCCESS) return state.SkipWithError("the write failed");
    state.PauseTiming();
    board.Set(name, 0, {});
    state.ResumeTiming();
  }
  Finish(state, board, smis);
  state.counters["smis_per_write"] = state.counters["smis_per_write"] / 2;  // the deletes' SMIs
}

void SmmSetVariableChanged(benchmark::State &state) {
  const int count = int(state.range(0));
  VariableSmmBoard board(count);
  if (!board.Ok()) return state.SkipWithError("the store could not be filled");
  std::vector<std::u16string> names;
  for (int i = 0; i < count; ++i) names.push_back(NameOf("Var", i));
  std::vector<UINT8> value = Value(3);
  const UINTN smis = board.Smis();
  int i = 0;
  for (auto _ : state) {
    const int k = int((UINT64(i) * 7919) % UINT64(count));
    value[0] = UINT8(++i);
    if (board.Set(names[k], kNvBsRt, value) != EFI_SUCCESS) return state.SkipWithError("the write failed");
  }
  Finish(state, board, smis);
}

}  // namespace

BENCHMARK(SmmSetVariableUnchanged)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(SmmSetVariableRefused)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(SmmSetVariableNew)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(SmmSetVariableChanged)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
