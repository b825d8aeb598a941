// The crypto library beside OpenSSL on the same inputs in the same run: SHA-1/256/384/512 over
// 64 B, 4 KiB and 1 MiB, and RSA-2048/3072/4096 PKCS#1 v1.5 verification. After the usual table a
// second one prints our figure, OpenSSL's and their ratio for every pair, and a third the ratio of
// the side-by-side runs, which hash with both in turns within one benchmark.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto_heap.h"
#include "crypto/hash.h"
#include "crypto/rsa.h"
#include "crypto/x509.h"

namespace {

using Bytes = std::vector<UINT8>;

Bytes ReadVector(const std::string &name) {
  std::ifstream f(std::string(FW_SOURCE_DIR) + "/crypto/tests/vectors/" + name, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "missing vector %s\n", name.c_str());
    std::exit(1);
  }
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

struct Sha {
  const char *name;
  EFI_STATUS (*ours)(UINTN, const UINT8 *const *, const UINTN *, UINT8 *);
  const EVP_MD *(*evp)();
};
const Sha kShas[] = {
    {"SHA-1", crypto::Sha1HashVector, EVP_sha1},
    {"SHA-256", crypto::Sha256HashVector, EVP_sha256},
    {"SHA-384", crypto::Sha384HashVector, EVP_sha384},
    {"SHA-512", crypto::Sha512HashVector, EVP_sha512},
};

// The portable runs force the portable compressor of every digest; the others take what the
// processor offers (SHA instructions for SHA-1/256, the AVX2 schedule for SHA-384/512).
void HashOurs(benchmark::State &state, const Sha *sha, size_t size, bool portable) {
  crypto::SelectShaEngine(portable ? crypto::ShaEngine::Portable : crypto::ShaEngine::Auto);
  crypto::SelectSha512Engine(portable ? crypto::Sha512Engine::Portable : crypto::Sha512Engine::Auto);
  Bytes data(size, 0x5A);
  UINT8 digest[64];
  const UINT8 *address = data.data();
  const UINTN length = data.size();
  for (auto _ : state) {
    sha->ours(1, &address, &length, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  crypto::SelectShaEngine(crypto::ShaEngine::Auto);
  crypto::SelectSha512Engine(crypto::Sha512Engine::Auto);
}

void HashOpenSsl(benchmark::State &state, const Sha *sha, size_t size) {
  Bytes data(size, 0x5A);
  UINT8 digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  const EVP_MD *md = sha->evp();
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// Ours and OpenSSL in turns on the same input, each call timed on its own, the order swapped every
// iteration: both meet the same load within a millisecond, so the ratio of the summed times holds
// still where the separate pairs' medians drift with what else the machine runs. Short inputs are
// timed in batches, so that the clock's own cost stays out of the figure.
void HashSideBySide(benchmark::State &state, const Sha *sha, size_t size) {
  using Clock = std::chrono::steady_clock;
  Bytes data(size, 0x5A);
  const UINT8 *address = data.data();
  const UINTN length = data.size();
  const int batch = size < 4096 ? 256 : 1;
  const EVP_MD *md = sha->evp();
  UINT8 digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  double ours = 0, theirs = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool runOurs = (turn == 0) == oursFirst;
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < batch; ++i) {
        if (runOurs)
          sha->ours(1, &address, &length, digest);
        else
          EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr);
        benchmark::DoNotOptimize(digest);
      }
      (runOurs ? ours : theirs) += std::chrono::duration<double>(Clock::now() - start).count();
    }
    oursFirst = !oursFirst;
  }
  const double bytes = double(state.iterations()) * double(batch) * double(size);
  state.counters["ours_MiB/s"] = ours > 0 ? bytes / ours / (1 << 20) : 0;
  state.counters["openssl_MiB/s"] = theirs > 0 ? bytes / theirs / (1 << 20) : 0;
  state.counters["ratio"] = ours > 0 ? theirs / ours : 0;
}

