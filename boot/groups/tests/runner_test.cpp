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

// The vendor GUID in the text form efivarfs puts after a variable's name, so
// "FixedBootPriorities-" + kFbo names a file of the snapshot directory.
const std::string kFbo = "0c923ca9-df73-4ac8-b6d2-98ddc30d99fc";

// The parentheses run the arguments in a subshell, so 2>&1 also covers a command appended to them,
// such as the "; echo status $?" of the last test. Error messages and exit status then come back
// in one string.
std::string Runner(const std::string &arguments) { return host::testing::Shell("(" + std::string(BOARDSIM) + " " + arguments + ") 2>&1"); }

// A file that cannot be opened gives an empty vector, because the stream iterator is at its end at
// once. Callers that index into the result check its size first.
std::vector<UINT8> ReadBytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FboRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (host::testing::Shell("command -v efibootmgr").empty()) GTEST_SKIP() << "efibootmgr is not installed (scripts/setup.sh installs it)";
    // The process number and the test's name keep test processes that run side by side out of each
    // other's flash image.
    dir_ = std::filesystem::temp_directory_path() / ("fbo_runner_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process number can come round again, so what an earlier run left under the same name is
    // cleared. Otherwise the first boot would start from an old flash image.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The flash image is what carries state from one run to the next: a variable the OS command
  // writes in one Boot is acted on by the firmware in the following one.
  std::string Board() const { return "--flash " + (dir_ / "flash.img").string(); }
  // A run that leaves its variables in DIR/ev for the test to read.
  std::string Boot(const std::string &arguments) {
    // Without this a run that exports nothing would leave the previous run's variables to be read
    // as its own. It also means a test must copy what it wants to compare before it calls Boot
    // again.
    std::filesystem::remove_all(dir_ / "ev");
    return Runner(Board() + " --efivars " + (dir_ / "ev").string() + " " + arguments);
  }
  // A variable of the last run's snapshot, without its attributes.
  std::vector<UINT8> Snapshot(const std::string &file) {
    const std::vector<UINT8> bytes = ReadBytes(dir_ / "ev" / file);
    // An efivarfs file starts with four attribute bytes: 07 00 00 00 05 00 gives 05 00. A missing
    // file and a variable without data both give an empty vector, so an equality between two
    // snapshots needs a separate check that one is not empty.
    return bytes.size() < 4 ? std::vector<UINT8>{} : std::vector<UINT8>(bytes.begin() + 4, bytes.end());
  }
  Priorities SnapshotPriorities() { return ParsePriorities(Snapshot("FixedBootPriorities-" + kFbo)); }
  // Holds the flash image, the exported variables in "ev" and the files a test hands to the
  // runner; all of it goes in TearDown.
  std::filesystem::path dir_;
};

// Takes three boots: the OS writes the order in the first, the firmware follows it in the second,
// and the third shows that following it again changes nothing.
TEST_F(FboRunnerTest, AnOptionEfibootmgrPutsFirstTakesItsGroupAlong) {
  // 0006 goes first but 0005, the other network option, is left near the end. The firmware turns
  // 6,2,3,4,5,1 into 6,5,2,3,4,1, because a group moves as a whole.
  const std::string first = Boot("--os-command 'efibootmgr -o 0006,0002,0003,0004,0005,0001'");
  EXPECT_NE(first.find("efivars: write BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c"), std::string::npos) << first;
  // The HTTP option first: the network group takes the first place the groups of BootOrder held,
  // and HTTP leads the network card's options.
  const std::string second = Boot("--os-command 'efibootmgr -v'");
  EXPECT_NE(second.find("BootOrder: 0006,0005,0002,0003,0004,0001"), std::string::npos) << second;
  // Ties number 0006 to the HTTP option by its description, so the order checked above is known to
  // concern the network card.
  EXPECT_NE(second.find("Boot0006* (B33/D0/F1) UEFI HTTP IPv4"), std::string::npos) << second;
  // The places the three groups held, refilled in the order BootOrder names them.
  EXPECT_EQ(SnapshotPriorities().uefi, (std::vector<UINT16>{7, 1, 2, 3, 0, 5, 6, 4, 8}));
  // The network's record stays third although its group now boots first: the place of a group is
  // kept in the priorities, and this variable holds the order inside each group, here 6 before 5.
  EXPECT_EQ(ParseUefiOrder(Snapshot("UefiDevOrder-" + kFbo)),
            (std::vector<Record>{{kFboUefiHardDisk, {2, 3}}, {kFboUefiUsbKey, {4}}, {kFboUefiNetwork, {6, 5}}, {kFboUefiApp, {1}}}));
  // The order stays once followed.
  const std::string third = Boot("--os-command 'efibootmgr'");
  EXPECT_NE(third.find("BootOrder: 0006,0005,0002,0003,0004,0001"), std::string::npos) << third;
}

