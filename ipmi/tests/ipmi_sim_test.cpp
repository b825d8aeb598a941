// The transport against a BMC no one here wrote: OpenIPMI's ipmi_sim behind the board's KCS
// registers, and ipmitool on the same simulator's LAN channel. Skipped, with the reason, where
// ipmi_sim cannot start.
#include <gtest/gtest.h>

#include "host/bmc/ipmi_sim_peer.h"
#include "ipmi/tests/transport_fixture.h"

namespace ipmi_test {
namespace {

constexpr UINT8 kApp = 0x06, kChassis = 0x00;

class IpmiSim : public TransportTest {
 protected:
  void SetUp() override {
    std::string whyNot;
    sim_ = host::StartIpmiSimBmc(identity_, whyNot);
    if (!sim_.link) GTEST_SKIP() << "ipmi_sim cannot start: " << whyNot;
    peer_ = sim_.peer.get();
    board.bmc.kcs.SetResponder(*sim_.link);
    Start();
  }
  void TearDown() override { board.bmc.kcs.SetResponder(board.bmc.model); }

  UINT8 BootDeviceSelector() {
    Reply r = Send(kChassis, 0x09, {0x05, 0x00, 0x00}, 8);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    // Completion code, parameter version, parameter 5, then boot flags data 1 to 5.
    EXPECT_EQ(r.bytes.size(), 8u);
    if (r.bytes.size() < 8) return 0xFF;
    EXPECT_EQ(r.bytes[2] & 0x7F, 0x05);
    return static_cast<UINT8>((r.bytes[4] >> 2) & 0x0F);
  }

  host::IpmiSimIdentity identity_{};
  host::IpmiSimBmc sim_;
  host::IpmiSimPeer *peer_ = nullptr;
};

TEST_F(IpmiSim, GetDeviceIdAndSelfTestOverKcs) {
  Reply id = Send(kApp, 0x01, {}, 16);
  ASSERT_EQ(id.status, EFI_SUCCESS);
  ASSERT_GE(id.bytes.size(), 12u);
  EXPECT_EQ(id.bytes[0], 0x00);
  EXPECT_EQ(id.bytes[1], identity_.deviceId);
  EXPECT_EQ(id.bytes[2] & 0x0F, identity_.deviceRevision & 0x0F);
  EXPECT_EQ(id.bytes[3] & 0x7F, identity_.firmwareMajor);
  EXPECT_EQ(id.bytes[4], identity_.firmwareMinor);
  EXPECT_EQ(id.bytes[5], 0x02) << "IPMI 2.0";
  EXPECT_EQ(id.bytes[6], identity_.deviceSupport);
  EXPECT_EQ(id.bytes[7] | id.bytes[8] << 8 | id.bytes[9] << 16, static_cast<int>(identity_.manufacturerId));
  EXPECT_EQ(id.bytes[10] | id.bytes[11] << 8, identity_.productId);

  const UINT8 errorsBefore = Kcs().ErrorCount;
  Reply selfTest = Send(kApp, 0x04, {}, 3);
  if (selfTest.status == EFI_SUCCESS) {
    ASSERT_EQ(selfTest.bytes.size(), 3u);
    EXPECT_EQ(selfTest.bytes[0], 0x00);
  } else {
    // ipmi_sim (OpenIPMI 2.0.33) has no self test: "invalid command" fails the exchange, reaches
    // the caller as byte 0, and is no fault of the interface.
    EXPECT_EQ(selfTest.status, EFI_DEVICE_ERROR);
    EXPECT_EQ(selfTest.bytes, std::vector<UINT8>{0xC1});
    EXPECT_EQ(selfTest.completionCode, 0xC1);
    EXPECT_EQ(Kcs().ErrorCount, errorsBefore);
  }
  // The interface stays in step with a peer for a whole run of requests.
  for (int i = 0; i < 5; i++) EXPECT_EQ(Send(kApp, 0x01, {}, 16).status, EFI_SUCCESS);
  EXPECT_EQ(board.bmc.kcs.ProtocolErrors(), 0u);
}

TEST_F(IpmiSim, TheCapabilityCheckAgainstTheSimulatorKeepsTheSmallBuffer) {
  // ipmi_sim does not answer Get System Interface Capabilities, so nothing says it takes more.
  EXPECT_EQ(Kcs().BufferSize, 255u);
}

TEST_F(IpmiSim, BootFlagsSetWithIpmitoolReachTheFirmware) {
  struct Case {
    const char *device;
    UINT8 selector;
  };
  const Case cases[] = {{"pxe", 1}, {"disk", 2}, {"cdrom", 5}, {"bios", 6}, {"none", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.device);
    std::string output;
    ASSERT_EQ(peer_->Ipmitool({"chassis", "bootdev", c.device}, output), 0) << output;
    EXPECT_EQ(BootDeviceSelector(), c.selector);
  }
}

TEST_F(IpmiSim, BootFlagsTheFirmwareSetsAreWhatIpmitoolReads) {
  std::string output;
  ASSERT_EQ(peer_->Ipmitool({"chassis", "bootdev", "pxe"}, output), 0) << output;
  // Set System Boot Options, boot flags: valid, selector 5 (CD/DVD).
  Reply set = Send(kChassis, 0x08, {0x05, 0x80, 0x05 << 2, 0x00, 0x00, 0x00}, 1);
  ASSERT_EQ(set.status, EFI_SUCCESS);
  EXPECT_EQ(set.bytes, std::vector<UINT8>{0x00});
  EXPECT_EQ(peer_->BootDevice(), "cdrom");
  ASSERT_EQ(peer_->Ipmitool({"chassis", "bootparam", "get", "5"}, output), 0) << output;
  EXPECT_NE(output.find("CD/DVD"), std::string::npos) << output;
}

}  // namespace
}  // namespace ipmi_test
