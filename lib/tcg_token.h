// The TCG storage core token library: builds and reads the ComPackets, packets, sub-packets and
// tokens that carry method calls between a host and a drive's TPer (TCG Storage Architecture
// Core: ComPacket, packet and data sub-packet headers; atoms tiny, short, medium and long; the
// sequence tokens; the method status list). Every image that talks to a self-encrypting drive
// links it; the TCG method layer sits on top.
//
// All multi-byte header fields and integer atoms are big-endian on the wire. The creator never
// writes past the buffer it is given; the parser reads only through the bounded reader and checks
// every header against its parent before looking inside.
#pragma once

#include <span>

#include "lib/base_lib.h"
#include "uefi/base.h"

namespace tcg {

// Results shared with the method layer, which passes them on unchanged.
enum TcgResult : UINT32 {
  kTcgSuccess = 0,
  kTcgFailure = 1,           // malformed data, an unexpected token, or a header outside its parent
  kTcgInvalidParameter = 2,  // a required argument is missing
  kTcgNoComPacket = 4,       // the reply holds no ComPacket (its Length is 0)
  kTcgBufferTooSmall = 5,    // what is being built does not fit its buffer
};

// Header sizes.
inline constexpr UINT32 kComPacketHeaderSize = 20;
inline constexpr UINT32 kPacketHeaderSize = 24;
inline constexpr UINT32 kSubPacketHeaderSize = 12;
inline constexpr UINT32 kAllHeadersSize = kComPacketHeaderSize + kPacketHeaderSize + kSubPacketHeaderSize;
inline constexpr UINT16 kSubPacketKindData = 0;

// Sequence tokens.
inline constexpr UINT8 kTokenStartList = 0xF0;
inline constexpr UINT8 kTokenEndList = 0xF1;
inline constexpr UINT8 kTokenStartName = 0xF2;
inline constexpr UINT8 kTokenEndName = 0xF3;
inline constexpr UINT8 kTokenCall = 0xF8;
inline constexpr UINT8 kTokenEndOfData = 0xF9;
inline constexpr UINT8 kTokenEndOfSession = 0xFA;
inline constexpr UINT8 kTokenStartTransaction = 0xFB;
inline constexpr UINT8 kTokenEndTransaction = 0xFC;
inline constexpr UINT8 kTokenEmpty = 0xFF;

// Method status codes a TPer answers.
inline constexpr UINT8 kStatusSuccess = 0x00;
inline constexpr UINT8 kStatusNotAuthorized = 0x01;
inline constexpr UINT8 kStatusSpBusy = 0x03;
inline constexpr UINT8 kStatusSpFailed = 0x04;
inline constexpr UINT8 kStatusSpDisabled = 0x05;
inline constexpr UINT8 kStatusSpFrozen = 0x06;
inline constexpr UINT8 kStatusNoSessionsAvailable = 0x07;
inline constexpr UINT8 kStatusInvalidParameter = 0x0C;
inline constexpr UINT8 kStatusTperMalfunction = 0x0F;
inline constexpr UINT8 kStatusAuthorityLockedOut = 0x12;
inline constexpr UINT8 kStatusFail = 0x3F;

using TcgUid = UINT8[8];

// Builds one ComPacket with one packet and one data sub-packet into a caller's buffer.
class TcgCreate {
 public:
  TcgResult Init(void *buffer, UINT32 size);
  TcgResult StartComPacket(UINT16 comId, UINT16 comIdExtension);
  TcgResult StartPacket(UINT32 tperSessionId, UINT32 hostSessionId, UINT32 sequenceNumber, UINT16 ackType, UINT32 acknowledgement);
  TcgResult StartSubPacket(UINT16 kind);
  // Pads the sub-packet's payload to a multiple of four (the padding is not counted in its Length).
  TcgResult EndSubPacket();
  TcgResult EndPacket();
  // The ComPacket's whole size (header included): what is to be sent.
  TcgResult EndComPacket(UINT32 *size);