// Here the OS writes the group priorities and leaves BootOrder alone; the firmware has to derive
// BootOrder from them at the next boot.
TEST_F(FboRunnerTest, ANetworkFirstPriorityWrittenByTheOsPutsPxeAndHttpFirst) {
  const std::filesystem::path file = dir_ / "FixedBootPriorities";
  // The file begins with the attributes efivarfs expects, a little-endian 7: non-volatile, with
  // boot service and runtime access. The data is appended behind them.
  std::vector<UINT8> variable = {7, 0, 0, 0};
  // Row 7, the network, is put before the other UEFI rows, which keep their order. The legacy and
  // dual lists stay in their plain order.
  const std::vector<UINT8> data = PrioritiesBytes({1, Rows(8), {7, 0, 1, 2, 3, 4, 5, 6, 8}, Rows(17)});
  variable.insert(variable.end(), data.begin(), data.end());
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before the runner's command copies it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(variable.data()), static_cast<std::streamsize>(variable.size()));
  // The single quotes keep the outer shell from expanding $EFIVARFS_PATH, which has its value
  // where the OS command runs. The inner double quotes protect the path after that expansion.
  const std::string first = Boot("--os-command 'cp " + file.string() + " \"$EFIVARFS_PATH\"/FixedBootPriorities-" + kFbo + "'");
  EXPECT_NE(first.find("efivars: write FixedBootPriorities-" + kFbo), std::string::npos) << first;
  // The write is logged and nothing in the output may say "refused": the attributes and the length
  // of the variable have to be acceptable.
  EXPECT_EQ(first.find("refused"), std::string::npos) << first;
  const std::string second = Boot("--os-command 'efibootmgr'");
  // 0005 comes before 0006, unlike in the test above: the priorities move the group and leave the
  // order inside it alone.
  EXPECT_NE(second.find("BootOrder: 0005,0006,0002,0003,0004,0001"), std::string::npos) << second;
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
    // A read-only request shows that ipmitool reaches the simulator before a test depends on it.
    // Its output goes into the skip message.
    if (peer_->Ipmitool({"chassis", "status"}, output) != 0) GTEST_SKIP() << "ipmitool cannot reach ipmi_sim: " << output;
    // The network boot hands out the board's own loader, so a PXE boot reaches the OS.
    const std::string loader = (dir_ / "pxe.efi").string();
    ASSERT_NE(Runner("--save-loader " + loader).find(""), std::string::npos);
    // The loader's path goes into the arguments of the later boots, so the file has to be there
    // first.
    ASSERT_TRUE(std::filesystem::exists(loader));
    // Starts with a space because more options are joined to it. The runner talks to the simulator
    // on the serial port, while ipmitool goes through the peer object.
    bmc_ = " --ipmi-sim-port " + std::to_string(peer_->SerialPort()) + " --pxe " + loader;
  }
  // A non-zero exit is recorded as a failure but the test goes on. A command that is expected to
  // fail has to call peer_->Ipmitool itself, as the raw OEM request below does.
  std::string Ipmitool(const std::vector<std::string> &args) {
    std::string output;
    EXPECT_EQ(peer_->Ipmitool(args, output), 0) << output;
    return output;
  }
  // efibootmgr prints BootCurrent and BootOrder, so the output of the run tells which option
  // booted and in what order the firmware left the list.
  std::string BootWithBmc() { return Boot(bmc_ + " --os-command 'efibootmgr'"); }
  // Lives as long as the test, across its boots, so a request set by ipmitool after one run is
  // still there when the next run asks for it.
  std::unique_ptr<host::IpmiSimPeer> peer_;
  std::string bmc_;
};

