// The TPer model's own rules, driven through the layer where it can be and by hand where the
// layer would never send such a thing: what it drops, what it locks at power-on, what it keeps.
#include <algorithm>

#include "host/disk/tcg_wire.h"
#include "storage/tcg/tests/fixture.h"

namespace storage::testing {
namespace {

using host::tcgwire::Encoder;
using host::tcgwire::WriteComPacket;

class TcgTperTest : public TcgTest {
 protected:
  // Pads a ComPacket with zeros to the 512-byte block that a transfer carries. The packet must not
  // be longer than that, as the copy does not check.
  std::vector<UINT8> Block(const std::vector<UINT8> &packet) {
    std::vector<UINT8> b(512, 0);
    std::copy(packet.begin(), packet.end(), b.begin());
    return b;
  }
  // Whether the TPer has an answer queued (a receive with Length set).
  bool Answered() {
    // The buffer starts as zeros and bytes 16 to 19 are the ComPacket's length, so a receive that
    // fills in nothing counts as no answer.
    std::vector<UINT8> r(512);
    tper->Receive(1, 0x07FE, r);
    return (r[16] | r[17] | r[18] | r[19]) != 0;
  }
};

TEST_F(TcgTperTest, DropsWhatIsNotForItsSession) {
  TcgSession session = Session();
  UINT8 status = 0;
  ASSERT_EQ(TcgStartSession(&session, uid::kAdminSp, TRUE, 0, nullptr, uid::kAuthorityAnybody, &status), kTcgOk);
  // 0xFA is the end-of-session token. Had the TPer accepted any of the packets below, its session
  // would be closed, so a session still open proves that the packet was dropped.
  const std::vector<UINT8> end = Encoder().Token(0xFA).Stream();
  // Each case changes one field of an address that would otherwise match: ComID 0x07FE, the
  // session's own TSN, and HSN 1. The ComID changes only in the packet's header; the transfer
  // itself still goes to 0x07FE.
  struct Case {
    const char *what;
    UINT16 comId;
    UINT32 tsn, hsn;
  } cases[] = {{"another TSN", 0x07FE, session.TperSessionId + 1, 1}, {"another HSN", 0x07FE, session.TperSessionId, 2}, {"another ComID", 0x07FF, session.TperSessionId, 1}};
  for (const Case &c : cases) {
    ASSERT_TRUE(tper->Send(1, 0x07FE, Block(WriteComPacket(c.comId, 0, c.tsn, c.hsn, end))));
    EXPECT_FALSE(Answered()) << c.what;
    EXPECT_TRUE(tper->SessionOpen()) << c.what;
  }
  // Two packets in one ComPacket: over its limits.
  std::vector<UINT8> two = WriteComPacket(0x07FE, 0, session.TperSessionId, 1, end);
  // Leaves out the 20-byte ComPacket header, so that what is appended is a complete second packet
  // with its own header.
  std::vector<UINT8> packet(two.begin() + 20, two.end());
  two.insert(two.end(), packet.begin(), packet.end());
  // The length must cover both packets. With the old value the second would lie past the
  // ComPacket's end, and the limit on packets would not be what is tested.
  const UINT32 length = static_cast<UINT32>(two.size() - 20);
  two[16] = static_cast<UINT8>(length >> 24), two[17] = static_cast<UINT8>(length >> 16), two[18] = static_cast<UINT8>(length >> 8), two[19] = static_cast<UINT8>(length);
  ASSERT_TRUE(tper->Send(1, 0x07FE, Block(two)));
  EXPECT_FALSE(Answered());
  EXPECT_EQ(tper->Log().back(), "dropped: over the TPer's limits");
  // A second session while one is open.
  TcgSession other = session;
  EXPECT_EQ(TcgStartSession(&other, uid::kAdminSp, TRUE, 0, nullptr, nullptr, &status), kTcgOk);
  EXPECT_EQ(status, tcg::kStatusNoSessionsAvailable);
  EXPECT_EQ(TcgEndSession(&session), kTcgOk);
  EXPECT_FALSE(tper->SessionOpen());
}

TEST_F(TcgTperTest, AnswersPropertiesWithTheLimitsItKeeps) {
  Encoder call;
  // A Properties call to the session manager, written by hand. It belongs to no session, so both
  // session numbers are 0, and its empty parameter list states no properties of the host.
  call.Token(0xF8).Uid({0, 0, 0, 0, 0, 0, 0, 0xFF}).Uid({0, 0, 0, 0, 0, 0, 0xFF, 0x01}).Open().Close().Status(0);
  ASSERT_TRUE(tper->Send(1, 0x07FE, Block(WriteComPacket(0x07FE, 0, 0, 0, call.Stream()))));
  std::vector<UINT8> reply(512);
  ASSERT_TRUE(tper->Receive(1, 0x07FE, reply));
  TcgParse parse;
  ASSERT_EQ(parse.Init(reply.data(), 512), kTcgOk);
  // Starts at 0xEE so that the 0 expected below must come from the reply and not from the
  // variable.
  UINT8 status = 0xEE;
  ASSERT_EQ(parse.MethodStatus(status), kTcgOk);
  EXPECT_EQ(status, 0);
  // Names travel as plain characters inside their atoms, so a text search over the raw reply finds
  // them. The string is built from a range, so zero bytes in the headers do not cut it short.
  const std::string text(reply.begin(), reply.end());
  for (const char *name : {"MaxComPacketSize", "MaxPackets", "MaxSubpackets", "MaxMethods", "MaxSessions"}) EXPECT_NE(text.find(name), std::string::npos) << name;
}

TEST_F(TcgTperTest, TriesLockAnAuthorityOutUntilPowerOn) {
  tper->SetTryLimit(3);
  TcgSession session = Session();
  UINT8 status = 0;
  // These three failures use up the limit of 3. Each is still answered as not authorized; the
  // lockout shows only at the fourth try.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(TcgStartSession(&session, uid::kAdminSp, TRUE, 3, "bad", uid::kAuthoritySid, &status), kTcgOk);
    EXPECT_EQ(status, tcg::kStatusNotAuthorized);
  }
  const std::string msid = tper->Config().msid;
  ASSERT_EQ(TcgStartSession(&session, uid::kAdminSp, TRUE, UINT32(msid.size()), msid.data(), uid::kAuthoritySid, &status), kTcgOk);
  EXPECT_EQ(status, tcg::kStatusAuthorityLockedOut) << "even the right PIN, once the tries are used up";
  // Power-on clears the count of tries but keeps the PIN, so the same call as before now succeeds.
  tper->PowerOn();
  ASSERT_EQ(TcgStartSession(&session, uid::kAdminSp, TRUE, UINT32(msid.size()), msid.data(), uid::kAuthoritySid, &status), kTcgOk);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(TcgEndSession(&session), kTcgOk);
}

TEST_F(TcgTperTest, ALockedRangeRefusesTheMediaAfterPowerOnAndItsStateIsKept) {
  TcgSession session = Session();
  const std::string msid = tper->Config().msid;
  ASSERT_EQ(TcgOpalTakeOwnership(&session, msid.data(), UINT32(msid.size()), "pw1", 3), kTcgOk);
  // Enabling the locks does not close the range at once. They take effect at the next power-on, so
  // the gate below is open before PowerOn and closed for both directions after it.
  ASSERT_EQ(TcgOpalSetGlobalLock(&session, "pw1", 3, TRUE, TRUE), kTcgOk);
  EXPECT_EQ(tper->Gate(0, 512, false), EFI_SUCCESS) << "unlocked for the rest of this boot";
  tper->PowerOn();
  EXPECT_EQ(tper->Gate(0, 512, false), EFI_ACCESS_DENIED);
  EXPECT_EQ(tper->Gate(0, 512, true), EFI_ACCESS_DENIED);

  // Over NVMe the namespace's block I/O and its partitions fail the same way.
  InstallNvme();
  EFI_BLOCK_IO_PROTOCOL *blockIo = nullptr;
  EFI_HANDLE handle = nvme->Disk(0).Handle();
  ASSERT_EQ(platform->BootServices()->HandleProtocol(handle, &kEfiBlockIoProtocolGuid, reinterpret_cast<void **>(&blockIo)), EFI_SUCCESS);
  std::vector<UINT8> block(512);
  EXPECT_EQ(blockIo->ReadBlocks(blockIo, blockIo->Media->MediaId, 0, 512, block.data()), EFI_ACCESS_DENIED);
  // The partition table cannot be read from the locked range, so no partitions are found. NVMe is
  // installed only after PowerOn so that it meets the drive already locked.
  EXPECT_EQ(nvme->Disk(0).PartitionCount(), 0u);

  // What is kept across runs, and what a damaged record does not change.
  const std::string saved = tper->SaveState();
  host::TcgTper next(tper->Config());
  ASSERT_TRUE(next.LoadState(saved));
  EXPECT_EQ(next.SidPin(), "pw1");
  EXPECT_EQ(next.Admin1Pin(), "pw1");
  EXPECT_EQ(next.LockingLifeCycle(), 9);
  EXPECT_TRUE(next.GlobalRange().readLockEnabled);
  // Saving the loaded state again must give the same text, which also covers kept values that have
  // no check of their own above.
  EXPECT_EQ(next.SaveState(), saved);
  host::TcgTper fresh(tper->Config());
  const std::string before = fresh.SaveState();
  std::string wrongKind = saved;
  wrongKind.replace(wrongKind.find("opal2"), 5, "ruby");
  // The bad records are an empty one, one with another first line, one cut in half, one for
  // another kind of drive and one with a changed life cycle. The last three begin like a good
  // record, so a load that applied values while still parsing would leave part of them behind.
  for (const std::string &bad : {std::string(""), std::string("qel-tper 2\n"), saved.substr(0, saved.size() / 2), wrongKind,
                                 std::string(saved).replace(saved.find("lifecycle 9"), 11, "lifecycle 7")}) {
    EXPECT_FALSE(fresh.LoadState(bad));
    EXPECT_EQ(fresh.SaveState(), before);
  }
}

TEST_F(TcgTperTest, ANewMediaKeyChangesWhatTheMediaReadsBack) {
  std::vector<UINT8> media(4096, 0x5A);
  // The TPer works on this vector itself, so the effect of a new key can be read straight from its
  // bytes.
  tper->AttachMedia(&media);
  TcgSession session = Session();
  const std::string psid = tper->Config().psid;
  ASSERT_EQ(TcgPsidRevertBySession(&session, psid.data(), UINT32(psid.size())), kTcgOk);
  // A count below 4096 means that at least one byte no longer reads as 0x5A; what the media holds
  // instead is not fixed.
  EXPECT_NE(std::count(media.begin(), media.end(), 0x5A), 4096);
  EXPECT_EQ(tper->KeyGeneration(), 1u);
}

}  // namespace
}  // namespace storage::testing

