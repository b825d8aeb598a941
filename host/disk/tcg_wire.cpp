/*
 * Turns a received ComPacket into a tree of values and builds the bytes of an answer. Inbound data
 * is unwrapped from the outside in, ComPacket, packet, sub-packet, then token stream, and each
 * declared length is checked against its enclosing layer before it is used. Reading reports
 * failure as a non-empty string. Outbound data goes the other way: an Encoder collects the token
 * stream, and the headers are then wrapped around it. No state is shared between calls.
 */
#include "host/disk/tcg_wire.h"

namespace host::tcgwire {
namespace {

UINT64 Be(std::span<const UINT8> b) {
  UINT64 v = 0;
  for (UINT8 x : b) v = v << 8 | x;
  return v;
}

// Writes the low `width` bytes, highest first, and drops anything above them: 0x1001 at width 4
// becomes 00 00 10 01.
void PutBe(std::vector<UINT8> &out, UINT64 value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<UINT8>(value >> (8 * i)));
}

// One level of the stream: reads values until `close` (or the end at the top level).
std::string DecodeLevel(std::span<const UINT8> s, size_t &at, std::vector<Value> &out, int close, int depth) {
  // Each nesting level costs one recursive call, so this bounds the stack that the input can use.
  if (depth > 32) return "nested too deep";
  while (at < s.size()) {
    const UINT8 b = s[at];
    if (close >= 0 && b == close) {
      ++at;
      return "";
    }
    Value v;
    // Tiny atom, value in the low six bits: 0x05 is unsigned 5, 0x45 is Int with number 5.
    if (b <= 0x7F) {
      v.type = (b & 0x40) ? Value::Type::Int : Value::Type::Uint;
      v.number = b & 0x3F;
      ++at;
    } else if (b <= 0xE3) {
      size_t head, len;
      bool binary, sign;
      if (b <= 0xBF) {
        // Short atom: 0xA8 announces eight bytes of binary data.
        head = 1, len = b & 0x0F, binary = b & 0x20, sign = b & 0x10;
      } else if (b <= 0xDF) {
        if (at + 1 >= s.size()) return "medium atom header cut";
        // Medium atom, eleven length bits over two bytes: D0 20 announces 32 binary bytes.
        head = 2, len = (size_t(b & 0x07) << 8) | s[at + 1], binary = b & 0x10, sign = b & 0x08;
      } else {
        if (at + 3 >= s.size()) return "long atom header cut";
        head = 4, len = (size_t(s[at + 1]) << 16) | (size_t(s[at + 2]) << 8) | s[at + 3], binary = b & 0x02, sign = b & 0x01;
      }
      // The header checks above ensure at + head is within s, so the subtraction can't wrap.
      if (len > s.size() - at - head) return "atom runs past the data";
      auto body = s.subspan(at + head, len);
      if (binary) {
        v.type = Value::Type::Bytes;
        v.bytes.assign(body.begin(), body.end());
      } else {
        if (len > 8) return "integer wider than 8 bytes";
        v.type = sign ? Value::Type::Int : Value::Type::Uint;
        v.number = Be(body);
      }
      at += head + len;
    } else {
      ++at;
      switch (b) {
        case 0xF0: {
          v.type = Value::Type::List;
          // `at` is shared by reference, so on return it already stands past the closing token.
          std::string e = DecodeLevel(s, at, v.items, 0xF1, depth + 1);
          if (!e.empty()) return e;
          break;
        }
        case 0xF2: {
          v.type = Value::Type::Name;
          std::string e = DecodeLevel(s, at, v.items, 0xF3, depth + 1);
          if (!e.empty()) return e;
          if (v.items.size() != 2) return "a name without exactly a name and a value";
          break;
        }
        // The closer this level waits for was taken at the top of the loop; one arriving here is
        // stray or mismatched.
        case 0xF1: return "end of list without a list";
        case 0xF3: return "end of name without a name";
        case 0xF8: v.type = Value::Type::Call; break;
        case 0xF9: v.type = Value::Type::EndOfData; break;
        case 0xFA: v.type = Value::Type::EndOfSession; break;
        case 0xFB: v.type = Value::Type::StartTransaction; break;
        case 0xFC: v.type = Value::Type::EndTransaction; break;
        case 0xFF: v.type = Value::Type::Empty; break;
        default: return "reserved token";
      }
      if (close >= 0 && (v.type == Value::Type::Call || v.type == Value::Type::EndOfData || v.type == Value::Type::EndOfSession))
        return "control token inside a list or name";
    }
    out.push_back(std::move(v));
  }
  return close >= 0 ? "list or name left open" : "";
}

}  // namespace

// After an error, `out` still holds the top-level values decoded before it.
std::string DecodeTokens(std::span<const UINT8> stream, std::vector<Value> &out) {
  size_t at = 0;
  out.clear();
  return DecodeLevel(stream, at, out, -1, 0);
}

