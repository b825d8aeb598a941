// Booting one option: the LoadImage fall-back chain for disk paths, the loader-code check, load
// options, what PrepareToBoot leaves behind, the short-form partition search and legacy priorities.
#include <gtest/gtest.h>

#include "boot/boot_manager.h"
#include "boot/tests/boot_fixture.h"
#include "host/disk/device_paths.h"
#include "lib/uefi_lib.h"
#include "uefi/protocol/security.h"
#include "uefi/variable.h"

namespace boot {
namespace {

using testing::BootTest;
using testing::Path;

// The HD node of the ESP, as the partition's own path ends.
std::vector<UINT8> EspNode(host::BootBoard &board) {
  // The last 42 bytes are one whole HD node, the fixed size UEFI gives it; this relies on the
  // partition path ending in that node.
  const std::vector<UINT8> nodes = host::DevicePathNodesOf(board.Disk()->PartitionPath(0));
  return {nodes.end() - 42, nodes.end()};
}

// hdLength resizes the node: 43 appends one zero byte, which gives a payload of 43 - 4 = 39 bytes.
// An empty file leaves the HD node alone before the end node.
std::vector<UINT8> ShortForm(host::BootBoard &board, const std::u16string &file, size_t hdLength = 42) {
  std::vector<UINT8> node = EspNode(board);
  node.resize(hdLength, 0);
  node[2] = static_cast<UINT8>(hdLength);
  host::DevicePathBuilder b;
  b.Node(node[0], node[1], {node.begin() + 4, node.end()});
  if (!file.empty()) b.File(file);
  return b.Build();
}

std::vector<UINT8> Full(host::BootBoard &board, const std::u16string &file) {
  host::DevicePathBuilder b;
  b.Append(board.Disk()->PartitionPath(0));
  if (!file.empty()) b.File(file);
  return b.Build();
}

// Walks the nodes by their lengths and joins the text of file path nodes, each up to its
// terminator; without such a node the result is empty. For \EFI\probe.efi the node is 4 + 15 * 2 =
// 34 bytes long, with text from offset 4 to the zero at 32.
std::u16string FileOf(const std::vector<UINT8> &path) {
  std::u16string out;
  const std::vector<UINT8> nodes = host::DevicePathNodesOf(path);
  for (size_t at = 0; at + 4 <= nodes.size();) {
    const UINT16 length = static_cast<UINT16>(nodes[at + 2] | nodes[at + 3] << 8);
    if (nodes[at] == MEDIA_DEVICE_PATH && nodes[at + 1] == MEDIA_FILEPATH_DP)
      for (size_t c = at + 4; c + 1 < at + length && (nodes[c] | nodes[c + 1]) != 0; c += 2) out.push_back(static_cast<char16_t>(nodes[c] | nodes[c + 1] << 8));
    at += length;
  }
  return out;
}

class BootOptionTest : public BootTest {};

struct ChainCase {
  const char *name;
  bool shortForm;
  std::u16string file;      // the option's file node (empty: none)
  size_t hdLength;          // length of the short-form HD node
  bool probeThere;          // \EFI\probe.efi exists
  bool defaultThere;        // \EFI\BOOT\BOOTX64.EFI exists
  const char *ranProgram;   // nullptr: nothing may run
  std::u16string ranFile;   // the file the started image came from
};

// Each case boots option 7 on a new board. One that may run nothing must also leave no BootCurrent
// and no ready-to-boot signal.
TEST_F(BootOptionTest, LoadFallsBackThroughThePartitionAndTheDefaultLoader) {
  // In the 43-byte case both programs are on the disk, so an empty Runs shows that the path was
  // rejected, not that a file was missing. The cases with probeThere false and defaultThere true
  // can only succeed by way of \EFI\BOOT\BOOTX64.EFI.
  const ChainCase cases[] = {
      {"full path to a file", false, u"\\EFI\\probe.efi", 42, true, true, "Probe", u"\\EFI\\probe.efi"},
      {"short form: the partition path keeps the file", true, u"\\EFI\\probe.efi", 42, true, true, "Probe", u"\\EFI\\probe.efi"},
      {"short form, file missing: the default loader of the partition", true, u"\\EFI\\probe.efi", 42, false, true, "Default",
       u"\\EFI\\BOOT\\BOOTX64.EFI"},
      {"short form without a file node", true, u"", 42, false, true, "Default", u"\\EFI\\BOOT\\BOOTX64.EFI"},
      {"partition path without a file node", false, u"", 42, false, true, "Default", u"\\EFI\\BOOT\\BOOTX64.EFI"},
      {"an HD node of the wrong length is not a short form", true, u"\\EFI\\probe.efi", 43, true, true, nullptr, u""},
      {"nothing to load anywhere", true, u"\\EFI\\probe.efi", 42, false, false, nullptr, u""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    if (c.probeThere) AddProbe(u"\\EFI\\probe.efi", "Probe");
    if (c.defaultThere) AddProbe(u"\\EFI\\BOOT\\BOOTX64.EFI", "Default");
    if (!c.defaultThere) board->Esp()->AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", {'X'});  // not a PE: fails to load
    ListenToReadyToBoot();
    const std::vector<UINT8> path = c.shortForm ? ShortForm(*board, c.file, c.hdLength) : Full(*board, c.file);
    const EFI_STATUS status = BootUefiOption(Path(path), 7, nullptr, 0);
    if (c.ranProgram == nullptr) {
      EXPECT_TRUE(EFI_ERROR(status));
      EXPECT_TRUE(Runs().empty());
      EXPECT_FALSE(GetVariable(u"BootCurrent").has_value()) << "BootCurrent written for an option that never started";
      EXPECT_EQ(ReadyToBootCount(), 0);
      continue;
    }
    EXPECT_EQ(status, EFI_SUCCESS);
    ASSERT_EQ(Runs().size(), 1u);
    EXPECT_EQ(Runs()[0].program, c.ranProgram);
    EXPECT_EQ(FileOf(Runs()[0].filePath), c.ranFile);
    // Option number 7 as a little-endian UINT16. The single signal checked next also holds for
    // cases that needed several load attempts: a failed attempt must not announce a boot.
    EXPECT_EQ(GetVariable(u"BootCurrent"), (std::vector<UINT8>{7, 0}));
    EXPECT_EQ(ReadyToBootCount(), 1);
  }
}

// Subsystem 11 is a boot service driver, which the firmware can load. The refusal therefore comes
// after LoadImage, and the image must be unloaded again without being announced or started.
TEST_F(BootOptionTest, AnImageThatIsNotAnApplicationIsUnloadedUnstarted) {
  AddPlainImage(u"\\EFI\\driver.efi", 11);
  ListenToReadyToBoot();
  EXPECT_EQ(BootUefiOption(Path(Full(*board, u"\\EFI\\driver.efi")), 1, nullptr, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(platform->Images().Find("PE image"), nullptr) << "the refused driver image is still loaded";
  EXPECT_EQ(ReadyToBootCount(), 0);
  EXPECT_FALSE(GetVariable(u"BootCurrent").has_value());
}

// Has the shape of the Security2 protocol, whose one member is the file authentication function,
// so its address can be installed under that GUID.
struct Refusal {
  EFI_STATUS (*check)(const void *, const EFI_DEVICE_PATH_PROTOCOL *, void *, UINTN, BOOLEAN);
};
EFI_STATUS EFIAPI RefuseEverything(const void *, const EFI_DEVICE_PATH_PROTOCOL *, void *, UINTN, BOOLEAN) { return EFI_SECURITY_VIOLATION; }

// LoadImage answers EFI_SECURITY_VIOLATION with the image still in memory and a valid handle, so
// the boot code has to unload it; returning the status alone would leave it loaded.
TEST_F(BootOptionTest, AnImageRefusedBySecurityIsUnloaded) {
  AddProbe(u"\\EFI\\BOOT\\BOOTX64.EFI", "Probe");
  static Refusal refusal = {RefuseEverything};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kEfiSecurity2ArchProtocolGuid, EFI_NATIVE_INTERFACE, &refusal), EFI_SUCCESS);
  ListenToReadyToBoot();
  // The partition's path: the default loader is found, and refused.
  EXPECT_EQ(BootUefiOption(Path(Full(*board, u"")), 1, nullptr, 0), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(platform->Images().Find("Probe"), nullptr) << "a refused image stays loaded";
  EXPECT_EQ(ReadyToBootCount(), 0);
}

// Refuses only the image at \EFI\probe.efi, with the status a test chose.
EFI_STATUS gProbeRefusal = EFI_SECURITY_VIOLATION;
// Accepts the default loader and refuses the probe, which lets a test follow a refusal with a
// working fall-back. The verdict depends on the file text in the path alone.
EFI_STATUS EFIAPI RefuseTheProbe(const void *, const EFI_DEVICE_PATH_PROTOCOL *path, void *, UINTN, BOOLEAN) {
  const auto *bytes = reinterpret_cast<const UINT8 *>(path);
  UINTN size = 0;
  while (bytes != nullptr && bytes[size] != END_DEVICE_PATH_TYPE) size += bytes[size + 2] | bytes[size + 3] << 8;
  const std::vector<UINT8> whole(bytes, bytes + size + 4);
  return FileOf(whole) == u"\\EFI\\probe.efi" ? gProbeRefusal : EFI_SUCCESS;
}

// A refusal outranks a later failure to find a file, but not a later success: in the third case
// the default loader runs and its EFI_SUCCESS is returned.
TEST_F(BootOptionTest, ARefusalIsTheStatusEvenWhenAFallBackFindsNothing) {
  struct Case {
    const char *name;
    EFI_STATUS refusal;
    bool defaultThere;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"refused by Secure Boot, no default loader", EFI_SECURITY_VIOLATION, false, EFI_SECURITY_VIOLATION},
      {"refused by policy, no default loader", EFI_ACCESS_DENIED, false, EFI_ACCESS_DENIED},
      {"refused, and the default loader boots", EFI_SECURITY_VIOLATION, true, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    host::BootBoardOptions options;
    // Keeps the board from supplying a loader, so that defaultThere alone decides whether a
    // fall-back exists.
    options.espLoader = false;
    Start(options);
    AddProbe(u"\\EFI\\probe.efi", "Probe");
    if (c.defaultThere) AddProbe(u"\\EFI\\BOOT\\BOOTX64.EFI", "Default");
    // Read when the check runs, so one static Refusal serves all cases; it must be set before
    // BootUefiOption.
    gProbeRefusal = c.refusal;
    static Refusal refusal = {RefuseTheProbe};
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kEfiSecurity2ArchProtocolGuid, EFI_NATIVE_INTERFACE, &refusal), EFI_SUCCESS);
    // The short form is tried on the partition, then with the default loader: the last attempt
    // finds no file, yet the option was refused.
    EXPECT_EQ(BootUefiOption(Path(ShortForm(*board, u"\\EFI\\probe.efi")), 3, nullptr, 0), c.expected);
    EXPECT_EQ(Runs().size(), c.defaultThere ? 1u : 0u);
  }
}

// The second boot passes the same pointer with size 0: the size decides, and the program must see
// no options. Runs is not cleared between the two boots, so the second is entry 1.
TEST_F(BootOptionTest, OptionalDataBecomesTheLoadOptions) {
  AddProbe(u"\\EFI\\probe.efi", "Probe");
  const std::vector<UINT8> data = {'a', 0, 'b', 0, 0, 0};
  ASSERT_EQ(BootUefiOption(Path(Full(*board, u"\\EFI\\probe.efi")), 2, data.data(), static_cast<UINT32>(data.size())), EFI_SUCCESS);
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].loadOptions, data);
  ASSERT_EQ(BootUefiOption(Path(Full(*board, u"\\EFI\\probe.efi")), 2, data.data(), 0), EFI_SUCCESS);
  EXPECT_TRUE(Runs()[1].loadOptions.empty());
}