namespace storage::testing {
namespace {

// The handler a SATA drive model hands its trusted commands to: the ComID as LBA 23:8 carries it,
// protocol 0 the list, and media access refused while the range is locked.
TEST_F(TcgTperTest, TheSataDrivesTrustedCommandsReachTheTper) {
  host::TperTrustedHandler handler(*tper);
  std::vector<UINT8> buffer(512, 0xEE);
  host::TrustedCommand list{host::TrustedCommand::Direction::Receive, 0x00, 0x0000, buffer};
  ASSERT_TRUE(handler.Trusted(list).ok);
  EXPECT_TRUE(NvmeProtocolListed(buffer, 0x01));
  EXPECT_TRUE(NvmeProtocolListed(buffer, 0x02)) << "Block SID";
  // Protocol 1 with 0x0001 in the ComID's place asks for Level 0, which needs no session.
  host::TrustedCommand level0{host::TrustedCommand::Direction::Receive, 0x01, 0x0001, buffer};
  ASSERT_TRUE(handler.Trusted(level0).ok);
  TcgLevel0Features features;
  ASSERT_EQ(TcgReadLevel0(buffer, features), kTcgOk);
  EXPECT_EQ(features.BaseComId, 0x07FE);
  host::TrustedCommand other{host::TrustedCommand::Direction::Send, 0x03, 0x0000, buffer};
  EXPECT_FALSE(handler.Trusted(other).ok) << "a protocol the TPer does not speak is aborted";

  tper->Faults().sidBlocked = false;
  TcgSession session = Session();
  const std::string msid = tper->Config().msid;
  ASSERT_EQ(TcgOpalTakeOwnership(&session, msid.data(), UINT32(msid.size()), "pw1", 3), kTcgOk);
  ASSERT_EQ(TcgOpalSetGlobalLock(&session, "pw1", 3, TRUE, FALSE), kTcgOk);
  // The reset goes through the handler, not through PowerOn directly, so this also checks that the
  // handler passes a power-on down to the TPer, where the read lock takes effect.
  handler.OnReset(host::TrustedCommandHandler::Reset::PowerOn);
  EXPECT_FALSE(handler.MediaAccessAllowed(0, 1, false));
  EXPECT_TRUE(handler.MediaAccessAllowed(0, 1, true)) << "write locking is not enabled";
}

}  // namespace
}  // namespace storage::testing
