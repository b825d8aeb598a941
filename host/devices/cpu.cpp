/*
 * Answers MSR, CPUID, RDRAND and time-stamp requests from tables that the constructor fills and
 * that MSR writes and the board-side setters later change. The CPUID table starts as a fixed AMD
 * model and, in Mirror mode, loses the instruction bits this host cannot execute. MSR accesses by
 * drivers go through one map, and an index missing from it ends the boot. The time-stamp counter
 * is computed from the virtual clock plus an offset, which a write to it moves. The fixed MTRRs
 * obey SYSCFG in the same map, so changing it alters at once how they read, accept writes and
 * steer DRAM.
 */
#include "host/devices/cpu.h"

#include <random>

#include <cpuid.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "host/core/reset.h"

namespace host {
namespace {

constexpr UINT32 Bits(std::initializer_list<int> bits) {
  UINT32 v = 0;
  for (int b : bits) v |= 1u << b;
  return v;
}

constexpr UINT32 kSignature = 0x00A00F11;  // family 19h, model 01h, stepping 1
constexpr UINT32 kAuth = 0x68747541, kEnti = 0x69746E65, kCamd = 0x444D4163;

// Instruction-set bits, per register, that code may act on by executing the instructions.
constexpr UINT32 kLeaf1EcxIsa = Bits({0, 1, 9, 12, 13, 19, 20, 22, 23, 25, 26, 27, 28, 29, 30});
constexpr UINT32 kLeaf7EbxIsa = Bits({0, 3, 5, 8, 9, 18, 19, 23, 24, 29});
constexpr UINT32 kLeaf7EcxIsa = Bits({9, 10, 22});
constexpr UINT32 kExt1EcxIsa = Bits({5, 6, 7, 8});
constexpr UINT32 kExt1EdxIsa = Bits({22, 27});

// Must not return: ReadMsr and WriteMsr use their map iterator straight after calling this for a
// missing index.
[[noreturn]] void GeneralProtection(const char *what, UINT32 index) {
  char reason[80];
  std::snprintf(reason, sizeof reason, "#GP: %s of MSR 0x%08X", what, index);
  RaiseReset(ResetCause::DeadLoop, EfiResetCold, EFI_DEVICE_ERROR, reason);
}

}  // namespace

CpuModel::CpuModel(const Clock &clock, UINT64 tscHz, HostIsa isa) : clock_(clock), tscHz_(tscHz) {
  // The vendor string is spelled across EBX, EDX, ECX, but CpuidRegs lists ECX before EDX, hence
  // "cAMD" before "enti" here.
  cpuid_[{0x00000000, kAnySubleaf}] = {0x10, kAuth, kCamd, kEnti};
  cpuid_[{0x00000001, kAnySubleaf}] = {kSignature, 0x00200800,
                                       Bits({0, 1, 3, 9, 12, 13, 19, 20, 21, 22, 23, 25, 26, 27, 28, 29, 30}),
                                       0x178BFBFF};
  cpuid_[{0x00000007, 0}] = {0, Bits({0, 3, 5, 7, 8, 9, 10, 18, 19, 20, 23, 24, 29}), Bits({2, 3, 9, 10, 22}), 0};
  cpuid_[{0x80000000, kAnySubleaf}] = {0x8000001F, kAuth, kCamd, kEnti};
  cpuid_[{0x80000001, kAnySubleaf}] = {kSignature, 0x40000000, 0x75C237FF, 0x2FD3FBFF};
  char brand[48] = "AMD EPYC 7313P 16-Core Processor";
  // Each leaf carries 16 characters in EAX to EDX order; the rest of the 48-byte array is zero, so
  // the string ends early.
  for (UINT32 i = 0; i < 3; ++i) {
    CpuidRegs r;
    std::memcpy(&r, brand + 16 * i, 16);
    cpuid_[{0x80000002 + i, kAnySubleaf}] = r;
  }
  cpuid_[{0x80000007, kAnySubleaf}] = {0, 0, 0, Bits({8})};  // invariant TSC
  cpuid_[{0x80000008, kAnySubleaf}] = {0x00003030, 0, 0x0000701F, 0};
  // Runs only after the leaves above are filled, because it clears bits in those entries.
  if (isa == HostIsa::Mirror) MirrorHostIsa();

  DefineMsr(kMsrTsc, 0);
  DefineMsr(0x0000001B, 0xFEE00900);  // APIC base: enabled, this is the boot processor
  DefineMsr(0x0000008B, 0x0A0011D1, false);  // microcode patch level
  DefineMsr(0x000000FE, 0x0508, false);      // MTRR capabilities: 8 variable, fixed, WC
  for (UINT32 i = 0x200; i < 0x210; ++i) DefineMsr(i, 0);
  for (UINT32 i : {0x250u, 0x258u, 0x259u}) DefineMsr(i, 0);
  for (UINT32 i = 0x268; i < 0x270; ++i) DefineMsr(i, 0);
  DefineMsr(0x00000277, 0x0007040600070406);  // PAT
  DefineMsr(0x000002FF, 0x0C00);              // MTRRs and fixed MTRRs on, default UC
  DefineMsr(0xC0000080, 0x0D01);              // EFER: SCE, LME, LMA, NXE
  for (UINT32 i = 0xC0000081; i <= 0xC0000084; ++i) DefineMsr(i, 0);
  for (UINT32 i = 0xC0000100; i <= 0xC0000103; ++i) DefineMsr(i, 0);
  DefineMsr(kMsrSyscfg, 0x00740000);  // SYSCFG: fixed-MTRR DRAM attributes, DRAM MTRR decode, TOP_MEM2 on
  DefineMsr(0xC0010015, 0x01000010);  // HWCR
  DefineMsr(kMsrTopMem, kDefaultTopMem);
  DefineMsr(kMsrTopMem2, kDefaultTopMem2);
  DefineMsr(0xC001001F, 0);           // NB_CFG
  DefineMsr(0xC0010058, 0xE0000021);  // MMIO configuration base: 0xE0000000, 256 buses, enabled
  DefineMsr(0xC0010111, 0x30000);     // SMM base
  DefineMsr(0xC0010112, 0x60000000);  // TSEG base
  DefineMsr(0xC0010113, 0x0000FFFFFF000003);  // TSEG mask: 16 MiB, ASeg and TSeg valid
}

void CpuModel::MirrorHostIsa() {
  unsigned a, b, c, d;
  // Bits outside `isa` stay as the model has them; bits inside survive only if `host` has them
  // too. With reg 1011, isa 0011 and host 0001 the result is 1001. A bit the model lacks is not
  // added.
  auto keep = [](UINT32 &reg, UINT32 isa, UINT32 host) { reg &= ~isa | host; };
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    keep(cpuid_[{1, kAnySubleaf}].ecx, kLeaf1EcxIsa, c);
  } else {
    keep(cpuid_[{1, kAnySubleaf}].ecx, kLeaf1EcxIsa, 0);
  }
  unsigned maxLeaf = __get_cpuid_max(0, nullptr);
  CpuidRegs &l7 = cpuid_[{7, 0}];
  if (maxLeaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    keep(l7.ebx, kLeaf7EbxIsa, b);
    keep(l7.ecx, kLeaf7EcxIsa, c);
  } else {
    // A host without leaf 7 supports none of these extensions, so all of them are cleared while
    // the leaf's other bits remain.
    keep(l7.ebx, kLeaf7EbxIsa, 0);
    keep(l7.ecx, kLeaf7EcxIsa, 0);
  }
  CpuidRegs &e1 = cpuid_[{0x80000001, kAnySubleaf}];
  if (__get_cpuid(0x80000001, &a, &b, &c, &d)) {
    keep(e1.ecx, kExt1EcxIsa, c);
    keep(e1.edx, kExt1EdxIsa, d);
  } else {
    keep(e1.ecx, kExt1EcxIsa, 0);
    keep(e1.edx, kExt1EdxIsa, 0);
  }
}

