// The PKCS#7 and Authenticode vectors of vectors/pkcs7/make_pkcs7_vectors.sh: signatures, images,
// certificates, digests, facts and the real tools' verdicts.
#pragma once

#include <deque>
#include <map>
#include <string>

#include "test_support.h"

namespace crypto::test {

inline std::string Pkcs7Path(const std::string &relative) { return VectorPath("pkcs7/" + relative); }
inline Bytes P7(const std::string &name) { return ReadFile(Pkcs7Path("p7/" + name + ".der")); }
inline Bytes Cert(const std::string &name) { return ReadFile(Pkcs7Path("certs/" + name + ".der")); }
inline Bytes Image(const std::string &name) { return ReadFile(Pkcs7Path("pe/" + name + ".efi")); }
inline Bytes Content() { return ReadFile(Pkcs7Path("content.bin")); }

// name|value lines of digests.txt and facts.txt.
inline const std::map<std::string, std::string> &Table(const std::string &file) {
  static std::map<std::string, std::map<std::string, std::string>> tables;
  auto &table = tables[file];
  if (table.empty())
    for (const std::string &line : ReadLines(Pkcs7Path(file))) {
      const auto bar = line.find('|');
      table[line.substr(0, bar)] = line.substr(bar + 1);
    }
  return table;
}
inline std::string TableValue(const std::string &file, const std::string &key) {
  const auto &table = Table(file);
  const auto it = table.find(key);
  EXPECT_NE(it, table.end()) << key << " missing from " << file;
  return it != table.end() ? it->second : std::string();
}
inline Bytes DigestOf(const std::string &name) { return FromHex(TableValue("digests.txt", name)); }
inline std::string Fact(const std::string &key) { return TableValue("facts.txt", key); }

// What a tool said of a check: verdicts.txt holds id|tool|verdict.
inline std::string PeerVerdict(const std::string &id, const std::string &tool) {
  static std::map<std::string, std::string> verdicts;
  if (verdicts.empty())
    for (const std::string &line : ReadLines(Pkcs7Path("verdicts.txt"))) {
      const auto f = Split(line, '|');
      if (f.size() == 3) verdicts[f[0] + "|" + f[1]] = f[2];
    }
  const auto it = verdicts.find(id + "|" + tool);
  EXPECT_NE(it, verdicts.end()) << "no " << tool << " verdict for " << id;
  return it != verdicts.end() ? it->second : std::string();
}

// Keeps loaded vectors alive for a whole test: parsed records point into them.
class VectorStore {
 public:
  const Bytes &Keep(Bytes bytes) {
    kept_.push_back(std::move(bytes));
    return kept_.back();
  }

 private:
  std::deque<Bytes> kept_;
};

}  // namespace crypto::test
