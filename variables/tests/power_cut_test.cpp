// Power cuts: for each kind of write, the power is cut once at every byte programmed and every
// block erased (for the writes into a full store, at every byte of their start and end and at
// every 17th between). After each cut the next load must pick an area, keep every variable whose write
// had returned, show the interrupted variable with its old or its new value, and take writes.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>

#include "host/core/reset.h"
#include "variables/engine_internal.h"
#include "variables/tests/engine_fixture.h"

using namespace variables;
using namespace nvramtest;

namespace {

using Model = std::map<std::pair<std::string, UINT32>, Bytes>;  // (name, GUID Data1) -> value

Model Snapshot(Harness &h) {
  Model model;
  for (const auto &[name, guid] : h.Names()) model[{name, guid.Data1}] = *h.Get(name, guid);
  return model;
}

struct Scenario {
  const char *what;
  std::function<void(Harness &)> prepare;
  std::function<EFI_STATUS(Harness &)> act;
  std::string subject;  // the variable the act changes ("" when it changes none)
  EFI_GUID guid{};
  bool drops = false;  // the act may drop variables (a second reclaim pass): each shows its old state or its new one
  // Cut at every stride-th unit, and at every unit of the first and last kEdge (where the State
  // bytes, the erases and the links are written); 1 for every unit.
  UINT64 stride = 1;
};
constexpr UINT64 kEdge = 48;

// Rewrites the main store into the spare area and erases the superseded one.
EFI_STATUS CommitCompacted(Harness &h) {
  NvarStore &main = h.Main();
  ScratchBuffer buffer(h.engine.scratch, main.Size);
  NvarStore image;
  std::memcpy(buffer.data, main.Begin, main.HeaderSize);
  std::memset(buffer.data + main.HeaderSize, 0xFF, main.Size - main.HeaderSize);
  InitStore(image, buffer.data, main.Size, main.HeaderSize, main.Kind, &h.engine.memoryAccess.ops);
  ForEachRecord(main, [&](const NvarRecordView &r) {
    if (r.Live() && !r.DataOnly()) CopyVariable(image, main, r);
    return true;
  });
  return CommitStoreImage(h.engine, h.engine.mainIndex, image, true);
}

void CommonVariables(Harness &h) {
  ASSERT_EQ(h.Set("BootOrder", kEfiGlobalVariableGuid, kNvBsRt, {1, 0, 2, 0}), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Setup", kVendorA, kNvBsRt, Bytes(120, 0x3C)), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Upd", kVendorA, kNvBsRt, Text("old value")), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Del", kVendorA, kNvBs, Text("doomed")), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Gone", kVendorA, kNvBs, Text("deleted before")), EFI_SUCCESS);
  ASSERT_EQ(h.Delete("Gone", kVendorA), EFI_SUCCESS);
}

// A store the operating system filled with variables of its own, with some of them deleted again:
// the next write needs a reclaim.
void FillWithOsVariables(Harness &h) {
  CommonVariables(h);
  ASSERT_EQ(h.Set("PK", kEfiGlobalVariableGuid, 0x27, Bytes(90, 0x50)), EFI_SUCCESS);
  int i = 0;
  for (; RecordFits(h.Main(), 11 + 5 + 150 + 16, false); ++i)
    ASSERT_EQ(h.Set(Numbered("Os", i), kVendorB, kNvBsRt, Bytes(150, UINT8(i))), EFI_SUCCESS);
  for (const char *gone : {"Os1", "Os3", "Os5"}) ASSERT_EQ(h.Delete(gone, kVendorB), EFI_SUCCESS);
}

const Scenario kScenarios[] = {
    {"new full record with a new GUID entry", CommonVariables,
     [](Harness &h) { return h.Set("Fresh", kVendorB, kNvBsRt, Bytes(40, 0x77)); }, "Fresh", kVendorB},
    {"data-only update", CommonVariables, [](Harness &h) { return h.Set("Upd", kVendorA, kNvBsRt, Text("a new value")); },
     "Upd", kVendorA},
    {"delete", CommonVariables, [](Harness &h) { return h.Delete("Del", kVendorA); }, "Del", kVendorA},
    {"reclaim on a full store",
     [](Harness &h) {
       CommonVariables(h);
       for (UINT8 i = 0; RecordFits(h.Main(), 10 + 200, false); ++i)
         ASSERT_EQ(h.Set("Churn", kVendorA, kNvBsRt, Bytes(200, i)), EFI_SUCCESS);
     },
     [](Harness &h) { return h.Set("Churn", kVendorA, kNvBsRt, Bytes(200, 0xEE)); }, "Churn", kVendorA},
    {"commit of a new area, spare erased", CommonVariables, CommitCompacted, "", {}},
    {"write into a full store after the end of DXE (first pass only)", FillWithOsVariables,
     [](Harness &h) {
       NvramEndOfDxe(h.engine);
       return h.Set("OsNew", kVendorB, kNvBsRt, Bytes(150, 0x99));
     },
     "OsNew", kVendorB, false, 17},
    {"write into a full store before the end of DXE (second pass)", FillWithOsVariables,
     [](Harness &h) { return h.Set("Big", kVendorA, kNvBsRt, Bytes(700, 0x44)); }, "Big", kVendorA, true, 17},
};

}  // namespace

