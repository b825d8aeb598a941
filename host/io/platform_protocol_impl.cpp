/*
 * Serves the platform function table by forwarding its static entries to a bound bus, processor
 * and clock. The entries get no object, so each one that needs board state asks Active for the
 * newest live binding. Constructor and destructor keep the list of live bindings and the gActive
 * shortcut in step. Debug text and the SMM attribute calls go to handlers held by the binding,
 * which may be unset.
 */
#include "host/io/platform_protocol_impl.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/core/reset.h"

namespace host {
namespace {

// Live bindings, newest last; the newest one serves the table.
std::vector<PlatformProtocolImpl *> &Live() {
  // Built on first use, so a binding created during static initialization still finds a
  // constructed list.
  static std::vector<PlatformProtocolImpl *> live;
  return live;
}
// The newest of them, kept beside the list: every port and MMIO access a driver makes asks.
PlatformProtocolImpl *gActive = nullptr;

}  // namespace

PlatformProtocolImpl::PlatformProtocolImpl(IoBus &bus, CpuModel &cpu, Clock &clock)
    : bus_(bus), cpu_(cpu), clock_(clock) {
  // The initializers are positional and must follow the member order of HostPlatformProtocol. The
  // TSC frequency is a value read once here, so the table does not follow a later change in the
  // processor model.
  table_ = {kHostPlatformProtocolRevision, IoRead, IoWrite, MmioRead, MmioWrite, ReadMsr, WriteMsr, Cpuid, ReadTsc,
            CpuPause, DeadLoop, DebugLog, cpu.TscFrequency(), ReadCs, SmmSetMemoryAttributes, SmmClearMemoryAttributes,
            RdRand64};
  Live().push_back(this);
  gActive = this;
}

PlatformProtocolImpl::~PlatformProtocolImpl() {
  // Removes by value, so bindings may end in any order. With A, B and C live, destroying B leaves
  // C active, and destroying C then brings A back.
  std::erase(Live(), this);
  gActive = Live().empty() ? nullptr : Live().back();
}

PlatformProtocolImpl &PlatformProtocolImpl::Active() {
  if (gActive != nullptr) return *gActive;
  // An image that kept the table past its platform's life is a host bug, not a driver's.
  if (Live().empty()) {
    // There is no board to raise a reset on, so the process ends here.
    std::fputs("HostPlatformProtocol called with no platform bound\n", stderr);
    std::abort();
  }
  return *Live().back();
}

UINT64 EFIAPI PlatformProtocolImpl::IoRead(UINT32 width, UINT64 port) { return Active().bus_.IoRead(width, port); }

void EFIAPI PlatformProtocolImpl::IoWrite(UINT32 width, UINT64 port, UINT64 value) {
  Active().bus_.IoWrite(width, port, value);
}

UINT64 EFIAPI PlatformProtocolImpl::MmioRead(UINT32 width, UINT64 address) {
  return Active().bus_.MmioRead(width, address);
}

void EFIAPI PlatformProtocolImpl::MmioWrite(UINT32 width, UINT64 address, UINT64 value) {
  Active().bus_.MmioWrite(width, address, value);
}

UINT64 EFIAPI PlatformProtocolImpl::ReadMsr(UINT32 index) { return Active().cpu_.ReadMsr(index); }

void EFIAPI PlatformProtocolImpl::WriteMsr(UINT32 index, UINT64 value) { Active().cpu_.WriteMsr(index, value); }

void EFIAPI PlatformProtocolImpl::Cpuid(UINT32 leaf, UINT32 subleaf, UINT32 *eax, UINT32 *ebx, UINT32 *ecx,
                                         UINT32 *edx) {
  // One query fills all four outputs, so they belong to the same answer.
  const CpuidRegs r = Active().cpu_.Cpuid(leaf, subleaf);
  // Callers pass null for registers they do not want.
  if (eax) *eax = r.eax;
  if (ebx) *ebx = r.ebx;
  if (ecx) *ecx = r.ecx;
  if (edx) *edx = r.edx;
}

UINT64 EFIAPI PlatformProtocolImpl::ReadTsc() { return Active().cpu_.ReadTsc(); }

// A null pointer gives FALSE before any binding is looked up.
BOOLEAN EFIAPI PlatformProtocolImpl::RdRand64(UINT64 *value) { return value != nullptr && Active().cpu_.RdRand64(*value) ? TRUE : FALSE; }

// Lets a polling loop make progress in virtual time: 50 pauses move the clock by 50,000 ns.
void EFIAPI PlatformProtocolImpl::CpuPause() { Active().clock_.Advance(kCpuPauseNs); }

void EFIAPI PlatformProtocolImpl::DeadLoop(const CHAR8 *reason) {
  // Shares its reset cause with the bus's invalid widths, but carries EFI_ABORTED where those
  // carry EFI_INVALID_PARAMETER. A null reason is replaced by a fixed text.
  RaiseReset(ResetCause::DeadLoop, EfiResetCold, EFI_ABORTED, reason ? reason : "CpuDeadLoop");
}

void EFIAPI PlatformProtocolImpl::DebugLog(const CHAR8 *text) {
  // Null text returns before Active, so it is ignored even with no platform bound.
  if (!text) return;
  PlatformProtocolImpl &self = Active();
  const std::string chunk(text);
  self.debug_ += chunk;
  // The sink gets only the new chunk, and by then DebugText already includes it.
  if (self.sink_) self.sink_(chunk);
}

UINT16 EFIAPI PlatformProtocolImpl::ReadCs() { return Active().cpu_.CodeSegment(); }

EFI_STATUS EFIAPI PlatformProtocolImpl::SmmSetMemoryAttributes(UINT64 base, UINT64 length, UINT64 attributes) {
  PlatformProtocolImpl &self = Active();
  // One handler serves both directions: true here means set the attributes, and
  // SmmClearMemoryAttributes passes false.
  return self.pageTable_ ? self.pageTable_(base, length, attributes, true) : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI PlatformProtocolImpl::SmmClearMemoryAttributes(UINT64 base, UINT64 length, UINT64 attributes) {
  PlatformProtocolImpl &self = Active();
  return self.pageTable_ ? self.pageTable_(base, length, attributes, false) : EFI_UNSUPPORTED;
}

}  // namespace host
