// The KCS back-end against the board's BMC at register level: transfers, every error and abort
// path, timeouts on the virtual clock, completion codes, the staging area and its growth.
#include <gtest/gtest.h>

#include <string>

#include "ipmi/tests/transport_fixture.h"

namespace ipmi_test {
namespace {

using host::KcsScript;

// Each test sends requests through the transport to a simulated BMC and checks the status, the
// returned bytes and the state of the KCS record. Faults are set up beforehand, as a script at
// register level or as a prepared answer at command level. Many tests then send a plain Get Device
// ID, because a transfer that left the two sides out of step would spoil the next answer. The
// later fixtures differ in the input maximum the BMC reports, from which the start chooses a
// 255-byte or a 4096-byte buffer.
constexpr UINT8 kApp = 0x06, kOem = 0x30;
constexpr UINT8 kGetDeviceId = 0x01;
constexpr UINT64 kSecondNs = 1000000000ull;

class KcsTransfer : public TransportTest {
 protected:
  void SetUp() override { Start(); }
  // The interface is back in step: the next exchange gets its whole answer.
  void ExpectInStep(const std::string &what) {
    // The full answer is 16 bytes, so a leftover byte or an unfinished state shows up as a wrong
    // length or status.
    Reply next = Send(kApp, kGetDeviceId, {}, 16);
    EXPECT_EQ(next.status, EFI_SUCCESS) << what;
    EXPECT_EQ(next.bytes.size(), 16u) << what;
  }
};

TEST_F(KcsTransfer, GetDeviceIdComesBackFromTheCompletionCodeOn) {
  board.bmc.model.identity.deviceId = 0x42;
  Reply r = Send(kApp, kGetDeviceId, {}, 16);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  ASSERT_EQ(r.bytes.size(), 16u);
  EXPECT_EQ(r.bytes[0], 0x00);
  EXPECT_EQ(r.bytes[1], 0x42);
  EXPECT_EQ(r.completionCode, 0x00);
  ASSERT_EQ(board.bmc.kcs.Exchanges().size(), 1u);
  // The first byte on the wire is the NetFn shifted left by two with LUN 0 in the low bits: 0x06
  // becomes 0x18.
  EXPECT_EQ(board.bmc.kcs.Exchanges()[0].request, (std::vector<UINT8>{0x18, 0x01}));
  EXPECT_EQ(Kcs().ErrorCount, 0);
}

// Control codes go to 0xCA3 and bytes to 0xCA2. WRITE_END (0x62) has to come before the last byte,
// which is the command itself when there is no data. The reply is NetFn, command and three bytes,
// five in all, hence five READ codes (0x68).
TEST_F(KcsTransfer, RequestWithoutDataFramesNetFnAfterWriteStartAndCommandAfterWriteEnd) {
  board.bus.StartRecording();
  ASSERT_EQ(Send(kApp, 0x04, {}, 3).status, EFI_SUCCESS);
  std::vector<std::pair<UINT64, UINT64>> writes;
  for (const host::IoAccess &a : board.bus.StopRecording())
    if (a.write) writes.emplace_back(a.address, a.value);
  // Get Self Test: three answer bytes beyond NetFn and command, each acknowledged with READ.
  const std::vector<std::pair<UINT64, UINT64>> expected = {
      {0xCA3, 0x61}, {0xCA2, 0x18}, {0xCA3, 0x62}, {0xCA2, 0x04},
      {0xCA2, 0x68}, {0xCA2, 0x68}, {0xCA2, 0x68}, {0xCA2, 0x68}, {0xCA2, 0x68}};
  EXPECT_EQ(writes, expected);
}

TEST_F(KcsTransfer, RequestDataGoesOutInOrderWithTheLastByteAfterWriteEnd) {
  board.bus.StartRecording();
  ASSERT_EQ(Send(0x00, 0x09, {0x05, 0x00, 0x00}, 8).status, EFI_SUCCESS);
  std::vector<std::pair<UINT64, UINT64>> writes;
  // Dropping the value 0x68 removes the READ acknowledgements; no byte of this request has that
  // value, so none of it is lost.
  for (const host::IoAccess &a : board.bus.StopRecording())
    if (a.write && a.value != 0x68) writes.emplace_back(a.address, a.value);
  const std::vector<std::pair<UINT64, UINT64>> expected = {
      {0xCA3, 0x61}, {0xCA2, 0x00}, {0xCA2, 0x09}, {0xCA2, 0x05}, {0xCA2, 0x00}, {0xCA3, 0x62}, {0xCA2, 0x00}};
  EXPECT_EQ(writes, expected);
}

// One scripted fault and its outcome. Every row is also expected to raise ErrorCount by exactly
// one, so that needs no field.
struct ErrorPathCase {
  const char *name;
  KcsScript script;
  EFI_STATUS expected;
  UINT32 aborts;      // GET_STATUS/ABORT commands the BMC saw
  bool bmcHung;       // the BMC needs a restart before the next exchange
};

// The status tells how the transfer ended: EFI_ABORTED when an abort brought the BMC back,
// EFI_DEVICE_ERROR when ten aborts were refused, EFI_TIMEOUT when a wait ran out. Write positions
// count request bytes; this request is 0x18 0x01, so position 2 is after its last byte. The final
// delay of 5.1 seconds lies just past the 5-second poll budget.
const ErrorPathCase kErrorPaths[] = {
    {"ERROR after the NetFn byte", {.errorAfterWriteBytes = 1}, EFI_ABORTED, 1, false},
    {"ERROR right after WRITE_START", {.errorAfterWriteBytes = 0}, EFI_ABORTED, 1, false},
    {"ERROR after the last request byte", {.errorAfterWriteBytes = 2}, EFI_ABORTED, 1, false},
    {"BMC drops to IDLE mid-write", {.idleAfterWriteBytes = 1}, EFI_ABORTED, 1, false},
    {"ERROR after two answer bytes", {.errorAfterReadBytes = 2}, EFI_ABORTED, 1, false},
    {"ERROR instead of the first answer byte", {.errorAfterReadBytes = 0}, EFI_ABORTED, 1, false},
    {"abort refused: ten passes", {.errorAfterWriteBytes = 1, .abort = KcsScript::Abort::Refused}, EFI_DEVICE_ERROR, 10, false},
    {"abort never taken", {.errorAfterWriteBytes = 1, .abort = KcsScript::Abort::Silent}, EFI_TIMEOUT, 1, true},
    {"IBF stuck after the first byte", {.stuckAfterWriteBytes = 1}, EFI_TIMEOUT, 0, true},
    {"request taken, never answered", {.noResponse = true}, EFI_TIMEOUT, 0, false},
    {"answer stops after three bytes", {.stuckAfterReadBytes = 3}, EFI_TIMEOUT, 0, false},
    {"first answer byte later than the poll budget", {.responseDelayUs = 5100000}, EFI_TIMEOUT, 0, false},
};

TEST_F(KcsTransfer, EveryErrorAndAbortPathFailsCountsAndLeavesTheInterfaceUsable) {
  for (const auto &c : kErrorPaths) {
    SCOPED_TRACE(c.name);
    // The rows share one board and its counters keep rising, so each row compares differences.
    const UINT8 errorsBefore = Kcs().ErrorCount;
    const UINT32 abortsBefore = board.bmc.kcs.Aborts();
    board.bmc.kcs.ScriptNext(c.script);
    Reply r = Send(kApp, kGetDeviceId, {}, 16);
    EXPECT_EQ(r.status, c.expected);
    EXPECT_EQ(r.completionCode, 0xEE) << "no completion code from a failed transfer";
    EXPECT_EQ(Kcs().ErrorCount, errorsBefore + 1);
    EXPECT_EQ(board.bmc.kcs.Aborts() - abortsBefore, c.aborts);
    // Busy has to be released on failing paths too; if it stayed set, the next request would be
    // turned away with EFI_ACCESS_DENIED.
    EXPECT_EQ(Kcs().Busy, 0);
    // A hung BMC would fail the follow-up exchange whatever the transport did, so it is restarted
    // first.
    if (c.bmcHung) board.bmc.kcs.Recover();
    ExpectInStep(c.name);
  }
}

TEST_F(KcsTransfer, ASlowBmcInsideThePollBudgetStillAnswers) {
  // The first script is slow by several 100-microsecond polls. The second delays the answer by 4.9
  // seconds, about 49000 of the 50000 polls, just inside the budget.
  const KcsScript slow[] = {{.latencyUs = 450}, {.responseDelayUs = 4900000}};
  for (const auto &script : slow) {
    board.bmc.kcs.ScriptNext(script);
    Reply r = Send(kApp, kGetDeviceId, {}, 16);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.bytes.size(), 16u);
  }
  EXPECT_EQ(Kcs().ErrorCount, 0);
}

TEST_F(KcsTransfer, ASilentBmcEndsInATimeoutAfterThePollBudgetOfVirtualTime) {
  board.bmc.kcs.SetStandingScript({.noResponse = true});
  const UINT64 start = board.clock.NowNs();
  EXPECT_EQ(Send(kApp, kGetDeviceId, {}, 16).status, EFI_TIMEOUT);
  const UINT64 waited = board.clock.NowNs() - start;
  // 50000 polls 100 microseconds apart.
  EXPECT_GE(waited, 5 * kSecondNs);
  // The margin of a tenth of a second covers the short waits of the write phase but would expose a
  // second full wait.
  EXPECT_LT(waited, 5 * kSecondNs + kSecondNs / 10);
}

TEST_F(KcsTransfer, RepliesOfEveryLengthAreTakenOnlyWithinTheCapacity) {
  struct Case {
    const char *name;
    std::vector<UINT8> reply;
    // Capacity counts from the completion code on; NetFn and command come on top of it, so 16
    // allows 18 bytes on the wire.
    UINT32 capacity;
    EFI_STATUS expected;
    UINTN stored;
    // Whether the failure raises ErrorCount. A reply too short to hold a completion code does not;
    // one that exceeds the capacity does.
    bool counted;
  };
  std::vector<UINT8> full{0x1C, 0x01, 0x00};
  // Three leading bytes and these fifteen make 18, exactly capacity 16 plus two. The 0x99 added to
  // the copy is the 19th, the first that no longer fits.
  for (int i = 0; i < 15; i++) full.push_back(static_cast<UINT8>(0xA0 + i));
  std::vector<UINT8> oneLonger = full;
  oneLonger.push_back(0x99);
  const Case cases[] = {
      {"empty answer", {}, 16, EFI_DEVICE_ERROR, 0, false},
      {"NetFn and command only", {0x1C, 0x01}, 16, EFI_DEVICE_ERROR, 0, false},
      {"completion code alone", {0x1C, 0x01, 0x00}, 16, EFI_SUCCESS, 1, false},
      {"exactly capacity + 2", full, 16, EFI_SUCCESS, 16, false},
      {"one byte more than capacity + 2", oneLonger, 16, EFI_DEVICE_ERROR, 0, true},
      {"capacity 0 takes no answer", {0x1C, 0x01, 0x00}, 0, EFI_DEVICE_ERROR, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const UINT8 errorsBefore = Kcs().ErrorCount;
    board.bmc.kcs.ScriptNext({.reply = c.reply});
    Reply r = Send(kApp, kGetDeviceId, {}, c.capacity);
    EXPECT_EQ(r.status, c.expected);
    if (c.expected == EFI_SUCCESS) {
      // The caller gets the reply without its NetFn and command bytes.
      EXPECT_EQ(r.bytes, std::vector<UINT8>(c.reply.begin() + 2, c.reply.end()));
    }
    EXPECT_EQ(Kcs().ErrorCount - errorsBefore, c.counted ? 1 : 0);
    EXPECT_TRUE(board.RuntimeGapsIntact());
    // A transfer cut short by the capacity was aborted: the BMC is not left offering the rest.
    EXPECT_EQ(board.bmc.kcs.CurrentState(), host::kcs::State::Idle);
    ExpectInStep(c.name);
  }
}

struct CompletionCase {
  UINT8 code;
  EFI_STATUS expected;
  bool counted;
};
// Values on both sides of each boundary: 0x00 to 0x7E and 0x80 to 0xBE succeed, while 0x7F, 0xBF
// and everything listed from 0xC0 up fail. Failing and counting are separate: 0xC1 (invalid
// command) fails without counting against the interface, 0xC0 (node busy) does count.
constexpr CompletionCase kCompletionCodes[] = {
    {0x00, EFI_SUCCESS, false},      {0x01, EFI_SUCCESS, false},      {0x7E, EFI_SUCCESS, false},
    {0x7F, EFI_DEVICE_ERROR, false}, {0x80, EFI_SUCCESS, false},      {0xBE, EFI_SUCCESS, false},
    {0xBF, EFI_DEVICE_ERROR, false}, {0xC0, EFI_DEVICE_ERROR, true},  {0xC1, EFI_DEVICE_ERROR, false},
    {0xC2, EFI_DEVICE_ERROR, false}, {0xC3, EFI_DEVICE_ERROR, true},  {0xC4, EFI_DEVICE_ERROR, true},
    {0xC9, EFI_DEVICE_ERROR, true},  {0xCB, EFI_DEVICE_ERROR, false}, {0xCC, EFI_DEVICE_ERROR, false},
    {0xCE, EFI_DEVICE_ERROR, true},  {0xCF, EFI_DEVICE_ERROR, true},  {0xD5, EFI_DEVICE_ERROR, false},
    {0xFF, EFI_DEVICE_ERROR, true},
};

TEST_F(KcsTransfer, CompletionCodesDecideTheStatusAndWhichOnesCount) {
  for (const auto &c : kCompletionCodes) {
    SCOPED_TRACE(testing::Message() << "completion code 0x" << std::hex << +c.code);
    const UINT8 errorsBefore = Kcs().ErrorCount;
    // The code is set in the BMC's model, so the transfer itself completes and only the answer's
    // content decides the result.
    board.bmc.model.FailNext(kApp, kGetDeviceId, c.code);
    Reply r = Send(kApp, kGetDeviceId, {}, 16);
    EXPECT_EQ(r.status, c.expected);
    // Callers always find the completion code in byte 0, failing or not.
    EXPECT_EQ(r.bytes, std::vector<UINT8>{c.code});
    EXPECT_EQ(r.completionCode, c.code);
    EXPECT_EQ(Kcs().ErrorCount - errorsBefore, c.counted ? 1 : 0);
  }
}

TEST_F(KcsTransfer, ErrorCountStopsAt255) {
  // The first failure brings the count to 255 and the next two leave it there; a UINT8 that
  // wrapped would end at 1. The code 0xC0 is used because it is one that counts.
  Kcs().ErrorCount = 254;
  for (int i = 0; i < 3; i++) {
    board.bmc.model.FailNext(kApp, kGetDeviceId, 0xC0);
    EXPECT_EQ(Send(kApp, kGetDeviceId, {}, 16).status, EFI_DEVICE_ERROR);
  }
  EXPECT_EQ(Kcs().ErrorCount, 255);
}

TEST_F(KcsTransfer, ANotificationDuringAnExchangeIsTurnedAwayAndTheExchangeFinishes) {
  // The latency makes the transport stall in mid-exchange, which is when the onStall hook below
  // gets to run.
  board.bmc.kcs.ScriptNext({.latencyUs = 300});
  std::optional<Reply> nested;
  board.onStall = [&] {
    // The optional lets the hook send only once. It is filled after Send returns, so this relies
    // on the refused request not stalling itself, which would enter the hook again.
    if (!nested) nested = Send(kApp, 0x04, {}, 3);
  };
  Reply r = Send(kApp, kGetDeviceId, {}, 16);
  // The hook refers to a local of this test and has to be gone before that local is.
  board.onStall = nullptr;
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->status, EFI_ACCESS_DENIED);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.bytes.size(), 16u);
  EXPECT_EQ(board.bmc.kcs.Exchanges().size(), 1u) << "the turned-away request reached the registers";
  EXPECT_EQ(Kcs().Busy, 0);
}

