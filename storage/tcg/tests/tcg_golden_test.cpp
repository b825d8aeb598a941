// Golden streams: the bytes the layer sends for each method, written out by hand from the TCG
// Storage Architecture Core specification's tables, and the SyncSession it must read. The TPer
// model's own decoder reads every stream too, so the layer, the model and these bytes agree.
//
// Headers (Core, "ComPacket Format", "Packet Format", "Data Sub-packet Format"): ComPacket
// {Reserved u32, ComID u16, ComID Extension u16, OutstandingData u32, MinTransfer u32, Length u32};
// Packet {TPer session u32, host session u32, SeqNumber u32, Reserved u16, AckType u16,
// Acknowledgement u32, Length u32}; Sub-packet {Reserved 6 bytes, Kind u16, Length u32}, its
// payload padded to a multiple of four. All big-endian.
#include <algorithm>

#include "host/disk/tcg_wire.h"
#include "storage/tcg/tests/fixture.h"

namespace storage::testing {
namespace {

using Bytes = std::vector<UINT8>;

void Be(Bytes &out, UINT64 v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<UINT8>(v >> (8 * i)));
}

Bytes ComPacket(UINT16 comId, UINT32 tsn, UINT32 hsn, const Bytes &tokens) {
  const UINT32 padded = static_cast<UINT32>((tokens.size() + 3) / 4 * 4);
  Bytes b;
  Be(b, 0, 4), Be(b, comId, 2), Be(b, 0, 2), Be(b, 0, 4), Be(b, 0, 4), Be(b, 24 + 12 + padded, 4);
  Be(b, tsn, 4), Be(b, hsn, 4), Be(b, 0, 4), Be(b, 0, 2), Be(b, 0, 2), Be(b, 0, 4), Be(b, 12 + padded, 4);
  Be(b, 0, 6), Be(b, 0, 2), Be(b, tokens.size(), 4);
  b.insert(b.end(), tokens.begin(), tokens.end());
  b.resize(b.size() + (padded - tokens.size()), 0);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Core, "Token Types": short atom byte sequence 0xA0 | length; tiny atom 0x00-0x3F; short atom
// unsigned integer 0x80 | length; F0 StartList, F1 EndList, F2 StartName, F3 EndName, F8 Call,
// F9 EndOfData, FA EndOfSession.
Bytes Uid(std::initializer_list<UINT8> eight) { return Cat({{0xA8}, Bytes(eight)}); }
Bytes Text(const std::string &s) { return Cat({{static_cast<UINT8>(0xA0 | s.size())}, Bytes(s.begin(), s.end())}); }
const Bytes kSmUid = Uid({0, 0, 0, 0, 0, 0, 0, 0xFF});                 // "Session Manager" UID
const Bytes kStartSession = Uid({0, 0, 0, 0, 0, 0, 0xFF, 0x02});       // Session Manager methods: StartSession
const Bytes kSyncSession = Uid({0, 0, 0, 0, 0, 0, 0xFF, 0x03});        // SyncSession
const Bytes kAdminSp = Uid({0, 0, 0x02, 0x05, 0, 0, 0, 0x01});         // SP table: Admin SP
const Bytes kLockingSp = Uid({0, 0, 0x02, 0x05, 0, 0, 0, 0x02});       // Opal SP table: Locking SP
const Bytes kThisSp = Uid({0, 0, 0, 0, 0, 0, 0, 0x01});                // "ThisSP"
const Bytes kSid = Uid({0, 0, 0, 0x09, 0, 0, 0, 0x06});                // Authority table: SID
const Bytes kCPinSid = Uid({0, 0, 0, 0x0B, 0, 0, 0, 0x01});            // C_PIN table: C_PIN_SID
const Bytes kCPinMsid = Uid({0, 0, 0, 0x0B, 0, 0, 0x84, 0x02});        // C_PIN table: C_PIN_MSID
const Bytes kStatusList = {0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};        // "Method Status List", all zero from the host
Bytes Method(std::initializer_list<UINT8> low) { return Uid({0, 0, 0, 0x06, 0, 0, *low.begin(), *(low.begin() + 1)}); }  // MethodID table

class TcgGoldenTest : public TcgTest {
 protected:
  void SetUp() override {
    TcgTest::SetUp();
    host::TperConfig c;
    c.msid = "pw";
    UseTper(c);
  }
  // The i-th ComPacket the TPer was sent, cut to its header's length (the rest is the zero
  // padding of the 512-byte transfer), after checking the padding is zero and that the model's
  // own reader takes it.
  Bytes SentPacket(size_t i) {
    const Bytes &raw = tper->Sent().at(i);
    EXPECT_EQ(raw.size(), 512u);
    const UINT32 length = 20 + (UINT32(raw[16]) << 24 | UINT32(raw[17]) << 16 | UINT32(raw[18]) << 8 | raw[19]);
    EXPECT_TRUE(std::all_of(raw.begin() + length, raw.end(), [](UINT8 b) { return b == 0; }));
    host::tcgwire::Inbound in;
    EXPECT_EQ(host::tcgwire::ReadComPacket(raw, in), "");
    return Bytes(raw.begin(), raw.begin() + length);
  }
};

TEST_F(TcgGoldenTest, StartSessionWithChallengeAndAuthorityAndItsSyncSession) {
  TcgSession session = Session();
  Bytes answered;
  tper->Faults().mangleNextReply = [&answered](Bytes &reply) { answered = reply; };
  UINT8 status = 0xEE;
  ASSERT_EQ(TcgStartSession(&session, uid::kAdminSp, TRUE, 2, "pw", uid::kAuthoritySid, &status), kTcgOk);
  ASSERT_EQ(status, 0);
  // Session Manager "StartSession": HostSessionID (uinteger, four bytes), SPID, Write, then the
  // optional HostChallenge (name 0) and HostSigningAuthority (name 3).
  const Bytes startSession = Cat({{0xF8}, kSmUid, kStartSession, {0xF0, 0x84, 0, 0, 0, 1}, kAdminSp, {0x01}, {0xF2, 0x00, 0xA2, 'p', 'w', 0xF3},
                                  {0xF2, 0x03}, kSid, {0xF3, 0xF1}, kStatusList});
  EXPECT_EQ(SentPacket(0), ComPacket(0x07FE, 0, 0, startSession));
  // "SyncSession": Call SMUID SyncSession [ HostSessionID SPSessionID ] and its status.
  EXPECT_EQ(session.TperSessionId, 0x1001u);
  EXPECT_EQ(session.HostSessionId, 1u);
  const Bytes sync = Cat({{0xF8}, kSmUid, kSyncSession, {0xF0, 0x01, 0x82, 0x10, 0x01, 0xF1}, kStatusList});
  TcgParse parse;
  const Bytes golden = ComPacket(0x07FE, 0, 0, sync);
  EXPECT_EQ(answered, golden) << "the model answers in the same bytes";
  ASSERT_EQ(parse.Init(golden.data(), static_cast<UINT32>(golden.size())), kTcgOk);
  UINT8 syncStatus = 0xEE;
  EXPECT_EQ(parse.MethodStatus(syncStatus), kTcgOk);
  EXPECT_EQ(syncStatus, 0);

  // "EndSession": the sub-packet holds the end-of-session token alone.
  ASSERT_EQ(TcgEndSession(&session), kTcgOk);
  EXPECT_EQ(SentPacket(1), ComPacket(0x07FE, 0x1001, 1, {0xFA}));
}

TEST_F(TcgGoldenTest, TheLayerReadsAHandWrittenSyncSession) {
  // A transport that answers with the golden bytes alone.
  struct Scripted {
    EFI_STORAGE_SECURITY_COMMAND_PROTOCOL protocol;
    Bytes reply;
  } scripted{{[](EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *self, UINT32, UINT64, UINT8, UINT16, UINTN size, void *buffer, UINTN *moved) -> EFI_STATUS {
                const Bytes &r = reinterpret_cast<Scripted *>(self)->reply;
                std::fill_n(static_cast<UINT8 *>(buffer), size, 0);
                std::copy(r.begin(), r.end(), static_cast<UINT8 *>(buffer));
                *moved = size;
                return EFI_SUCCESS;
              },
              [](EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *, UINT32, UINT64, UINT8, UINT16, UINTN, void *) -> EFI_STATUS { return EFI_SUCCESS; }},
             ComPacket(0x07FE, 0, 0, Cat({{0xF8}, kSmUid, kSyncSession, {0xF0, 0x01, 0x84, 0x12, 0x34, 0x56, 0x78, 0xF1}, kStatusList}))};
  TcgSession session;
  TcgInitSessionContext(session, &scripted.protocol, 0x07FE, FALSE);
  UINT8 status = 0xEE;
  ASSERT_EQ(TcgStartSession(&session, uid::kAdminSp, TRUE, 0, nullptr, nullptr, &status), kTcgOk);
  EXPECT_EQ(session.TperSessionId, 0x12345678u);
}

TEST_F(TcgGoldenTest, GetMsidInBothForms) {
  TcgSession session = Session();
  UINT8 pin[kTcgMaxPin + 1];
  UINT32 length = 0;
  ASSERT_EQ(TcgReadMsid(&session, pin, &length), kTcgOk);
  // Opal "Get": [ CellBlock [ startColumn(3) = 3 (PIN), endColumn(4) = 3 ] ] (C_PIN table, column 3).
  EXPECT_EQ(SentPacket(1), ComPacket(0x07FE, 0x1001, 1, Cat({{0xF8}, kCPinMsid, Method({0x00, 0x16}), {0xF0, 0xF0, 0xF2, 0x03, 0x03, 0xF3, 0xF2, 0x04, 0x03, 0xF3, 0xF1, 0xF1}, kStatusList})));

  host::TperConfig enterprise;
  enterprise.kind = host::SscKind::Enterprise;
  enterprise.msid = "pw";
  UseTper(enterprise);
  TcgSession e = Session();
  ASSERT_EQ(TcgReadMsid(&e, pin, &length), kTcgOk);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(pin), length), "pw");
  // Enterprise "Get" by column names, and the StartSession without an authority.
  EXPECT_EQ(SentPacket(0), ComPacket(0x07FE, 0, 0, Cat({{0xF8}, kSmUid, kStartSession, {0xF0, 0x84, 0, 0, 0, 1}, kAdminSp, {0x01, 0xF1}, kStatusList})));
  const Bytes get = Cat({{0xF8}, kCPinMsid, Method({0x00, 0x06}), {0xF0, 0xF0, 0xF2}, Text("startColumn"), Text("PIN"), {0xF3, 0xF2}, Text("endColumn"),
                         Text("PIN"), {0xF3, 0xF1, 0xF2}, Text("ParamCheck"), {0x00, 0xF3, 0xF1}, kStatusList});
  EXPECT_EQ(SentPacket(1), ComPacket(0x07FE, 0x1001, 1, get));
}