TEST_F(BootOptionTest, TheImagesStatusIsReturned) {
  AddProbe(u"\\EFI\\probe.efi", "Probe", EFI_ABORTED);
  EXPECT_EQ(BootUefiOption(Path(Full(*board, u"\\EFI\\probe.efi")), 2, nullptr, 0), EFI_ABORTED);
}

TEST_F(BootOptionTest, PrepareToBootWritesBootCurrentSignalsAndReports) {
  InstallStatusCodeRecorder();
  ListenToReadyToBoot();
  // 0x0042 is stored low byte first, so the variable holds 42 00. The expected attributes lack the
  // non-volatile bit: the value does not survive a reset.
  PrepareToBoot(0x0042);
  UINT32 attributes = 0;
  EXPECT_EQ(GetVariable(u"BootCurrent", &attributes), (std::vector<UINT8>{0x42, 0}));
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  EXPECT_EQ(ReadyToBootCount(), 1);
  EXPECT_EQ(Codes(), (std::vector<UINT32>{0x03051001}));

  // No option number: BootCurrent stays, the listeners still run.
  PrepareToBoot(kNoOptionNumber);
  EXPECT_EQ(GetVariable(u"BootCurrent"), (std::vector<UINT8>{0x42, 0}));
  EXPECT_EQ(ReadyToBootCount(), 2);

  // A 1.10 system table has no ready-to-boot group.
  gST->Hdr.Revision = EFI_1_10_SYSTEM_TABLE_REVISION;
  // The third call adds no signal but still one progress code, hence 2 and 3. It comes last
  // because the lowered revision stays in the system table for the rest of the test.
  PrepareToBoot(1);
  EXPECT_EQ(ReadyToBootCount(), 2);
  EXPECT_EQ(Codes().size(), 3u);
}