// A BMC that answers late: the answer to a request that timed out comes ahead of the next
// request's own. It is read to its end and dropped; the wait for the right one goes on.
TEST_F(KcsTransfer, ALateAnswerIsNotTakenForTheNextRequestsAnswer) {
  board.bmc.kcs.ScriptNext({.lateAnswer = true});
  EXPECT_EQ(Send(kApp, kGetDeviceId, {}, 16).status, EFI_TIMEOUT);
  // The Device ID answer (16 bytes) is longer than the self test's capacity: still dropped whole.
  Reply selfTest = Send(kApp, 0x04, {}, 3);
  ASSERT_EQ(selfTest.status, EFI_SUCCESS);
  EXPECT_EQ(selfTest.bytes, (std::vector<UINT8>{0x00, 0x55, 0x00}));
  ASSERT_EQ(board.bmc.kcs.Exchanges().size(), 2u);
  EXPECT_EQ(board.bmc.kcs.Exchanges()[1].earlierReplies, 1u);
  // The stale Device ID reply is 2 + 16 bytes and the self-test reply 2 + 3. Leaving any byte
  // unread would put the interface out of step.
  EXPECT_EQ(board.bmc.kcs.Exchanges()[1].bytesRead, 18u + 5u) << "both replies read to their ends";
  ExpectInStep("after a late answer");
}

