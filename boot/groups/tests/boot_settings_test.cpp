// The boot-settings image: its build (header offsets, the groups with HTTP left out, BOOTX64
// against a custom file, the 711-byte limit), the reader of an image the BMC hands back (a table
// of images that must be refused whole), the OEM transfer against the board's BMC model (chunks,
// retries, the codes that end it, replies too short), the digest that keeps a second boot from
// sending the same image, and the groups of a handed-back image applied to UEFI and legacy options.
#include <gtest/gtest.h>

#include <cstring>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/board_groups.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/groups/tests/fbo_fixture.h"
#include "boot/steps.h"
#include "host/bmc/oob_side.h"
#include "host/legacy/legacy_bios.h"
#include "ipmi/bmc_send.h"
#include "lib/base_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/board_variables.h"

namespace boot {
namespace {

using namespace testing;

// Requests of the boot-settings command are found under this pair, and the first data byte then
// tells them apart: 0x01 starts a transfer, 0x02 gives the size, 0x03 carries data and 0x04 ends
// it.
constexpr UINT8 kOem = 0x30, kBootSettings = 0xA0;

// An image as the BMC would hand one back: header, group records, option records.
struct ImageParts {
  // A group type with its raw entry bytes. Nothing here checks that they make whole entries, so a
  // test can describe a group whose length must be refused.
  std::vector<std::pair<UINT32, std::vector<UINT8>>> groups;
  std::vector<std::vector<UINT8>> options;
};
// Lays the parts out as header, groups, options, and derives both length fields from what was
// gathered, so the result is consistent unless the caller passes malformed records. Header bytes
// other than the signature, version and lengths stay zero.
std::vector<UINT8> MakeImage(const ImageParts &parts) {
  std::vector<UINT8> image(kBootSettingsHeaderSize, 0);
  std::memcpy(image.data(), "ZRBS", 4);
  WriteUnaligned16(image.data() + 4, kBootSettingsVersion);
  std::vector<UINT8> groups, options;
  for (const auto &[type, entries] : parts.groups) {
    // The type goes out as four bytes, lowest first, so 0x16 becomes 16 00 00 00. With the length
    // byte after it, a record takes five bytes before its entries.
    for (int i = 0; i < 4; ++i) groups.push_back(static_cast<UINT8>(type >> (8 * i)));
    // The length counts bytes, not entries, and has one byte of room: 41 four-byte entries give
    // 164, while 64 of them would give 256 and wrap to 0.
    groups.push_back(static_cast<UINT8>(entries.size()));
    groups.insert(groups.end(), entries.begin(), entries.end());
  }
  for (const auto &record : parts.options) options.insert(options.end(), record.begin(), record.end());
  WriteUnaligned16(image.data() + kBootSettingsGroupLengthAt, static_cast<UINT16>(groups.size()));
  WriteUnaligned16(image.data() + kBootSettingsOptionLengthAt, static_cast<UINT16>(options.size()));
  return Cat({image, groups, options});
}
// Fields of a packed BBS entry, by value.
UINT32 BusOf(const BBS_TABLE &entry) {
  UINT32 bus = 0;
  // The field is copied out because gtest's macros take their arguments by reference, and a
  // reference cannot be bound to a field of a packed structure.
  std::memcpy(&bus, reinterpret_cast<const UINT8 *>(&entry) + offsetof(BBS_TABLE, Bus), sizeof(bus));
  return bus;
}
UINT16 PriorityOf(const BBS_TABLE &entry) {
  UINT16 priority = 0;
  std::memcpy(&priority, reinterpret_cast<const UINT8 *>(&entry) + offsetof(BBS_TABLE, BootPriority), sizeof(priority));
  return priority;
}
// One four-byte group entry: location with its low byte first, port, state. Location 0x0500 is
// stored as 00 05, the bus being the high byte. State 0x45 stands for an enabled device in these
// tests and 0x44 for a disabled one.
std::vector<UINT8> Entry(UINT16 location, UINT8 port, UINT8 state) { return {static_cast<UINT8>(location), static_cast<UINT8>(location >> 8), port, state}; }

// This path and the next share the same partition and differ in the file alone, so a different
// outcome for the two can come only from the file name.
const std::vector<UINT8> kDefaultLoader = host::DevicePathBuilder().Append(host::BootBoard::EspPath()).File(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
const std::vector<UINT8> kCustomFile = host::DevicePathBuilder().Append(host::BootBoard::EspPath()).File(u"\\EFI\\tools\\diag.efi").Build();
// The board's SATA controller at bus 5, its NIC at bus 0x21 device 0 function 1.
constexpr UINT16 kSataLocation = 0x0500, kNicLocation = 0x2101;

// Adds to FboTest what the transfer needs: prepared maps, default priorities and a transport that
// leads to the board's BMC model. Ready() has to run again after each restart, because the
// transport is made for the BMC of the running board.
class BootSettingsTest : public FboTest {
 protected:
  void SetUp() override {
    FboTest::SetUp();
    Ready();
  }
  // Maps, priorities, the transport to the board's BMC model.
  void Ready() {
    PrepareMaps();
    SetPriorities(DefaultPriorities());
    transport_ = ModelTransport::For(Bmc());
    // The send state keeps a pointer into this fixture's member, so transport_ has to stay in
    // place for as long as anything is sent.
    ipmi::SendState().transport = &transport_.protocol;
  }
  void StartWith(host::BootBoardOptions options) {
    // The fake disks are dropped before the board is replaced and created again once the new one
    // runs, so no disk spans two boards.
    media.reset();
    Start(options);
    media = std::make_unique<FakeMedia>();
    Ready();
  }
  host::BmcModel &Bmc() { return platform->Bmc().model; }
  std::vector<UINT8> Build() {
    UINT8 image[kBootSettingsImageMax];
    // The buffer is not initialised, so only the first size bytes mean anything. A size of 0 comes
    // back as an empty vector, which is how a test sees that no image was built.
    const UINTN size = BuildBootSettingsImage(image);
    return {image, image + size};
  }
  // Picks the data chunks out of the log. A repeated chunk is a request of its own here, so the
  // count of this list is the number of tries.
  std::vector<host::BmcExchange> DataRequests() {
    std::vector<host::BmcExchange> out;
    for (const host::BmcExchange &e : Bmc().Sent(kOem, kBootSettings))
      if (!e.data.empty() && e.data[0] == 0x03) out.push_back(e);
    return out;
  }
  // An absent variable gives no value, which a test can tell from a backup that exists and holds
  // zeros.
  std::optional<std::vector<UINT8>> Backup() { return GetVariable(u"HvxOobStatBackup", nullptr, &kHvxOobStatBackupGuid); }
  BootOption *Pxe(UINT16 number, UINT32 priority = 0x100) {
    return Add({.number = number, .priority = priority, .paths = board->Nic()->BootPath(0), .description = u"pxe", .handle = board->Nic()->BootHandle(0)});
  }
  // Whatever path is passed, the device is the first partition of the board's own disk, so a group
  // entry made for the option carries kSataLocation and port 0.
  BootOption *Disk(UINT16 number, const std::vector<UINT8> &paths, UINT32 priority = 0x200, const std::u16string &description = u"disk") {
    return Add({.number = number, .priority = priority, .paths = paths, .description = description, .handle = board->Disk()->PartitionHandle(0)});
  }
  ModelTransport transport_{};
  // Stays empty unless a test installs the library. Being a member of this class, it is destroyed
  // before the members of FboTest.
  std::unique_ptr<host::OobLibraryStandIn> library_;
};

// ---- Building ----------------------------------------------------------------------------------

TEST_F(BootSettingsTest, TheImageCarriesTheHeaderTheGroupsAndTheCustomOptions) {
  std::vector<UINT8> setup(kSetupVariableSize, 0);
  // The single bytes get values of their own, so a field read from the wrong offset shows up: 274
  // goes to image byte 7, 250 to 8, 336 to 140 and 337 to 141.
  setup[274] = 0xA1;
  setup[250] = 0xA2;
  setup[336] = 0xA3;
  setup[337] = 0xA4;
  // These 46 bytes land at image bytes 142 to 187, setup[i] at i - 147. Each holds the low byte of
  // its own index, so 289 is stored as 0x21.
  for (UINTN i = 289; i <= 334; ++i) setup[i] = static_cast<UINT8>(i);
  // The neighbours on both sides of the range are marked, so a copy that starts one byte early or
  // late brings 0xEE into image byte 142 or 187.
  setup[288] = 0xEE;
  setup[335] = 0xEE;
  ASSERT_EQ(SetVariable(u"Setup", setup, 7, &kSetupVariableGuid), EFI_SUCCESS);
  // Only the first three of the eight bytes reach the image, at 137 to 139.
  ASSERT_EQ(SetVariable(u"NetworkStackVar", {1, 2, 3, 4, 5, 6, 7, 8}, 7, &kNetworkStackVarGuid), EFI_SUCCESS);
  // The top byte 0xFF marks option 1 as disabled in the order, which is why its group entry below
  // ends in 0x44 and not in 0x45.
  ASSERT_EQ(SetFbo(u"UefiDevOrder", UefiOrderBytes({{kFboUefiHardDisk, {0xFF000001}}})), EFI_SUCCESS);
  Disk(1, kDefaultLoader);
  Pxe(2);
  Add({.number = 3, .paths = board->Nic()->BootPath(1), .description = u"http", .handle = board->Nic()->BootHandle(1)});
  Disk(4, kCustomFile, 0x300, u"diagnostics");
  // This hidden option and the next one without a device name a custom file too, yet neither may
  // be stored: the image has to end right after the record of option 4.
  Add({.number = 5, .paths = kCustomFile, .attributes = kLoadOptionHidden, .handle = board->Disk()->PartitionHandle(0)});
  Add({.number = 6, .paths = kCustomFile});  // no device

  const std::vector<UINT8> image = Build();
  ASSERT_GE(image.size(), kBootSettingsHeaderSize);
  // The version is stored low byte first, so 03 01 reads as 0x0103.
  EXPECT_EQ(std::vector<UINT8>(image.begin(), image.begin() + 6), (std::vector<UINT8>{'Z', 'R', 'B', 'S', 0x03, 0x01}));
  EXPECT_EQ(image[6], 1) << "the boot mode";
  EXPECT_EQ(image[7], 0xA1);
  EXPECT_EQ(image[8], 0xA2);
  const std::vector<UINT8> priorities = PrioritiesBytes(DefaultPriorities());
  // The copy leaves out byte 0 of the priorities variable: its bytes 1 to 128 fill image bytes 9
  // to 136.
  EXPECT_EQ(std::vector<UINT8>(image.begin() + 9, image.begin() + 137), std::vector<UINT8>(priorities.begin() + 1, priorities.begin() + 129));
  EXPECT_EQ(std::vector<UINT8>(image.begin() + 137, image.begin() + 140), (std::vector<UINT8>{1, 2, 3}));
  EXPECT_EQ(image[140], 0xA3);
  EXPECT_EQ(image[141], 0xA4);
  EXPECT_EQ(image[142], 289 & 0xFF);
  EXPECT_EQ(image[156], 303 & 0xFF) << "the first slot byte";
  EXPECT_EQ(image[187], 334 & 0xFF);

  // The network group first (the PXE child: IPv4; the HTTP child is left out), then the disks.
  const std::vector<UINT8> groups = Cat({{0x23, 0, 0, 0, 4}, Entry(kNicLocation, 4, 0x45), {0x16, 0, 0, 0, 4}, Entry(kSataLocation, 0, 0x44)});
  // Two records of 5 + 4 bytes make 18, so the option part starts at 192 + 18 = 210.
  EXPECT_EQ(ReadUnaligned16(image.data() + 188), groups.size());
  EXPECT_EQ(std::vector<UINT8>(image.begin() + 192, image.begin() + 192 + groups.size()), groups);
  // The custom file in the option part, ACTIVE forced on, without optional data.
  const std::vector<UINT8> record = host::BootBoard::LoadOption(kLoadOptionActive, u"diagnostics", kCustomFile);
  EXPECT_EQ(ReadUnaligned16(image.data() + 190), record.size());
  EXPECT_EQ(std::vector<UINT8>(image.begin() + 192 + groups.size(), image.end()), record);
  // The outside tool is asked only where it is installed, so a machine without it still runs the
  // rest of the test.
  if (HaveEfibootdump()) {
    EXPECT_NE(Efibootdump(record).find("diagnostics"), std::string::npos) << "libefiboot takes the record as a load option";
  }
}

TEST_F(BootSettingsTest, WithoutSetupThereIsNoImageAndOtherVariablesMissingLeaveZeros) {
  // Writing no data deletes the variable. The status is not asserted, as the variable may already
  // be absent and the test needs only that it is gone.
  SetVariable(u"Setup", {}, 0, &kSetupVariableGuid);
  EXPECT_TRUE(Build().empty());
  ASSERT_EQ(SetVariable(u"Setup", std::vector<UINT8>(kSetupVariableSize, 0), 7, &kSetupVariableGuid), EFI_SUCCESS);
  SetFbo(u"FixedBootPriorities", {}, 0);
  const std::vector<UINT8> image = Build();
  ASSERT_EQ(image.size(), kBootSettingsHeaderSize);
  // The 186 zero bytes run from 6 to 191 and so include both length fields: with no options there
  // are no groups and no option records.
  EXPECT_EQ(std::vector<UINT8>(image.begin() + 6, image.begin() + 192), std::vector<UINT8>(186, 0));
}

// Two limits are reached in one image: the entries a single group may hold, and the total size,
// which has to cut the option part between records and not inside one.
TEST_F(BootSettingsTest, TheImageStopsAtItsLimitWithEveryRecordWhole) {
  ASSERT_EQ(SetVariable(u"Setup", std::vector<UINT8>(kSetupVariableSize, 0), 7, &kSetupVariableGuid), EFI_SUCCESS);
  for (UINT16 i = 0; i < 70; ++i) Pxe(static_cast<UINT16>(0x100 + i));
  for (UINT16 i = 0; i < 20; ++i) Disk(static_cast<UINT16>(0x200 + i), kCustomFile, 0x300, std::u16string(40, u'a' + i));
  const std::vector<UINT8> image = Build();
  EXPECT_LE(image.size(), kBootSettingsImageMax);
  // Header and group record alone come to 192 + 5 + 252 = 449 bytes, below this bound of 511, so
  // passing it takes at least one option record.
  EXPECT_GT(image.size(), kBootSettingsImageMax - 200u);
  // The length byte is what this bound fits: 63 entries take 252 bytes, while a 64th would need
  // 256. Of the 70 network options, seven are left out.
  EXPECT_EQ(image[192 + 4], 63 * 4) << "a group stops at 63 entries";
  BootSettingsView view;
  ASSERT_TRUE(ReadBootSettingsImage(image, view)) << "what was built reads back";
  UINTN at = 0, records = 0;
  std::span<const UINT8> record;
  while (NextBootSettingsOption(view.options, at, record)) ++records;
  // The walk also ends when a record cannot be read, so the position is compared with the end of
  // the part to show that all of it was consumed.
  EXPECT_EQ(at, view.options.size());
  EXPECT_GT(records, 0u);
  EXPECT_LT(records, 20u);
}

TEST_F(BootSettingsTest, OnlyAFileOfNoLoaderTableIsACustomFile) {
  struct Case {
    std::u16string file;
    BOOLEAN custom;
  };
  // The second row is the first in lower case, so letter case must not make a known loader a
  // custom file. The diag.efi row is the only one expected to be custom.
  const Case cases[] = {
      {u"\\EFI\\BOOT\\BOOTX64.EFI", FALSE},
      {u"\\efi\\boot\\bootx64.efi", FALSE},
      {u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", FALSE},
      {u"\\EFI\\tools\\diag.efi", TRUE},
      {std::u16string(81, u'a'), FALSE},  // longer than a loader path can be
  };
  for (const Case &c : cases) {
    const std::vector<UINT8> path = host::DevicePathBuilder().Append(host::BootBoard::EspPath()).File(c.file).Build();
    EXPECT_EQ(IsCustomFileOption(path), c.custom);
  }
  EXPECT_FALSE(IsCustomFileOption(board->Nic()->BootPath(0))) << "no file node";
}

// ---- Reading what the BMC hands back ------------------------------------------------------------

TEST_F(BootSettingsTest, AnImageThatDoesNotHoldTogetherIsRefusedWhole) {
  const std::vector<UINT8> option = host::BootBoard::LoadOption(1, u"c", kCustomFile);
  const std::vector<UINT8> good = MakeImage({{{0x16, Entry(kSataLocation, 0, 0x45)}, {0x21, {0x45}}}, {option}});
  BootSettingsView view;
  ASSERT_TRUE(ReadBootSettingsImage(good, view));
  // The first group takes 5 + 4 bytes and the second 5 + 1, since an entry of type 0x21 is a
  // single byte. Together they make 15.
  EXPECT_EQ(view.groups.size(), 15u);
  EXPECT_EQ(view.options.size(), option.size());

  // Overwrites bytes of a copy of the valid image without changing its size, so each such row
  // differs from an accepted image in one field.
  auto with = [&good](size_t at, std::vector<UINT8> bytes) {
    std::vector<UINT8> image = good;
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(at));
    return image;
  };
  std::vector<UINT8> badOption = option;
  WriteUnaligned16(badOption.data() + 4, 2);  // a path list without its END
  std::vector<UINT8> big = MakeImage({{}, {}});
  big.resize(712);
  // The length is made to agree with the size, and the 520 zero bytes divide into 104 five-byte
  // records without entries, which leaves the one byte over the limit as the point of this row.
  WriteUnaligned16(big.data() + 188, 712 - 192);
  // Setting the first group's length to 8 makes it swallow the start of the next record: 5 + 8 =
  // 13 of the 15 bytes are used, and the two left over cannot hold another record's five-byte
  // head. The option length row is exactly one byte too long.
  const std::vector<std::pair<const char *, std::vector<UINT8>>> bad = {
      {"signature", with(0, {'Z', 'R', 'B', 'X'})},
      {"version", with(4, {0x02, 0x01})},
      {"groups past the image", with(188, {0xFF, 0x00})},
      {"options past the image", with(190, {static_cast<UINT8>(option.size() + 1), 0})},
      {"a group's entries past its part", with(192 + 4, {8})},
      {"a length of no whole entry", MakeImage({{{0x16, {1, 2, 3}}}, {}})},
      {"an option record that is no load option", MakeImage({{}, {badOption}})},
      {"an option record cut short", MakeImage({{}, {std::vector<UINT8>(option.begin(), option.end() - 1)}})},
      {"a header cut short", std::vector<UINT8>(good.begin(), good.begin() + 191)},
      {"over 711 bytes", big},
  };
  for (const auto &[what, image] : bad) EXPECT_FALSE(ReadBootSettingsImage(image, view)) << what;
}

// ---- The transfer ------------------------------------------------------------------------------

TEST_F(BootSettingsTest, An450ByteImageGoesInChunksOf200200And50) {
  std::vector<UINT8> image(450);
  // The pattern differs from chunk to chunk, the second one starting with 200 * 7 modulo 256 =
  // 120, so chunks that are swapped or sent twice do not compare equal.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<UINT8>(i * 7);
  const EFI_STATUS st = SendBootSettingsImage(image);
  ASSERT_EQ(st, EFI_SUCCESS);
  EXPECT_TRUE(Bmc().bootSettingsComplete);
  EXPECT_EQ(Bmc().bootSettingsImage, image);
  const std::vector<host::BmcExchange> data = DataRequests();
  ASSERT_EQ(data.size(), 3u);
  const UINT32 offsets[] = {0, 200, 400};
  const size_t sizes[] = {200, 200, 50};
  for (size_t i = 0; i < 3; ++i) {
    // A data request is the sub-command, two id bytes, a four-byte offset and then the data. The
    // first one is therefore 7 + 200 = 207 bytes long.
    EXPECT_EQ(ReadUnaligned32(data[i].data.data() + 3), offsets[i]);
    EXPECT_EQ(data[i].data.size(), 7 + sizes[i]);
  }
  const std::vector<host::BmcExchange> all = Bmc().Sent(kOem, kBootSettings);
  ASSERT_EQ(all.size(), 6u);
  // The id comes from bytes 1 and 2 of the start reply, behind the completion code, and has to be
  // repeated in what follows. The size 450 is 0x1C2 and goes out as C2 01 00 00.
  EXPECT_EQ(all[1].data, (std::vector<UINT8>{0x02, all[0].response[1], all[0].response[2], 0xC2, 0x01, 0, 0}));
  EXPECT_EQ(all[5].data, (std::vector<UINT8>{0x04, all[0].response[1], all[0].response[2], 0x12}));
}

TEST_F(BootSettingsTest, TheTransferRetriesAChunkOnlyWhereTheBmcMayTakeItLater) {
  const std::vector<UINT8> image(450, 0x5A);
  struct Case {
    const char *what;
    // Used up one after another by data requests. An empty answer stands for a send that fails.
    std::vector<std::vector<UINT8>> firstChunkAnswers;  // then the model answers
    EFI_STATUS status;
    size_t dataRequests;
  };
  const std::vector<UINT8> busy = {0xC0}, reservation = {0xC5}, invalid = {0xCC}, noAnswer = {};
  // An undisturbed transfer needs three data requests, so one busy answer makes 4 and nine make 3
  // + 9 = 12. The tenth failed try of a chunk ends the transfer, so the count stays at 10 and the
  // second chunk is never sent.
  const Case cases[] = {
      {"busy once", {busy}, EFI_SUCCESS, 4},
      {"busy nine times", std::vector<std::vector<UINT8>>(9, busy), EFI_SUCCESS, 12},
      {"busy ten times", std::vector<std::vector<UINT8>>(10, busy), EFI_UNSUPPORTED, 10},
      {"a send that fails is a failed try", std::vector<std::vector<UINT8>>(10, noAnswer), EFI_UNSUPPORTED, 10},
      {"0xC5 ends it", {reservation}, EFI_UNSUPPORTED, 1},
      {"0xCC ends it", {busy, invalid}, EFI_UNSUPPORTED, 2},
  };
  for (const Case &c : cases) {
    Bmc().ClearLog();
    size_t answered = 0;
    // The handler refers to variables of this pass through the loop, so it is valid only until the
    // pass ends and the next case puts its own in place.
    Bmc().Handle(kOem, kBootSettings, [&](const host::BmcExchange &request) -> std::optional<std::vector<UINT8>> {
      // Start, size and end requests go to the model, as do data requests once the prepared
      // answers are used up, so the outcome depends on the first chunk alone.
      if (request.data.empty() || request.data[0] != 0x03 || answered == c.firstChunkAnswers.size()) return Bmc().ModelAnswer(request);
      return c.firstChunkAnswers[answered++];
    });
    EXPECT_EQ(SendBootSettingsImage(image), c.status) << c.what;
    EXPECT_EQ(DataRequests().size(), c.dataRequests) << c.what;
  }
}

TEST_F(BootSettingsTest, AStartOrSizeOrEndTheBmcRefusesEndsTheTransfer) {
  const std::vector<UINT8> image(10, 1);
  struct Case {
    const char *what;
    UINT8 sub;
    std::vector<UINT8> answer;
    size_t requests;  // sent in all
  };
  // The counts show how far the transfer came. Ten bytes fit in one chunk, so a refused end is the
  // fourth request after start, size and data. The first row reports success but brings one id
  // byte where two are needed.
  const Case cases[] = {
      {"a start reply without the id", 0x01, {0x00, 0x01}, 1},
      {"a start refused", 0x01, {0xC1}, 1},
      {"a start that times out", 0x01, {}, 1},
      {"a size refused", 0x02, {0xC9}, 2},
      {"an end refused", 0x04, {0xD5}, 4},
  };
  for (const Case &c : cases) {
    Bmc().ClearLog();
    Bmc().Handle(kOem, kBootSettings, [&](const host::BmcExchange &request) -> std::optional<std::vector<UINT8>> {
      if (request.data.empty() || request.data[0] != c.sub) return Bmc().ModelAnswer(request);
      return c.answer;
    });
    EXPECT_EQ(SendBootSettingsImage(image), EFI_UNSUPPORTED) << c.what;
    EXPECT_EQ(Bmc().Sent(kOem, kBootSettings).size(), c.requests) << c.what;
  }
  // With the transport gone nothing can be sent at all, and the status differs from the
  // EFI_UNSUPPORTED of a transfer that the BMC broke off.
  ipmi::SendState().transport = nullptr;
  EXPECT_EQ(SendBootSettingsImage(image), EFI_NOT_FOUND) << "no transport installed";
}

// ---- Step 92: sending only what changed ---------------------------------------------------------

TEST_F(BootSettingsTest, TheSecondBootWithTheSameSettingsSendsNothing) {
  // The library supplies the digest that a later boot compares with the backup, so it must be
  // installed before the first synchronisation.
  library_ = std::make_unique<host::OobLibraryStandIn>(gBS, host::OobLibraryStandIn::Options{});
  ASSERT_EQ(library_->Install(), EFI_SUCCESS);
  ASSERT_EQ(SetVariable(u"Setup", std::vector<UINT8>(kSetupVariableSize, 0), 7, &kSetupVariableGuid), EFI_SUCCESS);
  Disk(1, kDefaultLoader);
  ASSERT_EQ(SyncOobBootSettings(), EFI_SUCCESS);
  ASSERT_TRUE(Bmc().bootSettingsComplete);
  const std::vector<UINT8> sent = Bmc().bootSettingsImage;
  EXPECT_EQ(Backup(), host::OobLibraryStandIn::Digest(sent.data(), sent.size()));

  Bmc().ClearLog();
  // The model keeps this flag from the first transfer, so it is cleared to make a later completion
  // visible.
  Bmc().bootSettingsComplete = false;
  ASSERT_EQ(SyncOobBootSettings(), EFI_SUCCESS);
  EXPECT_TRUE(Bmc().Sent(kOem, kBootSettings).empty()) << "unchanged: nothing sent";

  // A changed setting goes again.
  std::vector<UINT8> setup(kSetupVariableSize, 0);
  // Setup byte 336 is image byte 140, so one byte of the image goes from 0 to 1 and the digest no
  // longer matches the backup.
  setup[336] = 1;
  ASSERT_EQ(SetVariable(u"Setup", setup, 7, &kSetupVariableGuid), EFI_SUCCESS);
  ASSERT_EQ(SyncOobBootSettings(), EFI_SUCCESS);
  EXPECT_TRUE(Bmc().bootSettingsComplete);
  EXPECT_EQ(Backup(), host::OobLibraryStandIn::Digest(Bmc().bootSettingsImage.data(), Bmc().bootSettingsImage.size()));
}

TEST_F(BootSettingsTest, WithoutADigestTheBackupIsZerosAndAFailedTransferKeepsIt) {
  ASSERT_EQ(SetVariable(u"Setup", std::vector<UINT8>(kSetupVariableSize, 0), 7, &kSetupVariableGuid), EFI_SUCCESS);
  // No library and no gate: sent, and the backup matches no digest.
  ASSERT_EQ(SyncOobBootSettings(), EFI_SUCCESS);
  EXPECT_TRUE(Bmc().bootSettingsComplete);
  EXPECT_EQ(Backup(), std::vector<UINT8>(16, 0));
  // Gate byte 0: no comparison, sent again.
  library_ = std::make_unique<host::OobLibraryStandIn>(gBS, host::OobLibraryStandIn::Options{.compareDigest = 0});
  ASSERT_EQ(library_->Install(), EFI_SUCCESS);
  Bmc().bootSettingsComplete = false;
  ASSERT_EQ(SyncOobBootSettings(), EFI_SUCCESS);
  EXPECT_TRUE(Bmc().bootSettingsComplete);
  // With the gate at 0 the library is not even asked for a digest, although it is installed.
  EXPECT_EQ(library_->DigestCalls(), 0u);
  // A BMC without the command (a stock one answers 0xC1): the backup stays, the next boot tries.
  const std::vector<UINT8> kept = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // A value that is not zero, so the failed transfer below would be seen to replace it with zeros
  // or with a new digest.
  ASSERT_EQ(SetVariable(u"HvxOobStatBackup", kept, 7, &kHvxOobStatBackupGuid), EFI_SUCCESS);
  Bmc().Handle(kOem, kBootSettings, [](const host::BmcExchange &) -> std::optional<std::vector<UINT8>> { return std::vector<UINT8>{0xC1}; });
  EXPECT_EQ(SyncOobBootSettings(), EFI_UNSUPPORTED);
  EXPECT_EQ(Backup(), kept);
}

// ---- Steps 70 and 92 with an image from the BMC -------------------------------------------------

class HandedBackTest : public BootSettingsTest {
 protected:
  // Leaves out Ready(), since StartWithImage() replaces the board and prepares the new one. A test
  // of this class therefore has to call that before it uses the BMC.
  void SetUp() override { FboTest::SetUp(); }
  void StartWithImage(const std::vector<UINT8> &image, bool legacy = false, std::vector<BBS_TABLE> table = {}) {
    host::BootBoardOptions options = StepBoard(legacy, std::move(table));
    // The image belongs to the options the board is started with, so it is set before the start
    // and cannot be changed for a running board.
    options.oobBootSettings = image;
    StartWith(options);
    ASSERT_EQ(SetVariable(u"Setup", std::vector<UINT8>(kSetupVariableSize, 0), 7, &kSetupVariableGuid), EFI_SUCCESS);
    // All bits are set beforehand, so a final 0x20 shows both that bit 5 was kept and that the
    // other seven were cleared.
    Bmc().bootSettingsByte = 0xFF;
  }
  // A second disk on the SATA controller's port 1.
  EFI_HANDLE SecondDisk() { return media->AddDisk(host::DevicePathBuilder().PciRoot(0).Pci(8, 2).Pci(0, 0).Sata(1).Build(), 1ull << 30); }
};

TEST_F(HandedBackTest, AnImageListingDiskBBeforeDiskASwapsThemAndSendsNothing) {
  // Port 1 is disk B and port 0 disk A; the location is the same, so only the port tells them
  // apart.
  StartWithImage(MakeImage({{{0x16, Cat({Entry(kSataLocation, 1, 0x45), Entry(kSataLocation, 0, 0x45)})}}, {}}));
  const EFI_HANDLE b = SecondDisk();
  BootOption *diskA = Disk(1, kDefaultLoader, 0x100);
  BootOption *diskB = Add({.number = 2, .priority = 0x200, .paths = kDefaultLoader, .handle = media->Partition(b)});
  ASSERT_EQ(SetFbo(u"UefiDevOrder", UefiOrderBytes({{kFboUefiHardDisk, {1, 2}}, {kFboUefiNetwork, {7}}})), EFI_SUCCESS);
  ASSERT_EQ(SyncOobBootSettings(), EFI_SUCCESS);
  // The group's own priorities are dealt out again in the order of the image: 0x100 to B, which is
  // named first, and 0x200 to A. No new values come in, so the place among other groups stays.
  EXPECT_EQ(diskB->Priority, 0x100u);
  EXPECT_EQ(diskA->Priority, 0x200u);
  // The network record has no counterpart in the image and must come through unchanged.
  const std::vector<Record> swapped = {{kFboUefiHardDisk, {2, 1}}, {kFboUefiNetwork, {7}}};
  EXPECT_EQ(ParseUefiOrder(*GetFbo(u"UefiDevOrder")), swapped);
  EXPECT_EQ(ParseUefiOrder(*GetFbo(u"OriUefiDevOrder")), swapped);
  // Nothing sent; the BMC's state byte read and written back with bit 5 alone.
  for (const host::BmcExchange &e : Bmc().Sent(kOem, kBootSettings)) EXPECT_EQ(e.data[0], 0x15);
  EXPECT_EQ(Bmc().bootSettingsByte, 0x20);
}

TEST_F(HandedBackTest, ADisabledEntryTakesTheOptionOutAndUnnamedOnesKeepTheirTurn) {
  StartWithImage(MakeImage({{{0x16, Cat({Entry(kSataLocation, 0, 0x44), Entry(0x0700, 0, 0x45)})}}, {}}));
  const EFI_HANDLE b = SecondDisk();
  BootOption *diskA = Disk(1, kDefaultLoader, 0x100);
  BootOption *diskB = Add({.number = 2, .priority = 0x200, .paths = kDefaultLoader, .handle = media->Partition(b)});
  ASSERT_EQ(SetFbo(u"UefiDevOrder", UefiOrderBytes({{kFboUefiHardDisk, {1, 2}}})), EFI_SUCCESS);
  ASSERT_EQ(SyncOobBootSettings(), EFI_SUCCESS);
  EXPECT_EQ(diskA->Priority, 0xFFFFFFFFu);
  EXPECT_EQ(diskA->Attributes & kLoadOptionActive, 0u);
  EXPECT_EQ(diskB->Priority, 0x200u) << "the entry of no device took nothing; B takes what is left";
  // The enabled option moves to the front, and the disabled one follows with 0xFF in its top byte.
  EXPECT_EQ(ParseUefiOrder(*GetFbo(u"UefiDevOrder")), (std::vector<Record>{{kFboUefiHardDisk, {2, 0xFF000001}}}));
}

TEST_F(HandedBackTest, LegacyDevicesMoveInTheBbsTableAmongTheGroupsOwnEntries) {
  // By table index the buses are 1, 3, 2 and 4. Index 1 is the network entry, so the hard disks
  // own the places 0, 2 and 3.
  std::vector<BBS_TABLE> table = {
      host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 1, 1, 0, 0, 0x01, 0x06),
      host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_EMBEDDED_NETWORK, 2, 3, 0, 0, 0x02, 0x00),
      host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 3, 2, 0, 0, 0x01, 0x06),
      host::LegacyBiosStandIn::DeviceEntry(BBS_TYPE_HARDDRIVE, 4, 4, 0, 0, 0x01, 0x06),
  };
  StartWithImage(MakeImage({{{0x02, Cat({Entry(0x0200, 0xFF, 0x45), Entry(0x0100, 0xFF, 0x44)})}}, {}}), true, table);
  // The options below point into this live table, so it must not grow or be replaced while they
  // are in use.
  std::vector<BBS_TABLE> &bbs = board->LegacyBios()->Table();
  const std::vector<UINT8> path = host::DevicePathBuilder().Bbs(BBS_TYPE_HARDDRIVE, "d").Build();
  BootOption *first = Add({.number = 1, .priority = 0x100, .paths = path, .bbsIndex = 0, .entry = &bbs[0]});
  BootOption *second = Add({.number = 2, .priority = 0x200, .paths = path, .bbsIndex = 2, .entry = &bbs[2]});
  BootOption *third = Add({.number = 3, .priority = 0x300, .paths = path, .bbsIndex = 3, .entry = &bbs[3]});
  ASSERT_EQ(SetFbo(u"FboLegacyDevOrder", LegacyOrderBytes({{kFboHardDisk, {0, 2, 3}}})), EFI_SUCCESS);
  ASSERT_EQ(SyncOobBootSettings(), EFI_SUCCESS);
  // Bus 2 first, bus 4 (unnamed) next, bus 1 disabled from the end; the network entry untouched.
  EXPECT_EQ(second->Priority, 0x100u);
  EXPECT_EQ(second->BbsIndex, 0);
  EXPECT_EQ(BusOf(bbs[0]), 2u);
  EXPECT_EQ(third->Priority, 0x300u);
  EXPECT_EQ(third->BbsIndex, 2);
  EXPECT_EQ(BusOf(bbs[2]), 4u);
  // Priorities follow the image even for a disabled device: bus 2 is named first and gets 0x100,
  // bus 1 second and gets 0x200, and the unnamed bus 4 takes the remaining 0x300. Table places go
  // another way, with the disabled entry put last.
  EXPECT_EQ(first->Priority, 0x200u);
  EXPECT_EQ(first->BbsIndex, 3);
  EXPECT_EQ(BusOf(bbs[3]), 1u);
  EXPECT_EQ(PriorityOf(bbs[3]), BBS_DO_NOT_BOOT_FROM);
  EXPECT_EQ(first->Attributes & kLoadOptionActive, 0u);
  EXPECT_EQ(BusOf(bbs[1]), 3u);
  // The order lists table indexes, not option numbers. The disabled disk now sits at index 3, and
  // 0xFF in the high byte of the 16-bit value marks it.
  EXPECT_EQ(ParseLegacyOrder(*GetFbo(u"FboLegacyDevOrder")), (std::vector<Record>{{kFboHardDisk, {0, 2, 0xFF03}}}));
  EXPECT_EQ(ParseLegacyOrder(*GetFbo(u"OriFboLegacyDevOrder")), (std::vector<Record>{{kFboHardDisk, {0, 2, 0xFF03}}}));
}

