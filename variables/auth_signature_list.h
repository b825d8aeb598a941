// EFI_SIGNATURE_LIST chains, the payload of the key databases (PK, KEK, db, dbx, dbt, dbr): the
// signature types this system accepts and publishes, the check every payload passes before it is
// stored, and the merge that keeps an append from storing a signature twice.
#pragma once

#include <span>

#include "crypto/signature_list.h"
#include "uefi/base.h"
#include "uefi/variable.h"

namespace variables {

using crypto::ForEachSignatureList;
using crypto::kMaxSignatureListBytes;
using crypto::kSignatureListHeaderSize;
using crypto::kSignatureOwnerSize;
using crypto::ReadSignatureList;
using crypto::SignatureListView;
using crypto::SignatureWalk;

// The signature types the variable services accept in a key database, in the order
// "SignatureSupport" publishes them; their entry sizes are UEFI's (crypto::UefiSignatureSize).
inline constexpr EFI_GUID kSignatureTypes[] = {
    kEfiCertX509Sha256Guid, kEfiCertX509Sha384Guid, kEfiCertX509Sha512Guid,
    kEfiCertSha256Guid,     kEfiCertX509Guid,       kEfiCertRsa2048Guid,
    kEfiCertRsa2048Sha256Guid, kEfiCertRsa2048Sha1Guid, kEfiCertExternalManagementGuid,
};
inline constexpr UINTN kSignatureTypeCount = sizeof(kSignatureTypes) / sizeof(kSignatureTypes[0]);
inline constexpr UINTN kSignatureSupportSize = kSignatureTypeCount * sizeof(EFI_GUID);  // 144

// The "SignatureSupport" value: the nine GUIDs in order.
void SignatureSupportValue(UINT8 (&out)[kSignatureSupportSize]);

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