// Three boots: one without a request for comparison, one with it, and one after it that must find
// the old order again.
TEST_F(FboIpmiRunnerTest, AOneTimePxeOverrideBootsOnceAndTheBootAfterRestoresTheOrder) {
  StartBmc(true);
  // The module keeps parameter 0 as IPMI 2.0 has it (stock ipmi_sim refuses it).
  EXPECT_NE(Ipmitool({"chassis", "bootparam", "get", "0"}).find("Boot parameter 0 is"), std::string::npos);
  const std::string baseline = BootWithBmc();
  EXPECT_NE(baseline.find("BootCurrent: 0002"), std::string::npos) << baseline;
  // Both variables are copied now because the next boot deletes the snapshot directory.
  const std::vector<UINT8> order = Snapshot("BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c");
  const std::vector<UINT8> priorities = Snapshot("FixedBootPriorities-" + kFbo);
  // A variable that is missing reads as empty, and two empty snapshots would compare equal at the
  // end.
  ASSERT_FALSE(order.empty());

  // "efiboot" asks for a UEFI target; without "persistent" the request is good for one boot.
  Ipmitool({"chassis", "bootdev", "pxe", "options=efiboot"});
  const std::string overridden = BootWithBmc();
  EXPECT_NE(overridden.find("BootCurrent: 0005"), std::string::npos) << overridden;
  // The network and the hard disks trade places 0 and 7 in the UEFI list, while the USB key stays
  // at 4 and the application at 8. That gives 5,6, then 4, then 2,3, then 1, so the disks land
  // behind the key.
  EXPECT_NE(overridden.find("BootOrder: 0005,0006,0004,0002,0003,0001"), std::string::npos) << overridden;
  // Parameter 5 holds the boot flags. Once they read as invalid, the BMC has no request left to
  // give to the next boot.
  EXPECT_NE(Ipmitool({"chassis", "bootparam", "get", "5"}).find("Boot Flag Invalid"), std::string::npos) << "the firmware took the request";

  const std::string after = BootWithBmc();
  EXPECT_NE(after.find("BootCurrent: 0002"), std::string::npos) << after;
  // The comparison is with the bytes of the first boot, so an order that merely boots the same
  // option would not pass.
  EXPECT_EQ(Snapshot("BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c"), order);
  EXPECT_EQ(Snapshot("FixedBootPriorities-" + kFbo), priorities);
}

// The request stays with the BMC, so the firmware has to undo its move and make it again at each
// boot, and still find the original order once the request is gone.
TEST_F(FboIpmiRunnerTest, APersistentOverrideHoldsUntilBootdevNone) {
  StartBmc(true);
  BootWithBmc();
  const std::vector<UINT8> order = Snapshot("BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c");
  const std::vector<UINT8> priorities = Snapshot("FixedBootPriorities-" + kFbo);
  Ipmitool({"chassis", "bootdev", "pxe", "options=efiboot,persistent"});
  // The second pass matters: a move made on top of the first one, without undoing it, would put
  // the disks back in front.
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    const std::string out = BootWithBmc();
    EXPECT_NE(out.find("BootCurrent: 0005"), std::string::npos) << out;
    // efibootmgr prints a BootNext line when that variable exists. A persistent request works
    // through the group order and sets none.
    EXPECT_EQ(out.find("BootNext"), std::string::npos) << out;
  }
  // Withdraws the request; the boot after it undoes the last move and makes no new one.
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
  // ipmitool itself succeeds here, as the helper checks; it is the firmware that does not act on
  // the request.
  Ipmitool({"chassis", "bootdev", "pxe", "options=efiboot"});
  // ipmi_sim 2.0.33 answers the boot info acknowledge without its bytes: no request is taken.
  const std::string out = BootWithBmc();
  EXPECT_NE(out.find("BootCurrent: 0002"), std::string::npos) << out;
  EXPECT_EQ(Snapshot("BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c"), order);
}

