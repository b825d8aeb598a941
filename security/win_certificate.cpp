/*
 * Steps through the certificate table entry by entry and keeps its offset between calls, so each
 * call resumes behind the last signature and the final offset tells EndedExactly whether the
 * lengths added up.
 */
#include "security/win_certificate.h"

#include "lib/base_lib.h"
#include "uefi/variable.h"

namespace security {

bool CertificateWalk::Next(std::span<const UINT8> &pkcs7) {
  while (!done_) {
    if (offset_ >= table_.size()) break;
    const UINT64 remaining = table_.size() - offset_;
    WIN_CERTIFICATE header{};
    ByteReader in(table_.subspan(offset_));
    // Breaking here leaves the offset short of the table's end, so EndedExactly is false for a
    // malformed entry.
    if (remaining <= sizeof(WIN_CERTIFICATE) || !in.Read(header) || header.dwLength > remaining) break;
    const UINT64 here = offset_;
    const UINT32 length = header.dwLength;
    bool found = false;
    if (header.wCertificateType == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
      if (length <= sizeof(WIN_CERTIFICATE)) break;
      pkcs7 = table_.subspan(here + sizeof(WIN_CERTIFICATE), length - sizeof(WIN_CERTIFICATE));
      found = true;
    } else if (header.wCertificateType == WIN_CERT_TYPE_EFI_GUID) {
      if (length <= sizeof(WIN_CERTIFICATE_UEFI_GUID)) break;
      EFI_GUID type{};
      in.Read(type);
      if (type == kEfiCertTypePkcs7Guid) {
        pkcs7 = table_.subspan(here + sizeof(WIN_CERTIFICATE_UEFI_GUID), length - sizeof(WIN_CERTIFICATE_UEFI_GUID));
        found = true;
      }
    } else if (length < sizeof(WIN_CERTIFICATE)) {
      break;
    }
    // Rounds up to 8 bytes: length 1001 advances by 1008.
    offset_ = here + ((UINT64(length) + 7) & ~UINT64(7));
    if (found) return true;
  }
  done_ = true;
  return false;
}

}  // namespace security
