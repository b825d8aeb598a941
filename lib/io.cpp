// The processor's I/O instructions, handed to the board's device models through the platform
// protocol. Before the protocol is found (or in a test that never set it up) reads float high and
// writes go nowhere, as on an empty bus.
#include "lib/io.h"

#include <cstdlib>

#include "lib/uefi_lib.h"

namespace {

UINT64 PortIn(UINT32 width, UINT64 port) { return gPlatform != nullptr ? gPlatform->IoRead(width, port) : ~0ull; }
void PortOut(UINT32 width, UINT64 port, UINT64 value) {
  if (gPlatform != nullptr) gPlatform->IoWrite(width, port, value);
}
UINT64 MemIn(UINT32 width, UINT64 address) { return gPlatform != nullptr ? gPlatform->MmioRead(width, address) : ~0ull; }
void MemOut(UINT32 width, UINT64 address, UINT64 value) {
  if (gPlatform != nullptr) gPlatform->MmioWrite(width, address, value);
}

}  // namespace

UINT8 IoRead8(UINT64 port) { return static_cast<UINT8>(PortIn(1, port)); }
UINT16 IoRead16(UINT64 port) { return static_cast<UINT16>(PortIn(2, port)); }
UINT32 IoRead32(UINT64 port) { return static_cast<UINT32>(PortIn(4, port)); }
void IoWrite8(UINT64 port, UINT8 value) { PortOut(1, port, value); }
void IoWrite16(UINT64 port, UINT16 value) { PortOut(2, port, value); }
void IoWrite32(UINT64 port, UINT32 value) { PortOut(4, port, value); }

UINT8 MmioRead8(UINT64 address) { return static_cast<UINT8>(MemIn(1, address)); }
UINT16 MmioRead16(UINT64 address) { return static_cast<UINT16>(MemIn(2, address)); }
UINT32 MmioRead32(UINT64 address) { return static_cast<UINT32>(MemIn(4, address)); }
UINT64 MmioRead64(UINT64 address) { return MemIn(8, address); }
void MmioWrite8(UINT64 address, UINT8 value) { MemOut(1, address, value); }
void MmioWrite16(UINT64 address, UINT16 value) { MemOut(2, address, value); }
void MmioWrite32(UINT64 address, UINT32 value) { MemOut(4, address, value); }
void MmioWrite64(UINT64 address, UINT64 value) { MemOut(8, address, value); }

UINT8 PciRead8(UINT64 ecamAddress) { return MmioRead8(ecamAddress); }
UINT16 PciRead16(UINT64 ecamAddress) { return MmioRead16(ecamAddress); }
UINT32 PciRead32(UINT64 ecamAddress) { return MmioRead32(ecamAddress); }
void PciWrite8(UINT64 ecamAddress, UINT8 value) { MmioWrite8(ecamAddress, value); }
void PciWrite16(UINT64 ecamAddress, UINT16 value) { MmioWrite16(ecamAddress, value); }
void PciWrite32(UINT64 ecamAddress, UINT32 value) { MmioWrite32(ecamAddress, value); }

UINT64 PciExpressWindowSize() {
  constexpr UINT32 kMsrMmioConfigurationBase = 0xC0010058;
  constexpr UINT64 kEnable = 1, kBaseMask = 0x0000FFFFFFF00000ull;
  const UINT64 msr = AsmReadMsr64(kMsrMmioConfigurationBase);
  if ((msr & kEnable) == 0 || (msr & kBaseMask) != kPciExpressBaseAddress) return 0;
  // Bits 5:2 give the number of buses as a power of two; each bus takes 1 MiB of the window.
  const UINT32 busBits = UINT32((msr >> 2) & 0xF);
  return busBits > 8 ? 0 : (UINT64(1) << busBits) << 20;
}

UINT64 AsmReadMsr64(UINT32 index) { return gPlatform != nullptr ? gPlatform->ReadMsr(index) : 0; }
void AsmWriteMsr64(UINT32 index, UINT64 value) {
  if (gPlatform != nullptr) gPlatform->WriteMsr(index, value);
}

void AsmCpuidEx(UINT32 leaf, UINT32 subleaf, UINT32 *eax, UINT32 *ebx, UINT32 *ecx, UINT32 *edx) {
  // Callers pass NULL for the registers they do not want.
  UINT32 a = 0, b = 0, c = 0, d = 0;
  if (gPlatform != nullptr) gPlatform->Cpuid(leaf, subleaf, &a, &b, &c, &d);
  if (eax != nullptr) *eax = a;
  if (ebx != nullptr) *ebx = b;
  if (ecx != nullptr) *ecx = c;
  if (edx != nullptr) *edx = d;
}
void AsmCpuid(UINT32 leaf, UINT32 *eax, UINT32 *ebx, UINT32 *ecx, UINT32 *edx) { AsmCpuidEx(leaf, 0, eax, ebx, ecx, edx); }

UINT64 AsmReadTsc() { return gPlatform != nullptr ? gPlatform->ReadTsc() : 0; }

namespace {
bool HasRevision2() { return gPlatform != nullptr && gPlatform->Revision >= 2; }
}  // namespace

// Without the member the processor runs where firmware runs: ring 0.
UINT16 AsmReadCs() { return HasRevision2() && gPlatform->ReadCs != nullptr ? gPlatform->ReadCs() : 0x38; }

EFI_STATUS SmmSetMemoryAttributes(UINT64 base, UINT64 length, UINT64 attributes) {
  if (!HasRevision2() || gPlatform->SmmSetMemoryAttributes == nullptr) return EFI_UNSUPPORTED;
  return gPlatform->SmmSetMemoryAttributes(base, length, attributes);
}

EFI_STATUS SmmClearMemoryAttributes(UINT64 base, UINT64 length, UINT64 attributes) {
  if (!HasRevision2() || gPlatform->SmmClearMemoryAttributes == nullptr) return EFI_UNSUPPORTED;
  return gPlatform->SmmClearMemoryAttributes(base, length, attributes);
}

BOOLEAN AsmRdRand64(UINT64 *value) {
  if (value == nullptr || gPlatform == nullptr || gPlatform->Revision < 3 || gPlatform->RdRand64 == nullptr) return FALSE;
  return gPlatform->RdRand64(value);
}

void CpuPause() {
  if (gPlatform != nullptr) gPlatform->CpuPause();
}

void CpuDeadLoop() {
  if (gPlatform != nullptr) gPlatform->DeadLoop("CpuDeadLoop");
  // No board to stop: a processor that never returns.
  std::abort();
}
