/*
 * Builds TCG messages into a caller's buffer and reads replies in place. TcgCreate opens
 * ComPacket, packet and sub-packet in that order, appends tokens through Put and closes the levels
 * innermost first; each closing call fills in the length that was still unknown when its header
 * was written. TcgParse::Init peels off the same three headers and keeps the innermost payload as
 * a view, which the Next methods walk through Decode, advancing a shared offset. The caller's
 * buffer must therefore outlive the object working on it.
 */
#include "lib/tcg_token.h"

namespace tcg {
namespace {

// Writes the most significant byte first, so 0x012C in two bytes becomes 01 2C. Bits above the
// width are dropped silently, which is why AddUintWidth checks the range before calling.
void PutBe(UINT8 *at, UINT64 value, UINT32 width) {
  for (UINT32 i = 0; i < width; ++i) at[i] = static_cast<UINT8>(value >> (8 * (width - 1 - i)));
}

UINT64 GetBe(std::span<const UINT8> bytes) {
  UINT64 value = 0;
  for (UINT8 b : bytes) value = (value << 8) | b;
  return value;
}

bool ReadBe16(const ByteReader &in, UINT64 offset, UINT16 &out) {
  std::span<const UINT8> b;
  if (!in.Bytes(offset, 2, b)) return false;
  out = static_cast<UINT16>(GetBe(b));
  return true;
}

bool ReadBe32(const ByteReader &in, UINT64 offset, UINT32 &out) {
  std::span<const UINT8> b;
  if (!in.Bytes(offset, 4, b)) return false;
  out = static_cast<UINT32>(GetBe(b));
  return true;
}

// Fewest bytes that hold the value: 0 and 0xFF give 1, 0x100 gives 2. The limit of 8 also keeps
// the shift below 64 bits, where it would be undefined.
UINT32 BytesFor(UINT64 value) {
  UINT32 n = 1;
  while (n < 8 && (value >> (8 * n)) != 0) ++n;
  return n;
}

}  // namespace

// ---- Building -------------------------------------------------------------------------------

TcgResult TcgCreate::Init(void *buffer, UINT32 size) {
  // A null buffer is refused before the reset, so the object keeps whatever state it had.
  if (buffer == nullptr) return kTcgInvalidParameter;
  *this = TcgCreate{};
  buffer_ = static_cast<UINT8 *>(buffer);
  size_ = size;
  return kTcgSuccess;
}

TcgResult TcgCreate::Put(const void *bytes, UINT32 length) {
  if (buffer_ == nullptr) return kTcgInvalidParameter;
  // used_ never exceeds size_, so this subtraction cannot wrap, whereas used_ + length could. A
  // refused Put writes nothing and leaves used_ alone.
  if (length > size_ - used_) return kTcgBufferTooSmall;
  CopyMem(buffer_ + used_, bytes, length);
  used_ += length;
  return kTcgSuccess;
}

TcgResult TcgCreate::StartComPacket(UINT16 comId, UINT16 comIdExtension) {
  if (inComPacket_) return kTcgFailure;
  UINT8 header[kComPacketHeaderSize] = {};
  PutBe(header + 4, comId, 2);
  PutBe(header + 6, comIdExtension, 2);
  // Remembers where the header starts so that EndComPacket can fill in its length, which stays
  // zero until then. The level counts as open only once the header has fitted.
  comPacket_ = used_;
  const TcgResult r = Put(header, sizeof(header));
  if (r == kTcgSuccess) inComPacket_ = true;
  return r;
}

TcgResult TcgCreate::StartPacket(UINT32 tperSessionId, UINT32 hostSessionId, UINT32 sequenceNumber, UINT16 ackType, UINT32 acknowledgement) {
  if (!inComPacket_ || inPacket_) return kTcgFailure;
  UINT8 header[kPacketHeaderSize] = {};
  PutBe(header + 0, tperSessionId, 4);
  PutBe(header + 4, hostSessionId, 4);
  PutBe(header + 8, sequenceNumber, 4);
  PutBe(header + 14, ackType, 2);
  PutBe(header + 16, acknowledgement, 4);
  packet_ = used_;
  const TcgResult r = Put(header, sizeof(header));
  if (r == kTcgSuccess) inPacket_ = true;
  return r;
}

TcgResult TcgCreate::StartSubPacket(UINT16 kind) {
  if (!inPacket_ || inSubPacket_) return kTcgFailure;
  UINT8 header[kSubPacketHeaderSize] = {};
  PutBe(header + 6, kind, 2);
  subPacket_ = used_;
  const TcgResult r = Put(header, sizeof(header));
  if (r == kTcgSuccess) inSubPacket_ = true;
  return r;
}

TcgResult TcgCreate::EndSubPacket() {
  if (!inSubPacket_) return kTcgFailure;
  const UINT32 length = used_ - subPacket_ - kSubPacketHeaderSize;
  // Five payload bytes need three of padding and eight need none; the outer modulo turns the 4 of
  // an already aligned length into 0.
  const UINT32 pad = (4 - length % 4) % 4;
  const UINT8 zeros[4] = {};
  // The padding goes in before the length is written, so if it does not fit, the sub-packet stays
  // open and its length stays zero.
  const TcgResult r = Put(zeros, pad);
  if (r != kTcgSuccess) return r;
  PutBe(buffer_ + subPacket_ + 8, length, 4);
  inSubPacket_ = false;
  return kTcgSuccess;
}

TcgResult TcgCreate::EndPacket() {
  if (!inPacket_ || inSubPacket_) return kTcgFailure;
  // Counts everything behind the packet's own header, including the sub-packet's header and
  // padding: five payload bytes give 12 + 5 + 3 = 20.
  PutBe(buffer_ + packet_ + 20, used_ - packet_ - kPacketHeaderSize, 4);
  inPacket_ = false;
  return kTcgSuccess;
}

TcgResult TcgCreate::EndComPacket(UINT32 *size) {
  if (size == nullptr) return kTcgInvalidParameter;
  if (!inComPacket_ || inPacket_) return kTcgFailure;
  // The same five-byte payload gives 24 + 20 = 44 here, and the size handed back is 64 because it
  // includes this header.
  PutBe(buffer_ + comPacket_ + 16, used_ - comPacket_ - kComPacketHeaderSize, 4);
  inComPacket_ = false;
  *size = used_ - comPacket_;
  return kTcgSuccess;
}

TcgResult TcgCreate::AddToken(UINT8 token) {
  if (!inSubPacket_) return kTcgFailure;
  return Put(&token, 1);
}

TcgResult TcgCreate::AddUintWidth(UINT64 value, UINT32 width) {
  if (!inSubPacket_) return kTcgFailure;
  // A width of 8 skips the range test: every value fits, and shifting a 64-bit value by 64 would
  // be undefined.
  if (width == 0 || width > 8 || (width < 8 && (value >> (8 * width)) != 0)) return kTcgInvalidParameter;
  UINT8 atom[9];
  atom[0] = static_cast<UINT8>(0x80 | width);  // short atom, integer, unsigned
  PutBe(atom + 1, value, width);
  return Put(atom, 1 + width);
}

TcgResult TcgCreate::AddUint(UINT64 value) {
  // The value is its own token here: 63 becomes 3F, while 64 needs a short atom, 81 40, and 300
  // becomes 82 01 2C.
  if (value < 64) return AddToken(static_cast<UINT8>(value));  // tiny atom, unsigned
  return AddUintWidth(value, BytesFor(value));
}

TcgResult TcgCreate::AddBytes(std::span<const UINT8> bytes) {
  if (!inSubPacket_) return kTcgFailure;
  if (bytes.data() == nullptr && !bytes.empty()) return kTcgInvalidParameter;
  const UINTN n = bytes.size();
  UINT8 header[4];
  UINT32 headerSize;
  if (n <= 15) {
    header[0] = static_cast<UINT8>(0xA0 | n);  // short atom, byte sequence
    headerSize = 1;
  } else if (n <= 2047) {
    // The length has 11 bits, the top three in the first byte and the rest in the second: 300
    // bytes start with D1 2C.
    header[0] = static_cast<UINT8>(0xD0 | (n >> 8));  // medium atom, byte sequence
    header[1] = static_cast<UINT8>(n);
    headerSize = 2;
  } else if (n <= 0xFFFFFF) {
    header[0] = 0xE2;  // long atom, byte sequence
    PutBe(header + 1, n, 3);
    headerSize = 4;
  } else {
    return kTcgInvalidParameter;
  }
  // Checks header and contents as one, so a full buffer never ends in a header without its bytes.
  // It also means the Put of the header cannot fail for lack of room.
  if (UINT64(headerSize) + n > size_ - used_) return kTcgBufferTooSmall;
  Put(header, headerSize);
  return Put(bytes.data(), static_cast<UINT32>(n));
}

TcgResult TcgCreate::StartMethodCall(const TcgUid invoking, const TcgUid method) {
  if (invoking == nullptr || method == nullptr) return kTcgInvalidParameter;
  // Tokens are appended one at a time, so a failure midway leaves the earlier ones in the buffer;
  // the message has to be started over with Init.
  TcgResult r = AddToken(kTokenCall);
  if (r == kTcgSuccess) r = AddUid(invoking);
  if (r == kTcgSuccess) r = AddUid(method);
  return r;
}

TcgResult TcgCreate::EndMethodCall() {
  TcgResult r = AddEndOfData();
  if (r == kTcgSuccess) r = AddStartList();
  // Each zero is a tiny atom, so the whole ending is F9 F0 00 00 00 F1.
  for (int i = 0; i < 3 && r == kTcgSuccess; ++i) r = AddUint(0);
  if (r == kTcgSuccess) r = AddEndList();
  return r;
}

// ---- Reading --------------------------------------------------------------------------------

TcgResult TcgParse::Init(const void *buffer, UINT32 size) {
  *this = TcgParse{};
  if (buffer == nullptr) return kTcgInvalidParameter;
  const ByteReader in(buffer, size);
  UINT32 comLength = 0;
  // These fields are stored before the length is judged, so OutstandingData and the ComID can
  // still be read after kTcgNoComPacket.
  if (!ReadBe16(in, 4, comId_) || !ReadBe16(in, 6, comIdExtension_) || !ReadBe32(in, 8, outstanding_) || !ReadBe32(in, 16, comLength))
    return kTcgFailure;
  if (comLength == 0) return kTcgNoComPacket;
  // Header and Length together within the buffer; then each level inside the one around it.
  if (!in.Has(kComPacketHeaderSize, comLength)) return kTcgFailure;
  // This reader spans only the ComPacket's stated length. A length of 10 therefore fails at the
  // packet's length field, even if the buffer itself goes on.
  const ByteReader com(static_cast<const UINT8 *>(buffer) + kComPacketHeaderSize, comLength);
  UINT32 packetLength = 0;
  if (!ReadBe32(com, 0, tperSessionId_) || !ReadBe32(com, 4, hostSessionId_) || !ReadBe32(com, 20, packetLength)) return kTcgFailure;
  if (!com.Has(kPacketHeaderSize, packetLength)) return kTcgFailure;
  const ByteReader packet(static_cast<const UINT8 *>(buffer) + kComPacketHeaderSize + kPacketHeaderSize, packetLength);
  UINT16 kind = 0;
  UINT32 subLength = 0;
  if (!ReadBe16(packet, 6, kind) || !ReadBe32(packet, 8, subLength)) return kTcgFailure;
  if (kind != kSubPacketKindData || !packet.Has(kSubPacketHeaderSize, subLength)) return kTcgFailure;
  std::span<const UINT8> payload;
  if (!packet.Bytes(kSubPacketHeaderSize, subLength, payload)) return kTcgFailure;
  // Set last, so a failed Init leaves an empty payload. Padding behind the sub-packet's stated
  // length is not part of the view.
  payload_ = payload;
  return kTcgSuccess;
}

// The first byte's range selects the form, and with it where the length and the two flag bits sit.
// Offset and token are written only once the whole token has been read, so a failure leaves the
// caller's position where it was.
TcgResult TcgParse::Decode(std::span<const UINT8> in, UINT32 &offset, TcgToken &token) {
  const ByteReader r(in);
  UINT8 b = 0;
  if (!r.U8(offset, b)) return kTcgFailure;
  TcgToken t;
  UINT32 header = 1;
  UINT64 length = 0;
  if (b < 0x80) {
    t.kind = TcgToken::Kind::Atom;
    t.tiny = true;
    t.isSigned = (b & 0x40) != 0;
    // Holds the raw low six bits without sign extension: 0x45 is marked signed and gives 5.
    t.tinyValue = b & 0x3F;
    if (!r.Bytes(offset, 1, t.data)) return kTcgFailure;
    offset += 1;
    token = t;
    return kTcgSuccess;
  }
  if (b < 0xC0) {  // short atom
    t.byteSequence = (b & 0x20) != 0;
    t.isSigned = (b & 0x10) != 0;
    length = b & 0x0F;
  } else if (b < 0xE0) {  // medium atom
    UINT8 low = 0;
    if (!r.U8(offset + 1, low)) return kTcgFailure;
    t.byteSequence = (b & 0x10) != 0;
    t.isSigned = (b & 0x08) != 0;
    // Undoes the medium form of AddBytes: D1 2C is a byte sequence of (1 << 8) + 0x2C = 300 bytes.
    length = (UINT64(b & 0x07) << 8) | low;
    header = 2;
  } else if (b < 0xE4) {  // long atom
    std::span<const UINT8> len;
    if (!r.Bytes(offset + 1, 3, len)) return kTcgFailure;
    t.byteSequence = (b & 0x02) != 0;
    t.isSigned = (b & 0x01) != 0;
    length = GetBe(len);
    header = 4;
  } else {
    switch (b) {
      case kTokenStartList: t.kind = TcgToken::Kind::StartList; break;
      case kTokenEndList: t.kind = TcgToken::Kind::EndList; break;
      case kTokenStartName: t.kind = TcgToken::Kind::StartName; break;
      case kTokenEndName: t.kind = TcgToken::Kind::EndName; break;
      case kTokenCall: t.kind = TcgToken::Kind::Call; break;
      case kTokenEndOfData: t.kind = TcgToken::Kind::EndOfData; break;
      case kTokenEndOfSession: t.kind = TcgToken::Kind::EndOfSession; break;
      case kTokenStartTransaction: t.kind = TcgToken::Kind::StartTransaction; break;
      case kTokenEndTransaction: t.kind = TcgToken::Kind::EndTransaction; break;
      case kTokenEmpty: t.kind = TcgToken::Kind::Empty; break;
      default: return kTcgFailure;  // reserved codes
    }
    offset += 1;
    token = t;
    return kTcgSuccess;
  }
  t.kind = TcgToken::Kind::Atom;
  // The position is summed in 64 bits so that it cannot wrap, and the check comes before offset
  // moves.
  if (!r.Bytes(UINT64(offset) + header, length, t.data)) return kTcgFailure;  // the atom runs past the payload
  offset += header + static_cast<UINT32>(length);
  token = t;
  return kTcgSuccess;
}

TcgResult TcgParse::Next(TcgToken &token) { return Decode(payload_, offset_, token); }

TcgResult TcgParse::Peek(TcgToken &token) const {
  // Decodes from a copy of the position, so the following Next returns the same token.
  UINT32 offset = offset_;
  return Decode(payload_, offset, token);
}

TcgResult TcgParse::Expect(TcgToken::Kind kind) {
  TcgToken t;
  // The token is consumed before its kind is compared, so a mismatch has already moved past it.
  // Where several kinds are possible, Peek first.
  const TcgResult r = Next(t);
  if (r != kTcgSuccess) return r;
  return t.kind == kind ? kTcgSuccess : kTcgFailure;
}

TcgResult TcgParse::NextUint(UINT64 &value) {
  TcgToken t;
  const TcgResult r = Next(t);
  if (r != kTcgSuccess) return r;
  // A signed atom is refused rather than reinterpreted, and as with Expect the refused token is
  // already consumed.
  if (t.kind != TcgToken::Kind::Atom || t.byteSequence || t.isSigned) return kTcgFailure;
  if (t.tiny) {
    value = t.tinyValue;
    return kTcgSuccess;
  }
  // Judged by size, not value: nine bytes are refused even if the leading ones are zero.
  if (t.data.size() > 8) return kTcgFailure;
  value = GetBe(t.data);
  return kTcgSuccess;
}

namespace {
// An unsigned atom that must fit the field it is read into.
template <typename T>
TcgResult NextWithin(TcgParse &parse, T &value, UINT64 most) {
  UINT64 v = 0;
  const TcgResult r = parse.NextUint(v);
  if (r != kTcgSuccess) return r;
  // Refuses instead of truncating: 256 read as a UINT8 fails and leaves the caller's variable
  // unchanged rather than storing 0.
  if (v > most) return kTcgFailure;
  value = static_cast<T>(v);
  return kTcgSuccess;
}
}  // namespace

TcgResult TcgParse::NextU8(UINT8 &value) { return NextWithin(*this, value, 0xFF); }
TcgResult TcgParse::NextU16(UINT16 &value) { return NextWithin(*this, value, 0xFFFF); }
TcgResult TcgParse::NextU32(UINT32 &value) { return NextWithin(*this, value, 0xFFFFFFFF); }

TcgResult TcgParse::NextBoolean(bool &value) {
  UINT8 v = 0;
  // Only 0 and 1 count as booleans; 2 is an error, not true.
  const TcgResult r = NextWithin(*this, v, 1);
  if (r == kTcgSuccess) value = v == 1;
  return r;
}

TcgResult TcgParse::NextBytes(std::span<const UINT8> &bytes) {
  TcgToken t;
  const TcgResult r = Next(t);
  if (r != kTcgSuccess) return r;
  if (t.kind != TcgToken::Kind::Atom || !t.byteSequence) return kTcgFailure;
  // A view into the buffer given to Init, not a copy; it is valid only as long as that buffer is.
  bytes = t.data;
  return kTcgSuccess;
}

TcgResult TcgParse::NextUid(UINT8 (&uid)[8]) {
  std::span<const UINT8> bytes;
  const TcgResult r = NextBytes(bytes);
  if (r != kTcgSuccess) return r;
  // Checked before the copy, since CopyMem takes a fixed eight bytes and a shorter atom would be
  // read past its end.
  if (bytes.size() != 8) return kTcgFailure;
  CopyMem(uid, bytes.data(), 8);
  return kTcgSuccess;
}

TcgResult TcgParse::SkipValue() {
  TcgToken t;
  TcgResult r = Next(t);
  if (r != kTcgSuccess) return r;
  if (t.kind == TcgToken::Kind::Atom) return kTcgSuccess;
  TcgToken::Kind close;
  if (t.kind == TcgToken::Kind::StartList)
    close = TcgToken::Kind::EndList;
  else if (t.kind == TcgToken::Kind::StartName)
    close = TcgToken::Kind::EndName;
  else
    return kTcgFailure;
  for (;;) {
    // Looks before consuming because the closing token is not a value and SkipValue would refuse
    // it. That refusal is also what catches a wrong closer, such as an end of list inside a name.
    r = Peek(t);
    if (r != kTcgSuccess) return r;
    if (t.kind == close) return Next(t);
    r = SkipValue();
    if (r != kTcgSuccess) return r;
  }
}

TcgResult TcgParse::MethodStatus(UINT8 &status) const {
  // Nesting is bounded: no method this host sends is answered more than a few levels deep.
  constexpr UINT32 kMaxDepth = 16;
  TcgToken::Kind open[kMaxDepth];
  UINT32 depth = 0;
  UINT32 offset = 0;
  TcgToken t;
  for (;;) {
    // Walks with its own offset from the start of the payload, so the caller's reading position
    // does not matter and is not changed. Running out of tokens fails here, which covers a reply
    // without an end of data.
    TcgResult r = Decode(payload_, offset, t);
    if (r != kTcgSuccess) return r;
    switch (t.kind) {
      case TcgToken::Kind::StartList:
      case TcgToken::Kind::StartName:
        if (depth == kMaxDepth) return kTcgFailure;
        open[depth++] = t.kind;
        break;
      case TcgToken::Kind::EndList:
        // Pops the innermost opener and compares its kind, so F0 F2 F1 fails although its depth
        // count alone would look plausible. The depth test comes first to keep the index from
        // going below zero.
        if (depth == 0 || open[--depth] != TcgToken::Kind::StartList) return kTcgFailure;
        break;
      case TcgToken::Kind::EndName:
        if (depth == 0 || open[--depth] != TcgToken::Kind::StartName) return kTcgFailure;
        break;
      case TcgToken::Kind::EndOfData: {
        if (depth != 0) return kTcgFailure;
        // A copy placed just behind the end of data reads the status list with the ordinary
        // methods while this object stays const.
        TcgParse list = *this;
        list.offset_ = offset;
        UINT64 code = 0, reserved1 = 0, reserved2 = 0;
        // The payload F0 F1 F9 F0 00 00 00 F1 yields status 0. The two reserved values must be
        // unsigned integers, but what they hold is not checked.
        if (list.Expect(TcgToken::Kind::StartList) != kTcgSuccess || list.NextUint(code) != kTcgSuccess || list.NextUint(reserved1) != kTcgSuccess ||
            list.NextUint(reserved2) != kTcgSuccess || list.Expect(TcgToken::Kind::EndList) != kTcgSuccess || code > 0xFF)
          return kTcgFailure;
        status = static_cast<UINT8>(code);
        return kTcgSuccess;
      }
      case TcgToken::Kind::EndOfSession:
        return kTcgFailure;  // the session ended without a status list
      default:
        break;
    }
  }
}

}  // namespace tcg
