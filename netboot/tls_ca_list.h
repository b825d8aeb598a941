// `TlsCaCertificate`, the CA certificates HTTPS boot trusts, as the drivers that add and remove
// them handle it: one EFI_SIGNATURE_LIST of one X.509 entry per certificate added, appended at
// the end of the variable, and a delete that keeps the entries of one owner.
//
// The stored variable is outside data: it is read through the one signature-list reader
// (crypto/signature_list.h), owner GUIDs after each list's header, and a variable that breaks
// the list rules (SignatureSize 0, a list running past the data, ...) is left exactly as it is,
// never appended to or rewritten: nothing after a broken list can be read, so neither a list
// added behind it nor a rewrite of it could be trusted.
#pragma once

#include <span>

#include "crypto/signature_list.h"
#include "uefi/base.h"

namespace netboot {

// The largest certificate one list can carry (the reader's cap less the list's header and owner).
inline constexpr UINTN kMaxTlsCaCertificateBytes = crypto::kMaxSignatureListBytes - crypto::kSignatureListHeaderSize - crypto::kSignatureOwnerSize;

// A pool buffer with one list {EFI_CERT_X509_GUID, n + 44, 0, n + 16, owner, the n bytes}; the
// caller frees it. Null when the certificate is empty, when the list would pass the reader's cap,
// or without memory.
void *BuildTlsCaList(std::span<const UINT8> certificate, const EFI_GUID &owner, UINTN &size);

// Whether an entry of any list of the chain is owned by `owner`. EFI_VOLUME_CORRUPTED for a
// chain that breaks the list rules (`present` is then false).
EFI_STATUS TlsCaHasOwner(std::span<const UINT8> chain, const EFI_GUID &owner, bool &present);

// The chain without the X.509 entries whose owner is not `keep`, into `out` (at least as large as
// the chain): lists of other types are copied whole, a list shrinks by each entry it loses and is
// dropped when none is left. `removed` counts the entries taken out. EFI_VOLUME_CORRUPTED for a
// chain that breaks the list rules, EFI_BUFFER_TOO_SMALL when `out` is smaller than the chain.
EFI_STATUS FilterTlsCaCertificates(std::span<const UINT8> chain, const EFI_GUID &keep, std::span<UINT8> out, UINTN &outSize, UINTN &removed);

// Reads the variable into a pool buffer (the caller frees *data). EFI_NOT_FOUND when there is
// none.
EFI_STATUS ReadTlsCaCertificates(void **data, UINTN *size, UINT32 *attributes);

// Adds one certificate as its own list owned by `owner`. When the variable exists, its chain must
// hold together (else EFI_VOLUME_CORRUPTED, nothing written) and the list is appended with the
// variable's own attributes plus EFI_VARIABLE_APPEND_WRITE; when it does not (EFI_NOT_FOUND), it
// is created non-volatile with boot-service access. Any other read error is returned without a
// write; EFI_INVALID_PARAMETER for a certificate BuildTlsCaList refuses, EFI_OUT_OF_RESOURCES
// without memory; otherwise SetVariable's status.
EFI_STATUS AppendTlsCaCertificate(std::span<const UINT8> certificate, const EFI_GUID &owner);

// Removes every X.509 entry not owned by `keep` (FilterTlsCaCertificates) and writes what is left
// with the variable's attributes (an empty remainder deletes the variable). EFI_NOT_FOUND when
// there is no variable or nothing to remove (nothing is written then); EFI_VOLUME_CORRUPTED for a
// stored chain that breaks the list rules (left as it is); read and write errors as they come.
EFI_STATUS RemoveTlsCaCertificatesExcept(const EFI_GUID &keep, UINTN *removed = nullptr);

}  // namespace netboot
