// Power cuts from the outside and Secure Boot set-up at the runner's door. A sweep cuts the power
// in each flash operation of a whole run (sampled where the run has many): after every cut the
// board boots, and each variable holds its old or its new value.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host/testing/tool_runner.h"

namespace {

using host::testing::RunTool;
using host::testing::ToolRun;

const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

std::string Vector(const std::string &file) { return std::string(FW_SOURCE_DIR) + "/variables/tests/vectors/" + file; }

std::string ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using Snapshot = std::map<std::string, std::string>;

Snapshot ReadSnapshot(const std::filesystem::path &dir) {
  Snapshot files;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) files[entry.path().filename().string()] = ReadFile(entry.path());
  return files;
}

class RunnerPower : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("boardsim_power_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ToolRun Boot(const std::string &board, const std::string &arguments) {
    return RunTool(std::string(BOARDSIM) + " --flash " + (dir_ / board).string() + " " + arguments + " 2>&1");
  }
  // A board's state is its flash file and the CMOS beside it.
  void CopyBoard(const std::string &from, const std::string &to) {
    for (const char *suffix : {"", ".cmos"}) {
      std::filesystem::remove(dir_ / (to + suffix));
      if (std::filesystem::exists(dir_ / (from + suffix))) std::filesystem::copy_file(dir_ / (from + suffix), dir_ / (to + suffix));
    }
  }
  static uint64_t FlashOperations(const std::string &out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("flash operations: (\\d+) program, (\\d+) erase"))) return 0;
    return std::stoull(m[1]) + std::stoull(m[2]);
  }
  // The variables a plain boot finds on a copy of `base` once `arguments` ran on it (nothing ran
  // when empty): what a board recovered from a cut must show for each variable, before or after.
  Snapshot BootedAfter(const std::string &base, const std::string &arguments) {
    CopyBoard(base, "probe.img");
    if (!arguments.empty()) {
      const ToolRun run = Boot("probe.img", arguments);
      EXPECT_EQ(run.exitCode, 0) << run.output;
    }
    std::filesystem::remove_all(dir_ / "probe");
    const ToolRun run = Boot("probe.img", "--efivars " + (dir_ / "probe").string());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return ReadSnapshot(dir_ / "probe");
  }

  // Cuts the power in each chosen operation of `arguments` run on `base`, then boots the board
  // again: it must come up, with every variable as before the run or as after it.
  void Sweep(const std::string &base, const std::string &arguments, size_t samples) {
    CopyBoard(base, "count.img");
    const ToolRun counted = Boot("count.img", arguments + " --flash-ops");
    ASSERT_EQ(counted.exitCode, 0) << counted.output;
    const uint64_t operations = FlashOperations(counted.output);
    ASSERT_GT(operations, 0u) << counted.output;
    const Snapshot before = BootedAfter(base, ""), after = BootedAfter(base, arguments);
    // Every cut point, or `samples` of them spread over the run (its first and last among them);
    // BOARDSIM_FULL_SWEEP=1 takes every one.
    std::set<uint64_t> cuts;
    const bool full = std::getenv("BOARDSIM_FULL_SWEEP") != nullptr || operations <= samples;
    for (uint64_t i = 0; i < (full ? operations : samples); ++i)
      cuts.insert(full ? i + 1 : 1 + i * (operations - 1) / (samples - 1));
    for (const uint64_t n : cuts) {
      CopyBoard(base, "cut.img");
      const ToolRun cut = Boot("cut.img", arguments + " --power-cut " + std::to_string(n));
      EXPECT_EQ(cut.exitCode, 4) << "cut " << n << "\n" << cut.output;
      EXPECT_NE(cut.output.find("boardsim: power cut: "), std::string::npos) << "cut " << n << "\n" << cut.output;
      std::filesystem::remove_all(dir_ / "recovered");
      const ToolRun again = Boot("cut.img", "--efivars " + (dir_ / "recovered").string());
      ASSERT_EQ(again.exitCode, 0) << "the board does not boot after a cut in operation " << n << "\n" << again.output;
      const Snapshot recovered = ReadSnapshot(dir_ / "recovered");
      std::set<std::string> names;
      for (const Snapshot *s : {&before, &after, &recovered})
        for (const auto &[name, bytes] : *s) names.insert(name);
      for (const std::string &name : names) {
        auto value = [&](const Snapshot &s) -> std::optional<std::string> {
          const auto it = s.find(name);
          return it == s.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        EXPECT_TRUE(value(recovered) == value(before) || value(recovered) == value(after))
            << name << " is neither its old nor its new value after a cut in operation " << n << " of " << operations;
      }
    }
  }

  std::filesystem::path dir_;
};

TEST_F(RunnerPower, ACutInAnyOperationOfAnEfibootmgrRunLeavesEachVariableOldOrNew) {
  const ToolRun first = Boot("base.img", "");
  ASSERT_EQ(first.exitCode, 0) << first.output;
  Sweep("base.img", "--os-command 'efibootmgr -t 7 -o 0002,0001 > /dev/null'", 12);
}

