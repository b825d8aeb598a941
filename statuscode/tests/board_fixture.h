// The board's real device models on one I/O bus, reached by driver code through the platform
// protocol, with boot services whose Stall moves the board's clock.
#pragma once

#include <gtest/gtest.h>

#include "host/devices/board_devices.h"
#include "host/devices/cpu.h"
#include "host/io/platform_protocol_impl.h"
#include "lib/uefi_lib.h"
#include "statuscode/tests/fake_boot_services.h"

namespace statuscode::testing {

struct BoardFixture : ::testing::Test {
  host::Clock clock;
  host::IoBus bus;
  host::CmosState cmos;
  host::CpuModel cpu{clock};
  std::unique_ptr<host::BoardDevices> devices;
  std::unique_ptr<host::PlatformProtocolImpl> platform;
  FakeBootServices fake;

  void Build(const host::BoardDevicesConfig &config = {}) {
    platform.reset();
    devices.reset();
    devices = std::make_unique<host::BoardDevices>(bus, clock, cmos, config);
    platform = std::make_unique<host::PlatformProtocolImpl>(bus, cpu, clock);
    gPlatform = platform->Table();
    gBS = fake.Table();
    fake.OnStall([this](UINTN us) { clock.Advance(UINT64(us) * 1000); });
  }
  void SetUp() override { Build(); }
  void TearDown() override {
    gPlatform = nullptr;
    gBS = nullptr;
    platform.reset();
    devices.reset();
  }

  // Writes the driver made, in order, to ports in [first, last].
  std::vector<host::IoAccess> PortWrites(UINT64 first, UINT64 last) const {
    std::vector<host::IoAccess> writes;
    for (const auto &a : bus.Recorded())
      if (a.space == host::IoAccess::Space::Port && a.write && a.address >= first && a.address <= last) writes.push_back(a);
    return writes;
  }
};

// Shadows one port with a fixed value, such as a line status register that never shows the
// transmitter idle.
struct FixedPort : host::IoDevice {
  UINT8 value;
  explicit FixedPort(UINT8 v) : value(v) {}
  UINT64 Read(UINT64, UINT32) override { return value; }
  void Write(UINT64, UINT32, UINT64) override {}
};

}  // namespace statuscode::testing