std::string ReadComPacket(std::span<const UINT8> b, Inbound &out) {
  out = Inbound{};
  if (b.size() < 20) return "shorter than a ComPacket header";
  out.comId = static_cast<UINT16>(Be(b.subspan(4, 2)));
  out.comIdExtension = static_cast<UINT16>(Be(b.subspan(6, 2)));
  out.outstanding = static_cast<UINT32>(Be(b.subspan(8, 4)));
  const UINT64 comLength = Be(b.subspan(16, 4));
  // Bytes beyond the declared length are ignored, so a transfer padded to whole blocks is
  // accepted.
  if (comLength > b.size() - 20) return "ComPacket length past the transfer";
  auto com = b.subspan(20, comLength);
  bool first = true;
  // Packets follow each other inside the ComPacket; this drive takes one.
  size_t at = 0;
  while (at + 24 <= com.size()) {
    const UINT64 packetLength = Be(com.subspan(at + 20, 4));
    if (packetLength > com.size() - at - 24) return "packet length past the ComPacket";
    ++out.packetCount;
    auto packet = com.subspan(at + 24, packetLength);
    // `first` stays true until a data sub-packet is decoded, so tsn and hsn come from the packet
    // that carried the tokens.
    if (first) {
      out.tsn = static_cast<UINT32>(Be(com.subspan(at, 4)));
      out.hsn = static_cast<UINT32>(Be(com.subspan(at + 4, 4)));
    }
    size_t sub = 0;
    while (sub + 12 <= packet.size()) {
      const UINT64 kind = Be(packet.subspan(sub + 6, 2));
      const UINT64 length = Be(packet.subspan(sub + 8, 4));
      if (length > packet.size() - sub - 12) return "sub-packet length past the packet";
      ++out.subPacketCount;
      // Later sub-packets are counted but not decoded, which lets the caller notice extras.
      if (first && kind == 0) {
        std::string e = DecodeTokens(packet.subspan(sub + 12, length), out.tokens);
        if (!e.empty()) return e;
        first = false;
      }
      // The length field excludes padding, but the next header starts on a multiple of four:
      // length 5 advances 12 + 8 = 20.
      sub += 12 + ((length + 3) & ~UINT64(3));
    }
    at += 24 + packetLength;
  }
  if (out.packetCount == 0) return "no packet";
  if (first) return "no data sub-packet";
  return "";
}

// Picks the shortest form: 0x3F is one byte, 0x40 becomes 81 40, 0x1001 becomes 82 10 01.
Encoder &Encoder::Uint(UINT64 value) {
  if (value <= 0x3F) return Token(static_cast<UINT8>(value));
  int width = 1;
  while (width < 8 && (value >> (8 * width)) != 0) ++width;
  out_.push_back(static_cast<UINT8>(0x80 | width));
  PutBe(out_, value, width);
  return *this;
}

Encoder &Encoder::Bytes(std::span<const UINT8> bytes) {
  const size_t n = bytes.size();
  if (n < 16) {
    out_.push_back(static_cast<UINT8>(0xA0 | n));
  } else if (n < 2048) {
    // The length's upper three bits share the first byte: 2047 gives D7 FF, while 2048 needs the
    // long form E2 00 08 00.
    out_.push_back(static_cast<UINT8>(0xD0 | (n >> 8)));
    out_.push_back(static_cast<UINT8>(n));
  } else {
    out_.push_back(0xE2);
    PutBe(out_, n, 3);
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

Encoder &Encoder::Status(UINT8 status) {
  Token(0xF9).Open().Uint(status).Uint(0).Uint(0).Close();
  return *this;
}

// Built from the inside out because each header needs the size of what it wraps. A 5-byte stream
// gives sub-packet length 5, packet length 20 with padding, ComPacket length 44, and 64 bytes in
// all.
std::vector<UINT8> WriteComPacket(UINT16 comId, UINT16 comIdExtension, UINT32 tsn, UINT32 hsn, const std::vector<UINT8> &stream, UINT32 outstanding) {
  std::vector<UINT8> sub;
  PutBe(sub, 0, 6);
  PutBe(sub, 0, 2);
  PutBe(sub, stream.size(), 4);
  sub.insert(sub.end(), stream.begin(), stream.end());
  while (sub.size() % 4 != 0) sub.push_back(0);
  std::vector<UINT8> packet;
  PutBe(packet, tsn, 4);
  PutBe(packet, hsn, 4);
  PutBe(packet, 0, 4);   // sequence number
  PutBe(packet, 0, 2);   // reserved
  PutBe(packet, 0, 2);   // ack type
  PutBe(packet, 0, 4);   // acknowledgement
  PutBe(packet, sub.size(), 4);
  packet.insert(packet.end(), sub.begin(), sub.end());
  std::vector<UINT8> com;
  PutBe(com, 0, 4);
  PutBe(com, comId, 2);
  PutBe(com, comIdExtension, 2);
  PutBe(com, outstanding, 4);
  PutBe(com, 0, 4);  // minimum transfer
  PutBe(com, packet.size(), 4);
  com.insert(com.end(), packet.begin(), packet.end());
  return com;
}

std::vector<UINT8> MakeUid(std::initializer_list<UINT8> bytes) { return std::vector<UINT8>(bytes); }

}  // namespace host::tcgwire
