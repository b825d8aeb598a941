// The transport and session primitives of the method layer and the Level 0 reader.
#include "storage/tcg/tcg_method_layer.h"

#include "lib/memory_lib.h"
#include "lib/timer.h"
#include "storage/tcg/tcg_internal.h"

namespace storage {

using tcg::TcgCreate;
using tcg::TcgToken;

void TcgWipe(void *buffer, UINTN length) {
  // Stores through a volatile pointer count as side effects, so the compiler can't drop them as
  // dead even when the buffer is about to go, as it is in the TcgCall destructor.
  volatile UINT8 *p = static_cast<volatile UINT8 *>(buffer);
  for (UINTN i = 0; i < length; ++i) p[i] = 0;
}

void TcgInitSessionContext(TcgSession &session, EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *transport, UINT16 baseComId, BOOLEAN enterprise) {
  // The zeroes matter beyond tidiness: both session ids and the ComID extension start at 0, and
  // MethodPolls 0 selects the default poll bound.
  ZeroMem(&session, sizeof(session));
  session.Transport = transport;
  session.BaseComId = baseComId;
  session.Enterprise = enterprise ? 1 : 0;
}

// The returned pointer is the caller's own `session`, or null without a transport. The session
// functions below answer a null session with kTcgMissing, so the result can be handed to them
// directly.
TcgSession *TcgSessionFromRecord(const SecurityDeviceRecord *record, TcgSession &session) {
  if (record == nullptr || record->StorageSecurity == nullptr) return nullptr;
  TcgInitSessionContext(session, record->StorageSecurity, record->BaseComId, record->Enterprise != 0);
  // A revert or erase takes as long as the drive's data removal: wait for the longest time any
  // of its mechanisms reports, and never less than the layer's own bound.
  if (record->DataRemovalFeature != nullptr) {
    UINT64 longest = 0;
    for (UINT8 m = 0; m <= 5; ++m) {
      UINT16 time = 0;
      BOOLEAN minutes = FALSE;
      if (!TcgDataRemovalTime(record->DataRemovalFeature, m, &time, &minutes)) continue;
      // Times in minutes and in seconds are brought to seconds before comparing, so 3 minutes
      // (180) outranks 150 seconds.
      const UINT64 seconds = minutes ? UINT64(time) * 60 : time;
      if (seconds > longest) longest = seconds;
    }
    // One second is 500 polls of 2000 microseconds, with 60 seconds added on top. A longest time
    // of 60 minutes gives (3600 + 60) * 500 = 1,830,000 polls, above the default 1,800,000, and is
    // stored; 2 minutes gives 90,000, so MethodPolls stays 0 and the default applies.
    const UINT64 polls = (longest + 60) * (1000000 / kTcgPollIntervalUs);
    if (polls > kTcgMethodPolls) session.MethodPolls = polls > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<UINT32>(polls);
  }
  return &session;
}

// ---- IF-SEND and IF-RECV --------------------------------------------------------------------

namespace {
// Swaps the two bytes for the protocol-specific field: 0x07FE becomes 0xFE07, and the Level 0
// ComID 0x0001 becomes 0x0100.
UINT16 ComIdOnWire(UINT16 comId) { return static_cast<UINT16>((comId >> 8) | (comId << 8)); }
}  // namespace

UINT32 TcgIfSend(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *transport, UINT32 mediaId, UINT16 comId, UINT32 length, void *buffer) {
  if (transport == nullptr || buffer == nullptr) return kTcgMissing;
  // Transfers are whole 512-byte blocks: a length of 1 to 512 rounds to 512, while 513 rounds to
  // 1024 and is refused. The sum is done in 64 bits so that a huge length can't wrap to a small
  // one.
  const UINT64 rounded = (UINT64(length) + kTcgBufferSize - 1) / kTcgBufferSize * kTcgBufferSize;
  if (rounded > kTcgBufferSize) return kTcgTooLong;
  // The padding is written into the caller's buffer, which must therefore have room for the full
  // 512 bytes. Without it, whatever lay behind the message would go to the drive too.
  ZeroMem(static_cast<UINT8 *>(buffer) + length, static_cast<UINTN>(rounded - length));
  const EFI_STATUS status = transport->SendData(transport, mediaId, kTcgTransportTimeout, kTcgProtocolTcg, ComIdOnWire(comId),
                                                static_cast<UINTN>(rounded), buffer);
  return EFI_ERROR(status) ? kTcgFail : kTcgOk;
}

UINT32 TcgIfRecv(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *transport, UINT32 mediaId, UINT16 comId, TcgBuffer &buffer, UINT32 budget, UINT32 methodPolls) {
  if (transport == nullptr) return kTcgMissing;
  UINT64 polls;
  // At 2 ms a poll, a budget above 10 works out as seconds of delay: 100,000 gives 50,000,000
  // polls, or 100,000 seconds. Budgets of 1 to 10 all give 10 seconds. `methodPolls` counts only
  // when the budget is 0.
  if (budget > 10)
    polls = UINT64(budget) * 500;
  else if (budget > 0)
    polls = 5000;
  else
    polls = methodPolls != 0 ? methodPolls : kTcgMethodPolls;
  for (UINT64 poll = 0; poll < polls; ++poll) {
    // Cleared before each receive so that a short transfer leaves zeroes, not bytes of the
    // previous poll, in the header fields read below.
    ZeroMem(buffer.bytes, kTcgBufferSize);
    UINTN transferred = 0;
    const EFI_STATUS status =
        transport->ReceiveData(transport, mediaId, kTcgTransportTimeout, kTcgProtocolTcg, ComIdOnWire(comId), kTcgBufferSize, buffer.bytes, &transferred);
    // A transport error ends the wait at once; only a reply that isn't ready is polled again.
    if (EFI_ERROR(status)) return kTcgFail;
    // The discovery answer has no ComPacket header, so the fields below would be meaningless and
    // the first successful receive is taken.
    if (comId == kTcgLevel0ComId) return kTcgOk;
    // Bytes 8 to 11 of the ComPacket header are the outstanding data and bytes 16 to 19 its
    // length. A length of 0 means the drive has no answer yet; a nonzero outstanding count means
    // this one is not the whole answer. Both are polled again.
    const UINT32 outstanding = ReadBe32(buffer.bytes + 8);
    const UINT32 length = ReadBe32(buffer.bytes + 16);
    if (length != 0 && outstanding == 0) return kTcgOk;
    MicroSecondDelay(kTcgPollIntervalUs);
  }
  return kTcgFail;
}

// ---- One method call ------------------------------------------------------------------------

namespace {

// Sends the call and reads the reply into the same buffer, so the command is gone afterwards.
// kTcgOk means only that a method status was read: the caller must still check `methodStatus`,
// which is not written when an earlier step fails.
UINT32 Exchange(TcgSession *session, UINT32 length, TcgBuffer &buffer, TcgParse &parse, UINT8 *methodStatus, UINT32 budget) {
  if (session == nullptr || methodStatus == nullptr) return kTcgMissing;
  UINT32 r = TcgIfSend(session->Transport, session->MediaId, session->BaseComId, length, buffer.bytes);
  if (r != kTcgOk) return r;
  r = TcgIfRecv(session->Transport, session->MediaId, session->BaseComId, buffer, budget, session->MethodPolls);
  if (r != kTcgOk) return r;
  r = parse.Init(buffer.bytes, kTcgBufferSize);
  if (r != kTcgOk) return r;
  // A reply for another ComID or extension belongs to some other exchange, and its status must not
  // be taken for this call's.
  if (parse.ComId() != session->BaseComId || parse.ComIdExtension() != session->ComIdExtension) return kTcgFail;
  return parse.MethodStatus(*methodStatus);
}

}  // namespace

UINT32 TcgSendReceive(TcgSession *session, UINT32 length, TcgBuffer &buffer, TcgParse &parse, UINT8 *methodStatus) {
  return Exchange(session, length, buffer, parse, methodStatus, 0);
}

UINT32 TcgSendReceiveResult(TcgSession *session, UINT32 length, TcgBuffer &buffer, TcgParse &parse, UINT8 *methodStatus, UINT8 *value) {
  if (value == nullptr) return kTcgMissing;
  // Uses the fixed authentication budget, so the session's MethodPolls has no effect here.
  UINT32 r = Exchange(session, length, buffer, parse, methodStatus, kTcgAuthenticateBudget);
  if (r != kTcgOk) return r;
  TcgToken token;
  r = parse.Next(token);
  if (r != kTcgOk) return r;
  // `value` is written only when the results open with a list. Otherwise the function still
  // returns kTcgOk and leaves it alone, so callers must preset it.
  if (token.kind == TcgToken::Kind::StartList) return parse.NextU8(*value);
  return kTcgOk;
}

// ---- Building a call ------------------------------------------------------------------------

UINT32 TcgCall::Begin(const TcgSession *session, const TcgUid invoking, const TcgUid method) {
  // Each step runs only if the one before succeeded, so the first error is the one returned.
  // Parameters are added between this and Finish, in the order the method expects.
  if (session == nullptr) return kTcgMissing;
  UINT32 r = create.Init(buffer.bytes, kTcgBufferSize);
  if (r == kTcgOk) r = create.StartComPacket(session->BaseComId, session->ComIdExtension);
  if (r == kTcgOk) r = create.StartPacket(session->TperSessionId, session->HostSessionId, 0, 0, 0);
  if (r == kTcgOk) r = create.StartSubPacket(tcg::kSubPacketKindData);
  if (r == kTcgOk) r = create.StartMethodCall(invoking, method);
  if (r == kTcgOk) r = create.StartParameters();
  return r;
}

UINT32 TcgCall::Finish(UINT32 &length) {
  // Closes the levels in the reverse of the order Begin opened them. `length` comes from the last
  // step and is meaningful only when the result is kTcgOk.
  UINT32 r = create.EndParameters();
  if (r == kTcgOk) r = create.EndMethodCall();
  if (r == kTcgOk) r = create.EndSubPacket();
  if (r == kTcgOk) r = create.EndPacket();
  if (r == kTcgOk) r = create.EndComPacket(&length);
  return r;
}

UINT32 TcgCall::Named(UINT64 name, const void *bytes, UINT32 length) {
  UINT32 r = create.AddStartName();
  if (r == kTcgOk) r = create.AddUint(name);
  if (r == kTcgOk) r = create.AddBytes(bytes, length);
  if (r == kTcgOk) r = create.AddEndName();
  return r;
}

UINT32 TcgCall::NamedUint(UINT64 name, UINT64 value) {
  UINT32 r = create.AddStartName();
  if (r == kTcgOk) r = create.AddUint(name);
  if (r == kTcgOk) r = create.AddUint(value);
  if (r == kTcgOk) r = create.AddEndName();
  return r;
}

UINT32 TcgCall::NamedText(const char *name, const void *bytes, UINT32 length) {
  UINT32 r = create.AddStartName();
  // The name goes out without its terminating NUL: "Challenge" is 9 bytes.
  if (r == kTcgOk) r = create.AddBytes(name, static_cast<UINT32>(AsciiStrLen(name)));
  if (r == kTcgOk) r = create.AddBytes(bytes, length);
  if (r == kTcgOk) r = create.AddEndName();
  return r;
}

UINT32 TcgCall::NamedTextUint(const char *name, UINT64 value) {
  UINT32 r = create.AddStartName();
  if (r == kTcgOk) r = create.AddBytes(name, static_cast<UINT32>(AsciiStrLen(name)));
  if (r == kTcgOk) r = create.AddUint(value);
  if (r == kTcgOk) r = create.AddEndName();
  return r;
}

// Replies are received into this buffer as well, so whatever a caller needs from one must be read
// out before the TcgCall leaves scope.
TcgCall::~TcgCall() { TcgWipe(buffer.bytes, kTcgBufferSize); }

// ---- Sessions -------------------------------------------------------------------------------

UINT32 TcgStartSession(TcgSession *session, const TcgUid spUid, BOOLEAN, UINT32 challengeLength, const void *challenge, const UINT8 *signingAuthority,
                       UINT8 *methodStatus) {
  if (session == nullptr || spUid == nullptr || methodStatus == nullptr || (challengeLength != 0 && challenge == nullptr)) return kTcgMissing;
  // Starts from a known state whatever session was used before: Exchange compares the reply's
  // extension with this 0, and the host id 1 must come back in SyncSession.
  session->ComIdExtension = 0;
  session->HostSessionId = 1;
  session->TperSessionId = 0;
  // The session manager is addressed with both session ids 0.
  TcgSession manager = *session;
  // Changed in a copy, because `session` must keep host id 1 for the parameter below and for the
  // check of the reply. The copy's TPer id is already 0.
  manager.HostSessionId = 0;
  TcgCall call;
  UINT32 r = call.Begin(&manager, uid::kSmUid, uid::kMethodStartSession);
  if (r == kTcgOk) r = call.create.AddUintWidth(session->HostSessionId, 4);
  if (r == kTcgOk) r = call.create.AddUid(spUid);
  // Every session is opened read-write: each caller goes on to change something.
  if (r == kTcgOk) r = call.create.AddBoolean(true);
  // Optional parameters go by number: 0 is the host challenge and 3 the host signing authority. An
  // empty challenge is left out altogether, not sent with length 0.
  if (r == kTcgOk && challengeLength != 0) r = call.Named(0, challenge, challengeLength);
  if (r == kTcgOk && signingAuthority != nullptr) {
    r = call.create.AddStartName();
    if (r == kTcgOk) r = call.create.AddUint(3);
    if (r == kTcgOk) r = call.create.AddUid(signingAuthority);
    if (r == kTcgOk) r = call.create.AddEndName();
  }
  UINT32 length = 0;
  if (r == kTcgOk) r = call.Finish(length);
  if (r != kTcgOk) return r;
  TcgParse parse;
  r = TcgSendReceive(session, length, call.buffer, parse, methodStatus);
  if (r != kTcgOk) return r;
  // A refusal by the drive, such as for a wrong password, also returns kTcgOk. No session is open
  // then, so callers must check the method status before going on, and have nothing to end.
  if (*methodStatus != tcg::kStatusSuccess) return kTcgOk;
  // SyncSession: Call SMUID SyncSession [ HostSessionID SPSessionID ... ].
  UINT8 invoking[8], method[8];
  UINT32 hostSessionId = 0, tperSessionId = 0;
  // Each call consumes the next token, so the order of these conditions is the order of the reply
  // and can't be changed.
  const bool read = parse.Expect(TcgToken::Kind::Call) == kTcgOk && parse.NextUid(invoking) == kTcgOk && parse.NextUid(method) == kTcgOk &&
                    CompareMem(invoking, uid::kSmUid, 8) == 0 && CompareMem(method, uid::kMethodSyncSession, 8) == 0 &&
                    parse.Expect(TcgToken::Kind::StartList) == kTcgOk && parse.NextU32(hostSessionId) == kTcgOk && parse.NextU32(tperSessionId) == kTcgOk;
  if (!read || hostSessionId != session->HostSessionId) {
    // A session the TPer named is ended by its number, so it does not stay open on the drive.
    if (read) session->TperSessionId = tperSessionId;
    // The result is ignored because the start has failed either way.
    TcgEndSession(session);
    return kTcgFail;
  }
  // From here on Begin puts this number in every packet header, which ties later calls to the
  // session.
  session->TperSessionId = tperSessionId;
  return kTcgOk;
}

UINT32 TcgEndSession(TcgSession *session) {
  if (session == nullptr) return kTcgMissing;
  TcgCall call;
  // Built by hand, not with Begin and Finish, because the end-of-session token stands directly in
  // the sub-packet with no method call around it.
  UINT32 r = call.create.Init(call.buffer.bytes, kTcgBufferSize);
  if (r == kTcgOk) r = call.create.StartComPacket(session->BaseComId, session->ComIdExtension);
  if (r == kTcgOk) r = call.create.StartPacket(session->TperSessionId, session->HostSessionId, 0, 0, 0);
  if (r == kTcgOk) r = call.create.StartSubPacket(tcg::kSubPacketKindData);
  if (r == kTcgOk) r = call.create.AddEndOfSession();
  if (r == kTcgOk) r = call.create.EndSubPacket();
  if (r == kTcgOk) r = call.create.EndPacket();
  UINT32 length = 0;
  if (r == kTcgOk) r = call.create.EndComPacket(&length);
  if (r != kTcgOk) return r;
  r = TcgIfSend(session->Transport, session->MediaId, session->BaseComId, length, call.buffer.bytes);
  if (r != kTcgOk) return r;
  r = TcgIfRecv(session->Transport, session->MediaId, session->BaseComId, call.buffer, 0, session->MethodPolls);
  if (r != kTcgOk) return r;
  TcgParse parse;
  r = parse.Init(call.buffer.bytes, kTcgBufferSize);
  if (r != kTcgOk) return r;
  if (parse.ComId() != session->BaseComId || parse.ComIdExtension() != session->ComIdExtension) return kTcgFail;
  // The drive answers with the same token and no status list, so there is no method status to
  // read. The ids in `session` stay as they were until the next TcgStartSession.
  return parse.Expect(TcgToken::Kind::EndOfSession) == kTcgOk ? kTcgOk : kTcgFail;
}

UINT32 TcgAuthenticateSession(TcgSession *session, const void *challenge, UINT32 length, UINT8 *methodStatus, BOOLEAN *authenticated,
                              const TcgUid authority) {
  if (session == nullptr || methodStatus == nullptr || authenticated == nullptr || authority == nullptr || (challenge == nullptr && length != 0))
    return kTcgMissing;
  *authenticated = FALSE;
  TcgCall call;
  UINT32 r = call.Begin(session, uid::kThisSp, uid::kMethodAuthenticate);
  if (r == kTcgOk) r = call.create.AddUid(authority);
  // Unlike in TcgStartSession, an empty challenge is still sent, as a value of length 0.
  if (r == kTcgOk) r = call.NamedText("Challenge", challenge, length);
  UINT32 sendLength = 0;
  if (r == kTcgOk) r = call.Finish(sendLength);
  if (r != kTcgOk) return r;
  TcgParse parse;
  // Preset to 0 so that a reply without a result list counts as not authenticated. A status of
  // success with value 0 is a refusal: the function returns kTcgOk with `authenticated` FALSE, so
  // callers must look at both.
  UINT8 value = 0;
  r = TcgSendReceiveResult(session, sendLength, call.buffer, parse, methodStatus, &value);
  if (r != kTcgOk) return r;
  *authenticated = *methodStatus == tcg::kStatusSuccess && value == 1;
  return kTcgOk;
}

UINT8 *TcgLevel0Discovery(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *transport) {
  if (transport == nullptr) return nullptr;
  TcgBuffer buffer;
  // The budget of 1 hardly matters, since the first successful receive of this ComID returns.
  if (TcgIfRecv(transport, 0, kTcgLevel0ComId, buffer, 1) != kTcgOk) return nullptr;
  // The caller owns this copy and must free it; a failed allocation gives NULL, just like a failed
  // receive.
  auto *answer = static_cast<UINT8 *>(AllocateZeroPool(kTcgBufferSize));
  if (answer != nullptr) CopyMem(answer, buffer.bytes, kTcgBufferSize);
  return answer;
}

// ---- Level 0 --------------------------------------------------------------------------------

UINT32 TcgReadLevel0(std::span<const UINT8> answer, TcgLevel0Features &features) {
  // Cleared first, so a feature that isn't found reads as FALSE or 0. An answer with no
  // descriptors still returns kTcgOk.
  ZeroMem(&features, sizeof(features));
  constexpr UINT32 kHeader = 48;
  const ByteReader in(answer);
  UINT32 lengthBe = 0;
  if (!in.U32(0, lengthBe) || answer.size() < kHeader) return kTcgFail;
  // The length field doesn't count its own 4 bytes. A length of 140 puts the end at 144, leaving
  // offsets 48 to 143 for descriptors; 64-bit arithmetic keeps 0xFFFFFFFF + 4 from wrapping.
  const UINT64 said = UINT64(ReadBe32(answer.data())) + 4;
  const UINT64 end = said < answer.size() ? said : answer.size();
  UINT64 at = kHeader;
  while (at + 4 <= end) {
    const UINT16 code = ReadBe16(answer.data() + at);
    const UINT8 length = answer[at + 3];
    // With the end at 144, a descriptor at 124 with 16 data bytes just fits (124 + 4 + 16 = 144),
    // while 17 would stop the walk. Features found before that are kept.
    if (at + 4 + length > end) break;  // crosses the end: not used
    const UINT8 *data = answer.data() + at + 4;
    switch (code) {
      case 0x0002:
        if (length >= 1) {
          features.LockingFound = TRUE;
          features.Locking = data[0];
        }
        break;
      case kTcgFeatureEnterprise:
      case kTcgFeatureOpalV2:
      case kTcgFeatureOpalite:
      case kTcgFeaturePyriteV1:
      case kTcgFeaturePyriteV2:
      case kTcgFeatureRubyV1:
        // The first two data bytes are the base ComID, so 07 FE gives 0x07FE. With several of
        // these descriptors the last one sets FeatureCode and BaseComId, but Enterprise stays TRUE
        // once set.
        if (length >= 2) {
          if (code == kTcgFeatureEnterprise) features.Enterprise = TRUE;
          features.FeatureCode = code;
          features.BaseComId = ReadBe16(data);
        }
        break;
      case 0x0402:
        if (length >= 2) {
          features.BlockSidFound = TRUE;
          features.BlockSid[0] = data[0];
          features.BlockSid[1] = data[1];
        }
        break;
      case 0x0404:
        // `length` leaves out the 4-byte header, so at least 32 data bytes are needed. The copy
        // starts at the header, which is why TcgDataRemovalTime counts its offsets from there.
        if (4u + length >= kTcgDataRemovalCopySize) {
          features.DataRemovalFound = TRUE;
          CopyMem(features.DataRemoval, answer.data() + at, kTcgDataRemovalCopySize);
        }
        break;
      default:
        break;
    }
    // Unknown and too-short descriptors are stepped over as well. The step is at least 4, so the
    // walk ends even on zero lengths.
    at += 4 + length;
  }
  return kTcgOk;
}

BOOLEAN TcgDataRemovalTime(const UINT8 *descriptor, UINT8 mechanism, UINT16 *time, BOOLEAN *minutes) {
  // `descriptor` must be the full 36-byte copy; mechanism 5 reads up to byte 19. If byte 7 is 0x04
  // and bytes 12 and 13 are 00 05, mechanism 2 gives 5 with `minutes` TRUE, which
  // TcgSessionFromRecord counts as 300 seconds.
  if (descriptor == nullptr || time == nullptr || minutes == nullptr || mechanism > 5) return FALSE;
  *time = ReadBe16(descriptor + 8 + 2 * mechanism);
  *minutes = (descriptor[7] >> mechanism) & 1;
  return TRUE;
}

}  // namespace storage
