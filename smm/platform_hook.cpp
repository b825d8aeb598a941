/*
 * Saves chipset index registers and one PCI register on a call with TRUE, and writes them back on
 * the next call with FALSE. The values travel from one call to the other in State().hook, whose
 * saved flag pairs the two. PlatformHookStart publishes the function as an SMM protocol;
 * PlatformHookStop withdraws it and clears the saved values.
 */
#include "smm/platform_hook.h"

#include "lib/io.h"
#include "lib/timer.h"
#include "smm/smm_core_services.h"

namespace smm {
namespace {

constexpr UINT64 kPciConfigAddressPort = 0xCF8;
constexpr UINT64 kCmosIndexPort = 0x70, kCmosDataPort = 0x71, kCmosExtendedIndexPort = 0x72;
constexpr UINT64 kCd8IndexPort = 0xCD8, kPciIrqIndexPort = 0xC00;
constexpr UINT32 kRootComplexRegister = 0xB8;
constexpr UINT8 kLastRtcTimeRegister = 9;
constexpr UINT8 kRtcRegisterA = 0x8A;  // register A with NMI kept masked
constexpr UINT8 kRtcUpdateInProgress = 0x80;

// A process at privilege level 3 cannot touch the configuration address port.
bool Privileged() { return (AsmReadCs() & 3) != 3; }

// The whole 32-bit register must lie in the window: 0xB8 + 4 = 0xBC, so a window of 0xBB bytes is
// too small and one of 0xBC is enough.
bool WindowHoldsRootComplexRegister() { return PciExpressWindowSize() >= kRootComplexRegister + sizeof(UINT32); }

// Waits until the RTC is not updating, so that the saved time-register index is put back while
// the registers hold a consistent time. The wait ends on its own bound if the flag never falls.
void WaitForRtcUpdate() {
  IoWrite8(kCmosIndexPort, kRtcRegisterA);
  const UINT64 start = GetPerformanceCounter();
  UINT64 first = 0, last = 0;
  const UINT64 hertz = GetPerformanceCounterProperties(&first, &last);
  // Dividing first keeps the product small: a 3,579,545 Hz counter gives 3 * 10000 = 30000 ticks,
  // about 8.4 ms.
  const UINT64 limit = hertz / 1000000 * kRtcUpdateWaitUs;
  for (UINTN reads = 0; reads < kRtcUpdateWaitReads; ++reads) {
    if ((IoRead8(kCmosDataPort) & kRtcUpdateInProgress) == 0) return;
    if (GetPerformanceCounter() - start > limit) return;
  }
}

}  // namespace

EFI_STATUS EFIAPI SmmCorePlatformHook(BOOLEAN save) {
  PlatformHookState &hook = State().hook;
  if (save) {
    hook.cf8Saved = Privileged();
    if (hook.cf8Saved) hook.cf8 = IoRead32(kPciConfigAddressPort);
    hook.port70 = IoRead8(kCmosIndexPort);
    hook.port72 = IoRead8(kCmosExtendedIndexPort);
    hook.portCd8 = IoRead8(kCd8IndexPort);
    hook.portC00 = IoRead8(kPciIrqIndexPort);
    hook.b8Saved = WindowHoldsRootComplexRegister();
    hook.b8 = hook.b8Saved ? PciRead32(PciEcamAddress(0, 0, 0, kRootComplexRegister)) : 0xFFFFFFFF;
    hook.saved = true;
    return EFI_SUCCESS;
  }
  if (!hook.saved) return EFI_SUCCESS;
  // Clearing the flag uses the save up, so a second FALSE call writes nothing.
  hook.saved = false;
  if (hook.b8Saved && WindowHoldsRootComplexRegister()) PciWrite32(PciEcamAddress(0, 0, 0, kRootComplexRegister), hook.b8);
  if (hook.cf8Saved && Privileged()) IoWrite32(kPciConfigAddressPort, hook.cf8);
  // Bit 7 is the NMI mask, not part of the index: 0x84 selects register 4 and waits, 0x8A selects
  // register 10 and does not. The wait itself moves port 0x70, so it has to come before the index
  // is written back.
  if ((hook.port70 & 0x7F) <= kLastRtcTimeRegister) WaitForRtcUpdate();
  IoWrite8(kCmosIndexPort, hook.port70);
  IoWrite8(kCmosExtendedIndexPort, hook.port72);
  IoWrite8(kCd8IndexPort, hook.portCd8);
  IoWrite8(kPciIrqIndexPort, hook.portC00);
  return EFI_SUCCESS;
}

EFI_STATUS PlatformHookStart() {
  SmmCoreServices &state = State();
  PlatformHookState &hook = state.hook;
  hook.protocol.SmmCorePlatformHook = SmmCorePlatformHook;
  hook.handle = nullptr;
  const EFI_STATUS status = state.smst->SmmInstallProtocolInterface(&hook.handle, &kSmmCorePlatformHookProtocolGuid, EFI_NATIVE_INTERFACE, &hook.protocol);
  if (EFI_ERROR(status)) hook.handle = nullptr;
  return status;
}

void PlatformHookStop() {
  SmmCoreServices &state = State();
  PlatformHookState &hook = state.hook;
  // The protocol structure lives inside hook, so it is withdrawn before the reset below wipes it
  // together with the handle.
  if (hook.handle != nullptr) state.smst->SmmUninstallProtocolInterface(hook.handle, &kSmmCorePlatformHookProtocolGuid, &hook.protocol);
  hook = PlatformHookState{};
}

}  // namespace smm
