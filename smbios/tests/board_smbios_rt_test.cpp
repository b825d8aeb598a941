// BoardSmbiosRt's work on the SMBIOS store and the variable service of a host platform, with the
// board's PCD values and the BMC model behind the FRU requests: what each FRU, edit, template and
// default gives the records, and what bad FRU data and a bad BMC leave.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "host/bmc/bmc_model.h"
#include "host/bmc/fru_image.h"
#include "host/memory/address_map.h"
#include "host/pcd/pcd_store.h"
#include "host/smbios/smbios_template.h"
#include "lib/uefi_lib.h"
#include "smbios/board_smbios_rt.h"
#include "smbios/tests/dmi_fixture.h"
#include "smbios/tests/smbios_fixture.h"
#include "smbios/tests/table_check.h"

namespace smbios::testing {
namespace {

constexpr UINT16 kBios = 0, kSystem = 1, kBaseboard = 2, kChassis = 3;

host::BmcModel *gModel = nullptr;

// FRU requests straight to the BMC model, as the transport would carry them.
EFI_STATUS ModelSend(UINT8 netFunction, UINT8 command, UINT8 *data, UINT8 dataSize, UINT8 *response, UINT8 *responseSize) {
  std::vector<UINT8> request{static_cast<UINT8>(netFunction << 2), command};
  request.insert(request.end(), data, data + dataSize);
  auto wire = gModel->Respond(request);
  if (!wire || wire->size() < 3) return EFI_DEVICE_ERROR;
  const UINTN n = std::min<UINTN>(wire->size() - 2, *responseSize);
  std::memcpy(response, wire->data() + 2, n);
  *responseSize = static_cast<UINT8>(n);
  return EFI_SUCCESS;
}

std::string Ascii(const Bytes &value) { return value.empty() ? "" : std::string(value.begin(), value.end() - 1); }

class BoardSmbiosRtTest : public SmbiosTest {
 protected:
  void SetUp() override {
    SmbiosTest::SetUp();
    host::DefineBoardFruValues(pcd_);
    ASSERT_EQ(pcd_.Install(Platform().BootServices()), EFI_SUCCESS);
    bmc_.fru = host::DefaultBoardFruImages();
    gModel = &bmc_;
    RtState() = BoardSmbiosRtState{};
    RtState().send = ModelSend;
    RtState().instance = CreateFruRedirInstance();
    ASSERT_NE(RtState().instance, nullptr);
  }
  void TearDown() override {
    gModel = nullptr;
    RtState() = BoardSmbiosRtState{};
    SmbiosTest::TearDown();
  }
  // The FRU read and the records filled, as one boot does them.
  void Boot(bool board = true) {
    if (board) MakeBoardStore();
    InitProtocols(S());
    ReadFruIntoPcds();
    ASSERT_EQ(ApplyFruToSmbios(&S().smbiosProtocol), EFI_SUCCESS);
    ExpectConsistent();
  }
  std::string Pcd(UINTN token) {
    CHAR8 text[512];
    return GetFruPcdString(token, text, sizeof text) ? text : "<bad>";
  }
  std::optional<Bytes> Var(const CHAR16 *name) { return SmbiosVariable(name); }
  // Replaces one area's bytes in a FRU image, keeping its checksum right unless asked not to.
  static void PatchArea(std::vector<UINT8> &image, UINTN headerByte, UINTN at, std::vector<UINT8> bytes, bool fixChecksum = true) {
    const UINTN start = image[headerByte] * 8u, size = image[start + 1] * 8u;
    std::copy(bytes.begin(), bytes.end(), image.begin() + start + at);
    if (!fixChecksum) return;
    UINT8 sum = 0;
    for (UINTN i = 0; i + 1 < size; ++i) sum = static_cast<UINT8>(sum + image[start + i]);
    image[start + size - 1] = static_cast<UINT8>(0x100 - sum);
  }

