// The default board's whole boot with its real images (the variable drivers, SMM and the boot
// manager among them) to the operating system's shutdown, with 10, 100, 1000 and 4000 boot
// options in its NVRAM. The operating system writes the options on a first boot that is not
// timed; every timed boot then finds them all, and the boot manager writes each one back. The
// growth with the option count is the figure: a boot should cost the same per option at every
// size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "host/board/board.h"
#include "host/board/boot_board.h"
#include "host/core/reset.h"
#include "uefi/device_path.h"
#include "uefi/variable.h"

namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

std::u16string OptionName(int number) {
  char text[16];
  std::snprintf(text, sizeof(text), "Boot%04X", number);
  return std::u16string(text, text + 8);
}

// A short option, so that 4000 of them fit the board's NVRAM: "any USB device", which the board's
// USB stick answers (a UEFI device may carry any number of options).
std::vector<UINT8> OptionBody() {
  const std::vector<UINT8> path = {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, 11, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  return host::BootBoard::LoadOption(LOAD_OPTION_ACTIVE, u"O", path);
}

// The board, its flash in memory for the life of the benchmark.
class OptionBoard {
 public:
  OptionBoard() {
    host::BootBoardOptions bootOptions;
    bootOptions.ownVariables = false;
    bootOptions.whileRunning = [this](EFI_RUNTIME_SERVICES *rt) {
      if (os_) os_(rt);
    };
    bootBoard_ = std::make_unique<host::BootBoard>(bootOptions);
    host::BoardOptions options;
    options.imageFolder = ImageFolder();
    options.customize = [this](host::HostPlatform &platform) { bootBoard_->Attach(platform); };
    board_ = std::make_unique<host::Board>(options);
  }

  // One boot to the operating system's shutdown; false when it ended any other way.
  bool Boot() {
    host::BoardSession session(*board_);
    try {
      session.Platform().Dispatch();
      session.Platform().RunDxe();
    } catch (const host::ResetException &reset) {
      return reset.cause == host::ResetCause::Shutdown;
    }
    return false;
  }

  // What the operating system does on the next boots (nothing when empty).
  void WhileRunning(std::function<void(EFI_RUNTIME_SERVICES *)> os) { os_ = std::move(os); }

 private:
  std::function<void(EFI_RUNTIME_SERVICES *)> os_;
  std::unique_ptr<host::BootBoard> bootBoard_;
  std::unique_ptr<host::Board> board_;
};

// The options the operating system finds among the variables.
int CountOptions(EFI_RUNTIME_SERVICES *rt, int count) {
  int found = 0;
  for (int i = 0; i < count; ++i) {
    const std::u16string name = OptionName(0x100 + i);
    UINTN size = 0;
    if (rt->GetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &kEfiGlobalVariableGuid, nullptr, &size, nullptr) ==
        EFI_BUFFER_TOO_SMALL)
      ++found;
  }
  return found;
}

void BootWithOptions(benchmark::State &state) {
  const int count = int(state.range(0));
  OptionBoard board;
  // The first boot lays the NVRAM out; on the second the operating system adds the options at the
  // end of BootOrder, behind what the boot manager made itself (so the board still boots its
  // operating system first).
  if (!board.Boot()) return state.SkipWithError("the board does not boot");
  bool written = true;
  board.WhileRunning([&](EFI_RUNTIME_SERVICES *rt) {
    std::vector<UINT16> order(256);
    UINTN size = order.size() * sizeof(UINT16);
    if (rt->GetVariable(u"BootOrder", &kEfiGlobalVariableGuid, nullptr, &size, order.data()) != EFI_SUCCESS) size = 0;
    order.resize(size / sizeof(UINT16));
    for (int i = 0; i < count; ++i) {
      const std::u16string name = OptionName(0x100 + i);
      const std::vector<UINT8> body = OptionBody();
      written &= rt->SetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &kEfiGlobalVariableGuid, kNvBsRt, body.size(),
                                 const_cast<UINT8 *>(body.data())) == EFI_SUCCESS;
      order.push_back(UINT16(0x100 + i));
    }
    written &= rt->SetVariable(u"BootOrder", &kEfiGlobalVariableGuid, kNvBsRt, order.size() * sizeof(UINT16), order.data()) == EFI_SUCCESS;
  });
  if (!board.Boot() || !written) return state.SkipWithError("the options could not be written");
  int kept = -1;
  board.WhileRunning([&](EFI_RUNTIME_SERVICES *rt) { kept = CountOptions(rt, count); });
  if (!board.Boot() || kept != count) return state.SkipWithError(("the boot kept " + std::to_string(kept) + " options").c_str());
  board.WhileRunning(nullptr);
  for (auto _ : state) {
    if (!board.Boot()) return state.SkipWithError("a boot failed");
  }
  state.SetComplexityN(count);
  state.counters["options"] = count;
}

BENCHMARK(BootWithOptions)->Arg(10)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime()->Complexity();

}  // namespace

BENCHMARK_MAIN();
