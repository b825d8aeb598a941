// The handler table and its queues: registration rules, delivery at each handler's priority in
// report order, queue growth, drops, and callbacks that unregister or report while a drain runs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "statuscode/rsc_router.h"
#include "statuscode/tests/fake_boot_services.h"

namespace statuscode {
namespace {

// Exercises the handler table and its queues against fake boot services that count pools and
// events and simulate the TPL. Tests register numbered handlers, all instances of one template,
// which record each call in `deliveries` and then run `onDelivery`, where a test can report or
// unregister from inside a callback. Reports are mostly sent inside fake.At: while it holds the
// TPL up, queued records can be inspected in the entry, and leaving it lets the drain run. A
// handler gets no context argument, so it finds the fixture through the static `self`, set in
// SetUp and cleared in TearDown.
struct Delivery {
  int handler;
  // The level in force during the call; it tells a direct call in the reporter's context from a
  // drain at the handler's own priority.
  EFI_TPL tpl;
  UINT32 type, value, instance;
  EFI_GUID callerId;
  std::vector<UINT8> data;  // header and payload as the handler saw them
  bool operator==(const Delivery &) const = default;
};

struct RouterTest : ::testing::Test {
  testing::FakeBootServices fake;
  RscRouter router;
  static inline RouterTest *self = nullptr;
  std::vector<Delivery> deliveries;
  // What a handler does after recording a delivery.
  std::function<void(int handler, const Delivery &)> onDelivery;

  void SetUp() override {
    self = this;
    ASSERT_EQ(RouterInit(router, fake.Table()), EFI_SUCCESS);
  }
  // The order counts: unregistering gives back queues and events, then the table's own pool is
  // freed, and only after that must the fake's counters read zero.
  void TearDown() override {
    // Count does not shrink when a handler leaves, so walking up to it reaches every used entry;
    // freed ones hold a null callback and are skipped.
    for (UINT32 i = 0; i < router.table->Count; ++i)
      if (router.table->Entries[i].Callback != nullptr) RscUnregister(router, router.table->Entries[i].Callback);
    fake.Table()->FreePool(router.table);
    EXPECT_EQ(fake.OpenPools(), 0u) << "a queue or the table leaked";
    EXPECT_EQ(fake.OpenEvents(), 0u) << "a drain event leaked";
    // UEFI allows pool allocation only up to TPL_NOTIFY, so this holds every test to that rule,
    // whatever else it checks.
    EXPECT_EQ(fake.AllocationsAboveNotify(), 0u);
    self = nullptr;
  }

  template <int N>
  static EFI_STATUS EFIAPI Handler(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *callerId,
                                   const EFI_STATUS_CODE_DATA *data) {
    // A null caller is recorded as a zero GUID, so a direct call without a caller and a queued one
    // look the same here.
    Delivery d{N, self->fake.Tpl(), type, value, instance, callerId ? *callerId : EFI_GUID{}, {}};
    if (data != nullptr) {
      const auto *bytes = reinterpret_cast<const UINT8 *>(data);
      // A zero header is still 20 bytes the handler may read.
      const UINTN header = data->HeaderSize < sizeof(EFI_STATUS_CODE_DATA) ? sizeof(EFI_STATUS_CODE_DATA) : data->HeaderSize;
      d.data.assign(bytes, bytes + header + data->Size);
    }
    self->deliveries.push_back(d);
    // The hook gets a reference into `deliveries`. A nested delivery can make the vector
    // reallocate, so a hook has to read `d` before it reports anything.
    if (self->onDelivery) self->onDelivery(N, self->deliveries.back());
    return EFI_SUCCESS;
  }

