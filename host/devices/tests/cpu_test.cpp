/*
 * Checks the processor model: its MSRs, the time stamp counter and the CPUID leaves. A refused MSR
 * access does not return but ends the boot with a ResetException, so that test catches it and
 * reads the reason. Some expectations depend on the machine running the tests, because the default
 * model takes its instruction set bits from the host; the real CPUID instruction supplies the
 * comparison there.
 */
#include "host/devices/cpu.h"

#include <cpuid.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/core/reset.h"

namespace host {
namespace {

// CPUID spreads the vendor string over EBX, EDX and ECX in that order. The thirteenth byte stays 0
// and ends the string.
std::string Vendor(const CpuidRegs &r) {
  char v[13] = {};
  std::memcpy(v, &r.ebx, 4);
  std::memcpy(v + 4, &r.edx, 4);
  std::memcpy(v + 8, &r.ecx, 4);
  return v;
}

TEST(CpuModel, UnknownMsrEndsTheBootNamingTheMsr) {
  Clock clock;
  CpuModel cpu(clock);
  struct Case {
    bool write;
    UINT32 index;
    const char *name;
  };
  // An unknown register that is read, one that is written, and 0x8B, which can be read but not
  // written.
  const Case cases[] = {{false, 0xC0011234, "C0011234"}, {true, 0x0000003A, "0000003A"}, {true, 0x8B, "0000008B"}};
  for (const auto &c : cases) {
    try {
      if (c.write)
        cpu.WriteMsr(c.index, 1);
      else
        cpu.ReadMsr(c.index);
      // Reached only when the access returned normally instead of throwing.
      ADD_FAILURE() << c.name << " did not fault";
    } catch (const ResetException &e) {
      EXPECT_EQ(e.cause, ResetCause::DeadLoop);
      EXPECT_NE(e.reason.find("#GP"), std::string::npos) << e.reason;
      EXPECT_NE(e.reason.find(c.name), std::string::npos) << e.reason;
    }
  }
  EXPECT_EQ(cpu.PeekMsr(0x8B), 0x0A0011D1u) << "a refused write changed a read-only MSR";
  EXPECT_TRUE(cpu.MsrWrites().empty());
}

TEST(CpuModel, BoardMsrDefaultsAndWrites) {
  Clock clock;
  CpuModel cpu(clock);
  EXPECT_EQ(cpu.ReadMsr(0xC001001A), 0x80000000u);
  // The low 20 bits hold other fields, so only the base address above them is compared.
  EXPECT_EQ(cpu.ReadMsr(0xC0010058) & ~0xFFFFFull, 0xE0000000u) << "ECAM base";
  cpu.WriteMsr(0xC001001A, 0xD0000000);
  EXPECT_EQ(cpu.ReadMsr(0xC001001A), 0xD0000000u);
  cpu.DefineMsr(0xC0011020, 0x1234);
  EXPECT_EQ(cpu.ReadMsr(0xC0011020), 0x1234u);
  // DefineMsr sets up a register without counting as a write by the firmware, so it is missing
  // from this log.
  EXPECT_EQ(cpu.MsrWrites(), (std::vector<MsrWrite>{{0xC001001A, 0xD0000000}}));
}

TEST(CpuModel, FixedMtrrDramBitsFollowSyscfg) {
  Clock clock;
  CpuModel cpu(clock);
  // Kept as the starting point: here the modify bit is off and the DRAM steering bit is on.
  const UINT64 syscfg = cpu.ReadMsr(CpuModel::kMsrSyscfg);
  // Without MtrrFixDramModEn the RdDram/WrDram bits read as 0 and a write leaves them.
  cpu.WriteMsr(0x26F, 0x1818181818181818ull | 0x0606);
  EXPECT_EQ(cpu.ReadMsr(0x26F), 0x0606u);
  EXPECT_FALSE(cpu.FixedMtrrWritesDram(0xF8000));
  cpu.WriteMsr(CpuModel::kMsrSyscfg, syscfg | CpuModel::kSyscfgMtrrFixDramModEn);
  EXPECT_EQ(cpu.ReadMsr(0x26F), 0x0606u) << "the refused bits were not stored";
  // Byte n of this MSR covers the 4 KiB at 0xF8000 + n * 0x1000. 0x0800 is bit 3, WrDram, of byte
  // 1, so it covers 0xF9000 to 0xF9FFF.
  cpu.WriteMsr(0x26F, 0x0000000000000800ull);  // WrDram for 0xF9000-0xF9FFF only
  cpu.WriteMsr(CpuModel::kMsrSyscfg, syscfg);
  // With the modify bit off again the stored bit is hidden from reads, yet it still steers writes,
  // as the next checks show.
  EXPECT_EQ(cpu.ReadMsr(0x26F), 0u);
  EXPECT_TRUE(cpu.FixedMtrrWritesDram(0xF9000));
  EXPECT_TRUE(cpu.FixedMtrrWritesDram(0xF9FFF));
  EXPECT_FALSE(cpu.FixedMtrrWritesDram(0xF8FFF));
  EXPECT_FALSE(cpu.FixedMtrrWritesDram(0xFA000));
  // They steer accesses only while MtrrFixDramEn is on.
  cpu.WriteMsr(CpuModel::kMsrSyscfg, syscfg & ~CpuModel::kSyscfgMtrrFixDramEn);
  EXPECT_FALSE(cpu.FixedMtrrWritesDram(0xF9000));
}

TEST(CpuModel, TscRunsAtItsFrequencyOnTheVirtualClockAndCanBeWritten) {
  Clock clock;
  CpuModel cpu(clock, 3000000000);
  clock.Advance(1000);
  // 3 GHz is 3 ticks per nanosecond. After the counter is set to 100 below, 10 ns add 30.
  EXPECT_EQ(cpu.ReadTsc(), 3000u);
  EXPECT_EQ(cpu.ReadMsr(0x10), 3000u);
  cpu.WriteMsr(0x10, 100);
  clock.Advance(10);
  EXPECT_EQ(cpu.ReadTsc(), 130u);
  EXPECT_EQ(cpu.TscFrequency(), 3000000000u);
}

TEST(CpuModel, IdentifiesAsAFamily19hEpyc) {
  Clock clock;
  CpuModel cpu(clock);
  EXPECT_EQ(Vendor(cpu.Cpuid(0, 0)), "AuthenticAMD");
  EXPECT_EQ(Vendor(cpu.Cpuid(0x80000000, 0)), "AuthenticAMD");
  const UINT32 eax = cpu.Cpuid(1, 0).eax;
  // The family is the base field plus the extended one: 0xF + 0xA = 0x19.
  EXPECT_EQ(((eax >> 8) & 0xF) + ((eax >> 20) & 0xFF), 0x19u);
  EXPECT_EQ(cpu.Cpuid(0x80000001, 0).eax, eax);
  char brand[49] = {};
  // Each of the three leaves supplies 16 characters, copied straight from the struct, so CpuidRegs
  // must keep its fields in the order EAX, EBX, ECX, EDX.
  for (UINT32 i = 0; i < 3; ++i) {
    const CpuidRegs r = cpu.Cpuid(0x80000002 + i, 0);
    std::memcpy(brand + 16 * i, &r, 16);
  }
  EXPECT_STREQ(brand, "AMD EPYC 7313P 16-Core Processor");
  EXPECT_NE(cpu.Cpuid(0x80000007, 0).edx & (1u << 8), 0u) << "invariant TSC";
  EXPECT_EQ(cpu.Cpuid(0x40000000, 0), (CpuidRegs{0, 0, 0, 0}));
}

TEST(CpuModel, Leaf7IsIndexedBySubleaf) {
  Clock clock;
  // HostIsa::Model keeps the model's own feature bits, so the SHA check does not depend on the
  // machine running the test.
  CpuModel cpu(clock, CpuModel::kDefaultTscHz, CpuModel::HostIsa::Model);
  EXPECT_NE(cpu.Cpuid(7, 0).ebx & (1u << 29), 0u) << "SHA extensions";
  EXPECT_EQ(cpu.Cpuid(7, 1), (CpuidRegs{0, 0, 0, 0}));
  cpu.SetCpuid(7, 0, {0, 0, 0, 0});
  EXPECT_EQ(cpu.Cpuid(7, 0).ebx, 0u);
}

// Code that sees a feature bit executes the instructions, so the bit may only stand where this
// host can run them.
TEST(CpuModel, InstructionSetBitsMirrorThisHost) {
  Clock clock;
  CpuModel cpu(clock);
  unsigned a, b, c, d;
  ASSERT_TRUE(__get_cpuid_count(7, 0, &a, &b, &c, &d));
  const CpuidRegs l7 = cpu.Cpuid(7, 0);
  // BMI1, AVX2, BMI2, ADX and SHA. They are compared with the real processor in both directions,
  // so a bit that is missing fails as well as one too many.
  for (int bit : {3, 5, 8, 19, 29}) EXPECT_EQ((l7.ebx >> bit) & 1, (b >> bit) & 1) << "leaf 7 EBX bit " << bit;
  ASSERT_TRUE(__get_cpuid(1, &a, &b, &c, &d));
  const CpuidRegs l1 = cpu.Cpuid(1, 0);
  // PCLMULQDQ, AES, AVX and RDRAND.
  for (int bit : {1, 25, 28, 30}) EXPECT_EQ((l1.ecx >> bit) & 1, (c >> bit) & 1) << "leaf 1 ECX bit " << bit;
  EXPECT_NE(l7.ebx & (1u << 7), 0u) << "SMEP is the model's, not an instruction";
}

}  // namespace
}  // namespace host
