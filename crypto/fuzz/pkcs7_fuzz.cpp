// Arbitrary bytes as PKCS#7 SignedData, and everything the layer does with one that parses: the
// signer, the chain walk in both modes against its own certificates, the certificate lists, the
// signer's signature over the input's own bytes, and the timestamp.
#include <cstdint>
#include <cstdlib>

#include "crypto/fuzz/fuzz_heap.h"
#include "crypto/pkcs7.h"

using namespace crypto;

namespace {

EFI_STATUS EFIAPI FuzzPool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
  *buffer = std::malloc(size);
  return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::AttachFuzzHeap();
  CryptoHeapSession call;
  SignedData *sd = ParsePkcs7SignedData(data, size);
  if (sd == nullptr) return 0;
  FindSignerCertificate(*sd);
  // The walk against each certificate of the signature as anchor, and against a hash.
  for (const X509Certificate *anchor = sd->certificates; anchor != nullptr; anchor = anchor->next) {
    INTN reason = kWalkOk;
    WalkCertificateChain(*sd, false, anchor, nullptr, reason);
    reason = kWalkAnyCertificate;
    WalkCertificateChain(*sd, false, anchor, nullptr, reason);
    reason = kWalkOk;
    WalkCertificateChain(*sd, true, anchor, nullptr, reason);
  }
  const TrustHash hash{data, size < 32 ? UINTN(0) : UINTN(32)};
  INTN reason = kWalkAnyCertificate;
  if (hash.length != 0) WalkCertificateChain(*sd, false, nullptr, &hash, reason);
  X509Certificate *signer = nullptr, *top = nullptr;
  GetChainCertificates(*sd, signer, top);
  for (CertificateListKind kind : {CertificateListKind::Chain, CertificateListKind::Others}) {
    UINT8 *list = nullptr;
    UINTN listSize = 0;
    if (BuildCertificateList(*sd, kind, FuzzPool, list, listSize) == kCryptoOk) std::free(list);
  }
  VerifySignerInfo(*sd, data, size);
  VerifySignerInfo(*sd, data, size < 64 ? size : 64);
  VerifySignerInfo(*sd, nullptr, 0);
  UINT32 time = 0;
  CheckTimestamp(*sd, time);
  return 0;
}
