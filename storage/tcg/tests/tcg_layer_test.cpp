// The method layer against the TPer model over the direct transport: polling, the send limit,
// sessions, replies that must be refused, Level 0, and the TryLimit rule.
#include <algorithm>
#include <cstring>

#include "storage/tcg/tests/fixture.h"

namespace storage::testing {
namespace {

using host::SscKind;
using host::TperConfig;

// Sets the kind and the MSID and leaves the other TperConfig fields at their defaults. The MSID is
// a parameter so that a test can give the drive one longer than the layer accepts.
TperConfig Kind(SscKind kind, std::string msid = "QELMSID0000000000000000000000001") {
  TperConfig c;
  c.kind = kind;
  c.msid = std::move(msid);
  return c;
}

class TcgLayerTest : public TcgTest {};

TEST_F(TcgLayerTest, PollsAgainWhileTheAnswerIsOutstanding) {
  tper->Faults().lateAnswers = 1;
  TcgSession session = Session();
  const UINT64 before = platform->Clock().NowNs();
  UINT8 msid[kTcgMaxPin + 1] = {};
  UINT32 length = 0;
  ASSERT_EQ(TcgReadMsid(&session, msid, &length), kTcgOk);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(msid), length), tper->Config().msid);
  // StartSession, Get and EndSession: each answered once with Length 0 and OutstandingData 1.
  EXPECT_EQ(direct->sends, 3u);
  // Session() costs one receive for Level 0. Each of the three method calls then polls twice,
  // first for the empty answer and again for the real one: 1 + 3 * 2 = 7.
  EXPECT_EQ(direct->receives, 1u + 6u) << "Level 0, then two polls per call";
  // One wait falls between the two polls of each call, so three calls take at least 3 * 2 ms, or
  // 6000000 ns, on the platform's clock.
  EXPECT_GE(platform->Clock().NowNs() - before, 3 * 2000000ull) << "2 ms between polls";

  tper->Faults().lateAnswers = 0;
  // Only the receive count is reset and the same session is used again, so no Level 0 is added:
  // three calls answered at the first poll give 3.
  direct->receives = 0;
  ASSERT_EQ(TcgReadMsid(&session, msid, &length), kTcgOk);
  EXPECT_EQ(direct->receives, 3u) << "an answer with Length and no OutstandingData ends the poll at once";
}

TEST_F(TcgLayerTest, AnAnswerThatNeverComesUsesUpTheBound) {
  TcgSession session = Session();
  session.MethodPolls = 7;
  // A lateness of 1000 is far beyond the bound of 7 set above, so the call can only end by running
  // out of polls.
  tper->Faults().lateAnswers = 1000;
  UINT8 status = 0;
  EXPECT_EQ(TcgStartSession(&session, uid::kAdminSp, TRUE, 0, nullptr, uid::kAuthorityAnybody, &status), kTcgFail);
  EXPECT_EQ(direct->receives, 1u + 7u);
}

TEST_F(TcgLayerTest, SendsWholeBlocksAndRefusesMoreThanOne) {
  TcgBuffer buffer;
  // The fill covers the whole buffer, so zeros after byte 100 can only come from the layer's
  // padding. With a cleared buffer the check on the tail would pass even if stale bytes were sent.
  std::memset(buffer.bytes, 0xAA, sizeof(buffer.bytes));
  UINT8 big[1024];
  std::memset(big, 0xAA, sizeof(big));
  // One byte over the 512-byte block must be refused. The array holds 1024 bytes, so the length
  // given is truthful and only the limit can cause the refusal.
  EXPECT_EQ(TcgIfSend(&direct->protocol, 0, 0x7FE, 513, big), kTcgTooLong);
  EXPECT_EQ(direct->sends, 0u) << "nothing reaches the drive";
  EXPECT_EQ(TcgIfSend(&direct->protocol, 0, 0x7FE, 100, buffer.bytes), kTcgOk);
  ASSERT_EQ(direct->sendSizes, std::vector<UINTN>{512});
  EXPECT_TRUE(std::all_of(direct->lastSend.begin(), direct->lastSend.begin() + 100, [](UINT8 b) { return b == 0xAA; }));
  EXPECT_TRUE(std::all_of(direct->lastSend.begin() + 100, direct->lastSend.end(), [](UINT8 b) { return b == 0; })) << "padding zeroed";
  direct->failSend = true;
  EXPECT_EQ(TcgIfSend(&direct->protocol, 0, 0x7FE, 100, buffer.bytes), kTcgFail);
}

