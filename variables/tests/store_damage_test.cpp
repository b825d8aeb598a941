// Damaged stores: one damage at a time to the records of the current area (bit flips, zeroed and
// erased ranges, records cut short), each followed by a boot, a write and a rebuild; damaged State
// bytes and headers; what the load reports. Only the variables whose records the damage touched
// may change; every other one keeps its value through the load, the write and the rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "variables/engine_internal.h"
#include "variables/tests/engine_fixture.h"

using namespace variables;
using namespace nvramtest;

namespace {

using Key = std::pair<std::string, UINT32>;  // name, GUID Data1

struct Variable {
  EFI_GUID guid;
  Bytes value;
  std::vector<std::pair<UINT64, UINT64>> records;  // [begin, end) of each record of its chain
};

std::map<Key, Variable> Survey(Harness &h) {
  std::map<Key, Variable> out;
  for (const auto &[name, guid] : h.Names()) out[{name, guid.Data1}] = Variable{guid, *h.Get(name, guid), {}};
  NvarStore &main = h.Main();
  ForEachRecord(main, [&](const NvarRecordView &r) {
    if (r.DataOnly()) return true;
    EFI_GUID guid;
    if (!RecordGuid(main, r, guid)) return true;
    std::string name;
    for (UINT32 i = 0; i < r.name.length; ++i) name += char(r.name.At(i));
    auto it = out.find({name, guid.Data1});
    if (it == out.end()) return true;  // a deleted variable: its records belong to nobody
    NvarRecordView at = r;
    it->second.records.push_back({at.offset, at.offset + at.size});
    NvarRecordView step;
    while (at.next != kNvarNoNext && ParseNvarRecord(main.Reader(), at.offset + at.next, main.EndOffset(), step) &&
           step.DataOnly()) {
      at = step;
      it->second.records.push_back({at.offset, at.offset + at.size});
    }
    return true;
  });
  return out;
}

bool Touches(const Variable &v, UINT64 lo, UINT64 hi) {
  return std::any_of(v.records.begin(), v.records.end(), [&](const auto &r) { return r.first < hi && lo < r.second; });
}

// A store of the shapes a board holds: two vendors, chains of updates, a deleted variable, an
// authenticated one, variables of every size.
void Populate(Harness &h) {
  for (int i = 0; i < 24; ++i)
    ASSERT_EQ(h.Set(Numbered("Var", i), i % 3 ? kVendorA : kVendorB, kNvBsRt, Bytes(20 + 7 * i, UINT8(i))), EFI_SUCCESS);
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(h.Set(Numbered("Var", i * 4), (i * 4) % 3 ? kVendorA : kVendorB, kNvBsRt, Bytes(30, UINT8(0x80 + i))),
              EFI_SUCCESS);
  ASSERT_EQ(h.Set("Gone", kVendorA, kNvBs, Text("deleted")), EFI_SUCCESS);
  ASSERT_EQ(h.Delete("Gone", kVendorA), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Signed", kVendorB, 0x27, Bytes(64, 0x5A)), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Last", kVendorA, kNvBsRt, Text("the last record")), EFI_SUCCESS);
}

bool Reported(Harness &h, EFI_STATUS_CODE_VALUE value) {
  return std::any_of(h.platform->reports.begin(), h.platform->reports.end(),
                     [&](const auto &r) { return r.value == value && (r.type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE; });
}

}  // namespace

