// The board as the operating system's tools meet it: efibootmgr, efivar, efitools and the shell
// run unchanged through --os-command on the board's live efivarfs, each write answered as it is
// made, with the tools' own success and error reports; and the runner's door for bad input.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "host/testing/tool_runner.h"

namespace {

using host::testing::RunTool;
using host::testing::Shell;
using host::testing::ToolRun;

const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
// efivarfs names a file by the variable's name, a dash and its GUID in lower case. The expected
// runner lines join a name to one of these GUIDs: db lives under this one, while PK, KEK and the
// boot variables live under kGlobal.
const std::string kSecurityDb = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";
const std::string kVendor = "2b7e5c31-4a90-4d16-8e03-5fc1729a440b";

std::string Vector(const std::string &file) { return std::string(FW_SOURCE_DIR) + "/variables/tests/vectors/" + file; }

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Mounts in this process's namespace that the runner made: there must never be any.
std::string RunnerMounts() {
  std::string found;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);)
    if (line.find("boardsim-os-") != std::string::npos || line.find("fuse.efivarfs") != std::string::npos) found += line + "\n";
  return found;
}

// Every test has a folder of its own, and the flash file in it outlives each run of the board.
// Boots within one test therefore build on each other, while separate tests share no state.
class OsTools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("boardsim_os_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a folder of the same name may be left from an earlier run.
    // An old flash in it would change what the first boot finds.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse: the live efivarfs cannot be mounted here";
  }
  void TearDown() override {
    // The runner mounts only in a namespace of its own: whatever happened, nothing of it is left
    // here. Should a mount have escaped, it goes now, before the folder does.
    const std::string left = RunnerMounts();
    // An EXPECT and not an ASSERT: the unmounting and clean-up below must run even when a mount
    // was left.
    EXPECT_EQ(left, "") << "mounts left behind";
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
      const size_t at = line.find(" /tmp/boardsim-os-");
      // The mount point is the field between two spaces: from "... / /tmp/boardsim-os-ab rw ..."
      // this cuts "/tmp/boardsim-os-ab". MNT_DETACH takes the mount out of the tree even while
      // something still uses it.
      if (at != std::string::npos) ::umount2(line.substr(at + 1, line.find(' ', at + 1) - at - 1).c_str(), MNT_DETACH);
    }
    // Detached before the folder is removed, since the loop device would otherwise keep the
    // deleted disk image in use.
    if (loop_) Shell("losetup -d " + *loop_ + " 2>&1");
    std::filesystem::remove_all(dir_);
  }

  // The file does not exist until a run of the board makes it.
  std::string Flash() const { return (dir_ / "flash.img").string(); }
  // One run of the board; `script` (when given) is the operating system's command, run by sh.
  ToolRun Boot(const std::string &arguments, const std::string &script = "") {
    std::string line = std::string(BOARDSIM) + " --flash " + Flash() + " " + arguments;
    if (!script.empty()) {
      // The script goes into a file because its own single quotes would end the quoted
      // --os-command argument. The counter gives each boot of a test a new file.
      const std::filesystem::path file = dir_ / ("os" + std::to_string(++scripts_) + ".sh");
      std::ofstream(file) << script;
      line += " --os-command 'sh " + file.string() + "'";
    }
    // Both output streams are joined, so the runner's messages and the tools' errors can be
    // searched in one string.
    return RunTool(line + " 2>&1");
  }
  // A failed run is recorded but does not stop the test. The caller still gets the output and goes
  // on to its own checks.
  std::string BootOk(const std::string &arguments, const std::string &script = "") {
    const ToolRun run = Boot(arguments, script);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return run.output;
  }
  // A disk on the host with one GPT partition, for efibootmgr -c to build an option from.
  std::optional<std::string> LoopDisk() {
    const std::string image = (dir_ / "disk.img").string();
    // One EFI system partition of 4 MiB in an 8 MiB image, which leaves room for both copies of
    // the GPT.
    Shell("truncate -s 8M " + image + " && printf 'label: gpt\\n,4M,U\\n' | sfdisk -q " + image + " 2>&1");
    // With -P the kernel also makes the partition devices, and --show prints the name of the
    // device taken. Without the right to attach one, that name is missing and the caller skips its
    // test.
    const std::string device = Shell("losetup -f --show -P " + image + " 2>/dev/null");
    if (device.rfind("/dev/loop", 0) != 0) return std::nullopt;
    // Kept in the fixture as soon as the device is attached, so TearDown releases it however the
    // test ends.
    loop_ = device.substr(0, device.find('\n'));
    return loop_;
  }
  // The lines of `out` that hold `text`, in order, joined.
  static std::string Lines(const std::string &out, const std::string &text) {
    std::string found;
    size_t at = 0;
    while ((at = out.find(text, at)) != std::string::npos) {
      // On the first line rfind finds no newline and returns npos, and adding 1 wraps that to 0,
      // the start of the text.
      const size_t start = out.rfind('\n', at) + 1, end = out.find('\n', at);
      found += out.substr(start, end - start) + "\n";
      // The search goes on from the end of the line, so a line that holds the text twice is taken
      // once. After a last line without a newline this is npos, which ends the loop.
      at = end;
    }
    return found;
  }

  std::filesystem::path dir_;
  int scripts_ = 0;
  std::optional<std::string> loop_;
};

