// Power cuts from the outside and Secure Boot set-up at the runner's door. A sweep cuts the power
// in each flash operation of a whole run (sampled where the run has many): after every cut the
// board boots, and each variable holds its old or its new value.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Two flash files compared a block at a time (they are megabytes long).
bool SameBytes(const std::filesystem::path &a, const std::filesystem::path &b) {
  std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
  std::vector<char> x(1 << 16), y(1 << 16);
  while (first && second) {
    first.read(x.data(), std::streamsize(x.size()));
    second.read(y.data(), std::streamsize(y.size()));
    if (first.gcount() != second.gcount() || std::memcmp(x.data(), y.data(), size_t(first.gcount())) != 0) return false;
  }
  return first.eof() && second.eof();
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

  // The first operation in which a run of `arguments` on `base` writes otherwise than a run of
  // `plain` on it (within the `operations` of the first): the two make the same operations up to
  // there, so their flash files after a cut in an operation differ from there on.
  uint64_t FirstOperationApart(const std::string &base, const std::string &arguments, const std::string &plain, uint64_t operations) {
    const auto apart = [&](uint64_t n) {
      CopyBoard(base, "a.img");
      CopyBoard(base, "b.img");
      Boot("a.img", arguments + " --power-cut " + std::to_string(n));
      Boot("b.img", plain + " --power-cut " + std::to_string(n));
      return !SameBytes(dir_ / "a.img", dir_ / "b.img");
    };
    uint64_t low = 1, high = operations;
    while (low < high) {
      const uint64_t middle = low + (high - low) / 2;
      if (apart(middle)) high = middle;
      else low = middle + 1;
    }
    return low;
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

// The out-of-band enrollment's copy of a key it deleted ({key index, lists}, non-volatile,
// boot-service access), which a start writes into its key under administrator access when the key
// is missing: planted for dbt, which the board lacks, by boot-time code (the runner's --variable,
// a plain SetVariable as soon as the variable services take writes) and by the operating system
// (efivarfs, through SMM), it is refused both ways, and no later boot has a dbt.
TEST_F(RunnerPower, APlantedPendingKeyCopyNeverReachesDbt) {
  const std::string hash = (dir_ / "hash.esl").string();
  ASSERT_EQ(RunTool("hash-to-efi-sig-list " + std::string(FW_BOARD_DIR) + "/BOOTX64.EFI " + hash + " 2>&1").exitCode, 0);
  const ToolRun enrolled = Boot("board.img", "--pk " + Vector("esl/pk.esl") + " --kek " + Vector("esl/kek.esl") + " --db " + hash);
  ASSERT_EQ(enrolled.exitCode, 0) << enrolled.output;

  const std::string name = "HvxOobKeyPending-26dc4851-195f-4ae1-9a19-fbf883bbb35e";
  const std::string lists = ReadFile(Vector("esl/db.esl"));
  std::filesystem::create_directories(dir_ / "plant");
  std::ofstream(dir_ / "plant" / name, std::ios::binary) << std::string("\x03\x00\x00\x00\x01", 5) << lists;  // NV|BS, dbt
  std::ofstream(dir_ / "os_copy.bin", std::ios::binary) << std::string("\x07\x00\x00\x00\x01", 5) << lists;  // NV|BS|RT
  const ToolRun planted = Boot("board.img", "--variable " + (dir_ / "plant" / name).string() + " --os-command 'cat " +
                                                (dir_ / "os_copy.bin").string() + " > \"$EFIVARFS_PATH/" + name + "\"'");
  EXPECT_EQ(planted.exitCode, 0) << planted.output;
  EXPECT_NE(planted.output.find("boardsim: variable: HvxOobKeyPending refused: Write Protected"), std::string::npos) << planted.output;
  EXPECT_NE(planted.output.find("efivars: write " + name + " refused: Write Protected"), std::string::npos) << planted.output;

  for (const char *boot : {"next", "after"}) {
    const ToolRun again = Boot("board.img", "--efivars " + (dir_ / boot).string());
    ASSERT_EQ(again.exitCode, 0) << again.output;
    const Snapshot variables = ReadSnapshot(dir_ / boot);
    EXPECT_TRUE(variables.contains("db-d719b2cb-3d3a-4596-a3bc-dad00e67656f")) << boot;
    EXPECT_FALSE(variables.contains("dbt-d719b2cb-3d3a-4596-a3bc-dad00e67656f")) << boot << ": the planted lists reached dbt";
  }
}

// A db the BMC uploads that is older than the one the board holds (sign-efi-sig-list's, stamped
// before the runner's enrollment) is refused in one write, so the enrollment keeps a copy of the
// old db, deletes it and writes the new one. A cut in each operation from where that run parts
// from a plain boot until the new db is in: the next boot has the old db or the new one, never
// none, and where the cut fell between the delete and the write it writes the old one back.
TEST_F(RunnerPower, ACutBetweenTheDeleteAndTheWriteOfAReplacementBringsTheOldKeyBack) {
  const std::string d = dir_.string();
  ASSERT_EQ(RunTool("cd " + d + " && hash-to-efi-sig-list " + std::string(FW_BOARD_DIR) + "/BOOTX64.EFI hash.esl" +
                    " && openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj '/CN=Older db signer' -keyout old.key -out old.crt" +
                    " && sign-efi-sig-list -t '2023-06-01 00:00:00' -k old.key -c old.crt db " + Vector("esl/db2.esl") + " old.auth 2>&1")
                .exitCode,
            0);
  // Without a PK Secure Boot stays off: every boot runs to the operating system whichever db it has.
  ASSERT_EQ(Boot("base.img", "--db " + d + "/hash.esl").exitCode, 0);
  const std::string upload = "--oob-file 6=" + d + "/old.auth";
  CopyBoard("base.img", "count.img");
  const ToolRun counted = Boot("count.img", upload + " --flash-ops");
  ASSERT_EQ(counted.exitCode, 0) << counted.output;
  const std::string db = "db-d719b2cb-3d3a-4596-a3bc-dad00e67656f";
  const Snapshot before = BootedAfter("base.img", ""), after = BootedAfter("base.img", upload);
  ASSERT_TRUE(before.contains(db) && after.contains(db));
  ASSERT_EQ(after.at(db).substr(4), ReadFile(Vector("esl/db2.esl"))) << "the upload replaced db";

  const uint64_t first = FirstOperationApart("base.img", upload, "", FlashOperations(counted.output));
  bool restored = false;
  for (uint64_t n = first; n < first + 40; ++n) {
    CopyBoard("base.img", "cut.img");
    const ToolRun cut = Boot("cut.img", upload + " --power-cut " + std::to_string(n));
    ASSERT_EQ(cut.exitCode, 4) << "cut " << n << "\n" << cut.output;
    std::filesystem::remove_all(dir_ / "recovered");
    const ToolRun again = Boot("cut.img", "--debug --efivars " + (dir_ / "recovered").string());
    ASSERT_EQ(again.exitCode, 0) << "cut " << n << "\n" << again.output;
    const Snapshot recovered = ReadSnapshot(dir_ / "recovered");
    ASSERT_TRUE(recovered.contains(db)) << "no db after a cut in operation " << n << "\n" << again.output;
    const bool old = recovered.at(db) == before.at(db), replaced = recovered.at(db) == after.at(db);
    EXPECT_TRUE(old || replaced) << "db is neither old nor new after a cut in operation " << n;
    if (again.output.find("db was deleted for a replacement that never came; the old key written back: Success") != std::string::npos) {
      restored = true;
      EXPECT_TRUE(old) << n;
    }
    if (replaced) break;
  }
  EXPECT_TRUE(restored) << "no cut from operation " << first << " fell between the delete and the write";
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
