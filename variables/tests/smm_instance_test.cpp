// VariableServicesSmm on the default board: adopting the front end's stores, the mirror that keeps
// reads in DXE, the PEI variables, and the NVRAM update service with its refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "uefi/board_variables.h"
#include "uefi/nvram.h"
#include "uefi/smm.h"
#include "uefi/variable.h"
#include "variables/nvram_area.h"
#include "variables/tests/variable_board.h"

namespace vartest {
namespace {

// A second vendor GUID. A variable is identified by name and GUID together, so the same name under
// kVendor and under this one makes two separate variables.
constexpr EFI_GUID kOtherVendor = {0x5D2E7B61, 0x14C8, 0x4A9F, {0x83, 0x0D, 0x6E, 0x21, 0xB7, 0x4C, 0x90, 0x3A}};

// ---- Adoption ---------------------------------------------------------------------------------

TEST(SmmAdoption, VariablesWrittenBeforeSmmStartedAreStillThere) {
  VariableBoard b(Options(EarlyWriterImages()));
  b.Boot();
  ASSERT_TRUE(b.Started("VarTestEarlyWriter"));
  ASSERT_TRUE(b.Started("VariableServicesSmm"));
  UINT32 attributes = 0;
  EXPECT_EQ(b.Get(u"EarlyVolatile", kVendor, &attributes), Text("early")) << "the front end's copy";
  EXPECT_EQ(attributes, kBsRt);
  EXPECT_EQ(b.Get(u"EarlyNv", kVendor), Text("nv"));

  // SMM's own copy holds the volatile variable too: it took over the front end's volatile store.
  auto *variable = b.SmmProtocol<EFI_SMM_VARIABLE_PROTOCOL>(kEfiSmmVariableProtocolGuid);
  ASSERT_NE(variable, nullptr);
  // Eight bytes are enough for the longest value read here, "early" with five. size carries the
  // capacity in and the length out, so it has to be set back to sizeof data before each later
  // call. Building the string from data and size checks the length along with the bytes.
  char data[8] = {};
  UINTN size = sizeof data;
  EXPECT_EQ(b.InSmm([&] { return variable->SmmGetVariable(u"EarlyVolatile", &kVendor, nullptr, &size, data); }), EFI_SUCCESS);
  EXPECT_EQ(std::string(data, size), "early");

  // The SMM run-time table serves the same variables.
  auto *smmRuntime = b.InSmm([&]() -> EFI_RUNTIME_SERVICES * {
    // The walk through the SMM system table runs inside SMM and hands only the pointer out. A
    // table without the entry gives nullptr, which the assertion below catches before the pointer
    // is used.
    EFI_SMM_SYSTEM_TABLE2 *smst = b.Platform().Smm().Smst();
    for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i)
      if (smst->SmmConfigurationTable[i].VendorGuid == kSmmRuntimeServicesTableGuid) return static_cast<EFI_RUNTIME_SERVICES *>(smst->SmmConfigurationTable[i].VendorTable);
    return nullptr;
  });
  ASSERT_NE(smmRuntime, nullptr);
  size = sizeof data;
  EXPECT_EQ(b.InSmm([&] { return smmRuntime->GetVariable(u"EarlyNv", &kVendor, nullptr, &size, data); }), EFI_SUCCESS);
  EXPECT_EQ(std::string(data, size), "nv");

