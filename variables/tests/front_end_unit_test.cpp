// The front end's own parts, linked into the test: the critical section against the board's
// interrupt controllers, ACPI MMIO block and HPET, and the read of the memory copies that an SMM
// rewrite in the middle of it must not tear. The SMM side is the real VariableServicesSmm image,
// which adopts this linked front end through its mailbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/board/board.h"
#include "lib/uefi_lib.h"
#include "uefi/protocol/smm_variable.h"
#include "variables/critical_section.h"
#include "variables/front_end.h"
#include "variables/store_engine.h"

namespace {

using namespace variables;

constexpr EFI_GUID kVendor = {0x3C1F9A20, 0x7B44, 0x4E0D, {0x91, 0x5A, 0x0E, 0x6B, 0x2D, 0x48, 0xC3, 0x17}};

// A board whose front end is the one linked here: started in place of the image, before the
// dispatcher runs the SMM images that adopt it.
class LinkedFrontEnd : public ::testing::Test {
 protected:
  LinkedFrontEnd() : board_(Options()) { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  ~LinkedFrontEnd() override {
    session_.reset();
    State() = FrontEnd{};
  }

  void Boot() {
    session_ = std::make_unique<host::BoardSession>(board_);
    Platform().Dispatch();
  }
  host::HostPlatform &Platform() { return session_->Platform(); }
  // EfiSmmVariable of the SMM instance, as an SMM driver finds it.
  EFI_SMM_VARIABLE_PROTOCOL *SmmVariable() {
    host::HostPlatform &p = Platform();
    return p.Smm().EnterSmm([&]() -> EFI_SMM_VARIABLE_PROTOCOL * {
      void *interface = nullptr;
      return p.Smm().Smst()->SmmLocateProtocol(&kEfiSmmVariableProtocolGuid, nullptr, &interface) == EFI_SUCCESS
                 ? static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(interface)
                 : nullptr;
    });
  }

  host::BoardOptions Options() {
    host::BoardOptions options;
    options.imageFolder = FW_IMAGE_DIR;
    options.images = {"SmmCoreServices", "VariableServicesSmm"};
    options.customize = [this](host::HostPlatform &platform) {
      EFI_HANDLE image = platform.CreateTestImage("VariableServicesRt", host::ImageType::RuntimeDriver);
      ASSERT_EQ(PlatformLibInit(image, platform.SystemTable()), EFI_SUCCESS);
      platform.RunAs(image, [&] { entry_ = VarFrontEntry(image, platform.SystemTable()); });
    };
    return options;
  }

  host::Board board_;
  std::unique_ptr<host::BoardSession> session_;
  EFI_STATUS entry_ = EFI_NOT_STARTED;
};

// ---- The critical section ---------------------------------------------------------------------

struct SectionCase {
  const char *what;
  UINT8 smiControl, smiSource;  // bytes 0x29B and 0x2B2 before the entry
  bool hpetRunning;
  SectionConditions conditions;
  bool smiOffInside;  // SMI generation and the source silenced while held
  bool hpetStoppedInside;
};
const SectionCase kSections[] = {
    {"before SMM, SMIs on", 0x01, 0x45, true, {false, true}, true, true},
    {"before SMM, SMIs already off, source armed", 0x81, 0x45, true, {false, true}, true, true},
    {"before SMM, source not armed", 0x01, 0x05, true, {false, true}, true, true},
    {"before SMM, HPET already stopped", 0x01, 0x45, false, {false, true}, true, true},
    {"SMM ready: SMIs are left alone", 0x01, 0x45, true, {true, true}, false, true},
    {"run time: the HPET is left alone", 0x01, 0x45, true, {true, false}, false, false},
};

TEST_F(LinkedFrontEnd, TheSectionGivesBackExactlyWhatItChanged) {
  Boot();
  host::HostPlatform &p = Platform();
  host::BoardDevices &d = p.Devices();
  for (const auto &c : kSections) {
    SCOPED_TRACE(c.what);
    NvramCriticalSection object{};
    CriticalSection section;
    InitCriticalSection(section, &object, true);
    p.Io().IoWrite(1, 0x21, 0x9C);
    p.Io().IoWrite(1, 0xA1, 0x3F);
    d.acpiMmio.Registers().Poke(0x29B, 1, c.smiControl);
    d.acpiMmio.Registers().Poke(0x2B2, 1, c.smiSource);
    p.Io().MmioWrite(8, 0xFED00010, c.hpetRunning ? 0x3 : 0x2);
    const UINT64 hpet = d.hpet.GeneralConfig();

    ASSERT_EQ(EnterCriticalSection(section, c.conditions), EFI_SUCCESS);
    EXPECT_EQ(d.pic.master.Mask(), 0xFF);
    EXPECT_EQ(d.pic.slave.Mask(), 0xFF);
    EXPECT_EQ((d.acpiMmio.Peek(0x29B, 1) & 0x80) != 0, c.smiOffInside || (c.smiControl & 0x80));
    EXPECT_EQ((d.acpiMmio.Peek(0x2B2, 1) & 0x40) == 0, c.smiOffInside || !(c.smiSource & 0x40));
    EXPECT_EQ(!d.hpet.Running(), c.hpetStoppedInside || !c.hpetRunning);

    // A nested entry is refused before it touches anything.
    p.Io().StartRecording();
    EXPECT_EQ(EnterCriticalSection(section, c.conditions), EFI_ACCESS_DENIED);
    EXPECT_TRUE(p.Io().StopRecording().empty());

    ASSERT_EQ(LeaveCriticalSection(section), EFI_SUCCESS);
    EXPECT_EQ(d.pic.master.Mask(), 0x9C);
    EXPECT_EQ(d.pic.slave.Mask(), 0x3F);
    EXPECT_EQ(d.acpiMmio.Peek(0x29B, 1), c.smiControl);
    EXPECT_EQ(d.acpiMmio.Peek(0x2B2, 1), c.smiSource);
    EXPECT_EQ(d.hpet.GeneralConfig(), hpet);
    EXPECT_EQ(LeaveCriticalSection(section), EFI_NOT_STARTED);
  }
}

TEST_F(LinkedFrontEnd, ADamagedSectionObjectRefusesEveryCall) {
  Boot();
  ASSERT_EQ(entry_, EFI_SUCCESS);
  FrontEnd &fe = State();
  fe.sectionObject.Signature = 0;
  UINT8 data[4];
  UINTN size = sizeof data;
  EXPECT_EQ(VarFrontGetVariable(u"Setup", &kVendor, nullptr, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(VarFrontSetVariable(u"Any", &kVendor, 7, 1, "x"), EFI_INVALID_PARAMETER);
  UINT64 a, b, c;
  EXPECT_EQ(VarFrontQueryVariableInfo(7, &a, &b, &c), EFI_INVALID_PARAMETER);
  fe.sectionObject.Signature = kCriticalSectionSignature;
  EXPECT_EQ(VarFrontSetVariable(u"Any", &kVendor, 7, 1, "x"), EFI_SUCCESS);
}

// ---- Reads of the memory copies ---------------------------------------------------------------

TEST_F(LinkedFrontEnd, AnSmmRewriteDuringACopyReadIsAnsweredBySmm) {
  Boot();
  ASSERT_EQ(entry_, EFI_SUCCESS);
  FrontEnd &fe = State();
  ASSERT_TRUE(fe.smmReady) << "the SMM image adopted the linked front end";
  ASSERT_EQ(VarFrontSetVariable(u"Torn", &kVendor, 7, 3, "old"), EFI_SUCCESS);

  host::HostPlatform &p = Platform();
  EFI_SMM_VARIABLE_PROTOCOL *smmVariable = SmmVariable();
  ASSERT_NE(smmVariable, nullptr);

  struct Case {
    bool smiDuringRead;
    const char *expected;
    int smmAnswers;
  };
  for (const Case c : {Case{false, "old", 0}, Case{true, "new", 1}}) {
    SCOPED_TRACE(c.smiDuringRead);
    char data[8] = {};
    UINTN size = sizeof data;
    int smmAnswers = 0;
    const EFI_STATUS status = ReadFromCopies(
        fe,
        [&] {
          const EFI_STATUS local = GetVariable(fe.engine, u"Torn", &kVendor, nullptr, &size, data);
          // Another processor's SMI lands before the reader is done with the copy.
          if (c.smiDuringRead) p.Smm().EnterSmm([&] { smmVariable->SmmSetVariable(u"Torn", &kVendor, 7, 3, "new"); });
          return local;
        },
        [&] {
          ++smmAnswers;
          return SendGetVariable(fe.comm, u"Torn", &kVendor, nullptr, &size, data);
        });
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(std::string(data, size), c.expected);
    EXPECT_EQ(smmAnswers, c.smmAnswers);
  }
  // The copy took the rewrite in at the next entry: reads are local again.
  char data[8] = {};
  UINTN size = sizeof data;
  const UINTN smis = p.Smm().SmiCount();
  EXPECT_EQ(VarFrontGetVariable(u"Torn", &kVendor, nullptr, &size, data), EFI_SUCCESS);
  EXPECT_EQ(std::string(data, size), "new");
  EXPECT_EQ(p.Smm().SmiCount(), smis);
}

TEST_F(LinkedFrontEnd, OnceSmmOwnsTheStoreEveryReadGoesThere) {
  Boot();
  ASSERT_EQ(entry_, EFI_SUCCESS);
  FrontEnd &fe = State();
  ASSERT_EQ(VarFrontSetVariable(u"Owned", &kVendor, 7, 2, "ok"), EFI_SUCCESS);
  StoreSyncByte(fe.sync, 0, kSyncSmmOwnsStore);
  host::HostPlatform &p = Platform();
  const UINTN smis = p.Smm().SmiCount();
  char data[4] = {};
  UINTN size = sizeof data;
  EXPECT_EQ(VarFrontGetVariable(u"Owned", &kVendor, nullptr, &size, data), EFI_SUCCESS);
  EXPECT_EQ(std::string(data, size), "ok");
  EXPECT_TRUE(fe.smmOwnsStore);
  EXPECT_EQ(p.Smm().SmiCount(), smis + 1);
}


TEST_F(LinkedFrontEnd, AWriteMirrorsWhatItChangedInEitherImage) {
  Boot();
  ASSERT_EQ(entry_, EFI_SUCCESS);
  FrontEnd &fe = State();
  const UINTN smis = Platform().Smm().SmiCount();
  ASSERT_EQ(VarFrontSetVariable(u"Mode", &kVendor, 6, 1, "\x01"), EFI_SUCCESS);
  ASSERT_EQ(VarFrontSetVariable(u"Other", &kVendor, 7, 1, "x"), EFI_SUCCESS);
  // SMM copies what its writes change, not the whole image: a byte of the volatile copy changed
  // where SMM never wrote (memory of the front end's, not SMM's to watch) is not sent again by a
  // write that changed only the other image.
  NvarStore &volatileCopy = fe.engine.stores[fe.engine.volatileIndex];
  UINT8 *erased = volatileCopy.End;  // the erased space between the records and the GUID table
  ASSERT_LT(volatileCopy.EndOffset() + 64, volatileCopy.TableStart());
  ASSERT_EQ(erased[48], 0xFF);
  erased[48] = 0x5A;
  ASSERT_EQ(VarFrontSetVariable(u"More", &kVendor, 7, 1, "y"), EFI_SUCCESS);
  EXPECT_EQ(erased[48], 0x5A) << "a non-volatile write copies none of the volatile image";
  erased[48] = 0xFF;
  // A volatile write's new record and the old record's link reach the copy.
  ASSERT_EQ(VarFrontSetVariable(u"Mode", &kVendor, 6, 1, "\x02"), EFI_SUCCESS);
  UINT8 value = 0;
  UINTN size = 1;
  EXPECT_EQ(VarFrontGetVariable(u"Mode", &kVendor, nullptr, &size, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x02);
  size = 1;
  EXPECT_EQ(VarFrontGetVariable(u"More", &kVendor, nullptr, &size, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 'y');
  EXPECT_EQ(Platform().Smm().SmiCount(), smis + 4) << "one SMI per write, none per read";
}

// ---- Taking in SMM's writes -------------------------------------------------------------------

// What the front end's copies say, in a form two states compare by: each store's descriptor, and
// for every cache node on a live record the variable and the record it names; nodes left on
// records since deleted are counted apart.
struct CopyState {
  struct Descriptor {
    UINT64 end, first;
    UINT16 guidCount, lastSize;
    bool operator==(const Descriptor &) const = default;
  };
  std::vector<Descriptor> stores;
  std::map<std::string, std::pair<UINT32, UINT64>> nodes;  // name and GUID: store, record offset
  size_t staleNodes = 0;
};

CopyState Capture(NvramEngine &engine) {
  CopyState state;
  for (UINT32 i = 0; i < engine.storeCount; ++i) {
    const NvarStore &s = engine.stores[i];
    state.stores.push_back({s.EndOffset(), s.FirstOffset(), s.GuidCount, s.LastSize});
  }
  for (UINT32 b = 0; b < engine.cache.bucketCount; ++b)
    for (NameCacheNode *node = engine.cache.buckets[b].head; node; node = node->next) {
      const NvarStore &s = engine.stores[node->storeIndex];
      NvarRecordView view;
      EFI_GUID guid;
      if (!VariableRecordAt(s, node->firstRecord, view) || !RecordGuid(s, view, guid)) {
        ++state.staleNodes;
        continue;
      }
      std::string key(reinterpret_cast<const char *>(view.name.bytes), view.name.StoredBytes());
      key.append(reinterpret_cast<const char *>(&guid), sizeof guid);
      state.nodes[key] = {node->storeIndex, UINT64(node->firstRecord - s.Begin)};
    }
  return state;
}

// Each write SMM makes reaches the front end's copies as records added at a store's end, which the
// front end takes in one by one. After every step of the table the copies must say what walking
// and indexing them from the start says (the descriptors, and the node of each live variable), the
// front end must read the value SMM holds without an SMI, and a write the front end sent leaves no
// node on a deleted record. Writes that relay a store (a reclaim) are among them.
TEST_F(LinkedFrontEnd, SmmWritesAreTakenInAsTheRecordsTheyAdd) {
  Boot();
  ASSERT_EQ(entry_, EFI_SUCCESS);
  FrontEnd &fe = State();
  ASSERT_TRUE(fe.smmReady);
  host::HostPlatform &p = Platform();
  EFI_SMM_VARIABLE_PROTOCOL *smmVariable = SmmVariable();
  ASSERT_NE(smmVariable, nullptr);
  constexpr EFI_GUID kOther = {0x7A0E5C13, 0x2F61, 0x4B8D, {0xA4, 0x37, 0x91, 0x0C, 0x5E, 0x2B, 0x68, 0xD9}};
  const std::string big(20000, 'B');

  struct Step {
    const char *what;
    bool fromSmm;  // an SMM driver's write, which the front end learns of only through the copies
    const char16_t *name;
    const EFI_GUID *guid;
    UINT32 attributes;
    std::string data;
  };
  const Step steps[] = {
      {"a new non-volatile variable", false, u"First", &kVendor, 7, "one"},
      {"its new value", false, u"First", &kVendor, 7, "two"},
      {"a longer value", false, u"First", &kVendor, 7, "three and more"},
      {"an append", false, u"First", &kVendor, 7 | EFI_VARIABLE_APPEND_WRITE, "+tail"},
      {"the same value again", false, u"First", &kVendor, 7, "three and more+tail"},
      {"a vendor new to the store", false, u"First", &kOther, 7, "other"},
      {"a volatile variable", false, u"Fleeting", &kVendor, 6, "v"},
      {"a delete", false, u"First", &kVendor, 0, ""},
      {"the deleted one again", false, u"First", &kVendor, 7, "back"},
      {"the volatile one made non-volatile", false, u"Fleeting", &kVendor, 0, ""},
      {"... written anew", false, u"Fleeting", &kVendor, 7, "nv now"},
      {"an SMM driver's new variable", true, u"FromSmm", &kVendor, 7, "smm"},
      {"its update", true, u"FromSmm", &kVendor, 7, "smm 2"},
      {"an SMM driver's delete", true, u"FromSmm", &kVendor, 0, ""},
      {"the front end writes what SMM deleted", false, u"FromSmm", &kVendor, 7, "dxe"},
  };
  auto check = [&](const std::string &what, const char16_t *name, const EFI_GUID &guid, bool fromSmm) {
    SCOPED_TRACE(what);
    // Read first: every entry takes in what SMM wrote.
    std::string ours(64, '\0'), smms(64, '\0');
    UINTN ourSize = ours.size(), smmSize = smms.size();
    const UINTN smis = p.Smm().SmiCount();
    const EFI_STATUS ourStatus = VarFrontGetVariable(reinterpret_cast<const CHAR16 *>(name), &guid, nullptr, &ourSize, ours.data());
    EXPECT_EQ(p.Smm().SmiCount(), smis) << "the read stays in DXE";
    const EFI_STATUS smmStatus = p.Smm().EnterSmm(
        [&] { return smmVariable->SmmGetVariable(reinterpret_cast<const CHAR16 *>(name), &guid, nullptr, &smmSize, smms.data()); });
    EXPECT_EQ(ourStatus, smmStatus);
    if (ourStatus == EFI_SUCCESS) {
      EXPECT_EQ(ours.substr(0, ourSize), smms.substr(0, smmSize));
    }
    const CopyState taken = Capture(fe.engine);
    if (!fromSmm) {
      EXPECT_EQ(taken.staleNodes, 0u) << "a write the front end sent leaves no node on a deleted record";
    }
    NvramEngine &engine = fe.engine;
    RescanStore(engine.stores[engine.volatileIndex]);
    RescanStore(engine.stores[engine.mainIndex]);
    RebuildStoreList(engine);
    const CopyState walked = Capture(engine);
    EXPECT_EQ(taken.stores, walked.stores) << "the descriptors";
    EXPECT_EQ(taken.nodes, walked.nodes) << "the live nodes";
  };
  for (const Step &step : steps) {
    const CHAR16 *name = reinterpret_cast<const CHAR16 *>(step.name);
    const EFI_STATUS status =
        step.fromSmm ? p.Smm().EnterSmm([&] { return smmVariable->SmmSetVariable(name, step.guid, step.attributes, step.data.size(), step.data.data()); })
                     : VarFrontSetVariable(name, step.guid, step.attributes, step.data.size(), step.data.data());
    ASSERT_EQ(status, EFI_SUCCESS) << step.what;
    check(step.what, step.name, *step.guid, step.fromSmm);
  }
  // Large values written over and over fill the store until SMM reclaims it, which lays the
  // image out anew: the front end walks that one from the start.
  const UINT32 rescans = fe.engine.stores[fe.engine.mainIndex].Rescans;
  for (int round = 0; round < 40; ++round) {
    std::string value = big;
    value[0] = char('a' + round % 26);
    ASSERT_EQ(VarFrontSetVariable(u"Big", &kVendor, 7, value.size(), value.data()), EFI_SUCCESS) << round;
    check("large value, round " + std::to_string(round), u"First", kVendor, false);
  }
  EXPECT_GT(fe.engine.stores[fe.engine.mainIndex].Rescans, rescans + 40) << "a reclaim happened and was walked anew";
  // The same for the volatile store, whose new image re-indexes only its own nodes: values beside
  // it that stay, one rewritten until SMM compacts the store, and a name SMM drivers write too.
  for (int i = 0; i < 6; ++i) {
    const std::u16string name = u"Keep" + std::u16string(1, char16_t(u'0' + i));
    ASSERT_EQ(VarFrontSetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &kVendor, 6, 3, "kpt"), EFI_SUCCESS);
  }
  int compactions = 0;
  for (int round = 0; round < 12; ++round) {
    std::string value(9000, char('a' + round));
    const UINT64 end = fe.engine.stores[fe.engine.volatileIndex].EndOffset();
    ASSERT_EQ(VarFrontSetVariable(u"Churn", &kVendor, 6, value.size(), value.data()), EFI_SUCCESS) << round;
    compactions += fe.engine.stores[fe.engine.volatileIndex].EndOffset() < end;
    check("volatile value, round " + std::to_string(round), u"Keep3", kVendor, false);
    value[1] = 's';
    const UINT64 smmEnd = fe.engine.stores[fe.engine.volatileIndex].EndOffset();
    const EFI_STATUS smm = p.Smm().EnterSmm([&] { return smmVariable->SmmSetVariable(u"SmmChurn", &kOther, 6, value.size(), value.data()); });
    ASSERT_EQ(smm, EFI_SUCCESS) << round;
    check("SMM's volatile value, round " + std::to_string(round), u"SmmChurn", kOther, true);
    compactions += fe.engine.stores[fe.engine.volatileIndex].EndOffset() < smmEnd;
  }
  EXPECT_GE(compactions, 2) << "the volatile store was compacted";
}

}  // namespace
