/*
 * Converts between a tree of Items and KMIP's binary tag-type-length-value form. Encoding walks
 * the tree recursively and appends to one buffer; decoding walks the bytes with a moving position
 * and rebuilds the tree. Both sides have to agree on big-endian numbers, on the width of each type
 * and on padding every value to eight bytes. Decoding also limits the nesting depth and rejects
 * anything that does not fit its enclosing item.
 */
#include "host/kms/kmip_ttlv.h"

namespace host::kmip {

namespace {

// Writes the lowest `bytes` bytes, most significant first: the value 0x42007B in three bytes
// becomes 42 00 7B.
void Put(std::vector<UINT8> &out, UINT64 value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<UINT8>(value >> (8 * i)));
}

UINT64 Get(std::span<const UINT8> in, size_t at, int bytes) {
  UINT64 v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[at + size_t(i)];
  return v;
}

void EncodeInto(const Item &item, std::vector<UINT8> &out) {
  Put(out, item.tag, 3);
  out.push_back(static_cast<UINT8>(item.type));
  // The length is unknown until the value has been written, so four zero bytes hold its place and
  // are filled in afterwards.
  const size_t lengthAt = out.size();
  Put(out, 0, 4);
  const size_t start = out.size();
  switch (item.type) {
    case Type::Structure:
      for (const Item &member : item.items) EncodeInto(member, out);
      break;
    case Type::Integer:
    case Type::Enumeration:
      Put(out, item.number, 4);
      break;
    case Type::LongInteger:
    case Type::DateTime:
    case Type::Boolean:
      Put(out, item.number, 8);
      break;
    case Type::Interval:
      Put(out, item.number, 4);
      break;
    default:
      out.insert(out.end(), item.bytes.begin(), item.bytes.end());
      break;
  }
  // Taken before padding, because the length field excludes it. A 4-byte integer has length 4 and
  // four zero bytes after it, 16 bytes with its header.
  const size_t length = out.size() - start;
  for (int i = 0; i < 4; ++i) out[lengthAt + size_t(i)] = static_cast<UINT8>(length >> (8 * (3 - i)));
  while ((out.size() - start) % 8 != 0) out.push_back(0);
}

// Reads one item at `at` within `end`; `at` moves past it (and its padding).
bool DecodeOne(std::span<const UINT8> in, size_t &at, size_t end, UINTN depth, Item &out) {
  // The subtraction is unsigned and relies on at never passing end, which the padded-length check
  // below maintains.
  if (end - at < 8) return false;
  out = Item{};
  out.tag = static_cast<UINT32>(Get(in, at, 3));
  out.type = static_cast<Type>(in[at + 3]);
  const UINT64 length = Get(in, at + 4, 4);
  at += 8;
  // Rounds up to a multiple of eight, so 5 becomes 8 and 8 stays 8. The 64-bit type keeps the
  // largest 32-bit length from wrapping.
  const UINT64 padded = (length + 7) / 8 * 8;
  if (padded > end - at) return false;
  const size_t valueEnd = at + static_cast<size_t>(length);
  switch (out.type) {
    case Type::Structure: {
      // Each nested structure uses up one level of depth, which bounds the recursion on hostile or
      // damaged input. Members are padded, so a structure's own length must be a multiple of
      // eight.
      if (depth == 0 || length % 8 != 0) return false;
      size_t inner = at;
      while (inner < valueEnd) {
        Item member;
        // Passing valueEnd as the limit keeps a member from reaching beyond its parent.
        if (!DecodeOne(in, inner, valueEnd, depth - 1, member)) return false;
        out.items.push_back(std::move(member));
      }
      break;
    }
    case Type::Integer:
    case Type::Enumeration:
    case Type::Interval:
      if (length != 4) return false;
      out.number = Get(in, at, 4);
      break;
    case Type::LongInteger:
    case Type::DateTime:
    case Type::Boolean:
      if (length != 8) return false;
      out.number = Get(in, at, 8);
      break;
    case Type::BigInteger:
    case Type::TextString:
    case Type::ByteString:
      out.bytes.assign(in.begin() + long(at), in.begin() + long(valueEnd));
      break;
    default:
      return false;
  }
  at += static_cast<size_t>(padded);
  return true;
}

}  // namespace

Item Item::Struct(UINT32 tag, std::vector<Item> items) {
  Item i;
  i.tag = tag;
  i.type = Type::Structure;
  i.items = std::move(items);
  return i;
}
Item Item::Int(UINT32 tag, UINT32 value) {
  Item i;
  i.tag = tag;
  i.type = Type::Integer;
  i.number = value;
  return i;
}
Item Item::Enum(UINT32 tag, UINT32 value) {
  Item i = Int(tag, value);
  i.type = Type::Enumeration;
  return i;
}
Item Item::Text(UINT32 tag, const std::string &text) {
  Item i;
  i.tag = tag;
  i.type = Type::TextString;
  i.bytes.assign(text.begin(), text.end());
  return i;
}
Item Item::Bytes(UINT32 tag, std::vector<UINT8> bytes) {
  Item i;
  i.tag = tag;
  i.type = Type::ByteString;
  i.bytes = std::move(bytes);
  return i;
}

// Looks at direct members, not deeper ones, and returns the first match. The pointer refers into
// this item and must not outlive it.
const Item *Item::Find(UINT32 wanted) const {
  for (const Item &member : items)
    if (member.tag == wanted) return &member;
  return nullptr;
}

std::vector<UINT8> Encode(const Item &item) {
  std::vector<UINT8> out;
  EncodeInto(item, out);
  return out;
}

std::optional<Item> Decode(std::span<const UINT8> bytes, UINTN depth) {
  size_t at = 0;
  Item item;
  // The item has to use up the whole input; bytes left over after it make the result nullopt.
  if (!DecodeOne(bytes, at, bytes.size(), depth, item) || at != bytes.size()) return std::nullopt;
  return item;
}

}  // namespace host::kmip
