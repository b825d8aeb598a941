// The memory-device records: what the builder makes of each entry by the store's version, the
// texts it words, the makers it names, and entries that cannot be trusted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/smbios/amd_mem_smbios.h"
#include "smbios/memory_smbios.h"
#include "smbios/records.h"
#include "smbios/tests/smbios_fixture.h"
#include "uefi/protocol/amd_mem_smbios.h"

namespace smbios::testing {
namespace {

// An EfiSmbios that keeps what it is given, at a version a test chooses.
struct CapturingSmbios {
  EFI_SMBIOS_PROTOCOL protocol;
  std::vector<std::vector<UINT8>> records;
  EFI_STATUS answer = EFI_SUCCESS;
};
CapturingSmbios *gCapture = nullptr;

EFI_STATUS EFIAPI CaptureAdd(const EFI_SMBIOS_PROTOCOL *, EFI_HANDLE, EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TABLE_HEADER *record) {
  if (EFI_ERROR(gCapture->answer)) return gCapture->answer;
  // The builder's buffer: its formatted part, then at most 149 bytes of strings.
  const auto *bytes = reinterpret_cast<const UINT8 *>(record);
  const UINTN size = RecordSize({bytes, UINTN(record->Length) + 149});
  EXPECT_NE(size, 0u);
  gCapture->records.emplace_back(bytes, bytes + size);
  *handle = UINT16(0x40 + gCapture->records.size());
  return EFI_SUCCESS;
}

class MemoryRecords : public SmbiosTest {
 protected:
  void SetUp() override {
    SmbiosTest::SetUp();
    capture.protocol = {CaptureAdd, nullptr, nullptr, nullptr, 3, 6};
    gCapture = &capture;
  }
  void TearDown() override {
    gCapture = nullptr;
    SmbiosTest::TearDown();
  }
  // The record for one position, or an empty vector when none was added.
  std::vector<UINT8> Build(const std::vector<UINT8> &data, UINT8 socket, UINT8 channel, UINT8 slot, EFI_STATUS *status = nullptr) {
    capture.records.clear();
    UINT16 handle = 0;
    const EFI_STATUS s = AddSmbiosType17(&capture.protocol, data.data(), socket, channel, slot, 0x000D, &handle);
    if (status != nullptr) *status = s;
    if (capture.records.empty()) return {};
    EXPECT_EQ(handle, 0x41);
    return capture.records.back();
  }
  static std::string String(const std::vector<UINT8> &record, UINTN n) {
    UINTN offset = 0, length = 0;
    if (GoToString(record, n, &offset, &length) != EFI_SUCCESS) return "<none>";
    return std::string(reinterpret_cast<const char *>(record.data() + offset), length);
  }
  static UINT16 U16(const std::vector<UINT8> &r, UINTN at) { return UINT16(r[at] | (r[at + 1] << 8)); }
  CapturingSmbios capture;
};

host::DimmSpec At(UINT8 socket, UINT8 channel, UINT8 slot) {
  host::DimmSpec d;
  d.socket = socket, d.channel = channel, d.slot = slot;
  return d;
}

TEST_F(MemoryRecords, LocatorsAndAssetTagsByPosition) {
  struct Case {
    UINT8 socket, channel, slot;
    const char *device, *bank;
  };
  const Case cases[] = {
      {0, 0, 0, "DIMMA2", "P0_Node0_Channel0_Dimm0"}, {0, 0, 1, "DIMMA1", "P0_Node0_Channel0_Dimm1"},
      {0, 3, 0, "DIMMD2", "P0_Node0_Channel3_Dimm0"}, {0, 10, 1, "DIMMK1", "P0_Node0_ChannelA_Dimm1"},
      {1, 15, 1, "DIMMP1", "P1_Node0_ChannelF_Dimm1"}, {5, 15, 1, "DIMMP1", "P5_Node0_ChannelF_Dimm1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device);
    host::DimmSpec d = At(c.socket, c.channel, c.slot);
    d.year = 0x23, d.week = 0x07;
    const std::vector<UINT8> r = Build(host::MemoryData({d}), c.socket, c.channel, c.slot);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(String(r, r[0x10]), c.device);
    EXPECT_EQ(String(r, r[0x11]), c.bank);
    EXPECT_EQ(String(r, r[0x19]), std::string(c.device) + "_AssetTag (date:23/07)");
    EXPECT_TRUE(RecordWellFormed(r));
  }
}

TEST_F(MemoryRecords, TheRecordFollowsTheStoresVersion) {
  host::DimmSpec d = At(0, 0, 0);
  const std::vector<UINT8> data = host::MemoryData({d});
  struct Case {
    UINT8 major, minor, length;
    UINT16 speed;
    UINTN strings;
  };
  const Case cases[] = {{3, 6, 92, 3200, 7}, {3, 3, 92, 3200, 7}, {3, 2, 84, 3200, 7}, {3, 1, 40, 3200, 6}, {3, 0, 40, 1600, 6}, {2, 8, 40, 1600, 6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    capture.protocol.MajorVersion = c.major, capture.protocol.MinorVersion = c.minor;
    const std::vector<UINT8> r = Build(data, 0, 0, 0);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[1], c.length);
    EXPECT_EQ(U16(r, 2), 0xFFFE);
    EXPECT_EQ(U16(r, 0x04), 0x000D);
    EXPECT_EQ(U16(r, 0x06), 0xFFFF);
    EXPECT_EQ(U16(r, 0x15), c.speed);
    EXPECT_EQ(U16(r, 0x20), c.speed);
    EXPECT_EQ(StringCount(r), c.strings);
    EXPECT_EQ(String(r, r[0x17]), "Micron Technology");
    EXPECT_EQ(String(r, r[0x18]), d.serial);
    EXPECT_EQ(String(r, r[0x1A]), d.part);
    EXPECT_EQ(U16(r, 0x0C), 0x7FFF);
    UINT32 extended = 0;
    std::memcpy(&extended, &r[0x1C], 4);
    EXPECT_EQ(extended, 32768u);
    if (c.length >= 84) {
      EXPECT_EQ(String(r, r[0x2B]), d.firmware);
      EXPECT_EQ(U16(r, 0x2C), 0x2C80);
    }
  }
}

TEST_F(MemoryRecords, APositionWithoutAWorkingModuleSaysNoDimmButKeepsItsLocators) {
  host::DimmSpec empty = At(0, 2, 1);
  empty.sizeMiB = 0;
  const std::vector<UINT8> r = Build(host::MemoryData({empty}), 0, 2, 1);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(String(r, r[0x10]), "DIMMC1");
  EXPECT_EQ(String(r, r[0x11]), "P0_Node0_Channel2_Dimm1");
  for (UINTN field : {0x17, 0x18, 0x19, 0x1A, 0x2B}) EXPECT_EQ(String(r, r[field]), "NO DIMM") << field;
  // A position the chip maker marks absent gets no record.
  EFI_STATUS status = EFI_ABORTED;
  EXPECT_TRUE(Build(host::MemoryData({empty}), 0, 3, 0, &status).empty());
  EXPECT_EQ(status, EFI_SUCCESS);
}

TEST_F(MemoryRecords, MakersByMemoryTypeAndId) {
  struct Case {
    UINT8 type;
    UINT64 id;
    const char *name;
  };
  const Case cases[] = {
      {0x22, 0x2C80, "Micron Technology"}, {0x12, 0x2C80, "Unknown"},         {0x1A, 0xAD80, "SK Hynix"},
      {0x1A, 0xCE00, "Samsung"},           {0x18, 0x9801, "Kingston"},          {0x1E, 0xFE02, "Elpida"},
      {0x23, 0x1683, "Netlist"},           {0x1D, 0xC106, "ASint Technology"}, {0x1A, 0xC180, "Infineon (Siemens)"},
      {0x1A, 0x4304, "Ramaxel Technology"}, {0x1A, 0, "Unknown"},              {0x1A, 0x2C01, "Unknown"},
      {0x1A, 0x7F80, "Unknown"},
  };
  for (const Case &c : cases) {
    CHAR8 text[kMemoryMakerTextSize];
    LookupMemoryMaker(c.type, c.id, text);
    EXPECT_STREQ(text, c.name) << std::hex << unsigned(c.type) << " " << c.id;
  }
}

TEST_F(MemoryRecords, ClocksBecomeTransferRates) {
  const std::pair<UINT16, UINT16> cases[] = {{200, 400},   {266, 533},   {333, 667},   {1066, 2133}, {1067, 2133}, {1333, 2667},
                                             {1467, 2933}, {1600, 3200}, {1866, 3733}, {1867, 3733}, {2133, 4266}, {1000, 2000},
                                             {0, 0},       {0x8000, 0}};
  for (const auto &[mhz, rate] : cases) EXPECT_EQ(MemoryClockToTransferRate(mhz), rate) << mhz;
}

TEST_F(MemoryRecords, EntryTextsStopAtTheirFieldsEnd) {
  std::vector<UINT8> data = host::MemoryData({At(0, 0, 0)});
  // No zero byte anywhere in the texts' fields: each text is cut at its field's end.
  std::memset(&data[amd_mem::kSerial], 'S', amd_mem::kSerialEnd - amd_mem::kSerial);
  std::memset(&data[amd_mem::kPart], 'P', amd_mem::kPartEnd - amd_mem::kPart);
  std::memset(&data[amd_mem::kFirmware], 'F', amd_mem::kFirmwareEnd - amd_mem::kFirmware);
  const std::vector<UINT8> r = Build(data, 0, 0, 0);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(String(r, r[0x18]), std::string(9, 'S'));
  EXPECT_EQ(String(r, r[0x1A]), std::string(31, 'P'));
  EXPECT_EQ(String(r, r[0x2B]), std::string(10, 'F'));
  // Empty texts are "Unknown".
  data = host::MemoryData({At(0, 0, 0)});
  data[amd_mem::kSerial] = 0;
  EXPECT_EQ(String(Build(data, 0, 0, 0), 4), "Unknown");
}

TEST_F(MemoryRecords, PositionsOutsideTheDataAndFailuresAreReported) {
  const std::vector<UINT8> data = host::MemoryData({At(0, 0, 0)});
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_TRUE(Build(data, 6, 0, 0, &status).empty());
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Build(data, 255, 255, 255, &status).empty());
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  capture.answer = EFI_OUT_OF_RESOURCES;
  EXPECT_TRUE(Build(data, 0, 0, 0, &status).empty());
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
}

}  // namespace
}  // namespace smbios::testing
