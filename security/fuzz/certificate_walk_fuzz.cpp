// A certificate table from arbitrary bytes: every signature the walk yields lies inside the
// table, and the walk ends.
#include <cstdint>
#include <cstdlib>

#include "security/win_certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  security::CertificateWalk walk({data, size});
  std::span<const UINT8> pkcs7;
  size_t found = 0;
  while (walk.Next(pkcs7)) {
    if (pkcs7.empty() || pkcs7.data() < data || pkcs7.data() + pkcs7.size() > data + size) std::abort();
    // Every entry takes at least 8 bytes of the table.
    if (++found > size / 8) std::abort();
  }
  if (walk.Next(pkcs7)) std::abort();
  return 0;
}