TEST_F(TcgLayerTest, ACallTooLongForOneComPacketIsRefusedBeforeSending) {
  TcgSession session = Session();
  // The PIN alone is longer than a 512-byte block, so the call cannot fit whatever its headers
  // take. Session() only receives, which is why the send count below stays at 0.
  std::vector<UINT8> pin(600, 'x');
  UINT8 status = 0;
  EXPECT_EQ(TcgStartSession(&session, uid::kAdminSp, TRUE, static_cast<UINT32>(pin.size()), pin.data(), uid::kAuthoritySid, &status), kTcgTooLong);
  EXPECT_EQ(direct->sends, 0u);
}

TEST_F(TcgLayerTest, AStartSessionRefusedReportsItsStatusAndEndsNothing) {
  TcgSession session = Session();
  UINT8 status = 0;
  // The return value tells whether the exchange worked, and status tells what the TPer decided. A
  // wrong PIN therefore gives kTcgOk with a refusing status, and a caller has to look at both.
  EXPECT_EQ(TcgStartSession(&session, uid::kAdminSp, TRUE, 5, "wrong", uid::kAuthoritySid, &status), kTcgOk);
  EXPECT_EQ(status, tcg::kStatusNotAuthorized);
  EXPECT_EQ(std::count(tper->Log().begin(), tper->Log().end(), "EndSession"), 0);
  EXPECT_EQ(direct->sends, 1u);
  EXPECT_EQ(TcgStartSession(&session, uid::kAdminSp, TRUE, 0, nullptr, nullptr, nullptr), kTcgMissing);
  // A length of 4 without a PIN pointer is a missing argument. A null pointer with length 0, as in
  // the calls for Anybody, just means that no PIN is given.
  EXPECT_EQ(TcgStartSession(&session, uid::kAdminSp, TRUE, 4, nullptr, nullptr, &status), kTcgMissing);
}

TEST_F(TcgLayerTest, RefusesAnAnswerOnAnotherComId) {
  TcgSession session = Session();
  tper->Faults().replyComIdDelta = 1;
  UINT8 msid[kTcgMaxPin + 1];
  UINT32 length = 0;
  EXPECT_EQ(TcgReadMsid(&session, msid, &length), kTcgFail);
}

TEST_F(TcgLayerTest, ASyncSessionForAnotherHostSessionEndsTheSession) {
  TcgSession session = Session();
  session.MethodPolls = 50;
  // The TPer has already opened its session when the host finds the wrong host session number in
  // the reply. The layer must still use the TPer's number from that reply to end it, or the drive
  // would hold on to its session and refuse the next one.
  tper->Faults().syncHostSessionDelta = 1;
  UINT8 status = 0;
  EXPECT_EQ(TcgStartSession(&session, uid::kAdminSp, TRUE, 0, nullptr, uid::kAuthorityAnybody, &status), kTcgFail);
  EXPECT_FALSE(tper->SessionOpen()) << "the session the TPer opened was ended by its number";
  EXPECT_EQ(tper->Log().back(), "EndSession");
}

// Replies damaged in one way each: every one gives result 1 and nothing is taken from it.
struct Damage {
  const char *what;
  // Edits the reply in place before the layer sees it, so the TPer itself has carried out the call
  // normally.
  std::function<void(std::vector<UINT8> &)> mangle;
};