// Replaces an existing entry along with its writable flag, and does not appear in MsrWrites. For
// the TSC only the entry's presence and flag matter, as its value comes from ReadTsc.
void CpuModel::DefineMsr(UINT32 index, UINT64 value, bool writable) { msrs_[index] = {value, writable}; }

// Unlike ReadMsr, this gives nullopt for an unknown index instead of ending the boot, and shows
// the stored DRAM bits of a fixed MTRR even while they are locked.
std::optional<UINT64> CpuModel::PeekMsr(UINT32 index) const {
  if (index == kMsrTsc) return ReadTsc();
  auto it = msrs_.find(index);
  if (it == msrs_.end()) return std::nullopt;
  return it->second.value;
}

// A missing SYSCFG counts as locked. The constructor's value 0x00740000 has bit 19 clear, so the
// boot starts locked.
bool CpuModel::DramBitsLocked() const {
  const auto syscfg = msrs_.find(kMsrSyscfg);
  return syscfg == msrs_.end() || (syscfg->second.value & kSyscfgMtrrFixDramModEn) == 0;
}

bool CpuModel::IsFixedMtrr(UINT32 index) { return index == 0x250 || index == 0x258 || index == 0x259 || (index >= 0x268 && index < 0x270); }

UINT64 CpuModel::ReadMsr(UINT32 index) {
  auto it = msrs_.find(index);
  if (it == msrs_.end()) GeneralProtection("RDMSR", index);
  // Tested after the lookup, so a TSC taken out with RemoveMsr faults like any other absent MSR.
  if (index == kMsrTsc) return ReadTsc();
  if (IsFixedMtrr(index) && DramBitsLocked()) return it->second.value & ~kFixedMtrrDramBits;
  return it->second.value;
}

