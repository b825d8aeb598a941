// Digests against OpenSSL: the committed `openssl dgst` vectors and, in the same process,
// libcrypto's EVP digests over random inputs split into random chunks.
#include <openssl/evp.h>

#include <random>

#include "crypto/hash.h"
#include "crypto/hash_internal.h"
#include "test_support.h"

namespace crypto {
namespace {

using test::Bytes;

using HashVectorFn = EFI_STATUS (*)(UINTN, const UINT8 *const *, const UINTN *, UINT8 *);

struct Algorithm {
  const char *name;
  HashVectorFn fn;
  UINTN size;
  const EVP_MD *(*evp)();
};
const Algorithm kAlgorithms[] = {
    {"md5", Md5HashVector, kMd5DigestSize, EVP_md5},
    {"sha1", Sha1HashVector, kSha1DigestSize, EVP_sha1},
    {"sha256", Sha256HashVector, kSha256DigestSize, EVP_sha256},
    {"sha384", Sha384HashVector, kSha384DigestSize, EVP_sha384},
    {"sha512", Sha512HashVector, kSha512DigestSize, EVP_sha512},
};

const Algorithm &ByName(const std::string &name) {
  for (const Algorithm &a : kAlgorithms)
    if (name == a.name) return a;
  ADD_FAILURE() << name;
  return kAlgorithms[0];
}

Bytes Input(const std::string &form) {
  const auto parts = test::Split(form, ':');
  if (parts[0] == "hex") return test::FromHex(parts.size() > 1 ? parts[1] : "");
  if (parts[0] == "repeat") return Bytes(std::stoul(parts[2]), UINT8(std::stoul(parts[1], nullptr, 16)));
  Bytes b(std::stoul(parts[1]));
  for (size_t i = 0; i < b.size(); ++i) b[i] = UINT8(i * 167 + 13);
  return b;
}

std::string Digest(const Algorithm &a, const std::vector<std::pair<const UINT8 *, UINTN>> &chunks) {
  std::vector<const UINT8 *> addresses;
  std::vector<UINTN> lengths;
  for (auto &[p, n] : chunks) {
    addresses.push_back(p);
    lengths.push_back(n);
  }
  UINT8 out[kMaxDigestSize] = {};
  EXPECT_EQ(a.fn(chunks.size(), addresses.data(), lengths.data(), out), EFI_SUCCESS);
  return test::ToHex(out, a.size);
}

std::string OpenSslDigest(const Algorithm &a, const Bytes &data) {
  UINT8 out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, a.evp(), nullptr), 1);
  return test::ToHex(out, n);
}

// Every digest test runs once per compressor the processor can run: the portable code of every
// digest, the SHA instructions (SHA-1/256) and the AVX2 schedule (SHA-384/512).
enum class Path { Portable, ShaExtensions, Avx2 };

class HashEngines : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    switch (GetParam()) {
      case Path::Portable:
        SelectShaEngine(ShaEngine::Portable);
        SelectSha512Engine(Sha512Engine::Portable);
        ASSERT_EQ(ActiveShaEngine(), ShaEngine::Portable);
        ASSERT_EQ(ActiveSha512Engine(), Sha512Engine::Portable);
        break;
      case Path::ShaExtensions:
        if (!CpuHasShaExtensions()) GTEST_SKIP() << "no SHA instructions";
        SelectShaEngine(ShaEngine::ShaExtensions);
        ASSERT_EQ(ActiveShaEngine(), ShaEngine::ShaExtensions);
        break;
      case Path::Avx2:
        if (!CpuHasAvx2()) GTEST_SKIP() << "no AVX2 (or its registers are not enabled)";
        SelectSha512Engine(Sha512Engine::Avx2);
        ASSERT_EQ(ActiveSha512Engine(), Sha512Engine::Avx2);
        break;
    }
  }
  void TearDown() override {
    SelectShaEngine(ShaEngine::Auto);
    SelectSha512Engine(Sha512Engine::Auto);
  }
  // The AVX2 path is SHA-384/512's only; the other digests run their usual code under it.
  static bool Covers(const Algorithm &a) { return GetParam() != Path::Avx2 || a.size >= kSha384DigestSize; }
};