TEST_F(TcgGoldenTest, SetCPinActivateRevertAndRevertSp) {
  TcgSession session = Session();
  ASSERT_EQ(TcgOpalTakeOwnership(&session, "pw", 2, "new", 3), kTcgOk);
  // Opal "Set": [ Values(1) = [ PIN(3) = "new" ] ] on C_PIN_SID.
  EXPECT_EQ(SentPacket(1), ComPacket(0x07FE, 0x1001, 1, Cat({{0xF8}, kCPinSid, Method({0x00, 0x17}), {0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x03, 0xA3, 'n', 'e', 'w', 0xF3, 0xF1, 0xF3, 0xF1}, kStatusList})));
  // "Activate" on the Locking SP object, no parameters.
  EXPECT_EQ(SentPacket(2), ComPacket(0x07FE, 0x1001, 1, Cat({{0xF8}, kLockingSp, Method({0x02, 0x03}), {0xF0, 0xF1}, kStatusList})));

  UINT8 notOpened = 9;
  ASSERT_EQ(TcgRevertLockingSp(&session, "new", 3, &notOpened), kTcgOk);
  EXPECT_EQ(notOpened, 0);
  // "RevertSP" on ThisSP, in the Locking SP session (the second session: TSN 0x1002).
  EXPECT_EQ(SentPacket(5), ComPacket(0x07FE, 0x1002, 1, Cat({{0xF8}, kThisSp, Method({0x00, 0x11}), {0xF0, 0xF1}, kStatusList})));
  UINT8 status = 0;
  ASSERT_EQ(TcgStartSession(&session, uid::kAdminSp, TRUE, 3, "new", uid::kAuthoritySid, &status), kTcgOk);
  ASSERT_EQ(TcgAdminSpRevert(&session, &status), kTcgOk);
  EXPECT_EQ(status, 0);
  // "Revert" on the Admin SP object.
  EXPECT_EQ(SentPacket(7), ComPacket(0x07FE, 0x1003, 1, Cat({{0xF8}, kAdminSp, Method({0x02, 0x02}), {0xF0, 0xF1}, kStatusList})));
  EXPECT_EQ(tper->Sent().size(), 8u) << "nothing after the reverts: the drive ended those sessions";
}

}  // namespace
}  // namespace storage::testing
