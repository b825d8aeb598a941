// The send routines board drivers link: locating the transport, retries with their stalls, and
// the wait for a boot-options set to complete.
#include <gtest/gtest.h>

#include "ipmi/tests/transport_fixture.h"

namespace ipmi_test {
namespace {

constexpr UINT8 kApp = 0x06, kChassis = 0x00, kOem = 0x30;
constexpr UINT8 kGetDeviceId = 0x01, kGetBootOptions = 0x09;

class BmcSend : public TransportTest {
 protected:
  // The driver as it starts; what its start-up asked the BMC is left out of the log.
  void Install() {
    ASSERT_EQ(ipmi::IpmiTransportEntry(nullptr, &board.st), EFI_SUCCESS);
    board.bmc.model.ClearLog();
  }
  EfiDxeIpmiTransport *Installed() { return static_cast<EfiDxeIpmiTransport *>(board.Protocol(kEfiDxeIpmiTransportGuid)); }
};

// Nothing is installed, so the lookup fails; it must leave the cached pointer null for a later
// call to try again.
TEST_F(BmcSend, WithoutTransportTheCallIsNotReady) {
  UINT8 response[16];
  UINT8 size = sizeof(response);
  EXPECT_EQ(ipmi::SendBmcCommand(kApp, kGetDeviceId, nullptr, 0, response, &size), EFI_NOT_READY);
  EXPECT_EQ(ipmi::LocateIpmiTransport(), EFI_NOT_FOUND);
  EXPECT_EQ(ipmi::SendState().transport, nullptr);
}

TEST_F(BmcSend, TheTransportIsLocatedOnFirstUseAndRequestsGoOnLunZero) {
  Install();
  UINT8 response[16];
  UINT8 size = sizeof(response);
  ASSERT_EQ(ipmi::SendBmcCommand(kApp, kGetDeviceId, nullptr, 0, response, &size), EFI_SUCCESS);
  // The full device ID answer is 16 bytes, completion code included, and just fills the buffer.
  EXPECT_EQ(size, 16);
  EXPECT_EQ(ipmi::SendState().transport, Installed());
  ASSERT_EQ(board.bmc.model.Sent(kApp, kGetDeviceId).size(), 1u);
  EXPECT_EQ(board.bmc.model.Sent(kApp, kGetDeviceId)[0].lun, 0);
}

// The watch is set before the driver starts. The null check in between shows that the pointer
// comes from the installation, not from the call that set the watch.
TEST_F(BmcSend, TheWatchFindsATransportInstalledLater) {
  ASSERT_EQ(ipmi::WatchForIpmiTransport(), EFI_SUCCESS);
  EXPECT_EQ(ipmi::SendState().transport, nullptr);
  Install();
  EXPECT_EQ(ipmi::SendState().transport, Installed());
}

TEST_F(BmcSend, RetriesSixTimesWithAStallAfterEveryFailure) {
  Install();
  // 0xC0 is a completion code that the transport turns into EFI_DEVICE_ERROR, so every attempt
  // fails and the retry loop runs to its end.
  board.bmc.model.answerAll = 0xC0;
  UINT8 response[4];
  UINT8 size = sizeof(response);
  const UINT64 start = board.clock.NowNs();
  EXPECT_EQ(ipmi::SendBmcCommandRetry(kOem, 0x97, nullptr, 0, response, &size, 10000), EFI_DEVICE_ERROR);
  EXPECT_EQ(board.bmc.model.Sent(kOem, 0x97).size(), 6u);
  // Six 10 ms stalls, the last failure's included, and the few polls the exchanges took.
  const UINT64 waited = board.clock.NowNs() - start;
  EXPECT_GE(waited, 60'000'000u);
  // The stall argument is in microseconds and the clock in nanoseconds: 6 x 10,000 us is
  // 60,000,000 ns. The upper bound leaves 1 ms for polling, so a seventh stall would fail the
  // test.
  EXPECT_LT(waited, 61'000'000u);
  EXPECT_EQ(response[0], 0xC0);
  EXPECT_EQ(size, 1);
}

// A failed exchange sets the size to 1. The retry loop therefore has to restore the caller's
// capacity before each attempt, or the third one, which succeeds, could not return 16 bytes.
TEST_F(BmcSend, AFailedAttemptLeavesTheNextItsWholeCapacity) {
  Install();
  board.bmc.model.FailNext(kApp, kGetDeviceId, 0xC0, 2);
  UINT8 response[16];
  UINT8 size = sizeof(response);
  const UINT64 start = board.clock.NowNs();
  ASSERT_EQ(ipmi::SendBmcCommandRetry(kApp, kGetDeviceId, nullptr, 0, response, &size, 0), EFI_SUCCESS);
  EXPECT_EQ(size, 16) << "the retry got only the one byte the error answer left";
  EXPECT_EQ(board.bmc.model.Sent(kApp, kGetDeviceId).size(), 3u);
  EXPECT_LT(board.clock.NowNs() - start, 1'000'000u) << "a zero stall waits";
}

TEST_F(BmcSend, WithoutTransportEveryAttemptStillStalls) {
  UINT8 response[4];
  UINT8 size = sizeof(response);
  const UINT64 start = board.clock.NowNs();
  EXPECT_EQ(ipmi::SendBmcCommandRetry(kOem, 0x70, nullptr, 0, response, &size, 10000), EFI_NOT_READY);
  // The time can be compared exactly because no exchange takes place: it is six stalls and no
  // polling.
  EXPECT_EQ(board.clock.NowNs() - start, 60'000'000u);
}

TEST_F(BmcSend, WaitsWhileBootOptionsAreBeingSet) {
  Install();
  struct Case {
    const char *name;
    UINT32 inProgressReads;
    std::optional<UINT8> failWith;
    EFI_STATUS expected;
    // Number of requests expected: three in-progress answers and the final one make 4, and a set
    // that never completes is given up after 11. An error completion ends the wait after a single
    // request.
    UINTN asked;
  };
  const Case cases[] = {
      {"complete at once", 0, std::nullopt, EFI_SUCCESS, 1},
      {"in progress three times", 3, std::nullopt, EFI_SUCCESS, 4},
      {"in progress for good", 100, std::nullopt, EFI_TIMEOUT, 11},
      {"BMC busy", 0, 0xC0, EFI_DEVICE_ERROR, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the in-progress count are set anew for each case, so the counts below belong to
    // this case alone.
    board.bmc.model.ClearLog();
    board.bmc.model.setInProgressReads = c.inProgressReads;
    if (c.failWith) board.bmc.model.FailNext(kChassis, kGetBootOptions, *c.failWith);
    const UINT64 start = board.clock.NowNs();
    EXPECT_EQ(ipmi::WaitBootOptionsSetComplete(Installed()), c.expected);
    auto sent = board.bmc.model.Sent(kChassis, kGetBootOptions);
    ASSERT_EQ(sent.size(), c.asked);
    // The first byte selects parameter 0, set in progress; the set and block selectors are zero.
    EXPECT_EQ(sent[0].data, (std::vector<UINT8>{0x00, 0x00, 0x00}));
    if (c.failWith == std::nullopt) {
      // At least 1 ms must pass between two requests, so 4 requests take 3 ms or more and 11 take
      // 10 ms or more. A single request has no lower bound.
      EXPECT_GE(board.clock.NowNs() - start, (c.asked - 1) * 1'000'000u);
    }
  }
  EXPECT_EQ(ipmi::WaitBootOptionsSetComplete(nullptr), EFI_NOT_READY);
}

TEST_F(BmcSend, ABmcWithoutTheSetInProgressParameterIsNotHoldingASet) {
  Install();
  // Without parameter 0 the model answers 0x80. IsErrorCompletion does not cover that code, so the
  // transport reports success with one byte, and the wait itself has to read it as no set in
  // progress.
  board.bmc.model.bootParameters.erase(0);
  EXPECT_EQ(ipmi::WaitBootOptionsSetComplete(Installed()), EFI_SUCCESS);
  EXPECT_EQ(board.bmc.model.Sent(kChassis, kGetBootOptions)[0].response, std::vector<UINT8>{0x80});
}

TEST_F(BmcSend, AtRunTimeThePointerFoundAtBootIsConvertedAndUsed) {
  Install();
  ASSERT_EQ(ipmi::LocateIpmiTransport(), EFI_SUCCESS);
  // Kept from before the address map changes, because the cached pointer is rewritten in place;
  // the check below expects it to have moved by exactly the map's offset.
  EfiDxeIpmiTransport *boot = ipmi::SendState().transport;
  board.ExitBootServices();
  board.SetVirtualAddressMap();
  EXPECT_EQ(reinterpret_cast<UINT64>(ipmi::SendState().transport), reinterpret_cast<UINT64>(boot) + board.VirtualDelta());
  UINT8 response[16];
  UINT8 size = sizeof(response);
  EXPECT_EQ(ipmi::SendBmcCommand(kApp, kGetDeviceId, nullptr, 0, response, &size), EFI_SUCCESS);
  // The send at run time has to use the cached pointer, since locating the protocol again would be
  // a boot service call and would raise this count.
  EXPECT_EQ(board.BootServiceCallsAtRuntime(), 0u);
}

}  // namespace
}  // namespace ipmi_test
