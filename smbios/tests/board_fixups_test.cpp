// The fix-up pass on the board's template: the rows and what they do to the table, the string
// rewrite, every fix-up's cases, and what a BMC or a memory buffer that cannot be trusted leaves.
#include <gtest/gtest.h>

#include <ctime>
#include <cstring>

#include "host/bmc/bmc_model.h"
#include "lib/uefi_lib.h"
#include "smbios/board_fixups.h"
#include "smbios/dmi_edits.h"
#include "smbios/records.h"
#include "smbios/tests/fixup_fixture.h"
#include "uefi/protocol/bds.h"

namespace smbios::testing {
namespace {

// Exercises the board's SMBIOS rewriting at three levels: SetFixupString on a bare buffer, one
// fix-up on one record through RunFixup, and the whole pass on the fixture's table through
// RunSmbiosFixups or its protocol notification. The inputs come from fixture models that a test
// changes before the run: bmc for FRU, LAN and power supply data, havrox for the board record,
// memory for the module data. Results are read back as raw bytes, with a string-number byte in the
// formatted area resolved by StringAt. The table-driven tests share one fixture across their
// cases, so a loop has to reset whatever an earlier case changed.
constexpr UINT8 kNetFnOem = 0x30;

// ---- SetFixupString --------------------------------------------------------------------------

TEST(SetFixupString, ReplacesOrRefusesAndLeavesTheCopyAsItWasOnRefusal) {
  // One call and its expected outcome. On a refusal, after repeats strings, because the string set
  // must read the same as before the call.
  struct Case {
    const char *what;
    std::vector<std::string> strings;
    UINT8 number;
    std::string text;
    // Limits growth, not text length: replacing "a" with "abcdef" adds five bytes, so a room of
    // three refuses it although the text itself is short enough.
    UINTN room;  // spare bytes after the record
    EFI_STATUS status;
    std::vector<std::string> after;
  };
  // Sits exactly on the limit, so this text must be accepted and the same text with one more "x"
  // refused. The room of 256 keeps lack of space from being the reason in either case.
  const std::string longest(kMaxFixupText, 'x');
  const Case cases[] = {
      {"longer", {"P0", "AMD"}, 1, "CPU", 256, EFI_SUCCESS, {"CPU", "AMD"}},
      {"shorter, later strings move", {"L1-Cache", "x", "y"}, 1, "L1", 256, EFI_SUCCESS, {"L1", "x", "y"}},
      {"the last string", {"a", "b"}, 2, "bbbb", 256, EFI_SUCCESS, {"a", "bbbb"}},
      {"254 characters", {"a"}, 1, longest, 256, EFI_SUCCESS, {longest}},
      {"NO DIMM stays", {"DIMMA1", "NO DIMM"}, 2, "802C", 256, EFI_NOT_FOUND, {"DIMMA1", "NO DIMM"}},
      {"NO DIMM only when exact", {"NO DIMMS"}, 1, "x", 256, EFI_SUCCESS, {"x"}},
      {"number 0", {"a"}, 0, "x", 256, EFI_NOT_FOUND, {"a"}},
      {"past the set", {"a", "b"}, 3, "x", 256, EFI_NOT_FOUND, {"a", "b"}},
      {"no strings", {}, 1, "x", 256, EFI_NOT_FOUND, {}},
      {"255 characters", {"a"}, 1, longest + "x", 256, EFI_INVALID_PARAMETER, {"a"}},
      {"does not fit the room", {"a"}, 1, "abcdef", 3, EFI_BUFFER_TOO_SMALL, {"a"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<UINT8> record = MakeRecord(4, std::vector<UINT8>(2, 0), c.strings);
    // The spare bytes are non-zero on purpose: a string set that ended without its closing zeros
    // would run on into 0xEE, and the size check below would notice.
    std::vector<UINT8> buffer(record.size() + c.room, 0xEE);
    std::copy(record.begin(), record.end(), buffer.begin());
    UINT16 size = UINT16(record.size());
    EXPECT_EQ(SetFixupString(buffer, &size, c.number, c.text.c_str()), c.status);
    buffer.resize(size);
    if (c.status != EFI_SUCCESS) {
      // The buffer was cut to the returned size first, so this one comparison covers both an
      // altered size and altered bytes.
      EXPECT_EQ(buffer, record);
    }
    // Walking the strings has to arrive at the same length that the call reported. The check must
    // come before the strings are read, since StringAt relies on a well-formed set.
    ASSERT_EQ(RecordSize(buffer), size);
    ASSERT_EQ(StringCount(buffer), c.after.size());
    for (UINTN i = 0; i < c.after.size(); i++) EXPECT_EQ(FixupTest::StringAt(buffer, i + 1), c.after[i]);
  }
}

// ---- The pass --------------------------------------------------------------------------------

TEST_F(FixupTest, ThePassRewritesTheTemplateAndAddsThePaddingRecord) {
  // Three processor records (the template's), four temperature probes, a probe of every kind.
  for (int i = 0; i < 2; i++) {
    std::vector<UINT8> probe = MakeRecord(28, std::vector<UINT8>(0x12, 0), {"Extra Temp"});
    // Byte 4 is the first one after the four-byte header and holds the number of the description
    // string, here "Extra Temp".
    probe[4] = 1;
    ASSERT_EQ(S().qelSmbios.AddRecord(probe.data(), UINT16(probe.size())), EFI_SUCCESS);
  }
  // These counts are preconditions. With only one processor record or one probe, the pass could
  // stop after its first match and the test would not show it.
  ASSERT_EQ(RecordsOf(4).size(), 3u);
  ASSERT_EQ(RecordsOf(28).size(), 4u);
  const std::vector<UINT8> array = RecordsOf(16).at(0);
  RunSmbiosFixups(&S().qelSmbios);
  ExpectConsistent();

  const auto processors = RecordsOf(4);
  ASSERT_EQ(processors.size(), 1u);
  EXPECT_EQ(StringAt(processors[0], processors[0][4]), "CPU");
  // Byte 2 is the low byte of the record's handle, so this tells which of the three processor
  // records survived, which the count and the name cannot.
  EXPECT_EQ(processors[0][2], 4) << "the first processor record stays";
  for (UINT8 type : {26, 27, 28, 29}) EXPECT_TRUE(RecordsOf(type).empty()) << unsigned(type);
  const auto caches = RecordsOf(7);
  ASSERT_EQ(caches.size(), 3u);
  for (UINTN i = 0; i < 3; i++) EXPECT_EQ(StringAt(caches[i], caches[i][4]), "L" + std::to_string(i + 1) + " Cache");
  EXPECT_EQ(RecordsOf(16).at(0), array) << "kept as it was";
  const auto padding = RecordsOf(kPaddingRecordType);
  ASSERT_EQ(padding.size(), 1u);
  ASSERT_EQ(padding[0].size(), kPaddingRecordSize);
  EXPECT_EQ(StringAt(padding[0], 1), std::string(249, ' '));
  // The instance counter lives in state shared by the fix-ups, so a pass has to leave it at zero
  // or the next one would start numbering from the wrong place.
  EXPECT_EQ(Fixups().instance, 0);
}

// The order matters: the entry point registers first, then the table's protocol appears, and the
// all-drivers-connected protocol comes last as the trigger. Three processor records after the
// second step prove that publishing the table alone does not start the pass.
TEST_F(FixupTest, TheNotificationRunsOnceAtAllDriversConnected) {
  ASSERT_EQ(BoardSmbiosStart(), EFI_SUCCESS);
  EFI_HANDLE smbiosHandle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&smbiosHandle, &kQelSmbiosGuid, EFI_NATIVE_INTERFACE, &S().qelSmbios), EFI_SUCCESS);
  EXPECT_EQ(RecordsOf(4).size(), 3u);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kQelBdsAllDriversConnectedGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(RecordsOf(4).size(), 1u);
  EXPECT_EQ(RecordsOf(kPaddingRecordType).size(), 1u);
  EXPECT_EQ(Fixups().fixupEvent, nullptr) << "closed first";
  // Installed again: nothing runs a second time.
  EFI_HANDLE again = nullptr;
  // A new handle is used because one handle cannot carry the same protocol twice. A repeated pass
  // would show up as a second padding record.
  ASSERT_EQ(gBS->InstallProtocolInterface(&again, &kQelBdsAllDriversConnectedGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(RecordsOf(kPaddingRecordType).size(), 1u);
  // The entry read the BMC's MAC address (LAN parameter 5 of channel 1).
  const auto mac = bmc.lanParameters.at({1, 5});
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), Fixups().bmcLanMac));
}

TEST_F(FixupTest, AReplacementThatNoLongerFitsEndsItsRowAndLaterRowsStillRun) {
  const std::vector<UINT8> dimm = [] {
    // MakeRecord puts the four-byte header in front, hence the "- 4" on each SMBIOS offset.
    // Locator is string 1 and serial number string 2, while 0x2C and 0x2D hold a module maker code
    // that the memory fix-up accepts.
    std::vector<UINT8> formatted(92 - 4, 0);
    formatted[0x10 - 4] = 1, formatted[0x18 - 4] = 2, formatted[0x2C - 4] = 0x80, formatted[0x2D - 4] = 0x2C;
    return MakeRecord(17, formatted, {"DIMMA2", "1A2B3C4D"});
  }();
  ASSERT_EQ(S().qelSmbios.AddRecord(const_cast<UINT8 *>(dimm.data()), UINT16(dimm.size())), EFI_SUCCESS);
  ASSERT_EQ(S().qelSmbios.AddRecord(const_cast<UINT8 *>(dimm.data()), UINT16(dimm.size())), EFI_SUCCESS);
  // No deletion before the memory row frees room: one processor record only.
  const auto processors = RecordsOf(4);
  // Starts at 1 to keep the first processor record. The handle is stored low byte first in bytes 2
  // and 3, so 04 00 is handle 4.
  for (UINTN i = 1; i < processors.size(); i++)
    ASSERT_EQ(S().qelSmbios.RemoveRecord(UINT16(processors[i][2] | (processors[i][3] << 8))), EFI_SUCCESS);
  // After the end of DXE the table cannot grow: fill it to less than the smallest record (8 bytes).
  SignalEndOfDxe();
  // Each length is added until the table refuses it, then a smaller one takes over. A filler is
  // seven bytes longer than its string: 4 header, 1 data, 1 string end, 1 set end. Length 1
  // therefore makes the 8-byte record, and its refusal leaves at most 7 bytes free, too few for a
  // serial number that grows by ten.
  for (UINTN length : {4000, 2000, 1000, 500, 250, 120, 60, 30, 15, 8, 4, 2, 1}) {
    std::vector<UINT8> filler = MakeRecord(0xC8, std::vector<UINT8>(1, 0), {std::string(length, 'f')});
    while (S().qelSmbios.AddRecord(filler.data(), UINT16(filler.size())) == EFI_SUCCESS) {
    }
  }
  RunSmbiosFixups(&S().qelSmbios);
  ExpectConsistent();
  EXPECT_TRUE(RecordsOf(kPaddingRecordType).empty());
  const auto dimms = RecordsOf(17);
  ASSERT_EQ(dimms.size(), 2u);
  for (const auto &d : dimms) EXPECT_EQ(StringAt(d, 2), "1A2B3C4D") << "ten more bytes do not fit: the old record stays";
  for (UINT8 type : {26, 27, 28, 29}) EXPECT_TRUE(RecordsOf(type).empty()) << unsigned(type);
}

// ---- FixupSystemUuid ---------------------------------------------------------------------------

// The UUID a version-1 clock gives for a time of day: 100-ns intervals since 1582-10-15.
UINT64 UuidTime(int year, int month, int day, int hour, int minute) {
  // struct tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  std::tm tm{};
  tm.tm_year = year - 1900, tm.tm_mon = month - 1, tm.tm_mday = day, tm.tm_hour = hour, tm.tm_min = minute;
  // 12219292800 is the number of seconds from 1582-10-15 to 1970-01-01. timegm reads the fields as
  // UTC, where mktime would make the expected value depend on the time zone of the machine running
  // the test.
  return (UINT64(timegm(&tm)) + 12219292800ull) * 10000000ull;
}

TEST_F(FixupTest, TheUuidComesFromTheFruDateAndAMac) {
  const UINT8 boardMac[6] = {0xA0, 0x36, 0x9F, 0x52, 0x17, 0x40};
  const UINT8 bmcMac[6] = {0x02, 0x51, 0x4D, 0x00, 0x20, 0x01};
  // The same moment as the FRU date 14832630, which counts minutes from 1996-01-01: 14832630 =
  // 10300 * 1440 + 630, and 10300 days later is 2024-03-14, with 630 minutes giving 10:30.
  const UINT64 t = UuidTime(2024, 3, 14, 10, 30);
  UINT8 dated[10];
  // SMBIOS stores the first three UUID fields low byte first: four bytes of time, then two, then
  // two whose top four bits are replaced by the version, 1.
  for (int i = 0; i < 4; i++) dated[i] = UINT8(t >> (8 * i));
  dated[4] = UINT8(t >> 32), dated[5] = UINT8(t >> 40), dated[6] = UINT8(t >> 48), dated[7] = UINT8(((t >> 56) & 0x0F) | 0x10);
  // 0x80 sets the UUID variant bits and leaves the clock sequence at zero.
  dated[8] = 0x80, dated[9] = 0;
  // When no usable date is found, the ten bytes in front of the MAC are expected as zeros, with no
  // version or variant bits set.
  const UINT8 zero[10] = {};
  struct Case {
    const char *what;
    std::vector<UINT8> fru;  // empty: no FRU device 1
    UINT32 busy;
    std::vector<UINT8> macOverride;  // the board record's MAC, when given
    const UINT8 *first10;
    const UINT8 *mac;
  };
  // Three busy answers are survived and a fourth is not. The broken images differ in one point
  // each: byte 7 is the header checksum, byte 3 the board area's offset and byte 9 that area's
  // length. Clearing byte 3 takes 1 off the sum, so byte 7 gets 1 more and the header still adds
  // up; only the absent area is then tested.
  const Case cases[] = {
      {"a date", BoardFruImage(14832630), 0, {}, dated, boardMac},
      {"three busy answers", BoardFruImage(14832630), 3, {}, dated, boardMac},
      {"a fourth busy answer", BoardFruImage(14832630), 4, {}, zero, boardMac},
      {"date 0", BoardFruImage(0), 0, {}, zero, boardMac},
      {"16:00 counts as none", BoardFruImage(1440 * 9000 + 960), 0, {}, zero, boardMac},
      {"no FRU device", {}, 0, {}, zero, boardMac},
      {"a header that does not add up", [] { auto f = BoardFruImage(14832630); f[7]++; return f; }(), 0, {}, zero, boardMac},
      {"no board area", [] { auto f = BoardFruImage(14832630); f[3] = 0, f[7] = UINT8(f[7] + 1); return f; }(), 0, {}, zero, boardMac},
      {"an empty board area", [] { auto f = BoardFruImage(14832630); f[9] = 0; return f; }(), 0, {}, zero, boardMac},
      {"all-ones board MAC takes the BMC's", BoardFruImage(14832630), 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, dated, bmcMac},
      {"equal first bytes take the BMC's", BoardFruImage(14832630), 0, {0x11, 0x11, 0x22, 0x33, 0x44, 0x55}, dated, bmcMac},
  };
  // Written straight into the shared state because this test does not run BoardSmbiosStart, which
  // would otherwise read the address from the BMC.
  std::copy(bmcMac, bmcMac + 6, Fixups().bmcLanMac);
  const std::vector<UINT8> system = RecordsOf(1).at(0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    bmc.fru.erase(1);
    if (!c.fru.empty()) bmc.fru[1] = c.fru;
    bmc.fruBusyAnswers = c.busy;
    // Restores the whole board record, since a MAC override from an earlier case would otherwise
    // stay in place.
    havrox->record = host::BoardInfoRecord();
    if (!c.macOverride.empty()) std::copy(c.macOverride.begin(), c.macOverride.end(), havrox->record.begin() + kBoardInfoMacOffset);
    const std::vector<UINT8> after = RunFixup(FixupSystemUuid, system);
    // The UUID fills bytes 8 to 23: ten bytes from the date, then the six-byte MAC at 18.
    EXPECT_EQ(std::memcmp(after.data() + 8, c.first10, 10), 0);
    EXPECT_EQ(std::memcmp(after.data() + 18, c.mac, 6), 0);
    EXPECT_TRUE(std::equal(after.begin() + 24, after.end(), system.begin() + 24)) << "nothing after the UUID changes";
  }
}

TEST_F(FixupTest, AUuidTheUserSetStaysWhicheverCaseItsNameHas) {
  bmc.fru[1] = BoardFruImage(14832630);
  const std::vector<UINT8> system = RecordsOf(1).at(0);
  const UINT16 handle = UINT16(system[2] | (system[3] << 8));
  for (bool upper : {true, false}) {
    SCOPED_TRACE(upper ? "upper case" : "lower case");
    CHAR16 name[kDmiVarNameLength + 1];
    // The name encodes type 1, the record's handle and offset 8, where the UUID starts. Both
    // spellings of the name have to be found.
    DmiVarName(DmiArrayEntry{1, handle, 8, 0}, upper, name);
    UINT8 uuid[16] = {1, 2, 3};
    ASSERT_EQ(gRT->SetVariable(name, &kSmbiosVariableGuid, kDmiVariableAttributes, sizeof uuid, uuid), EFI_SUCCESS);
    // The expected result is the unchanged record, not the stored 1, 2, 3: the fix-up only steps
    // aside for the edit and does not apply it.
    EXPECT_EQ(RunFixup(FixupSystemUuid, system), system);
    // Size 0 deletes the variable. Were the upper-case one left behind, the lower-case round would
    // pass because of it, and the last check would fail.
    ASSERT_EQ(gRT->SetVariable(name, &kSmbiosVariableGuid, 0, 0, nullptr), EFI_SUCCESS);
  }
  EXPECT_NE(RunFixup(FixupSystemUuid, system), system) << "without the edit the UUID is formed";
}

TEST_F(FixupTest, WithoutTheBoardMakersDriverTheUuidStays) {
  bmc.fru[1] = BoardFruImage(14832630);
  const std::vector<UINT8> system = RecordsOf(1).at(0);
  EFI_HANDLE handle = nullptr;
  UINTN size = sizeof handle;
  // The buffer holds one handle, so success also shows that just one handle carries the protocol;
  // with two, LocateHandle would answer EFI_BUFFER_TOO_SMALL.
  ASSERT_EQ(gBS->LocateHandle(ByProtocol, &kHavroxDriverGuid, nullptr, &size, &handle), EFI_SUCCESS);
  ASSERT_EQ(gBS->UninstallProtocolInterface(handle, &kHavroxDriverGuid, havrox->Protocol()), EFI_SUCCESS);
  EXPECT_EQ(RunFixup(FixupSystemUuid, system), system);
}

// ---- FixupProcessorSocket, FixupCacheName ----------------------------------------------------

TEST_F(FixupTest, CachesAreNamedByTheirLevel) {
  // Only the low two bits pick the name, counted from zero: 0x80 gives L1 and 0x83 gives L4. 0xFE
  // has higher bits set as well, yet 0xFE & 3 is 2, so it gives L3.
  for (UINT8 configuration : {0x80, 0x81, 0x82, 0x83, 0xFE}) {
    const std::vector<UINT8> cache = MakeRecord(7, {1, configuration, 0x01}, {"Cache"});
    const std::vector<UINT8> after = RunFixup(FixupCacheName, cache);
    EXPECT_EQ(StringAt(after, 1), "L" + std::to_string((configuration & 3) + 1) + " Cache");
  }
  // A record without a socket-designation string is stored back as it is.
  const std::vector<UINT8> unnamed = MakeRecord(7, {0, 0x82, 0x01}, {});
  EXPECT_EQ(RunFixup(FixupCacheName, unnamed), unnamed);
}

// ---- FixupMemorySerial -----------------------------------------------------------------------

// A type-17 record in the builder's form, with its locator, module maker and serial number.
std::vector<UINT8> MemoryDevice(const std::string &locator, UINT8 bank, UINT8 code, const std::string &serial) {
  // 92 is the full formatted length including the header, so offsets into this vector are the
  // SMBIOS offsets less 4.
  std::vector<UINT8> formatted(92 - 4, 0);
  formatted[0x10 - 4] = 1;
  formatted[0x11 - 4] = 2;
  // An empty serial yields number 0 and no third string, keeping the number byte and the string
  // set in agreement.
  formatted[0x18 - 4] = serial.empty() ? 0 : 3;
  formatted[0x2C - 4] = bank;
  formatted[0x2D - 4] = code;
  std::vector<std::string> strings{locator, "P0_Node0_Channel0_Dimm0"};
  if (!serial.empty()) strings.push_back(serial);
  return MakeRecord(17, formatted, strings);
}

TEST_F(FixupTest, MemorySerialNumbersGetTheMakersCodeAndTheModulesDate) {
  host::DimmSpec micron;
  micron.location = 0x05, micron.year = 0x21, micron.week = 0x47;
  host::DimmSpec early = micron;
  // The one-digit year and week show the formatting: location 0x0B, year 0x05 and week 0x09 become
  // "0B", "5" and "09", so the year alone loses its leading zero.
  early.channel = 3, early.slot = 1, early.location = 0x0B, early.year = 0x05, early.week = 0x09;
  host::DimmSpec third = micron;
  third.channel = 1, third.slot = 2;  // the third position of channel B: digit '3'
  memory->data = host::MemoryData({micron, early, third});
  struct Case {
    const char *what;
    std::vector<UINT8> record;
    std::string serial;  // "" when the record must stay as it is
  };
  // A new serial is bank and code, location, year, week, then the old serial: 80 2C, 05, 21, 47
  // and "77" give "802C05214777". Bank 0x00 is written as 80 too. Channel '~' is 61 past 'A' and
  // reads zeros, hence "000001" after the maker code. "\xFF" and "9" are separate literals because
  // a hex escape would swallow the 9 as another digit.
  const Case cases[] = {
      {"Micron", MemoryDevice("DIMMA2", 0x80, 0x2C, "1A2B3C4D"), "802C0521471A2B3C4D"},
      {"SK Hynix, DIMMD1", MemoryDevice("DIMMD1", 0x80, 0xAD, "1A2B3C4D"), "80AD0B5091A2B3C4D"},
      {"Samsung without the parity bit", MemoryDevice("DIMMA2", 0x00, 0xCE, "0001"), "80CE0521470001"},
      {"a slot digit from 3 on", MemoryDevice("DIMMB3", 0x80, 0x2C, "77"), "802C05214777"},
      {"a serial of ten characters is left out", MemoryDevice("DIMMA2", 0x80, 0x2C, "1234567890"), "802C052147"},
      {"Kingston keeps its number", MemoryDevice("DIMMA2", 0x01, 0x98, "1A2B3C4D"), ""},
      {"a maker of another bank", MemoryDevice("DIMMA2", 0x01, 0x2C, "1A2B3C4D"), ""},
      {"NO DIMM", MemoryDevice("DIMMA1", 0x80, 0x2C, "NO DIMM"), ""},
      {"no serial string", MemoryDevice("DIMMA2", 0x80, 0x2C, ""), ""},
      {"a locator of another form", MemoryDevice("A2", 0x80, 0x2C, "1A2B3C4D"), ""},
      {"slot digit 0", MemoryDevice("DIMMA0", 0x80, 0x2C, "1A2B3C4D"), ""},
      {"a channel past the buffer", MemoryDevice("DIMM\xFF" "9", 0x80, 0x2C, "1A2B3C4D"), ""},
      {"a far channel still inside the buffer", MemoryDevice("DIMM~9", 0x80, 0x2C, "1"), "802C000001"},
      {"a channel below A", MemoryDevice("DIMM@2", 0x80, 0x2C, "1A2B3C4D"), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<UINT8> after = RunFixup(FixupMemorySerial, c.record);
    if (c.serial.empty()) {
      EXPECT_EQ(after, c.record);
    } else {
      EXPECT_EQ(StringAt(after, 3), c.serial);
      // The locator comes before the serial in the string set, so rewriting a later string must
      // not disturb it.
      EXPECT_EQ(StringAt(after, 1), StringAt(c.record, 1));
    }
  }
  // The buffer is taken for every record.
  EXPECT_EQ(memory->GetCalls(), int(std::size(cases)));
}

TEST_F(FixupTest, WithoutTheMemoryDataTheSerialStays) {
  memory->getAnswer = EFI_DEVICE_ERROR;
  const std::vector<UINT8> record = MemoryDevice("DIMMA2", 0x80, 0x2C, "1A2B3C4D");
  EXPECT_EQ(RunFixup(FixupMemorySerial, record), record);
}

// ---- FixupPowerSupply ------------------------------------------------------------------------

std::vector<UINT8> Image(const host::PowerSupplyFru &psu) { return host::PowerSupplyFruImage(psu); }

TEST_F(FixupTest, PowerSuppliesTakeTheirStringsCapacityAndHotSwapFromTheBmc) {
  const std::vector<UINT8> record = RecordsOf(39).at(0);
  const std::vector<UINT8> after = RunFixup(FixupPowerSupply, record);
  const host::PowerSupplyFru psu = host::BoardPowerSupply(1);
  EXPECT_EQ(StringAt(after, after[0x05]), "PSU1");
  // FRU fields come in the order maker, name, part number, version, serial, asset tag, while the
  // SMBIOS offsets run differently: name at 0x06, maker at 0x07, serial at 0x08. Each line pairs
  // one field with its own offset.
  EXPECT_EQ(StringAt(after, after[0x07]), psu.fields[0]);
  EXPECT_EQ(StringAt(after, after[0x06]), psu.fields[1]);
  EXPECT_EQ(StringAt(after, after[0x0A]), psu.fields[2]);
  EXPECT_EQ(StringAt(after, after[0x0B]), psu.fields[3]);
  EXPECT_EQ(StringAt(after, after[0x08]), psu.fields[4]);
  EXPECT_EQ(StringAt(after, after[0x09]), psu.fields[5]);
  EXPECT_EQ(StringCount(after), 7u);
  EXPECT_EQ(after[0x0C] | (after[0x0D] << 8), 800);
  // Present, status OK, hot replaceable, the rest of the template's.
  EXPECT_EQ(after[0x0E] | (after[0x0F] << 8), (0x11A2 & 0xFD7D) | 0x82 | 0x01);
  // Four chunks, once.
  const auto sent = bmc.Sent(kNetFnOem, 0xA1);
  ASSERT_EQ(sent.size(), 4u);
  for (UINT8 k = 0; k < 4; k++) EXPECT_EQ(sent[k].data, (std::vector<UINT8>{1, UINT8(k + 1)}));
}

TEST_F(FixupTest, PowerSupplyImagesByLayout) {
  const std::vector<UINT8> record = RecordsOf(39).at(0);
  const host::PowerSupplyFru psu = host::BoardPowerSupply(1);
  host::PowerSupplyFru noName = psu;
  noName.fields[1] = "";
  struct Case {
    const char *what;
    host::PowerSupplyFru supply;
    std::function<void(std::vector<UINT8> &)> change;
    // Full readings of the image, each of four chunk requests. A good image takes 1; a failing
    // checksum takes 6, which makes 24 requests.
    UINTN readings;
    UINT16 capacity;                   // 0x8000: not taken
    std::vector<std::string> strings;  // strings 2-7
  };
  const std::vector<std::string> board(psu.fields, psu.fields + 6);
  // A byte changed with the product area's checksum made right again.
  auto set = [](std::vector<UINT8> &image, UINTN at, UINT8 value) {
    // The product area starts at 24 and byte 25 gives its length in units of 8, with the checksum
    // in its last byte: length 8 puts it at 24 + 64 - 1 = 87. What the changed byte loses is added
    // there, so the sum stays the same modulo 256 and no further readings are provoked.
    const UINTN sum = 24 + 8 * UINTN(image[25]) - 1;
    image[sum] = UINT8(image[sum] + image[at] - value);
    image[at] = value;
  };
  // The manufacturer's type/length byte is at 27 ("DELTA" at 28), the product name's at 33.
  const Case cases[] = {
      {"the board's: product length 8, the record at 88", psu, [](auto &) {}, 1, 800, board},
      {"a bad product checksum, read six times and used", psu, [](auto &i) { i[30]++; }, 6, 800,
       {"DEMTA", board[1], board[2], board[3], board[4], board[5]}},
      {"a bad record checksum, read six times and used", psu, [](auto &i) { i[88 + 3]++; }, 6, 800, board},
      {"length 10 puts the record past the image: never read", psu, [](auto &i) { i[25] = 10; }, 6, 0x8000, board},
      {"length 5: the record at 88, the area cut at 64", psu, [](auto &i) { i[25] = 5; }, 6, 800,
       {board[0], board[1], board[2], board[3], "D", "N/A"}},
      {"an empty product name (0xC0) is N/A", noName, [](auto &) {}, 1, 800, {board[0], "N/A", board[2], board[3], board[4], board[5]}},
      {"the end marker early: the rest are N/A", psu, [&](auto &i) { set(i, 33, 0xC1); }, 1, 800, {board[0], "N/A", "N/A", "N/A", "N/A", "N/A"}},
      {"a one-byte field ends the copy", psu, [&](auto &i) { set(i, 33, 0xE0); }, 1, 800, {board[0], "N/A", "N/A", "N/A", "N/A", "N/A"}},
      {"an area offset past the image", psu, [](auto &i) { i[4] = 0xF0; }, 1, 800, {"N/A", "N/A", "N/A", "N/A", "N/A", "N/A"}},
      {"an area length past the image", psu, [](auto &i) { i[24 + 1] = 0xFF; }, 6, 800, board},
      {"zero bytes are no characters", psu, [&](auto &i) { set(i, 29, 0x00); }, 1, 800,
       {"DLTA", board[1], board[2], board[3], board[4], board[5]}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<UINT8> image = Image(c.supply);
    c.change(image);
    bmc.powerSupplyFru[1] = image;
    // Requests from earlier cases would otherwise be counted in this case's readings.
    bmc.ClearLog();
    const std::vector<UINT8> after = RunFixup(FixupPowerSupply, record);
    EXPECT_EQ(bmc.Sent(kNetFnOem, 0xA1).size(), 4 * c.readings);
    EXPECT_EQ(after[0x0C] | (after[0x0D] << 8), c.capacity);
    ASSERT_EQ(StringCount(after), 7u);
    // Strings are compared by their position in the set, so this also fixes the order: string 2 is
    // the maker and string 7 the asset tag.
    for (UINTN n = 2; n <= 7; n++) EXPECT_EQ(StringAt(after, n), c.strings[n - 2]) << n;
    EXPECT_LT(after.size(), 256u);
    EXPECT_TRUE(RecordWellFormed(after));
  }
}

TEST_F(FixupTest, LongPowerSupplyFieldsAreCutBelow256Bytes) {
  // Every byte of the image a character: 104 bytes of one string, the rest "N/A".
  std::vector<UINT8> image(128, 'A');
  // The area starts at 3 * 8 = 24 and is 13 * 8 = 104 bytes long, so it ends at 128, exactly the
  // end of the image.
  image[4] = 3, image[25] = 13;
  bmc.powerSupplyFru[1] = image;
  std::vector<UINT8> record = RecordsOf(39).at(0);
  // A location string of 200 characters.
  std::vector<UINT8> formatted(record.begin() + 4, record.begin() + 0x16);
  formatted[0x05 - 4] = 1;
  // Already 236 bytes before the fix-up: 22 formatted, 201 for the long string with its end, 12
  // for the six short ones and 1 to close the set. That leaves 19 bytes of growth below 256, so
  // the new fields cannot all go in at full length.
  const std::vector<UINT8> longLocation = MakeRecord(39, formatted, {std::string(200, 'L'), "b", "c", "d", "e", "f", "g"});
  const std::vector<UINT8> after = RunFixup(FixupPowerSupply, longLocation);
  EXPECT_LT(after.size(), 256u);
  EXPECT_TRUE(RecordWellFormed(after));
  EXPECT_EQ(StringCount(after), 7u);
  EXPECT_EQ(StringAt(after, 7), "N/A");
}

TEST_F(FixupTest, ABmcThatRefusesTheChunksLeavesTheRecordButTheClearedBits) {
  const std::vector<UINT8> record = RecordsOf(39).at(0);
  struct Case {
    const char *what;
    std::function<void()> refuse;
  };
  // The refusals arrive in different ways. With the third chunk failing, two good chunks have
  // already been received and must not be used. The 33 bytes of 0x81 have the full length of a
  // completion code plus 32 data bytes, so only the code in the first byte reveals the error.
  const Case cases[] = {
      {"an unknown group", [&] { bmc.powerSupplyFru.erase(1); }},
      {"the third chunk fails six times", [&] { bmc.Handle(kNetFnOem, 0xA1, [this](const host::BmcExchange &r) -> std::optional<std::vector<UINT8>> {
         if (r.data.size() == 2 && r.data[1] == 3) return std::vector<UINT8>{0xC0};
         return bmc.ModelAnswer(r);
       }); }},
      {"a short chunk", [&] { bmc.Handle(kNetFnOem, 0xA1, [](const host::BmcExchange &) -> std::optional<std::vector<UINT8>> { return std::vector<UINT8>(20, 0); }); }},
      {"a command-specific code", [&] { bmc.Handle(kNetFnOem, 0xA1, [](const host::BmcExchange &) -> std::optional<std::vector<UINT8>> { return std::vector<UINT8>(33, 0x81); }); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    bmc.powerSupplyFru[1] = Image(host::BoardPowerSupply(1));
    // Drops the handler of the case before, and the supply's image is put back above it. Both have
    // to happen before refuse(), which installs this case's own failure.
    bmc.Handle(kNetFnOem, 0xA1, nullptr);
    c.refuse();
    std::vector<UINT8> expected = record;
    // The three bits are cleared and none is set again, so 0x11A2 ends as 0x1120: without an
    // answer, the supply is no longer reported as present.
    const UINT16 characteristics = UINT16((record[0x0E] | (record[0x0F] << 8)) & 0xFD7D);
    expected[0x0E] = UINT8(characteristics), expected[0x0F] = UINT8(characteristics >> 8);
    EXPECT_EQ(RunFixup(FixupPowerSupply, record), expected);
  }
}

}  // namespace
}  // namespace smbios::testing
