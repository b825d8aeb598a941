// The storage keys on the runner: --usb-key, --tpm and a PyKMIP server with the mode variables,
// the server's address and the certificates given by --variable; the board's NVMe drive is taken
// over, unlocked at the next run, returned to its MSID by a disable request, and a foreign key
// halts the board.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/testing/free_ports.h"
#include "host/testing/tool_runner.h"

namespace {

using host::testing::RunTool;

// Each test works in a directory of its own that holds the flash image, a folder standing for the
// USB key, and the variable files. Run() passes the same flash.img every time, so the runs within
// one test act as successive boots of one board, and a later run can be given fewer options than
// the first.
class RunnerKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel test processes out of each other's files.
    dir = ::testing::TempDir() + "runner-keys-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Process ids come round again, so a directory left by a killed run could carry a flash image
    // with modes already set.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/key");
    std::filesystem::create_directories(dir + "/vars");
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure instead of throwing, so a cleanup problem
    // does not fail the test.
    std::error_code error;
    std::filesystem::remove_all(dir, error);
  }
  // An efivarfs file: attributes NV + BS, then the bytes.
  std::string Variable(const std::string &name, const std::string &guid, const std::vector<unsigned char> &bytes) {
    const std::string path = dir + "/vars/" + name + "-" + guid;
    std::ofstream out(path, std::ios::binary);
    // The attributes are a 32-bit little-endian number: 3 is 0x1 (non-volatile) plus 0x2 (boot
    // service access).
    const unsigned char attributes[4] = {3, 0, 0, 0};
    out.write(reinterpret_cast<const char *>(attributes), 4);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The leading space lets calls be joined with + into one option string. The stream closes as
    // the function returns, so the file is complete before the command line that names it is run.
    // A second call with the same name and GUID overwrites the file.
    return " --variable " + path;
  }
  std::string Variable(const std::string &name, const std::string &guid, std::initializer_list<unsigned char> bytes) {
    // Naming the vector type selects the overload above; handing the list on as it is would call
    // this function again.
    return Variable(name, guid, std::vector<unsigned char>(bytes));
  }
  std::string VariableFromFile(const std::string &name, const std::string &guid, const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened reads as empty, which gives a variable file of the four
    // attribute bytes alone and no error here.
    return Variable(name, guid, std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  host::testing::ToolRun Run(const std::string &options) {
    // The order of the redirections matters: stderr first goes to where stdout points, and only
    // then is stdout thrown away. What the tests search is therefore the runner's stderr alone.
    return RunTool(std::string(BOARDSIM) + " --flash " + dir + "/flash.img " + options + " 2>&1 >/dev/null");
  }
  std::string dir;
};

// The vendor GUIDs of the mode variables, in lower case with dashes, because they become the
// second half of an efivarfs file name.
constexpr const char *kKestrune = "ade4b42a-d601-4fe4-9c97-6101ccbf10ea";
constexpr const char *kUsbConfig = "a78e2701-8db9-439b-beaa-8948e7c91fdd";
constexpr const char *kTpmConfig = "a7e56e23-b6f8-47eb-84e9-98f4f47c6458";
constexpr const char *kKmipConfig = "aea8ad38-be89-4a3a-a19f-7d4c42e3dc49";
constexpr const char *kKmsConfig = "aad4a7e9-6874-43f7-8adf-1cff6d7121a8";

// What the runner says of the NVMe drive at the end of a run.
constexpr const char *kOwned = "Opal 2 TPer: owned";
// Searched for as one piece, so a match proves three things at once: the SID PIN is back, the
// Locking SP is still activated, and neither lock of the global range is enabled.
constexpr const char *kOnItsMsid = "Opal 2 TPer: no owner (SID PIN is the MSID), Locking SP Manufactured, global range: read lock disabled, write lock disabled";
constexpr const char *kLocked = "read lock enabled (locked)";

// Three boots of one board: the first takes the drive over and writes the key file, the second
// must find the drive unlocked, and the third has the wrong password on the key.
TEST_F(RunnerKeysTest, AUsbKeyTakesTheDriveOverAndAForeignKeyHaltsTheBoard) {
  const std::string modes = Variable("KestruneConfig", kKestrune, {2}) + Variable("HvxHddUSBConfig", kUsbConfig, {1});
  auto first = Run("--usb-key " + dir + "/key" + modes);
  // ASSERT rather than EXPECT, since the later runs mean nothing if the drive was not taken over.
  ASSERT_EQ(first.exitCode, 0) << first.output;
  EXPECT_NE(first.output.find("boardsim: variable: set HvxHddUSBConfig"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("Opal 2 TPer: owned"), std::string::npos) << first.output;
  ASSERT_TRUE(std::filesystem::exists(dir + "/key/USBAuth.bin"));

  // No variables this time: the mode and the drive's state have to come from what the first run
  // left behind.
  auto second = Run("--usb-key " + dir + "/key");
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_EQ(second.output.find("Fatal Error"), std::string::npos) << second.output;
  EXPECT_EQ(second.output.find(kLocked), std::string::npos) << second.output;

  // Another password in the file: the drive, locked with the old one, does not unlock.
  std::ofstream(dir + "/key/USBAuth.bin", std::ios::binary | std::ios::trunc) << std::string("\x42\x02\x04\x02\x04\x02\x04\x02\x04", 9);
  auto foreign = Run("--usb-key " + dir + "/key");
  // In these tests exit code 3 goes with a board that stopped on a fatal text, and 0 with a run
  // that got through.
  EXPECT_EQ(foreign.exitCode, 3) << foreign.output;
  EXPECT_NE(foreign.output.find("boardsim: console: | Fail to unlock NVME Device |"), std::string::npos) << foreign.output;
}

TEST_F(RunnerKeysTest, AUsbDisableRequestReturnsTheDriveToItsMsid) {
  auto first = Run("--usb-key " + dir + "/key" + Variable("KestruneConfig", kKestrune, {2}) + Variable("HvxHddUSBConfig", kUsbConfig, {1}));
  ASSERT_EQ(first.exitCode, 0) << first.output;
  ASSERT_NE(first.output.find(kOwned), std::string::npos) << first.output;
  // Only the mode is given again, now 2 for disable. KestruneConfig keeps the value the first run
  // stored.
  auto disable = Run("--usb-key " + dir + "/key" + Variable("HvxHddUSBConfig", kUsbConfig, {2}));
  EXPECT_EQ(disable.exitCode, 0) << disable.output;
  EXPECT_NE(disable.output.find(kOnItsMsid), std::string::npos) << disable.output;
  // The mode went back to off and the record with it: a run without the key stops nothing.
  std::filesystem::remove_all(dir + "/vars");
  // There is no USB key in this run. Had the mode stayed on, the missing key would itself have
  // stopped the boot.
  auto after = Run("");
  EXPECT_EQ(after.exitCode, 0) << after.output;
  EXPECT_NE(after.output.find(kOnItsMsid), std::string::npos) << after.output;
  // The key file stays on the key.
  EXPECT_TRUE(std::filesystem::exists(dir + "/key/USBAuth.bin"));
}

TEST_F(RunnerKeysTest, ABoardBoundToItsKeyHaltsWithAnotherOne) {
  // System authentication only: the first run records the key's digest.
  auto first = Run("--usb-key " + dir + "/key" + Variable("KestruneConfig", kKestrune, {1}) + Variable("HvxHddUSBConfig", kUsbConfig, {1}));
  ASSERT_EQ(first.exitCode, 0) << first.output;
  // KestruneConfig 1 leaves the drive alone, whereas the tests above use 2 and expect it owned.
  EXPECT_NE(first.output.find("no owner"), std::string::npos) << first.output;
  // By the key file encoding, byte zero 0x42 (66) means two carriers for each plain byte, low four
  // bits first. The pair 02 04 gives 0x42, so these nine bytes decode to the four characters
  // "BBBB": a well-formed file with the wrong secret.
  std::ofstream(dir + "/key/USBAuth.bin", std::ios::binary | std::ios::trunc) << std::string("\x42\x02\x04\x02\x04\x02\x04\x02\x04", 9);
  auto foreign = Run("--usb-key " + dir + "/key");
  EXPECT_EQ(foreign.exitCode, 3) << foreign.output;
  // The text separates this stop from the one in the first test, where it is the drive that
  // refuses the password.
  EXPECT_NE(foreign.output.find("System Authentication Violation!!"), std::string::npos) << foreign.output;
}

TEST_F(RunnerKeysTest, WithAReadOnlyKeyNothingIsWrittenAndNothingTouched) {
  // The ":ro" suffix makes the key read-only. The mode is on, but the password cannot be stored,
  // so the drive must not be locked with a password nobody could supply later.
  auto run = Run("--usb-key " + dir + "/key:ro" + Variable("HvxHddUSBConfig", kUsbConfig, {1}));
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_FALSE(std::filesystem::exists(dir + "/key/USBAuth.bin"));
  EXPECT_NE(run.output.find("Opal 2 TPer: no owner"), std::string::npos) << run.output;
}

TEST_F(RunnerKeysTest, TheTpmOptionReachesSwtpmAndLeavesTheIndexLocked) {
  if (RunTool("command -v swtpm >/dev/null && command -v tpm2_nvread >/dev/null").exitCode != 0) GTEST_SKIP() << "swtpm or tpm2-tools is not installed";
  // Two neighbouring ports are needed, since swtpm takes commands on the first and its control
  // channel on the next. Zero means that no pair was found.
  const int port = host::testing::FreePortPair();
  const std::string command = "swtpm socket --tpm2 --server type=tcp,port=" + std::to_string(port) + ",bindaddr=127.0.0.1 --ctrl type=tcp,port=" +
                              std::to_string(port + 1) + ",bindaddr=127.0.0.1 --tpmstate dir=" + dir + " --flags not-need-init --daemon --pid file=" +
                              dir + "/swtpm.pid 2>/dev/null";
  // The port is checked first, so swtpm is never started on port 0.
  if (port == 0 || RunTool(command).exitCode != 0) GTEST_SKIP() << "swtpm did not start on 127.0.0.1:" << port;
  // Stops swtpm however the test ends, including the early return of a failed ASSERT. It waits
  // until the process is really gone, because TearDown then deletes the directory holding the
  // TPM's state.
  struct Stop {
    std::string pidFile;
    ~Stop() { RunTool("pid=$(cat " + pidFile + ") && kill $pid && while kill -0 $pid 2>/dev/null; do sleep 0.05; done"); }
  } stop{dir + "/swtpm.pid"};
  auto run = Run("--tpm " + std::to_string(port) + Variable("HvxHddTpmConfig", kTpmConfig, {1, 0, 0}));
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Opal 2 TPer: owned"), std::string::npos) << run.output;
  const std::string tcti = "TPM2TOOLS_TCTI=swtpm:host=127.0.0.1,port=" + std::to_string(port) + " ";
  // swtpm is still running and has not been reset since the board's run, so the read lock must
  // still hold. 0x148 is the TPM's code for a locked index; a successful read would show the 16
  // password characters instead.
  const auto read = RunTool(tcti + "tpm2_nvread 0x01BFFFF1 -C o -s 16 2>&1");
  EXPECT_NE(read.output.find("0x148"), std::string::npos) << read.output;
  // The next run resets the TPM and starts it: the drive unlocks with the password it keeps.
  auto again = Run("--tpm " + std::to_string(port));
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(again.output.find("Fatal Error"), std::string::npos) << again.output;
  EXPECT_EQ(again.output.find(kLocked), std::string::npos) << again.output;
  // A disable request: the drive back on its MSID and the index taken away.
  auto disable = Run("--tpm " + std::to_string(port) + Variable("HvxHddTpmConfig", kTpmConfig, {2, 0, 0}));
  EXPECT_EQ(disable.exitCode, 0) << disable.output;
  EXPECT_NE(disable.output.find(kOnItsMsid), std::string::npos) << disable.output;
  // Reading the public area is not stopped by a read lock, so a failure here means the index
  // itself is gone.
  EXPECT_NE(RunTool(tcti + "tpm2_nvreadpublic 0x01BFFFF1 >/dev/null 2>&1").exitCode, 0);
}

TEST_F(RunnerKeysTest, APyKmipKeyTakesTheDriveOverUnlocksItAndADisableReturnsIt) {
  // Checks /usr/bin/python3 by its full path, so another python3 earlier in PATH does not decide
  // whether the test runs.
  if (RunTool("command -v pykmip-server >/dev/null && /usr/bin/python3 -c 'import kmip' 2>/dev/null").exitCode != 0)
    GTEST_SKIP() << "PyKMIP is not installed (python3-pykmip): the KMIP peer cannot start";
  const std::string server = dir + "/kmip";
  std::filesystem::create_directories(server);
  const int port = host::testing::FreePortPair();
  if (port == 0 || RunTool(std::string(KMIP_PEER) + " start " + server + " " + std::to_string(port) + " >&2").exitCode != 0)
    GTEST_SKIP() << "pykmip-server did not start on 127.0.0.1:" << port;
  // Stops the server on every way out of the test, before TearDown removes its directory.
  struct Stop {
    std::string server;
    ~Stop() { RunTool(std::string(KMIP_PEER) + " stop " + server); }
  } stop{server};
  // The server's address and port as the setup page stores them, and the board's certificates.
  std::vector<unsigned char> config(904, 0);
  const std::string address = "127.0.0.1";
  // The address is UTF-16LE: '1' becomes 31 00. Only the low bytes are written; the high bytes and
  // the terminator come from the zeroed buffer.
  for (size_t i = 0; i < address.size(); ++i) config[2 * i] = static_cast<unsigned char>(address[i]);
  // The port follows at offset 256, low byte first: port 5696 (0x1640) is stored as 40 16.
  config[256] = static_cast<unsigned char>(port & 0xFF);
  config[257] = static_cast<unsigned char>(port >> 8);
  const std::string serverVariables = Variable("HvxKMSConfig", kKmsConfig, config) +
                                       VariableFromFile("KmsCACertificate", "a0a6b729-9293-4e4a-9e59-93a3179ff4a6", server + "/ca.der") +
                                       VariableFromFile("KmsClientCertificate", "ad8d44a3-7cde-4135-aaf4-81b49e83ff03", server + "/client.der") +
                                       VariableFromFile("KmsClientPrivateKey", "a3724f90-c62f-4a88-b602-1e37d353dfd2", server + "/client.key.der");

  auto first = Run(serverVariables + Variable("KestruneConfig", kKestrune, {2}) + Variable("HvxHddKmipConfig", kKmipConfig, {1, 1}));
  ASSERT_EQ(first.exitCode, 0) << first.output;
  ASSERT_NE(first.output.find(kOwned), std::string::npos) << first.output;
  // Neither address nor certificates are passed again, so this run can reach the server only with
  // what the first run stored.
  auto second = Run("");
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_EQ(second.output.find("Fatal Error"), std::string::npos) << second.output;
  EXPECT_EQ(second.output.find(kLocked), std::string::npos) << second.output;
  auto disable = Run(Variable("HvxHddKmipConfig", kKmipConfig, {2, 1}));
  EXPECT_EQ(disable.exitCode, 0) << disable.output;
  EXPECT_NE(disable.output.find(kOnItsMsid), std::string::npos) << disable.output;
}

}  // namespace
