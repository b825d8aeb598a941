// The flash part on the board's bus, seen from driver code through the platform libraries: reads
// by address reach the part, a store by address is caught, and the platform's debug log and clock
// serve the libraries.
#include <gtest/gtest.h>

#include "host/core/clock.h"
#include "host/devices/cpu.h"
#include "host/flash/flash_part.h"
#include "host/io/io_bus.h"
#include "host/io/platform_protocol_impl.h"
#include "lib/debug.h"
#include "lib/io.h"
#include "lib/timer.h"
#include "lib/uefi_lib.h"

namespace host {
namespace {

TEST(FlashOnBus, DriverCodeReadsTheFlashByAddressOnly) {
  Clock clock;
  CpuModel cpu(clock);
  IoBus bus;
  FlashOptions options;
  options.initialImage = {0x5F, 0x46, 0x56, 0x48};  // "_FVH"
  FlashPart part(options);
  bus.MapMmio(kFlashBase, kFlashSize, &part.Mmio());
  PlatformProtocolImpl platform(bus, cpu, clock);
  gPlatform = platform.Table();

  EXPECT_EQ(MmioRead32(kFlashBase), 0x4856465Fu);
  EXPECT_EQ(MmioRead8(kFlashBase + kFlashSize - 1), 0xFF);
  MmioWrite32(kFlashBase + 8, 0);
  EXPECT_EQ(part.Image()[8], 0xFF) << "the flash cannot be written by address";
  ASSERT_EQ(part.Violations().size(), 1u);
  EXPECT_EQ(part.Violations()[0].kind, FlashViolation::Kind::WriteByAddress);
  EXPECT_EQ(part.Violations()[0].address, kFlashBase + 8);

  // No boot services here: a delay spins on the TSC, which moves the board's clock.
  UINT64 before = clock.NowNs();
  MicroSecondDelay(10);
  EXPECT_GE(clock.NowNs() - before, 10000u);
  EXPECT_EQ(GetPerformanceCounterProperties(nullptr, nullptr), CpuModel::kDefaultTscHz);

  DEBUG((DEBUG_ERROR, "flash at %lx\n", kFlashBase));
  EXPECT_EQ(platform.DebugText(), "flash at ff000000\n");
  gPlatform = nullptr;
}

}  // namespace
}  // namespace host