TEST_F(TcgLayerTest, RefusesDamagedReplies) {
  // A SyncSession reply: ComPacket (20) + packet (24) + sub-packet (12) headers, then the tokens.
  auto put32 = [](std::vector<UINT8> &r, size_t at, UINT32 v) {
    // Writes v in big-endian order, as the headers hold their lengths: 493 is 0x1ED and becomes 00
    // 00 01 ED.
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<UINT8>(v >> (24 - 8 * i));
  };
  // Offset 16 is the ComPacket's length, 40 the packet's and 52 the sub-packet's; the tokens start
  // at 20 + 24 + 12 = 56. A 512-byte transfer leaves 512 - 20 = 492 bytes after the first header,
  // so 493 is one too many. 0xD7 0xFF is a medium atom of 0x7FF = 2047 bytes. After the call token
  // at 56 come two atoms of one header byte and eight UID bytes, so 56 + 18 is the last byte of
  // the method UID.
  const Damage damages[] = {
      {"ComPacket longer than the transfer", [&](std::vector<UINT8> &r) { put32(r, 16, 493); }},
      {"packet longer than its ComPacket", [&](std::vector<UINT8> &r) { put32(r, 40, 0x1000); }},
      {"sub-packet longer than its packet", [&](std::vector<UINT8> &r) { put32(r, 52, 0x1000); }},
      {"atom running past the sub-packet", [&](std::vector<UINT8> &r) { r[56 + 1] = 0xAF; }},  // the SMUID atom claims 15 bytes
      {"medium atom running past", [&](std::vector<UINT8> &r) { r[56 + 1] = 0xD7, r[56 + 2] = 0xFF; }},
      {"unbalanced list", [&](std::vector<UINT8> &r) { std::replace(r.begin() + 56, r.end(), UINT8(0xF1), UINT8(0xF3)); }},
      {"no status list", [&](std::vector<UINT8> &r) { std::replace(r.begin() + 56, r.end(), UINT8(0xF9), UINT8(0xFF)); }},
      {"reserved token", [&](std::vector<UINT8> &r) { r[56] = 0xE5; }},
      {"not a SyncSession", [&](std::vector<UINT8> &r) { r[56 + 18] = 0x04; }},
  };
  for (const Damage &d : damages) {
    TcgSession session = Session();
    session.MethodPolls = 3;
    tper->Faults().mangleNextReply = d.mangle;
    UINT8 status = 0xEE;
    EXPECT_EQ(TcgStartSession(&session, uid::kAdminSp, TRUE, 0, nullptr, uid::kAuthorityAnybody, &status), kTcgFail) << d.what;
    // The session number must stay 0, since a number taken from a refused reply would make the
    // session look open to later calls.
    EXPECT_EQ(session.TperSessionId, 0u) << d.what;
    // The TPer may have opened a session that the host could not learn the number of. Powering on
    // keeps it from reaching the next case, which needs the drive's session free.
    tper->PowerOn();
  }
}

TEST_F(TcgLayerTest, AnEnterpriseMsidMustComeInThePinColumn) {
  UseTper(Kind(SscKind::Enterprise));
  TcgSession session = Session();
  UINT8 msid[kTcgMaxPin + 1];
  UINT32 length = 0;
  ASSERT_EQ(TcgReadMsid(&session, msid, &length), kTcgOk);
  // No length is passed here and the buffer was not cleared, so this comparison also needs the
  // zero that TcgReadMsid puts after the PIN.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(msid)), tper->Config().msid);
  // The Get's answer names another column.
  UINT8 status = 0;
  ASSERT_EQ(TcgStartSession(&session, uid::kAdminSp, TRUE, 0, nullptr, nullptr, &status), kTcgOk);
  // 0xA3 heads a three-byte atom, so the search finds the column name as a token and not as loose
  // text. Changing at[2] turns PIN into PXN with the length unchanged: the reply still parses, and
  // only the name can cause the refusal.
  tper->Faults().mangleNextReply = [](std::vector<UINT8> &r) {
    const UINT8 pin[] = {0xA3, 'P', 'I', 'N'};
    auto at = std::search(r.begin(), r.end(), std::begin(pin), std::end(pin));
    // A failed ASSERT_NE leaves the lambda only, not the test. The reply would then go through
    // unchanged and the kTcgFail check below would fail as well.
    ASSERT_NE(at, r.end());
    at[2] = 'X';
  };
  EXPECT_EQ(TcgEnterpriseGetMsid(&session, msid, &length, &status), kTcgFail);
  // The single Get leaves the session open when it refuses an answer, so it is ended here by hand;
  // TcgReadMsid, as a composite, ends its own.
  EXPECT_EQ(TcgEndSession(&session), kTcgOk);
}

