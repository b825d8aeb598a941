// Operating-system loaders: which files on which disks become options (step 69), and the fix-ups
// of stored loader options before they are read (step 58).
#include <gtest/gtest.h>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"
#include "boot/tests/boot_fixture.h"
#include "host/disk/device_paths.h"
#include "lib/uefi_lib.h"
#include "host/pe/pe_writer.h"
#include "uefi/variable.h"

namespace boot {
namespace {

using namespace testing;

// Without espLoader the ESP offers no loader but those a test adds, so the exact option counts
// below hold. With devices set, the NVMe disk and the USB stick bring loaders of their own.
host::BootBoardOptions Board(bool devices) {
  host::BootBoardOptions options;
  options.postManager = false;
  options.espLoader = false;
  options.bootDevices = devices;
  return options;
}

// The ESP's path ends in its hard drive node, which is 42 bytes long: a 4-byte header and 38 bytes
// of data. In this node the partition signature starts at byte 24 and the MBR type is byte 40, the
// offsets changed by the tests below.
std::vector<UINT8> EspHardDrive() {
  const std::vector<UINT8> nodes = host::DevicePathNodesOf(host::BootBoard::EspPath());
  return {nodes.end() - 42, nodes.end()};
}

// HD(ESP)/File(file), the short form the boot manager makes.
std::vector<UINT8> ShortForm(const std::u16string &file, const std::vector<UINT8> &hd = EspHardDrive()) {
  // The builder writes a node header itself, so only its type and subtype are taken from the old
  // one and the data is copied from byte 4 on.
  return host::DevicePathBuilder().Node(hd[0], hd[1], {hd.begin() + 4, hd.end()}).File(file).Build();
}

// Every scan test begins on a board whose ESP has no loader; a test that needs other devices, or a
// clean board for each case, calls Start again.
class LoaderScanTest : public BootTest {
 protected:
  void SetUp() override { Start(Board(false)); }
  void Files(std::initializer_list<std::u16string> files) {
    for (const auto &f : files) board->Esp()->AddFile(f, host::pe::BuildHostProgramPe(""));
  }
};

TEST_F(LoaderScanTest, WhichLoadersBecomeOptions) {
  // The file is spelled as the option's path must spell it, which need not be how the disk spells
  // it.
  struct Found {
    std::u16string description, file;
  };
  struct Case {
    const char *name;
    std::vector<std::u16string> files;
    std::vector<Found> options;
  };
  // The options are listed in the order the scan must add them. Some rules show only by
  // comparison: a shim hides the GRUB beside it, but elilo and grub in one directory both count;
  // BOOTX64.EFI becomes "UEFI OS" only when nothing else was found; and the Rocky path takes the
  // spelling of the loader table, not that of the disk.
  const Case cases[] = {
      {"shim and GRUB: the shim", {u"\\EFI\\ubuntu\\shimx64.efi", u"\\EFI\\ubuntu\\grubx64.efi"}, {{u"ubuntu", u"\\EFI\\ubuntu\\shimx64.efi"}}},
      {"GRUB alone", {u"\\EFI\\debian\\grubx64.efi"}, {{u"debian", u"\\EFI\\debian\\grubx64.efi"}}},
      {"the removable-media loader on a fixed disk", {u"\\EFI\\BOOT\\BOOTX64.EFI"}, {{u"UEFI OS", u"\\EFI\\BOOT\\BOOTX64.EFI"}}},
      {"two loaders, and the default loader then stays out",
       {u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", u"\\EFI\\fedora\\shim.efi", u"\\EFI\\BOOT\\BOOTX64.EFI"},
       {{u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"}, {u"Fedora", u"\\EFI\\fedora\\shim.efi"}}},
      {"two table entries with one description", {u"\\EFI\\Redhat\\elilo.efi", u"\\EFI\\Redhat\\grub.efi"},
       {{u"RedHat Boot Manager", u"\\EFI\\Redhat\\elilo.efi"}, {u"RedHat Boot Manager", u"\\EFI\\Redhat\\grub.efi"}}},
      {"file names on FAT match in any case", {u"\\efi\\ROCKY\\GRUBX64.EFI"}, {{u"Rocky Boot Manager", u"\\EFI\\rocky\\grubx64.efi"}}},
      {"no loader", {u"\\EFI\\other\\tool.efi"}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new board for each case, since files and options of the case before would otherwise be
    // counted too.
    Start(Board(false));
    for (const auto &f : c.files) board->Esp()->AddFile(f, host::pe::BuildHostProgramPe(""));
    ASSERT_EQ(ScanOperatingSystemLoaders(), EFI_SUCCESS);
    // This has to be an ASSERT: the loop below follows Next once for each expected option without
    // testing for null.
    ASSERT_EQ(State().bootOptions.Count, c.options.size());
    UINT32 order = 0;
    const BootOption *o = State().bootOptions.First;
    for (const Found &f : c.options) {
      EXPECT_EQ(Text(o->Description), f.description);
      EXPECT_EQ(PathList(*o), ShortForm(f.file));
      EXPECT_EQ(o->Tagged, 1);
      // New loaders are counted from 1, so after the loop the counter equals the state's
      // newLoaderOptions, 0 for the case without loaders.
      EXPECT_EQ(o->NewLoaderOrder, ++order);
      // The scan gives out no Boot number; an option it adds is recognised by its tag and its
      // loader order.
      EXPECT_EQ(o->BootOptionNumber, kUnnumbered);
      o = o->Next;
    }
    EXPECT_EQ(State().newLoaderOptions, order);
  }
}

TEST_F(LoaderScanTest, RemovableMediaAreNotScanned) {
  // The board's USB stick carries \EFI\BOOT\BOOTX64.EFI: only the NVMe disk's Windows is found.
  Start(Board(true));
  ASSERT_EQ(ScanOperatingSystemLoaders(), EFI_SUCCESS);
  // The whole list is compared, so a "UEFI OS" option made from the stick would fail the test.
  EXPECT_EQ(Descriptions(), (std::vector<std::u16string>{u"Windows Boot Manager"}));
}

TEST_F(LoaderScanTest, ALoaderThatHasAnOptionGetsNoSecond) {
  Files({u"\\EFI\\ubuntu\\shimx64.efi"});
  struct Case {
    const char *name;
    std::vector<UINT8> existing;
    bool added;
  };
  // A loader is the same when both partition and file match. Whether the stored path is short or
  // full does not matter, nor does the case of the file name; a difference in either of the two
  // parts makes it a new loader.
  const Case cases[] = {
      {"the same short form", ShortForm(u"\\EFI\\ubuntu\\shimx64.efi"), false},
      {"a full path to the same file, in other case", host::DevicePathBuilder().Append(host::BootBoard::EspPath()).File(u"\\efi\\UBUNTU\\shimx64.EFI").Build(), false},
      {"the same partition, another file", ShortForm(u"\\EFI\\ubuntu\\grubx64.efi"), true},
      {"the same file on another partition", ShortForm(u"\\EFI\\ubuntu\\shimx64.efi", [] {
         std::vector<UINT8> hd = EspHardDrive();
         // One flipped bit in the first byte of the partition signature is enough to make this
         // another partition.
         hd[24] ^= 1;
         return hd;
       }()), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The board is kept here because the shim from Files must stay on the ESP. List and counter
    // are therefore reset by hand, and together, as the counter describes the list.
    FreeBootOptionList(State().bootOptions);
    State().newLoaderOptions = 0;
    Add({.number = 1, .priority = 256, .paths = c.existing});
    ASSERT_EQ(ScanOperatingSystemLoaders(), EFI_SUCCESS);
    EXPECT_EQ(State().bootOptions.Count, c.added ? 2u : 1u);
  }
}

// ---- Step 58 -----------------------------------------------------------------------------------

std::vector<UINT8> Tag(UINT32 tag) { return {static_cast<UINT8>(tag), static_cast<UINT8>(tag >> 8), static_cast<UINT8>(tag >> 16), static_cast<UINT8>(tag >> 24)}; }
// The boot manager marks an option as its own by putting this tag, low byte first, in the optional
// data. The fix-ups tell its options from an operating system's by it.
const std::vector<UINT8> kMine = Tag(kTagBootManagerOption);
// The file name as UTF-16, low byte first, with its terminator: 13 characters and the zero make 28
// bytes. An operating system's option with this data starts the updater and not the system,
// although its path names the same loader.
std::vector<UINT8> FwUpdate() {
  std::vector<UINT8> data;
  for (char16_t c : std::u16string(u"\\fwupdx64.efi")) {
    data.push_back(static_cast<UINT8>(c));
    data.push_back(0);
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

// Only the signature and the MBR type change; the signature type in byte 41 stays as the ESP has
// it. The caller picks with mbrType whether the missing partition counts as GPT or MBR.
std::vector<UINT8> Gone(UINT8 mbrType) {
  std::vector<UINT8> hd = EspHardDrive();
  hd[24] ^= 0x5A;  // another partition GUID (or MBR signature)
  hd[40] = mbrType;
  return hd;
}

// The tests store Boot#### variables and BootOrder, run FixUpLoaderOptions and read the variables
// back. The option list in memory is not looked at, because the step works on what is stored.
class LoaderFixUpTest : public BootTest {
 protected:
  void SetUp() override {
    Start(Board(false));
    // These files matter to the shim and GRUB rules, which depend on what the ESP really holds.
    // The names are plain ASCII, so widening them character by character is enough.
    for (const char *f : {"\\EFI\\ubuntu\\shimx64.efi", "\\EFI\\ubuntu\\grubx64.efi", "\\EFI\\fedora\\shim.efi"})
      board->Esp()->AddFile(std::u16string(f, f + std::strlen(f)), host::pe::BuildHostProgramPe(""));
  }
  // Stores an active option, but does not enter it in BootOrder; each test writes the order
  // itself. A failed ASSERT in here ends only this helper, not the test that called it.
  void Store(UINT16 number, const std::u16string &description, const std::vector<UINT8> &path, const std::vector<UINT8> &optional = {}) {
    CHAR16 name[16];
    BootVariableName(number, name);
    ASSERT_EQ(SetVariable(name, host::BootBoard::LoadOption(1, description, path, optional)), EFI_SUCCESS);
  }
  bool Stored(UINT16 number) {
    CHAR16 name[16];
    BootVariableName(number, name);
    return GetVariable(name).has_value();
  }
  // A missing BootOrder reads as an empty list, so the comparison fails cleanly instead of
  // throwing.
  std::vector<UINT16> Order() { return AsUint16(GetVariable(u"BootOrder").value_or(std::vector<UINT8>{})); }
};

TEST_F(LoaderFixUpTest, TheBootManagersCopyOfAnOperatingSystemsOptionGoes) {
  struct Case {
    const char *name;
    std::vector<UINT8> theirs;  // optional data of the operating system's option
    std::vector<UINT8> mine;    // and of the boot manager's
    bool deleted;
  };
  // Deletion takes two things: the second option is tagged, and the first starts the same file as
  // an ordinary option. Arguments on the first do not matter, except those of the firmware
  // updater.
  const Case cases[] = {
      {"a plain copy", {}, kMine, true},
      {"a plain copy, theirs with arguments", {'-', 'v'}, kMine, true},
      {"theirs the firmware updater: no copy", FwUpdate(), kMine, false},
      {"mine untagged: two options of the operating system", {}, {}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Store(1, u"ubuntu", ShortForm(u"\\EFI\\ubuntu\\shimx64.efi"), c.theirs);
    // The same file in other case, which on FAT is still the same file.
    Store(2, u"ubuntu", ShortForm(u"\\efi\\ubuntu\\SHIMX64.efi"), c.mine);
    Store(3, u"other", ShortForm(u"\\EFI\\fedora\\shim.efi"));
    // The copy comes first in the order, so its removal must close the gap at the front: {2, 1, 3}
    // becomes {1, 3}.
    ASSERT_EQ(SetVariable(u"BootOrder", Le16({2, 1, 3})), EFI_SUCCESS);
    // UefiDevOrder: one group with the copy enabled and disabled, and another option.
    const std::vector<UINT8> devOrder = {0x16, 0, 0, 0, 14, 0, 2, 0, 0, 0, 2, 0, 0, 0xFF, 3, 0, 0, 0};
    ASSERT_EQ(SetVariable(u"UefiDevOrder", devOrder, 7, &kFixedBootOrderGuid), EFI_SUCCESS);
    ASSERT_EQ(FixUpLoaderOptions(), EFI_SUCCESS);
    EXPECT_EQ(Stored(2), !c.deleted);
    EXPECT_EQ(Order(), c.deleted ? (std::vector<UINT16>{1, 3}) : (std::vector<UINT16>{2, 1, 3}));
    // In UefiDevOrder the copy is replaced and not removed: both entries of option 2 now name
    // option 1, each with its flag as it was. The size therefore stays the same, and option 3 is
    // untouched.
    const std::vector<UINT8> expected = c.deleted ? std::vector<UINT8>{0x16, 0, 0, 0, 14, 0, 1, 0, 0, 0, 1, 0, 0, 0xFF, 3, 0, 0, 0} : devOrder;
    EXPECT_EQ(GetVariable(u"UefiDevOrder", nullptr, &kFixedBootOrderGuid), expected);
  }
}

TEST_F(LoaderFixUpTest, OptionsForPartitionsThatAreGone) {
  struct Case {
    const char *name;
    std::vector<UINT8> hd;
    std::vector<UINT8> optional;
    bool kept;
  };
  // An option goes only if it is tagged, its partition is a GPT one, and that partition is absent.
  // The last case shows that the file is not asked for: no \EFI\x.efi was put on the ESP, yet the
  // option stays because its partition is there.
  const Case cases[] = {
      {"mine, on a GPT partition that is gone", Gone(MBR_TYPE_EFI_PARTITION_TABLE_HEADER), kMine, false},
      {"mine, on an MBR partition that is gone: a signature may come back", Gone(MBR_TYPE_PCAT), kMine, true},
      {"the operating system's, on a GPT partition that is gone", Gone(MBR_TYPE_EFI_PARTITION_TABLE_HEADER), {}, true},
      {"mine, on the partition that is there", EspHardDrive(), kMine, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Store(4, u"x", ShortForm(u"\\EFI\\x.efi", c.hd), c.optional);
    // This path has no hard drive node, so the rule cannot apply to it; it shows that the rest of
    // the order survives.
    Store(5, u"y", host::DevicePathBuilder().PciRoot(0).Pci(2, 0).Build());
    ASSERT_EQ(SetVariable(u"BootOrder", Le16({4, 5})), EFI_SUCCESS);
    ASSERT_EQ(FixUpLoaderOptions(), EFI_SUCCESS);
    EXPECT_EQ(Stored(4), c.kept);
    EXPECT_EQ(Order(), c.kept ? (std::vector<UINT16>{4, 5}) : (std::vector<UINT16>{5}));
  }
}

// Options 2 and 5 are tagged and repeat the files of 1 and 3, and 6 is tagged on a missing GPT
// partition, so these three go. Option 4 is tagged but repeats no one, and 7 repeats 3 without a
// tag, so both stay.
TEST_F(LoaderFixUpTest, EveryCopyOfAnOperatingSystemsOptionGoesAmongManyOnOneDisk) {
  Store(1, u"a", ShortForm(u"\\EFI\\a.efi"));
  Store(2, u"a, mine", ShortForm(u"\\EFI\\A.EFI"), kMine);
  Store(3, u"b", ShortForm(u"\\EFI\\b.efi"));
  Store(4, u"c, mine", ShortForm(u"\\EFI\\c.efi"), kMine);
  Store(5, u"b, mine", ShortForm(u"\\EFI\\b.efi"), kMine);
  Store(6, u"gone, mine", ShortForm(u"\\EFI\\x.efi", Gone(MBR_TYPE_EFI_PARTITION_TABLE_HEADER)), kMine);
  Store(7, u"b again", ShortForm(u"\\EFI\\b.efi"));
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({1, 2, 3, 4, 5, 6, 7})), EFI_SUCCESS);
  ASSERT_EQ(FixUpLoaderOptions(), EFI_SUCCESS);
  for (const UINT16 kept : {1, 3, 4, 7}) EXPECT_TRUE(Stored(kept)) << kept;
  for (const UINT16 gone : {2, 5, 6}) EXPECT_FALSE(Stored(gone)) << gone;
  EXPECT_EQ(Order(), (std::vector<UINT16>{1, 3, 4, 7}));
}

// Option 2 names the same file as option 3 and is tagged, so it would count as a copy if 3 were
// still there. It stays only because the GRUB entry behind the shim is dropped before copies are
// looked for; swapping those two steps would delete both.
TEST_F(LoaderFixUpTest, AShimFirstDropsTheGrubOfItsPartitionBehindIt) {
  Store(1, u"ubuntu", ShortForm(u"\\EFI\\ubuntu\\shimx64.efi"));
  Store(2, u"ubuntu grub, mine", ShortForm(u"\\EFI\\ubuntu\\grubx64.efi"), kMine);
  Store(3, u"ubuntu grub", ShortForm(u"\\EFI\\ubuntu\\grubx64.efi"));
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({1, 2, 3})), EFI_SUCCESS);
  ASSERT_EQ(FixUpLoaderOptions(), EFI_SUCCESS);
  EXPECT_TRUE(Stored(2)) << "the boot manager's own option is no operating system's GRUB entry";
  EXPECT_FALSE(Stored(3)) << "the GRUB entry behind the shim goes";
  EXPECT_EQ(Order(), (std::vector<UINT16>{1, 2}));
}

TEST_F(LoaderFixUpTest, AGrubFirstBecomesItsShimWithItsLengthsMadeAnew) {
  // Arguments that must come through the rewriting unchanged, behind the new description and path.
  const std::vector<UINT8> optional = {'q', 'u', 'i', 'e', 't'};
  Store(7, u"grub", ShortForm(u"\\EFI\\ubuntu\\grubx64.efi"), optional);
  Store(8, u"other", ShortForm(u"\\EFI\\fedora\\shim.efi"));
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({7, 8})), EFI_SUCCESS);
  ASSERT_EQ(FixUpLoaderOptions(), EFI_SUCCESS);
  // The option keeps its number while its content is replaced. The description grows from "grub"
  // to "ubuntu", two characters or four bytes, so all that follows it in the body moves by that
  // much.
  const std::vector<UINT8> body = GetVariable(u"Boot0007").value();
  // The shim's path is a character longer: the File node and the list length follow it.
  EXPECT_EQ(body, host::BootBoard::LoadOption(1, u"ubuntu", ShortForm(u"\\EFI\\ubuntu\\shimx64.efi"), optional));
  EXPECT_NE(IsValidLoadOption(body.data(), body.size()), FALSE);
  EXPECT_EQ(Order(), (std::vector<UINT16>{7, 8}));

  // Without the shim on the partition, nothing changes.
  SetUp();
  // The ESP still holds the ubuntu shim from SetUp. It must not be taken for this GRUB, which has
  // no shim in its own directory.
  board->Esp()->AddFile(u"\\EFI\\debian\\grubx64.efi", host::pe::BuildHostProgramPe(""));
  Store(7, u"grub", ShortForm(u"\\EFI\\debian\\grubx64.efi"));
  Store(8, u"other", ShortForm(u"\\EFI\\fedora\\shim.efi"));
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({7, 8})), EFI_SUCCESS);
  ASSERT_EQ(FixUpLoaderOptions(), EFI_SUCCESS);
  // The body is compared byte for byte, description included, so even a rewrite to the same path
  // under a new name would fail.
  EXPECT_EQ(GetVariable(u"Boot0007"), host::BootBoard::LoadOption(1, u"grub", ShortForm(u"\\EFI\\debian\\grubx64.efi")));
}

TEST_F(LoaderFixUpTest, OnResumeFromS4WindowsBootsFirst) {
  board->Esp()->AddFile(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", host::pe::BuildHostProgramPe(""));
  // 0x05 is the boot mode for a resume from S4. The ordinary mode runs first as the control, with
  // the same three options.
  for (UINT32 mode : {UINT32{BOOT_WITH_FULL_CONFIGURATION}, UINT32{0x05}}) {
    SCOPED_TRACE(mode);
    // Storing everything again undoes what the pass before changed, so both modes start from the
    // order {1, 2, 3} on one board.
    Store(1, u"ubuntu", ShortForm(u"\\EFI\\ubuntu\\shimx64.efi"));
    Store(2, u"fedora", ShortForm(u"\\EFI\\fedora\\shim.efi"));
    Store(3, u"Windows Boot Manager", ShortForm(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
    ASSERT_EQ(SetVariable(u"BootOrder", Le16({1, 2, 3})), EFI_SUCCESS);
    State().bootMode = mode;
    ASSERT_EQ(FixUpLoaderOptions(), EFI_SUCCESS);
    // Windows and the first option trade places: {1, 2, 3} becomes {3, 2, 1}. Moving Windows to
    // the front and shifting the others would give {3, 1, 2}.
    EXPECT_EQ(Order(), mode == 0x05 ? (std::vector<UINT16>{3, 2, 1}) : (std::vector<UINT16>{1, 2, 3}));
  }
}

TEST_F(LoaderFixUpTest, BodiesThatDoNotHoldTogetherAreDeletedAndOrderEntriesWithoutOneDropped) {
  Store(1, u"ubuntu", ShortForm(u"\\EFI\\ubuntu\\shimx64.efi"));
  // The body promises a path list of 0x40 bytes but ends after 8 bytes in all, with a description
  // that has no terminator.
  ASSERT_EQ(SetVariable(u"Boot0002", {1, 0, 0, 0, 0x40, 0, 'A', 0}), EFI_SUCCESS);
  Store(5, u"mine", ShortForm(u"\\EFI\\x.efi", Gone(MBR_TYPE_EFI_PARTITION_TABLE_HEADER)), kMine);
  // Three entries leave the order for three reasons: 2 has a malformed body, 3 was never stored,
  // and 5 is tagged and on a GPT partition that is gone.
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({1, 2, 3, 5})), EFI_SUCCESS);
  ASSERT_EQ(FixUpLoaderOptions(), EFI_SUCCESS);
  EXPECT_FALSE(Stored(2));
  EXPECT_EQ(Order(), (std::vector<UINT16>{1}));
}

TEST_F(LoaderFixUpTest, AMaskedOptionIsJudgedByTheRealPathBehindTheMask) {
  // The masking nodes stand before the complete real path. Compared from its first byte, this path
  // would match nothing, and the tagged copy would stay; the step has to skip the mask to see that
  // option 2 starts the same file as option 1.
  std::vector<UINT8> masked(kMaskingDevicePath, kMaskingDevicePath + kMaskingDevicePathSize);
  const std::vector<UINT8> real = ShortForm(u"\\EFI\\ubuntu\\shimx64.efi");
  masked.insert(masked.end(), real.begin(), real.end());
  Store(1, u"ubuntu", real);
  Store(2, u"ubuntu, mine and masked", masked, kMine);
  ASSERT_EQ(SetVariable(u"BootOrder", Le16({1, 2})), EFI_SUCCESS);
  ASSERT_EQ(FixUpLoaderOptions(), EFI_SUCCESS);
  EXPECT_FALSE(Stored(2));
  EXPECT_EQ(Order(), (std::vector<UINT16>{1}));
}

}  // namespace
}  // namespace boot
