#include "lib/timer.h"

#include "lib/io.h"
#include "lib/uefi_lib.h"

namespace {

constexpr UINT64 kNsPerSecond = 1000000000ull;

UINT64 Frequency() { return gPlatform != nullptr && gPlatform->TscFrequency != 0 ? gPlatform->TscFrequency : 1000000000ull; }

bool CanStall() { return gBS != nullptr && gBS->Stall != nullptr && gSmst == nullptr && !EfiAtRuntime(); }

void SpinNs(UINT64 nanoSeconds) {
  if (gPlatform == nullptr) return;
  // Rounded up: a delay is never shorter than asked.
  unsigned __int128 ticks = (static_cast<unsigned __int128>(nanoSeconds) * Frequency() + kNsPerSecond - 1) / kNsPerSecond;
  UINT64 start = AsmReadTsc();
  while (static_cast<unsigned __int128>(AsmReadTsc() - start) < ticks) CpuPause();
}

}  // namespace

UINTN MicroSecondDelay(UINTN microSeconds) {
  if (CanStall())
    gBS->Stall(microSeconds);
  else
    SpinNs(static_cast<UINT64>(microSeconds) * 1000);
  return microSeconds;
}

UINTN NanoSecondDelay(UINTN nanoSeconds) {
  if (CanStall())
    gBS->Stall((nanoSeconds + 999) / 1000);
  else
    SpinNs(nanoSeconds);
  return nanoSeconds;
}

UINT64 GetPerformanceCounter() { return AsmReadTsc(); }

UINT64 GetPerformanceCounterProperties(UINT64 *startValue, UINT64 *endValue) {
  if (startValue != nullptr) *startValue = 0;
  if (endValue != nullptr) *endValue = ~0ull;
  return Frequency();
}

UINT64 GetTimeInNanoSecond(UINT64 ticks) {
  unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * kNsPerSecond / Frequency();
  return ns > ~0ull ? ~0ull : static_cast<UINT64>(ns);
}