TEST_F(BootOptionTest, ShortFormMatchesNumberSignatureAndSignatureType) {
  EFI_DEVICE_PATH_PROTOCOL *found = FindPartitionForShortFormPath(Path(ShortForm(*board, u"")));
  void *own = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(board->Disk()->PartitionHandle(0), &kEfiDevicePathProtocolGuid, &own), EFI_SUCCESS);
  EXPECT_EQ(found, own) << "the partition's own path is returned, not a copy";

  struct Change {
    const char *name;
    size_t offset;
    UINT8 value;
  };
  // Offsets count from the start of the HD node: 4 begins the partition number, 24 to 39 hold the
  // signature and 41 is its type. One changed byte in any of them is enough to lose the match.
  const Change changes[] = {{"partition number", 4, 2}, {"signature", 30, 0xEE}, {"signature type", 41, SIGNATURE_TYPE_MBR}};
  for (const auto &c : changes) {
    std::vector<UINT8> path = ShortForm(*board, u"");
    path[c.offset] = c.value;
    EXPECT_EQ(FindPartitionForShortFormPath(Path(path)), nullptr) << c.name;
  }
  // Start and size are not part of the match: a partition that moved is still found.
  std::vector<UINT8> moved = ShortForm(*board, u"");
  // Offset 8 is the lowest byte of the start sector; the xor changes it whatever its value was.
  moved[8] ^= 0x10;
  EXPECT_NE(FindPartitionForShortFormPath(Path(moved)), nullptr);
}