  // The mailbox has served: gone from both copies.
  EXPECT_FALSE(b.Get(u"NvramMailBox", kNvramSmmCommGuid).has_value());
  // size now holds 2, the length of "nv". Without the reset, a mailbox still present could answer
  // with a too-small buffer status, and the failure would be harder to read.
  size = sizeof data;
  EXPECT_EQ(b.InSmm([&] { return variable->SmmGetVariable(u"NvramMailBox", &kNvramSmmCommGuid, nullptr, &size, data); }), EFI_NOT_FOUND);
  // The value is a 16-bit 1 in little-endian order, hence the bytes 1 and 0.
  EXPECT_EQ(b.Get(u"HwErrRecSupport", kEfiGlobalVariableGuid), (Bytes{1, 0}));
}

TEST(SmmAdoption, SmmWritesAreReadFromTheFrontEndsCopyWithoutAnSmi) {
  VariableBoard b(Options(SmmImages()));
  b.Boot();
  ASSERT_TRUE(b.Started("VariableServicesSmm"));
  struct Case {
    const char16_t *name;
    UINT32 attributes;
  };
  for (const Case &c : {Case{u"SmmNv", kNvBsRt}, Case{u"SmmVolatile", kBsRt}}) {
    SCOPED_TRACE(std::string(c.name, c.name + 3));
    ASSERT_EQ(b.SmmSet(c.name, kVendor, c.attributes, Text("one")), EFI_SUCCESS);
    // The second write replaces an existing value, so reading "two" shows that updates reach the
    // front end's copy and not just the creation of a variable.
    ASSERT_EQ(b.SmmSet(c.name, kVendor, c.attributes, Text("two")), EFI_SUCCESS);
    // The count is taken after both writes and is still the reference after the delete below. The
    // last check of the loop therefore also requires that SmmSet itself does not raise the
    // counter.
    const UINTN before = b.Smis();
    UINT32 attributes = 0;
    EXPECT_EQ(b.Get(c.name, kVendor, &attributes), Text("two"));
    EXPECT_EQ(attributes, c.attributes);
    EXPECT_TRUE(b.Lists(c.name, kVendor));
    EXPECT_EQ(b.Smis(), before) << "reads stay in DXE";
    // Zero attributes with no data is the UEFI form of a delete.
    ASSERT_EQ(b.SmmSet(c.name, kVendor, 0, {}), EFI_SUCCESS);
    EXPECT_FALSE(b.Get(c.name, kVendor).has_value()) << "a delete is mirrored too";
    EXPECT_EQ(b.Smis(), before);
  }
  // A front-end write is one SMI; reading it back is none.
  const UINTN before = b.Smis();
  ASSERT_EQ(b.Set(u"FromDxe", kVendor, kNvBsRt, Text("dxe")), EFI_SUCCESS);
  EXPECT_EQ(b.Smis(), before + 1);
  EXPECT_EQ(b.Get(u"FromDxe", kVendor), Text("dxe"));
  EXPECT_EQ(b.Smis(), before + 1);
  // Booting the same board again keeps the flash but not the copies in memory, so a value found
  // afterwards must have been stored on flash.
  b.Boot();
  EXPECT_EQ(b.Get(u"FromDxe", kVendor), Text("dxe")) << "SMM wrote it to flash";
  EXPECT_FALSE(b.Get(u"SmmVolatile", kVendor).has_value());
}

// Every variable with its attributes and data, as the front end reads it from its copies and as
// SMM reads it from its own images.
using Listing = std::map<std::pair<std::u16string, std::string>, std::pair<UINT32, Bytes>>;

// Packs the 16 raw bytes into a string, which has the ordering a map key needs. The length is
// passed explicitly because a GUID may contain zero bytes that would otherwise cut the string
// short.
std::string GuidKey(const EFI_GUID &g) { return std::string(reinterpret_cast<const char *>(&g), sizeof g); }

// Lists the variables through the front end's calls: the names first, then attributes and data for
// each. The result is a sorted map, so comparing it with SmmListing does not depend on the order
// in which either side enumerates. A failed read is reported but still leaves an entry, so the
// comparison goes on.
Listing FrontEndListing(VariableBoard &b) {
  Listing out;
  for (const auto &[name, guid] : b.Names()) {
    Bytes data;
    UINT32 attributes = 0;
    EXPECT_EQ(b.Read(name, guid, data, &attributes), EFI_SUCCESS);
    out[{name, GuidKey(guid)}] = {attributes, data};
  }
  return out;
}

// Builds the same map from SMM's side through the SMM variable protocol. When the protocol is
// absent the map is empty, which differs from any front-end listing that has entries.
Listing SmmListing(VariableBoard &b) {
  auto *variable = b.SmmProtocol<EFI_SMM_VARIABLE_PROTOCOL>(kEfiSmmVariableProtocolGuid);
  Listing out;
  if (variable == nullptr) return out;
  b.InSmm([&] {
    // An empty name starts the enumeration. Each call then overwrites name and guid with the next
    // variable, and these are the input of the following call, so nothing in the loop may change
    // them.
    std::vector<CHAR16> name(256, 0);
    EFI_GUID guid{};
    for (;;) {
      // The size is in bytes, 512 for 256 characters, and is set anew each turn because the call
      // may write the length of the found name into it.
      UINTN size = name.size() * sizeof(CHAR16);
      // The end of the list is the normal way out, but every other status ends the loop too. A
      // name of more than 255 characters would not fit with its terminator, and the listing would
      // come out short.
      if (variable->SmmGetNextVariableName(&size, name.data(), &guid) != EFI_SUCCESS) break;
      UINTN dataSize = 0;
      UINT32 attributes = 0;
      // The first call offers no buffer and only learns the data size, so its status is not looked
      // at. The second call fetches the data into a buffer of exactly that size, and its status is
      // checked.
      variable->SmmGetVariable(name.data(), &guid, &attributes, &dataSize, nullptr);
      Bytes data(dataSize);
      EXPECT_EQ(variable->SmmGetVariable(name.data(), &guid, &attributes, &dataSize, data.data()), EFI_SUCCESS);
      out[{std::u16string(name.data()), GuidKey(guid)}] = {attributes, data};
    }
    return 0;
  });
  return out;
}

// SMM copies into the front end's images only what a write changed (a store laid anew goes
// whole): after every kind of write, from DXE and from an SMM driver, refused ones and a rebuild of
// a full volatile store among them, the front end still reads, without an SMI, what SMM holds.
TEST(SmmAdoption, TheFrontEndsCopiesFollowEveryKindOfWrite) {
  VariableBoard b(Options(SmmImages()));
  b.Boot();
  ASSERT_TRUE(b.Started("VariableServicesSmm"));
  constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;
  struct Step {
    const char *what;
    std::function<EFI_STATUS()> write;
    EFI_STATUS expected;
  };
  // The steps run in order on one board and build on each other. MirrorA goes from "one" to "two",
  // and the append of "+3" makes it "two+3". The next step can therefore write that very value
  // again, and the refused change of attributes must leave it as it is. Moving or dropping a step
  // changes what the later ones test.
  const Step steps[] = {
      {"a new NV variable", [&] { return b.Set(u"MirrorA", kVendor, kNvBsRt, Text("one")); }, EFI_SUCCESS},
      {"a new volatile one", [&] { return b.Set(u"MirrorB", kVendor, kBsRt, Text("vol")); }, EFI_SUCCESS},
      {"a new value", [&] { return b.Set(u"MirrorA", kVendor, kNvBsRt, Text("two")); }, EFI_SUCCESS},
      {"an append", [&] { return b.Set(u"MirrorA", kVendor, kNvBsRt | kAppend, Text("+3")); }, EFI_SUCCESS},
      {"the same value", [&] { return b.Set(u"MirrorA", kVendor, kNvBsRt, Text("two+3")); }, EFI_SUCCESS},
      {"other attributes, refused", [&] { return b.Set(u"MirrorA", kVendor, kBsRt, Text("x")); }, EFI_INVALID_PARAMETER},
      {"an SMM driver's write", [&] { return b.SmmSet(u"MirrorC", kOtherVendor, kNvBsRt, Text("smm")); }, EFI_SUCCESS},
      {"a delete", [&] { return b.Delete(u"MirrorB", kVendor); }, EFI_SUCCESS},
      {"an SMM driver's delete", [&] { return b.SmmSet(u"MirrorC", kOtherVendor, 0, {}); }, EFI_SUCCESS},
      {"a volatile store rebuilt when full",
       [&] {
         // Each new value leaves the old one dead; the store fills and is rebuilt without them.
         EFI_STATUS status = EFI_SUCCESS;
         // Up to 80 values of 2000 bytes make 160,000 bytes of data in total. The fill byte is the
         // loop counter, so no write repeats the value before it and each one really adds a
         // record. The first failure ends the loop and becomes the result of the step.
         for (int i = 0; i < 80 && status == EFI_SUCCESS; ++i) status = b.Set(u"MirrorChurn", kVendor, kBsRt, Bytes(2000, UINT8(i)));
         return status;
       },
       EFI_SUCCESS},
      {"a delete after the rebuild", [&] { return b.Delete(u"MirrorChurn", kVendor); }, EFI_SUCCESS},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    // A fatal check, since the later steps rely on the state this one leaves.
    ASSERT_EQ(step.write(), step.expected);
    const UINTN before = b.Smis();
    const Listing front = FrontEndListing(b);
    EXPECT_EQ(b.Smis(), before) << "the front end reads its copies";
    // SMM's own listing is taken only after the SMI count has been compared, so entering SMM for
    // it cannot disturb that check.
    EXPECT_EQ(front, SmmListing(b));
  }
  EXPECT_EQ(b.Get(u"MirrorA", kVendor), Text("two+3"));
  EXPECT_FALSE(b.Get(u"MirrorB", kVendor).has_value());
}

TEST(SmmAdoption, AMailboxThatPointsIntoSmramIsRefusedAndTheFrontEndStaysLocal) {
  // The forger is listed ahead of VariableServicesSmm, whose start has to meet the forged mailbox.
  VariableBoard b(Options({"StatusCodeRt", "VariableServicesRt", "VarTestMailboxForger", "SmmCoreServices", "StatusCodeSmm", "VariableServicesSmm"}));
  b.Boot();
  // If the forger had not run, the missing SMM instance below would say nothing about the refusal.
  ASSERT_TRUE(b.Started("VarTestMailboxForger"));
  EXPECT_FALSE(b.Started("VariableServicesSmm"));
  EXPECT_EQ(b.SmmProtocol<EFI_SMM_VARIABLE_PROTOCOL>(kEfiSmmVariableProtocolGuid), nullptr) << "nothing of the instance stays";
  const UINTN before = b.Smis();
  // With no SMM instance to take the write, the front end must complete it alone. The unchanged
  // SMI count shows that it does, and the next boot shows that the value reached the flash.
  ASSERT_EQ(b.Set(u"Local", kVendor, kNvBsRt, Text("flash")), EFI_SUCCESS);
  EXPECT_EQ(b.Smis(), before) << "the front end writes flash itself";
  b.Boot();
  EXPECT_EQ(b.Get(u"Local", kVendor), Text("flash"));
}

TEST(SmmAdoption, AMisalignedSyncWordIsRefusedAndTheFrontEndStaysLocal) {
  VariableBoard b(Options({"StatusCodeRt", "VariableServicesRt", "VarTestMailboxForger", "SmmCoreServices", "StatusCodeSmm", "VariableServicesSmm"}));
  // This first boot is needed only for a working front end that can store the forger's switch. The
  // switch has to be non-volatile, or it would be gone before the second boot in which it counts.
  b.Boot();
  // The forger reads its choice from flash: written now, it applies from the next boot.
  ASSERT_EQ(b.Set(u"ForgeMisaligned", kNvramSmmCommGuid, kNvBsRt, {1}), EFI_SUCCESS);
  b.Boot();
  EXPECT_FALSE(b.Started("VariableServicesSmm")) << "SMM would access the sync block's fields misaligned";
  EXPECT_EQ(b.SmmProtocol<EFI_SMM_VARIABLE_PROTOCOL>(kEfiSmmVariableProtocolGuid), nullptr);
  const UINTN before = b.Smis();
  ASSERT_EQ(b.Set(u"Local", kVendor, kNvBsRt, Text("flash")), EFI_SUCCESS);
  EXPECT_EQ(b.Smis(), before) << "the front end writes flash itself";
}

// ---- PEI variables ----------------------------------------------------------------------------

Bytes PeiRecord(const std::u16string &name, const EFI_GUID &guid, const Bytes &data) {
  // The length covers the name with its terminator and the data, but neither itself nor the GUID.
  // For "PeiOne" with "first" it is 2 * 7 + 5 = 19, and the whole record is 18 + 19 = 37 bytes.
  const UINT16 length = UINT16(2 * (name.size() + 1) + data.size());
  Bytes r(2 + 16);
  std::memcpy(r.data(), &length, 2);
  std::memcpy(r.data() + 2, &guid, 16);
  const auto *n = reinterpret_cast<const UINT8 *>(name.c_str());
  // c_str() guarantees a terminator after the last character, so copying one character more than
  // the name's size stays within the string and brings the terminator along.
  r.insert(r.end(), n, n + 2 * (name.size() + 1));
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

TEST(SmmPeiVariables, TheFirstOfEachNameReachesQelPeiVarStrAndBrokenRecordsNone) {
  const Bytes one = PeiRecord(u"PeiOne", kVendor, Text("first"));
  const Bytes two = PeiRecord(u"PeiTwo", kVendor, Text("2"));
  const Bytes again = PeiRecord(u"PeiOne", kVendor, Text("second"));
  const Bytes otherVendor = PeiRecord(u"PeiOne", kOtherVendor, Text("o"));
  Bytes longer = PeiRecord(u"Longer", kVendor, Text("abc"));
  // The length was 2 * 7 + 3 = 17 and becomes 57, still without a carry into the high byte, while
  // only 17 bytes follow the GUID.
  longer[0] = UINT8(longer[0] + 40);  // L reaches past its HOB
  Bytes unterminated = PeiRecord(u"NoEnd", kVendor, {});
  unterminated.resize(unterminated.size() - 2);  // the terminator is outside the L bytes
  // The length drops from 12 to 10 to match the shortened record. It is thus consistent with its
  // HOB, and the missing terminator is the only thing wrong with it.
  unterminated[0] = UINT8(unterminated[0] - 2);
  // A name without data is a valid record and is expected in the result.
  const Bytes nameOnly = PeiRecord(u"Empty", kVendor, {});

  host::BoardOptions options = Options(SmmImages());
  options.customize = [&](host::HostPlatform &platform) {
    // The order matters twice: "first" stands before "second", so it is the one that wins, and the
    // kept records are expected in the order of their HOBs. The broken records lie between good
    // ones to show that they are skipped and do not end the walk.
    for (const Bytes *hob : std::initializer_list<const Bytes *>{&one, &two, &longer, &again, &unterminated, &otherVendor, &nameOnly})
      ASSERT_EQ(platform.Hobs().AddGuid(kPeiVariableHobGuid, *hob), EFI_SUCCESS);
  };
  VariableBoard b(options);
  b.Boot();
  ASSERT_TRUE(b.Started("VariableServicesSmm"));
  // The value starts with the number of records as a 16-bit integer. Of the seven HOBs two are
  // broken and one repeats a name under the same GUID, which leaves four. The records follow
  // unchanged, each with its own length and GUID.
  Bytes expected{4, 0};
  for (const Bytes *r : std::initializer_list<const Bytes *>{&one, &two, &otherVendor, &nameOnly}) expected.insert(expected.end(), r->begin(), r->end());
  UINT32 attributes = 0;
  EXPECT_EQ(b.Get(u"QelPeiVarStr", kNvramKeepOnReclaimGuid, &attributes), expected);
  EXPECT_EQ(attributes, kNvBs);
}

TEST(SmmPeiVariables, WithoutPeiVariablesNothingIsWritten) {
  VariableBoard b(Options(SmmImages()));
  b.Boot();
  ASSERT_TRUE(b.Started("VariableServicesSmm"));
  // The variable must be absent altogether, not present with a count of zero.
  EXPECT_FALSE(b.Get(u"QelPeiVarStr", kNvramKeepOnReclaimGuid).has_value());
}

// ---- NVRAM update -----------------------------------------------------------------------------

using variables::MakeFreshAreaHeader;

// A whole NVRAM area: a fresh header, then the variables as records, the GUID table at its end.
Bytes Area(UINT64 size, const std::vector<host::DefaultVariable> &variables = {}) {
  // 0xFF is the erased state of flash, so whatever is not written below reads as free space.
  Bytes area(size, 0xFF);
  MakeFreshAreaHeader(area, size, variables::kStateCurrent);
  if (!variables.empty()) {
    // The records begin after 96 bytes of headers: 72 for the firmware volume header with its
    // block map and 24 for the file header. The store is encoded for the remaining size - 96 bytes
    // so that its end falls on the end of the area.
    const Bytes records = host::EncodeDefaultsStore(variables, size - 96);
    std::memcpy(area.data() + 96, records.data(), records.size());
  }
  return area;
}

QelSmmNvramUpdate *Update(VariableBoard &b) { return b.SmmProtocol<QelSmmNvramUpdate>(kQelSmmNvramUpdateGuid); }

// Calls the service inside SMM with plain addresses, so a test can also pass ones that lie outside
// the flash or wrap. A missing protocol gives EFI_NOT_FOUND, a status no caller expects, so it
// cannot be mistaken for one of the refusals.
EFI_STATUS Replace(VariableBoard &b, UINT64 main, UINT64 backup, UINTN size) {
  QelSmmNvramUpdate *update = Update(b);
  if (update == nullptr) return EFI_NOT_FOUND;
  return b.InSmm([&] {
    return update->ReplaceNvramImage(update, reinterpret_cast<void *>(static_cast<uintptr_t>(main)), reinterpret_cast<void *>(static_cast<uintptr_t>(backup)), size);
  });
}

// The new areas start 1 MiB and 1.5 MiB into the flash. The move test does not use the second
// address, as its areas vary in size.
constexpr UINT64 kNewMain = host::kFlashBase + 0x100000;
constexpr UINT64 kNewBackup = host::kFlashBase + 0x180000;
constexpr UINT32 kSize = host::kNvramAreaSize;

// One refused call. prepare spoils the contents that are programmed at kNewMain and kNewBackup,
// while main, backup and size are what the service is told. Each row changes one of the two sides
// and leaves the other valid, so the refusal has a single cause.
struct ReplaceCase {
  const char *what;
  void (*prepare)(Bytes &main, Bytes &backup);  // the areas as they lie in flash
  UINT64 main, backup;
  UINTN size;
  EFI_STATUS expected;
};
// Offset 72 is where the file header starts: its name GUID comes first, its type is at 18 and the
// low byte of its size at 20. The wrapping address is 0xFFFFFFFFFFFFF000. Adding the area size to
// it passes zero and gives a small end address, which a check of the end alone would accept.
const ReplaceCase kRefusals[] = {
    {"a backup area that is not erased", [](Bytes &, Bytes &backup) { backup[0x1234] = 0x00; }, kNewMain, kNewBackup, kSize, EFI_SECURITY_VIOLATION},
    {"no area header in the main area", [](Bytes &main, Bytes &) { main.assign(main.size(), 0xFF); }, kNewMain, kNewBackup, kSize, EFI_SECURITY_VIOLATION},
    {"another file than NvramAreaFile", [](Bytes &main, Bytes &) { main[72] ^= 0x01; }, kNewMain, kNewBackup, kSize, EFI_SECURITY_VIOLATION},
    {"a file that is not raw", [](Bytes &main, Bytes &) { main[72 + 18] = 0x02; }, kNewMain, kNewBackup, kSize, EFI_SECURITY_VIOLATION},
    {"a file shorter than the area", [](Bytes &main, Bytes &) { main[72 + 20] = UINT8(main[72 + 20] - 8); }, kNewMain, kNewBackup, kSize, EFI_SECURITY_VIOLATION},
    {"a main area outside the flash", [](Bytes &, Bytes &) {}, host::kFlashBase - kSize, kNewBackup, kSize, EFI_SECURITY_VIOLATION},
    {"a backup area running off the flash's end", [](Bytes &, Bytes &) {}, kNewMain, host::kFlashBase + host::kFlashSize - kSize / 2, kSize, EFI_SECURITY_VIOLATION},
    {"an address that wraps", [](Bytes &, Bytes &) {}, ~UINT64(0) - 0xFFF, kNewBackup, kSize, EFI_SECURITY_VIOLATION},
    {"areas that overlap", [](Bytes &, Bytes &) {}, kNewMain, kNewMain + kSize / 2, kSize, EFI_SECURITY_VIOLATION},
    {"no size", [](Bytes &, Bytes &) {}, kNewMain, kNewBackup, 0, EFI_INVALID_PARAMETER},
};

TEST(SmmNvramUpdate, ReplaceRefusesAreasItCannotTrustAndKeepsTheStore) {
  for (const auto &c : kRefusals) {
    SCOPED_TRACE(c.what);
    // Each case gets a board of its own, so neither the flash contents nor the state left by one
    // refusal can influence the next.
    VariableBoard b(Options(SmmImages()));
    b.Boot();
    ASSERT_EQ(b.Set(u"Before", kVendor, kNvBsRt, Text("kept")), EFI_SUCCESS);
    Bytes main = Area(kSize), backup(kSize, 0xFF);
    c.prepare(main, backup);
    // Program takes an offset into the flash, not an address, hence the subtraction. It writes to
    // the flash directly, without the variable services knowing.
    b.Board().Flash().Program(kNewMain - host::kFlashBase, main);
    b.Board().Flash().Program(kNewBackup - host::kFlashBase, backup);
    EXPECT_EQ(Replace(b, c.main, c.backup, c.size), c.expected);
    EXPECT_EQ(b.Get(u"Before", kVendor), Text("kept"));
    // Keeping the old value is not enough: a refusal must also leave the store writable and the
    // mirror working, and new writes must still go to the areas the next boot reads.
    ASSERT_EQ(b.Set(u"After", kVendor, kNvBsRt, Text("still")), EFI_SUCCESS);
    const UINTN before = b.Smis();
    EXPECT_EQ(b.Get(u"After", kVendor), Text("still"));
    EXPECT_EQ(b.Smis(), before) << "mirroring goes on";
    b.Boot();
    EXPECT_EQ(b.Get(u"After", kVendor), Text("still")) << "written to the old areas";
  }
}

TEST(SmmNvramUpdate, ReplaceOfAMemoryOnlyStoreIsUnsupported) {
  host::BoardOptions options = Options(SmmImages());
  options.nvramHob = false;
  VariableBoard b(options);
  b.Boot();
  ASSERT_TRUE(b.Started("VariableServicesSmm"));
  // The main area is a valid one, so its contents give no reason for a refusal and the status must
  // come from the store having no flash behind it.
  b.Board().Flash().Program(kNewMain - host::kFlashBase, Area(kSize));
  EXPECT_EQ(Replace(b, kNewMain, kNewBackup, kSize), EFI_UNSUPPORTED);
}

struct MoveCase {
  UINTN size;
  bool readsThroughSmm;  // the front end's copy no longer has SMM's layout
};
// An area of the same size keeps the layout of the front end's copy, so reads stay in DXE. One of
// twice the size does not fit that copy, and reads have to go through SMM.
constexpr MoveCase kMoves[] = {{kSize, false}, {2 * kSize, true}};

TEST(SmmNvramUpdate, ReplaceMovesTheStoreAndALayoutMismatchSendsReadsToSmm) {
  for (const auto &c : kMoves) {
    SCOPED_TRACE(c.size);
    VariableBoard b(Options(SmmImages()));
    b.Boot();
    ASSERT_EQ(b.Set(u"Old", kVendor, kNvBsRt, Text("old areas")), EFI_SUCCESS);
    // The backup area directly follows the main one, so the two never overlap, whichever size is
    // used.
    const UINT64 backup = kNewMain + c.size;
    b.Board().Flash().Program(kNewMain - host::kFlashBase, Area(c.size, {{u"Carried", kVendor, true, Text("new areas")}}));
    b.Board().Flash().Program(backup - host::kFlashBase, Bytes(c.size, 0xFF));
    ASSERT_EQ(Replace(b, kNewMain, backup, c.size), EFI_SUCCESS);

    UINTN before = b.Smis();
    EXPECT_EQ(b.Get(u"Carried", kVendor), Text("new areas"));
    EXPECT_FALSE(b.Get(u"Old", kVendor).has_value()) << "nothing of the old store is carried over";
    // Through SMM: the size and the data of Carried, the miss of Old.
    EXPECT_EQ(b.Smis(), before + (c.readsThroughSmm ? 3 : 0));
    ASSERT_EQ(b.Set(u"Moved", kVendor, kNvBsRt, Text("here")), EFI_SUCCESS);
    before = b.Smis();
    EXPECT_EQ(b.Get(u"Moved", kVendor), Text("here"));
    EXPECT_TRUE(b.Lists(u"Moved", kVendor));
    if (c.readsThroughSmm) {
      // Get alone takes two SMIs, one for the size and one for the data, and listing the names
      // adds more. How many more is left open, so only a lower bound is checked.
      EXPECT_GT(b.Smis(), before + 1);
    } else {
      EXPECT_EQ(b.Smis(), before);
    }
    const auto image = b.Board().Flash().Image();
    // Only the new main area is searched, so a record written to the old areas could not satisfy
    // the check. The search for plain "Moved" works because the store keeps such a name in 8-bit
    // characters; in UTF-16 there would be a zero byte after each letter.
    const std::string flash(image.begin() + (kNewMain - host::kFlashBase), image.begin() + (kNewMain - host::kFlashBase) + c.size);
    EXPECT_NE(flash.find("Moved"), std::string::npos) << "the write went to the new main area";
  }
}

TEST(SmmNvramUpdate, MigrateChecksItsImageAndACommitReachesTheFrontEnd) {
  VariableBoard b(Options(SmmImages()));
  b.Boot();
  ASSERT_EQ(b.Set(u"Old", kVendor, kNvBsRt, Text("old")), EFI_SUCCESS);
  QelSmmNvramUpdate *update = Update(b);
  ASSERT_NE(update, nullptr);
  auto migrate = [&](void *image, UINTN size, BOOLEAN commit) { return b.InSmm([&] { return update->MigrateNvramImage(update, image, size, commit); }); };
  Bytes image = Area(kSize, {{u"Migrated", kVendor, true, Text("new")}});
  Bytes smaller = Area(kSize / 2);
  Bytes broken = image;
  // The signature sits at offset 40 of the firmware volume header. The image keeps its full size,
  // so the refusal can only come from its contents.
  broken[40] = 'X';  // not "_FVH"
  EXPECT_EQ(migrate(nullptr, kSize, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(migrate(image.data(), 0, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(migrate(smaller.data(), smaller.size(), TRUE), EFI_BAD_BUFFER_SIZE);
  // The contents are checked even when nothing is to be committed, so a caller can try an image
  // first without changing the store.
  EXPECT_EQ(migrate(broken.data(), broken.size(), FALSE), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(migrate(smaller.data(), smaller.size(), FALSE), EFI_SUCCESS) << "without a commit any size will do";
  EXPECT_EQ(b.Get(u"Old", kVendor), Text("old")) << "nothing committed yet";

  // The image comes from an ordinary memory buffer, unlike the flash addresses that
  // ReplaceNvramImage takes. It has the size of the current area, so the front end's copy keeps
  // its layout and the reads below need no SMI.
  ASSERT_EQ(migrate(image.data(), image.size(), TRUE), EFI_SUCCESS);
  const UINTN before = b.Smis();
  EXPECT_EQ(b.Get(u"Migrated", kVendor), Text("new")) << "the front end's copy shows the committed store";
  EXPECT_FALSE(b.Get(u"Old", kVendor).has_value());
  EXPECT_EQ(b.Smis(), before);
  // The reads above could be served from memory, so only another boot shows that the commit also
  // reached the flash.
  b.Boot();
  EXPECT_EQ(b.Get(u"Migrated", kVendor), Text("new")) << "on flash";
}

}  // namespace
}  // namespace vartest