TEST_F(OsTools, EfibootmgrChangesTheBoardAsItRunsAndSeesItsRefusals) {
  const auto disk = LoopDisk();
  if (!disk) GTEST_SKIP() << "no loop device for efibootmgr -c";
  std::ofstream(dir_ / "args", std::ios::binary) << std::string(300000, 'x');  // more than the whole store
  // Each step that must succeed leaves with its own status, so a failed run's exit code names the
  // step. The Big option has no such exit because its refusal is expected. Deleting Boot0005 frees
  // that number, and the refused write below shows efibootmgr choosing it again for Big.
  const std::string out = BootOk("",
                                 "efibootmgr -c -d " + *disk + " -p 1 -L 'Test OS' -l '\\EFI\\test\\grubx64.efi' > /dev/null || exit 10\n"
                                 "efibootmgr -n 0002 > /dev/null || exit 11\n"
                                 "efibootmgr -b 0005 -B > /dev/null || exit 12\n"
                                 "efibootmgr -t 7 > /dev/null || exit 13\n"
                                 "efibootmgr -o 0002,0000,0003 > /dev/null || exit 14\n"
                                 "efibootmgr -c -d " + *disk + " -p 1 -L Big -l '\\EFI\\big.efi' -@ " + (dir_ / "args").string() + " > /dev/null\n"
                                 "echo \"big exited with $?\"\n"
                                 "efibootmgr -v\n");
  // What reached the firmware, in the order efibootmgr made it.
  EXPECT_EQ(Lines(out, "efivars: "),
            "efivars: write Boot0000-" + kGlobal + "\n"
            "efivars: write BootOrder-" + kGlobal + "\n"
            "efivars: write BootNext-" + kGlobal + "\n"
            "efivars: delete Boot0005-" + kGlobal + "\n"
            "efivars: write BootOrder-" + kGlobal + "\n"
            "efivars: write Timeout-" + kGlobal + "\n"
            "efivars: write BootOrder-" + kGlobal + "\n"
            "efivars: write Boot0005-" + kGlobal + " refused: Out of Resources\n")
      << out;
  // The refusal is efibootmgr's own error, with its own exit status.
  EXPECT_NE(out.find("Could not prepare Boot variable: No space left on device"), std::string::npos) << out;
  EXPECT_NE(out.find("big exited with 5"), std::string::npos) << out;
  // What it reads back in the same session is the firmware's.
  EXPECT_NE(out.find("BootNext: 0002"), std::string::npos) << out;
  EXPECT_NE(out.find("Timeout: 7 seconds"), std::string::npos) << out;
  // The newline belongs to the check: had the refused option still entered the order, the line
  // would go on after 0003.
  EXPECT_NE(out.find("BootOrder: 0002,0000,0003\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Boot0000* Test OS\tHD(1,GPT,"), std::string::npos) << out;
  // The star sets efibootmgr's listing apart from the runner's own lines, which name Boot0005
  // followed by a dash.
  EXPECT_EQ(out.find("Boot0005*"), std::string::npos) << "deleted, and the big one never made\n" << out;

  // The next boot finds what the firmware kept. (The option for the host's disk goes: the board
  // has no such disk.)
  const std::string next = BootOk("", "efibootmgr -v");
  // Entry 0002 was set as BootNext and also leads BootOrder, so both point this boot at it.
  EXPECT_NE(next.find("BootCurrent: 0002"), std::string::npos) << next;
  EXPECT_NE(next.find("Timeout: 7 seconds"), std::string::npos) << next;
}

