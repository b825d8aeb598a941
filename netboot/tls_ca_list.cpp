/*
 * Builds, searches, filters and stores the chain of signature lists in the TLS CA variable.
 * Appending and removing both read the variable into a pool buffer and walk the whole chain before
 * any write, so a malformed chain ends the call with the variable untouched. Removal passes the
 * buffer through the filter and writes the result back, while appending hands only the new list to
 * the firmware. No state is held between calls; the variable is read anew each time.
 */
#include "netboot/tls_ca_list.h"

#include <cstddef>

#include "crypto/signature_list.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "security/signature_list.h"
#include "support/support.h"
#include "uefi/tls_ca.h"
#include "uefi/variable.h"

namespace netboot {
namespace {

using crypto::kSignatureListHeaderSize;
using crypto::kSignatureOwnerSize;

// The owner is the first 16 bytes of an entry. It is copied out because certificate lengths can
// put an entry at any byte offset, where reading it through an EFI_GUID pointer could be
// misaligned. `entry` must be below list.Count() and `list` must describe this same chain.
EFI_GUID OwnerOf(std::span<const UINT8> chain, const crypto::SignatureListView &list, UINT32 entry) {
  EFI_GUID owner;
  CopyMem(&owner, chain.data() + list.EntryOffset(entry), sizeof(owner));
  return owner;
}

}  // namespace

void *BuildTlsCaList(std::span<const UINT8> certificate, const EFI_GUID &owner, UINTN &size) {
  size = 0;
  if (certificate.empty() || certificate.size() > kMaxTlsCaCertificateBytes) return nullptr;
  return security::BuildSignatureList(kEfiCertX509Guid, certificate, size, owner);
}

EFI_STATUS TlsCaHasOwner(std::span<const UINT8> chain, const EFI_GUID &owner, bool &present) {
  present = false;
  bool found = false;
  const crypto::SignatureWalk walk = crypto::ForEachSignatureList(chain, [&](const crypto::SignatureListView &list) {
    // The whole chain is walked, so a break behind the owner's entry is still seen.
    for (UINT32 i = 0; i < list.Count() && !found; ++i) found = OwnerOf(chain, list, i) == owner;
    return true;
  });
  // An owner found before the break is not reported: `present` stays false.
  if (walk == crypto::SignatureWalk::Malformed) return EFI_VOLUME_CORRUPTED;
  present = found;
  return EFI_SUCCESS;
}

EFI_STATUS FilterTlsCaCertificates(std::span<const UINT8> chain, const EFI_GUID &keep, std::span<UINT8> out, UINTN &outSize, UINTN &removed) {
  outSize = 0;
  removed = 0;
  // The result is never longer than the input, so this one check covers every copy below.
  if (out.size() < chain.size()) return EFI_BUFFER_TOO_SMALL;
  UINTN at = 0, taken = 0;
  const crypto::SignatureWalk walk = crypto::ForEachSignatureList(chain, [&](const crypto::SignatureListView &list) {
    if (list.type != kEfiCertX509Guid) {
      CopyMem(out.data() + at, chain.data() + list.offset, list.listSize);
      at += list.listSize;
      return true;
    }
    // The header first, its size settled once the entries that stay are known.
    const UINTN headerAt = at;
    // Entries go behind a gap left for the header, and `at` moves only once something is kept. A
    // dropped list therefore leaves no hole.
    UINTN entriesAt = at + kSignatureListHeaderSize;
    UINT32 kept = 0;
    for (UINT32 i = 0; i < list.Count(); ++i) {
      if (OwnerOf(chain, list, i) != keep) {
        ++taken;
        continue;
      }
      CopyMem(out.data() + entriesAt, chain.data() + list.EntryOffset(i), list.signatureSize);
      entriesAt += list.signatureSize;
      ++kept;
    }
    if (kept == 0) return true;  // a list with no entry left goes
    CopyMem(out.data() + headerAt, chain.data() + list.offset, kSignatureListHeaderSize);
    // Of three 1016-byte entries with one kept, the size goes from 28 + 3 * 1016 = 3076 to 28 +
    // 1016 = 1044. The other header fields stay as copied.
    const UINT32 newSize = UINT32(kSignatureListHeaderSize + kept * list.signatureSize);
    CopyMem(out.data() + headerAt + offsetof(EFI_SIGNATURE_LIST, SignatureListSize), &newSize, sizeof(newSize));
    at = entriesAt;
    return true;
  });
  // `out` may already hold part of the result here, but outSize and removed are still 0.
  if (walk == crypto::SignatureWalk::Malformed) return EFI_VOLUME_CORRUPTED;
  outSize = at;
  removed = taken;
  return EFI_SUCCESS;
}

EFI_STATUS ReadTlsCaCertificates(void **data, UINTN *size, UINT32 *attributes) {
  *data = nullptr;
  *size = 0;
  const EFI_STATUS status = support::ReadVariableAlloc(kTlsCaCertificateName, &kTlsCaCertificateGuid, attributes, size, data);
  if (EFI_ERROR(status)) {
    // A buffer handed back along with an error is freed here, so callers own *data only on
    // success.
    if (*data != nullptr) FreePool(*data);
    *data = nullptr;
    *size = 0;
  }
  return status;
}

EFI_STATUS AppendTlsCaCertificate(std::span<const UINT8> certificate, const EFI_GUID &owner) {
  // Repeats the builder's own check so that a null list below can only mean a lack of memory.
  if (certificate.empty() || certificate.size() > kMaxTlsCaCertificateBytes) return EFI_INVALID_PARAMETER;
  UINTN listSize = 0;
  PoolPtr<void> list(BuildTlsCaList(certificate, owner, listSize));
  if (!list) return EFI_OUT_OF_RESOURCES;
  PoolPtr<void> stored;
  UINTN storedSize = 0;
  UINT32 attributes = 0;
  const EFI_STATUS read = ReadTlsCaCertificates(stored.Out(), &storedSize, &attributes);
  if (read == EFI_NOT_FOUND) return gRT->SetVariable(kTlsCaCertificateName, &kTlsCaCertificateGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, listSize, list.Get());
  if (EFI_ERROR(read)) return read;
  crypto::SignatureListWalk walk(std::span<const UINT8>(static_cast<const UINT8 *>(stored.Get()), storedSize));
  crypto::SignatureListView view;
  // The loop runs only for its verdict: a break anywhere in the chain is known once Next has
  // stopped.
  while (walk.Next(view)) {
  }
  if (walk.Malformed()) return EFI_VOLUME_CORRUPTED;
  return gRT->SetVariable(kTlsCaCertificateName, &kTlsCaCertificateGuid, attributes | EFI_VARIABLE_APPEND_WRITE, listSize, list.Get());
}

EFI_STATUS RemoveTlsCaCertificatesExcept(const EFI_GUID &keep, UINTN *removed) {
  if (removed != nullptr) *removed = 0;
  PoolPtr<void> stored;
  UINTN storedSize = 0;
  UINT32 attributes = 0;
  EFI_STATUS status = ReadTlsCaCertificates(stored.Out(), &storedSize, &attributes);
  if (EFI_ERROR(status)) return status;
  // An empty variable has nothing to remove, and this also avoids a zero-byte allocation.
  if (storedSize == 0) return EFI_NOT_FOUND;
  PoolPtr<UINT8> kept(static_cast<UINT8 *>(AllocatePool(storedSize)));
  if (!kept) return EFI_OUT_OF_RESOURCES;
  UINTN keptSize = 0, taken = 0;
  status = FilterTlsCaCertificates(std::span<const UINT8>(static_cast<const UINT8 *>(stored.Get()), storedSize), keep,
                                   std::span<UINT8>(kept.Get(), storedSize), keptSize, taken);
  if (EFI_ERROR(status)) return status;
  if (taken == 0) return EFI_NOT_FOUND;
  if (removed != nullptr) *removed = taken;
  // With the append bit set, the kept lists would be added behind the old ones instead of
  // replacing them, and a size of 0 would no longer delete the variable.
  return gRT->SetVariable(kTlsCaCertificateName, &kTlsCaCertificateGuid, attributes & ~EFI_VARIABLE_APPEND_WRITE, keptSize, kept.Get());
}

}  // namespace netboot