TEST_F(RunnerPower, ACutDuringKeyEnrollmentLeavesEachVariableOldOrNew) {
  const std::string db = (dir_ / "db.esl").string();
  ASSERT_EQ(RunTool("hash-to-efi-sig-list " + std::string(FW_BOARD_DIR) + "/BOOTX64.EFI " + db + " 2>&1").exitCode, 0);
  const ToolRun first = Boot("base.img", "");
  ASSERT_EQ(first.exitCode, 0) << first.output;
  Sweep("base.img", "--pk " + Vector("esl/pk.esl") + " --kek " + Vector("esl/kek.esl") + " --db " + db, 8);
}

TEST_F(RunnerPower, TheCutStopsTheRunAndTheFilesKeepWhatTheyHold) {
  ASSERT_EQ(Boot("base.img", "").exitCode, 0);
  // The cut lands in the first operation the operating system's write makes: a boot without the
  // command counts the firmware's own operations before it.
  CopyBoard("base.img", "plain.img");
  const ToolRun plain = Boot("plain.img", "--flash-ops");
  ASSERT_EQ(plain.exitCode, 0) << plain.output;
  const uint64_t n = FlashOperations(plain.output) + 1;
  CopyBoard("base.img", "cut.img");
  const ToolRun cut = Boot("cut.img", "--power-cut " + std::to_string(n) + " --flash-ops --os-command 'efibootmgr -t 9'");
  EXPECT_EQ(cut.exitCode, 4) << cut.output;
  EXPECT_EQ(cut.output.find("boardsim: boot 2"), std::string::npos) << "a board without power does not boot again\n" << cut.output;
  EXPECT_EQ(FlashOperations(cut.output), n) << cut.output;
  // The tool was stopped with the machine: it never reported on the write the cut took.
  EXPECT_EQ(cut.output.find("Could not set Timeout"), std::string::npos) << cut.output;
  EXPECT_TRUE(ReadFile(dir_ / "cut.img") != ReadFile(dir_ / "plain.img")) << "the cut operation left its half";
  EXPECT_TRUE(std::filesystem::exists(dir_ / "cut.img.cmos"));
}

// A board with Secure Boot on boots the host's operating system once db allows the board's own
// loader, by its hash or by a signature over it.
TEST_F(RunnerPower, TheBoardsOwnLoaderBootsUnderSecureBootByHashOrSignature) {
  const std::string loader = std::string(FW_BOARD_DIR) + "/BOOTX64.EFI";
  ASSERT_TRUE(std::filesystem::exists(loader)) << "the build leaves the loader there";
  const std::string keys = " --pk " + Vector("esl/pk.esl") + " --kek " + Vector("esl/kek.esl");
  const std::string checkSecureBoot = " --os-command 'efivar -p -n " + kGlobal + "-SecureBoot'";

  // Without it in db the loader is refused.
  const ToolRun refused = Boot("none.img", keys + " --db " + Vector("esl/db.esl") + " --max-boots 2");
  EXPECT_NE(refused.output.find("boardsim: \\EFI\\BOOT\\BOOTX64.EFI: refused (Access Denied)"), std::string::npos) << refused.output;
  EXPECT_NE(refused.exitCode, 0) << refused.output;

  // Its hash in db, as hash-to-efi-sig-list makes it.
  const std::string hash = (dir_ / "hash.esl").string();
  ASSERT_EQ(RunTool("hash-to-efi-sig-list " + loader + " " + hash + " 2>&1").exitCode, 0);
  const ToolRun byHash = Boot("hash.img", keys + " --db " + hash + checkSecureBoot);
  EXPECT_EQ(byHash.exitCode, 0) << byHash.output;
  // Enrolled in UEFI's order, PK last.
  EXPECT_NE(byHash.output.find("secure boot: db enrolled\nboardsim: secure boot: KEK enrolled\nboardsim: secure boot: PK enrolled\n"),
            std::string::npos)
      << byHash.output;
  EXPECT_NE(byHash.output.find("boardsim: \\EFI\\BOOT\\BOOTX64.EFI: verified"), std::string::npos) << byHash.output;
  EXPECT_NE(byHash.output.find("00000000  01 "), std::string::npos) << "SecureBoot is on\n" << byHash.output;

  // Signed with sbsign by a key whose certificate db holds, and given back with --esp.
  const std::string key = (dir_ / "signer.key").string(), cert = (dir_ / "signer.pem").string(), certEsl = (dir_ / "signer.esl").string(),
                    signedLoader = (dir_ / "BOOTX64.signed.efi").string();
  ASSERT_EQ(RunTool("openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj '/CN=Board loader signer' -keyout " + key +
                    " -out " + cert + " 2>&1")
                .exitCode,
            0);
  ASSERT_EQ(RunTool("cert-to-efi-sig-list " + cert + " " + certEsl + " 2>&1").exitCode, 0);
  ASSERT_EQ(RunTool("sbsign --key " + key + " --cert " + cert + " --output " + signedLoader + " " + loader + " 2>&1").exitCode, 0);
  const ToolRun bySignature = Boot("signed.img", keys + " --db " + certEsl + " --esp " + signedLoader + "='\\EFI\\BOOT\\BOOTX64.EFI'" + checkSecureBoot);
  EXPECT_EQ(bySignature.exitCode, 0) << bySignature.output;
  EXPECT_NE(bySignature.output.find("boardsim: \\EFI\\BOOT\\BOOTX64.EFI: verified"), std::string::npos) << bySignature.output;
  EXPECT_NE(bySignature.output.find("00000000  01 "), std::string::npos) << bySignature.output;
}

}  // namespace