TEST(StoreDamage, SingleDamageCampaign) {
  Harness h(0x4000);
  ASSERT_EQ(h.Load(), kNvarFormatted);
  Populate(h);
  if (testing::Test::HasFatalFailure()) return;
  const std::map<Key, Variable> before = Survey(h);
  ASSERT_EQ(before.size(), 26u);
  const UINT64 area = h.engine.flashAccess.currentArea;
  const UINT64 first = h.Main().HeaderSize, end = h.Main().EndOffset();
  const Bytes flash = h.flash.Snapshot();
  h.Unload();

  std::mt19937 rng(0x5EED);
  const char *kinds[] = {"bit flip", "zeroed range", "erased range", "record cut short"};
  int lostInAll = 0;
  for (int n = 0; n < 400; ++n) {
    const int kind = n % 4;
    UINT64 lo = first + rng() % (end - first), hi = lo + 1;
    h.flash.Restore(flash);
    switch (kind) {
      case 0:
        h.flash.Poke(area + lo, UINT8(h.flash.At(area + lo)[0] ^ (1u << (rng() % 8))));
        break;
      case 1:
      case 2:
        hi = std::min<UINT64>(end, lo + 1 + rng() % (kind == 1 ? 32 : 96));
        for (UINT64 at = lo; at < hi; ++at) h.flash.Poke(area + at, kind == 1 ? 0x00 : 0xFF);
        break;
      default: {
        // The tail of one record erased, from a point inside it.
        const Variable *victim = nullptr;
        for (const auto &[key, v] : before)
          for (const auto &r : v.records)
            if (r.first <= lo && lo < r.second) victim = &v;
        if (!victim) break;
        for (const auto &r : victim->records)
          if (r.first <= lo && lo < r.second) hi = r.second;
        for (UINT64 at = lo; at < hi; ++at) h.flash.Poke(area + at, 0xFF);
      }
    }
    SCOPED_TRACE(std::string(kinds[kind]) + " at " + std::to_string(lo) + ".." + std::to_string(hi) + ", case " +
                 std::to_string(n));

    auto unharmedKept = [&](const char *when) {
      for (const auto &[key, v] : before) {
        if (Touches(v, lo, hi)) continue;
        const auto now = h.Get(key.first, v.guid);
        ASSERT_TRUE(now.has_value()) << key.first << " lost " << when;
        ASSERT_EQ(*now, v.value) << key.first << " changed " << when;
      }
    };
    const EFI_STATUS loaded = h.Load();
    ASSERT_FALSE(EFI_ERROR(loaded)) << std::hex << loaded;
    unharmedKept("at the boot");
    for (const auto &[key, v] : before) lostInAll += !h.Get(key.first, v.guid).has_value();
    // A write, then a rebuild that copies every variable the walk reaches, then the next boot.
    ASSERT_EQ(h.Set("After", kVendorB, kNvBsRt, Bytes(50, UINT8(n))), EFI_SUCCESS);
    ASSERT_EQ(ReclaimStore(h.engine, h.engine.mainIndex, false, 0x01), EFI_SUCCESS);
    ASSERT_TRUE(h.MemoryMatchesFlash());
    ASSERT_FALSE(EFI_ERROR(h.Load()));
    unharmedKept("after a write and a rebuild");
    ASSERT_EQ(h.Get("After", kVendorB), Bytes(50, UINT8(n)));
    h.Unload();
  }
  std::cout << "[ damage ] 400 single damages, " << lostInAll << " damaged variables lost at their boot\n";
}

