// A DER element tree for tests that take a real tool's output apart and put it back together with
// one thing changed (a field dropped, an element added, a length grown), lengths recomputed.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "test_support.h"

namespace crypto::test {

struct DerNode {
  UINT8 identifier = 0;
  Bytes value;                    // content of a primitive element
  std::vector<DerNode> children;  // elements of a constructed one

  bool Constructed() const { return (identifier & 0x20) != 0; }

  Bytes Encode() const {
    if (!Constructed()) return Tlv(identifier, value);
    Bytes content;
    for (const DerNode &c : children) {
      const Bytes e = c.Encode();
      content.insert(content.end(), e.begin(), e.end());
    }
    return Tlv(identifier, content);
  }

  // The element at a path of child indexes.
  DerNode &At(std::initializer_list<size_t> path) {
    DerNode *node = this;
    for (size_t i : path) {
      if (i >= node->children.size()) throw std::out_of_range("no such DER child");
      node = &node->children[i];
    }
    return *node;
  }

  static DerNode Primitive(UINT8 identifier, Bytes value) { return DerNode{identifier, std::move(value), {}}; }
  static DerNode Constructed(UINT8 identifier, std::vector<DerNode> children) {
    return DerNode{identifier, {}, std::move(children)};
  }
};

// Parses well-formed DER with one-octet identifiers (what the tools write); throws otherwise.
inline DerNode ParseDerTree(const UINT8 *p, size_t size, size_t &used) {
  if (size < 2) throw std::runtime_error("short DER");
  DerNode node;
  node.identifier = p[0];
  size_t length = p[1], header = 2;
  if (length & 0x80) {
    const size_t octets = length & 0x7F;
    if (octets == 0 || octets > 4 || size < 2 + octets) throw std::runtime_error("bad DER length");
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | p[2 + i];
    header += octets;
  }
  if (size - header < length) throw std::runtime_error("DER content past the end");
  if (node.Constructed()) {
    for (size_t at = 0; at < length;) {
      size_t n = 0;
      node.children.push_back(ParseDerTree(p + header + at, length - at, n));
      at += n;
    }
  } else {
    node.value.assign(p + header, p + header + length);
  }
  used = header + length;
  return node;
}

inline DerNode ParseDerTree(const Bytes &bytes) {
  size_t used = 0;
  return ParseDerTree(bytes.data(), bytes.size(), used);
}

}  // namespace crypto::test
