// The platform's steps on the runner, against tools no one here wrote: the consoles as libefivar
// renders the variables handed to the operating system; driver options whose bodies libefiboot
// made, listed and changed by efibootmgr, run at the next boot while active; the operating
// system's capsule requests gone after the next boot (efivar); a capsule that asks to be
// published; the boot's event log as tpm2_eventlog replays it against the PCRs swtpm holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "host/board/boot_board.h"
#include "host/pe/pe_writer.h"
#include "host/testing/libefivar.h"
#include "host/testing/swtpm.h"
#include "host/testing/tool_runner.h"
#include "uefi/capsule.h"
#include "uefi/device_path.h"
#include "uefi/variable.h"

namespace boot {
namespace {

using host::testing::Shell;
using Bytes = std::vector<UINT8>;

const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kCapsuleVendor = "711c703f-c285-4b10-a3b0-36ecbd3c8be2";

class PlatformRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("platform_runner_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Boot(const std::string &arguments) {
    return Shell("(" + std::string(BOARDSIM) + " --flash " + (dir_ / "flash.img").string() + " " + arguments + ") 2>&1");
  }
  std::string Write(const std::string &name, const Bytes &bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // A key of our own, its certificate as db and PK hold it (db.esl); false with the reason when
  // the tools are missing.
  bool MakeKey(std::string *why) {
    for (const char *tool : {"sbsign", "cert-to-efi-sig-list", "openssl"})
      if (Shell(std::string("command -v ") + tool).empty()) return (*why = std::string(tool) + " is not installed (scripts/setup.sh installs it)"), false;
    const host::testing::ToolRun keys = host::testing::RunTool(
        "cd " + dir_.string() + " && openssl req -new -x509 -newkey rsa:2048 -nodes -keyout k.key -out k.pem -days 30 -subj /CN=drivers 2>&1 && "
        "cert-to-efi-sig-list -g 5c1e0a7b-3d42-4e89-9f61-2b8d7c04a3e5 k.pem db.esl 2>&1");
    if (keys.exitCode != 0) return (*why = keys.output), false;
    return true;
  }
  // sbsign's copy of NAME.efi, signed with that key, as NAME.signed.
  bool Sign(const std::string &name) {
    const std::string d = dir_.string();
    return host::testing::RunTool("sbsign --key " + d + "/k.key --cert " + d + "/k.pem --output " + d + "/" + name + ".signed " + d + "/" + name +
                                  ".efi 2>&1")
               .exitCode == 0;
  }
  std::filesystem::path dir_;
};

TEST_F(PlatformRunnerTest, TheConsolesAreTheDevicesTheDriversFoundAsLibefivarRendersThem) {
  const std::string out = Boot("");
  std::string probe;
  if (!host::testing::FormatDevicePath({0x7F, 0xFF, 4, 0}, &probe)) GTEST_SKIP() << "libefivar is not installed (scripts/setup.sh installs it)";
  // The card in the slot before the board's own video, then COM1 as a terminal; the keyboard of
  // the LPC bridge and the terminal for input; errors where the output goes.
  const std::string out1 = "PciRoot(0x0)/Pci(0x5,0x1)/Pci(0x0,0x0)/AcpiAdr(0x80010100),PciRoot(0x0)/Pci(0x5,0x2)/Pci(0x0,0x0)/AcpiAdr(0x80010100),"
                           "PciRoot(0x0)/Pci(0x14,0x3)/Serial(0x0)/Uart(115200,8,N,1)/VenVt100()";
  EXPECT_NE(out.find("boardsim: ConOut: " + out1 + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("boardsim: ErrOut: " + out1 + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("boardsim: ConIn: PciRoot(0x0)/Pci(0x14,0x3)/Acpi(0x030341d0,0x0),PciRoot(0x0)/Pci(0x14,0x3)/Serial(0x0)/Uart(115200,8,N,1)/VenVt100()\n"),
            std::string::npos)
      << out;
}

TEST_F(PlatformRunnerTest, DriverOptionsEfibootmgrChangesRunUnderSecureBootOnlyAndWhileActive) {
  if (Shell("command -v efibootmgr").empty()) GTEST_SKIP() << "efibootmgr is not installed (scripts/setup.sh installs it)";
  // db and PK hold our certificate; the drivers and the board's loader are signed with its key.
  std::string why;
  if (!MakeKey(&why)) GTEST_SKIP() << why;
  const std::string d = dir_.string();
  Write("first.efi", host::pe::BuildHostProgramPe("", host::pe::kSubsystemEfiBootServiceDriver));
  Write("second.efi", host::pe::BuildHostProgramPe("", host::pe::kSubsystemEfiBootServiceDriver));
  Boot("--save-loader " + d + "/loader.efi");
  for (const char *name : {"first", "second", "loader"}) ASSERT_TRUE(Sign(name)) << name;
  // Their options as libefiboot writes them.
  auto option = [&](const std::string &name, const std::u16string &file) {
    const Bytes esp = host::BootBoard::EspPath();
    Bytes path(esp.begin(), esp.end() - 4);
    const size_t bytes = 4 + 2 * (file.size() + 1);
    path.insert(path.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<UINT8>(bytes), static_cast<UINT8>(bytes >> 8)});
    for (char16_t c : file) path.insert(path.end(), {static_cast<UINT8>(c), static_cast<UINT8>(c >> 8)});
    path.insert(path.end(), {0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    Bytes body;
    if (!host::testing::CreateLoadOption(LOAD_OPTION_ACTIVE, path, name, {}, &body)) return std::string();
    Bytes variable = {7, 0, 0, 0};  // NV+BS+RT, as efivarfs takes it
    variable.insert(variable.end(), body.begin(), body.end());
    return Write(name, variable);
  };
  const std::string one = option("Driver0001", u"\\EFI\\drivers\\first.efi");
  const std::string two = option("Driver0002", u"\\EFI\\drivers\\second.efi");
  if (one.empty() || two.empty()) GTEST_SKIP() << "libefiboot is not installed (scripts/setup.sh installs it)";
  const std::string esp = " --esp '" + d + "/first.signed=\\EFI\\drivers\\first.efi' --esp '" + d + "/second.signed=\\EFI\\drivers\\second.efi'" +
                          " --esp '" + d + "/loader.signed=\\EFI\\BOOT\\BOOTX64.EFI'";

  // Without Secure Boot the options are kept and listed, and none runs.
  const std::string written = Boot(esp + " --os-command 'cp " + one + " \"$EFIVARFS_PATH\"/Driver0001-" + kGlobal + " && cp " + two +
                                   " \"$EFIVARFS_PATH\"/Driver0002-" + kGlobal + " && efibootmgr -r -o 0002,0001 > /dev/null && efibootmgr -r -v'");
  EXPECT_NE(written.find("Driver0001* Driver0001\tPciRoot(0x0)/"), std::string::npos) << written;
  EXPECT_NE(written.find("/HD(1,GPT,1d4a7e03-2b6c-4f58-8e91-3a5c7d0fb246,0x800,0x37df)/File(\\EFI\\drivers\\first.efi)"), std::string::npos) << written;
  EXPECT_NE(written.find("DriverOrder: 0002,0001"), std::string::npos) << written;
  const std::string off = Boot(esp + " --os-command 'efibootmgr -r'");
  EXPECT_EQ(off.find("\\EFI\\drivers\\"), std::string::npos) << "Secure Boot is off\n" << off;
  EXPECT_NE(off.find("Driver0002* Driver0002"), std::string::npos) << off;

  // The keys enrolled, the board resets into Secure Boot and runs both in DriverOrder's order,
  // before the loader; then the operating system switches one off.
  const std::string on = Boot(esp + " --max-boots 3 --pk " + d + "/db.esl --db " + d + "/db.esl --os-command 'efibootmgr -r -b 0002 -A > /dev/null && efibootmgr -r'");
  const size_t secure = on.find("boardsim: boot 2");
  ASSERT_NE(secure, std::string::npos) << on;
  const size_t a = on.find("\\EFI\\drivers\\second.efi: started", secure), b = on.find("\\EFI\\drivers\\first.efi: started", secure);
  ASSERT_NE(a, std::string::npos) << on;
  ASSERT_NE(b, std::string::npos) << on;
  EXPECT_LT(a, b) << on;
  EXPECT_LT(b, on.find("\\EFI\\BOOT\\BOOTX64.EFI: started", secure)) << on;
  EXPECT_NE(on.find("Driver0002  Driver0002"), std::string::npos) << on;

  const std::string after = Boot(esp);
  EXPECT_NE(after.find("\\EFI\\drivers\\first.efi: started"), std::string::npos) << after;
  EXPECT_EQ(after.find("\\EFI\\drivers\\second.efi: started"), std::string::npos) << "inactive\n" << after;
}

// The network card's ROM is held back until the end of DXE and started at step 8 when db admits
// it; unsigned, Secure Boot refuses it.
TEST_F(PlatformRunnerTest, TheCardsRomIsDeferredThenStartedWhenSignedAndRefusedWhenNot) {
  std::string why;
  if (!MakeKey(&why)) GTEST_SKIP() << why;
  const std::string d = dir_.string();
  Write("rom.efi", host::pe::BuildHostProgramPe("", host::pe::kSubsystemEfiBootServiceDriver));
  Boot("--save-loader " + d + "/loader.efi");
  for (const char *name : {"rom", "loader"}) ASSERT_TRUE(Sign(name)) << name;
  const std::string rom = "boardsim: option ROM image at 0x0 of PciRoot(0x0)/Pci(0x3,0x1)/Pci(0x0,0x1): ";
  const std::string keys = " --max-boots 3 --pk " + d + "/db.esl --db " + d + "/db.esl --esp '" + d + "/loader.signed=\\EFI\\BOOT\\BOOTX64.EFI'";
  const std::string out = Boot(keys + " --nic-rom " + d + "/rom.signed");
  const size_t secure = out.find("boardsim: boot 2");
  ASSERT_NE(secure, std::string::npos) << out;
  const size_t deferred = out.find(rom + "deferred until the end of DXE", secure);
  ASSERT_NE(deferred, std::string::npos) << out;
  EXPECT_LT(deferred, out.find(rom + "started", secure)) << out;
  EXPECT_EQ(out.find(rom + "refused", secure), std::string::npos) << out;

  std::filesystem::remove(dir_ / "flash.img");
  const std::string unsigned_ = Boot(keys + " --nic-rom " + d + "/rom.efi");
  const size_t again = unsigned_.find("boardsim: boot 2");
  ASSERT_NE(again, std::string::npos) << unsigned_;
  EXPECT_NE(unsigned_.find(rom + "refused", again), std::string::npos) << unsigned_;
  EXPECT_EQ(unsigned_.find(rom + "started", again), std::string::npos) << unsigned_;
}

TEST_F(PlatformRunnerTest, TheOperatingSystemsCapsuleRequestsAreGoneAfterTheNextBoot) {
  if (Shell("command -v efivar").empty()) GTEST_SKIP() << "efivar is not installed (scripts/setup.sh installs it)";
  const std::string request = Write("request", {7, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0});
  const std::string out = Boot("--os-command 'cp " + request + " \"$EFIVARFS_PATH\"/CapsuleUpdateData-" + kCapsuleVendor + " && cp " + request +
                               " \"$EFIVARFS_PATH\"/CapsuleUpdateData1-" + kCapsuleVendor + " && efivar -l'");
  EXPECT_NE(out.find(kCapsuleVendor + "-CapsuleUpdateData1"), std::string::npos) << out;
  const std::string next = Boot("--os-command 'efivar -l'");
  EXPECT_NE(next.find(kGlobal + "-BootOrder"), std::string::npos) << next;
  EXPECT_EQ(next.find("CapsuleUpdateData"), std::string::npos) << next;
}

TEST_F(PlatformRunnerTest, ACapsuleThatAsksToBePublishedBecomesAConfigurationTable) {
  auto capsule = [&](const std::string &name, UINT32 guidFirst, UINT32 flags) {
    EFI_CAPSULE_HEADER header{};
    header.CapsuleGuid = {guidFirst, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    header.HeaderSize = sizeof(header);
    header.Flags = flags;
    header.CapsuleImageSize = sizeof(header) + 16;
    Bytes bytes(reinterpret_cast<const UINT8 *>(&header), reinterpret_cast<const UINT8 *>(&header) + sizeof(header));
    bytes.resize(header.CapsuleImageSize, 0x5A);
    return Write(name, bytes);
  };
  const std::string published = capsule("a", 0xA1A1A1A1, CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE);
  const std::string kept = capsule("b", 0xB2B2B2B2, CAPSULE_FLAGS_PERSIST_ACROSS_RESET);
  const std::string out = Boot("--capsule " + published + " --capsule " + kept);
  EXPECT_NE(out.find("boardsim: capsule A1A1A1A1-1234-5678-0102-030405060708: published as a configuration table of 1 capsule"), std::string::npos)
      << out;
  EXPECT_NE(out.find("boardsim: capsule B2B2B2B2-1234-5678-0102-030405060708: not published"), std::string::npos) << out;
}

TEST_F(PlatformRunnerTest, TheBootsEventLogReplaysToThePcrsTheTpmHolds) {
  host::testing::SwtpmProcess tpm(dir_ / "tpm");
  if (!tpm.Ready()) GTEST_SKIP() << tpm.Why();
  if (Shell("command -v tpm2_eventlog").empty() || Shell("command -v tpm2_pcrread").empty())
    GTEST_SKIP() << "tpm2-tools are not installed (scripts/setup.sh installs them)";
  const std::string log = (dir_ / "log.bin").string();
  const std::string out = Boot("--tpm " + std::to_string(tpm.CommandPort()) + ":" + std::to_string(tpm.ControlPort()) + " --event-log " + log);
  ASSERT_NE(out.find("boardsim: shutdown"), std::string::npos) << out;
  const host::testing::ToolRun parsed = host::testing::RunTool("tpm2_eventlog " + log + " 2>&1");
  ASSERT_EQ(parsed.exitCode, 0) << parsed.output;
  // The loader's disk's partition table before the loader; the network card's ROM driver among
  // the drivers.
  const size_t gpt = parsed.output.find("EV_EFI_GPT_EVENT");
  ASSERT_NE(gpt, std::string::npos) << parsed.output;
  EXPECT_LT(gpt, parsed.output.find("EV_EFI_BOOT_SERVICES_APPLICATION")) << parsed.output;
  EXPECT_NE(parsed.output.find("EV_EFI_BOOT_SERVICES_DRIVER"), std::string::npos) << parsed.output;
  // What the log replays to is what the TPM holds, read as the operating system reads it.
  const std::string read = Shell("TPM2TOOLS_TCTI=" + tpm.Tcti() + " tpm2_pcrread sha256:2,4,5 2>&1");
  const std::string sha256 = parsed.output.substr(parsed.output.find("  sha256:"));
  std::smatch m;
  for (int pcr : {2, 4, 5}) {
    ASSERT_TRUE(std::regex_search(sha256, m, std::regex("\\n    " + std::to_string(pcr) + "  : 0x([0-9a-f]+)"))) << sha256;
    const std::string replayed = m[1];
    ASSERT_TRUE(std::regex_search(read, m, std::regex("\\b" + std::to_string(pcr) + " : 0x([0-9A-F]+)"))) << read;
    std::string held = m[1];
    for (char &c : held) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(replayed, held) << "PCR " << pcr << "\n" << parsed.output;
  }
}

}  // namespace
}  // namespace boot