TEST_F(OsTools, EfivarWritesReplaceAppendsAppendAndPrintsWhatTheFirmwareHolds) {
  std::ofstream(dir_ / "long") << "hello world";
  std::ofstream(dir_ / "short") << "abc";
  // efivar puts the GUID before the name, while efivarfs and the runner's messages put it after.
  const std::string var = kVendor + "-Test";
  // Attribute value 7 is non-volatile with boot-service and runtime access. The 11 bytes written
  // first make a short second write telling: anything left of them would show after "abc".
  const std::string out = BootOk("--efivars " + (dir_ / "ev").string(),
                                 "efivar -n " + var + " -w -f " + (dir_ / "long").string() + " -t 7 || exit 10\n"
                                 "efivar -n " + var + " -w -f " + (dir_ / "short").string() + " -t 7 || exit 11\n"
                                 "efivar -n " + var + " -p\n"
                                 "efivar -n " + var + " -a -f " + (dir_ / "short").string() + " || exit 12\n"
                                 "efivar -n " + var + " -p\n");
  const std::string write = "efivars: write Test-" + kVendor + "\n";
  // Two replacing writes and one append give three equal lines; the two prints change nothing and
  // add none.
  EXPECT_EQ(Lines(out, "efivars: write"), write + write + write) << out;
  // A shorter value replaces the longer one whole; an append adds the data, not the attributes.
  EXPECT_NE(out.find("00000000  61 62 63                                          |abc"), std::string::npos) << out;
  EXPECT_NE(out.find("00000000  61 62 63 61 62 63                                 |abcabc"), std::string::npos) << out;
  // The snapshot has the efivarfs layout, four attribute bytes and then the data. The length 10 is
  // passed because a string built from the bare literal would stop at its first zero byte.
  EXPECT_EQ(ReadFile(dir_ / "ev" / ("Test-" + kVendor)), std::string("\x07\0\0\0abcabc", 10)) << "the snapshot after the command";
}

TEST_F(OsTools, AShellWritesOneVariableTwiceInOneSession) {
  const std::string file = "Twice-" + kVendor;
  // Each printf sends attributes and data together, as efivarfs expects of a write. In the second
  // one, \000 takes three octal digits at most, so the 2 after it is data.
  const std::string out = BootOk("--efivars " + (dir_ / "ev").string(),
                                 "cd \"$EFIVARFS_PATH\"\n"
                                 "printf '\\007\\000\\000\\000first' > " + file + "\n"
                                 "od -An -c " + file + "\n"
                                 "printf '\\007\\000\\000\\0002nd' > " + file + "\n"
                                 "od -An -c " + file + "\n"
                                 "stat -c 'size %s' " + file + "\n");
  EXPECT_EQ(Lines(out, "efivars: write " + file), "efivars: write " + file + "\nefivars: write " + file + "\n") << out;
  EXPECT_NE(out.find("f   i   r   s   t"), std::string::npos) << out;
  EXPECT_NE(out.find("2   n   d"), std::string::npos) << out;
  // Four attribute bytes and three of data; a tail left from "first" would make it 9.
  EXPECT_NE(out.find("size 7"), std::string::npos) << out;
  // The firmware kept the second write, whole.
  BootOk("--efivars " + (dir_ / "ev2").string());
  // The literal is split because \0 followed by 2 would be read as the single octal escape \02.
  EXPECT_EQ(ReadFile(dir_ / "ev2" / file), std::string("\x07\0\0\0" "2nd", 7));
}

