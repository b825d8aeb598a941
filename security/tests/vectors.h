// The images, certificates and signature databases of vectors/make_vectors.sh, and what the real
// tools said of them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace security::testing {

using Bytes = std::vector<UINT8>;

// An unreadable file records a non-fatal failure and yields no bytes, so the calling test goes on
// with an empty buffer.
inline Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string VectorPath(const std::string &relative) { return std::string(FW_SOURCE_DIR) + "/security/tests/vectors/" + relative; }
inline Bytes Image(const std::string &name) { return ReadFile(VectorPath("pe/" + name + ".efi")); }
inline Bytes Cert(const std::string &name) { return ReadFile(VectorPath("certs/" + name + ".der")); }
inline Bytes P7(const std::string &name) { return ReadFile(VectorPath("p7/" + name + ".der")); }
inline Bytes Esl(const std::string &name) { return ReadFile(VectorPath("esl/" + name + ".esl")); }

// Takes two digits at a time and drops an odd last one: "0aff1" gives 0A FF. A pair that does not
// begin as a number makes std::stoul throw.
inline Bytes FromHex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(UINT8(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Blank lines are skipped and empty fields in the middle are kept, but one at the end is lost:
// "a||c" has three fields, "a|" has one. A missing file gives an empty result without a failure
// here.
inline std::vector<std::vector<std::string>> Lines(const std::string &file) {
  std::ifstream in(VectorPath(file));
  std::vector<std::vector<std::string>> out;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream s(line);
    for (std::string f; std::getline(s, f, '|');) fields.push_back(f);
    if (!fields.empty()) out.push_back(fields);
  }
  return out;
}

struct PeerDigest {
  std::string image, algorithm;
  Bytes digest;
};
// image|algorithm|hex: the digest `osslsigncode verify` calculated for each signed image.
inline std::vector<PeerDigest> PeerDigests() {
  std::vector<PeerDigest> out;
  // Lines with another number of fields are passed over silently.
  for (const auto &f : Lines("digests.txt"))
    if (f.size() == 3) out.push_back({f[0], f[1], FromHex(f[2])});
  return out;
}

// The first matching line wins. A missing verdict fails the test and returns an empty string.
inline std::string PeerVerdict(const std::string &image, const std::string &tool) {
  for (const auto &f : Lines("verdicts.txt"))
    if (f.size() == 3 && f[0] == image && f[1] == tool) return f[2];
  ADD_FAILURE() << "no " << tool << " verdict for " << image;
  return {};
}

inline std::string FactText(const std::string &key) {
  for (const auto &f : Lines("facts.txt"))
    if (f.size() == 2 && f[0] == key) return f[1];
  // The fallback is "0" rather than empty so that Fact can still parse it; std::stoull would throw
  // on an empty string.
  ADD_FAILURE() << "no fact " << key;
  return "0";
}
// Parses decimal only: "0x10" would give 0.
inline UINT64 Fact(const std::string &key) { return std::stoull(FactText(key)); }

// The SHA-256 digest in a hash list that hash-to-efi-sig-list wrote (one list, one entry).
inline Bytes EslSha256(const Bytes &esl) { return esl.size() >= 28 + 16 + 32 ? Bytes(esl.end() - 32, esl.end()) : Bytes{}; }

}  // namespace security::testing
