// dmidecode reads what the store publishes: the entry points and the table after additions,
// removals, replacements and string updates, dumped in dmidecode's binary form.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "host/smbios/smbios_dump.h"
#include "host/testing/tool_runner.h"
#include "lib/uefi_lib.h"
#include "smbios/tests/smbios_fixture.h"

namespace smbios::testing {
namespace {

class DmidecodeTest : public SmbiosTest {
 protected:
  void SetUp() override {
    if (host::testing::Shell("command -v dmidecode").empty()) GTEST_SKIP() << "dmidecode is not installed (scripts/setup.sh installs it)";
    SmbiosTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("smbios_dmidecode_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    SmbiosTest::TearDown();
  }
  // dmidecode's reading of the dump of one entry point, warnings included.
  std::string Decode(const void *entryPoint, UINTN size, const char *file) {
    const std::vector<UINT8> table = TableBytes(S());
    std::vector<UINT8> dump = host::DmidecodeDump({static_cast<const UINT8 *>(entryPoint), size}, table);
    return DecodeBytes(dump, file);
  }
  std::string DecodeBytes(const std::vector<UINT8> &dump, const char *file) {
    const std::filesystem::path path = dir_ / file;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(dump.data()), static_cast<std::streamsize>(dump.size()));
    return host::testing::Shell("dmidecode --from-dump " + path.string() + " 2>&1");
  }
  // Every record decoded once, nothing dmidecode finds wrong.
  void ExpectClean(const std::string &out) {
    for (const char *complaint : {"<BAD INDEX>", "Wrong DMI", "Invalid entry length", "checksum", "No SMBIOS nor DMI", "<OUT OF SPEC>", "Truncated"})
      EXPECT_EQ(out.find(complaint), std::string::npos) << complaint << " in:\n" << out;
    for (const RecordInfo &record : Records(S())) {
      char line[64];
      std::snprintf(line, sizeof line, "Handle 0x%04X, DMI type %u, %u bytes", record.handle, record.type, record.length);
      EXPECT_NE(out.find(line), std::string::npos) << line << " not in:\n" << out;
    }
  }
  std::filesystem::path dir_;
};

TEST_F(DmidecodeTest, ReadsTheTableAfterEveryKindOfChange) {
  MakeBoardStore();
  InitProtocols(S());
  // A memory device as the chip maker's driver adds it, through EfiSmbios.
  std::vector<UINT8> memory = MakeRecord(17, std::vector<UINT8>(0x28 - 4, 0), {"DIMMA1", "P0 CHANNEL A", "Samsung", "1A2B3C4D", "M393A4K40EB3"});
  memory[0x04] = 0x0D;  // array handle
  memory[0x06] = 0xFE;  // no error information
  memory[0x07] = 0xFF;
  memory[0x08] = 72;    // total width
  memory[0x0A] = 64;
  memory[0x0C] = 0xFF;  // 32 GiB: in the extended size
  memory[0x0D] = 0x7F;
  memory[0x0E] = 0x09;  // DIMM
  memory[0x10] = 1, memory[0x11] = 2, memory[0x12] = 0x1A;  // DDR4
  memory[0x17] = 3, memory[0x18] = 4, memory[0x1A] = 5;
  memory[0x1C] = 0x00, memory[0x1D] = 0x80, memory[0x1E] = 0x00, memory[0x1F] = 0x00;  // 32768 MiB
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  ASSERT_EQ(S().smbiosProtocol.Add(&S().smbiosProtocol, image_, &handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(memory.data())), EFI_SUCCESS);
  // The BMC's record and more OEM strings through QelSmbios; a slot placed by position.
  std::vector<UINT8> ipmi = MakeRecord(38, {0x01, 0x20, 0x20, 0xFF, 0xA3, 0x0C, 0, 0, 0, 0, 0, 0, 0x00, 0x00}, {});
  ASSERT_EQ(S().qelSmbios.AddRecord(ipmi.data(), UINT16(ipmi.size())), EFI_SUCCESS);
  std::vector<UINT8> oem = MakeRecord(11, {3}, {"First", "Second", "Third"});
  ASSERT_EQ(S().qelSmbios.AddRecordWithHandle(0x40, oem.data(), UINT16(oem.size())), EFI_SUCCESS);
  std::vector<UINT8> slot = MakeRecord(9, std::vector<UINT8>(0x11 - 4, 0), {"M2_1"});
  slot[0x04] = 1, slot[0x05] = 0xA5, slot[0x06] = 0x0A, slot[0x07] = 3, slot[0x08] = 3;
  ASSERT_EQ(S().qelSmbios.InsertRecordAt(kAutomaticHandle, slot.data(), UINT16(slot.size()), 9), EFI_SUCCESS);
  // Gone: the boot information; replaced: the OEM strings of the template; new texts.
  ASSERT_EQ(S().smbiosProtocol.Remove(&S().smbiosProtocol, 14), EFI_SUCCESS);
  std::vector<UINT8> oem2 = MakeRecord(11, {1}, {"Replaced OEM string"});
  ASSERT_EQ(S().qelSmbios.ReplaceRecord(12, oem2.data(), UINT16(oem2.size())), EFI_SUCCESS);
  EFI_SMBIOS_HANDLE system = 1;
  UINTN number = 2;
  char product[] = "HX-1100 Storage Edition";
  ASSERT_EQ(S().smbiosProtocol.UpdateString(&S().smbiosProtocol, &system, &number, product), EFI_SUCCESS);
  number = 4;
  char blank[] = "";
  ASSERT_EQ(S().smbiosProtocol.UpdateString(&S().smbiosProtocol, &system, &number, blank), EFI_SUCCESS);
  ExpectConsistent();

  const std::string v3 = Decode(S().entryPoint3, sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT), "smbios3.bin");
  ExpectClean(v3);
  EXPECT_NE(v3.find("SMBIOS 3.6.0 present."), std::string::npos) << v3;
  for (const char *shown : {"Product Name: HX-1100 Storage Edition", "Serial Number: Not Specified", "String 3: Third", "String 1: Replaced OEM string",
                            "Locator: DIMMA1", "Size: 32 GB", "Designation: M2_1", "Base Address: 0x0000000000000CA2 (I/O)"})
    EXPECT_NE(v3.find(shown), std::string::npos) << shown << " not in:\n" << v3;
  EXPECT_EQ(v3.find("System Boot Information"), std::string::npos);

