// Port, MMIO, PCI configuration, MSR, CPUID and TSC access for drivers. Nothing here dereferences
// a device address: every access goes to the host's device models.
#pragma once

#include "uefi/base.h"

UINT8 IoRead8(UINT64 port);
UINT16 IoRead16(UINT64 port);
UINT32 IoRead32(UINT64 port);
void IoWrite8(UINT64 port, UINT8 value);
void IoWrite16(UINT64 port, UINT16 value);
void IoWrite32(UINT64 port, UINT32 value);

UINT8 MmioRead8(UINT64 address);
UINT16 MmioRead16(UINT64 address);
UINT32 MmioRead32(UINT64 address);
UINT64 MmioRead64(UINT64 address);
void MmioWrite8(UINT64 address, UINT8 value);
void MmioWrite16(UINT64 address, UINT16 value);
void MmioWrite32(UINT64 address, UINT32 value);
void MmioWrite64(UINT64 address, UINT64 value);

// PCI configuration through the memory-mapped window at 0xE0000000.
inline constexpr UINT64 kPciExpressBaseAddress = 0xE0000000;
constexpr UINT64 PciEcamAddress(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg) {
  return kPciExpressBaseAddress | (UINT64(bus) << 20) | (UINT64(device) << 15) | (UINT64(function) << 12) | reg;
}
// How many bytes of that window the processor decodes, as its MMIO configuration base register
// says (MSR C001_0058: enable, bus range, base); 0 when the window is off or lies elsewhere.
UINT64 PciExpressWindowSize();
UINT8 PciRead8(UINT64 ecamAddress);
UINT16 PciRead16(UINT64 ecamAddress);
UINT32 PciRead32(UINT64 ecamAddress);
void PciWrite8(UINT64 ecamAddress, UINT8 value);
void PciWrite16(UINT64 ecamAddress, UINT16 value);
void PciWrite32(UINT64 ecamAddress, UINT32 value);

UINT64 AsmReadMsr64(UINT32 index);
void AsmWriteMsr64(UINT32 index, UINT64 value);
void AsmCpuid(UINT32 leaf, UINT32 *eax, UINT32 *ebx, UINT32 *ecx, UINT32 *edx);
void AsmCpuidEx(UINT32 leaf, UINT32 subleaf, UINT32 *eax, UINT32 *ebx, UINT32 *ecx, UINT32 *edx);
UINT64 AsmReadTsc();
// The code segment selector; CS & 3 is the privilege level the code runs at.
UINT16 AsmReadCs();
// One 64-bit number from the processor's random-number instruction; FALSE when it gave none.
BOOLEAN AsmRdRand64(UINT64 *value);
void CpuPause();
[[noreturn]] void CpuDeadLoop();

// The SMM page tables, for the SMM CPU driver: see HostPlatformProtocol. EFI_UNSUPPORTED on a
// platform that has none.
EFI_STATUS SmmSetMemoryAttributes(UINT64 base, UINT64 length, UINT64 attributes);
EFI_STATUS SmmClearMemoryAttributes(UINT64 base, UINT64 length, UINT64 attributes);