TEST(StoreDamage, FramingDamageIsSteppedOverAndReported) {
  struct Case {
    const char *what;
    void (*damage)(Harness &h, UINT64 at, const NvarRecordView &r);
  } cases[] = {
      {"signature", [](Harness &h, UINT64 at, const NvarRecordView &) { h.flash.Poke(at + 1, 'X'); }},
      {"size flipped high", [](Harness &h, UINT64 at, const NvarRecordView &) { h.flash.Poke(at + 5, UINT8(h.flash.At(at + 5)[0] ^ 0x40)); }},
      {"size made larger but parseable", [](Harness &h, UINT64 at, const NvarRecordView &r) { h.flash.Poke(at + 4, UINT8(r.size + 40)); }},
      {"size made larger, into the free space", [](Harness &h, UINT64 at, const NvarRecordView &) { h.flash.Poke(at + 5, UINT8(h.flash.At(at + 5)[0] ^ 0x10)); }},
      {"size zeroed", [](Harness &h, UINT64 at, const NvarRecordView &) {
         h.flash.Poke(at + 4, 0);
         h.flash.Poke(at + 5, 0);
       }},
      {"record erased", [](Harness &h, UINT64 at, const NvarRecordView &r) {
         for (UINT64 i = 0; i < r.size; ++i) h.flash.Poke(at + i, 0xFF);
       }},
      {"GUID index out of the table", [](Harness &h, UINT64 at, const NvarRecordView &) { h.flash.Poke(at + 10, 0x80); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(0x4000);
    ASSERT_EQ(h.Load(), kNvarFormatted);
    Populate(h);
    if (testing::Test::HasFatalFailure()) return;
    NvarRecordView victim;
    ASSERT_TRUE(FindInStore(h.Main(), NameOf(u"Var10"), kVendorA, victim));
    const UINT64 at = h.engine.flashAccess.currentArea + victim.offset;
    h.Unload();
    c.damage(h, at, victim);
    ASSERT_FALSE(EFI_ERROR(h.Load()));
    EXPECT_TRUE(Reported(h, kNvramErrorStoreDamaged));
    EXPECT_TRUE(std::any_of(h.platform->notices.begin(), h.platform->notices.end(),
                            [](const auto &n) { return n.code == kNvramErrorStoreDamaged; }));
    EXPECT_EQ(h.Get("Var10", kVendorA), std::nullopt) << "the damaged record's variable is lost";
    EXPECT_EQ(h.Get("Var11", kVendorA), Bytes(20 + 77, 11)) << "the record after it is found again";
    EXPECT_EQ(h.Get("Last", kVendorA), Text("the last record"));
    EXPECT_EQ(h.Names().size(), 25u);
  }
}

// ---- Damaged areas ---------------------------------------------------------------------------------

namespace {

// A populated store alone on flash (the other area erased), left as a reset leaves it: the area
// that holds the records, and what it holds.
struct AloneOnFlash {
  UINT64 area = 0;
  std::map<Key, Variable> before;
};
AloneOnFlash PopulateAlone(Harness &h) {
  AloneOnFlash out;
  EXPECT_EQ(h.Load(), kNvarFormatted);
  Populate(h);
  out.before = Survey(h);
  const bool backup = h.BackupIsCurrent();
  out.area = h.AreaAddress(backup);
  h.Unload();
  for (UINT64 i = 0; i < h.areaSize; ++i) h.flash.Poke(h.AreaAddress(!backup) + i, 0xFF);
  return out;
}

}  // namespace

TEST(AreaDamage, UnusableStatesNeverAskFlashToSetABit) {
  // Stored States no writer makes, on the area the records are in, with the other area erased.
  for (UINT8 state : {UINT8(0x02), UINT8(0x00), UINT8(0x7F), UINT8(0xFF), UINT8(0x3C)}) {
    SCOPED_TRACE(int(state));
    Harness h(0x4000);
    const AloneOnFlash store = PopulateAlone(h);
    if (testing::Test::HasFatalFailure()) return;
    const auto &before = store.before;
    h.flash.Poke(store.area + 95, state);
    // The board boots with every variable the records still hold, on a rebuilt area.
    ASSERT_EQ(h.Load(), kNvarFormatted);
    EXPECT_TRUE(h.engine.flashBacked);
    EXPECT_TRUE(Reported(h, kNvramErrorStoreDamaged));
    for (const auto &[key, v] : before) EXPECT_EQ(h.Get(key.first, v.guid), v.value) << key.first;
    EXPECT_EQ(h.Set("Next", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
    EXPECT_TRUE(h.MemoryMatchesFlash());
    ASSERT_EQ(h.Load(), EFI_SUCCESS) << "and the next boot finds a good area";
    EXPECT_EQ(h.Get("Next", kVendorA), Bytes{1});
    EXPECT_EQ(h.Names().size(), before.size() + 1);
  }  // the harness fails the test if the flash was ever asked to set a bit
}

TEST(AreaDamage, AnUnreadableHeaderStillGivesUpItsRecords) {
  Harness h(0x4000);
  const AloneOnFlash store = PopulateAlone(h);
  if (testing::Test::HasFatalFailure()) return;
  h.flash.Poke(store.area + 40, '?');  // the FV signature
  ASSERT_EQ(h.Load(), kNvarFormatted);
  for (const auto &[key, v] : store.before) EXPECT_EQ(h.Get(key.first, v.guid), v.value) << key.first;
  EXPECT_TRUE(Reported(h, kNvramErrorStoreDamaged));
}

TEST(AreaDamage, FlashThatCannotBeWrittenStillBoots) {
  // Neither area usable and the part refusing every write: the store lives in memory.
  Harness h(0x4000);
  const AloneOnFlash store = PopulateAlone(h);
  if (testing::Test::HasFatalFailure()) return;
  h.flash.Poke(store.area + 95, 0x02);
  const Bytes flash = h.flash.Snapshot();
  for (int i = 0; i < 64; ++i) h.flash.FailErase(i);
  ASSERT_EQ(h.Load(), kNvarFormatted);
  EXPECT_FALSE(h.engine.flashBacked);
  EXPECT_TRUE(Reported(h, kNvramErrorStoreDamaged));
  EXPECT_EQ(h.Get("Last", kVendorA), Text("the last record"));
  EXPECT_EQ(h.Set("Mem", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(h.Get("Mem", kVendorA), Bytes{1});
  EXPECT_EQ(h.flash.Snapshot(), flash) << "nothing on flash was lost";
  h.Unload();
}

TEST(AreaDamage, CheckAppliesTheChoiceByTheAreasOwnNames) {
  // Both areas read "valid and current" while the engine works on the backup: the rule picks
  // main, so the check before a write fails and the store is read again from main.
  Harness h(0x4000);
  ASSERT_EQ(h.Load(), kNvarFormatted);
  if (!h.BackupIsCurrent()) {
    ASSERT_EQ(h.Set("A", kVendorA, kNvBsRt, {1}), EFI_SUCCESS);
    ASSERT_EQ(ReclaimStore(h.engine, h.engine.mainIndex, false, 0x01), EFI_SUCCESS);
  }
  ASSERT_TRUE(h.BackupIsCurrent());
  ASSERT_EQ(h.Set("OnBackup", kVendorA, kNvBsRt, {2}), EFI_SUCCESS);
  // Main is given a valid header of its own, with State "valid and current" and no records.
  std::vector<UINT8> header(96, 0xFF);
  MakeFreshAreaHeader(std::span<UINT8>(header), h.areaSize, kStateCurrent);
  for (UINT64 i = 0; i < h.areaSize; ++i) h.flash.Poke(h.MainArea() + i, i < 96 ? header[i] : 0xFF);
  const NvarFlashOps *ops = h.Main().Access;
  EXPECT_EQ(ops->Check(const_cast<NvarFlashOps *>(ops), h.Main().Begin), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(h.Set("Later", kVendorA, kNvBsRt, {3}), EFI_SUCCESS);
  EXPECT_EQ(h.Get("OnBackup", kVendorA), Bytes{2}) << "copied back from memory";
  EXPECT_TRUE(h.MemoryMatchesFlash());
}
