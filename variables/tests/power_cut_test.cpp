// Power cuts: for each kind of write, the power is cut once at every byte programmed and every
// block erased. After each cut the next load must pick an area, keep every variable whose write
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
};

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

    for (UINT64 cut = 0; cut < points; ++cut) {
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
        ASSERT_NE(it, seen.end()) << "lost " << key.first;
        ASSERT_EQ(it->second, value) << key.first;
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
    std::cout << "[ power cut ] " << s.what << ": " << points << " cut points\n";
    total += points;
  }
  std::cout << "[ power cut ] " << total << " cut points in all\n";
}