TEST_F(HandedBackTest, AGroupOfMoreThan40OptionsStaysAsItIs) {
  std::vector<UINT8> entries;
  // All 41 entries say disabled, so applying the group would take options out of the boot; their
  // unchanged state proves that it was skipped.
  for (int i = 0; i < 41; ++i) entries = Cat({entries, Entry(kNicLocation, 4, 0x44)});
  StartWithImage(MakeImage({{{0x23, entries}}, {}}));
  for (UINT16 i = 0; i < 41; ++i) Pxe(static_cast<UINT16>(i + 1), 0x100u + i);
  ASSERT_EQ(SyncOobBootSettings(), EFI_SUCCESS);
  // The priorities were given as 0x100 to 0x128, while a disabled option would have 0xFFFFFFFF.
  for (UINT32 priority : PrioritiesOfList()) EXPECT_LT(priority, 0x200u);
  for (UINT32 attributes : AttributesOfList()) EXPECT_NE(attributes & kLoadOptionActive, 0u);
}

TEST_F(HandedBackTest, Step70AddsTheImagesCustomOptionsOnce) {
  const std::vector<UINT8> record = host::BootBoard::LoadOption(kLoadOptionActive, u"diagnostics", kCustomFile);
  // The two records differ in description alone. The path decides whether an option already
  // exists, so the first one wins.
  StartWithImage(MakeImage({{}, {record, host::BootBoard::LoadOption(kLoadOptionActive, u"again", kCustomFile)}}));
  ASSERT_EQ(ImportBootSettingsOptions(), EFI_SUCCESS);
  ASSERT_EQ(Descriptions(), (std::vector<std::u16string>{u"diagnostics"})) << "the same path is not made twice";
  const BootOption *option = State().bootOptions.First;
  EXPECT_EQ(PathList(*option), kCustomFile);
  EXPECT_EQ(option->Attributes, kLoadOptionActive);
}

TEST_F(HandedBackTest, ABrokenImageIsIgnoredAndThisBootsImageIsSent) {
  std::vector<UINT8> image = MakeImage({{{0x16, Entry(kSataLocation, 0, 0x44)}}, {host::BootBoard::LoadOption(1, u"c", kCustomFile)}});
  image[192 + 4] = 5;  // L not a multiple of the entry
  StartWithImage(image);
  BootOption *disk = Disk(1, kDefaultLoader, 0x100);
  // The option record itself is well formed, but a fault in the group part rejects the image as a
  // whole, so nothing is imported from it.
  EXPECT_EQ(ImportBootSettingsOptions(), EFI_NOT_FOUND);
  EXPECT_EQ(Numbers(), (std::vector<UINT16>{1}));
  ASSERT_EQ(SyncOobBootSettings(), EFI_SUCCESS);
  // The image would have disabled this disk with state 0x44, so its unchanged priority and active
  // bit show that no group was applied.
  EXPECT_EQ(disk->Priority, 0x100u);
  EXPECT_NE(disk->Attributes & kLoadOptionActive, 0u);
  EXPECT_TRUE(Bmc().bootSettingsComplete) << "the build-and-send path ran";
}

}  // namespace
}  // namespace boot
