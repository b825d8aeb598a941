/*
 * Checks the structure of EFI signature lists in a byte chain and steps through them. A walk asks
 * ReadSignatureList to check the list at its current offset, which in turn compares the entry size
 * with the table of known types. Only an accepted list moves the offset on; the first refusal ends
 * the walk for good.
 */
#include "crypto/signature_list.h"

#include <cstddef>
#include <cstring>

namespace crypto {
namespace {

struct FixedSize {
  const EFI_GUID &type;
  UINT32 size;
};

// Each size is the 16-byte owner GUID plus the data; the X.509 hash types add 16 more for a
// revocation time.
constexpr FixedSize kSizes[] = {
    {kEfiCertSha1Guid, 16 + 20},          {kEfiCertSha224Guid, 16 + 28},       {kEfiCertSha256Guid, 16 + 32},
    {kEfiCertSha384Guid, 16 + 48},        {kEfiCertSha512Guid, 16 + 64},       {kEfiCertRsa2048Guid, 16 + 256},
    {kEfiCertRsa2048Sha256Guid, 16 + 256}, {kEfiCertRsa2048Sha1Guid, 16 + 256}, {kEfiCertX509Guid, 0},
    {kEfiCertX509Sha256Guid, 16 + 32 + 16}, {kEfiCertX509Sha384Guid, 16 + 48 + 16}, {kEfiCertX509Sha512Guid, 16 + 64 + 16},
    {kEfiCertExternalManagementGuid, 16 + 1},
};

// Copies the bytes because a list can start at any offset, aligned or not.
UINT32 LoadU32(const UINT8 *p) {
  UINT32 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

bool UefiSignatureSize(const EFI_GUID &type, UINT32 &size) {
  for (const FixedSize &known : kSizes)
    if (known.type == type) {
      size = known.size;
      return true;
    }
  return false;
}

bool ReadSignatureList(std::span<const UINT8> chain, UINT32 offset, SignatureListView &out) {
  // The first test keeps the subtraction from wrapping.
  if (offset > chain.size() || chain.size() - offset < kSignatureListHeaderSize) return false;
  const UINT8 *header = chain.data() + offset;
  EFI_GUID type;
  std::memcpy(&type, header, sizeof type);
  const UINT32 listSize = LoadU32(header + offsetof(EFI_SIGNATURE_LIST, SignatureListSize));
  const UINT32 headerSize = LoadU32(header + offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize));
  const UINT32 signatureSize = LoadU32(header + offsetof(EFI_SIGNATURE_LIST, SignatureSize));
  if (listSize > chain.size() - offset) return false;
  // A list holds at least one signature of more than its owner GUID.
  if (listSize <= kSignatureListHeaderSize + kSignatureOwnerSize || listSize > kMaxSignatureListBytes) return false;
  if (headerSize != 0 || signatureSize <= kSignatureOwnerSize) return false;
  UINT32 fixed = 0;
  // An unknown type passes with whatever entry size it declares.
  if (UefiSignatureSize(type, fixed) && fixed != 0 && signatureSize != fixed) return false;
  // The size is above 16 by now, so the division is defined. With 48-byte entries, 76 bytes pass
  // (76 - 28 = 48) and 100 do not.
  if ((listSize - kSignatureListHeaderSize) % signatureSize != 0) return false;
  out = SignatureListView{type, offset, listSize, signatureSize};
  return true;
}

bool SignatureListWalk::Next(SignatureListView &list) {
  if (done_) return false;
  if (offset_ == chain_.size()) {
    done_ = true;
    return false;
  }
  if (chain_.size() > 0xFFFFFFFFull || !ReadSignatureList(chain_, UINT32(offset_), list)) {
    malformed_ = done_ = true;
    return false;
  }
  // An accepted list is over 44 bytes and fits the chain, so the walk advances and cannot pass the
  // end.
  offset_ += list.listSize;
  return true;
}

}  // namespace crypto
