// The board as the runner uses it: state that survives a reset and the next run (CMOS, and the
// variables on flash through the real variable drivers), the flash layout as UEFIExtract reads it,
// the operating system's view of the variables through efivarfs (read and written by the real
// efivar and efibootmgr tools), and the runner itself.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "host/board/board.h"
#include "host/board/efivarfs.h"
#include "host/board/os_side.h"
#include "host/core/reset.h"
#include "host/testing/tool_runner.h"
#include "uefi/protocol/digital_signature.h"
#include "uefi/variable.h"

namespace host {
namespace {

constexpr EFI_GUID kVendor = {0x2B7E5C31, 0x4A90, 0x4D16, {0x8E, 0x03, 0x5F, 0xC1, 0x72, 0x9A, 0x44, 0x0B}};
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("board_test_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    options_.flashFile = (dir_ / "flash.img").string();
    options_.imageFolder = FW_IMAGE_DIR;
    options_.images = {"SmmCoreServices", "StatusCodeRt", "StatusCodeSmm", "VariableServicesRt", "VariableServicesSmm"};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  BoardOptions options_;
};

TEST_F(BoardTest, StateSurvivesAResetAndTheNextRun) {
  {
    Board board(options_);
    {
      BoardSession session(board);
      session.Platform().Dispatch();
      EFI_RUNTIME_SERVICES *rt = session.Platform().RuntimeServices();
      ASSERT_EQ(rt->SetVariable(u"Kept", &kVendor, kNvBsRt, 3, "abc"), EFI_SUCCESS);
      ASSERT_EQ(rt->SetVariable(u"Gone", &kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, "x"), EFI_SUCCESS);
      session.Platform().Io().IoWrite(1, 0x70, 0x40);
      session.Platform().Io().IoWrite(1, 0x71, 0x5A);
      EXPECT_THROW(session.Platform().Io().IoWrite(1, 0xCF9, 0x0E), ResetException);
    }
    BoardSession next(board);
    next.Platform().Dispatch();
    char data[8] = {};
    UINTN size = sizeof(data);
    EXPECT_EQ(next.Platform().RuntimeServices()->GetVariable(u"Kept", &kVendor, nullptr, &size, data), EFI_SUCCESS);
    EXPECT_EQ(std::string(data, size), "abc");
    size = sizeof(data);
    EXPECT_EQ(next.Platform().RuntimeServices()->GetVariable(u"Gone", &kVendor, nullptr, &size, data), EFI_NOT_FOUND)
        << "a volatile variable must not survive the reset";
  }
  // A new process: the flash image and CMOS come back from their files.
  Board again(options_);
  EXPECT_EQ(std::filesystem::file_size(options_.flashFile), 16u << 20);
  BoardSession session(again);
  session.Platform().Dispatch();
  session.Platform().Io().IoWrite(1, 0x70, 0x40);
  EXPECT_EQ(session.Platform().Io().IoRead(1, 0x71), 0x5Au) << "CMOS is battery backed";
  char data[8] = {};
  UINTN size = sizeof(data);
  EXPECT_EQ(session.Platform().RuntimeServices()->GetVariable(u"Kept", &kVendor, nullptr, &size, data), EFI_SUCCESS)
      << "the variables live on the flash file";
}

TEST_F(BoardTest, EfivarReadsTheExportedVariables) {
  Board board(options_);
  BoardSession session(board);
  HostPlatform &platform = session.Platform();
  platform.Dispatch();
  ASSERT_EQ(platform.RuntimeServices()->SetVariable(u"Timeout", &kEfiGlobalVariableGuid, kNvBsRt, 2, "\x05\x00"), EFI_SUCCESS);
  const EFI_GUID vendor = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_EQ(platform.RuntimeServices()->SetVariable(u"BootTimeOnly", &vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE, 1, "z"), EFI_SUCCESS);

  EFI_RUNTIME_SERVICES *rt = EnterOperatingSystem(platform, platform.Core().CoreImageHandle());
  ASSERT_NE(rt, nullptr);
  std::string efivars = (dir_ / "efivars").string();
  std::filesystem::create_directories(efivars);
  std::ofstream(std::filesystem::path(efivars) / "Stale-8be4df61-93ca-11d2-aa0d-00e098032b8c") << "old";
  OsSideOptions os;
  os.efivarsDir = efivars;
  std::string log;
  ASSERT_TRUE(RunOsSide(rt, os, [&log](const std::string &line) { log += line + "\n"; })) << log;

  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(efivars) / "Stale-8be4df61-93ca-11d2-aa0d-00e098032b8c"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(efivars) / EfivarfsFileName(u"BootTimeOnly", vendor)))
      << "boot-time variables are not visible to the operating system";
  std::string list = host::testing::Shell("(EFIVARFS_PATH=" + efivars + "/ efivar -l) 2>&1");
  EXPECT_NE(list.find("8be4df61-93ca-11d2-aa0d-00e098032b8c-Timeout"), std::string::npos) << list;
  std::string shown = host::testing::Shell("(EFIVARFS_PATH=" + efivars + "/ efivar -p -n 8be4df61-93ca-11d2-aa0d-00e098032b8c-Timeout) 2>&1");
  EXPECT_NE(shown.find("Non-Volatile"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Runtime Service Access"), std::string::npos) << shown;
  EXPECT_NE(shown.find("05 00"), std::string::npos) << shown;
}

TEST_F(BoardTest, RunnerBootsTheDefaultBoardAndKeepsItsFlash) {
  std::string efivars = (dir_ / "efivars").string();
  std::string command = std::string(BOARDSIM) + " --flash " + options_.flashFile + " --efivars " + efivars;
  std::string first = host::testing::Shell("(" + command + "; echo rc=$?) 2>&1");
  EXPECT_NE(first.find("boardsim: boot 1"), std::string::npos) << first;
  EXPECT_NE(first.find("rc=0"), std::string::npos) << first;
  EXPECT_TRUE(std::filesystem::exists(options_.flashFile));
  EXPECT_TRUE(std::filesystem::is_directory(efivars));
  // A flash file of the wrong size is refused, never cut or padded.
  std::filesystem::resize_file(options_.flashFile, 4096);
  std::string refused = host::testing::Shell("(" + command + "; echo rc=$?) 2>&1");
  EXPECT_NE(refused.find("rc=1"), std::string::npos) << refused;
  EXPECT_EQ(std::filesystem::file_size(options_.flashFile), 4096u);
}


// What a command printed on both of its outputs (the runner talks on standard error).
std::string Both(const std::string &command) { return host::testing::Shell("(" + command + ") 2>&1"); }

std::string ReadText(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(BoardTest, UefiExtractReadsTheFlashLayout) {
  ASSERT_EQ(std::system("command -v UEFIExtract > /dev/null"), 0) << "UEFIExtract (uefitool-cli) is needed";
  {
    Board board(options_);
    BoardSession session(board);
    session.Platform().Dispatch();
    ASSERT_EQ(session.Platform().RuntimeServices()->SetVariable(u"Kept", &kVendor, kNvBsRt, 3, "abc"), EFI_SUCCESS);
  }
  Both("cd '" + dir_.string() + "' && UEFIExtract flash.img report");
  const std::string report = ReadText(dir_ / "flash.img.report.txt");
  ASSERT_FALSE(report.empty());
  auto line = [&](const std::string &base, const std::string &what) {
    for (size_t at = report.find("| " + base + " |"); at != std::string::npos; at = report.find("| " + base + " |", at + 1)) {
      const size_t end = report.find('\n', at);
      if (report.substr(at, end - at).find(what) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(line("00000048", "CEF5B9A3-476D-497F-9FDC-E98143E0422C | NVAR store")) << "the main NVRAM area at 0\n" << report;
  EXPECT_TRUE(line("00040000", "8C8CE578-8A3D-4F1C-9935-896185C32DD3")) << "the backup area at 0x40000\n" << report;
  EXPECT_TRUE(line("00080048", "9221315B-30BB-46B5-813E-1B1BF4712BD3 | NVRAM external defaults")) << report;
  EXPECT_NE(report.find("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 | Setup"), std::string::npos) << "the default Setup";
  EXPECT_NE(report.find("2B7E5C31-4A90-4D16-8E03-5FC1729A440B | Kept"), std::string::npos) << "a variable the drivers wrote";
  EXPECT_EQ(report.find("nvalid"), std::string::npos) << report;
}

struct FileNameCase {
  std::string file;
  bool valid;
  std::u16string name;
};

TEST(Efivarfs, FileNamesBackToVariables) {
  const FileNameCase cases[] = {
      {"Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c", true, u"Boot0001"},
      {"Caf\xc3\xa9-8BE4DF61-93CA-11D2-AA0D-00E098032B8C", true, u"Caf\u00e9"},
      {"-8be4df61-93ca-11d2-aa0d-00e098032b8c", false, u""},
      {"Timeout8be4df61-93ca-11d2-aa0d-00e098032b8c", false, u""},
      {"Timeout-8be4df61-93ca-11d2-aa0d-00e098032b8", false, u""},
      {"Timeout-8be4df61x93ca-11d2-aa0d-00e098032b8c", false, u""},
      {"Bad\xc3-8be4df61-93ca-11d2-aa0d-00e098032b8c", false, u""},
  };
  for (const auto &c : cases) {
    const auto parsed = ParseEfivarfsFileName(c.file);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.file;
    if (!parsed || !c.valid) continue;
    EXPECT_EQ(parsed->name, c.name) << c.file;
    EXPECT_EQ(parsed->guid, kEfiGlobalVariableGuid) << c.file;
    EXPECT_EQ(EfivarfsFileName(parsed->name, parsed->guid), std::string(c.file.begin(), c.file.end() - 36) +
                                                               "8be4df61-93ca-11d2-aa0d-00e098032b8c");
  }
}

TEST_F(BoardTest, EfibootmgrChangesReachTheNextBoot) {
  const std::string runner = std::string(BOARDSIM) + " --flash " + options_.flashFile;
  const std::string saved = (dir_ / "written").string();
  const std::string usb = "Boot0004-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  // Boot 1: the operating system orders the USB stick's option first and sets the timeout.
  const std::string first = Both(runner + " --efivars " + (dir_ / "ev1").string() +
                                 " --os-command 'efibootmgr -t 9 -o 0004,0002,0003,0005,0006,0001 > /dev/null && cp \"$EFIVARFS_PATH\"/Boot0004-* " +
                                 saved + "'");
  EXPECT_NE(first.find("efivars: write BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c"), std::string::npos) << first;
  EXPECT_NE(first.find("efivars: write Timeout-8be4df61-93ca-11d2-aa0d-00e098032b8c"), std::string::npos) << first;
  EXPECT_EQ(first.find("refused"), std::string::npos) << first;

  // Boot 2, a new run: the firmware still has them, byte for byte, and boots the first active option.
  const std::string second = Both(runner + " --efivars " + (dir_ / "ev2").string() + " --os-command 'efibootmgr -v'");
  EXPECT_NE(second.find("Timeout: 9 seconds"), std::string::npos) << second;
  // The fixed boot order follows the new order by groups: the USB key group leads. The stick's
  // loader returns, so the operating system is the one that boots next.
  EXPECT_NE(second.find("BootOrder: 0004,0002,0003,0005,0006,0001"), std::string::npos) << second;
  EXPECT_NE(second.find("BootCurrent: 0002"), std::string::npos) << second;
  EXPECT_NE(second.find("Boot0004* UEFI: SanDisk Ultra, Partition 1\tPciRoot("), std::string::npos) << second;
  EXPECT_EQ(ReadText(dir_ / "ev2" / usb), ReadText(saved));

  // Boot 3: the network card's PXE option deleted, the timeout changed once more.
  const std::string third = Both(runner + " --efivars " + (dir_ / "ev3").string() + " --os-command 'efibootmgr -b 0005 -B > /dev/null && efibootmgr -t 3'");
  EXPECT_NE(third.find("efivars: delete Boot0005-8be4df61-93ca-11d2-aa0d-00e098032b8c"), std::string::npos) << third;
  // Boot 4: the option is gone; the card is still there, so the boot manager gives it a new one.
  const std::string fourth = Both(runner + " --os-command 'efibootmgr'");
  EXPECT_NE(fourth.find("Timeout: 3 seconds"), std::string::npos) << fourth;
  EXPECT_EQ(fourth.find("Boot0005"), std::string::npos) << fourth;
  EXPECT_NE(fourth.find("Boot0007* (B33/D0/F1) UEFI PXE IPv4: Intel(R) I350 Gigabit Network Connection"), std::string::npos) << fourth;
}

TEST_F(BoardTest, RefusedWritesArePrintedWithTheirStatus) {
  const std::string timeout = "Timeout-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  const std::string out = Both(std::string(BOARDSIM) + " --flash " + options_.flashFile +
                                " --os-command 'cd \"$EFIVARFS_PATH\"; printf \"\\006\\000\\000\\000\\005\\000\" > " + timeout +
                                "; echo timeout $?; printf \"\\007\\000\" > Short-2b7e5c31-4a90-4d16-8e03-5fc1729a440b; echo short $?;"
                                " rm SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c; echo secureboot $?'");
  // Each refusal reaches the writer as it happens, and the log names the firmware's answer.
  EXPECT_NE(out.find("efivars: write " + timeout + " refused: Invalid Parameter\n"), std::string::npos) << "Timeout must be non-volatile\n" << out;
  EXPECT_NE(out.find("timeout 1"), std::string::npos) << out;
  // Too short to hold the attributes: refused before the firmware is asked.
  EXPECT_EQ(out.find("efivars: write Short-"), std::string::npos) << out;
  EXPECT_NE(out.find("short 1"), std::string::npos) << out;
  // (Setup is in the store since the drive-security page writes it at every boot.)
  EXPECT_NE(out.find("efivars: delete SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c refused: Write Protected\n"), std::string::npos)
      << "SecureBoot is the firmware's to write\n" << out;
  EXPECT_NE(out.find("secureboot 1"), std::string::npos) << out;
}

// What the board's earlier phases hand over reaches the drivers: the ACPI identity in the PCD
// tokens is in the mailbox table SmmCoreServices publishes (and in the platform's own tables), as
// iasl reads the runner's dump.
TEST_F(BoardTest, TheBoardsAcpiIdentityIsInTheTablesTheRunnerDumps) {
  if (Both("command -v iasl").empty()) GTEST_SKIP() << "iasl is not installed (scripts/setup.sh installs acpica-tools)";
  const std::string acpi = (dir_ / "acpi").string();
  const std::string out = Both(std::string(BOARDSIM) + " --flash " + options_.flashFile + " --acpi " + acpi);
  ASSERT_NE(out.find("ACPI tables written to"), std::string::npos) << out;
  for (const char *table : {"UEFI", "RSDT", "XSDT"}) {
    SCOPED_TRACE(table);
    Both("cd '" + acpi + "' && iasl -d " + table + ".dat");
    const std::string dsl = ReadText(std::filesystem::path(acpi) / (std::string(table) + ".dsl"));
    for (const char *field : {"Oem ID : \"HAVROX\"", "Oem Table ID : \"HVXBOARD\"", "Oem Revision : 00000002", "Asl Compiler ID : \"HVX \""})
      EXPECT_NE(dsl.find(field), std::string::npos) << field << " not in:\n" << dsl;
  }
}

// The platform key HOB the board lays down is what both signature services hold: the SHA-256 of
// the board maker's key, which matches the modulus OpenSSL reads from the committed certificate.
TEST_F(BoardTest, BothSignatureServicesHoldTheBoardsPlatformKey) {
  const std::string der = std::string(FW_SOURCE_DIR) + "/host/board/keys/platform_key.der";
  const std::string hex = Both("openssl x509 -inform DER -in " + der + " -noout -modulus");
  ASSERT_EQ(hex.rfind("Modulus=", 0), 0u) << hex;
  std::vector<UINT8> modulus;
  for (size_t at = 8; at + 1 < hex.size() && std::isxdigit(static_cast<unsigned char>(hex[at])); at += 2)
    modulus.push_back(static_cast<UINT8>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  ASSERT_EQ(modulus.size(), 256u);

  options_.images = {"DigitalSignatureSmm"};
  Board board(options_);
  BoardSession session(board);
  HostPlatform &platform = session.Platform();
  ASSERT_EQ(platform.Dispatch(), EFI_SUCCESS);
  auto check = [&](const QelDigitalSignature *service, const char *which) {
    SCOPED_TRACE(which);
    ASSERT_NE(service, nullptr);
    KeyBlobHandle held{};
    ASSERT_EQ(service->GetPlatformKey(service, &held, &kPlatformKeyHobGuid, 0), EFI_SUCCESS);
    EXPECT_EQ(held.AlgGuid, kEfiCertSha256Guid);
    ASSERT_EQ(held.BlobSize, 32u);
    const auto *bytes = static_cast<const UINT8 *>(held.Blob);
    EXPECT_EQ(std::vector<UINT8>(bytes, bytes + 32), BoardPlatformKey());
    KeyBlobHandle key{kEfiCertRsa2048Guid, UINT32(modulus.size()), modulus.data()};
    EXPECT_EQ(service->MatchPlatformKey(service, &kPlatformKeyHobGuid, &key), EFI_SUCCESS);
    std::vector<UINT8> other = modulus;
    other[100] ^= 0x40;
    key.Blob = other.data();
    EXPECT_EQ(service->MatchPlatformKey(service, &kPlatformKeyHobGuid, &key), EFI_SECURITY_VIOLATION);
  };
  void *dxe = nullptr;
  ASSERT_EQ(platform.BootServices()->LocateProtocol(&kQelDigitalSignatureGuid, nullptr, &dxe), EFI_SUCCESS);
  check(static_cast<const QelDigitalSignature *>(dxe), "the DXE twin");
  platform.Smm().EnterSmm([&] {
    void *smm = nullptr;
    ASSERT_EQ(platform.Smm().Database().LocateProtocol(&kQelSmmDigitalSignatureGuid, nullptr, &smm), EFI_SUCCESS);
    check(static_cast<const QelDigitalSignature *>(smm), "DigitalSignatureSmm");
  });
}

}  // namespace
}  // namespace host