// efitools has /sys/firmware/efi/efivars built in and looks for an efivarfs mount.
TEST_F(OsTools, EfitoolsEnrollTheKeysInSetupModeAndARogueUpdateFails) {
  // Holds the hash of the board's own loader. Without it in db, the next boot, with Secure Boot
  // on, would refuse that loader.
  const std::string loaderEsl = (dir_ / "loader.esl").string();
  ASSERT_EQ(RunTool("hash-to-efi-sig-list " + std::string(FW_BOARD_DIR) + "/BOOTX64.EFI " + loaderEsl + " 2>&1").exitCode, 0);
  // The order matters: until PK is written the board is in Setup mode and takes the unsigned lists
  // given with -e. Writing PK ends that mode, so the rogue db update that follows has to prove its
  // signature and fails. The -a keeps the certificate already in db and adds the hash after it.
  const std::string out = BootOk("",
                                 "efi-readvar -v PK\n"
                                 "efi-updatevar -f " + Vector("auth/db.auth") + " db || exit 10\n"
                                 "efi-updatevar -a -e -f " + loaderEsl + " db || exit 11\n"
                                 "efi-updatevar -e -f " + Vector("esl/kek.esl") + " KEK || exit 12\n"
                                 "efi-updatevar -f " + Vector("auth/PK.auth") + " PK || exit 13\n"
                                 "efi-readvar\n"
                                 "efi-updatevar -f " + Vector("auth/db_rogue.auth") + " db\n"
                                 "echo \"rogue exited with $?\"\n");
  EXPECT_NE(out.find("Variable PK has no entries"), std::string::npos) << "a new board is in Setup mode\n" << out;
  EXPECT_EQ(Lines(out, "efivars: "),
            "efivars: write db-" + kSecurityDb + "\n"
            "efivars: write db-" + kSecurityDb + "\n"
            "efivars: write KEK-" + kGlobal + "\n"
            "efivars: write PK-" + kGlobal + "\n"
            "efivars: write db-" + kSecurityDb + " refused: Security Violation\n")
      << "in the tool's order, PK last\n" << out;
  EXPECT_NE(out.find("db: List 0, type X509"), std::string::npos) << out;
  EXPECT_NE(out.find("db: List 1, type SHA256"), std::string::npos) << "the appended hash\n" << out;
  EXPECT_NE(out.find("CN=Qelvarin test KEK"), std::string::npos) << out;
  EXPECT_NE(out.find("CN=Qelvarin test PK"), std::string::npos) << out;
  // The tool words any such refusal as a permission problem; the firmware's actual status,
  // Security Violation, is in the runner's line checked above.
  EXPECT_NE(out.find("Cannot write to db, wrong filesystem permissions"), std::string::npos) << out;
  EXPECT_NE(out.find("rogue exited with 1"), std::string::npos) << out;

  // The next boot runs with Secure Boot on and boots the loader db allows.
  const std::string next = BootOk("", "efivar -p -n " + kGlobal + "-SecureBoot\nefi-readvar -v db\n");
  // The first data byte of SecureBoot is 1, which means it is on.
  EXPECT_NE(next.find("00000000  01 "), std::string::npos) << next;
  EXPECT_NE(next.find("boardsim: \\EFI\\BOOT\\BOOTX64.EFI: verified"), std::string::npos) << next;
  EXPECT_NE(next.find("db: List 1, type SHA256"), std::string::npos) << next;
}

