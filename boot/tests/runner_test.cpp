// The boot options on the runner, end to end: a disk with an operating-system loader that appears
// becomes an option and (with NewOptionPolicy asking for new options first) boots; what efibootmgr
// writes to that option survives the next boot; a disk that is gone takes its option with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/os/host_os.h"
#include "host/pe/pe_writer.h"
#include "host/testing/tool_runner.h"

namespace boot {
namespace {

std::string Runner(const std::string &arguments) { return host::testing::Shell("(" + std::string(BOARDSIM) + " " + arguments + ") 2>&1"); }

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (host::testing::Shell("command -v efibootmgr").empty()) GTEST_SKIP() << "efibootmgr is not installed (scripts/setup.sh installs it)";
    dir_ = std::filesystem::temp_directory_path() / ("boot_runner_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "disk" / "EFI" / "fedora");
    // The new disk's loader stands for the host's operating system too.
    const std::vector<UINT8> loader = host::pe::BuildHostProgramPe(host::kHostOsProgram);
    std::ofstream(dir_ / "disk" / "EFI" / "fedora" / "shimx64.efi", std::ios::binary).write(reinterpret_cast<const char *>(loader.data()), static_cast<std::streamsize>(loader.size()));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Board() const { return "--flash " + (dir_ / "flash.img").string(); }
  std::string Disk() const { return " --disk " + (dir_ / "disk").string(); }
  std::filesystem::path dir_;
};

TEST_F(RunnerTest, ANewDiskWithALoaderBecomesAnOptionBootsAndGoesWithTheDisk) {
  // Boot 1: the operating system asks for new options to come first, and for the boots without
  // the fixed boot order (which would place a new option at the end of its group instead).
  const std::string first = Runner(Board() + " --os-command 'printf \"\\007\\000\\000\\000\\001\" > \"$EFIVARFS_PATH\"/NewOptionPolicy-69ecc1be-a981-446d-8eb6-af0e53d06ce8 && "
                                   "printf \"\\007\\000\\000\\000\\001\" > \"$EFIVARFS_PATH\"/CurrentSkipFboModule-0c923ca9-df73-4ac8-b6d2-98ddc30d99fc && efibootmgr'");
  EXPECT_NE(first.find("efivars: write NewOptionPolicy-69ecc1be-a981-446d-8eb6-af0e53d06ce8"), std::string::npos) << first;
  EXPECT_NE(first.find("BootOrder: 0002,0003,0004,0005,0006,0001"), std::string::npos) << first;

  // Boot 2, with the new disk: its loader is the seventh option, placed first and booted; the
  // operating system then turns the option off.
  const std::string second = Runner(Board() + Disk() + " --os-command 'efibootmgr -v && efibootmgr -b 0007 -A > /dev/null'");
  EXPECT_NE(second.find("BootCurrent: 0007"), std::string::npos) << second;
  EXPECT_NE(second.find("BootOrder: 0007,0002,0003,0004,0005,0006,0001"), std::string::npos) << second;
  EXPECT_NE(second.find("Boot0007* Fedora\tHD(1,GPT,51a7c0de-0000-0002-9c41-2e7b06d35800,0x800,0x17df)/File(\\EFI\\fedora\\shimx64.efi)..BO"),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("efivars: write Boot0007-8be4df61-93ca-11d2-aa0d-00e098032b8c"), std::string::npos) << second;

  // Boot 3: the option stays as efibootmgr left it; the first active option boots.
  const std::string third = Runner(Board() + Disk() + " --os-command 'efibootmgr -v'");
  EXPECT_NE(third.find("Boot0007  Fedora\tHD(1,GPT,51a7c0de"), std::string::npos) << third;
  EXPECT_NE(third.find("BootCurrent: 0002"), std::string::npos) << third;
  EXPECT_NE(third.find("BootOrder: 0007,0002,0003,0004,0005,0006,0001"), std::string::npos) << third;

  // Boot 4, the disk taken out: the boot manager's option for its GPT partition goes.
  const std::string fourth = Runner(Board() + " --os-command 'efibootmgr'");
  EXPECT_EQ(fourth.find("Boot0007"), std::string::npos) << fourth;
  EXPECT_NE(fourth.find("BootOrder: 0002,0003,0004,0005,0006,0001"), std::string::npos) << fourth;
}

TEST_F(RunnerTest, AnOptionTheOsWroteInLowerCaseDigitsComesBackUnderItsOwnNameAlone) {
  const std::string global = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
  // Boot 1: the operating system copies Boot0002 (the first loader) to Boot000a and orders it last, as a tool that
  // writes lower-case digits would; efibootmgr warns about the name.
  const std::string first = Runner(Board() + " --os-command 'cd \"$EFIVARFS_PATH\" && cp Boot0002-" + global + " Boot000a-" + global +
                                   " && printf \"\\007\\000\\000\\000\\002\\000\\003\\000\\004\\000\\005\\000\\006\\000\\001\\000\\012\\000\" > BootOrder-" +
                                   global + "'");
  EXPECT_NE(first.find("efivars: write Boot000a-" + global), std::string::npos) << first;
  // Boot 2: the boot manager read it under that name and wrote it back as Boot000A; the
  // lower-case variable is gone, so efibootmgr lists one option and warns about none. The copy is
  // a UEFI hard-disk option, so the fixed boot order puts it at the end of that group.
  const std::string second = Runner(Board() + " --os-command 'efibootmgr && ls \"$EFIVARFS_PATH\"'");
  EXPECT_NE(second.find("BootOrder: 0002,0003,000A,0004,0005,0006,0001"), std::string::npos) << second;
  EXPECT_NE(second.find("Boot000A* UEFI OS"), std::string::npos) << second;
  EXPECT_EQ(second.find("Boot000a"), std::string::npos) << second;
  EXPECT_EQ(second.find("lowercase hex"), std::string::npos) << second;
}

// With Secure Boot on, the board's unsigned loaders are refused; an option whose last fall-back
// then finds no file at all (Windows' disk has no removable-media loader) is reported as refused.
TEST(RunnerSecureBoot, ARefusedLoaderIsReportedAsRefusedNotAsMissing) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("boot_refused_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string source = FW_SOURCE_DIR;
  const std::string out = Runner("--flash " + (dir / "flash.img").string() + " --max-boots 3 --pk " + source +
                                 "/variables/tests/vectors/esl/pk.esl --db " + source + "/security/tests/vectors/esl/db_signer.esl");
  std::filesystem::remove_all(dir);
  EXPECT_NE(out.find("secure boot: PK enrolled"), std::string::npos) << out;
  EXPECT_NE(out.find("\\EFI\\Microsoft\\Boot\\bootmgfw.efi: refused (Access Denied)"), std::string::npos) << out;
  EXPECT_NE(out.find("Boot0002: no loader could be loaded: Access Denied"), std::string::npos) << out;
  EXPECT_EQ(out.find("Boot0002: no loader could be loaded: Not Found"), std::string::npos) << out;
  EXPECT_NE(out.find("Boot0004: no loader could be loaded: Not Found"), std::string::npos) << "no boot server answers the network card\n" << out;
}

}  // namespace
}  // namespace boot
