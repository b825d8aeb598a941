// SataPortInfoDxe: the drive text (model and decimal size), the controller rows, and the page on
// the board, rebuilt at every setup entry; hdparm reads each listed disk's IDENTIFY as the page
// does.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "host/testing/tool_runner.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "storage/sata_port_info/sata_port_info.h"
#include "storage/security_erase/security_erase.h"
#include "storage/tests/page_fixture.h"
#include "uefi/board_variables.h"
#include "uefi/protocol/hii_config.h"

namespace storage::testing {
namespace {

// Checks the SATA port page at three levels: the text made from a disk's IDENTIFY data, the choice
// of a controller row by PCI ids and device path, and the finished page on the simulated board.
// The board tests boot, run the driver's entry, and then signal a setup entry, because the port
// lines are built at that signal and not by the entry itself. The last test hands the same
// IDENTIFY data to hdparm and compares its reading with the page.
constexpr char kPage[] = "SATA Configuration";

// Builds a 512-byte IDENTIFY block by chained calls. Words that are not set stay zero, so a case
// names just the words its result depends on.
struct IdentifyWords {
  std::vector<UINT8> bytes = std::vector<UINT8>(512, 0);
  IdentifyWords &Word(size_t w, UINT16 v) {
    // Words are stored low byte first, whatever the byte order of the host.
    bytes[2 * w] = static_cast<UINT8>(v);
    bytes[2 * w + 1] = static_cast<UINT8>(v >> 8);
    return *this;
  }
  IdentifyWords &Model(const std::string &model) {
    std::string padded = model;
    // The model field is a fixed 40 characters filled up with spaces; a longer name is cut to fit.
    padded.resize(40, ' ');
    // ATA strings keep the first character of each pair in the high byte of the word. "BIG DISK"
    // therefore gives word 27 the value 0x4249, stored as 'I' and then 'B'.
    for (size_t i = 0; i < 20; ++i) Word(27 + i, static_cast<UINT16>(static_cast<UINT8>(padded[2 * i]) << 8 | static_cast<UINT8>(padded[2 * i + 1])));
    return *this;
  }
  IdentifyWords &Sectors48(UINT64 n) {
    // Bit 10 announces 48-bit addressing and bit 14 marks the word as valid. Without them the
    // count in words 100 to 103 would not apply.
    Word(83, 0x4400);
    // The lowest 16 bits go to word 100 and the highest to word 103.
    for (int i = 0; i < 4; ++i) Word(100 + i, static_cast<UINT16>(n >> (16 * i)));
    return *this;
  }
};

// A null text gives an empty string. The cast drops the high byte, so this suits ASCII text only.
std::string Narrow(const CHAR16 *text) {
  std::string out;
  for (size_t i = 0; text != nullptr && text[i] != 0; ++i) out.push_back(static_cast<char>(text[i]));
  return out;
}

// The page keeps the padding of the model field, so expected texts need the same 40 columns before
// the size.
std::string Padded(const std::string &model) {
  std::string padded = model;
  padded.resize(40, ' ');
  return padded;
}

class SataPortInfoTest : public PageBoardTest {
 protected:
  // Stands for the operator entering setup: the protocol is put on a new handle, which notifies
  // whoever registered for it, and is taken off at once so that the next call can signal again.
  void EnterSetup() {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kQelSetupEnterGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
    gBS->UninstallProtocolInterface(handle, &kQelSetupEnterGuid, nullptr);
  }
};

struct DriveTextCase {
  const char *what;
  IdentifyWords identify;
  std::string expected;
};

// The size is cut to a tenth of a decimal gigabyte, not rounded: 1,099,999,744 bytes is still
// 1.0GB.
TEST_F(SataPortInfoTest, DriveTextsGiveTheModelAndADecimalSize) {
  Boot();
  // Worked sizes: 1953525168 sectors of 512 bytes are 1,000,204,886,016 bytes, shown as 1000.2GB.
  // Word 61 = 0x0020 is the high half of a 28-bit count, so 0x200000 sectors or 1,073,741,824
  // bytes. Word 117 counts 16-bit words, so 2048 means 4096-byte sectors. The largest count times
  // 512 passes 64 bits and must still come out right.
  const DriveTextCase cases[] = {
      {"1,000,204,886,016 bytes", IdentifyWords().Model("BIG DISK").Sectors48(1953525168), Padded("BIG DISK") + " (1000.2GB)"},
      {"1,530,000,384 bytes: the tenth is decimal", IdentifyWords().Model("SMALL").Sectors48(2988282), Padded("SMALL") + " (1.5GB)"},
      {"just under a tenth", IdentifyWords().Model("A").Sectors48((1000000000ull + 99999744ull) / 512), Padded("A") + " (1.0GB)"},
      {"28-bit addressing: words 60-61", IdentifyWords().Model("OLD").Word(60, 0x0000).Word(61, 0x0020), Padded("OLD") + " (1.0GB)"},
      {"4096-byte sectors", IdentifyWords().Model("AF").Sectors48(244190646).Word(106, 0x5000).Word(117, 2048), Padded("AF") + " (1000.2GB)"},
      {"the largest count does not overflow", IdentifyWords().Model("HUGE").Sectors48(~0ull), Padded("HUGE") + " (9444732965739.2GB)"},
      {"a packet device", IdentifyWords().Model("DVD").Word(0, 0x85C0), Padded("DVD") + " ATAPI"},
  };
  for (const DriveTextCase &c : cases) {
    PoolPtr<CHAR16> text(FormatDriveText(c.identify.bytes.data()));
    ASSERT_TRUE(text) << c.what;
    EXPECT_EQ(Narrow(text.Get()), c.expected) << c.what;
  }
}

TEST(SataControllerRows, TheFirstMatchingRowWinsOnThePathsStart) {
  struct Case {
    UINT16 vendor, device;
    const CHAR16 *path;
    // The index of the expected row; kControllerNameRows, one past the last index, means that none
    // fits.
    UINTN row;
  };
  // A row's path has to be the beginning of the controller's path. Adding a Sata node still gives
  // row 6, while stopping after Pci(0x8,0x2) gives no row. Device 0x43BD appears under two paths,
  // so the ids alone cannot choose between rows 1 and 5.
  const Case cases[] = {
      {0x1022, 0x7901, u"PciRoot(0x0)/Pci(0x8,0x2)/Pci(0x0,0x0)", 6},
      {0x1022, 0x7901, u"PciRoot(0x0)/Pci(0x8,0x2)/Pci(0x0,0x0)/Sata(0x0,0xFFFF,0x0)", 6},  // a further node
      {0x1022, 0x7904, u"PciRoot(0x0)/Pci(0x8,0x2)/Pci(0x0,0x1)", 9},
      {0x1022, 0x43BD, u"PciRoot(0x0)/Pci(0x2,0x1)/Pci(0x0,0x0)/Pci(0xD,0x0)/Pci(0x0,0x0)", 1},
      {0x1022, 0x43BD, u"PciRoot(0x0)/Pci(0x2,0x1)/Pci(0x0,0x1)", 5},
      {0x1022, 0x7901, u"PciRoot(0x0)/Pci(0x8,0x2)", kControllerNameRows},  // shorter than the row
      {0x8086, 0x7901, u"PciRoot(0x0)/Pci(0x8,0x2)/Pci(0x0,0x0)", kControllerNameRows},
  };
  for (const Case &c : cases) EXPECT_EQ(MatchControllerRow(c.vendor, c.device, c.path), c.row) << std::hex << c.device;
  // Wildcards, and the first of two matching rows.
  const ControllerNameRow rows[] = {{0xFFFF, 0x1234, u"PciRoot(0x1)", u"any vendor", 4}, {0x1022, 0xFFFF, u"PciRoot(0x1)", u"any device", 4}};
  // Vendor 0x9999 fits row 0 only through its 0xFFFF vendor, and row 1 asks for 0x1022.
  EXPECT_EQ(MatchControllerRow(rows, 0x9999, 0x1234, u"PciRoot(0x1)/Pci(0x0,0x0)"), 0u);
  // Both rows fit these ids, and the lower index is returned.
  EXPECT_EQ(MatchControllerRow(rows, 0x1022, 0x1234, u"PciRoot(0x1)/Pci(0x0,0x0)"), 0u);
  // Device 0x5555 rules out row 0, and row 1 takes any device. A path equal to the row's path
  // counts as a match too.
  EXPECT_EQ(MatchControllerRow(rows, 0x1022, 0x5555, u"PciRoot(0x1)"), 1u);
  // A null path fits no row, so the result is the row count, 2.
  EXPECT_EQ(MatchControllerRow(rows, 0x1022, 0x5555, nullptr), 2u);
}

TEST_F(SataPortInfoTest, ThePageListsPortsZeroToThreeOfTheBoardsController) {
  // With the board's own disk on port 0, five more reach port 5, so there are disks beyond the
  // last port the page lists.
  options.extraDisks = {FW_SOURCE_DIR "/storage/tests", FW_SOURCE_DIR "/storage/tests", FW_SOURCE_DIR "/storage/tests",
                        FW_SOURCE_DIR "/storage/tests", FW_SOURCE_DIR "/storage/tests"};
  Boot();
  ASSERT_EQ(SataPortInfoEntry(image, platform->SystemTable()), EFI_SUCCESS);
  EXPECT_FALSE(Has(Page(kPage), "SOC AHCI0:")) << "the lines come with the first setup entry";
  EnterSetup();
  const auto page = Page(kPage);
  const std::string text = Joined(page);
  EXPECT_TRUE(Has(page, "SATA Mode [0x1]                    <AHCI Mode>  (AHCI Mode | RAID Mode)")) << text;
  EXPECT_TRUE(Has(page, "SOC AHCI0:")) << text;
  // The text ends at the opening bracket, which leaves the size out of this check.
  EXPECT_TRUE(Has(page, "Port0:                             " + Padded("Micron 5300 MTFDDAK480TDS") + " (")) << text;
  EXPECT_TRUE(Has(page, "Port3:                             " + Padded("Extra SATA disk 3"))) << text;
  EXPECT_FALSE(Has(page, "Port4:")) << "ports 0 to 3 only";
  EXPECT_FALSE(Has(page, "Extra SATA disk 4")) << text;
}

TEST_F(SataPortInfoTest, EnteringSetupAgainRebuildsTheLines) {
  options.extraDisks = {FW_SOURCE_DIR "/storage/tests"};
  Boot();
  ASSERT_EQ(SataPortInfoEntry(image, platform->SystemTable()), EFI_SUCCESS);
  EnterSetup();
  ASSERT_TRUE(Has(Page(kPage), "Extra SATA disk 1"));
  // The extra disk goes away (its disk information with it).
  EFI_HANDLE disk = board->Sata()->Disk(1).Handle();
  void *info = nullptr;
  // Uninstalling needs the exact interface pointer that is installed, so it is fetched first.
  ASSERT_EQ(gBS->HandleProtocol(disk, &kEfiDiskInfoProtocolGuid, &info), EFI_SUCCESS);
  // The disk's handle stays; without its disk information the port counts as empty at the next
  // setup entry.
  ASSERT_EQ(gBS->UninstallProtocolInterface(disk, &kEfiDiskInfoProtocolGuid, info), EFI_SUCCESS);
  EnterSetup();
  const auto page = Page(kPage);
  EXPECT_FALSE(Has(page, "Extra SATA disk 1")) << Joined(page);
  EXPECT_TRUE(Has(page, "Port1:                             Not Present")) << Joined(page);
  size_t controllers = 0;
  for (const std::string &line : page) controllers += line.find("SOC AHCI0:") != std::string::npos;
  EXPECT_EQ(controllers, 1u) << "the old lines are replaced, not added to";
}

TEST_F(SataPortInfoTest, TheSataModeIsSetupByte202AndAsksForAReset) {
  Boot();
  ASSERT_EQ(SataPortInfoEntry(image, platform->SystemTable()), EFI_SUCCESS);
  bool reset = false;
  // The answer is given by its label, and the stored value is the option's number, 1.
  ASSERT_EQ(Answer(kPage, "SATA Mode", "RAID Mode", &reset), EFI_SUCCESS);
  EXPECT_TRUE(reset);
  EXPECT_EQ(SetupBytes()[kSetupSataMode], 1);
  // Changing one question must leave the rest of the shared Setup variable at its full length.
  EXPECT_EQ(SetupBytes().size(), kSetupVariableSize);
  // A refused value must also leave the stored byte as it was, which the next line confirms.
  EXPECT_EQ(Answer(kPage, "SATA Mode", "7"), EFI_INVALID_PARAMETER) << "not one of its options";
  EXPECT_EQ(SetupBytes()[kSetupSataMode], 1);
}

TEST_F(SataPortInfoTest, OnlyTheChangingActionIsTaken) {
  // A start value that no action request uses shows that the callback really writes NONE.
  EFI_BROWSER_ACTION_REQUEST request = 99;
  EXPECT_EQ(SataInfoCallback(nullptr, EFI_BROWSER_ACTION_CHANGING, 1, 0, nullptr, &request), EFI_SUCCESS);
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_NONE);
  // The request pointer is null here, so an action that is not taken has to return before writing
  // through it.
  EXPECT_EQ(SataInfoCallback(nullptr, EFI_BROWSER_ACTION_CHANGED, 1, 0, nullptr, nullptr), EFI_UNSUPPORTED);
}

// hdparm reads the IDENTIFY data of the disk the page lists: model, serial, capacity and the
// security state the drive-security page shows.
TEST_F(SataPortInfoTest, HdparmReadsTheListedDisksAsThePageShowsThem) {
  if (host::testing::RunTool("hdparm -V >/dev/null 2>&1").exitCode != 0) GTEST_SKIP() << "hdparm is not installed";
  for (bool password : {false, true}) {
    // The board is made before Boot() so that the password is already on the drive at power-on.
    board = std::make_unique<host::BootBoard>(options);
    if (password) board->Drive(0).PresetUserPassword("secret");
    Boot();
    // Two images, each with its own package list.
    ASSERT_EQ(SecurityEraseEntry(platform->CreateTestImage("SecurityErase"), platform->SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(SataPortInfoEntry(image, platform->SystemTable()), EFI_SUCCESS);
    EnterSetup();
    const std::vector<UINT8> identify = board->Sata()->Driver()->Identify(0);
    ASSERT_EQ(identify.size(), 512u);
    const std::string file = ::testing::TempDir() + "identify.txt";
    {
      std::ofstream out(file);
      for (size_t w = 0; w < 256; ++w) {
        char word[8];
        // Writes the 256 words as four hex digits, eight to a line, for hdparm to read. The shift
        // binds tighter than the OR, so bytes 0x49 and 0x42 print as 4249.
        std::snprintf(word, sizeof(word), "%04x%c", identify[2 * w] | identify[2 * w + 1] << 8, w % 8 == 7 ? '\n' : ' ');
        out << word;
      }
    }
    const std::string report = host::testing::Shell("hdparm --Istdin < " + file + " 2>&1");
    EXPECT_NE(report.find("Model Number:       Micron 5300 MTFDDAK480TDS"), std::string::npos) << report;
    EXPECT_NE(report.find("Serial Number:      MSA2251023E5"), std::string::npos) << report;
    // Capacity: hdparm's "device size with M = 1000*1000: N MBytes (G GB)" against the page.
    const size_t at = report.find("device size with M = 1000*1000:");
    ASSERT_NE(at, std::string::npos) << report;
    unsigned long long megabytes = 0;
    ASSERT_EQ(std::sscanf(report.c_str() + at, "device size with M = 1000*1000: %llu MBytes", &megabytes), 1);
    char expected[32];
    // Cuts the same way as the page does: 480103 MBytes would become 480 and 103 / 100 = 1, that
    // is (480.1GB).
    std::snprintf(expected, sizeof(expected), "(%llu.%lluGB)", megabytes / 1000, (megabytes % 1000) / 100);
    EXPECT_TRUE(Has(Page(kPage), expected)) << expected << "\n" << Joined(Page(kPage));
    // hdparm prints the word for a disk without a password too, with "not" before it, so both
    // forms are looked for.
    const bool enabled = report.find("\t\tenabled") != std::string::npos && report.find("not\tenabled") == std::string::npos;
    EXPECT_EQ(enabled, password) << report;
    const bool installed = Has(Page("HavroxSecEFrom"), "HDD User Pwd Status                INSTALLED");
    EXPECT_EQ(installed, enabled) << "the drive-security page agrees with hdparm";
  }
}

}  // namespace
}  // namespace storage::testing