TEST_F(KcsTransfer, RepliesToOtherRequestsAreDroppedWithinTheirBounds) {
  const std::vector<UINT8> otherNetFn{0x1C + 4, 0x01, 0x00, 0xAA};  // NetFn 9: no request of ours
  // The NetFn fits the request but the command does not, so a match on NetFn alone would take this
  // for the answer.
  const std::vector<UINT8> otherCommand{0x1C, 0x57, 0x00, 0x00, 0x00, 0xFF};
  // With every byte 0x1C the NetFn fits, but the command byte reads 0x1C instead of 0x01, which
  // marks the reply as stale.
  const std::vector<UINT8> tooLong(4096 + 3, 0x1C);  // more than any reply may hold
  struct Case {
    const char *name;
    std::vector<std::vector<UINT8>> earlier;
    bool silentAfter;
    EFI_STATUS expected;
  };
  // Up to eight stale replies are dropped while waiting; the ninth ends the request with an error,
  // so a BMC that keeps sending them cannot hold the caller forever.
  const Case cases[] = {
      {"another NetFn", {otherNetFn}, false, EFI_SUCCESS},
      {"another command", {otherCommand}, false, EFI_SUCCESS},
      {"eight stale replies", std::vector<std::vector<UINT8>>(8, otherCommand), false, EFI_SUCCESS},
      {"nine stale replies", std::vector<std::vector<UINT8>>(9, otherCommand), false, EFI_DEVICE_ERROR},
      {"a stale reply without end", {tooLong}, false, EFI_DEVICE_ERROR},
      {"a stale reply, then silence", {otherCommand}, true, EFI_TIMEOUT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    board.bmc.kcs.ScriptNext({.noResponse = c.silentAfter, .earlierReplies = c.earlier});
    Reply r = Send(kApp, kGetDeviceId, {}, 16);
    EXPECT_EQ(r.status, c.expected);
    if (c.expected == EFI_SUCCESS) {
      ASSERT_EQ(r.bytes.size(), 16u);
      // The device ID shows that the bytes belong to this request and not to one of the dropped
      // replies.
      EXPECT_EQ(r.bytes[1], board.bmc.model.identity.deviceId);
    }
    EXPECT_TRUE(board.RuntimeGapsIntact());
    ExpectInStep(c.name);
  }
}

TEST_F(KcsTransfer, MemoryMappedRegistersCarryTheSameProtocol) {
  constexpr UINT64 kBase = 0xFE410000, kStatusOffset = 4;
  board.bus.Unmap(&board.bmc.kcs);
  board.bmc.kcs.MapMmio(board.bus, kBase, kStatusOffset);
  // The start already ran over the I/O ports, so the live record is switched by hand: access type
  // 0 selects the memory-mapped registers, with data at the base and status at base + 4.
  Kcs().AccessType = 0;
  Kcs().MmioBase = kBase;
  Kcs().MmioRegisterOffset = kStatusOffset;
  board.bus.StartRecording();
  Reply r = Send(kApp, kGetDeviceId, {}, 16);
  auto accesses = board.bus.StopRecording();
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.bytes.size(), 16u);
  ASSERT_FALSE(accesses.empty());
  for (const auto &a : accesses) {
    EXPECT_EQ(a.space, host::IoAccess::Space::Mmio);
    EXPECT_TRUE(a.address == kBase || a.address == kBase + kStatusOffset) << std::hex << a.address;
  }
}

