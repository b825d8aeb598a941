// EFI_SIGNATURE_LIST chains, the payload of the key databases (PK, KEK, db, dbx, dbt, dbr): the
// signature types this system accepts and publishes, the check every payload passes before it is
// stored, and the merge that keeps an append from storing a signature twice.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/variable.h"

namespace variables {

inline constexpr UINT32 kMaxSignatureListBytes = 0x40000;
inline constexpr UINT32 kSignatureListHeaderSize = sizeof(EFI_SIGNATURE_LIST);  // 28
inline constexpr UINT32 kSignatureOwnerSize = sizeof(EFI_SIGNATURE_DATA);       // 16

struct SignatureType {
  EFI_GUID guid;
  UINT32 signatureSize;  // owner GUID included; 0 for certificates, whose size varies
};

// In the order "SignatureSupport" publishes them.
inline constexpr SignatureType kSignatureTypes[] = {
    {kEfiCertX509Sha256Guid, 16 + 32 + 16},
    {kEfiCertX509Sha384Guid, 16 + 48 + 16},
    {kEfiCertX509Sha512Guid, 16 + 64 + 16},
    {kEfiCertSha256Guid, 16 + 32},
    {kEfiCertX509Guid, 0},
    {kEfiCertRsa2048Guid, 16 + 256},
    {kEfiCertRsa2048Sha256Guid, 16 + 256},
    {kEfiCertRsa2048Sha1Guid, 16 + 256},
    {kEfiCertExternalManagementGuid, 16 + 1},
};
inline constexpr UINTN kSignatureTypeCount = sizeof(kSignatureTypes) / sizeof(kSignatureTypes[0]);
inline constexpr UINTN kSignatureSupportSize = kSignatureTypeCount * sizeof(EFI_GUID);  // 144

// The "SignatureSupport" value: the nine GUIDs in order.
void SignatureSupportValue(UINT8 (&out)[kSignatureSupportSize]);

// One well-formed list of a chain, as the walk below hands it out.
struct SignatureListView {
  EFI_GUID type;
  UINT32 offset;  // of the list header within the chain
  UINT32 listSize;
  UINT32 signatureSize;
  UINT32 Count() const { return (listSize - kSignatureListHeaderSize) / signatureSize; }
  UINT32 EntryOffset(UINT32 i) const { return offset + kSignatureListHeaderSize + i * signatureSize; }
};

// Reads the list at `offset` of the chain: a whole header must remain, the list must fit what is
// left, its type must be one of kSignatureTypes with that type's entry size (above 16 for
// certificates), no signature header, and a whole number of entries. False for anything else.
bool ReadSignatureList(std::span<const UINT8> chain, UINT32 offset, SignatureListView &out);

// Visits the lists of a chain in order and stops at the first malformed one (or when visit
// returns false). Returns true when the walk reached the end of the chain on a list boundary.
template <class Visit>
bool ForEachSignatureList(std::span<const UINT8> chain, Visit &&visit) {
  if (chain.size() > kMaxSignatureListBytes) return false;
  UINT32 offset = 0;
  while (offset < chain.size()) {
    SignatureListView list;
    if (!ReadSignatureList(chain, offset, list)) return false;
    if (!visit(list)) return false;
    offset += list.listSize;
  }
  return true;
}

// The check of a key-database payload: security-violation for no data, more than 0x40000 bytes
// or no list at all; invalid-parameter for a malformed list or an EFI_CERT_X509 list whose first
// certificate does not parse (the image's crypto heap is used and left empty). count receives the
// number of lists.
EFI_STATUS ValidateSignatureLists(const UINT8 *data, UINTN size, UINT32 &count);

// Removes from `fresh` (a chain that passed ValidateSignatureLists) every signature whose data
// (the bytes after its owner GUID) is already in a list of the same type and entry size in
// `stored`; a list left without signatures goes. The chain shrinks in place and freshSize follows.
// A malformed stored chain is read up to its first bad list. EFI_ALREADY_STARTED when nothing of
// `fresh` is left.
EFI_STATUS MergeSignatureLists(UINT8 *fresh, UINTN &freshSize, std::span<const UINT8> stored);

}  // namespace variables