  host::PcdStore pcd_;
  host::BmcModel bmc_;
};

TEST_F(BoardSmbiosRtTest, TheBoardsFruFillsTheFieldsTheTemplateLeavesToIt) {
  Boot();
  struct Shown {
    UINT16 handle;
    UINT8 offset;
    const char *text;
  };
  const Shown shown[] = {
      {kSystem, 0x04, "Havrox Systems"},      // the template's "Havrox" is the default: the FRU's wins
      {kSystem, 0x05, "HX-1100"},             // the template's own product stays
      {kSystem, 0x07, "HX11A0042"},           // product serial
      {kBaseboard, 0x04, "Havrox Systems"},   // board manufacturer (device 1)
      {kBaseboard, 0x05, "HX1100-MB"},        // template's, not the default
      {kBaseboard, 0x06, "1.02"},             // template's version over the FRU part number
      {kBaseboard, 0x07, "MB2403A1157"},      // board serial
      {kChassis, 0x04, "Havrox Systems"},     // product manufacturer
      {kChassis, 0x07, "CH2403A0913"},        // chassis serial
  };
  for (const Shown &s : shown) EXPECT_EQ(FieldString(S(), s.handle, s.offset), s.text) << s.handle << "/" << int(s.offset);
  EXPECT_EQ(FieldBytes(S(), kChassis, 0x05, 1), Bytes{0x17});
  EXPECT_EQ(FieldBytes(S(), kSystem, 0x08, 16), Bytes(host::kBoardFruSystemUuid.begin(), host::kBoardFruSystemUuid.end()));
  // The values other drivers read: a field's value ends as what the record shows.
  EXPECT_EQ(Pcd(kPcdFruBoardPartNumber), "1.02");
  EXPECT_EQ(Pcd(kPcdFruSystemSerial), "HX11A0042");
  EXPECT_EQ(Pcd(kPcdFruSystemVersion), "1.0");
  EXPECT_EQ(Pcd(kPcdFruProductAssetTag), "HVX-ASSET-0042");
  EXPECT_EQ(Pcd(kPcdFruChassisPartNumber), "HX1100-CH-1U");
  // The board area's names recorded, then the template's own product (a value that differs from
  // the default) marks the baseboard as set by the user.
  EXPECT_EQ(Ascii(*Var(kHvxSetupSmbiosManufacturerName)), "Havrox Systems");
  EXPECT_EQ(Ascii(*Var(kHvxSetupSmbiosProductName)), "HX1100-MB");
  EXPECT_EQ(*Var(kHvxSetupSmbiosType2FlagName), Bytes{2});
}

TEST_F(BoardSmbiosRtTest, Type0IsRecordedOnceAndTheBuildDateComparesWithoutItsQuotes) {
  struct Case {
    const char *name;
    const char *version, *date;
    UINT8 flag;
  };
  const Case cases[] = {
      {"the build's own values", kBuildBiosVersion, kBuildReleaseDate, 1},
      {"another date", kBuildBiosVersion, "01/02/2023", 2},
      {"another version", "QLV 1.05.0", kBuildReleaseDate, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    S() = SmbiosCore{};
    S().image = image_;
    const Bytes bios = MakeRecord(0, {1, 2, 0, 0xF0, 3, 0xFF}, {"Qelvarin", c.version, c.date});
    Bytes table = bios;
    const Bytes end = MakeRecord(127, {}, {}, 1);
    table.insert(table.end(), end.begin(), end.end());
    for (const CHAR16 *name : {kHvxSetupSmbiosType0FlagName, kHvxSetupSmbiosBiosVersionName, kHvxSetupSmbiosReleaseDateName})
      Platform().RuntimeServices()->SetVariable(name, &kSmbiosVariableGuid, 0, 0, nullptr);
    MakeStore(table, 0x1000);
    Boot(false);
    EXPECT_EQ(*Var(kHvxSetupSmbiosType0FlagName), Bytes{c.flag});
    EXPECT_EQ(Var(kHvxSetupSmbiosBiosVersionName).has_value(), std::string(c.version) != kBuildBiosVersion);
    auto date = Var(kHvxSetupSmbiosReleaseDateName);
    EXPECT_EQ(date.has_value(), std::string(c.date) != kBuildReleaseDate);
    if (date) {
      EXPECT_EQ(Ascii(*date), c.date);
    }
    SmbiosCoreStop(S());
  }
  // Once the flag is set, a later boot leaves the variables alone.
  Platform().RuntimeServices()->SetVariable(kHvxSetupSmbiosReleaseDateName, &kSmbiosVariableGuid, 0, 0, nullptr);
  S() = SmbiosCore{};
  S().image = image_;
  Boot();
  EXPECT_EQ(*Var(kHvxSetupSmbiosType0FlagName), Bytes{2});
  EXPECT_FALSE(Var(kHvxSetupSmbiosReleaseDateName).has_value());
}

TEST_F(BoardSmbiosRtTest, PrecedenceOfEditTemplateFruAndDefault) {
  // A DMI edit of the system serial wins over FRU and template; an edit that is no valid DMI
  // string is not taken; a PCD holding the padded placeholder gives the field's default.
  PutEdit(Platform().RuntimeServices(), {1, kSystem, 0x07, 0}, Str("EDITED-SN"));
  PutEdit(Platform().RuntimeServices(), {2, kBaseboard, 0x07, 0}, Bytes{'b', 'a', 'd', 0x07, 0});
  // A chassis-type edit (one byte) wins over the FRU's chassis type.
  PutEdit(Platform().RuntimeServices(), {3, kChassis, 0x05, 0}, Bytes{0x11});
  bmc_.fru.erase(1);  // no board area: the board PCDs keep their placeholder
  Boot();
  EXPECT_EQ(FieldString(S(), kSystem, 0x07), "EDITED-SN");
  EXPECT_EQ(Pcd(kPcdFruSystemSerial), "EDITED-SN");
  EXPECT_EQ(FieldString(S(), kBaseboard, 0x07), kDefaultSerial);
  EXPECT_EQ(FieldString(S(), kBaseboard, 0x04), kDefaultManufacturer);
  EXPECT_EQ(FieldBytes(S(), kChassis, 0x05, 1), Bytes{0x11});
  EXPECT_EQ(pcd_.Get(&kBoardFruTokenSpaceGuid, kPcdFruChassisType, host::PcdType::U8), 0x11u);
  // Without a board area nothing marks the baseboard as filled from the FRU, but its product
  // (the template's own) still counts as the user's.
  EXPECT_FALSE(Var(kHvxSetupSmbiosManufacturerName).has_value());
  EXPECT_EQ(*Var(kHvxSetupSmbiosType2FlagName), Bytes{2});
}

TEST_F(BoardSmbiosRtTest, AUsersBaseboardNamesAreNeverOverwrittenFromTheFru) {
  const UINT8 two = 2;
  Platform().RuntimeServices()->SetVariable(kHvxSetupSmbiosType2FlagName, &kSmbiosVariableGuid, 7, 1, &two);
  Platform().RuntimeServices()->SetVariable(kHvxSetupSmbiosManufacturerName, &kSmbiosVariableGuid, 7, 5, "Mine");
  Boot();
  EXPECT_EQ(Ascii(*Var(kHvxSetupSmbiosManufacturerName)), "Mine");
  EXPECT_EQ(Pcd(kPcdFruBoardManufacturer), "Havrox Systems");  // the PCD still has the FRU's
}

TEST_F(BoardSmbiosRtTest, MissingRecordsAreAddedWithAPlaceholderPerFieldAndTakeTheFru) {
  const Bytes bios = MakeRecord(0, {1, 2, 0, 0xF0, 3, 0xFF}, {"Qelvarin", "2.0", "04/26/2024"});
  Bytes table = bios;
  const Bytes end = MakeRecord(127, {}, {}, 1);
  table.insert(table.end(), end.begin(), end.end());
  MakeStore(table, 0x1000);
  Boot(false);
  auto records = Records(S());
  auto find = [&](UINT8 type) -> UINT16 {
    for (const auto &r : records)
      if (r.type == type) return r.handle;
    ADD_FAILURE() << "no type " << int(type);
    return 0xFFFF;
  };
  const UINT16 system = find(1), board = find(2), chassis = find(3);
  EXPECT_EQ(FieldString(S(), system, 0x04), "Havrox Systems");
  EXPECT_EQ(FieldString(S(), system, 0x05), "HX-1100");  // product part/model number
  EXPECT_EQ(FieldString(S(), system, 0x07), "HX11A0042");
  EXPECT_EQ(FieldString(S(), board, 0x05), "HX1100-MB");
  EXPECT_EQ(FieldString(S(), board, 0x06), "HX1100-MB-R1");
  EXPECT_EQ(FieldString(S(), chassis, 0x07), "CH2403A0913");
  EXPECT_EQ(FieldBytes(S(), chassis, 0x05, 1), Bytes{0x17});
  // No FRU at all: the defaults, never the placeholder.
  SmbiosCoreStop(S());
  S() = SmbiosCore{};
  S().image = image_;
  bmc_.fru.clear();
  host::DefineBoardFruValues(pcd_);
  RtState().fruRead = false;
  MakeStore(table, 0x1000);
  Boot(false);
  records = Records(S());
  EXPECT_EQ(FieldString(S(), find(1), 0x05), kDefaultSystemProduct);
  EXPECT_EQ(FieldString(S(), find(2), 0x05), kDefaultBoardProduct);
  EXPECT_EQ(FieldString(S(), find(3), 0x07), kDefaultSerial);
}

TEST_F(BoardSmbiosRtTest, BadFruDataLosesOnlyTheBadField) {
  struct Case {
    const char *name;
    std::function<void(std::map<UINT8, std::vector<UINT8>> &)> spoil;
    const char *boardSerial, *boardManufacturer, *systemSerial;
  };
  const Case cases[] = {
      {"a board serial running past its area",
       [](auto &fru) {
         auto &image = fru[1];
         // Board fields: C0|14 "Havrox Systems", C0|9 "HX1100-MB", then the serial's type/length.
         const UINTN serial = 6 + 1 + 14 + 1 + 9;
         PatchArea(image, 3, serial, {0xFF});
       },
       kDefaultSerial, "Havrox Systems", "HX11A0042"},
      {"a board area whose checksum is wrong", [](auto &fru) { PatchArea(fru[1], 3, 7, {'X'}, false); }, kDefaultSerial, kDefaultManufacturer,
       "HX11A0042"},
      {"a common header whose checksum is wrong", [](auto &fru) { fru[0][2] ^= 1; }, "MB2403A1157", "Havrox Systems", kDefaultSerial},
      {"a product area offset past the image",
       [](auto &fru) {
         fru[0][7] = static_cast<UINT8>(fru[0][7] + fru[0][4] - 0xF0);
         fru[0][4] = 0xF0;
       },
       "MB2403A1157", "Havrox Systems", kDefaultSerial},
      {"a blank board serial", [](auto &fru) { PatchArea(fru[1], 3, 6 + 1 + 14 + 1 + 9 + 1, {' '}); }, kDefaultSerial, "Havrox Systems",
       "HX11A0042"},
      {"a board manufacturer in BCD plus", [](auto &fru) { PatchArea(fru[1], 3, 6, {0x4E}); }, "MB2403A1157", kDefaultManufacturer,
       "HX11A0042"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    S() = SmbiosCore{};
    S().image = image_;
    host::DefineBoardFruValues(pcd_);
    bmc_.fru = host::DefaultBoardFruImages();
    c.spoil(bmc_.fru);
    RtState().fruRead = false;
    Boot();
    EXPECT_EQ(FieldString(S(), kBaseboard, 0x07), c.boardSerial);
    EXPECT_EQ(FieldString(S(), kBaseboard, 0x04), c.boardManufacturer);
    EXPECT_EQ(FieldString(S(), kSystem, 0x07), c.systemSerial);
    SmbiosCoreStop(S());
  }
}

TEST_F(BoardSmbiosRtTest, ABusyOrStuckBmcLeavesTheDefaultsAndEnds) {
  struct Case {
    const char *name;
    std::function<void(host::BmcModel &)> spoil;
    const char *systemSerial;
  };
  const Case cases[] = {
      {"three busy answers, then data", [](host::BmcModel &m) { m.fruBusyAnswers = 3; }, "HX11A0042"},
      {"always busy", [](host::BmcModel &m) { m.fruBusyAnswers = 1000000; }, kDefaultSerial},
      {"count 0 with code 0", [](host::BmcModel &m) { m.fruCountSaid = 0, m.fruSendAtMost = 0; }, kDefaultSerial},
      {"a count larger than the bytes sent", [](host::BmcModel &m) { m.fruCountSaid = 16, m.fruSendAtMost = 3; }, "HX11A0042"},
      {"every request refused", [](host::BmcModel &m) { m.answerAll = 0xC0; }, kDefaultSerial},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    S() = SmbiosCore{};
    S().image = image_;
    bmc_ = host::BmcModel{};
    bmc_.fru = host::DefaultBoardFruImages();
    c.spoil(bmc_);
    host::DefineBoardFruValues(pcd_);
    RtState().fruRead = false;
    Boot();
    EXPECT_EQ(FieldString(S(), kSystem, 0x07), c.systemSerial);
    EXPECT_LT(bmc_.Log().size(), 2000u) << "the reads end";
    SmbiosCoreStop(S());
  }
}

TEST_F(BoardSmbiosRtTest, TheInstanceReadsTimesOutWritesAndDescribesItself) {
  FruRedirInstance *instance = RtState().instance;
  EXPECT_EQ(instance->Signature, kFruRedirSignature);
  UINT8 header[8] = {};
  ASSERT_EQ(instance->Interface.GetFruRedirData(&instance->Interface, 1, 0, sizeof header, header), EFI_SUCCESS);
  EXPECT_EQ(Bytes(header, header + 8), Bytes(bmc_.fru[1].begin(), bmc_.fru[1].begin() + 8));
  bmc_.fruBusyAnswers = 4;
  EXPECT_EQ(instance->Interface.GetFruRedirData(&instance->Interface, 1, 0, sizeof header, header), EFI_TIMEOUT);
  bmc_.fruBusyAnswers = 0;
  UINT8 data[3] = {1, 2, 3};
  ASSERT_EQ(instance->Interface.SetFruRedirData(&instance->Interface, 0, 0x40, sizeof data, data), EFI_SUCCESS);
  EXPECT_EQ(bmc_.fru[0][0x41], 2);
  bmc_.fruWriteProtected = true;
  EXPECT_EQ(instance->Interface.SetFruRedirData(&instance->Interface, 0, 0x40, sizeof data, data), EFI_WRITE_PROTECTED);
  EFI_GUID guid{};
  UINTN granularity = 0, start = 9, slots = 0;
  ASSERT_EQ(instance->Interface.GetFruRedirInfo(&instance->Interface, 0, &guid, &granularity, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&guid, &kFruFormatIpmiGuid, sizeof guid), 0);
  EXPECT_EQ(instance->Interface.GetFruRedirInfo(&instance->Interface, 1, &guid, &granularity, nullptr), EFI_NO_MAPPING);
  ASSERT_EQ(instance->Interface.GetFruSlotInfo(&instance->Interface, &guid, &start, &slots), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&guid, &kFruSlotTypeGuid, sizeof guid), 0);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(slots, 1u);
}

// The entry on a platform without the transport or the store: the instance is made, and the
// operating system's virtual map moves it with its functions still working.
TEST(BoardSmbiosRtEntryTest, TheInstanceMovesWithTheVirtualMap) {
  host::HostPlatform platform{host::HostPlatformOptions{}};
  EFI_HANDLE image = platform.CreateTestImage("BoardSmbiosRt");
  platform.Memory().SetOwner(image);
  ASSERT_EQ(PlatformLibInit(image, platform.SystemTable()), EFI_SUCCESS);
  host::BmcModel bmc;
  bmc.fru = host::DefaultBoardFruImages();
  gModel = &bmc;
  RtState() = BoardSmbiosRtState{};
  RtState().send = ModelSend;
  ASSERT_EQ(BoardSmbiosRtEntry(image, platform.SystemTable()), EFI_SUCCESS);
  FruRedirInstance *before = RtState().instance;
  ASSERT_NE(before, nullptr);
  EXPECT_NE(RtState().transportEvent, nullptr) << "the FRU is read when the transport comes";
  EXPECT_NE(RtState().smbiosEvent, nullptr) << "still waiting for the store";

  std::vector<EFI_MEMORY_DESCRIPTOR> map = platform.Memory().MemoryMap();
  ASSERT_EQ(platform.BootServices()->ExitBootServices(platform.Core().CoreImageHandle(), platform.Memory().MapKey()), EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> runtime;
  for (auto d : map)
    if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0) {
      d.VirtualStart = d.PhysicalStart + host::kVirtualOffset;
      runtime.push_back(d);
    }
  ASSERT_EQ(platform.RuntimeServices()->SetVirtualAddressMap(runtime.size() * sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(EFI_MEMORY_DESCRIPTOR),
                                                             EFI_MEMORY_DESCRIPTOR_VERSION, runtime.data()),
            EFI_SUCCESS);
  FruRedirInstance *moved = RtState().instance;
  EXPECT_EQ(reinterpret_cast<UINT64>(moved), reinterpret_cast<UINT64>(before) + host::kVirtualOffset);
  EXPECT_EQ(moved->Signature, kFruRedirSignature);
  UINT8 header[8] = {};
  ASSERT_EQ(moved->Interface.GetFruRedirData(&moved->Interface, 1, 0, sizeof header, header), EFI_SUCCESS);
  EXPECT_EQ(Bytes(header, header + 8), Bytes(bmc.fru[1].begin(), bmc.fru[1].begin() + 8));
  gModel = nullptr;
  RtState() = BoardSmbiosRtState{};
  PlatformLibRelease();
}

}  // namespace
}  // namespace smbios::testing