struct LegacyCase {
  const char *name;
  std::vector<std::pair<UINT16, UINT16>> table;  // device type, priority
  UINT16 optionType;
  EFI_STATUS status;
  std::vector<UINT16> priorities;  // afterwards
};

// The winner is the entry of the option's type with the lowest priority number, and it trades
// places with the entry at 0. In the first case the CD-ROM at 3 becomes 0 and the disk takes the
// 3, while the CD-ROM at 5 is untouched. Where no entry holds 0, as in the third case, only the
// winner changes.
TEST_F(BootOptionTest, LegacyBootMakesTheBestEntryOfTheTypeFirst) {
  const LegacyCase cases[] = {
      {"two CD-ROMs and a disk", {{BBS_TYPE_CDROM, 3}, {BBS_TYPE_CDROM, 5}, {BBS_TYPE_HARDDRIVE, 0}}, BBS_TYPE_CDROM, EFI_DEVICE_ERROR, {0, 5, 3}},
      {"ties go to the first", {{BBS_TYPE_HARDDRIVE, 0}, {BBS_TYPE_CDROM, 4}, {BBS_TYPE_CDROM, 4}}, BBS_TYPE_CDROM, EFI_DEVICE_ERROR, {4, 0, 4}},
      {"ignored and do-not-boot entries never win",
       {{BBS_TYPE_CDROM, BBS_IGNORE_ENTRY}, {BBS_TYPE_CDROM, BBS_DO_NOT_BOOT_FROM}, {BBS_TYPE_CDROM, 9}},
       BBS_TYPE_CDROM, EFI_DEVICE_ERROR, {BBS_IGNORE_ENTRY, BBS_DO_NOT_BOOT_FROM, 0}},
      {"already first", {{BBS_TYPE_HARDDRIVE, 0}, {BBS_TYPE_CDROM, 1}}, BBS_TYPE_HARDDRIVE, EFI_DEVICE_ERROR, {0, 1}},
      {"no entry of the type", {{BBS_TYPE_HARDDRIVE, 0}, {BBS_TYPE_CDROM, BBS_IGNORE_ENTRY}}, BBS_TYPE_CDROM, EFI_NOT_FOUND, {0, BBS_IGNORE_ENTRY}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    host::BootBoardOptions options;
    options.legacyBios = true;
    for (auto [type, priority] : c.table) options.bbsTable.push_back(host::LegacyBiosStandIn::Entry(type, priority));
    Start(options);
    const std::vector<UINT8> path = host::DevicePathBuilder().Bbs(c.optionType, "CD").Build();
    EXPECT_EQ(BootLegacyOption(Path(path), 5), c.status);
    std::vector<UINT16> after;
    for (const BBS_TABLE &e : board->LegacyBios()->Table()) {
      const UINT16 priority = e.BootPriority;
      after.push_back(priority);
    }
    EXPECT_EQ(after, c.priorities);
    if (c.status == EFI_NOT_FOUND) {
      EXPECT_TRUE(board->LegacyBios()->Boots().empty());
      EXPECT_FALSE(GetVariable(u"BootCurrent").has_value());
    } else {
      ASSERT_EQ(board->LegacyBios()->Boots().size(), 1u);
      // The recorded node comes without the 4-byte end node, so that is cut from the expected
      // bytes. BootCurrent is written although the boot itself returned an error.
      EXPECT_EQ(board->LegacyBios()->Boots()[0].bbsNode, std::vector<UINT8>(path.begin(), path.end() - 4));
      EXPECT_EQ(GetVariable(u"BootCurrent"), (std::vector<UINT8>{5, 0}));
    }
  }
}

TEST_F(BootOptionTest, LegacyBootWithoutALegacyBiosFails) {
  EXPECT_EQ(BootLegacyOption(Path(host::DevicePathBuilder().Bbs(BBS_TYPE_CDROM).Build()), 5), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace boot