// One verification as the signature service makes it: an empty heap, a key from the modulus, the
// public operation, the DigestInfo check, the heap wiped again.
struct RsaInput {
  Bytes certificate, signature, digest, modulus;
};

RsaInput LoadRsa(int bits) {
  RsaInput in;
  const std::string b = std::to_string(bits);
  in.signature = ReadVector("sigs/pkcs1_" + b + "_sha256.bin");
  const Bytes key = ReadVector("keys/rsa" + b + ".der");
  in.certificate = key;
  // The modulus: the first INTEGER of the RSAPublicKey, without its sign octet.
  crypto::DerElement seq, n;
  crypto::ReadDerElement(key.data(), key.size(), seq);
  crypto::DerCursor c(seq);
  c.NextUniversal(n, crypto::kDerInteger);
  in.modulus.assign(n.content + (n.content[0] == 0 ? 1 : 0), n.content + n.length);
  // The digest the vectors signed (sha256 of the vector message).
  std::ifstream sigs(std::string(FW_SOURCE_DIR) + "/crypto/tests/vectors/sigs.txt");
  for (std::string line; std::getline(sigs, line);) {
    if (line.find("pkcs1_" + b + "_sha256.bin|ok") == std::string::npos) continue;
    const std::string hex = line.substr(line.find("|sha256|0|") + 10, 64);
    for (size_t i = 0; i < hex.size(); i += 2) in.digest.push_back(UINT8(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return in;
}

// The portable runs force LibTomMath's digits in portable code; the others take MULX/ADCX/ADOX
// where the processor has them. The key is made inside the loop, so it takes the engine chosen.
void RsaOurs(benchmark::State &state, int bits, bool portable) {
  crypto::SelectRsaEngine(portable ? crypto::RsaEngine::Portable : crypto::RsaEngine::Auto);
  static UINT64 heap[crypto::kCryptoHeapSize / 8];
  crypto::CryptoHeapAttach(heap, sizeof(heap));
  const RsaInput in = LoadRsa(bits);
  std::vector<UINT8> em(in.signature.size());
  for (auto _ : state) {
    crypto::CryptoHeapSession call;
    crypto::RsaKey *key = crypto::RsaKeyFromModulus(in.modulus.data(), in.modulus.size());
    UINTN emLength = em.size();
    const bool ok = crypto::RsaPublicOperation(in.signature.data(), in.signature.size(), em.data(), emLength, key) ==
                        crypto::kCryptoOk &&
                    crypto::VerifyPkcs1v15DigestInfo(in.digest.data(), in.digest.size(), em.data(), emLength) ==
                        crypto::kCryptoOk;
    crypto::RsaKeyFree(key);
    if (!ok) state.SkipWithError("our verification failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  crypto::SelectRsaEngine(crypto::RsaEngine::Auto);
}

void RsaOpenSsl(benchmark::State &state, int bits) {
  const RsaInput in = LoadRsa(bits);
  const UINT8 *p = in.certificate.data();
  EVP_PKEY *key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(in.certificate.size()));
  for (auto _ : state) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    const bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_verify(ctx, in.signature.data(), in.signature.size(), in.digest.data(), in.digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) state.SkipWithError("OpenSSL verification failed");
  }
  EVP_PKEY_free(key);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Keeps every repetition's rate while printing the usual table, then gives each pair our median,
// OpenSSL's, the ratio of the medians and the range of the ratios repetition by repetition (run
// with --benchmark_enable_random_interleaving so that a pair's repetitions meet the same load).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      for (const char *counter : {"bytes_per_second", "items_per_second"}) {
        auto it = run.counters.find(counter);
        if (it != run.counters.end()) rates_[run.benchmark_name()].push_back(it->second.value);
      }
      for (const char *counter : {"ours_MiB/s", "openssl_MiB/s", "ratio"}) {
        auto it = run.counters.find(counter);
        if (it != run.counters.end()) sideBySide_[run.benchmark_name()][counter].push_back(it->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\n%-30s %24s %24s %6s %11s\n", "pair (median, range)", "ours", "OpenSSL", "ratio", "range");
    for (const auto &[name, ours] : rates_) {
      const auto slash = name.rfind('/');
      if (name.substr(slash + 1) == "side-by-side") continue;
      if (name.substr(slash + 1).rfind("ours", 0) != 0) continue;
      const auto peer = rates_.find(name.substr(0, slash) + "/openssl");
      if (peer == rates_.end()) continue;
      const std::vector<double> &theirs = peer->second;
      const bool bytes = name.rfind("SHA", 0) == 0;
      const double scale = bytes ? 1.0 / (1 << 20) : 1.0;
      double low = 1e300, high = 0;
      for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
        low = std::min(low, ours[i] / theirs[i]);
        high = std::max(high, ours[i] / theirs[i]);
      }
      const auto [ourLow, ourHigh] = std::minmax_element(ours.begin(), ours.end());
      const auto [theirLow, theirHigh] = std::minmax_element(theirs.begin(), theirs.end());
      std::printf("%-30s %8.0f (%6.0f-%6.0f) %8.0f (%6.0f-%6.0f) %6.2f %5.2f-%5.2f %s\n", name.c_str(),
                  Median(ours) * scale, *ourLow * scale, *ourHigh * scale, Median(theirs) * scale, *theirLow * scale,
                  *theirHigh * scale, Median(ours) / Median(theirs), low, high, bytes ? "MiB/s" : "op/s");
    }
    if (sideBySide_.empty()) return;
    std::printf("\n%-30s %8s %8s %6s %11s\n", "side by side (median)", "ours", "OpenSSL", "ratio", "range");
    for (const auto &[name, counters] : sideBySide_) {
      const std::vector<double> &ratios = counters.at("ratio");
      const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
      std::printf("%-30s %8.0f %8.0f %6.2f %5.2f-%5.2f MiB/s\n", name.c_str(), Median(counters.at("ours_MiB/s")),
                  Median(counters.at("openssl_MiB/s")), Median(ratios), *low, *high);
    }
  }

 private:
  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> rates_;
  std::map<std::string, std::map<std::string, std::vector<double>>> sideBySide_;
};

}  // namespace

int main(int argc, char **argv) {
  for (const Sha &sha : kShas) {
    for (size_t size : {size_t(64), size_t(4096), size_t(1) << 20}) {
      const std::string base = std::string(sha.name) + "/" + std::to_string(size);
      benchmark::RegisterBenchmark((base + "/ours").c_str(), HashOurs, &sha, size, false);
      benchmark::RegisterBenchmark((base + "/ours-portable").c_str(), HashOurs, &sha, size, true);
      benchmark::RegisterBenchmark((base + "/openssl").c_str(), HashOpenSsl, &sha, size);
      benchmark::RegisterBenchmark((base + "/side-by-side").c_str(), HashSideBySide, &sha, size);
    }
  }
  for (int bits : {2048, 3072, 4096}) {
    const std::string base = "RSA-" + std::to_string(bits) + "-verify";
    benchmark::RegisterBenchmark((base + "/ours").c_str(), RsaOurs, bits, false);
    benchmark::RegisterBenchmark((base + "/ours-portable").c_str(), RsaOurs, bits, true);
    benchmark::RegisterBenchmark((base + "/openssl").c_str(), RsaOpenSsl, bits);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  std::printf("SHA instructions in use: %s; AVX2 schedule for SHA-384/512: %s; MULX/ADCX/ADOX for RSA: %s\n",
              crypto::CpuHasShaExtensions() ? "yes" : "no", crypto::CpuHasAvx2() ? "yes" : "no",
              crypto::CpuHasAdx() ? "yes" : "no");
  benchmark::Shutdown();
  return 0;
}