  const std::string v2 = Decode(S().entryPoint2, sizeof(SMBIOS_TABLE_ENTRY_POINT), "smbios2.bin");
  ExpectClean(v2);
  const TableSummary summary = [&] {
    TableSummary t;
    SummarizeTable(S().store.Area(), &t);
    return t;
  }();
  EXPECT_NE(v2.find(std::to_string(summary.count) + " structures occupying " + std::to_string(summary.length) + " bytes."), std::string::npos) << v2;
}

TEST_F(DmidecodeTest, ATableOfOnlyTheEndRecordAndADamagedEntryPoint) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);  // no template anywhere
  const std::string v2 = Decode(S().entryPoint2, sizeof(SMBIOS_TABLE_ENTRY_POINT), "bare2.bin");
  ExpectClean(v2);
  EXPECT_NE(v2.find("1 structures occupying 6 bytes."), std::string::npos) << v2;
  // The check has teeth: one changed byte of the entry point, and dmidecode refuses it.
  std::vector<UINT8> dump = host::DmidecodeDump({reinterpret_cast<const UINT8 *>(S().entryPoint3), 24}, TableBytes(S()));
  dump[0x0A] ^= 1;
  const std::string damaged = DecodeBytes(dump, "damaged3.bin");
  EXPECT_EQ(damaged.find("End Of Table"), std::string::npos) << damaged;
}

}  // namespace
}  // namespace smbios::testing
