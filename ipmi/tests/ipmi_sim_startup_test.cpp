// The start-up against a BMC no one here wrote: OpenIPMI's ipmi_sim behind the board's KCS
// registers, with ipmitool reading the same simulator over its LAN channel. Skipped, with the
// reason, where ipmi_sim cannot start.
#include <gtest/gtest.h>

#include <regex>

#include "host/bmc/ipmi_sim_peer.h"
#include "host/testing/reset_matchers.h"
#include "uefi/protocol/bds.h"
#include "uefi/protocol/post_manager.h"
#include "ipmi/tests/startup_fixture.h"

namespace ipmi_test {
namespace {

class IpmiSimStartup : public StartupTest {
 protected:
  void SetUp() override {
    std::string whyNot;
    sim_ = host::StartIpmiSimBmc(identity_, whyNot);
    if (!sim_.link) GTEST_SKIP() << "ipmi_sim cannot start: " << whyNot;
    customize = [this](host::HostPlatform &p) { p.Bmc().kcs.SetResponder(*sim_.link); };
  }
  // A field of `ipmitool mc info`.
  std::string McInfo(const std::string &output, const std::string &field) {
    std::smatch m;
    if (!std::regex_search(output, m, std::regex(field + R"(\s*:\s*(\S+))"))) return "";
    return m[1];
  }

  host::IpmiSimIdentity identity_{};
  host::IpmiSimBmc sim_;
};

TEST_F(IpmiSimStartup, TheStartUpReadsTheIdentityIpmitoolShows) {
  Boot();
  // ipmi_sim refuses boot-options parameter 0: the CMOS-clear check ends there, the start goes on.
  EXPECT_NO_RESET(ASSERT_EQ(Start(), EFI_SUCCESS));
  const BmcSelfTestRecord *log = Log();
  ASSERT_NE(log, nullptr);
  // It has no self test ("invalid command"): nothing to report, and the BMC is in use.
  EXPECT_EQ(log->BmcState, kBmcStatusOk);
  EXPECT_EQ(log->Count, 0u);
  EXPECT_EQ(log->DeviceIdValid, 1);
  ASSERT_NE(Transport(), nullptr);

  auto *info = Protocol<QelIpmiInfo>(kQelIpmiInfoGuid);
  ASSERT_NE(info, nullptr);
  BmcInfo bmc{};
  ASSERT_EQ(info->GetBmcInfo(&bmc), EFI_SUCCESS);
  std::string output;
  ASSERT_EQ(sim_.peer->Ipmitool({"mc", "info"}, output), 0) << output;
  EXPECT_EQ(McInfo(output, "Device ID"), std::to_string(bmc.DeviceId)) << output;
  EXPECT_EQ(McInfo(output, "Device Revision"), std::to_string(bmc.DeviceRevision)) << output;
  char firmware[16];
  std::snprintf(firmware, sizeof firmware, "%u.%02x", bmc.FirmwareMajor, bmc.FirmwareMinor);
  EXPECT_EQ(McInfo(output, "Firmware Revision"), firmware) << output;
  EXPECT_EQ(McInfo(output, "IPMI Version"), std::to_string(bmc.IpmiVersion & 0x0F) + "." + std::to_string(bmc.IpmiVersion >> 4)) << output;
  const UINT8 *id = log->DeviceIdResponse;
  EXPECT_EQ(McInfo(output, "Manufacturer ID"), std::to_string(id[7] | id[8] << 8 | id[9] << 16)) << output;
  EXPECT_EQ(bmc.InterfaceType, 1);
}

TEST_F(IpmiSimStartup, TheBoardsOemCommandsAreRefusedAndIgnored) {
  BootAndStart();
  // ipmi_sim knows none of the board maker's commands: each is tried six times and let go.
  Install(kQelBdsAllDriversConnectedGuid);
  Install(kQelBootOptionStartingGuid);
  EXPECT_EQ(session->BootRegisterWrites().size(), 3u) << "the preparation went to its end";
  // The interface stays in step with the simulator afterwards.
  EfiDxeIpmiTransport *t = Transport();
  UINT8 reply[16];
  UINT8 size = sizeof(reply);
  EXPECT_EQ(t->SendIpmiCommand(t, 0x06, 0, 0x01, nullptr, 0, reply, &size), EFI_SUCCESS);
  EXPECT_EQ(reply[1], identity_.deviceId);
}

}  // namespace
}  // namespace ipmi_test
