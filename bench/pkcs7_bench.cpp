// PKCS#7 verification beside OpenSSL on the same input: 4 KiB of content signed by a signer whose
// certificate an intermediate issued, the root as the anchor (vectors/pkcs7: cms_sha256). Ours is
// what a caller of the signature service pays: the content's digest with ComputeHash, then
// ProcessPkcs7 operation 1 (parse, chain walk to the anchor, signer check, heap reset around it).
// OpenSSL's is PKCS7_verify with the root in its store. The ratio follows the usual table.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/digital_signature.h"

namespace {

using Bytes = std::vector<UINT8>;

Bytes ReadVector(const std::string &name) {
  std::ifstream f(std::string(FW_SOURCE_DIR) + "/crypto/tests/vectors/pkcs7/" + name, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "missing vector %s\n", name.c_str());
    std::exit(1);
  }
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

EFI_STATUS EFIAPI BenchPool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
  *buffer = std::malloc(size);
  return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

void VerifyOurs(benchmark::State &state) {
  crypto::StartDigitalSignatureService(BenchPool, nullptr);
  const QelDigitalSignature *service = &crypto::SignatureService().protocol;
  Bytes p7 = ReadVector("p7/cms_sha256.der"), root = ReadVector("certs/root.der"), content = ReadVector("content.bin");
  for (auto _ : state) {
    UINT8 digest[32];
    UINT8 *address = content.data();
    UINTN length = content.size();
    void *data = digest;
    UINTN size = sizeof digest;
    const bool ok = service->ComputeHash(service, &kEfiHashAlgorithmSha256Guid, 1, &address, &length, digest) == EFI_SUCCESS &&
                    service->ProcessPkcs7(service, p7.data(), p7.size(), root.data(), root.size(), &data, &size, 1, 3) ==
                        EFI_SUCCESS;
    if (!ok) state.SkipWithError("our verification failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void VerifyOpenSsl(benchmark::State &state) {
  const Bytes p7 = ReadVector("p7/cms_sha256.der"), root = ReadVector("certs/root.der"), content = ReadVector("content.bin");
  const UINT8 *p = root.data();
  X509 *anchor = d2i_X509(nullptr, &p, long(root.size()));
  X509_STORE *store = X509_STORE_new();
  X509_STORE_add_cert(store, anchor);
  X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
  for (auto _ : state) {
    const UINT8 *q = p7.data();
    PKCS7 *signature = d2i_PKCS7(nullptr, &q, long(p7.size()));
    BIO *in = BIO_new_mem_buf(content.data(), int(content.size()));
    const bool ok = signature != nullptr && PKCS7_verify(signature, nullptr, store, in, nullptr, PKCS7_BINARY) == 1;
    BIO_free(in);
    PKCS7_free(signature);
    if (!ok) state.SkipWithError("OpenSSL verification failed");
  }
  X509_STORE_free(store);
  X509_free(anchor);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Keeps each run's rate while printing the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_.push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio() const {
    if (rates_.size() != 2) return;
    std::printf("\n%-34s %12s %12s %8s\n", "PKCS#7 verify, 4 KiB, two-level", "ours", "OpenSSL", "ratio");
    std::printf("%-34s %8.1f op/s %8.1f op/s %8.2f\n", "", rates_[0], rates_[1], rates_[0] / rates_[1]);
  }

 private:
  std::vector<double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("PKCS7-verify-4KiB/ours", VerifyOurs);
  benchmark::RegisterBenchmark("PKCS7-verify-4KiB/openssl", VerifyOpenSsl);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