TEST_F(TcgLayerTest, APinLongerThan65BytesIsNotCopied) {
  // 66 characters is one more than the longest PIN the layer takes, so this is the first length
  // that must be refused.
  UseTper(Kind(SscKind::Opal2, std::string(66, 'M')));
  TcgSession session = Session();
  UINT8 msid[kTcgMaxPin + 1] = {};
  // 77 is a marker: finding it unchanged shows that the length is not written on refusal. A caller
  // that ignored the result would not be handed 66 for a buffer of kTcgMaxPin + 1 bytes.
  UINT32 length = 77;
  EXPECT_EQ(TcgReadMsid(&session, msid, &length), kTcgTooLong);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(msid[0], 0);
  EXPECT_FALSE(tper->SessionOpen());
}

// What Level 0 says for each kind of drive.
struct Level0Case {
  SscKind kind;
  UINT16 code;
  bool enterprise, blockSid, dataRemoval;
};
constexpr Level0Case kLevel0[] = {
    {SscKind::Opal2, 0x0203, false, true, true},    {SscKind::Opalite, 0x0301, false, true, false}, {SscKind::Pyrite1, 0x0302, false, false, false},
    {SscKind::Pyrite2, 0x0303, false, true, true},  {SscKind::Ruby, 0x0304, false, true, true},     {SscKind::Enterprise, 0x0100, true, false, false},
};

TEST_F(TcgLayerTest, Level0NamesTheSscAndItsFeatures) {
  for (const Level0Case &c : kLevel0) {
    UseTper(Kind(c.kind));
    PoolPtr<UINT8> answer(TcgLevel0Discovery(&direct->protocol));
    ASSERT_TRUE(answer);
    TcgLevel0Features f;
    ASSERT_EQ(TcgReadLevel0(std::span<const UINT8>(answer.Get(), 512), f), kTcgOk);
    EXPECT_EQ(f.FeatureCode, c.code) << host::SscKindName(c.kind);
    EXPECT_EQ(f.BaseComId, 0x07FE);
    // The double negation turns the flag into a bool, so a nonzero value other than 1 still
    // compares equal to true.
    EXPECT_EQ(!!f.Enterprise, c.enterprise);
    EXPECT_EQ(!!f.BlockSidFound, c.blockSid);
    EXPECT_EQ(!!f.DataRemovalFound, c.dataRemoval);
    EXPECT_TRUE(f.LockingFound);
    EXPECT_EQ(f.Locking & 0x01, 0x01) << "locking supported";
    EXPECT_EQ((f.Locking & 0x08) != 0, c.kind != SscKind::Pyrite1 && c.kind != SscKind::Pyrite2) << "media encryption";
  }
  // Discovery has no result code of its own; a failed receive shows only as a null pointer, which
  // callers must test before reading.
  direct->failReceive = true;
  EXPECT_EQ(TcgLevel0Discovery(&direct->protocol), nullptr);
}

