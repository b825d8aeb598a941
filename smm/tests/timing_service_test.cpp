// The SMM timing service: its members on the SMRAM array as it grows, and the two queries that
// copy the records out for code outside SMM, with the pairs and destinations a hostile caller
// would send.
#include "smm/timing_service.h"

#include <string>
#include <vector>

#include "lib/uefi_lib.h"
#include "smm/tests/services_fixture.h"

namespace smmtest {
namespace {

using host::kSmramBase;

// Reaches the service as an SMM driver would, through its installed protocol, with each member
// call wrapped in InSmm. Only the status or a copied record comes back, so the expectations run on
// plain values.
class TimingTest : public ServicesTest {
 protected:
  // Looked up again on each call, so it turns null once TimingServiceStop has uninstalled the
  // protocol. The helpers below follow it and need the service installed.
  SmmTimingService *Service() { return static_cast<SmmTimingService *>(SmmProtocol(kSmmTimingServiceGuid)); }
  EFI_STATUS Add(void *key, const CHAR8 *name, SmmTimingRecord **record) {
    return InSmm([&] { return Service()->AddTimingRecord(key, name, record); });
  }
  EFI_STATUS Start(SmmTimingRecord *record, UINT64 value) { return InSmm([&] { return Service()->StartTiming(record, value); }); }
  EFI_STATUS Stop(SmmTimingRecord *record, UINT64 value) { return InSmm([&] { return Service()->StopTiming(record, value); }); }
  EFI_STATUS Find(void *key, const CHAR8 *name, SmmTimingRecord **record) {
    return InSmm([&] { return Service()->FindTimingRecord(key, name, record); });
  }
  // Returns the record by value, so a snapshot stays good after the array grows and its old memory
  // is freed. The pointer itself must still name a current record when this is called.
  SmmTimingRecord Copy(SmmTimingRecord *record) {
    return InSmm([&] { return *record; });
  }
  // Adds `count` records named r0, r1, ... with keys 1, 2, ...
  void AddMany(UINTN count) {
    // Key i + 1 keeps r0's key from being null, which the service would take as "match by name
    // alone".
    for (UINTN i = 0; i < count; ++i) {
      SmmTimingRecord *r = nullptr;
      const std::string name = "r" + std::to_string(i);
      ASSERT_EQ(Add(reinterpret_cast<void *>(i + 1), name.c_str(), &r), EFI_SUCCESS) << i;
      // Record i gains (1100 + 2i) - (100 + i) = 1000 + i ticks and a Count of 1, so r2 runs from
      // 102 to 1104 and holds 1002. Neither value may be 0, which would read the time-stamp
      // counter instead.
      ASSERT_EQ(Start(r, 100 + i), EFI_SUCCESS);
      ASSERT_EQ(Stop(r, 1100 + 2 * i), EFI_SUCCESS);
    }
  }
};

// The two names sit on either side of the limit: 26 letters and 5 digits fill 32 bytes with the
// terminator, and one digit more no longer fits.
constexpr CHAR8 k31[] = "abcdefghijklmnopqrstuvwxyz01234";
constexpr CHAR8 k32[] = "abcdefghijklmnopqrstuvwxyz012345";
static_assert(sizeof k31 == 32 && sizeof k32 == 33);

TEST_F(TimingTest, StartsWithRoomForTwentyAndInstallsTheServiceAndBothHandlers) {
  ASSERT_NE(Service(), nullptr);
  // The fixture has already started the service, so this is the state after the first Grow: 0 + 20
  // slots, none used.
  const smm::TimingState &t = smm::State().timing;
  EXPECT_EQ(t.capacity, 20u);
  EXPECT_EQ(t.count, 0u);
  // Checks the whole span of 20 records, not just its first byte.
  EXPECT_TRUE(InSmm([&] { return core.Smram().Contains(reinterpret_cast<UINT64>(t.records), 20 * sizeof(SmmTimingRecord)); }));
  EXPECT_NE(t.allHandler, nullptr);
  EXPECT_NE(t.pagedHandler, nullptr);
}

TEST_F(TimingTest, WithoutItsArrayTheServiceIsNotThere) {
  // The service has to be stopped first: Stop resets capacity to 0 and clears the handles, so the
  // nulls checked below can't be left over from the fixture's start.
  InSmm([] { smm::TimingServiceStop(); });
  ASSERT_EQ(Service(), nullptr);
  // Makes Grow's allocation fail. Grow is the first step of TimingServiceStart, which then returns
  // before it installs the protocol or registers a handler.
  smram.InjectAllocationFailure(0, 1);
  EXPECT_EQ(InSmm([] { return smm::TimingServiceStart(); }), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Service(), nullptr);
  EXPECT_EQ(smm::State().timing.allHandler, nullptr);
  EXPECT_EQ(smm::State().timing.pagedHandler, nullptr);
}

TEST_F(TimingTest, MembersAnswerByTheirRules) {
  SmmTimingRecord *a = nullptr, *b = nullptr, *found = nullptr;
  int key = 0;
  EXPECT_EQ(Add(&key, nullptr, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Add(&key, "x", nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Add(&key, k31, &a), EFI_SUCCESS) << "31 characters and the terminator fit";
  EXPECT_EQ(Add(&key, k31, &b), EFI_ALREADY_STARTED) << "the same key and name";
  // k32 first passes the duplicate search, since it differs from the stored k31 at the 32nd
  // character, where k31 has its terminator. The bounded copy then refuses it.
  EXPECT_EQ(Add(&key, k32, &b), EFI_BUFFER_TOO_SMALL) << "32 characters do not fit";
  EXPECT_EQ(smm::State().timing.count, 1u) << "a name that did not fit added nothing";
  // A null key is allowed when adding; the duplicate search then goes by name alone.
  ASSERT_EQ(Add(nullptr, "other", &b), EFI_SUCCESS);

  // A new record carries its signature, key and name while its tick fields are 0; Start at 0 is
  // what marks it as not running.
  const SmmTimingRecord first = Copy(a);
  EXPECT_EQ(UINT32(first.Signature), kSmmTimingRecordSignature);
  EXPECT_EQ(UINT64(first.Key), reinterpret_cast<UINT64>(&key));
  EXPECT_EQ(std::string(first.Name), k31);
  EXPECT_EQ(UINT64(first.Ticks + first.Count + first.Start), 0u);

  // A null key or name drops that criterion, and when both are given both must match. `found` is
  // cleared before each case, so a null expectation also shows that a failed search leaves the
  // output alone.
  struct FindCase {
    const char *what;
    void *key;
    const CHAR8 *name;
    EFI_STATUS expected;
    SmmTimingRecord *record;
  } finds[] = {
      {"both null", nullptr, nullptr, EFI_INVALID_PARAMETER, nullptr},
      {"by name alone", nullptr, k31, EFI_SUCCESS, a},
      {"by key alone", &key, nullptr, EFI_SUCCESS, a},
      {"by both", &key, k31, EFI_SUCCESS, a},
      {"key right, name wrong", &key, "other", EFI_NOT_FOUND, nullptr},
      {"a name longer than any record's matches on its first 32", nullptr, "other", EFI_SUCCESS, b},
      {"no such name", nullptr, "none", EFI_NOT_FOUND, nullptr},
  };
  for (const FindCase &c : finds) {
    found = nullptr;
    EXPECT_EQ(Find(c.key, c.name, &found), c.expected) << c.what;
    EXPECT_EQ(found, c.record) << c.what;
  }
  EXPECT_EQ(Find(&key, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Indexes follow the order of adding: a is 0 and b is 1, so index 2 equals the count and is the
  // first one refused.
  EXPECT_EQ(InSmm([&] { return Service()->GetTimingRecord(1, &found); }), EFI_SUCCESS);
  EXPECT_EQ(found, b);
  EXPECT_EQ(InSmm([&] { return Service()->GetTimingRecord(2, &found); }), EFI_NOT_FOUND);
  EXPECT_EQ(InSmm([&] { return Service()->GetTimingRecord(0, nullptr); }), EFI_INVALID_PARAMETER);
}

TEST_F(TimingTest, StopAddsTheDistanceEitherWayAndCounts) {
  SmmTimingRecord *r = nullptr;
  ASSERT_EQ(Add(nullptr, "t", &r), EFI_SUCCESS);
  // Start is still 0 in a fresh record, and StopTiming reads that as not running.
  EXPECT_EQ(Stop(r, 5), EFI_INVALID_PARAMETER) << "not started";
  EXPECT_EQ(Start(nullptr, 1), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Start(r, 1000), EFI_SUCCESS);
  ASSERT_EQ(Stop(r, 1250), EFI_SUCCESS);
  ASSERT_EQ(Start(r, 2000), EFI_SUCCESS);
  ASSERT_EQ(Stop(r, 1500), EFI_SUCCESS) << "a value below the start adds start - value";
  const SmmTimingRecord after = Copy(r);
  // 1250 - 1000 gives 250 and 2000 - 1500 gives 500. Each accepted stop also raises Count by one
  // and puts Start back to 0, which is why the next stop is refused.
  EXPECT_EQ(UINT64(after.Ticks), 250u + 500u);
  EXPECT_EQ(UINT64(after.Count), 2u);
  EXPECT_EQ(UINT64(after.Start), 0u);
  EXPECT_EQ(Stop(r, 3000), EFI_INVALID_PARAMETER) << "stopped twice";

  // Value 0 reads the time-stamp counter.
  static UINT64 tsc;
  // Static, because the lambda below must convert to a plain function pointer and so can't capture
  // a local.
  tsc = 7000;
  HostPlatformProtocol platform{};
  platform.ReadTsc = []() -> UINT64 { return tsc; };
  HostPlatformProtocol *saved = gPlatform;
  gPlatform = &platform;
  // Start stores 7000 and Stop reads 7040, which adds 40 to the 750 already there.
  ASSERT_EQ(Start(r, 0), EFI_SUCCESS);
  tsc = 7040;
  ASSERT_EQ(Stop(r, 0), EFI_SUCCESS);
  gPlatform = saved;
  EXPECT_EQ(UINT64(Copy(r).Ticks), 750u + 40u);

  // A record that is not one of the array's.
  SmmTimingRecord forged = Copy(r);
  // The copy has the right signature and contents, so only the address check can refuse it.
  EXPECT_EQ(Start(&forged, 1), EFI_INVALID_PARAMETER) << "a record outside the array";
  // Four bytes in, the address lies within the array but its offset is not a multiple of the
  // record size.
  EXPECT_EQ(Start(reinterpret_cast<SmmTimingRecord *>(reinterpret_cast<UINT8 *>(r) + 4), 1), EFI_INVALID_PARAMETER) << "inside a record";
  // Now the address is right and the signature alone is wrong, which covers the second half of the
  // check.
  InSmm([&] { r->Signature = 0; });
  EXPECT_EQ(Start(r, 1), EFI_INVALID_PARAMETER) << "a wrong signature";
}

TEST_F(TimingTest, TheTwentyFirstRecordMovesTheArrayAndOldPointersAreRefused) {
  // Twenty records fill the first allocation exactly, so the array has not moved yet and the next
  // Add must grow it.
  AddMany(20);
  SmmTimingRecord *old = nullptr;
  ASSERT_EQ(Find(nullptr, "r3", &old), EFI_SUCCESS);
  // Taken before the growth, because `old` names freed memory afterwards and can't be read for the
  // comparison.
  const SmmTimingRecord before = Copy(old);
  SmmTimingRecord *added = nullptr;
  ASSERT_EQ(Add(nullptr, "r20", &added), EFI_SUCCESS);
  const smm::TimingState &t = smm::State().timing;
  EXPECT_EQ(t.capacity, 40u);
  EXPECT_EQ(t.count, 21u);
  // The pointer handed back must already lie in the new array, at index 20, the first slot after
  // the records carried over.
  EXPECT_EQ(added, &t.records[20]);
  // The old pointer names freed SMRAM now: the members refuse it instead of writing there.
  EXPECT_EQ(Start(old, 5), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Stop(old, 5), EFI_INVALID_PARAMETER);
  SmmTimingRecord *again = nullptr;
  ASSERT_EQ(Find(nullptr, "r3", &again), EFI_SUCCESS);
  // Grow allocates the new array while it still holds the old one, so the two can't share an
  // address.
  EXPECT_NE(again, old);
  const SmmTimingRecord moved = Copy(again);
  EXPECT_EQ(std::memcmp(&moved, &before, sizeof moved), 0) << "the records were copied whole";
  // Index 39 is the last slot of the 40, so zeroing has to reach the end of the new room.
  const SmmTimingRecord fresh = InSmm([&] { return t.records[39]; });
  EXPECT_EQ(UINT32(fresh.Signature), 0u) << "the new room is zeroed";
  EXPECT_EQ(Start(again, 5), EFI_SUCCESS);
}

// ---- The queries ------------------------------------------------------------------------------

class TimingQueryTest : public TimingTest {
 protected:
  // Both buffers lie outside SMRAM. The 0xEE fill lets DestinationUntouched find a stray write
  // anywhere in the destination's 16384 bytes.
  void SetUp() override {
    TimingTest::SetUp();
    message = reinterpret_cast<UINT8 *>(Allocate(EfiRuntimeServicesData, 4));
    destination = reinterpret_cast<UINT8 *>(Allocate(EfiRuntimeServicesData, 4));
    std::memset(destination, 0xEE, 4 * 4096);
  }
  // An MM Communicate message: the header, then the query; messageLength is what the header says.
  template <typename Query>
  EFI_STATUS Send(const EFI_GUID &guid, const Query &query, UINTN messageLength = sizeof(Query)) {
    EFI_MM_COMMUNICATE_HEADER header{guid, messageLength};
    std::memcpy(message, &header, sizeof header);
    // The whole query is written even when messageLength is smaller, so a short message is refused
    // for its declared length and not for missing bytes.
    std::memcpy(message + sizeof header, &query, sizeof query);
    UINTN size = sizeof header + messageLength;
    return core.Communicate(message, &size);
  }
  template <typename Query>
  Query Answer() {
    // The handlers answer in place, over the query, so a field they did not write still holds what
    // the test sent.
    Query q;
    std::memcpy(&q, message + sizeof(EFI_MM_COMMUNICATE_HEADER), sizeof q);
    return q;
  }
  SmmTimingRecord Out(UINTN index) {
    SmmTimingRecord r;
    std::memcpy(&r, destination + index * sizeof r, sizeof r);
    return r;
  }
  bool DestinationUntouched(UINTN from = 0) {
    for (UINTN i = from; i < 4 * 4096; ++i)
      if (destination[i] != 0xEE) return false;
    return true;
  }
  UINT64 Dest(UINTN offset = 0) { return reinterpret_cast<UINT64>(destination + offset); }
  UINT8 *message = nullptr, *destination = nullptr;
};

TEST_F(TimingQueryTest, AllRecordsAreCopiedWithTheirKeysZeroed) {
  AddMany(3);
  // ReturnStatus goes in as 0xAA, so reading EFI_SUCCESS back proves the handler wrote it.
  ASSERT_EQ(Send(kSmmTimingServiceGuid, SmmTimingQueryAll{0xAA, 3, Dest()}), EFI_SUCCESS);
  const auto a = Answer<SmmTimingQueryAll>();
  EXPECT_EQ(a.ReturnStatus, EFI_SUCCESS);
  EXPECT_EQ(a.Count, 3u);
  for (UINTN i = 0; i < 3; ++i) {
    const SmmTimingRecord r = Out(i);
    EXPECT_EQ(UINT32(r.Signature), kSmmTimingRecordSignature);
    EXPECT_EQ(UINT64(r.Key), 0u) << "a key is an SMRAM address: it never leaves SMM";
    EXPECT_EQ(std::string(r.Name), "r" + std::to_string(i));
    EXPECT_EQ(UINT64(r.Ticks), 1000u + i);
    EXPECT_EQ(UINT64(r.Count), 1u);
  }
  // Exactly three records may be written; the first byte after them must still be 0xEE.
  EXPECT_TRUE(DestinationUntouched(3 * sizeof(SmmTimingRecord)));
  // The key is zeroed in a copy on its way out, so r0 still has key 1 in the array.
  EXPECT_NE(InSmm([&] { return UINT64(smm::State().timing.records[0].Key); }), 0u) << "the SMRAM records keep their keys";
}

TEST_F(TimingQueryTest, AllRecordsQueryRefusalsTouchNothingOutsideTheMessage) {
  AddMany(3);
  // Three records exist in each case. Count is judged before the destination, so the first case
  // fails on Count although its destination is good. The SMRAM and wrapping destinations offer
  // enough Count and fail in the buffer check.
  struct Case {
    const char *what;
    UINT64 count, destination;
    UINTN messageLength;
    UINT64 status;  // ~0: nothing answered
    UINT64 countOut;
  } cases[] = {
      {"room for fewer records than there are", 2, Dest(), sizeof(SmmTimingQueryAll), EFI_BUFFER_TOO_SMALL, 3},
      {"a destination in SMRAM", 3, kSmramBase + 0x1000, sizeof(SmmTimingQueryAll), EFI_ACCESS_DENIED, 3},
      {"a destination running into SMRAM", 3, kSmramBase - 100, sizeof(SmmTimingQueryAll), EFI_ACCESS_DENIED, 3},
      {"a destination that wraps", 3, ~UINT64(0) - 64, sizeof(SmmTimingQueryAll), EFI_INVALID_PARAMETER, 3},
      {"a message one byte short", 3, Dest(), sizeof(SmmTimingQueryAll) - 1, ~UINT64(0), 3},
  };
  for (const Case &c : cases) {
    // ReturnStatus starts as all ones, and the short message must leave it so, since the handler
    // returns without writing to it.
    SmmTimingQueryAll q{~UINT64(0), c.count, c.destination};
    Send(kSmmTimingServiceGuid, q, c.messageLength);
    const auto a = Answer<SmmTimingQueryAll>();
    EXPECT_EQ(a.ReturnStatus, c.status) << c.what;
    // Only this refusal reports a Count: the caller offered 2 and learns that 3 are needed. A
    // refused destination gets ReturnStatus alone.
    if (c.status == EFI_BUFFER_TOO_SMALL) {
      EXPECT_EQ(a.Count, c.countOut) << c.what;
    }
    EXPECT_TRUE(DestinationUntouched()) << c.what;
  }
}

TEST_F(TimingQueryTest, PagedQueriesHoldStartAndNumberToTheRecords) {
  AddMany(5);
  const UINTN room = 3 * 4096;  // the message's bytes, as the size check counts them
  // `copied` is how many records must appear at the destination. With five records, Start 4 and
  // Number 2 fails because only 5 - 4 = 1 is left, while Number 0 from the same Start succeeds and
  // copies nothing. The unknown function gets only a status, so its Number comes back as the 1
  // that was sent.
  struct Case {
    const char *what;
    UINT64 function, number, start;
    UINT64 status, numberOut;
    UINTN copied;
  } cases[] = {
      {"count", kSmmTimingQueryCount, 9, 9, EFI_BUFFER_TOO_SMALL, 5, 0},
      {"copy two from the second", kSmmTimingQueryCopy, 2, 1, EFI_SUCCESS, 2, 2},
      {"copy all", kSmmTimingQueryCopy, 5, 0, EFI_SUCCESS, 5, 5},
      {"nothing from the last", kSmmTimingQueryCopy, 0, 4, EFI_SUCCESS, 0, 0},
      {"the last and one more", kSmmTimingQueryCopy, 2, 4, EFI_INVALID_PARAMETER, 0, 0},
      {"start past the records", kSmmTimingQueryCopy, 0, 5, EFI_INVALID_PARAMETER, 0, 0},
      // Multiplied first, this pair would wrap to a small copy from far outside the array.
      {"a pair whose sum wraps", kSmmTimingQueryCopy, 2, ~UINT64(0), EFI_INVALID_PARAMETER, 0, 0},
      {"a number whose bytes wrap", kSmmTimingQueryCopy, 0x0400000000000001ull, 0, EFI_INVALID_PARAMETER, 0, 0},
      {"number past the records", kSmmTimingQueryCopy, 6, 0, EFI_INVALID_PARAMETER, 0, 0},
      {"an unknown function", 3, 1, 0, EFI_INVALID_PARAMETER, 1, 0},
  };
  for (const Case &c : cases) {
    // Filled again for each case, since an earlier copy would otherwise look like a stray write.
    std::memset(destination, 0xEE, 4 * 4096);
    SmmTimingQueryPaged q{c.function, ~UINT64(0), c.number, c.start, Dest()};
    ASSERT_EQ(Send(kSmmTimingQueryPagedGuid, q, room), EFI_SUCCESS) << c.what;
    const auto a = Answer<SmmTimingQueryPaged>();
    EXPECT_EQ(a.ReturnStatus, c.status) << c.what;
    EXPECT_EQ(a.Number, c.numberOut) << c.what;
    // A count query ignores the 9s sent as Start and Number, and answers with Start 0 and Number
    // 5.
    if (c.function == kSmmTimingQueryCount) {
      EXPECT_EQ(a.Start, 0u) << c.what;
    }
    // The output begins at the destination's first byte whatever Start is: from Start 1, Out(0) is
    // r1 and Out(1) is r2.
    for (UINTN i = 0; i < c.copied; ++i) EXPECT_EQ(std::string(Out(i).Name), "r" + std::to_string(c.start + i)) << c.what;
    EXPECT_TRUE(DestinationUntouched(c.copied * sizeof(SmmTimingRecord))) << c.what;
  }
  // The message must hold the records plus 32 bytes, and reach 40 bytes to be answered at all.
  SmmTimingQueryPaged q{kSmmTimingQueryCopy, ~UINT64(0), 2, 0, Dest()};
  // One byte under the two records plus 32, so the pair and the destination pass and the size
  // check alone refuses.
  Send(kSmmTimingQueryPagedGuid, q, 2 * sizeof(SmmTimingRecord) + 31);
  EXPECT_EQ(Answer<SmmTimingQueryPaged>().ReturnStatus, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Answer<SmmTimingQueryPaged>().Number, 0u);
  // The query itself takes 40 bytes. At 39 the handler drops the message, and the ReturnStatus
  // that Send has just rewritten stays all ones.
  Send(kSmmTimingQueryPagedGuid, q, 39);
  EXPECT_EQ(Answer<SmmTimingQueryPaged>().ReturnStatus, ~UINT64(0)) << "a short message is not answered";
  q.Destination = kSmramBase;
  Send(kSmmTimingQueryPagedGuid, q, room);
  EXPECT_EQ(Answer<SmmTimingQueryPaged>().ReturnStatus, EFI_ACCESS_DENIED);
  // None of the three refusals above may have copied a record before failing.
  EXPECT_TRUE(DestinationUntouched());
}

// A destination that overlaps the message: the handler's own copy rewrites Start, Number and
// Destination while it runs. Read once into SMRAM, they still say what the caller asked.
TEST_F(TimingQueryTest, EachFieldIsReadOnceThoughTheCopyRewritesTheMessage) {
  AddMany(4);
  // The destination is the query's own first byte, which the buffer check accepts because it is
  // ordinary memory outside SMRAM.
  const UINT64 overMessage = reinterpret_cast<UINT64>(message + sizeof(EFI_MM_COMMUNICATE_HEADER));
  SmmTimingQueryPaged q{kSmmTimingQueryCopy, ~UINT64(0), 2, 1, overMessage};
  ASSERT_EQ(Send(kSmmTimingQueryPagedGuid, q, 3 * 4096), EFI_SUCCESS);
  SmmTimingRecord first, second;
  std::memcpy(&first, message + sizeof(EFI_MM_COMMUNICATE_HEADER), sizeof first);
  std::memcpy(&second, message + sizeof(EFI_MM_COMMUNICATE_HEADER) + sizeof first, sizeof second);
  // The two records asked for, though the first copied rewrote Start, Number and Destination; the
  // status went in last, over the first record's key and the start of its name.
  EXPECT_EQ(UINT32(first.Signature), kSmmTimingRecordSignature);
  // r2 is the second record from Start 1. Had Start, Number or Destination been read again after
  // the first copy, this slot could not be relied on to hold it.
  EXPECT_EQ(std::string(second.Name), "r2");
  EXPECT_EQ(Answer<SmmTimingQueryPaged>().ReturnStatus, EFI_SUCCESS);

  SmmTimingQueryAll all{~UINT64(0), 4, overMessage};
  ASSERT_EQ(Send(kSmmTimingServiceGuid, all, 4096), EFI_SUCCESS);
  // Count is written after the records, so it reads 4 even though r0 was copied over that field
  // first.
  EXPECT_EQ(Answer<SmmTimingQueryAll>().Count, 4u);
  SmmTimingRecord last;
  // The fourth record is the one to check: it is copied after the query has been overwritten, and
  // it lies clear of the status and Count written over the first.
  std::memcpy(&last, message + sizeof(EFI_MM_COMMUNICATE_HEADER) + 3 * sizeof last, sizeof last);
  EXPECT_EQ(std::string(last.Name), "r3") << "all four records, as the first read of Count allowed";
}

}  // namespace
}  // namespace smmtest