  TcgResult AddToken(UINT8 token);
  TcgResult AddStartList() { return AddToken(kTokenStartList); }
  TcgResult AddEndList() { return AddToken(kTokenEndList); }
  TcgResult AddStartName() { return AddToken(kTokenStartName); }
  TcgResult AddEndName() { return AddToken(kTokenEndName); }
  TcgResult AddEndOfData() { return AddToken(kTokenEndOfData); }
  TcgResult AddEndOfSession() { return AddToken(kTokenEndOfSession); }
  // An unsigned integer in the shortest atom: tiny below 64, else a short atom of the fewest bytes.
  TcgResult AddUint(UINT64 value);
  // An unsigned integer as a short atom of exactly `width` bytes (1-8), for fields whose width
  // the standard fixes (HostSessionID as four bytes).
  TcgResult AddUintWidth(UINT64 value, UINT32 width);
  TcgResult AddBoolean(bool value) { return AddUint(value ? 1 : 0); }
  // A byte sequence in the shortest atom that holds it: short up to 15 bytes, medium up to 2047,
  // long up to 16 MiB - 1.
  TcgResult AddBytes(std::span<const UINT8> bytes);
  TcgResult AddBytes(const void *bytes, UINT32 length) { return AddBytes(std::span<const UINT8>(static_cast<const UINT8 *>(bytes), length)); }
  TcgResult AddUid(const TcgUid uid) { return AddBytes(uid, 8); }
  // Call, invoking UID, method UID.
  TcgResult StartMethodCall(const TcgUid invoking, const TcgUid method);
  TcgResult StartParameters() { return AddStartList(); }
  TcgResult EndParameters() { return AddEndList(); }
  // End of data and the empty status list [0 0 0] a host sends after its parameters.
  TcgResult EndMethodCall();

  UINT32 Used() const { return used_; }

 private:
  TcgResult Put(const void *bytes, UINT32 length);
  UINT8 *buffer_ = nullptr;
  UINT32 size_ = 0;
  UINT32 used_ = 0;
  UINT32 comPacket_ = 0, packet_ = 0, subPacket_ = 0;  // offsets of the open headers
  bool inComPacket_ = false, inPacket_ = false, inSubPacket_ = false;
};

// One token as read: an atom (integer or byte sequence) or a one-byte sequence token.
struct TcgToken {
  enum class Kind : UINT8 { Atom, StartList, EndList, StartName, EndName, Call, EndOfData, EndOfSession, StartTransaction, EndTransaction, Empty };
  Kind kind = Kind::Empty;
  bool byteSequence = false;  // an atom whose B bit is set
  bool isSigned = false;      // an atom whose S bit is set
  std::span<const UINT8> data;  // an atom's payload (for a tiny atom, its one byte of value)
  UINT64 tinyValue = 0;         // a tiny atom's value
  bool tiny = false;
};

// Reads the one data sub-packet of a reply. Init checks the three headers: the ComPacket's
// Length with its header within the buffer, the packet inside the ComPacket and the sub-packet
// inside the packet, every length checked as a size.
class TcgParse {
 public:
  TcgResult Init(const void *buffer, UINT32 size);

  UINT16 ComId() const { return comId_; }
  UINT16 ComIdExtension() const { return comIdExtension_; }
  UINT32 OutstandingData() const { return outstanding_; }
  UINT32 TperSessionId() const { return tperSessionId_; }
  UINT32 HostSessionId() const { return hostSessionId_; }
  std::span<const UINT8> Payload() const { return payload_; }

  TcgResult Next(TcgToken &token);
  TcgResult Peek(TcgToken &token) const;
  // The next token must be this sequence token.
  TcgResult Expect(TcgToken::Kind kind);
  TcgResult NextUint(UINT64 &value);
  TcgResult NextU8(UINT8 &value);
  TcgResult NextU16(UINT16 &value);
  TcgResult NextU32(UINT32 &value);
  TcgResult NextBoolean(bool &value);
  TcgResult NextBytes(std::span<const UINT8> &bytes);
  TcgResult NextUid(UINT8 (&uid)[8]);
  // Skips one whole value: an atom, or a list or name with everything nested in it.
  TcgResult SkipValue();
  // The method status: walks the whole payload from its start, checking every token and that the
  // lists and names balance, to the end of data at the outermost level, then reads the status
  // list [status reserved reserved]. No end of data, or no status list after it: kTcgFailure.
  TcgResult MethodStatus(UINT8 &status) const;
  // Back to the first token of the payload.
  void Rewind() { offset_ = 0; }

 private:
  static TcgResult Decode(std::span<const UINT8> in, UINT32 &offset, TcgToken &token);
  std::span<const UINT8> payload_;
  UINT32 offset_ = 0;
  UINT16 comId_ = 0, comIdExtension_ = 0;
  UINT32 outstanding_ = 0, tperSessionId_ = 0, hostSessionId_ = 0;
};

}  // namespace tcg
