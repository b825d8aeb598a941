// The variable guards as an operating system meets them on the runner, with efivar on the live
// efivarfs: the memory-overwrite request and its lock, the DMI index's size, a variable the
// firmware locked, and the monotonic counter one higher at every boot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "host/testing/tool_runner.h"

namespace {

using host::testing::RunTool;
using host::testing::Shell;

// Every Boot call of one test passes the same flash.img path in dir_, which is what lets the
// counter test see one boot's state in the next.
class GuardsRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp with dir_ still empty. TearDown runs all the same, and
    // remove_all on an empty path removes nothing.
    if (Shell("command -v efivar").empty()) GTEST_SKIP() << "efivar is not installed (scripts/setup.sh installs it)";
    dir_ = std::filesystem::temp_directory_path() /
           ("guards_runner_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left behind under the same name would bring its old flash image along.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One boot whose operating system runs `script` (a shell script, in the test's folder).
  std::string Boot(const std::string &script) {
    // The script goes through a file so that its own quotes never have to survive the single
    // quotes of --os-command. The leading cd makes names such as data or short land in the test's
    // folder.
    const std::string file = (dir_ / "os.sh").string();
    FILE *out = std::fopen(file.c_str(), "w");
    std::fputs(("cd " + dir_.string() + "\n" + script).c_str(), out);
    std::fclose(out);
    const host::testing::ToolRun run = RunTool(std::string(BOARDSIM) + " --flash " + (dir_ / "flash.img").string() + " --os-command 'sh " + file + "' 2>&1");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return run.output;
  }
  std::filesystem::path dir_;
};

const std::string kMor = "e20939be-32d4-41be-a150-897f85d49829-MemoryOverwriteRequestControl";
const std::string kMorLock = "bb983ccf-151d-40e1-a07b-4a17be168292-MemoryOverwriteRequestControlLock";
const std::string kSmbios = "4b3082a3-80c6-4d7e-9cd0-583917265df1";
const std::string kCounter = "01368881-c4ad-4b1d-b631-d57a8ec8db6b-MonotonicCounter";

// The escapes are octal and are turned into bytes by the shell's printf: "\\020" arrives as \020
// and becomes the byte 0x10. The echo must follow efivar directly, because $? is the status of the
// last command.
std::string Write(const std::string &variable, const std::string &bytes, const std::string &label) {
  return "printf '" + bytes + "' > data; efivar -n " + variable + " -w -t 7 -f data; echo \"" + label + " $?\"\n";
}

TEST_F(GuardsRunner, EfivarMeetsTheGuards) {
  // The order matters: 0x11 goes in while the request is unlocked, then the lock is set, so the
  // later 0x00 can only fail because of the lock. DmiArray is tried one byte below the size it is
  // taken at, then at that size.
  const std::string out = Boot(Write(kMor, "\\020", "mor-0x10") + Write(kMor, "\\021", "mor-0x11") + Write(kMorLock, "\\001", "lock-1") +
                               Write(kMor, "\\000", "mor-locked") +
                               "head -c 1279 /dev/zero > short; efivar -n " + kSmbios + "-DmiArray -w -t 7 -f short; echo \"dmi-1279 $?\"\n"
                               "head -c 1280 /dev/zero > whole; efivar -n " + kSmbios + "-DmiArray -w -t 7 -f whole; echo \"dmi-1280 $?\"\n"
                               "printf '\\001\\002\\003\\004\\005\\006\\007\\010' > ep; efivar -n " + kSmbios +
                               "-SmbiosEntryPointTable -w -t 7 -f ep; echo \"entry-point $?\"\n"
                               "efivar -d -n " + kMorLock + "\n");
  struct Expected {
    const char *line;
    const char *refusal;  // how the runner names the firmware's answer, or null for a write taken
  };
  const Expected expected[] = {{"mor-0x10 1", "MemoryOverwriteRequestControl-e20939be-32d4-41be-a150-897f85d49829 refused: Invalid Parameter"},
                               {"mor-0x11 0", nullptr},
                               {"lock-1 0", nullptr},
                               {"mor-locked 1", "MemoryOverwriteRequestControl-e20939be-32d4-41be-a150-897f85d49829 refused: Access Denied"},
                               {"dmi-1279 1", "DmiArray-4b3082a3-80c6-4d7e-9cd0-583917265df1 refused: Write Protected"},
                               {"dmi-1280 0", nullptr},
                               {"entry-point 1", "SmbiosEntryPointTable-4b3082a3-80c6-4d7e-9cd0-583917265df1 refused: Write Protected"}};
  for (const Expected &e : expected) {
    // The newlines on both sides force a match on a whole line, so a label inside a longer message
    // does not count.
    EXPECT_NE(out.find(std::string("\n") + e.line + "\n"), std::string::npos) << e.line << "\n" << out;
    if (e.refusal != nullptr) {
      EXPECT_NE(out.find(e.refusal), std::string::npos) << e.refusal << "\n" << out;
    }
  }
  EXPECT_NE(out.find("\n1 \n"), std::string::npos) << "the lock reads 1:\n" << out;
}

TEST_F(GuardsRunner, TheMonotonicCounterIsOneHigherAtEveryBoot) {
  // Each call is a complete boot. The dump is read as decimal bytes, lowest first: "7 0 0 0" gives
  // 7 and "0 1 0 0" gives 256.
  auto counter = [&] {
    const std::string out = Boot("echo counter: $(efivar -d -n " + kCounter + ")\n");
    const size_t at = out.find("counter: ");
    EXPECT_NE(at, std::string::npos) << out;
    std::istringstream bytes(out.substr(at + 9));
    unsigned value = 0, byte = 0;
    for (int i = 0; i < 4 && bytes >> byte; ++i) value |= byte << (8 * i);
    return value;
  };
  const unsigned first = counter();
  // Zero is also what the lambda returns when no number could be read, so this keeps an empty dump
  // from passing as a count.
  EXPECT_GT(first, 0u);
  EXPECT_EQ(counter(), first + 1);
  EXPECT_EQ(counter(), first + 2);
}

}  // namespace
