// The board's processor as drivers see it through the platform protocol: MSRs, CPUID and the
// time-stamp counter. It is a family 19h AMD EPYC part. An MSR the model does not know raises #GP
// on a real processor, which no firmware handles: the boot ends there as a dead loop.
#pragma once

#include <map>
#include <unordered_map>
#include <optional>
#include <utility>
#include <vector>

#include "host/core/clock.h"
#include "uefi/base.h"

namespace host {

struct CpuidRegs {
  UINT32 eax, ebx, ecx, edx;
  friend bool operator==(const CpuidRegs &, const CpuidRegs &) = default;
};

struct MsrWrite {
  UINT32 index;
  UINT64 value;
  friend bool operator==(const MsrWrite &, const MsrWrite &) = default;
};

class CpuModel {
 public:
  static constexpr UINT64 kDefaultTscHz = 2000000000;  // 2 GHz: two ticks per virtual nanosecond
  static constexpr UINT32 kMsrTsc = 0x10;
  static constexpr UINT32 kMsrTopMem = 0xC001001A;
  static constexpr UINT32 kMsrTopMem2 = 0xC001001D;
  static constexpr UINT64 kDefaultTopMem = 0x80000000;       // 2 GiB below 4 GiB
  static constexpr UINT64 kDefaultTopMem2 = 0x880000000ull;  // 30 GiB above it
  // SYSCFG and the fixed-range MTRRs of the first megabyte. The RdDram/WrDram bits (4 and 3 of each
  // byte) of a fixed MTRR read as 0 and keep their value on a write unless SYSCFG's
  // MtrrFixDramModEn (bit 19) is set, and they steer accesses to DRAM only while MtrrFixDramEn
  // (bit 18) is set.
  static constexpr UINT32 kMsrSyscfg = 0xC0010010;
  static constexpr UINT64 kSyscfgMtrrFixDramEn = 1ull << 18;
  static constexpr UINT64 kSyscfgMtrrFixDramModEn = 1ull << 19;
  static constexpr UINT64 kFixedMtrrDramBits = 0x1818181818181818ull;

  enum class HostIsa {
    Mirror,  // instruction-set bits are kept only where this host can execute them (default)
    Model    // the model's bits as they are, for code that only tests the bits
  };

  explicit CpuModel(const Clock &clock, UINT64 tscHz = kDefaultTscHz, HostIsa isa = HostIsa::Mirror);

  // Driver side.
  UINT64 ReadMsr(UINT32 index);
  void WriteMsr(UINT32 index, UINT64 value);
  CpuidRegs Cpuid(UINT32 leaf, UINT32 subleaf) const;
  UINT64 ReadTsc() const;
  UINT64 TscFrequency() const { return tscHz_; }
  // RDRAND: a number from the host's random source, or false (carry clear) while the test side
  // says the instruction fails or the processor has none.
  bool RdRand64(UINT64 &value);
  // The code segment selector. Firmware runs at privilege level 0 on the board; a test sets 3
  // (where a host process really runs) to see code that reads privileged ports keep off them.
  UINT16 CodeSegment() const { return codeSegment_; }
  // Whether a write to `address` (below 1 MiB) goes to DRAM by the fixed MTRRs: SYSCFG's
  // MtrrFixDramEn set and WrDram set in the byte of the range the address lies in.
  bool FixedMtrrWritesDram(UINT64 address) const;

  // Board and test side.
  void DefineMsr(UINT32 index, UINT64 value, bool writable = true);
  void RemoveMsr(UINT32 index) { msrs_.erase(index); }
  bool HasMsr(UINT32 index) const { return msrs_.count(index) != 0; }
  std::optional<UINT64> PeekMsr(UINT32 index) const;
  const std::vector<MsrWrite> &MsrWrites() const { return writes_; }
  // Sets a leaf for every subleaf, or for one subleaf of an indexed leaf.
  void SetCpuid(UINT32 leaf, CpuidRegs regs) { cpuid_[{leaf, kAnySubleaf}] = regs; }
  void SetCpuid(UINT32 leaf, UINT32 subleaf, CpuidRegs regs) { cpuid_[{leaf, subleaf}] = regs; }
  // The next `count` RDRANDs fail; with `available` false every one does.
  void FailRdRand(UINT32 count) { rdrandFailures_ = count; }
  void SetRdRandAvailable(bool available) { rdrandAvailable_ = available; }
  UINT64 RdRandCalls() const { return rdrandCalls_; }
  void SetPrivilegeLevel(UINT8 level) { codeSegment_ = static_cast<UINT16>((codeSegment_ & ~3u) | (level & 3u)); }

 private:
  static constexpr UINT32 kAnySubleaf = 0xFFFFFFFF;
  struct Msr {
    UINT64 value;
    bool writable;
  };
  void MirrorHostIsa();
  static bool IsFixedMtrr(UINT32 index);
  bool DramBitsLocked() const;

  const Clock &clock_;
  UINT64 tscHz_;
  INT64 tscOffset_ = 0;
  std::unordered_map<UINT32, Msr> msrs_;  // looked up on every RDMSR, never walked
  std::map<std::pair<UINT32, UINT32>, CpuidRegs> cpuid_;
  std::vector<MsrWrite> writes_;
  bool rdrandAvailable_ = true;
  UINT32 rdrandFailures_ = 0;
  UINT64 rdrandCalls_ = 0;
  UINT16 codeSegment_ = 0x38;
};

}  // namespace host
