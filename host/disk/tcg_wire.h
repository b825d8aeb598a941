// The drive side's own reading and writing of TCG storage traffic, kept apart from the firmware's
// token library so that one misreading of the standard cannot cancel itself out: a ComPacket is
// read whole into a tree of values (atoms, lists, names and the control tokens), and answers are
// written with a small byte-vector encoder.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace host::tcgwire {

struct Value {
  enum class Type { Uint, Int, Bytes, List, Name, Call, EndOfData, EndOfSession, StartTransaction, EndTransaction, Empty };
  Type type = Type::Empty;
  UINT64 number = 0;
  std::vector<UINT8> bytes;
  std::vector<Value> items;  // a list's members; a name's two parts (name, value)

  bool IsUint() const { return type == Type::Uint; }
  bool IsBytes() const { return type == Type::Bytes; }
  bool IsList() const { return type == Type::List; }
  bool IsName() const { return type == Type::Name; }
  std::string Text() const { return std::string(bytes.begin(), bytes.end()); }
};

struct Inbound {
  UINT16 comId = 0, comIdExtension = 0;
  UINT32 outstanding = 0;
  UINT32 tsn = 0, hsn = 0;
  UINT32 packetCount = 0, subPacketCount = 0;
  std::vector<Value> tokens;  // the top level of the (first) data sub-packet
};

// Why a ComPacket was refused; empty when it was read.
std::string ReadComPacket(std::span<const UINT8> bytes, Inbound &out);
// Decodes a token stream; empty string on success.
std::string DecodeTokens(std::span<const UINT8> stream, std::vector<Value> &out);

// Builds a token stream.
class Encoder {
 public:
  Encoder &Uint(UINT64 value);
  Encoder &Bytes(std::span<const UINT8> bytes);
  Encoder &Text(const std::string &text) { return Bytes(std::span<const UINT8>(reinterpret_cast<const UINT8 *>(text.data()), text.size())); }
  Encoder &Uid(const std::vector<UINT8> &uid) { return Bytes(uid); }
  Encoder &Token(UINT8 token) {
    out_.push_back(token);
    return *this;
  }
  Encoder &Open() { return Token(0xF0); }
  Encoder &Close() { return Token(0xF1); }
  Encoder &NameOpen() { return Token(0xF2); }
  Encoder &NameClose() { return Token(0xF3); }
  // End of data and the status list [status 0 0].
  Encoder &Status(UINT8 status);
  const std::vector<UINT8> &Stream() const { return out_; }

 private:
  std::vector<UINT8> out_;
};

// One ComPacket holding one packet with one data sub-packet carrying `stream`.
std::vector<UINT8> WriteComPacket(UINT16 comId, UINT16 comIdExtension, UINT32 tsn, UINT32 hsn, const std::vector<UINT8> &stream, UINT32 outstanding = 0);

// A UID from its eight bytes.
std::vector<UINT8> MakeUid(std::initializer_list<UINT8> bytes);

}  // namespace host::tcgwire
