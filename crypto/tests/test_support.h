// Helpers shared by the crypto tests: vector files, hex, and a heap of the tests' own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto_heap.h"

namespace crypto::test {

using Bytes = std::vector<UINT8>;

inline std::string VectorPath(const std::string &name) { return std::string(FW_SOURCE_DIR) + "/crypto/tests/vectors/" + name; }

inline Bytes ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline std::vector<std::string> ReadLines(const std::string &path) {
  std::ifstream f(path);
  EXPECT_TRUE(f.good()) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> Split(const std::string &s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  if (!s.empty() && s.back() == sep) parts.emplace_back();
  return parts;
}

inline Bytes FromHex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(UINT8(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToHex(const UINT8 *p, size_t n, bool upper = false) {
  static const char *lower = "0123456789abcdef", *upperDigits = "0123456789ABCDEF";
  const char *digits = upper ? upperDigits : lower;
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// A byte of the heap block as memory holds it, past the sanitizer builds' poisoning of what no
// live block owns: what a free or a reset left behind.
__attribute__((no_sanitize("address"))) inline UINT8 RawByte(const void *p) {
  return *static_cast<const volatile UINT8 *>(p);
}
inline UINT8 RawByte(UINT64 address) { return RawByte(reinterpret_cast<const void *>(address)); }

// The image heap placed in a 64 KiB block owned by the test, wiped between tests.
class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    block_ = std::make_unique<UINT64[]>(kCryptoHeapSize / sizeof(UINT64));
    CryptoHeapAttach(block_.get(), kCryptoHeapSize);
    ResetCryptoHeap();
  }
  void TearDown() override { CryptoHeapDetach(); }
  UINT8 *Block() const { return reinterpret_cast<UINT8 *>(block_.get()); }
  UINT64 DataStart() const { return reinterpret_cast<UINT64>(Block()) + kCryptoHeapHeaderSize; }

 private:
  std::unique_ptr<UINT64[]> block_;
};

}  // namespace crypto::test

namespace crypto::test {

// A DER element with the shortest length form.
inline Bytes Tlv(UINT8 identifier, const Bytes &content) {
  Bytes out = {identifier};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(UINT8(n));
  } else if (n <= 0xFF) {
    out.insert(out.end(), {0x81, UINT8(n)});
  } else {
    out.insert(out.end(), {0x82, UINT8(n >> 8), UINT8(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

}  // namespace crypto::test