  // Type and instance are fixed; the instance is 7 rather than 0 so that a queue losing it would
  // show.
  EFI_STATUS Report(UINT32 value, const EFI_STATUS_CODE_DATA *data = nullptr, const EFI_GUID *callerId = nullptr) {
    return RouteToHandlers(router, EFI_PROGRESS_CODE, value, 7, callerId, data);
  }
  RscEntry &Entry(UINT32 i) { return router.table->Entries[i]; }
  // Records are appended from BufferStart, so the distance to the write pointer is the number of
  // bytes queued, records being drained included.
  UINT64 Used(UINT32 i) { return UINT64(Entry(i).WritePointer - Entry(i).BufferStart); }
  // A negative handler selects the deliveries of all handlers, in the order of the calls.
  std::vector<UINT32> Values(int handler = -1) {
    std::vector<UINT32> values;
    for (const auto &d : deliveries)
      if (handler < 0 || d.handler == handler) values.push_back(d.value);
    return values;
  }
};

using H = EFI_RSC_HANDLER_CALLBACK;
// The index equals the template argument, so Delivery::handler can be used to look the callback up
// again. There are sixteen, one more than the table takes.
constexpr H kHandlers[] = {
    RouterTest::Handler<0>,  RouterTest::Handler<1>,  RouterTest::Handler<2>,  RouterTest::Handler<3>,
    RouterTest::Handler<4>,  RouterTest::Handler<5>,  RouterTest::Handler<6>,  RouterTest::Handler<7>,
    RouterTest::Handler<8>,  RouterTest::Handler<9>,  RouterTest::Handler<10>, RouterTest::Handler<11>,
    RouterTest::Handler<12>, RouterTest::Handler<13>, RouterTest::Handler<14>, RouterTest::Handler<15>,
};

// A payload block with a header of `headerSize` bytes.
struct Data {
  std::vector<UINT8> bytes;
  // The fill goes in first and the 20-byte header is copied over it. A longer header keeps fill in
  // its extra bytes; a shorter one is partly written over the payload. headerSize + payload must
  // be at least 20, or the copy would leave the vector.
  Data(UINT16 payload, UINT8 fill, UINT16 headerSize = 20) : bytes(headerSize + payload, fill) {
    EFI_STATUS_CODE_DATA header{headerSize, payload, {0xAAAA5555, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}};
    std::memcpy(bytes.data(), &header, sizeof(header));
  }
  // Valid as long as the Data object lives; a temporary passed straight to Report lasts until that
  // call has returned.
  const EFI_STATUS_CODE_DATA *Get() const { return reinterpret_cast<const EFI_STATUS_CODE_DATA *>(bytes.data()); }
};

// ---- Registration ---------------------------------------------------------------------------

struct RegistrationStep {
  bool unregister;
  int handler;  // -1: a null callback
  EFI_STATUS status;
  int entry;  // the entry that holds the handler afterwards, -1 for none
  UINT32 count;
};

// The steps build on each other, so a new one must fit the table its predecessor leaves. Near the
// end handlers 2 and 9 trade places: with entries 2 and 9 free, handler 2 takes the higher one and
// handler 9 gets entry 2.
TEST_F(RouterTest, RegistrationTable) {
  std::vector<RegistrationStep> steps;
  // Fifteen registrations fill entries 0 to 14 in order and raise Count by one each time.
  for (int i = 0; i < 15; ++i) steps.push_back({false, i, EFI_SUCCESS, i, UINT32(i + 1)});
  const RegistrationStep rest[] = {
      {false, 15, EFI_OUT_OF_RESOURCES, -1, 15},  // the sixteenth
      {false, 3, EFI_ALREADY_STARTED, 3, 15},
      {true, 4, EFI_SUCCESS, -1, 15},              // Count does not shrink
      {true, 4, EFI_NOT_FOUND, -1, 15},
      {false, 15, EFI_SUCCESS, 4, 15},             // takes the freed entry
      {true, 2, EFI_SUCCESS, -1, 15},
      {true, 9, EFI_SUCCESS, -1, 15},
      {false, 14, EFI_ALREADY_STARTED, 14, 15},    // found although free entries lie before it
      {false, 2, EFI_SUCCESS, 9, 15},              // the free entry with the highest index
      {false, 9, EFI_SUCCESS, 2, 15},
      {false, -1, EFI_INVALID_PARAMETER, -1, 15},
      {true, -1, EFI_INVALID_PARAMETER, -1, 15},
  };
  steps.insert(steps.end(), std::begin(rest), std::end(rest));
  for (UINTN n = 0; n < steps.size(); ++n) {
    const auto &s = steps[n];
    const H callback = s.handler < 0 ? nullptr : kHandlers[s.handler];
    const EFI_STATUS status = s.unregister ? RscUnregister(router, callback) : RscRegister(router, callback, TPL_CALLBACK);
    EXPECT_EQ(status, s.status) << "step " << n;
    EXPECT_EQ(router.table->Count, s.count) << "step " << n;
    // A null callback would match every freed entry, so the search leaves it at -1.
    int holder = -1;
    for (UINT32 i = 0; i < router.table->Count; ++i)
      if (callback != nullptr && Entry(i).Callback == callback) holder = int(i);
    EXPECT_EQ(holder, s.entry) << "step " << n;
  }
}

// A router that was never initialised has a null table. Each call has to answer with a status of
// its own instead of reading through that pointer.
TEST_F(RouterTest, WithoutATable) {
  RscRouter empty;
  empty.bs = fake.Table();
  EXPECT_EQ(RscRegister(empty, kHandlers[0], TPL_CALLBACK), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RscUnregister(empty, kHandlers[0]), EFI_NOT_FOUND);
  EXPECT_EQ(RouteToHandlers(empty, EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr), EFI_ACCESS_DENIED);
}

TEST_F(RouterTest, UnregisterFreesTheQueueAndItsEvent) {
  ASSERT_EQ(RscRegister(router, kHandlers[0], TPL_CALLBACK), EFI_SUCCESS);
  EXPECT_EQ(Entry(0).BufferSize, kInitialQueueSize);
  EXPECT_NE(Entry(0).Event, nullptr);
  // Counted with the handler registered, so the drop by one below is the queue alone; the table's
  // pool stays.
  const UINTN pools = fake.OpenPools();
  ASSERT_EQ(RscUnregister(router, kHandlers[0]), EFI_SUCCESS);
  EXPECT_EQ(fake.OpenPools(), pools - 1);
  EXPECT_EQ(fake.OpenEvents(), 0u);
  const RscEntry zero{};
  EXPECT_EQ(std::memcmp(&Entry(0), &zero, sizeof(zero)), 0) << "all six fields are cleared";
}

// ---- Delivery -------------------------------------------------------------------------------

TEST_F(RouterTest, HighLevelHandlerIsCalledDirectlyAndHasNoQueue) {
  ASSERT_EQ(RscRegister(router, kHandlers[0], TPL_HIGH_LEVEL), EFI_SUCCESS);
  EXPECT_EQ(Entry(0).BufferStart, nullptr);
  EXPECT_EQ(Entry(0).Event, nullptr);
  // Each report carries its own TPL as the value, which lets the check below compare level and
  // value without a table of expectations.
  for (EFI_TPL tpl : {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL})
    fake.At(tpl, [&] { Report(UINT32(tpl)); });
  ASSERT_EQ(deliveries.size(), 4u);
  for (const auto &d : deliveries) EXPECT_EQ(d.tpl, d.value) << "called in the reporter's context";
}

TEST_F(RouterTest, LowerPriorityHandlerGetsQueuedReportsInOrderFromItsEvent) {
  ASSERT_EQ(RscRegister(router, kHandlers[0], TPL_CALLBACK), EFI_SUCCESS);
  ASSERT_EQ(RscRegister(router, kHandlers[1], TPL_NOTIFY), EFI_SUCCESS);
  const EFI_GUID caller = {0x11111111, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  Data data(8, 0x5A);
  // A report made above a handler's TPL is queued, otherwise the handler is called directly. At
  // TPL_NOTIFY that queues for handler 0 and calls handler 1.
  fake.At(TPL_NOTIFY, [&] {
    Report(1, data.Get(), &caller);
    Report(2);
    // The reporter may reuse its buffer at once: the queue holds a copy.
    std::memset(data.bytes.data() + 20, 0, 8);
    Report(3);
    EXPECT_EQ(Values(0), std::vector<UINT32>{}) << "not called at TPL_NOTIFY";
    EXPECT_EQ(Values(1), (std::vector<UINT32>{1, 2, 3})) << "a NOTIFY handler is called directly";
  });
  // Leaving At lowered the TPL, so handler 0's drain has already run by now.
  ASSERT_EQ(Values(0), (std::vector<UINT32>{1, 2, 3}));
  std::vector<Delivery> queued;
  for (const auto &d : deliveries)
    if (d.handler == 0) queued.push_back(d);
  for (const auto &d : queued) {
    EXPECT_EQ(d.tpl, TPL_CALLBACK);
    EXPECT_EQ(d.instance, 7u);
  }
  EXPECT_EQ(queued[0].callerId, caller);
  // Compared with a freshly built block, because the payload of `data` was zeroed after the first
  // report.
  EXPECT_EQ(queued[0].data, Data(8, 0x5A).bytes);
  EXPECT_EQ(queued[1].callerId, EFI_GUID{}) << "no CallerId is a zero GUID";
  EXPECT_EQ(queued[1].data, std::vector<UINT8>(20, 0)) << "no data is a zero header";
  EXPECT_EQ(Entry(0).WritePointer, Entry(0).BufferStart) << "the queue is empty after the drain";
}

TEST_F(RouterTest, ReportWithoutDataTakes52Bytes) {
  ASSERT_EQ(RscRegister(router, kHandlers[0], TPL_CALLBACK), EFI_SUCCESS);
  fake.At(TPL_NOTIFY, [&] {
    Report(1);
    // The 52 bytes already include the 20-byte data header, so only a payload adds to them: the
    // second record takes 152, and both together 204.
    EXPECT_EQ(Used(0), 52u);
    Report(2, Data(100, 1).Get());
    EXPECT_EQ(Used(0), 52u + 52u + 100u);
  });
}

TEST_F(RouterTest, QueueGrowsPastSevenEighths) {
  ASSERT_EQ(RscRegister(router, kHandlers[0], TPL_CALLBACK), EFI_SUCCESS);
  // 948 + 52 makes 1000. The queue starts at 4096 bytes and seven eighths of that is 3584, so
  // three records stay below the limit and the fourth, ending at 4000, passes it.
  const Data data(948, 0x33);  // 1000 bytes a record
  fake.At(TPL_NOTIFY, [&] {
    for (UINT32 v = 1; v <= 3; ++v) Report(v, data.Get());
    EXPECT_EQ(Entry(0).BufferSize, 4096u) << "3000 bytes in use stay below 3584";
    Report(4, data.Get());
    EXPECT_EQ(Entry(0).BufferSize, 8192u) << "a record ending past 3584 doubles the queue";
    // Growing has to carry the three waiting records over to the new buffer, or this would read
    // 1000.
    EXPECT_EQ(Used(0), 4000u);
  });
  EXPECT_EQ(Values(0), (std::vector<UINT32>{1, 2, 3, 4}));
  for (const auto &d : deliveries) EXPECT_EQ(d.data, data.bytes) << d.value;
}

TEST_F(RouterTest, NoGrowthAboveNotify) {
  ASSERT_EQ(RscRegister(router, kHandlers[0], TPL_CALLBACK), EFI_SUCCESS);
  const Data data(948, 0x33);
  fake.At(TPL_HIGH_LEVEL, [&] {
    // Growth needs a pool, which cannot be had at this level. The fourth record passes 3584 but
    // ends at 4000 and still fits; the fifth would end at 5000.
    for (UINT32 v = 1; v <= 5; ++v) Report(v, data.Get());
    EXPECT_EQ(Entry(0).BufferSize, 4096u);
  });
  EXPECT_EQ(Values(0), (std::vector<UINT32>{1, 2, 3, 4})) << "the fifth did not fit and was dropped";
}

TEST_F(RouterTest, ReportThatDoesNotFitDuringADrainIsDropped) {
  ASSERT_EQ(RscRegister(router, kHandlers[0], TPL_CALLBACK), EFI_SUCCESS);
  const Data data(1000, 0x44);  // 1052 bytes a record
  UINT64 usedBeforeDrop = 0;
  onDelivery = [&](int, const Delivery &d) {
    // Without this return, records 2 to 4 would each send more reports when their turn comes.
    if (d.value != 1) return;
    fake.At(TPL_NOTIFY, [&] {
      for (UINT32 v = 2; v <= 4; ++v) Report(v, data.Get());
      // The record being delivered still occupies its 52 bytes, so three more make 52 + 3 * 1052 =
      // 3208. A fifth would end at 4260, past the 4096 that must not grow now. Had the hook not
      // run, the zero would fail the check after the drain.
      usedBeforeDrop = Used(0);
      Report(5, data.Get());
      EXPECT_EQ(Used(0), usedBeforeDrop) << "a dropped report leaves the write pointer";
      EXPECT_EQ(Entry(0).BufferSize, 4096u) << "no growth while a drain runs";
    });
  };
  fake.At(TPL_NOTIFY, [&] { Report(1); });
  EXPECT_EQ(usedBeforeDrop, 52u + 3 * 1052u);
  EXPECT_EQ(Values(0), (std::vector<UINT32>{1, 2, 3, 4}));
}

TEST_F(RouterTest, HandlerUnregistersItselfWhileItsQueueDrains) {
  ASSERT_EQ(RscRegister(router, kHandlers[0], TPL_CALLBACK), EFI_SUCCESS);
  // A second delivery would fail here too, since the handler is no longer in the table and
  // RscUnregister would answer EFI_NOT_FOUND.
  onDelivery = [&](int handler, const Delivery &) { EXPECT_EQ(RscUnregister(router, kHandlers[handler]), EFI_SUCCESS); };
  fake.At(TPL_NOTIFY, [&] {
    for (UINT32 v = 1; v <= 3; ++v) Report(v, Data(64, UINT8(v)).Get());
  });
  EXPECT_EQ(Values(0), std::vector<UINT32>{1}) << "the drain stops at once";
  EXPECT_EQ(fake.OpenEvents(), 0u);
}

TEST_F(RouterTest, HandlerReRegistersWhileItsQueueDrains) {
  ASSERT_EQ(RscRegister(router, kHandlers[0], TPL_CALLBACK), EFI_SUCCESS);
  // Record 10 runs the hook again; without the flag each delivery would re-register and report
  // once more.
  bool once = true;
  onDelivery = [&](int, const Delivery &) {
    if (!once) return;
    once = false;
    EXPECT_EQ(RscUnregister(router, kHandlers[0]), EFI_SUCCESS);
    EXPECT_EQ(RscRegister(router, kHandlers[0], TPL_CALLBACK), EFI_SUCCESS);
    // Goes into the new registration's queue while the old drain is still on the stack. That drain
    // has to notice that its queue was replaced and leave record 2 undelivered.
    fake.At(TPL_NOTIFY, [&] { Report(10); });
  };
  fake.At(TPL_NOTIFY, [&] {
    Report(1);
    Report(2);
  });
  EXPECT_EQ(Values(0), (std::vector<UINT32>{1, 10})) << "the old queue is gone; the new one is delivered";
}

TEST_F(RouterTest, NestedDrainsKeepTheOuterDrainSafe) {
  ASSERT_EQ(RscRegister(router, kHandlers[0], TPL_CALLBACK), EFI_SUCCESS);
  ASSERT_EQ(RscRegister(router, kHandlers[1], TPL_NOTIFY), EFI_SUCCESS);
  // A record of 3652 bytes. Behind the two 52-byte records already in handler 0's queue it ends at
  // 3756: past the growth limit of 3584, yet within 4096. Only the running drain keeps the queue
  // where it is.
  const Data big(3600, 0x77);
  UINT8 *bufferAtStart = nullptr;
  onDelivery = [&](int handler, const Delivery &d) {
    if (handler != 0 || d.value != 1) return;
    bufferAtStart = Entry(0).BufferStart;
    // A report from high priority queues for both; dropping to CALLBACK runs handler 1's drain
    // inside this one.
    fake.At(TPL_HIGH_LEVEL, [&] { Report(2); });
    // Handler 1 runs at TPL_NOTIFY, so it had record 1 before handler 0's drain began and
    // interrupts that drain for record 2.
    EXPECT_EQ(Values(1), (std::vector<UINT32>{1, 2}));
    // Handler 0's drain is still running: this record must not move its queue.
    fake.At(TPL_NOTIFY, [&] { Report(3, big.Get()); });
    EXPECT_EQ(Entry(0).BufferStart, bufferAtStart);
  };
  // From this level neither handler can be called directly, so both start with a queued record.
  fake.At(TPL_HIGH_LEVEL, [&] { Report(1); });
  EXPECT_EQ(Values(0), (std::vector<UINT32>{1, 2, 3}));
  EXPECT_EQ(deliveries.back().data, big.bytes);
}

TEST_F(RouterTest, RecordNeverOverrunsItsSlotWhateverTheHeaderSize) {
  ASSERT_EQ(RscRegister(router, kHandlers[0], TPL_CALLBACK), EFI_SUCCESS);
  Data longHeader(16, 0x66, 200);
  Data shortHeader(16, 0x66, 12);
  fake.At(TPL_NOTIFY, [&] {
    Report(1, longHeader.Get());
    // The slot is sized for a 20-byte header whatever the reporter claims; copying all 200 bytes
    // would run far past these 68.
    EXPECT_EQ(Used(0), 52u + 16u);
    Report(2, shortHeader.Get());
    // The 12-byte header adds an empty record: its payload of 16 is left out of the size as well
    // as the data.
    EXPECT_EQ(Used(0), 52u + 16u + 52u);
  });
  ASSERT_EQ(deliveries.size(), 2u);
  // The handler sees a 20-byte header with the reporter's payload right behind it.
  std::vector<UINT8> expected(20 + 16, 0x66);
  // The copy also has to state HeaderSize 20, or the handler would look for the payload 200 bytes
  // in.
  EFI_STATUS_CODE_DATA header{20, 16, longHeader.Get()->Type};
  std::memcpy(expected.data(), &header, sizeof(header));
  EXPECT_EQ(deliveries[0].data, expected);
  EXPECT_EQ(deliveries[1].data, std::vector<UINT8>(20, 0)) << "a header shorter than a data header is no data";
}

TEST_F(RouterTest, QueueAllocationFailureDropsOnlyQueuedReports) {
  // Set before registering, because that is where the queue is allocated. Registration still
  // succeeds, but without a queue or an event.
  fake.FailAllocations(1);
  ASSERT_EQ(RscRegister(router, kHandlers[0], TPL_CALLBACK), EFI_SUCCESS);
  EXPECT_EQ(Entry(0).BufferStart, nullptr);
  EXPECT_EQ(Entry(0).Event, nullptr);
  fake.At(TPL_NOTIFY, [&] { Report(1); });
  // Sent from below the handler's TPL, so it needs no queue and arrives; the report from
  // TPL_NOTIFY had nowhere to wait.
  Report(2);
  EXPECT_EQ(Values(0), std::vector<UINT32>{2});
}

TEST_F(RouterTest, GrowthFailureKeepsTheOldQueue) {
  ASSERT_EQ(RscRegister(router, kHandlers[0], TPL_CALLBACK), EFI_SUCCESS);
  const Data data(948, 0x33);
  fake.At(TPL_NOTIFY, [&] {
    for (UINT32 v = 1; v <= 3; ++v) Report(v, data.Get());
    // Set only now so that it hits the growth the fourth record asks for. That record ends at 4000
    // and fits the 4096 bytes that remain.
    fake.FailAllocations(1);
    Report(4, data.Get());
    EXPECT_EQ(Entry(0).BufferSize, 4096u);
  });
  EXPECT_EQ(Values(0), (std::vector<UINT32>{1, 2, 3, 4})) << "the record still fitted the old queue";
}

TEST_F(RouterTest, ReportFromInsideAHandlerReachesNoHandler) {
  ASSERT_EQ(RscRegister(router, kHandlers[0], TPL_HIGH_LEVEL), EFI_SUCCESS);
  ASSERT_EQ(RscRegister(router, kHandlers[1], TPL_HIGH_LEVEL), EFI_SUCCESS);
  // Starts as success, so the check for EFI_ACCESS_DENIED also proves that the nested report was
  // made.
  EFI_STATUS nested = EFI_SUCCESS;
  onDelivery = [&](int handler, const Delivery &d) {
    if (handler == 0 && d.value == 1) nested = Report(99);
  };
  EXPECT_EQ(Report(1), EFI_SUCCESS);
  EXPECT_EQ(nested, EFI_ACCESS_DENIED);
  // One delivery of report 1 for each handler: the refused report neither reaches anyone nor stops
  // the outer walk before handler 1.
  EXPECT_EQ(Values(), (std::vector<UINT32>{1, 1}));
  EXPECT_EQ(router.routerBusy, 0) << "the busy word is released";
}

TEST_F(RouterTest, HandlerRegisteredDuringTheWalkIsCalledInIt) {
  ASSERT_EQ(RscRegister(router, kHandlers[0], TPL_HIGH_LEVEL), EFI_SUCCESS);
  onDelivery = [&](int handler, const Delivery &) {
    // The new handler lands in entry 1, behind the one being called, so the walk has yet to get
    // there.
    if (handler == 0) RscRegister(router, kHandlers[1], TPL_HIGH_LEVEL);
  };
  Report(1);
  EXPECT_EQ(Values(1), std::vector<UINT32>{1}) << "Count is read again for every entry";
}

TEST_F(RouterTest, AfterExitBootServicesEveryHandlerIsCalledDirectly) {
  ASSERT_EQ(RscRegister(router, kHandlers[0], TPL_CALLBACK), EFI_SUCCESS);
  // Unregistering at run time clears the entry without freeing anything, so these two pointers
  // must be saved while the entry still holds them.
  UINT8 *queue = Entry(0).BufferStart;
  EFI_EVENT event = Entry(0).Event;
  RouterExitBootServices(router);
  ASSERT_EQ(RscRegister(router, kHandlers[1], TPL_CALLBACK), EFI_SUCCESS);
  EXPECT_EQ(Entry(1).BufferStart, nullptr) << "no queue is created at run time";
  // With boot services present a TPL_CALLBACK handler would be queued at this level; seeing both
  // deliveries before At ends shows that they were direct.
  fake.At(TPL_NOTIFY, [&] {
    Report(1);
    EXPECT_EQ(Values(), (std::vector<UINT32>{1, 1}));
  });
  const UINTN pools = fake.OpenPools();
  EXPECT_EQ(RscUnregister(router, kHandlers[0]), EFI_SUCCESS);
  EXPECT_EQ(fake.OpenPools(), pools) << "nothing is freed at run time";
  // Boot services are gone; the test frees what the firmware leaves behind.
  fake.Table()->FreePool(queue);
  fake.Table()->CloseEvent(event);
}

}  // namespace
}  // namespace statuscode
