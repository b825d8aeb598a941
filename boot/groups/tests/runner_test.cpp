// The fixed boot order on the runner, against peers no one here wrote: efibootmgr through
// --os-command moves a group by the order it writes, a FixedBootPriorities written to efivarfs
// puts the network first, and ipmitool on an ipmi_sim kept running between the runs overrides
// the boot device once, or until it says "none". Skipped, with the reason, where a tool is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "boot/groups/tests/fbo_fixture.h"
#include "host/bmc/ipmi_sim_peer.h"
#include "host/testing/tool_runner.h"

namespace boot {
namespace {

using namespace testing;

const std::string kFbo = "0c923ca9-df73-4ac8-b6d2-98ddc30d99fc";

std::string Runner(const std::string &arguments) { return host::testing::Shell("(" + std::string(BOARDSIM) + " " + arguments + ") 2>&1"); }

std::vector<UINT8> ReadBytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FboRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (host::testing::Shell("command -v efibootmgr").empty()) GTEST_SKIP() << "efibootmgr is not installed (scripts/setup.sh installs it)";
    dir_ = std::filesystem::temp_directory_path() / ("fbo_runner_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Board() const { return "--flash " + (dir_ / "flash.img").string(); }
  // A run that leaves its variables in DIR/ev for the test to read.
  std::string Boot(const std::string &arguments) {
    std::filesystem::remove_all(dir_ / "ev");
    return Runner(Board() + " --efivars " + (dir_ / "ev").string() + " " + arguments);
  }
  // A variable of the last run's snapshot, without its attributes.
  std::vector<UINT8> Snapshot(const std::string &file) {
    const std::vector<UINT8> bytes = ReadBytes(dir_ / "ev" / file);
    return bytes.size() < 4 ? std::vector<UINT8>{} : std::vector<UINT8>(bytes.begin() + 4, bytes.end());
  }
  Priorities SnapshotPriorities() { return ParsePriorities(Snapshot("FixedBootPriorities-" + kFbo)); }
  std::filesystem::path dir_;
};

TEST_F(FboRunnerTest, AnOptionEfibootmgrPutsFirstTakesItsGroupAlong) {
  const std::string first = Boot("--os-command 'efibootmgr -o 0006,0002,0003,0004,0005,0001'");
  EXPECT_NE(first.find("efivars: write BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c"), std::string::npos) << first;
  // The HTTP option first: the network group takes the first place the groups of BootOrder held,
  // and HTTP leads the network card's options.
  const std::string second = Boot("--os-command 'efibootmgr -v'");
  EXPECT_NE(second.find("BootOrder: 0006,0005,0002,0003,0004"), std::string::npos) << second;
  EXPECT_NE(second.find("Boot0006* (B33/D0/F1) UEFI HTTP IPv4"), std::string::npos) << second;
  // The places the three groups held, refilled in the order BootOrder names them.
  EXPECT_EQ(SnapshotPriorities().uefi, (std::vector<UINT16>{7, 1, 2, 3, 0, 5, 6, 4, 8}));
  EXPECT_EQ(ParseUefiOrder(Snapshot("UefiDevOrder-" + kFbo)),
            (std::vector<Record>{{kFboUefiHardDisk, {2, 3}}, {kFboUefiUsbKey, {4}}, {kFboUefiNetwork, {6, 5}}, {kFboUefiApp, {1}}}));
  // The order stays once followed.
  const std::string third = Boot("--os-command 'efibootmgr'");
  EXPECT_NE(third.find("BootOrder: 0006,0005,0002,0003,0004"), std::string::npos) << third;
}

TEST_F(FboRunnerTest, ANetworkFirstPriorityWrittenByTheOsPutsPxeAndHttpFirst) {
  const std::filesystem::path file = dir_ / "FixedBootPriorities";
  std::vector<UINT8> variable = {7, 0, 0, 0};
  const std::vector<UINT8> data = PrioritiesBytes({1, Rows(8), {7, 0, 1, 2, 3, 4, 5, 6, 8}, Rows(17)});
  variable.insert(variable.end(), data.begin(), data.end());
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(variable.data()), static_cast<std::streamsize>(variable.size()));
  const std::string first = Boot("--os-command 'cp " + file.string() + " \"$EFIVARFS_PATH\"/FixedBootPriorities-" + kFbo + "'");
  EXPECT_NE(first.find("efivars: write FixedBootPriorities-" + kFbo), std::string::npos) << first;
  EXPECT_EQ(first.find("refused"), std::string::npos) << first;
  const std::string second = Boot("--os-command 'efibootmgr'");
  EXPECT_NE(second.find("BootOrder: 0005,0006,0002,0003,0004"), std::string::npos) << second;
  // No boot server answers the card, so the first disk boots after the network options fail.
  EXPECT_NE(second.find("BootCurrent: 0002"), std::string::npos) << second;
}

// ---- The BMC's override, with ipmitool between the runs ----------------------------------------

class FboIpmiRunnerTest : public FboRunnerTest {
 protected:
  void StartBmc(bool withModule) {
    if (IsSkipped()) return;
    host::IpmiSimOptions options;
    if (withModule) {
      options.module = IPMI_SIM_BOOT_OPTIONS_MODULE;
      if (options.module.empty()) GTEST_SKIP() << "the boot-options module is not built (scripts/setup.sh installs libopenipmi-dev)";
    }
    std::string whyNot;
    peer_ = host::IpmiSimPeer::Start(host::IpmiSimIdentity{}, options, whyNot);
    if (!peer_) GTEST_SKIP() << "ipmi_sim cannot start: " << whyNot;
    std::string output;
    if (peer_->Ipmitool({"chassis", "status"}, output) != 0) GTEST_SKIP() << "ipmitool cannot reach ipmi_sim: " << output;
    // The network boot hands out the board's own loader, so a PXE boot reaches the OS.
    const std::string loader = (dir_ / "pxe.efi").string();
    ASSERT_NE(Runner("--save-loader " + loader).find(""), std::string::npos);
    ASSERT_TRUE(std::filesystem::exists(loader));
    bmc_ = " --ipmi-sim-port " + std::to_string(peer_->SerialPort()) + " --pxe " + loader;
  }
  std::string Ipmitool(const std::vector<std::string> &args) {
    std::string output;
    EXPECT_EQ(peer_->Ipmitool(args, output), 0) << output;
    return output;
  }
  std::string BootWithBmc() { return Boot(bmc_ + " --os-command 'efibootmgr'"); }
  std::unique_ptr<host::IpmiSimPeer> peer_;
  std::string bmc_;
};

TEST_F(FboIpmiRunnerTest, AOneTimePxeOverrideBootsOnceAndTheBootAfterRestoresTheOrder) {
  StartBmc(true);
  // The module keeps parameter 0 as IPMI 2.0 has it (stock ipmi_sim refuses it).
  EXPECT_NE(Ipmitool({"chassis", "bootparam", "get", "0"}).find("Boot parameter 0 is"), std::string::npos);
  const std::string baseline = BootWithBmc();
  EXPECT_NE(baseline.find("BootCurrent: 0002"), std::string::npos) << baseline;
  const std::vector<UINT8> order = Snapshot("BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c");
  const std::vector<UINT8> priorities = Snapshot("FixedBootPriorities-" + kFbo);
  ASSERT_FALSE(order.empty());

  Ipmitool({"chassis", "bootdev", "pxe", "options=efiboot"});
  const std::string overridden = BootWithBmc();
  EXPECT_NE(overridden.find("BootCurrent: 0005"), std::string::npos) << overridden;
  EXPECT_NE(overridden.find("BootOrder: 0005,0006,0004,0002,0003"), std::string::npos) << overridden;
  EXPECT_NE(Ipmitool({"chassis", "bootparam", "get", "5"}).find("Boot Flag Invalid"), std::string::npos) << "the firmware took the request";

  const std::string after = BootWithBmc();
  EXPECT_NE(after.find("BootCurrent: 0002"), std::string::npos) << after;
  EXPECT_EQ(Snapshot("BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c"), order);
  EXPECT_EQ(Snapshot("FixedBootPriorities-" + kFbo), priorities);
}

TEST_F(FboIpmiRunnerTest, APersistentOverrideHoldsUntilBootdevNone) {
  StartBmc(true);
  BootWithBmc();
  const std::vector<UINT8> order = Snapshot("BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c");
  const std::vector<UINT8> priorities = Snapshot("FixedBootPriorities-" + kFbo);
  Ipmitool({"chassis", "bootdev", "pxe", "options=efiboot,persistent"});
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    const std::string out = BootWithBmc();
    EXPECT_NE(out.find("BootCurrent: 0005"), std::string::npos) << out;
    EXPECT_EQ(out.find("BootNext"), std::string::npos) << out;
  }
  Ipmitool({"chassis", "bootdev", "none"});
  const std::string after = BootWithBmc();
  EXPECT_NE(after.find("BootCurrent: 0002"), std::string::npos) << after;
  EXPECT_EQ(Snapshot("BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c"), order);
  EXPECT_EQ(Snapshot("FixedBootPriorities-" + kFbo), priorities);
}

