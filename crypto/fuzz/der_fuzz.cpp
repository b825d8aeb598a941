// Arbitrary DER walked element by element, into every constructed element (to a bounded depth);
// OIDs are decoded, SEQUENCEs also read as names, DigestInfos and RSA public keys.
#include <cstdint>

#include "crypto/fuzz/fuzz_heap.h"
#include "crypto/rsa.h"
#include "crypto/x509.h"

using namespace crypto;

namespace {

void Walk(const UINT8 *p, UINTN size, int depth) {
  DerCursor cursor(std::span<const UINT8>(p, size));
  const UINT8 *start = cursor.Position();
  DerElement e;
  while (cursor.Next(e)) {
    if (e.cls == kDerUniversal && e.tag == kDerOid) {
      Oid oid;
      const UINT8 *end = nullptr;
      DecodeOid(e, oid, &end);
    }
    if (e.cls == kDerUniversal && e.tag == kDerSequence) {
      X509Name name;
      if (ParseX509Name(e, name) == kCryptoOk) FreeX509Name(name);
      Oid algorithm;
      ParseAlgorithmIdentifier(e, algorithm);
      const UINT8 *digest = nullptr;
      UINTN digestLength = 0;
      ParseDigestInfo(start, DerTotalLength(start, e), algorithm, digest, digestLength);
      RsaKeyFree(RsaKeyFromDer(start, DerTotalLength(start, e)));
    }
    if (e.cls == kDerUniversal && e.tag == kDerBitString) BitStringToFlags(e.content, e.length);
    if ((e.constructed || e.tag == kDerOctetString) && depth < 16) Walk(e.content, e.length, depth + 1);
    start = cursor.Position();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::AttachFuzzHeap();
  CryptoHeapSession call;
  DerElement e;
  ReadDerElement(data, size, e);
  Walk(data, size, 0);
  return 0;
}