// ---- The board maker's groups, the BootOrder shadow and the boot-settings image -------------

const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
// The vendor GUID of the Hvx variables, through which the groups are published and written back by
// the BMC.
const std::string kGroups = "b7934bf7-0ec1-48b5-b9e3-95477c8bdcdd";

// Adds the BMC's side to the runner fixture: files with a variable's data or a boot-settings
// image, named on the command line of a run.
class BoardGroupsRunnerTest : public FboRunnerTest {
 protected:
  std::string File(const std::string &name, const std::vector<UINT8> &bytes) {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  // Begins with a space so that several writes can be joined for one boot. The data file is named
  // after the variable, so two writes of one name in the same boot would share a file.
  std::string OobWrite(const std::string &name, const std::string &guid, const std::vector<UINT8> &bytes) {
    return " --oob-variable " + name + ":" + guid + "=" + File(name + ".bin", bytes);
  }
};

// The statuses the runner printed for a BMC write; the boot manager's two instances answer last
// (they are installed at step 105, after every driver's own instance).
std::string HookStatuses(const std::string &output, const std::string &file) {
  const std::string mark = "BMC write " + file + ": ";
  const size_t at = output.find(mark);
  // This text ends in no status, so a write that was not made fails the comparison and is
  // recognisable in it.
  if (at == std::string::npos) return "<not written>";
  // Takes the rest of the line after the mark: "BMC write X: Success, Success" gives "Success,
  // Success". On a last line without a newline the length is cut to what the text has.
  return output.substr(at + mark.size(), output.find('\n', at) - at - mark.size());
}
// Other drivers may answer a write before the boot manager does, so the tests compare the end of
// the line, where its two answers stand.
bool EndsWith(const std::string &text, const std::string &end) { return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0; }

// One chain over one flash image: each block starts from the order the one before it left, so the
// blocks cannot be rearranged freely.
TEST_F(BoardGroupsRunnerTest, TheBmcSeesTheGroupsAndItsWritesAreAppliedOrRefused) {
  // A first boot has to publish the variables before efivar can read them.
  Boot("");
  // efivar reads the published groups as any variable of the export.
  const std::string list = host::testing::Shell("EFIVARFS_PATH=" + (dir_ / "ev").string() + "/ efivar -p -n " + kGroups + "-HvxGroupList 2>&1");
  // Groups 0 to 7 as little-endian UINT16 values. The double space is the gap efivar prints in the
  // middle of a row of sixteen bytes.
  EXPECT_NE(list.find("00 00 01 00 02 00 03 00  04 00 05 00 06 00 07 00"), std::string::npos) << list;
  // Nine UEFI groups of two bytes each.
  EXPECT_EQ(Snapshot("HvxGroupPriorities-" + kGroups).size(), 18u);
  EXPECT_EQ(AsUint16(Snapshot("HvxGroupOrder0007-" + kGroups + "")).size(), 4u) << "two UINT32 entries: PXE and HTTP";
  const std::string names = host::testing::Shell("EFIVARFS_PATH=" + (dir_ / "ev").string() + "/ efivar -p -n " + kGroups + "-HvxUefiOptionName0003 2>&1");
  EXPECT_NE(names.find("Name: \"HvxUefiOptionName0003\""), std::string::npos) << names;

  // The order names each of the six options once, so it can be taken. Both writes go into the same
  // boot.
  const std::string written = Boot(OobWrite("BootOrder", kGlobal, Le16({6, 5, 4, 3, 2, 1})) + OobWrite("BootCurrent", kGlobal, Le16({4})));
  EXPECT_TRUE(EndsWith(HookStatuses(written, "BootOrder-" + kGlobal), "Success, Success")) << written;
  // The first of the two answers judges the global variables and the second the group variables,
  // each passing the other's with Success. That is why the refusal stands first here and second
  // for HvxGroupOrder0000 below.
  EXPECT_TRUE(EndsWith(HookStatuses(written, "BootCurrent-" + kGlobal), "Write Protected, Success")) << written;
  const std::string after = Boot("--os-command 'efibootmgr'");
  // The written order comes through unchanged because the members of each group are already
  // neighbours: 6,5 then 4 then 3,2 then 1.
  EXPECT_NE(after.find("BootOrder: 0006,0005,0004,0003,0002,0001"), std::string::npos) << after;

  // Two options where the list has six: the size alone is enough to refuse it.
  const std::string refused = Boot(OobWrite("BootOrder", kGlobal, Le16({1, 2})));
  EXPECT_TRUE(EndsWith(HookStatuses(refused, "BootOrder-" + kGlobal), "Bad Buffer Size, Success")) << refused;
  // A refused write must leave the order of the write before it in force.
  const std::string kept = Boot("--os-command 'efibootmgr'");
  EXPECT_NE(kept.find("BootOrder: 0006,0005,0004,0003,0002,0001"), std::string::npos) << kept;

  // The UEFI hard disks in the other order at the next boot.
  const std::vector<UINT8> disks = Snapshot("HvxGroupOrder0000-" + kGroups);
  ASSERT_EQ(disks.size(), 8u);
  // An entry is four bytes, so exchanging the two halves of the eight bytes exchanges the two
  // disks.
  const std::vector<UINT8> swapped = Cat({std::vector<UINT8>(disks.begin() + 4, disks.end()), std::vector<UINT8>(disks.begin(), disks.begin() + 4)});
  const std::string group = Boot(OobWrite("HvxGroupOrder0000", kGroups, swapped));
  EXPECT_TRUE(EndsWith(HookStatuses(group, "HvxGroupOrder0000-" + kGroups), "Success, Success")) << group;
  // A further boot, so that what is compared next was published by the firmware after it applied
  // the write.
  Boot("");
  EXPECT_EQ(Snapshot("HvxGroupOrder0000-" + kGroups), swapped);
  // One of two entries: this time the second instance refuses, as the variable belongs to the
  // groups.
  const std::string dropped = Boot(OobWrite("HvxGroupOrder0000", kGroups, std::vector<UINT8>(disks.begin(), disks.begin() + 4)));
  EXPECT_TRUE(EndsWith(HookStatuses(dropped, "HvxGroupOrder0000-" + kGroups), "Success, Bad Buffer Size")) << dropped;
}

TEST_F(BoardGroupsRunnerTest, OptionsEfibootmgrDropsFromBootOrderComeBackAndADeletedOneStaysGone) {
  const std::string first = Boot("--os-command 'efibootmgr -o 0001,0002'");
  EXPECT_NE(first.find("efivars: write BootOrder-" + kGlobal), std::string::npos) << first;
  const std::string second = Boot("--os-command 'efibootmgr'");
  // The dropped options are appended in ascending order here. The text looked for ends at 0005 and
  // leaves open what follows.
  EXPECT_NE(second.find("BootOrder: 0001,0002,0003,0004,0005"), std::string::npos) << second;
  // -B deletes Boot0004 itself, while the second command just leaves the others out of BootOrder.
  // The firmware has to tell the two cases apart.
  Boot("--os-command 'efibootmgr -b 0004 -B > /dev/null && efibootmgr -o 0001 > /dev/null'");
  const std::string third = Boot("--os-command 'efibootmgr'");
  EXPECT_EQ(third.find("Boot0004"), std::string::npos) << third;
  EXPECT_NE(third.find("BootOrder: 0001,"), std::string::npos) << third;
  // The leading comma limits the match to the BootOrder line, since the option lines read
  // "Boot0002". The order of the options behind 0001 is left open.
  for (const char *kept : {"0002", "0003", "0005"}) EXPECT_NE(third.find(std::string(",") + kept), std::string::npos) << kept << "\n" << third;
}

TEST_F(BoardGroupsRunnerTest, TheBmcGetsTheImageOnceAndAnImageHandedBackSwapsTheDisks) {
  const std::string image = (dir_ / "image.bin").string();
  const std::string first = Boot("--bmc-image " + image);
  EXPECT_NE(first.find("the BMC received a boot-settings image of"), std::string::npos) << first;
  const std::vector<UINT8> sent = ReadBytes(image);
  // The group records start at byte 192, so this guards the reads of the header below.
  ASSERT_GE(sent.size(), 192u);
  EXPECT_EQ(std::string(sent.begin(), sent.begin() + 4), "ZRBS");
  const std::string second = Boot("--bmc-image " + image);
  EXPECT_NE(second.find("the BMC received no boot-settings image"), std::string::npos) << "unchanged: not sent again\n" << second;

  // The UEFI hard disks' record with its two entries swapped.
  std::vector<UINT8> swapped = sent;
  // Bytes 188 and 189 hold the size of the group records, low byte first; 190 and 191 hold the
  // size of the options that follow them.
  const UINT16 groups = static_cast<UINT16>(sent[188] | sent[189] << 8);
  bool found = false;
  // A record is a five-byte head, whose last byte is the data length, and then the data. With 8
  // bytes of data the record at 192 is followed by one at 205. The bound asks for a whole head
  // before its length is read.
  for (size_t at = 192; at + 5 <= 192u + groups; at += 5 + sent[at + 4]) {
    // Type 0x16 is the UEFI hard disks' record, as before[0].type confirms below, and 8 bytes are
    // its two UINT32 entries.
    if (sent[at] != 0x16 || sent[at + 4] != 8) continue;
    // Both copies read from the untouched image; swapping inside one buffer would overwrite the
    // first entry before it is moved.
    std::copy(sent.begin() + long(at) + 9, sent.begin() + long(at) + 13, swapped.begin() + long(at) + 5);
    std::copy(sent.begin() + long(at) + 5, sent.begin() + long(at) + 9, swapped.begin() + long(at) + 9);
    found = true;
  }
  ASSERT_TRUE(found) << "two UEFI disks in the image";
  // Taken before the next boot replaces the snapshot; the order afterwards is compared with it.
  const std::vector<Record> before = ParseUefiOrder(Snapshot("UefiDevOrder-" + kFbo));
  const std::string handed = Boot("--oob-boot-settings " + File("swapped.bin", swapped) + " --bmc-image " + image);
  // The BMC already has the settings it handed over, so the firmware must not send them back as if
  // they were a change.
  EXPECT_NE(handed.find("the BMC received no boot-settings image"), std::string::npos) << "applied, not sent\n" << handed;
  const std::string after = Boot("--os-command 'efibootmgr'");
  const std::vector<Record> order = ParseUefiOrder(Snapshot("UefiDevOrder-" + kFbo));
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(order.empty());
  ASSERT_EQ(before[0].type, 0x16u);
  // Both entries are indexed below, so fewer than two must stop the test here.
  ASSERT_EQ(before[0].entries.size(), 2u);
  EXPECT_EQ(order[0].entries, (std::vector<UINT32>{before[0].entries[1], before[0].entries[0]}));
  char first16[8], second16[8];
  // An enabled entry is the option's number, and efibootmgr prints it as four hexadecimal digits.
  std::snprintf(first16, sizeof(first16), "%04X", before[0].entries[1]);
  std::snprintf(second16, sizeof(second16), "%04X", before[0].entries[0]);
  // The search starts at "BootOrder:" because the BootCurrent line before it names an option too
  // and would be found first.
  EXPECT_LT(after.find(std::string(first16), after.find("BootOrder:")), after.find(std::string(second16), after.find("BootOrder:"))) << after;
}

TEST_F(BoardGroupsRunnerTest, ACustomOptionOfAnImageHandedBackBootsAndGoesBackInTheNextImage) {
  const std::string image = (dir_ / "image.bin").string();
  Boot("--bmc-image " + image);
  std::vector<UINT8> handed = ReadBytes(image);
  ASSERT_GE(handed.size(), 192u);
  const std::vector<UINT8> path = host::DevicePathBuilder().Append(host::BootBoard::EspPath()).File(u"\\EFI\\tools\\diag.efi").Build();
  const std::vector<UINT8> record = host::BootBoard::LoadOption(1, u"Diagnostics", path);
  const UINT16 options = static_cast<UINT16>(handed[190] | handed[191] << 8);
  // The options are the last part of the image, so a record appended at the end belongs to them,
  // provided the size in the header grows with it.
  handed.insert(handed.end(), record.begin(), record.end());
  // The size is stored low byte first: a total of 300, 0x012C, gives 0x2C here and 0x01 in the
  // next byte.
  handed[190] = static_cast<UINT8>(options + record.size());
  handed[191] = static_cast<UINT8>((options + record.size()) >> 8);
  // The file is on the ESP, so the option matches its device and stays.
  const std::string loader = (dir_ / "loader.efi").string();
  Runner("--save-loader " + loader);
  // The single quotes keep the shell from taking the backslashes of the EFI path as escapes.
  const std::string esp = " --esp '" + loader + "=\\EFI\\tools\\diag.efi'";
  const std::string imported = Boot(esp + " --oob-boot-settings " + File("custom.bin", handed) + " --os-command 'efibootmgr'");
  // The board's own options use 0001 to 0006, so the imported one gets the first free number.
  EXPECT_NE(imported.find("Boot0007* Diagnostics"), std::string::npos) << imported;
  // The next image carries it in its option part, as libefiboot reads a load option.
  const std::string next = Boot(esp + " --bmc-image " + image);
  EXPECT_NE(next.find("the BMC received a boot-settings image"), std::string::npos) << next;
  const std::vector<UINT8> sent = ReadBytes(image);
  ASSERT_GE(sent.size(), 192u);
  const size_t groups = sent[188] | sent[189] << 8, size = sent[190] | sent[191] << 8;
  // Header, group records and options fill the image exactly, with nothing behind them.
  ASSERT_EQ(192 + groups + size, sent.size());
  std::vector<UINT8> stored = record;
  // A load option starts with its attributes, and bit 0 of the first byte marks it active.
  stored[0] |= 1;
  // The whole option part must equal this one record: the board's own options are not carried in
  // it.
  EXPECT_EQ(std::vector<UINT8>(sent.begin() + long(192 + groups), sent.end()), stored);
  if (HaveEfibootdump()) {
    EXPECT_NE(Efibootdump(std::vector<UINT8>(sent.begin() + long(192 + groups), sent.end())).find("Diagnostics"), std::string::npos);
  }
}

TEST_F(FboIpmiRunnerTest, AStockIpmiSimTakesNoImageAndTheNextBootTriesAgain) {
  StartBmc(false);
  std::string out;
  // Calls the peer directly, because here a non-zero exit is the expected answer.
  ASSERT_NE(peer_->Ipmitool({"raw", "0x30", "0xa0", "0x01"}, out), 0) << out;
  // 0xC1 is the IPMI completion code for a command the controller does not know.
  EXPECT_NE(out.find("rsp=0xc1"), std::string::npos) << "stock ipmi_sim does not know OEM 0xA0\n" << out;
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    const std::string run = BootWithBmc();
    EXPECT_NE(run.find("sent to the BMC: Unsupported"), std::string::npos) << run;
    // The failed send leaves no such variable, and the second boot prints the same failed send
    // again.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "ev" / "HvxOobStatBackup-b629d9f6-d390-4fb3-aa0a-d248c73ea8f6"));
  }
}

// A plain TEST without the fixture: the runner stops at its arguments, so neither efibootmgr nor a
// flash image is needed.
TEST(FboRunnerOptions, AnIpmiSimPortNothingListensOnIsAnError) {
  // The exit status is echoed inside the runner's subshell and so arrives in the same output as
  // the message.
  const std::string out = Runner("--ipmi-sim-port 1 --max-boots 1; echo status $?");
  EXPECT_NE(out.find("--ipmi-sim-port 1: ipmi_sim's serial interface on port 1 does not accept connections"), std::string::npos) << out;
  EXPECT_NE(out.find("status 1"), std::string::npos) << out;
  // /dev/null exists and can be opened but has no content, which tests the check for an empty file
  // apart from the one for a missing file.
  const std::string empty = Runner("--pxe /dev/null; echo status $?");
  EXPECT_NE(empty.find("--pxe /dev/null: the file is empty"), std::string::npos) << empty;
}

}  // namespace
}  // namespace boot