TEST_F(OsTools, TheFileSystemIsEfivarfsAtBothPlacesAndGoesWithTheCommand) {
  // The value is put together in an ordinary file first, because printf and cat write separately
  // and efivarfs needs attributes and data in one write. The last cat then passes on all 1004
  // bytes at once.
  const std::string out = BootOk("",
                                 "ls \"$EFIVARFS_PATH\" > " + (dir_ / "a").string() + "\n"
                                 "ls /sys/firmware/efi/efivars > " + (dir_ / "b").string() + "\n"
                                 "cmp -s " + (dir_ / "a").string() + " " + (dir_ / "b").string() + " && echo same listing\n"
                                 "echo \"mounted as efivarfs: $(mount -l | grep -c ' type efivarfs ')\"\n"
                                 "stat -f -c 'block %S total %b' /sys/firmware/efi/efivars\n"
                                 "before=$(stat -f -c %f \"$EFIVARFS_PATH\")\n"
                                 "head -c 1000 /dev/zero | { printf '\\007\\000\\000\\000'; cat; } > " + (dir_ / "v").string() + "\n"
                                 "cat " + (dir_ / "v").string() + " > /sys/firmware/efi/efivars/Space-" + kVendor + "\n"
                                 "after=$(stat -f -c %f \"$EFIVARFS_PATH\")\n"
                                 "[ $((before - after)) -ge 1000 ] && echo space taken\n"
                                 "test -d /sys/firmware/acpi && echo acpi kept\n"
                                 "echo \"folder $EFIVARFS_PATH\"\n");
  EXPECT_NE(out.find("same listing"), std::string::npos) << out;
  // One mount is the folder in EFIVARFS_PATH, the other the usual place under /sys.
  EXPECT_NE(out.find("mounted as efivarfs: 2"), std::string::npos) << out;
  EXPECT_NE(out.find("block 1 total 262144"), std::string::npos) << "QueryVariableInfo's figures for the 256 KiB store\n" << out;
  EXPECT_NE(out.find("efivars: write Space-" + kVendor), std::string::npos) << out;
  EXPECT_NE(out.find("space taken"), std::string::npos) << out;
  // Some hosts, such as containers, have no ACPI folder, and then the script prints nothing about
  // it.
  if (std::filesystem::exists("/sys/firmware/acpi")) {
    EXPECT_NE(out.find("acpi kept"), std::string::npos) << "the rest of /sys/firmware stays\n" << out;
  }
  const size_t at = out.find("folder ");
  ASSERT_NE(at, std::string::npos) << out;
  // Skips the 7 characters of "folder " and takes the rest of that line as the path.
  const std::string folder = out.substr(at + 7, out.find('\n', at) - at - 7);
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder << " outlived the command";
}

// Without the right to mount, the runner says so and the command's changes are sent when it exits.
TEST_F(OsTools, WhereFuseCannotMountTheChangesAreReplayed) {
  if (Shell("command -v setpriv").empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  // Written out without Boot because setpriv has to come before the runner. Taking the capability
  // from the bounding set as well keeps the runner from regaining it when it is executed, even as
  // root.
  const ToolRun run = RunTool("setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin " + std::string(BOARDSIM) + " --flash " + Flash() +
                              " --os-command 'efibootmgr -t 4 > /dev/null' 2>&1");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("efivars: no live efivarfs ("), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("efivars: write Timeout-" + kGlobal), std::string::npos) << run.output;
  // An ordinary boot on the same flash, which shows that the replayed write reached the firmware's
  // store.
  const std::string next = BootOk("", "efibootmgr");
  EXPECT_NE(next.find("Timeout: 4 seconds"), std::string::npos) << next;
}

