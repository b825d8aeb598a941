// IpmiTransportRt's start: ServerSetup, the BMC's self test and identity with their codes and log,
// QelIpmiInfo, and a CMOS-clear request the BMC holds in its boot flags.
#include <gtest/gtest.h>

#include "host/testing/reset_matchers.h"
#include "ipmi/tests/startup_fixture.h"
#include "uefi/protocol/pcd.h"

namespace ipmi_test {
namespace {

constexpr UINT8 kApp = 0x06, kChassis = 0x00;
constexpr UINT8 kGetDeviceId = 0x01, kGetSelfTest = 0x04, kSetBootOptions = 0x08, kGetBootOptions = 0x09;

// ---- ServerSetup ----------------------------------------------------------------------------

std::vector<UINT8> ServerSetup(UINTN size, UINT8 support, UINT8 type) {
  // Bytes beyond the size are left out rather than padded: size 23 ends at index 22, so it carries
  // the support byte but no interface type.
  std::vector<UINT8> v(size, 0);
  if (size > 0) v[0] = support;
  if (size > 23) v[23] = type;
  return v;
}

TEST_F(StartupTest, ServerSetupDecidesWhetherAndHowTheFirmwareTalksToTheBmc) {
  struct Case {
    const char *what;
    std::optional<std::vector<UINT8>> variable;
    EFI_STATUS expected;
    bool installed;  // the log and the transport
    // The expected interface type PCD, compared only when Start succeeds, so the value in the row
    // for support off is not checked.
    UINT8 pcd;
  };
  // Support off makes Start return EFI_UNSUPPORTED, while an interface type other than 1 still
  // succeeds but installs nothing. The 600-byte row shows that a variable of excess size is
  // ignored whole: its support 0 and type 3 would otherwise give another result than the absent
  // variable's KCS default.
  const Case kCases[] = {
      {"absent: on, KCS", std::nullopt, EFI_SUCCESS, true, 1},
      {"on, KCS", ServerSetup(572, 1, 1), EFI_SUCCESS, true, 1},
      {"any byte but 0 is on", ServerSetup(572, 0x5A, 1), EFI_SUCCESS, true, 1},
      {"off", ServerSetup(572, 0, 1), EFI_UNSUPPORTED, false, 1},
      {"BT has no back-end", ServerSetup(572, 1, 3), EFI_SUCCESS, false, 3},
      {"SSIF has no back-end", ServerSetup(572, 1, 4), EFI_SUCCESS, false, 4},
      {"type 9 is none", ServerSetup(572, 1, 9), EFI_SUCCESS, false, 9},
      // A variable too short to hold byte 23 says nothing of the interface: read as none at all.
      {"23 bytes with support off", ServerSetup(23, 0, 0), EFI_SUCCESS, true, 1},
      {"24 bytes: both bytes there", ServerSetup(24, 1, 3), EFI_SUCCESS, false, 3},
      {"larger than the page", ServerSetup(600, 0, 3), EFI_SUCCESS, true, 1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Boot();
    if (c.variable) SetVariable(u"ServerSetup", kServerSetupGuid, *c.variable);
    EXPECT_EQ(Start(), c.expected);
    EXPECT_EQ(Transport() != nullptr, c.installed);
    EXPECT_EQ(Log() != nullptr, c.installed);
    auto *pcd = Protocol<PCD_PROTOCOL>(kPcdProtocolGuid);
    ASSERT_NE(pcd, nullptr);
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(pcd->Get8(kPcdIpmiInterfaceType), c.pcd);
    }
    if (!c.installed) {
      EXPECT_TRUE(Sent(kApp, kGetSelfTest).empty()) << "nothing asked of a BMC the firmware does not talk to";
    }
  }
}

// ---- The self test --------------------------------------------------------------------------

struct SelfTestCase {
  const char *what;
  std::function<void(host::BmcModel &)> bmc;
  UINT32 state;
  std::vector<UINT32> codes;
  bool identity;
  // Get Self Test requests the BMC should receive: 1 when the first answer is accepted, 5 when no
  // attempt gives a usable one.
  UINTN attempts;
};

std::vector<UINT8> Code(UINT8 code) { return {code}; }

TEST_F(StartupTest, TheSelfTestAnswerBecomesAStateCodesAndALog) {
  const auto answer = [](std::vector<UINT8> reply) {
    // The reply is captured by value because the handler stays in the BMC model after this lambda
    // has returned. It answers every attempt alike, unlike FailNext, which spoils a single one and
    // so gives the busy-once row its 2 attempts.
    return [reply](host::BmcModel &m) { m.Handle(kApp, kGetSelfTest, [reply](const host::BmcExchange &) { return reply; }); };
  };
  // For result 0x57 each set detail bit n gives code 0x2100A - n, lowest bit first, and 0x21001
  // closes the list. Detail 0x81 has bits 0 and 7, so 0x2100A, 0x21003, 0x21001; 0xFF gives all
  // eight from 0x2100A down to 0x21003 before it. Hard failure ends with 0x21000, which silence
  // precedes with 0x21002.
  const SelfTestCase kCases[] = {
      {"no error", answer({0x00, 0x55, 0x00}), kBmcStatusOk, {}, true, 1},
      {"not implemented", answer({0x00, 0x56, 0x00}), kBmcStatusOk, {}, true, 1},
      {"reserved 0xFF", answer({0x00, 0xFF, 0x00}), kBmcStatusOk, {}, true, 1},
      {"corrupted, detail 0x81", answer({0x00, 0x57, 0x81}), kBmcStatusSoftFail, {0x2100A, 0x21003, 0x21001}, true, 1},
      {"corrupted, every detail bit", answer({0x00, 0x57, 0xFF}), kBmcStatusSoftFail,
       {0x2100A, 0x21009, 0x21008, 0x21007, 0x21006, 0x21005, 0x21004, 0x21003, 0x21001}, true, 1},
      {"fatal 0x58", answer({0x00, 0x58, 0x00}), kBmcStatusHardFail, {0x21000}, false, 1},
      {"below 0x55", answer({0x00, 0x01, 0x00}), kBmcStatusHardFail, {0x21000}, false, 1},
      // A BMC without the command has no self test to report.
      {"invalid command", answer({0xC1}), kBmcStatusOk, {}, true, 1},
      {"always busy", answer({0xC0}), kBmcStatusHardFail, {0x21000}, false, 5},
      {"busy once", [](host::BmcModel &m) { m.FailNext(kApp, kGetSelfTest, 0xC0); }, kBmcStatusOk, {}, true, 2},
      // A command-specific code is handed back as success: it is still no self-test result.
      {"command-specific code", answer({0x80, 0x55, 0x00}), kBmcStatusHardFail, {0x21000}, false, 5},
      // The bytes after a short answer are not the BMC's: read, they were the last request's.
      {"short answer", answer({0x00, 0x55}), kBmcStatusHardFail, {0x21000}, false, 5},
      {"silent", [](host::BmcModel &m) { m.Handle(kApp, kGetSelfTest, [](const host::BmcExchange &) { return std::nullopt; }); },
       kBmcStatusHardFail, {0x21002, 0x21000}, false, 5},
      {"update in progress", [](host::BmcModel &m) { m.identity.firmwareMajor |= 0x80; }, kBmcStatusUpdateInProgress, {0x2100B}, true, 1},
      {"soft fail and an update", [](host::BmcModel &m) {
         // Bit 1 gives 0x21009. The update, seen in the top bit of the firmware major revision,
         // comes later, so its 0x2100B follows the self test's codes and its state replaces soft
         // fail.
         m.selfTest = {0x57, 0x02};
         m.identity.firmwareMajor |= 0x80;
       }, kBmcStatusUpdateInProgress, {0x21009, 0x21001, 0x2100B}, true, 1},
  };
  for (const SelfTestCase &c : kCases) {
    SCOPED_TRACE(c.what);
    // Handlers and identity changes live in the BMC model, so each case needs a new board. The
    // case's setup runs after Boot, which makes that board, and before Start, which talks to it.
    Fresh();
    Boot();
    c.bmc(Bmc());
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EXPECT_EQ(Sent(kApp, kGetSelfTest).size(), c.attempts);
    const BmcSelfTestRecord *log = Log();
    ASSERT_NE(log, nullptr) << "the log is there whatever the BMC said";
    EXPECT_EQ(log->BmcState, c.state);
    EXPECT_EQ(std::vector<UINT32>(log->Codes, log->Codes + log->Count), c.codes);
    EXPECT_EQ(ReportedValues(), c.codes) << "reported in the log's order";
    for (const StatusReport &r : Reports()) {
      EXPECT_EQ(r.type, 0x40000002u);
      EXPECT_EQ(r.instance, 0u);
      EXPECT_EQ(r.caller, kIpmiStartupCallerGuid);
      EXPECT_FALSE(r.data);
    }
    EXPECT_EQ(log->DeviceIdValid, c.identity ? 1 : 0);
    if (c.identity) {
      // Built from the model after the case changed it, so in the update rows the major revision's
      // top bit is expected in the raw response too.
      const std::vector<UINT8> id = DeviceIdBytes(Bmc().identity);
      EXPECT_EQ(std::vector<UINT8>(log->DeviceIdResponse, log->DeviceIdResponse + 16), id);
    }
    // A BMC in hard failure is offered to no one, and nothing more is asked of it.
    EXPECT_EQ(Transport() != nullptr, c.state != kBmcStatusHardFail);
    EXPECT_EQ(Protocol(kQelIpmiInfoGuid) != nullptr, c.state != kBmcStatusHardFail);
    if (c.state == kBmcStatusHardFail) {
      EXPECT_TRUE(Sent(kApp, kGetDeviceId).empty());
    }
  }
}

TEST_F(StartupTest, AnIdentityThatCannotBeReadIsNone) {
  struct Case {
    const char *what;
    std::optional<std::vector<UINT8>> answer;
  };
  // A usable answer is 16 bytes long and starts with code 0x00. The third row has the full length
  // and fails by its code alone; the second has a good code and fails by its length.
  const Case kCases[] = {
      {"busy", Code(0xC0)},
      {"eight bytes", std::vector<UINT8>{0x00, 0x20, 0x01, 0x02, 0x15, 0x02, 0xBF, 0x2A}},
      {"a command-specific code", std::vector<UINT8>(16, 0x81)},
      {"silent", std::nullopt},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Boot();
    const auto answer = c.answer;
    Bmc().Handle(kApp, kGetDeviceId, [answer](const host::BmcExchange &) { return answer; });
    ASSERT_EQ(Start(), EFI_SUCCESS);
    const BmcSelfTestRecord *log = Log();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->DeviceIdValid, 0);
    EXPECT_EQ(std::vector<UINT8>(log->DeviceIdResponse, log->DeviceIdResponse + 16), std::vector<UINT8>(16, 0)) << "no stale bytes kept";
    // A missing identity is not a BMC failure: the state stays OK and the transport is still
    // installed.
    EXPECT_EQ(log->BmcState, kBmcStatusOk);
    EXPECT_NE(Transport(), nullptr);
  }
}

TEST_F(StartupTest, WithoutAStatusCodeRouterTheCodesAreStillLogged) {
  statusCodeRouter = false;
  Boot();
  Bmc().selfTest = {0x57, 0x01};
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_NE(Log(), nullptr);
  EXPECT_EQ(std::vector<UINT32>(Log()->Codes, Log()->Codes + Log()->Count), (std::vector<UINT32>{0x2100A, 0x21001}));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(StartupTest, ABmcAnsweringLateDoesNotHandItsOldAnswerToTheSelfTest) {
  // The capability check times out; its answer comes only with the next request. Taken as the
  // self test's, its bytes (00 00 00 FF) would read as a fatal result.
  Boot();
  // ScriptNext affects one exchange, so it must be queued after Boot and right before Start to hit
  // the driver's first request.
  Platform().Bmc().kcs.ScriptNext({.lateAnswer = true});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_NE(Log(), nullptr);
  EXPECT_EQ(Log()->BmcState, kBmcStatusOk);
  EXPECT_EQ(Log()->Count, 0u);
  EXPECT_NE(Transport(), nullptr);
  EXPECT_EQ(Sent(kApp, kGetSelfTest).size(), 1u);
}

// ---- QelIpmiInfo ----------------------------------------------------------------------------

TEST_F(StartupTest, GetBmcInfoGivesTheIdentityTheStartUpRead) {
  Boot();
  // Revision 0x93 has bits set above the low nibble, so the check below can tell a masked value,
  // 0x93 & 0x0F = 0x03, from a raw one.
  Bmc().identity = {.deviceId = 0x21, .deviceRevision = 0x93, .firmwareMajor = 0x03, .firmwareMinor = 0x45, .ipmiVersion = 0x51};
  ASSERT_EQ(Start(), EFI_SUCCESS);
  auto *info = Protocol<QelIpmiInfo>(kQelIpmiInfoGuid);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Revision, 0u);
  EXPECT_EQ(info->GetBmcInfo(nullptr), EFI_INVALID_PARAMETER);
  BmcInfo bmc{};
  ASSERT_EQ(info->GetBmcInfo(&bmc), EFI_SUCCESS);
  EXPECT_EQ(bmc.DeviceId, 0x21);
  EXPECT_EQ(bmc.DeviceRevision, 0x03) << "the low four bits";
  EXPECT_EQ(bmc.FirmwareMajor, 0x03);
  EXPECT_EQ(bmc.FirmwareMinor, 0x45);
  EXPECT_EQ(bmc.IpmiVersion, 0x51);
  EXPECT_EQ(bmc.InterfaceType, 1);
  EXPECT_EQ(bmc.BmcState, kBmcStatusOk);
  int dummy = 0;
  EXPECT_EQ(info->Reserved2(&dummy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(info->Reserved3(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(StartupTest, GetBmcInfoWithoutAnIdentityLeavesTheCallersBytes) {
  Boot();
  // One busy answer is enough to leave the start-up without an identity; the BMC still works, so
  // QelIpmiInfo is installed all the same.
  Bmc().FailNext(kApp, kGetDeviceId, 0xC0);
  Bmc().selfTest = {0x57, 0x00};
  ASSERT_EQ(Start(), EFI_SUCCESS);
  auto *info = Protocol<QelIpmiInfo>(kQelIpmiInfoGuid);
  ASSERT_NE(info, nullptr);
  // The 0xEE filler shows which fields GetBmcInfo writes: without an identity the five fields
  // taken from it keep the filler, while the interface type and BMC state are filled in.
  BmcInfo bmc{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEEEEEEEE};
  ASSERT_EQ(info->GetBmcInfo(&bmc), EFI_SUCCESS);
  EXPECT_EQ(bmc.DeviceId, 0xEE);
  EXPECT_EQ(bmc.DeviceRevision, 0xEE);
  EXPECT_EQ(bmc.FirmwareMajor, 0xEE);
  EXPECT_EQ(bmc.FirmwareMinor, 0xEE);
  EXPECT_EQ(bmc.IpmiVersion, 0xEE);
  EXPECT_EQ(bmc.InterfaceType, 1);
  EXPECT_EQ(bmc.BmcState, kBmcStatusSoftFail);
}

// ---- CMOS-clear requests --------------------------------------------------------------------

constexpr UINT8 kValid = 0x80, kClearCmos = 0x80;

struct CmosCase {
  const char *what;
  std::function<void(host::BmcModel &)> bmc;
  bool reset;
};

TEST_F(StartupTest, ACmosClearRequestIsClearedInTheBmcBeforeTheResetComes) {
  Boot();
  // The second flag byte is 0x80 | 0x04 = 0x84. Clearing just the request leaves 0x04, so the
  // check of the set below can see that the neighbouring bit and the later bytes survive.
  Bmc().bootParameters[5] = {kValid, kClearCmos | 0x04, 0x11, 0x22, 0x33};
  board->Cmos().bank0[0x40] = 0x5A;  // a setting the clear takes away
  EXPECT_RESET_AND(Start(), EXPECT_EQ(reset.type, EfiResetWarm));
  // The reset came only after the BMC had forgotten the request (and kept the other flags).
  const auto sets = Sent(kChassis, kSetBootOptions);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].data, (std::vector<UINT8>{0x05, kValid, 0x04, 0x11, 0x22, 0x33}));
  EXPECT_EQ(Bmc().bootParameters[5], (std::vector<UINT8>{kValid, 0x04, 0x11, 0x22, 0x33}));
  EXPECT_EQ(Variable(u"IpmiCmosClear", kIpmiCmosClearGuid), std::vector<UINT8>{1});
  // The board's reset acted on it.
  EXPECT_EQ(board->CmosClears(), 1u);
  EXPECT_EQ(board->Cmos().bank0[0x40], 0);

  // The next start finds the request gone: no second reset, and the variable is deleted.
  Boot();
  // No Fresh in between: the same board boots again, with the flags as the first start left them
  // in the BMC.
  EXPECT_NO_RESET(EXPECT_EQ(Start(), EFI_SUCCESS));
  EXPECT_EQ(Variable(u"IpmiCmosClear", kIpmiCmosClearGuid), std::nullopt);
  EXPECT_TRUE(Sent(kChassis, kSetBootOptions).empty());
  EXPECT_EQ(board->CmosClears(), 1u);
  EXPECT_NE(Transport(), nullptr);
}

TEST_F(StartupTest, ACmosClearRequestThatCannotBeClearedInTheBmcResetsNothing) {
  const auto getFlags = [](std::vector<UINT8> reply) {
    return [reply](host::BmcModel &m) {
      m.Handle(kChassis, kGetBootOptions, [reply](const host::BmcExchange &e) -> std::optional<std::vector<UINT8>> {
        // Only the boot flags, parameter 5, get the case's reply; other parameters get a success
        // answer with a zero in it, so the rows test the flags read alone.
        if (!e.data.empty() && e.data[0] == 5) return reply;
        return std::vector<UINT8>{0x00, 0x01, 0x00, 0x00};
      });
    };
  };
  // A whole flags answer has 8 bytes: completion code, version, parameter number, then five flag
  // bytes. The short row stops after 5, and the next names parameter 4 instead of 5, though both
  // carry the valid and clear bits.
  const CmosCase kCases[] = {
      {"no request", [](host::BmcModel &) {}, false},
      {"clear CMOS without the valid bit", [](host::BmcModel &m) { m.bootParameters[5] = {0x00, kClearCmos, 0, 0, 0}; }, false},
      {"valid without clear CMOS", [](host::BmcModel &m) { m.bootParameters[5] = {kValid, 0x04, 0, 0, 0}; }, false},
      {"a set that stays in progress", [](host::BmcModel &m) {
         m.bootParameters[5] = {kValid, kClearCmos, 0, 0, 0};
         m.setInProgressReads = 1000;
       }, false},
      {"the clear refused", [](host::BmcModel &m) {
         m.bootParameters[5] = {kValid, kClearCmos, 0, 0, 0};
         m.FailNext(kChassis, kSetBootOptions, 0xD5);
       }, false},
      {"the clear answered with a command-specific code", [](host::BmcModel &m) {
         m.bootParameters[5] = {kValid, kClearCmos, 0, 0, 0};
         // The send path hands command-specific codes back as success, so the driver has to look
         // at the code itself before it may reset.
         m.Handle(kChassis, kSetBootOptions, [](const host::BmcExchange &) { return std::vector<UINT8>{0x81}; });
       }, false},
      // Boot flags the firmware cannot read whole say nothing.
      {"flags cut short", getFlags({0x00, 0x01, 0x05, kValid, kClearCmos}), false},
      {"flags of another parameter", getFlags({0x00, 0x01, 0x04, kValid, kClearCmos, 0, 0, 0}), false},
      {"flags with an error", getFlags({0xC0}), false},
  };
  for (const CmosCase &c : kCases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Boot();
    c.bmc(Bmc());
    EXPECT_NO_RESET(EXPECT_EQ(Start(), EFI_SUCCESS));
    // A variable left behind here would have the board clear CMOS at a later reset.
    EXPECT_EQ(Variable(u"IpmiCmosClear", kIpmiCmosClearGuid), std::nullopt);
    EXPECT_EQ(board->CmosClears(), 0u);
    EXPECT_NE(Transport(), nullptr) << "the start-up goes on";
  }
}

TEST_F(StartupTest, ASilentBmcLeavesTheLastStartsCmosClearAlone) {
  Boot();
  SetVariable(u"IpmiCmosClear", kIpmiCmosClearGuid, {1});
  Bmc().answerAll.reset();
  // Stands for every exchange, unlike ScriptNext, so all self-test attempts go unanswered and the
  // state ends as hard failure.
  Platform().Bmc().kcs.SetStandingScript({.noResponse = true});
  EXPECT_NO_RESET(EXPECT_EQ(Start(), EFI_SUCCESS));
  EXPECT_EQ(Transport(), nullptr);
  // A start that reaches the boot flags and finds no request deletes this variable, so its
  // survival shows that step was not reached.
  EXPECT_EQ(Variable(u"IpmiCmosClear", kIpmiCmosClearGuid), std::vector<UINT8>{1}) << "hard failure: nothing after the log is done";
}

}  // namespace
}  // namespace ipmi_test
