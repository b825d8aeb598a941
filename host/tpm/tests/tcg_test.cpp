// The board's TCG services against independent tools: the PE digest against osslsigncode's, and
// with swtpm behind them, the event log as tpm2_eventlog reads and replays it against the PCRs
// tpm2_pcrread reads from the TPM.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "host/disk/block_device.h"
#include "host/disk/gpt.h"
#include "host/platform.h"
#include "host/testing/swtpm.h"
#include "host/testing/tool_runner.h"
#include "host/tpm/pe_digest.h"
#include "host/tpm/swtpm_client.h"
#include "host/tpm/tcg_service.h"
#include "uefi/protocol/loaded_image.h"

namespace host {
namespace {

using testing::RunTool;
using testing::Shell;
using Bytes = std::vector<UINT8>;

Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::string Vector(const std::string &name) { return std::string(FW_SOURCE_DIR) + "/security/tests/vectors/pe/" + name + ".efi"; }
std::string Hex(const Bytes &bytes) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (UINT8 b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// The expected digest is the one osslsigncode calculates over the file, not the "current" one it
// reads from the signature, so both sides hash the same bytes independently. The algorithm comes
// from the same output, so a vector may use any in the map.
TEST(PeDigest, EqualsWhatOsslsigncodeCalculates) {
  if (Shell("command -v osslsigncode").empty()) GTEST_SKIP() << "osslsigncode is not installed (scripts/setup.sh installs it)";
  for (const char *name : {"sbsign64", "sbsign32", "oss_sha256", "oss32_sha256", "oss_trailing", "loader_signed", "oss_sha512"}) {
    const std::string out = Shell("osslsigncode verify -in " + Vector(name) + " 2>/dev/null");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Message digest algorithm  : (SHA[0-9]+)\\s+Current message digest    : [0-9A-F]+\\s+Calculated message digest : ([0-9A-F]+)")))
        << name << ":\n" << out;
    const std::map<std::string, UINT16> algorithms = {{"SHA1", TPM_ALG_SHA1}, {"SHA256", TPM_ALG_SHA256}, {"SHA384", 0x000C}, {"SHA512", 0x000D}};
    std::string expected = m[2];
    for (char &c : expected) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(Hex(AuthenticodeDigest(ReadFile(Vector(name)), algorithms.at(m[1]))), expected) << name;
  }
  EXPECT_TRUE(AuthenticodeDigest(Bytes(300, 0), TPM_ALG_SHA256).empty()) << "no PE headers, no digest";
  EXPECT_TRUE(AuthenticodeDigest(ReadFile(Vector("sbsign64")), 0x0010).empty()) << "an algorithm the host does not have";
}

// A platform with a GPT disk, and the TCG services over a TPM (or none).
class TcgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("tcg-test-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    platform_ = std::make_unique<HostPlatform>();
    GptLayout layout;
    layout.blockCount = 4096;
    layout.partitions.push_back({kEfiSystemPartitionGuid, {0x91, 0x92, 0x93, {0}}, 64, 4000, 0, u"esp", 0});
    DiskConfig config;
    // The disk is installed under the very path DiskPath returns, which is how MeasureGpt finds
    // it.
    config.devicePath = diskPath_;
    disk_ = std::make_unique<SimulatedDisk>(BuildGptDisk(layout), config);
    ASSERT_EQ(disk_->Install(platform_->Protocols()), EFI_SUCCESS);
  }
  // Users go before what they use: the service holds plain pointers into the platform and to the
  // TPM client, the disk is installed in the platform's database, and the client talks to the
  // swtpm process. The directory goes last because it holds that process's state.
  void TearDown() override {
    tcg_.reset();
    disk_.reset();
    platform_.reset();
    client_.reset();
    swtpm_.reset();
    std::filesystem::remove_all(dir_);
  }
  // False means swtpm did not come up, and the test is skipped; a TPM that is up but fails its
  // power-on is a test failure.
  bool StartTpm() {
    swtpm_ = std::make_unique<testing::SwtpmProcess>(dir_ / "state");
    if (!swtpm_->Ready()) return false;
    client_ = std::make_unique<SwtpmClient>("127.0.0.1", swtpm_->CommandPort(), swtpm_->ControlPort());
    std::string error;
    EXPECT_TRUE(client_->PowerOn(&error)) << error;
    return true;
  }
  // Calls go through the installed protocols, as a boot program's would. platformTcg_ and tcg2_
  // point into tcg_ and are no longer valid once it is reset. A null `tpm` gives a service that
  // only logs.
  void Install(SwtpmClient *tpm) {
    tcg_ = std::make_unique<TcgService>(platform_->BootServices(), platform_->Protocols(), tpm);
    ASSERT_EQ(tcg_->Install(), EFI_SUCCESS);
    void *interface = nullptr;
    ASSERT_EQ(platform_->Protocols().LocateProtocol(&kEfiTcgPlatformProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    platformTcg_ = static_cast<EfiTcgPlatform *>(interface);
    ASSERT_EQ(platform_->Protocols().LocateProtocol(&kEfiTcg2ProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    tcg2_ = static_cast<EFI_TCG2_PROTOCOL *>(interface);
  }
  // Type 10 is an application, so the image goes to PCR 4. The link-time base only ends up in the
  // event data.
  EFI_STATUS MeasureImage(const Bytes &image, EFI_DEVICE_PATH_PROTOCOL *path) {
    return platformTcg_->MeasurePeImage(FALSE, reinterpret_cast<UINTN>(image.data()), image.size(), 0x10000000, 10, nullptr, path);
  }
  EFI_DEVICE_PATH_PROTOCOL *DiskPath() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(diskPath_.data()); }

  std::filesystem::path dir_;
  Bytes diskPath_ = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 9,
                     END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  std::unique_ptr<testing::SwtpmProcess> swtpm_;
  std::unique_ptr<SwtpmClient> client_;
  std::unique_ptr<HostPlatform> platform_;
  std::unique_ptr<SimulatedDisk> disk_;
  std::unique_ptr<TcgService> tcg_;
  EfiTcgPlatform *platformTcg_ = nullptr;
  EFI_TCG2_PROTOCOL *tcg2_ = nullptr;
};

// Two independent paths must meet: tpm2_eventlog folds the logged digests into PCR values, and
// tpm2_pcrread asks the TPM what it holds. They agree only if each extend has its event, with the
// same digest, in the same order.
TEST_F(TcgTest, TheLogReplaysToThePcrsTheTpmHolds) {
  if (!StartTpm()) GTEST_SKIP() << swtpm_->Why();
  if (Shell("command -v tpm2_eventlog").empty() || Shell("command -v tpm2_pcrread").empty())
    GTEST_SKIP() << "tpm2-tools are not installed (scripts/setup.sh installs them)";
  Install(client_.get());
  EXPECT_FALSE(tcg_->Banks().empty());
  ASSERT_EQ(platformTcg_->MeasureGpt(DiskPath()), EFI_SUCCESS);
  ASSERT_EQ(platformTcg_->MeasureGpt(DiskPath()), EFI_SUCCESS) << "measured once a boot";
  const Bytes loader = ReadFile(Vector("sbsign64"));
  ASSERT_EQ(MeasureImage(loader, DiskPath()), EFI_SUCCESS);
  // Three measurements but two events: the second GPT call succeeds without logging.
  ASSERT_EQ(tcg_->Events().size(), 2u);
  const std::string log = (dir_ / "log.bin").string();
  const Bytes bytes = tcg_->EventLog();
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the tool opens it.
  std::ofstream(log, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const testing::ToolRun parsed = RunTool("tpm2_eventlog " + log + " 2>&1");
  ASSERT_EQ(parsed.exitCode, 0) << parsed.output;
  EXPECT_NE(parsed.output.find("EV_EFI_GPT_EVENT"), std::string::npos) << parsed.output;
  EXPECT_LT(parsed.output.find("EV_EFI_GPT_EVENT"), parsed.output.find("EV_EFI_BOOT_SERVICES_APPLICATION")) << parsed.output;
  // The replayed SHA-256 bank against the TPM's, read as the operating system would (the board's
  // connection goes first: swtpm serves one client at a time).
  tcg_.reset();
  // Only the connection ends here; the swtpm process keeps running with its PCRs.
  client_.reset();
  std::smatch m;
  // Cuts off what is printed before the SHA-256 bank, where a PCR line of another bank would match
  // first.
  const std::string sha256 = parsed.output.substr(parsed.output.find("  sha256:"));
  const std::string read = Shell("TPM2TOOLS_TCTI=" + swtpm_->Tcti() + " tpm2_pcrread sha256:4,5 2>&1");
  for (int pcr : {4, 5}) {
    ASSERT_TRUE(std::regex_search(sha256, m, std::regex("\\n    " + std::to_string(pcr) + "  : 0x([0-9a-f]+)"))) << sha256;
    // Copied out at once, since the next search overwrites `m`.
    std::string replayed = m[1];
    ASSERT_TRUE(std::regex_search(read, m, std::regex(std::to_string(pcr) + " : 0x([0-9A-F]+)"))) << read;
    std::string held = m[1];
    for (char &c : held) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(replayed, held) << "PCR " << pcr;
  }
  // The loader's event carries its Authenticode digest.
  const std::string digest = Hex(AuthenticodeDigest(loader, TPM_ALG_SHA256));
  EXPECT_NE(parsed.output.find(digest), std::string::npos) << parsed.output;
}

TEST_F(TcgTest, CommandsPassToTheTpmAndRepliesMustFit) {
  if (!StartTpm()) GTEST_SKIP() << swtpm_->Why();
  Install(client_.get());
  // TPM2_GetRandom of 8 bytes.
  UINT8 command[] = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x7B, 0, 8};
  UINT8 reply[64] = {};
  // The answer to this command is 20 bytes, 10 of header, 2 of length and 8 random: it fits in 64
  // and not in 8. A length of 4 is less than a command header, so the last call stops before the
  // TPM.
  EXPECT_EQ(tcg2_->SubmitCommand(tcg2_, sizeof(command), command, sizeof(reply), reply), EFI_SUCCESS);
  EXPECT_EQ(SwtpmClient::ResponseCode(reply), 0u);
  EXPECT_EQ(tcg2_->SubmitCommand(tcg2_, sizeof(command), command, 8, reply), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(tcg2_->SubmitCommand(tcg2_, 4, command, sizeof(reply), reply), EFI_INVALID_PARAMETER);
  EFI_TCG2_BOOT_SERVICE_CAPABILITY capability{};
  capability.Size = sizeof(capability);
  ASSERT_EQ(tcg2_->GetCapability(tcg2_, &capability), EFI_SUCCESS);
  EXPECT_TRUE(capability.TPMPresentFlag);
  EXPECT_NE(capability.ActivePcrBanks & EFI_TCG2_BOOT_HASH_ALG_SHA256, 0u);
}

TEST_F(TcgTest, EventsThatDoNotHoldTogetherAreRefusedAndLogNothing) {
  // Arguments are checked before the TPM is used, so no TPM is needed here.
  Install(nullptr);
  // An event whose sizes contradict each other, or names no PCR there is.
  struct Case {
    const char *name;
    UINT32 size, headerSize, pcr;
  };
  // Each case breaks one field and leaves the others acceptable: a header size of 14 and PCR 4 are
  // right, so the refusal can only come from the field named.
  const Case cases[] = {{"size below the header", 10, 14, 4}, {"a header of another size", 30, 16, 4}, {"PCR 24", 30, 14, 24}};
  const UINT8 data[4] = {1, 2, 3, 4};
  for (const Case &c : cases) {
    Bytes event(40, 0);
    EFI_TCG2_EVENT header{c.size, {c.headerSize, 1, c.pcr, EV_EFI_ACTION}};
    std::memcpy(event.data(), &header, sizeof(header));
    EXPECT_EQ(tcg2_->HashLogExtendEvent(tcg2_, 0, reinterpret_cast<UINTN>(data), sizeof(data), reinterpret_cast<EFI_TCG2_EVENT *>(event.data())),
              EFI_INVALID_PARAMETER)
        << c.name;
  }
  EXPECT_TRUE(tcg_->Events().empty());
  // Image type 10 passes the service's type check, so it is the missing digest that refuses these
  // bytes.
  EXPECT_EQ(MeasureImage(Bytes(500, 0x4D), nullptr), EFI_UNSUPPORTED) << "no PE image";
  EXPECT_TRUE(tcg_->Events().empty());
}

TEST_F(TcgTest, APartitionTableThatDoesNotHoldTogetherIsNotMeasured) {
  Install(nullptr);
  // The same disk with its header's entry count made absurd, and a disk without a GPT at all.
  std::vector<std::unique_ptr<SimulatedDisk>> disks;
  for (int variant = 0; variant < 2; ++variant) {
    GptLayout layout;
    layout.blockCount = 4096;
    Bytes image = BuildGptDisk(layout);
    if (variant == 0) {
      // With entries of at least 128 bytes this claims 128 MiB or more, far over the service's 1
      // MiB limit, so it is refused before the entries are allocated.
      const UINT32 count = 0x100000;
      // The header is block 1, at byte 512, and the entry count lies 80 bytes into it.
      std::memcpy(image.data() + 512 + 80, &count, 4);
    } else {
      std::memset(image.data() + 512, 0, 512);
    }
    DiskConfig config;
    // Each variant gets a device number of its own, so its path leads to its own disk and not the
    // fixture's.
    config.devicePath = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 1, UINT8(10 + variant),
                         END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
    disks.push_back(std::make_unique<SimulatedDisk>(image, config));
    ASSERT_EQ(disks.back()->Install(platform_->Protocols()), EFI_SUCCESS);
    EXPECT_EQ(platformTcg_->MeasureGpt(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(config.devicePath.data())), EFI_VOLUME_CORRUPTED) << variant;
  }
  EXPECT_TRUE(tcg_->Events().empty());
  // No disk was installed under this path, so the lookup itself fails.
  const Bytes nowhere = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 7, 0, 0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  EXPECT_EQ(platformTcg_->MeasureGpt(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(nowhere.data()))), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace host
