// Certificates from arbitrary bytes, and everything done with a parsed one: names as text and
// compared, the issuer rules, the modulus, its own signature and a chain of itself. The same bytes
// are also read as both kinds of certificate time.
#include <cstdint>
#include <cstdlib>

#include "crypto/fuzz/fuzz_heap.h"
#include "crypto/rsa.h"
#include "crypto/x509.h"

using namespace crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::AttachFuzzHeap();
  CryptoHeapSession call;
  UINT32 seconds = 0;
  ParseX509Time(data, size, kDerUtcTime, seconds);
  ParseX509Time(data, size, kDerGeneralizedTime, seconds);

  X509Certificate *cert = ParseX509Certificate(data, size);
  if (cert == nullptr) return 0;
  CHAR8 text[256], tiny[7];
  X509NameToText(&cert->subject, text, sizeof(text));
  X509NameToText(&cert->issuer, tiny, sizeof(tiny));
  CompareX509Names(&cert->subject, &cert->issuer);
  IsValidIssuer(*cert);
  const UINT8 *modulus = nullptr;
  UINTN modulusLength = 0;
  if (GetRsaModulus(*cert, modulus, modulusLength) == kCryptoOk) {
    RsaKeyFree(RsaKeyFromModulus(modulus, modulusLength));
    IsRsa2048Key(*cert, {modulus, modulusLength});
  }
  RsaPublicKeyBytes key;
  if (GetRsaPublicKey(*cert, key) == kCryptoOk && (key.exponent.empty() || key.modulus.empty())) std::abort();
  CheckCertificateSignature(*cert, *cert);
  INTN reason = 0;
  ValidateX509Chain(cert, cert, reason);
  FreeX509Certificate(cert);
  return 0;
}