TEST_P(HashEngines, MatchOpenSslDgstVectors) {
  const auto lines = test::ReadLines(test::VectorPath("hashes.txt"));
  ASSERT_GT(lines.size(), 100u);
  for (const auto &line : lines) {
    const auto f = test::Split(line, ' ');
    if (!Covers(ByName(f[0]))) continue;
    const Bytes data = Input(f[1]);
    EXPECT_EQ(Digest(ByName(f[0]), {{data.data(), data.size()}}), f[2]) << line.substr(0, 60);
  }
}

TEST_P(HashEngines, ChunksConcatenateInOrder) {
  // Random data cut at random points, with empty chunks between; the digest of the whole must not
  // change, and must equal libcrypto's.
  std::mt19937 rng(1234);
  for (int round = 0; round < 40; ++round) {
    Bytes data(rng() % 3000);
    for (auto &b : data) b = UINT8(rng());
    std::vector<std::pair<const UINT8 *, UINTN>> chunks;
    size_t pos = 0;
    while (pos < data.size()) {
      if (rng() % 4 == 0) chunks.push_back({nullptr, 0});
      const size_t n = std::min<size_t>(data.size() - pos, rng() % 200);
      chunks.push_back({data.data() + pos, n});
      pos += n;
    }
    for (const Algorithm &a : kAlgorithms) {
      if (Covers(a)) {
        EXPECT_EQ(Digest(a, chunks), OpenSslDigest(a, data)) << a.name << " round " << round;
      }
    }
  }
}

TEST_P(HashEngines, EveryBlockCountInOneCall) {
  // The vector path takes whole blocks in pairs, one in each lane: every count of blocks handed
  // over at once (an odd count ends on a block without a partner), each block different, against
  // libcrypto.
  Bytes data(17 * 128 + 5);
  for (size_t i = 0; i < data.size(); ++i) data[i] = UINT8((i * 131) ^ (i >> 7) ^ 0x5C);
  for (size_t blocks = 1; blocks <= 17; ++blocks)
    for (size_t tail : {size_t(0), size_t(5)}) {
      const Bytes prefix(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(blocks * 128 + tail));
      for (const Algorithm &a : kAlgorithms) {
        if (Covers(a)) {
          EXPECT_EQ(Digest(a, {{prefix.data(), prefix.size()}}), OpenSslDigest(a, prefix)) << a.name << " " << blocks << " blocks";
        }
      }
    }
}

