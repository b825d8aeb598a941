// A stand-in image that links the crypto library the way a driver image does, so the build can
// check what such an image imports: no C allocator, whatever RSA and X.509 pull in.
#include "crypto/crypto_heap.h"
#include "crypto/rsa.h"
#include "crypto/x509.h"

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI _ModuleEntryPoint(const UINT8 *der, UINTN size) {
  crypto::CryptoHeapSession call;
  crypto::X509Certificate *cert = crypto::ParseX509Certificate(der, size);
  if (cert == nullptr) return EFI_SECURITY_VIOLATION;
  return crypto::CheckCertificateSignature(*cert, *cert) == crypto::kCryptoOk ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}