TEST_F(TcgLayerTest, Level0StopsAtTheAnswersEnd) {
  // Header, then Locking, Opal 2, Block SID, Data Removal.
  std::vector<UINT8> a(512, 0);
  size_t at = 48;
  // Appends one descriptor: a big-endian code, a version byte, a length byte that leaves out these
  // four header bytes, then the data. Starting from 48, the four calls below put Locking at 48,
  // Opal 2 at 64, Block SID at 84 and Data Removal at 100, and end at 136.
  auto add = [&](UINT16 code, std::vector<UINT8> data) {
    a[at] = static_cast<UINT8>(code >> 8), a[at + 1] = static_cast<UINT8>(code), a[at + 2] = 0x10, a[at + 3] = static_cast<UINT8>(data.size());
    std::copy(data.begin(), data.end(), a.begin() + at + 4);
    at += 4 + data.size();
  };
  add(0x0002, {0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  add(0x0203, {0x12, 0x34, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const size_t blockSidAt = at;
  add(0x0402, {0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const size_t removalAt = at;
  std::vector<UINT8> removal(32, 0);
  // Byte 3 holds one bit per mechanism that says its time is in minutes, so 0x02 is mechanism 1.
  // The times are big-endian pairs from byte 4 on, which puts mechanism 1 at bytes 6 and 7: 0x001E
  // = 30.
  removal[3] = 0x02, removal[6] = 0x00, removal[7] = 0x1E;  // mechanism 1: 30 minutes
  add(0x0404, removal);
  auto read = [&](UINT32 length) {
    a[0] = static_cast<UINT8>(length >> 24), a[1] = static_cast<UINT8>(length >> 16), a[2] = static_cast<UINT8>(length >> 8), a[3] = static_cast<UINT8>(length);
    TcgLevel0Features f;
    EXPECT_EQ(TcgReadLevel0(a, f), kTcgOk);
    return f;
  };
  // The header's length does not count its own four bytes, so an answer that ends at 136 states
  // 132. The cuts below subtract 4 for the same reason.
  TcgLevel0Features whole = read(static_cast<UINT32>(at - 4));
  EXPECT_EQ(whole.Locking, 0x0B);
  EXPECT_EQ(whole.BaseComId, 0x1234);
  EXPECT_TRUE(whole.BlockSidFound);
  ASSERT_TRUE(whole.DataRemovalFound);
  UINT16 time = 0;
  BOOLEAN minutes = FALSE;
  ASSERT_TRUE(TcgDataRemovalTime(whole.DataRemoval, 1, &time, &minutes));
  EXPECT_EQ(time, 30);
  EXPECT_TRUE(minutes);
  EXPECT_FALSE(TcgDataRemovalTime(whole.DataRemoval, 6, &time, &minutes)) << "no mechanism above 5";

  // The header's length ends inside the Data Removal descriptor: it is not used.
  TcgLevel0Features cut = read(static_cast<UINT32>(removalAt + 20 - 4));
  EXPECT_TRUE(cut.BlockSidFound);
  // The stated length was 100 + 20 - 4 = 116, so the answer ends at 120, while this descriptor
  // needs the bytes up to 136.
  EXPECT_FALSE(cut.DataRemovalFound);
  // It ends inside the Block SID descriptor: neither it nor what follows.
  cut = read(static_cast<UINT32>(blockSidAt + 6 - 4));
  EXPECT_FALSE(cut.BlockSidFound);
  // The answer now ends at 90, inside the descriptor that runs from 84 to 100. The Opal 2
  // descriptor before it is complete, so its code is still reported.
  EXPECT_EQ(cut.FeatureCode, 0x0203);
  // A length far past the buffer: the walk stops at the 512 bytes it has; a descriptor there
  // claiming more than is left is not read.
  a[at] = 0x04, a[at + 1] = 0x02, a[at + 3] = 0xFF;
  TcgLevel0Features huge = read(0xFFFFFFF0);
  EXPECT_TRUE(huge.DataRemovalFound);
  // Too short for its header.
  TcgLevel0Features none;
  // The header takes 48 bytes and the span has 40, so reading fails outright, whatever length the
  // header states.
  EXPECT_EQ(TcgReadLevel0(std::span<const UINT8>(a.data(), 40), none), kTcgFail);
}

// Every composite leaves no session open, reverts included (the drive ends those itself).
TEST_F(TcgLayerTest, CompositesEndTheirSessions) {
  struct Step {
    const char *what;
    std::function<UINT32(TcgSession *)> run;
    UINT32 expected;
  };
  const std::string msid = tper->Config().msid;
  const std::string psid = tper->Config().psid;
  // The order matters, as each step works on the state the last one left. Ownership sets pw1, the
  // global lock needs pw1, ChangePasswords turns it into pw2, and RevertLockingSp needs pw2. The
  // PSID revert comes last because it undoes the ownership. The MsidIsAdminPin step swaps its
  // answer, so kTcgOk there means the MSID no longer fits. RevertLockingSp gives kTcgOk for a
  // wrong password too, so its result alone does not tell that anything was reverted.
  const Step steps[] = {
      {"GetLockingSpLifeCycle", [](TcgSession *s) { UINT16 lc = 0; return TcgGetLockingSpLifeCycle(s, &lc); }, kTcgOk},
      {"CheckPsid", [](TcgSession *s) { return TcgCheckPsid(s); }, kTcgOk},
      {"GetTryLimit", [](TcgSession *s) { UINT32 l, t; return TcgGetTryLimit(s, &l, &t); }, kTcgOk},
      {"GetDataRemoval", [](TcgSession *s) { UINT8 m; return TcgGetDataRemoval(s, &m); }, kTcgOk},
      {"TakeOwnership wrong", [&](TcgSession *s) { return TcgOpalTakeOwnership(s, "bad", 3, "pw1", 3); }, kTcgFail},
      {"TakeOwnership", [&](TcgSession *s) { return TcgOpalTakeOwnership(s, msid.data(), UINT32(msid.size()), "pw1", 3); }, kTcgOk},
      {"SetGlobalLock", [](TcgSession *s) { return TcgOpalSetGlobalLock(s, "pw1", 3, TRUE, TRUE); }, kTcgOk},
      {"SetGlobalLock wrong", [](TcgSession *s) { return TcgOpalSetGlobalLock(s, "pw2", 3, TRUE, TRUE); }, kTcgFail},
      {"ChangePasswords", [](TcgSession *s) { return TcgOpalChangePasswords(s, "pw1", 3, "pw2", 3); }, kTcgOk},
      {"ChangePasswords wrong", [](TcgSession *s) { return TcgOpalChangePasswords(s, "pw9", 3, "pw3", 3); }, kTcgFail},
      {"MsidIsAdminPin", [&](TcgSession *s) { return TcgMsidIsAdminPin(s, msid.data(), UINT32(msid.size())) ? kTcgFail : kTcgOk; }, kTcgOk},
      {"RevertLockingSp wrong", [](TcgSession *s) { UINT8 f; return TcgRevertLockingSp(s, "nope", 4, &f); }, kTcgOk},
      {"PsidRevertBySession wrong", [](TcgSession *s) { return TcgPsidRevertBySession(s, "nope", 4); }, kTcgFail},
      {"RevertLockingSp", [](TcgSession *s) { UINT8 f; return TcgRevertLockingSp(s, "pw2", 3, &f); }, kTcgOk},
      {"PsidRevertBySession", [&](TcgSession *s) { return TcgPsidRevertBySession(s, psid.data(), UINT32(psid.size())); }, kTcgOk},
  };
  // One session object serves all the steps, so a step that left stale session numbers behind
  // would disturb those after it.
  TcgSession session = Session();
  for (const Step &step : steps) {
    EXPECT_EQ(step.run(&session), step.expected) << step.what;
    EXPECT_FALSE(tper->SessionOpen()) << step.what << " left a session open";
  }
  EXPECT_FALSE(tper->Owned()) << "the PSID revert took the drive back to its factory state";
  const auto &log = tper->Log();
  EXPECT_EQ(log.back(), "Revert AdminSP") << "no EndSession after a revert";
}

TEST_F(TcgLayerTest, EnterpriseCompositesEndTheirSessions) {
  UseTper(Kind(SscKind::Enterprise));
  const std::string msid = tper->Config().msid;
  const std::string psid = tper->Config().psid;
  TcgSession session = Session();
  // This has to come before the password change, which takes the MSID as the current password and
  // replaces it.
  EXPECT_TRUE(TcgMsidIsAdminPin(&session, msid.data(), UINT32(msid.size())));
  EXPECT_EQ(TcgEnterpriseChangePasswords(&session, msid.data(), UINT32(msid.size()), "pw1", 3), kTcgOk);
  EXPECT_EQ(tper->SidPin(), "pw1");
  EXPECT_EQ(tper->BandMaster0Pin(), "pw1");
  EXPECT_EQ(tper->EraseMasterPin(), "pw1");
  EXPECT_EQ(TcgEnterpriseSetBandLock(&session, "pw1", 3, TRUE, TRUE), kTcgOk);
  EXPECT_TRUE(tper->GlobalRange().readLockEnabled);
  EXPECT_EQ(TcgEnterpriseSetBandLock(&session, "bad", 3, FALSE, FALSE), kTcgFail);
  EXPECT_FALSE(tper->SessionOpen());
  UINT16 lifeCycle = 0;
  EXPECT_EQ(TcgGetLockingSpLifeCycle(&session, &lifeCycle), kTcgOk);
  EXPECT_EQ(lifeCycle, 9);
  EXPECT_EQ(TcgCheckPsid(&session), kTcgOk);
  // The count is read just before the erase, so the check is for exactly one new key whatever the
  // earlier calls did.
  const UINT32 key = tper->KeyGeneration();
  EXPECT_EQ(TcgEnterpriseEraseBand(&session, "pw1", 3), kTcgOk);
  EXPECT_EQ(tper->KeyGeneration(), key + 1);
  EXPECT_FALSE(tper->SessionOpen());
  EXPECT_EQ(TcgPsidRevertByAuthenticate(&session, "bad", 3), kTcgFail);
  EXPECT_FALSE(tper->SessionOpen());
  EXPECT_EQ(TcgPsidRevertByAuthenticate(&session, psid.data(), UINT32(psid.size())), kTcgOk);
  EXPECT_FALSE(tper->SessionOpen());
  EXPECT_FALSE(tper->Owned());
}

// TryLimit 0 is no limit; a limit is reached only when it is set and used up, or when the drive
// is busy; counters that cannot be read are no limit reached.
struct TryLimitCase {
  const char *what;
  UINT32 limit, tries;
  bool busy, unreadable, reached;
};
constexpr TryLimitCase kTryLimits[] = {
    {"0/0", 0, 0, false, false, false},          {"5/5", 5, 5, false, false, true}, {"5/2", 5, 2, false, false, false},
    {"unreadable", 5, 5, false, true, false},    {"SP busy", 5, 0, true, false, true},
};

TEST_F(TcgLayerTest, TryLimitReachedByTheRule) {
  for (const TryLimitCase &c : kTryLimits) {
    UseTper(Kind(SscKind::Enterprise));
    TcgSession session = Session();
    tper->SetTryLimit(c.limit);
    // The band's counter is the second argument. The SID's is the first, which the TcgGetTryLimit
    // check further down sets to 3.
    tper->SetTries(0, c.tries);
    if (c.busy) tper->Faults().spBusy = 1;
    // Assigned in each round, not only set when needed, so that the failing sends of the
    // unreadable case do not carry over into the next one.
    direct->failSend = c.unreadable;
    EXPECT_EQ(!!TcgTryLimitReached(&session), c.reached) << c.what;
    EXPECT_FALSE(tper->SessionOpen()) << c.what;
  }
  UseTper(Kind(SscKind::Opal2));
  TcgSession opal = Session();
  EXPECT_TRUE(TcgTryLimitReached(&opal)) << "asked only of Enterprise drives";
  // The SID counters, for the functions' own check.
  tper->SetTryLimit(5);
  tper->SetTries(3, 0);
  UINT32 limit = 9, tries = 9;
  EXPECT_EQ(TcgGetTryLimit(&opal, &limit, &tries), kTcgOk);
  EXPECT_EQ(limit, 5u);
  EXPECT_EQ(tries, 3u);
  // The outputs hold 5 and 3 from the read before, so finding 0 and 0 afterwards shows that a
  // failed read clears them. A caller then sees a limit of 0, which counts as no limit.
  direct->failReceive = true;
  EXPECT_EQ(TcgGetTryLimit(&opal, &limit, &tries), kTcgFail);
  EXPECT_EQ(limit, 0u);
  EXPECT_EQ(tries, 0u);
}

TEST_F(TcgLayerTest, AuthenticateAnswersWhetherThePasswordFits) {
  UseTper(Kind(SscKind::Enterprise));
  TcgSession session = Session();
  UINT8 status = 0;
  ASSERT_EQ(TcgStartSession(&session, uid::kLockingSpEnterprise, TRUE, 0, nullptr, nullptr, &status), kTcgOk);
  // Starts as TRUE so that the check after the wrong password passes only if the call really
  // writes FALSE.
  BOOLEAN authenticated = TRUE;
  EXPECT_EQ(TcgAuthenticateSession(&session, "bad", 3, &status, &authenticated, uid::kAuthorityBandMaster0), kTcgOk);
  EXPECT_FALSE(authenticated);
  const std::string msid = tper->Config().msid;
  // The wrong password did not end the session, so a second try can be made in it without a new
  // StartSession.
  EXPECT_EQ(TcgAuthenticateSession(&session, msid.data(), UINT32(msid.size()), &status, &authenticated, uid::kAuthorityBandMaster0), kTcgOk);
  EXPECT_TRUE(authenticated);
  EXPECT_EQ(TcgEndSession(&session), kTcgOk);
  EXPECT_EQ(TcgAuthenticateSession(&session, "x", 1, &status, nullptr, uid::kAuthoritySid), kTcgMissing);
}

TEST_F(TcgLayerTest, ASessionFromARecordWaitsForTheDrivesRemovalTime) {
  SecurityDeviceRecord record{};
  TcgSession session;
  EXPECT_EQ(TcgSessionFromRecord(&record, session), nullptr) << "no transport";
  record.StorageSecurity = &direct->protocol;
  record.BaseComId = 0x7FE;
  UINT8 removal[kTcgDataRemovalCopySize] = {};
  // This copy includes the descriptor's four header bytes, so data byte n is at n + 4: the minutes
  // bits of data byte 3 are at 7, and the time of mechanism 2 from data bytes 8 and 9 is at 12 and
  // 13. 0x04 is the bit for mechanism 2.
  removal[7] = 0x04;                     // mechanism 2 in minutes
  removal[8 + 4] = 0x01, removal[9 + 4] = 0x00;  // 256 minutes
  record.DataRemovalFeature = removal;
  ASSERT_EQ(TcgSessionFromRecord(&record, session), &session);
  EXPECT_EQ(session.BaseComId, 0x7FE);
  // 256 minutes are 15360 seconds, to which 60 are added. At 500 polls a second that makes 15420 *
  // 500 = 7710000 polls.
  EXPECT_EQ(session.MethodPolls, (256u * 60 + 60) * 500) << "the longest removal time, polled every 2 ms";
  // Clearing the high byte leaves a time of 0 minutes. The same session object is filled again, so
  // this also shows that the large bound from before is replaced by 0.
  removal[8 + 4] = 0;
  ASSERT_EQ(TcgSessionFromRecord(&record, session), &session);
  EXPECT_EQ(session.MethodPolls, 0u) << "a short removal keeps the layer's own bound";
}

}  // namespace
}  // namespace storage::testing
