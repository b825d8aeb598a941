/*
 * The port, MMIO, clock and log callbacks look up HostPlatform::Current() on each call instead of
 * binding to one platform, so a platform has to be current whenever an image calls through the
 * table.
 */
#include "host/standin_platform_protocol.h"

#include <cstdio>
#include <cstdlib>

#include "host/core/reset.h"
#include "host/platform.h"

namespace host {

namespace {

// ReadTsc returns NowNs() unscaled, so the two must change together.
constexpr UINT64 kTscFrequency = 1'000'000'000;  // one tick per virtual nanosecond

UINT64 EFIAPI IoRead(UINT32 width, UINT64 port) { return HostPlatform::Current().Io().IoRead(width, port); }
void EFIAPI IoWrite(UINT32 width, UINT64 port, UINT64 value) { HostPlatform::Current().Io().IoWrite(width, port, value); }
UINT64 EFIAPI MmioRead(UINT32 width, UINT64 address) { return HostPlatform::Current().Io().MmioRead(width, address); }
void EFIAPI MmioWrite(UINT32 width, UINT64 address, UINT64 value) { HostPlatform::Current().Io().MmioWrite(width, address, value); }
UINT64 EFIAPI ReadMsr(UINT32) { return 0; }
void EFIAPI WriteMsr(UINT32, UINT64) {}
void EFIAPI Cpuid(UINT32, UINT32, UINT32 *eax, UINT32 *ebx, UINT32 *ecx, UINT32 *edx) {
  if (eax) *eax = 0;
  if (ebx) *ebx = 0;
  if (ecx) *ecx = 0;
  if (edx) *edx = 0;
}
UINT64 EFIAPI ReadTsc() { return HostPlatform::Current().Clock().NowNs(); }
// Moves virtual time on by 100 ns, so a loop that polls ReadTsc between pauses reaches its
// deadline: 1,000 ticks take ten calls.
void EFIAPI CpuPause() { HostPlatform::Current().Clock().Advance(100); }
// Ends the boot by raising a reset, so a halted image does not hang the host process.
[[noreturn]] void EFIAPI DeadLoop(const CHAR8 *reason) {
  RaiseReset(ResetCause::DeadLoop, EfiResetCold, EFI_ABORTED, reason != nullptr ? reason : "dead loop");
}
void EFIAPI DebugLog(const CHAR8 *text) {
  HostPlatform::Current().AppendDebugLog(text);
  if (text != nullptr && std::getenv("FW_HOST_LOG") != nullptr) std::fputs(text, stderr);
}

}  // namespace

HostPlatformProtocol MakeStandinPlatformProtocol() {
  // Filled by position: IoRead and MmioRead share a signature, as do the writes, so a swapped pair
  // would still compile.
  return {kHostPlatformProtocolRevision, &IoRead, &IoWrite, &MmioRead, &MmioWrite, &ReadMsr, &WriteMsr, &Cpuid, &ReadTsc, &CpuPause, &DeadLoop, &DebugLog, kTscFrequency};
}

}  // namespace host
