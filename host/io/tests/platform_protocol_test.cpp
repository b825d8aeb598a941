/*
 * Drives the firmware-facing function table against a small simulated machine. Calls made through
 * the table must reach the bus, the processor model and the virtual clock, and a dead loop or an
 * unknown MSR must come out as a ResetException. Each test builds its own Platform, so ports,
 * clock and log text start fresh. What the table points at is shared between Platforms, which the
 * last test checks with two overlapping lifetimes.
 */
#include "host/io/platform_protocol_impl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/core/reset.h"
#include "host/devices/post_code.h"

namespace host {
namespace {

// Members are built in declaration order: clock comes first because cpu, post and impl are
// constructed from it, and p comes last because it binds to impl's table.
struct Platform {
  Clock clock;
  IoBus bus;
  CpuModel cpu{clock};
  PostLatch post{clock};
  PlatformProtocolImpl impl{bus, cpu, clock};
  HostPlatformProtocol &p = *impl.Table();
  Platform() { bus.MapPorts(0x80, 4, &post); }
};

TEST(PlatformProtocol, TableCarriesRevisionAndTscFrequency) {
  Platform b;
  EXPECT_EQ(b.p.Revision, kHostPlatformProtocolRevision);
  EXPECT_EQ(b.p.TscFrequency, CpuModel::kDefaultTscHz);
}

TEST(PlatformProtocol, PortAndMmioAccessGoToTheBus) {
  Platform b;
  b.bus.StartRecording();
  b.p.IoWrite(4, 0x80, 0xB2020060);
  // A one-byte read after the four-byte write gives the low byte: 0x60 of 0xB2020060.
  EXPECT_EQ(b.p.IoRead(1, 0x80), 0x60u);
  EXPECT_EQ(b.p.MmioRead(4, 0xFED40F80), 0xFFFFFFFFu);
  b.p.MmioWrite(8, 0xFED00000, 1);
  const auto log = b.bus.StopRecording();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], (IoAccess{IoAccess::Space::Port, true, 4, 0x80, 0xB2020060}));
  // Nothing is mapped at either MMIO address, so the read gives all ones and both accesses are
  // logged as unmapped.
  EXPECT_TRUE(log[2].unmapped);
  EXPECT_EQ(log[3], (IoAccess{IoAccess::Space::Mmio, true, 8, 0xFED00000, 1, true}));
  EXPECT_EQ(b.post.Value(), 0xB2020060u);
}

TEST(PlatformProtocol, MsrAndCpuidGoToTheProcessor) {
  Platform b;
  EXPECT_EQ(b.p.ReadMsr(0xC001001A), CpuModel::kDefaultTopMem);
  b.p.WriteMsr(0xC001001A, 0xD0000000);
  EXPECT_EQ(b.cpu.PeekMsr(0xC001001A), 0xD0000000u);
  UINT32 regs[4];
  // ECX goes to regs[3] and EDX to regs[2], so the twelve vendor bytes lie in one run from
  // regs[1].
  b.p.Cpuid(0, 0, &regs[0], &regs[1], &regs[3], &regs[2]);  // EBX, EDX, ECX spell the vendor
  char vendor[13] = {};
  std::memcpy(vendor, &regs[1], 12);
  EXPECT_STREQ(vendor, "AuthenticAMD");
  UINT32 eax = 0;
  b.p.Cpuid(1, 0, &eax, nullptr, nullptr, nullptr);  // registers not wanted may be null
  // Base family 0xF plus extended family 0xA makes 0x19.
  EXPECT_EQ(((eax >> 8) & 0xF) + ((eax >> 20) & 0xFF), 0x19u);
}

TEST(PlatformProtocol, TscFollowsTheVirtualClockAndPauseMovesIt) {
  Platform b;
  b.clock.Advance(1500);
  // 1500 ns at two ticks per nanosecond.
  EXPECT_EQ(b.p.ReadTsc(), 3000u);
  const UINT64 before = b.clock.NowNs();
  for (int i = 0; i < 10; ++i) b.p.CpuPause();
  EXPECT_EQ(b.clock.NowNs() - before, 10 * PlatformProtocolImpl::kCpuPauseNs);
}

TEST(PlatformProtocol, UnknownMsrThroughTheTableEndsTheBoot) {
  Platform b;
  try {
    b.p.ReadMsr(0xC0011234);
    FAIL() << "an unknown MSR was read";
  } catch (const ResetException &e) {
    EXPECT_EQ(e.cause, ResetCause::DeadLoop);
    EXPECT_NE(e.reason.find("C0011234"), std::string::npos) << e.reason;
  }
}

TEST(PlatformProtocol, DeadLoopEndsTheBootWithItsReason) {
  Platform b;
  try {
    b.p.DeadLoop("ASSERT in Foo.c");
    FAIL();
  } catch (const ResetException &e) {
    EXPECT_EQ(e.cause, ResetCause::DeadLoop);
    EXPECT_EQ(e.reason, "ASSERT in Foo.c");
  }
  EXPECT_THROW(b.p.DeadLoop(nullptr), ResetException);
}

TEST(PlatformProtocol, DebugLogCollectsTextForTheRunner) {
  Platform b;
  std::string live;
  b.impl.OnDebugText([&](const std::string &s) { live += s; });
  b.p.DebugLog("VariableServicesRt: ");
  // A null text adds nothing and does not disturb the text around it.
  b.p.DebugLog(nullptr);
  b.p.DebugLog("loaded\n");
  EXPECT_EQ(b.impl.DebugText(), "VariableServicesRt: loaded\n");
  EXPECT_EQ(live, b.impl.DebugText());
}

TEST(PlatformProtocol, TheNewestLivePlatformServesTheTable) {
  Platform first;
  HostPlatformProtocol *table = first.impl.Table();
  {
    Platform second;
    table->IoWrite(1, 0x80, 0x11);
    EXPECT_EQ(second.post.Value(), 0x11u);
    EXPECT_EQ(first.post.Value(), 0u);
  }
  // With second destroyed, the same table pointer has to reach first again.
  table->IoWrite(1, 0x80, 0x22);
  EXPECT_EQ(first.post.Value(), 0x22u) << "the table still pointed at a platform that was gone";
}

}  // namespace
}  // namespace host