TEST_P(HashEngines, EveryLengthAcrossThePaddingBoundaries) {
  // The length field must land in a block of its own exactly when the marker leaves no room for it
  // (56 of 64 bytes, 112 of 128): every length up to three blocks, against libcrypto.
  Bytes data(3 * 128 + 1);
  for (size_t i = 0; i < data.size(); ++i) data[i] = UINT8(i * 37 + 11);
  for (size_t n = 0; n <= data.size(); ++n)
    for (const Algorithm &a : kAlgorithms) {
      if (!Covers(a)) continue;
      const Bytes prefix(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(Digest(a, {{prefix.data(), prefix.size()}}), OpenSslDigest(a, prefix)) << a.name << " length " << n;
    }
}

TEST_P(HashEngines, TwoUpdatesSplitAtEveryOffset) {
  // Whatever the context's buffer holds when the second part arrives (nothing, a partial block, a
  // block all but one byte), the digest is the whole message's: a message of several blocks, so
  // that the second part also hands whole blocks straight to the compressor, cut at every offset.
  Bytes data(5 * 128 + 45);
  for (size_t i = 0; i < data.size(); ++i) data[i] = UINT8((i * 89) ^ (i >> 5) ^ 0xA7);
  for (const Algorithm &a : kAlgorithms) {
    if (!Covers(a)) continue;
    const std::string whole = OpenSslDigest(a, data);
    for (size_t cut = 0; cut <= data.size(); ++cut)
      EXPECT_EQ(Digest(a, {{data.data(), cut}, {data.data() + cut, data.size() - cut}}), whole) << a.name << " cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Crypto, HashEngines, ::testing::Values(Path::Portable, Path::ShaExtensions, Path::Avx2),
                         [](const auto &info) {
                           return info.param == Path::Portable ? "Portable" : info.param == Path::Avx2 ? "Avx2" : "ShaExtensions";
                         });

TEST(HashVector, NoChunksGiveTheEmptyDigest) {
  // MD5 included: it must not read a chunk table it was not given.
  for (const Algorithm &a : kAlgorithms) {
    UINT8 out[kMaxDigestSize] = {};
    ASSERT_EQ(a.fn(0, nullptr, nullptr, out), EFI_SUCCESS) << a.name;
    EXPECT_EQ(test::ToHex(out, a.size), OpenSslDigest(a, {})) << a.name;
  }
}

TEST(HashVector, Md5HashesEveryChunk) {
  const Bytes data = Input("pattern:300");
  const std::vector<std::pair<const UINT8 *, UINTN>> chunks = {{data.data(), 100}, {data.data() + 100, 200}};
  EXPECT_EQ(Digest(kAlgorithms[0], chunks), OpenSslDigest(kAlgorithms[0], data));
}

TEST(HashVector, RefusesBadChunksBeforeHashing) {
  // A chunk of 4 GiB or more would have been hashed as its low 32 bits; it is refused, and the
  // digest buffer is not touched.
  static const UINT8 byte = 0x61;
  struct Case {
    const char *what;
    UINTN count;
    const UINT8 *address;
    UINTN length;
    bool nullTables;
  };
  const Case cases[] = {
      {"chunk of 2^32 bytes", 1, &byte, UINTN(1) << 32, false},
      {"chunk of 2^32 + 3 bytes", 1, &byte, (UINTN(1) << 32) + 3, false},
      {"null chunk with a length", 1, nullptr, 1, false},
      {"chunks without tables", 2, nullptr, 0, true},
  };
  for (const Algorithm &a : kAlgorithms) {
    for (const Case &c : cases) {
      const UINT8 *addresses[2] = {&byte, c.address};
      const UINTN lengths[2] = {1, c.length};
      UINT8 out[kMaxDigestSize];
      std::memset(out, 0xA5, sizeof(out));
      const UINT8 *const *at = c.nullTables ? nullptr : addresses;
      const UINTN *len = c.nullTables ? nullptr : lengths;
      EXPECT_EQ(a.fn(c.nullTables ? c.count : 2, at, len, out), EFI_INVALID_PARAMETER) << a.name << ": " << c.what;
      EXPECT_EQ(out[0], 0xA5) << a.name << ": " << c.what;
    }
    const UINT8 *one = &byte;
    const UINTN len = 1;
    EXPECT_EQ(a.fn(1, &one, &len, nullptr), EFI_INVALID_PARAMETER) << a.name << ": null digest";
    const UINT8 *none = nullptr;
    const UINTN zero = 0;
    UINT8 out[kMaxDigestSize];
    EXPECT_EQ(a.fn(1, &none, &zero, out), EFI_SUCCESS) << a.name << ": an empty chunk may be null";
  }
  const UINT8 *one = &byte;
  const UINTN largest = 0xFFFFFFFF;  // the largest chunk allowed passes the check (not hashed here)
  EXPECT_EQ(detail::CheckHashVector(1, &one, &largest, &byte), EFI_SUCCESS);
}

TEST(HashVector, DigestByLengthPicksTheShaMember) {
  const Bytes data = Input("pattern:77");
  for (const Algorithm &a : kAlgorithms) {
    UINT8 out[kMaxDigestSize] = {};
    const EFI_STATUS s = ShaHashByLength(a.size, data, out);
    if (a.size == kMd5DigestSize) {
      EXPECT_EQ(s, EFI_UNSUPPORTED);
      continue;
    }
    ASSERT_EQ(s, EFI_SUCCESS) << a.name;
    EXPECT_EQ(test::ToHex(out, a.size), OpenSslDigest(a, data)) << a.name;
  }
  UINT8 out[kMaxDigestSize];
  EXPECT_EQ(ShaHashByLength(28, data, out), EFI_UNSUPPORTED);
}

TEST(HashContext, Sha1FinalWipesItsState) {
  Sha1Context ctx;
  Sha1Init(ctx);
  Sha1Update(ctx, reinterpret_cast<const UINT8 *>("abc"), 3);
  UINT8 digest[kSha1DigestSize];
  Sha1Final(ctx, digest);
  const Sha1Context zero{};
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof(ctx)), 0);
  EXPECT_EQ(test::ToHex(digest, sizeof(digest)), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace crypto