// ---- The staging area --------------------------------------------------------------------------

TEST(KcsBuffer, TheCapabilityAnswerDecidesTheBufferSize) {
  struct Case {
    const char *name;
    std::optional<std::vector<UINT8>> answer;  // completion code first; nothing: the model's own
    UINT8 maxMessage;
    UINT32 expected;
  };
  // The large buffer needs completion code 0x00, an answer long enough to hold the input maximum,
  // and a maximum that is large enough: 0xFF is, 0x40 is not. The 0x80 row matters because the
  // transport reports that code as EFI_SUCCESS, so the status alone does not settle it.
  const Case cases[] = {
      {"input maximum 0xFF", std::nullopt, 0xFF, 4096},
      {"input maximum 0x40", std::nullopt, 0x40, 255},
      {"invalid command", std::vector<UINT8>{0xC1}, 0xFF, 255},
      {"success but too short to say", std::vector<UINT8>{0x00, 0x00, 0x00}, 0xFF, 255},
      {"completion code 0x80 with 0xFF", std::vector<UINT8>{0x80, 0x00, 0x00, 0xFF}, 0xFF, 255},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The size is decided during the start, so each row needs a fresh board and instance.
    TransportBoard board;
    board.bmc.model.kcsInputMaxMessage = c.maxMessage;
    if (c.answer) board.bmc.model.Handle(0x06, 0x57, [&](const host::BmcExchange &) { return c.answer; });
    ipmi::IpmiTransportInstance instance{};
    instance.SelectedInterface = kIpmiInterfaceKcs;
    ASSERT_EQ(ipmi::TransportStart(instance), EFI_SUCCESS);
    ASSERT_NE(instance.KcsRecord, nullptr);
    EXPECT_EQ(instance.KcsRecord->BufferSize, c.expected);
    // BufferSize counts message bytes only; the allocation also has to hold the wire header.
    EXPECT_GE(board.RuntimePoolSize(instance.KcsRecord->Buffer), c.expected + ipmi::kKcsWireHeader);
    // The two pools are the record and its current buffer. A third would be the small buffer that
    // the large one replaced.
    EXPECT_EQ(board.LiveRuntimePools(), 2u) << "a replaced buffer was not freed";
  }
}

