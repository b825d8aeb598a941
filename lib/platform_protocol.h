// The one protocol through which driver images reach the simulated processor and board: port and
// memory-mapped I/O, MSRs, CPUID and the time-stamp counter. The host installs it before any image
// runs; the platform libraries (io.h, timer.h, debug.h) locate it once at image entry. It stands
// for the processor's own instructions, so SMM code uses it too.
#pragma once

#include "uefi/base.h"

struct HostPlatformProtocol {
  UINT64 Revision;
  // width is 1, 2 or 4 for ports; 1, 2, 4 or 8 for MMIO.
  UINT64(EFIAPI *IoRead)(UINT32 width, UINT64 port);
  void(EFIAPI *IoWrite)(UINT32 width, UINT64 port, UINT64 value);
  UINT64(EFIAPI *MmioRead)(UINT32 width, UINT64 address);
  void(EFIAPI *MmioWrite)(UINT32 width, UINT64 address, UINT64 value);
  UINT64(EFIAPI *ReadMsr)(UINT32 index);
  void(EFIAPI *WriteMsr)(UINT32 index, UINT64 value);
  void(EFIAPI *Cpuid)(UINT32 leaf, UINT32 subleaf, UINT32 *eax, UINT32 *ebx, UINT32 *ecx, UINT32 *edx);
  UINT64(EFIAPI *ReadTsc)();
  // A spin-wait hint: lets virtual time move on so polling loops make progress.
  void(EFIAPI *CpuPause)();
  // A processor that stops for good; the host ends the boot, so the call never returns (a
  // pointer cannot carry [[noreturn]]; callers that need it wrap the call).
  void(EFIAPI *DeadLoop)(const CHAR8 *reason);
  // Raw debug text for the host's log, used until the status-code driver takes debug output.
  void(EFIAPI *DebugLog)(const CHAR8 *text);
  UINT64 TscFrequency;  // ticks per second
  // Revision 2. The code segment selector the processor runs with; its low two bits are the
  // privilege level.
  UINT16(EFIAPI *ReadCs)();
  // The SMM page tables (called from SMM only): EFI_MEMORY_RP makes [base, base + length) not
  // present for SMM code from the next SMI on; clearing it makes the range present again. Both
  // answer EFI_INVALID_PARAMETER for a range that is not whole pages or wraps, EFI_UNSUPPORTED for
  // any other attribute, EFI_ACCESS_DENIED outside SMM.
  EFI_STATUS(EFIAPI *SmmSetMemoryAttributes)(UINT64 base, UINT64 length, UINT64 attributes);
  EFI_STATUS(EFIAPI *SmmClearMemoryAttributes)(UINT64 base, UINT64 length, UINT64 attributes);
  // Revision 3. The processor's random-number instruction (RDRAND): FALSE when it gave no number
  // (carry clear) or the processor has none.
  BOOLEAN(EFIAPI *RdRand64)(UINT64 *value);
};

inline constexpr UINT64 kHostPlatformProtocolRevision = 3;
inline constexpr EFI_GUID kHostPlatformProtocolGuid = {0x2E7C1F4A, 0x9B3D, 0x4C85, {0xA6, 0x1E, 0x70, 0x3B, 0xD2, 0x94, 0x5C, 0x18}};
