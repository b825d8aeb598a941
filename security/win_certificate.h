// The walk over an image's certificate table: the WIN_CERTIFICATE entries one after another, each
// at an 8-byte-aligned offset, yielding the PKCS#7 signatures among them.
#pragma once

#include <span>

#include "uefi/base.h"

namespace security {

class CertificateWalk {
 public:
  // `table` is the certificate table as the security directory places it in the file (already
  // known to lie inside it).
  explicit CertificateWalk(std::span<const UINT8> table) : table_(table) {}

  // The next PKCS#7 signature (a PKCS signed-data certificate, or a GUID certificate of the PKCS#7
  // type); false when the walk is over. Other certificate types are passed over.
  bool Next(std::span<const UINT8> &pkcs7);

  // After the walk: whether the entries' lengths led exactly to the end of the table. A table
  // whose lengths do not add up hides bytes no signature accounts for.
  bool EndedExactly() const { return done_ && offset_ == table_.size(); }

 private:
  std::span<const UINT8> table_;
  UINT64 offset_ = 0;
  bool done_ = false;
};

}  // namespace security