TEST(PowerCut, EveryByteAndBlockOfEveryWrite) {
  UINT64 total = 0;
  for (const Scenario &s : kScenarios) {
    SCOPED_TRACE(s.what);
    Harness h(0x1000, 0x400);
    ASSERT_EQ(h.Load(), kNvarFormatted);
    s.prepare(h);
    if (testing::Test::HasFatalFailure()) return;
    const Model before = Snapshot(h);
    const Bytes flashBefore = h.flash.Snapshot();

    // A run without a cut tells how many cut points the act has and what it ends with.
    ASSERT_EQ(h.Load(), EFI_SUCCESS);
    h.flash.StartCounting();
    ASSERT_EQ(s.act(h), EFI_SUCCESS);
    const UINT64 points = h.flash.Units();
    h.flash.StopCounting();
    const Model after = Snapshot(h);
    ASSERT_GT(points, 0u);

    UINT64 swept = 0;
    for (UINT64 cut = 0; cut < points; ++cut) {
      if (cut >= kEdge && cut + kEdge < points && cut % s.stride != 0) continue;
      ++swept;
      SCOPED_TRACE("cut at unit " + std::to_string(cut) + " of " + std::to_string(points));
      h.flash.Restore(flashBefore);
      ASSERT_EQ(h.Load(), EFI_SUCCESS);
      h.flash.StartCounting(cut);
      bool cutHappened = false;
      try {
        s.act(h);
      } catch (const host::ResetException &e) {
        cutHappened = e.cause == host::ResetCause::PowerCut;
      }
      ASSERT_TRUE(cutHappened);
      h.flash.StopCounting();

      const EFI_STATUS loaded = h.Load();
      ASSERT_TRUE(loaded == EFI_SUCCESS || loaded == kNvarPromoted) << std::hex << loaded;
      const Model seen = Snapshot(h);
      for (const auto &[key, value] : before) {
        if (key.first == s.subject) continue;
        auto it = seen.find(key);
        if (s.drops && it == seen.end() && !after.count(key)) continue;  // dropped, as the act drops it
        ASSERT_NE(it, seen.end()) << "lost " << key.first;
        ASSERT_EQ(it->second, value) << key.first;
      }
      if (s.drops) {
        // A rebuild is all or nothing: the store shows the state before it or the one after it.
        bool allBefore = true, allAfter = true;
        for (const auto &[key, value] : before) allBefore &= seen.count(key) > 0 || key.first == s.subject;
        for (const auto &[key, value] : after) allAfter &= seen.count(key) > 0 || key.first == s.subject;
        ASSERT_TRUE(allBefore || allAfter);
        ASSERT_EQ(h.Get("PK", kEfiGlobalVariableGuid), Bytes(90, 0x50)) << "the keys are never dropped";
      }
      if (!s.subject.empty()) {
        const auto now = h.Get(s.subject, s.guid);
        const auto oldValue = before.find({s.subject, s.guid.Data1});
        const auto newValue = after.find({s.subject, s.guid.Data1});
        const bool isOld = oldValue == before.end() ? !now.has_value() : now == oldValue->second;
        const bool isNew = newValue == after.end() ? !now.has_value() : now == newValue->second;
        ASSERT_TRUE(isOld || isNew) << s.subject << " shows neither its old nor its new value";
      }
      for (const auto &[key, value] : seen)
        ASSERT_TRUE(before.count(key) || after.count(key)) << "a variable appeared from nowhere: " << key.first;
      ASSERT_TRUE(h.MemoryMatchesFlash());

      // The store takes writes again, rebuilds again, and both last.
      ASSERT_EQ(h.Set("AfterCut", kVendorB, kNvBsRt, Bytes(64, 0x42)), EFI_SUCCESS);
      ASSERT_EQ(h.Set("Upd", kVendorA, kNvBsRt, Text("after the cut")), EFI_SUCCESS);
      ASSERT_EQ(CommitCompacted(h), EFI_SUCCESS);
      ASSERT_EQ(h.Load(), EFI_SUCCESS);
      ASSERT_EQ(h.Get("AfterCut", kVendorB), Bytes(64, 0x42));
      ASSERT_EQ(h.Get("Upd", kVendorA), Text("after the cut"));
      ASSERT_EQ(h.Get("BootOrder", kEfiGlobalVariableGuid), (Bytes{1, 0, 2, 0}));
    }
    std::cout << "[ power cut ] " << s.what << ": " << swept << " of " << points << " cut points\n";
    total += swept;
  }
  std::cout << "[ power cut ] " << total << " cut points in all\n";
}