TEST_F(FboIpmiRunnerTest, AgainstStockIpmiSimTheOverrideEndsWithNothingChanged) {
  StartBmc(false);
  const std::string baseline = BootWithBmc();
  const std::vector<UINT8> order = Snapshot("BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c");
  Ipmitool({"chassis", "bootdev", "pxe", "options=efiboot"});
  // ipmi_sim 2.0.33 answers the boot info acknowledge without its bytes: no request is taken.
  const std::string out = BootWithBmc();
  EXPECT_NE(out.find("BootCurrent: 0002"), std::string::npos) << out;
  EXPECT_EQ(Snapshot("BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c"), order);
}

TEST(FboRunnerOptions, AnIpmiSimPortNothingListensOnIsAnError) {
  const std::string out = Runner("--ipmi-sim-port 1 --max-boots 1; echo status $?");
  EXPECT_NE(out.find("--ipmi-sim-port 1: ipmi_sim's serial interface on port 1 does not accept connections"), std::string::npos) << out;
  EXPECT_NE(out.find("status 1"), std::string::npos) << out;
  const std::string empty = Runner("--pxe /dev/null; echo status $?");
  EXPECT_NE(empty.find("--pxe /dev/null: the file is empty"), std::string::npos) << empty;
}

}  // namespace
}  // namespace boot