// Picks the MTRR and the byte in it that cover the address, in ranges of 64 KiB, 16 KiB or 4 KiB.
// For 0xD3000 the index is 0x268 + 2 = 0x26A and the byte is 3, so bit 27 decides. It uses the
// stored value, so the bits count even while reads hide them.
bool CpuModel::FixedMtrrWritesDram(UINT64 address) const {
  if (address >= 0x100000) return false;
  const auto syscfg = msrs_.find(kMsrSyscfg);
  if (syscfg == msrs_.end() || (syscfg->second.value & kSyscfgMtrrFixDramEn) == 0) return false;
  UINT32 index;
  UINT64 byte;
  if (address < 0x80000) {
    index = 0x250, byte = address >> 16;
  } else if (address < 0xC0000) {
    index = address < 0xA0000 ? 0x258 : 0x259, byte = (address & 0x1FFFF) >> 14;
  } else {
    index = 0x268 + UINT32((address - 0xC0000) >> 15), byte = (address >> 12) & 7;
  }
  const auto mtrr = msrs_.find(index);
  return mtrr != msrs_.end() && ((mtrr->second.value >> (8 * byte)) & 0x08) != 0;
}

void CpuModel::WriteMsr(UINT32 index, UINT64 value) {
  auto it = msrs_.find(index);
  if (it == msrs_.end()) GeneralProtection("WRMSR", index);
  if (!it->second.writable) GeneralProtection("WRMSR to read-only", index);
  // While locked, the written DRAM bits are replaced by the stored ones: a byte holding 0x18 that
  // is written with 0x06 becomes 0x1E.
  if (IsFixedMtrr(index) && DramBitsLocked())
    value = (value & ~kFixedMtrrDramBits) | (it->second.value & kFixedMtrrDramBits);
  // Logged after the merge above, so the list holds what takes effect; writes that fault are not
  // in it.
  writes_.push_back({index, value});
  if (index == kMsrTsc) {
    // ReadTsc minus the old offset is the raw tick count, so the new offset makes the next read
    // start from `value`. At 1000 raw ticks, writing 400 gives -600. Unsigned wraparound keeps
    // this right for values below the raw count.
    tscOffset_ = static_cast<INT64>(value - (ReadTsc() - static_cast<UINT64>(tscOffset_)));
    return;
  }
  it->second.value = value;
}

CpuidRegs CpuModel::Cpuid(UINT32 leaf, UINT32 subleaf) const {
  // An entry for the exact subleaf wins over one for any subleaf. Leaf 7 is defined for subleaf 0
  // alone, so its other subleaves read as zeros unless set.
  if (auto it = cpuid_.find({leaf, subleaf}); it != cpuid_.end()) return it->second;
  if (auto it = cpuid_.find({leaf, kAnySubleaf}); it != cpuid_.end()) return it->second;
  return {0, 0, 0, 0};
}

// Failed calls are counted too and leave `value` untouched. While RDRAND is unavailable, the
// pending failure count is not used up.
bool CpuModel::RdRand64(UINT64 &value) {
  ++rdrandCalls_;
  if (!rdrandAvailable_) return false;
  if (rdrandFailures_ > 0) {
    --rdrandFailures_;
    return false;
  }
  static std::random_device source;
  value = (UINT64(source()) << 32) | source();
  return true;
}

UINT64 CpuModel::ReadTsc() const {
  // The product needs 128 bits: at 2 GHz it would overflow 64 bits after about nine seconds of
  // virtual time.
  const auto ticks = static_cast<unsigned __int128>(clock_.NowNs()) * tscHz_ / 1000000000u;
  return static_cast<UINT64>(ticks) + static_cast<UINT64>(tscOffset_);
}

}  // namespace host