// Bad input at the runner's door: a clear message, exit status 1, and no board made of it.
TEST_F(OsTools, BadInputIsRefusedBeforeTheBoardStarts) {
  const std::string esl = ReadFile(Vector("esl/dbx_hash.esl"));
  // One SHA-256 list takes a 28-byte header and a 48-byte signature, a 16-byte owner and a 32-byte
  // hash. The cuts and the header bytes changed below rely on at least that much.
  ASSERT_GE(esl.size(), 28u + 48u);
  // Returns the path of the file it wrote, so a row of the table can make its bad file and name it
  // in one expression.
  auto write = [&](const std::string &name, std::string bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  };
  std::string wrongSize = esl;
  // Changes the low byte of the size from 48 to 40. The size fixed for the type is compared before
  // the division into whole signatures, so the message names the type.
  wrongSize[24] = 40;  // SignatureSize of a SHA-256 list
  std::string headerSize = esl;
  // The low byte of the signature header's size, which must be 0.
  headerSize[20] = 4;
  std::filesystem::create_directories(dir_ / "disk");
  // Each row breaks one rule and expects the message for it. For cut.esl, 20 bytes are fewer than
  // a 28-byte header; short.esl lacks its last byte, so its list claims more than is left; in
  // second.esl the first list is good, and the fault is placed where that one ends.
  const struct {
    std::string arguments, message;
  } cases[] = {
      {"--pk /etc/passwd", "boardsim: --pk /etc/passwd: not an EFI signature list: the list at byte 0 says it holds"},
      {"--kek " + write("empty.esl", ""), "empty.esl: not an EFI signature list: the file is empty"},
      {"--db " + write("cut.esl", esl.substr(0, 20)), "cut.esl: not an EFI signature list: the list at byte 0 is cut short: 20 bytes"},
      {"--dbx " + write("short.esl", esl.substr(0, esl.size() - 1)), "short.esl: not an EFI signature list: the list at byte 0 says it holds"},
      {"--dbt " + write("size.esl", wrongSize),
       "size.esl: not an EFI signature list: the list at byte 0 has signatures of 40 bytes, where type C1C41626-504C-4092-ACA9-41F936934328 takes 48"},
      {"--db " + write("header.esl", headerSize), "header.esl: not an EFI signature list: the list at byte 0 has a signature header of 4 bytes"},
      {"--db " + write("second.esl", esl + esl.substr(0, 30)), "second.esl: not an EFI signature list: the list at byte " + std::to_string(esl.size())},
      {"--pk " + (dir_ / "missing.esl").string(), "missing.esl: cannot read " + (dir_ / "missing.esl").string() + ": No such file or directory"},
      {"--disk " + (dir_ / "nowhere").string(), "--disk " + (dir_ / "nowhere").string() + ": no such folder"},
      {"--disk " + write("plain", "x"), "plain: not a folder"},
      {"--disk " + (dir_ / "disk").string() + " --power-cut 0", "--power-cut 0: wants a whole number from 1, not '0'"},
      {"--max-boots 2x", "--max-boots 2x: wants a whole number from 1, not '2x'"},
  };
  for (const auto &c : cases) {
    const ToolRun run = Boot(c.arguments);
    EXPECT_EQ(run.exitCode, 1) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
    EXPECT_EQ(run.output.find("boot 1"), std::string::npos) << c.arguments << "\n" << run.output;
    // Every case starts without a flash file, so finding one here would mean that the runner had
    // begun to make a board.
    EXPECT_FALSE(std::filesystem::exists(Flash())) << "the flash was made for " << c.arguments;
  }
  // A board with a flash keeps it byte for byte.
  BootOk("");
  const std::string flash = ReadFile(Flash());
  EXPECT_EQ(Boot("--pk /etc/passwd").exitCode, 1);
  // Compared inside EXPECT_TRUE so that a failure does not print two whole flash images.
  EXPECT_TRUE(ReadFile(Flash()) == flash) << "a refused key file changed the flash";
  const ToolRun usage = Boot("--no-such-option");
  // An unknown option ends with status 2 and the usage text, while a bad value for a known option
  // ends with 1.
  EXPECT_EQ(usage.exitCode, 2) << usage.output;
  EXPECT_NE(usage.output.find("boardsim: --no-such-option: no such option\nusage: boardsim"), std::string::npos) << usage.output;
}

}  // namespace