class KcsSmallBuffer : public TransportTest {
 protected:
  void SetUp() override {
    // The maximum has to be set before Start, which asks for it and sizes the buffer.
    board.bmc.model.kcsInputMaxMessage = 0x40;
    Start();
    ASSERT_EQ(Kcs().BufferSize, 255u);
  }
};

TEST_F(KcsSmallBuffer, AFullRequestAndAFullAnswerFitTheStagingArea) {
  std::vector<UINT8> data(255);
  for (UINTN i = 0; i < data.size(); i++) data[i] = static_cast<UINT8>(i);
  board.bmc.model.Handle(kOem, 0x55, [](const host::BmcExchange &e) {
    std::vector<UINT8> answer(255, 0x5A);
    // Byte 0 reports whether all 255 data bytes arrived, so the completion code checks the request
    // as well as the answer.
    answer[0] = e.data.size() == 255 ? 0x00 : 0xCC;
    return std::optional(answer);
  });
  Reply r = Send(kOem, 0x55, data, 255, kIpmiInterfaceKcs);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.bytes.size(), 255u);
  EXPECT_EQ(r.bytes[0], 0x00);
  EXPECT_TRUE(board.RuntimeGapsIntact()) << "the staging area overflowed";
}

TEST_F(KcsSmallBuffer, ARequestOrCapacityAbove255IsRefusedBeforeTheWire) {
  EXPECT_EQ(Send(kOem, 0x55, std::vector<UINT8>(300, 1), 16, kIpmiInterfaceKcs).status, EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Send(kOem, 0x55, {}, 300, kIpmiInterfaceKcs).status, EFI_BAD_BUFFER_SIZE);
  // Both refusals come before anything is sent; a request cut off halfway would leave the BMC
  // waiting for the rest.
  EXPECT_TRUE(board.bmc.kcs.Exchanges().empty());
  EXPECT_EQ(Kcs().Busy, 0);
}

class KcsLargeBuffer : public TransportTest {
 protected:
  void SetUp() override {
    Start();
    ASSERT_EQ(Kcs().BufferSize, 4096u);
    board.bmc.model.Handle(kOem, 0x56, [](const host::BmcExchange &e) {
      // The first data byte sets the answer's length in hundreds: 45 gives 4500 bytes and 40 gives
      // 4000. Zero or no data gives the completion code alone.
      std::vector<UINT8> answer(e.data.empty() || e.data[0] == 0 ? 1 : e.data[0] * 100u, 0x33);
      answer[0] = 0x00;
      return std::optional(answer);
    });
  }
};

TEST_F(KcsLargeBuffer, A300ByteRequestGoesThrough) {
  std::vector<UINT8> data(300, 0x11);
  // Zero asks for a one-byte answer; the fill value 0x11 would ask for 1700 bytes and overrun the
  // capacity of 16.
  data[0] = 0;
  Reply r = Send(kOem, 0x56, data, 16, kIpmiInterfaceKcs);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  ASSERT_EQ(board.bmc.model.Log().size(), 1u);
  EXPECT_EQ(board.bmc.model.Log()[0].data.size(), 300u);
}

TEST_F(KcsLargeBuffer, TheBufferGrowsForALargerAnswerNewBeforeOld) {
  UINT8 *old = Kcs().Buffer;
  // The capacity of 5000 decides the growth, not the 4500 bytes that come back, because the
  // answer's length is unknown when the request is sent.
  Reply r = Send(kOem, 0x56, {45}, 5000, kIpmiInterfaceKcs);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.bytes.size(), 4500u);
  EXPECT_EQ(Kcs().BufferSize, 5000u);
  // The address must differ, because the old buffer is still allocated while the new one is being
  // made.
  EXPECT_NE(Kcs().Buffer, old);
  EXPECT_FALSE(board.IsRuntimePool(old)) << "the old buffer was not freed";
  EXPECT_TRUE(board.RuntimeGapsIntact());
}

TEST_F(KcsLargeBuffer, AGrowthWithoutPoolKeepsTheOldBuffer) {
  UINT8 *old = Kcs().Buffer;
  // From the very first allocation on, every request for pool fails, so the growth cannot get its
  // new buffer.
  board.FailAllocationsFrom(0);
  EXPECT_EQ(Send(kOem, 0x56, {45}, 5000, kIpmiInterfaceKcs).status, EFI_OUT_OF_RESOURCES);
  board.StopFailingAllocations();
  EXPECT_EQ(Kcs().Buffer, old);
  EXPECT_EQ(Kcs().BufferSize, 4096u);
  EXPECT_TRUE(board.IsRuntimePool(old));
  EXPECT_EQ(Kcs().Busy, 0);
  // An answer of 4000 bytes still fits the old buffer, which shows that the failed growth left it
  // usable.
  EXPECT_EQ(Send(kOem, 0x56, {40}, 4096, kIpmiInterfaceKcs).status, EFI_SUCCESS);
}

TEST_F(KcsLargeBuffer, TheBufferNeverGrowsAfterExitBootServices) {
  board.ExitBootServices();
  // The status is EFI_BAD_BUFFER_SIZE and not EFI_OUT_OF_RESOURCES: boot services are gone, so no
  // allocation is even tried.
  EXPECT_EQ(Send(kOem, 0x56, {45}, 5000, kIpmiInterfaceKcs).status, EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Kcs().BufferSize, 4096u);
  EXPECT_EQ(board.BootServiceCallsAtRuntime(), 0u);
  EXPECT_EQ(Send(kOem, 0x56, {40}, 4096, kIpmiInterfaceKcs).status, EFI_SUCCESS);
}

}  // namespace
}  // namespace ipmi_test
