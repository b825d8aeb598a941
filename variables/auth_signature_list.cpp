/*
 * Checks a chain of signature lists before it is stored, and trims an append down to what the
 * stored variable lacks. An authenticated write runs ValidateSignatureLists on its payload first
 * and, for an append, copies the payload to a scratch buffer for MergeSignatureLists to edit in
 * place. The merge relies on that earlier check and asks StoredHolds about each entry. Nothing is
 * kept between calls.
 */
#include "variables/auth_signature_list.h"

#include <cstring>

#include "crypto/crypto_heap.h"
#include "crypto/x509.h"
#include "variables/byte_reader.h"

namespace variables {
namespace {

bool AcceptedType(const EFI_GUID &guid) {
  for (const EFI_GUID &type : kSignatureTypes)
    if (type == guid) return true;
  return false;
}

// Whether the signature data of `entry` (in `fresh`) also appears in a stored list of the same
// type and entry size.
bool StoredHolds(std::span<const UINT8> stored, const SignatureListView &freshList, const UINT8 *entry) {
  bool found = false;
  // The owner GUID is left out of the comparison, so the same key or hash under another owner
  // counts as already stored.
  ForEachSignatureList(stored, [&](const SignatureListView &list) {
    if (!(list.type == freshList.type) || list.signatureSize != freshList.signatureSize) return true;
    for (UINT32 i = 0; i < list.Count() && !found; ++i)
      found = std::memcmp(stored.data() + list.EntryOffset(i) + kSignatureOwnerSize, entry + kSignatureOwnerSize,
                          list.signatureSize - kSignatureOwnerSize) == 0;
    return !found;
  });
  return found;
}

}  // namespace

void SignatureSupportValue(UINT8 (&out)[kSignatureSupportSize]) {
  for (UINTN i = 0; i < kSignatureTypeCount; ++i) std::memcpy(out + i * sizeof(EFI_GUID), &kSignatureTypes[i], sizeof(EFI_GUID));
}

EFI_STATUS ValidateSignatureLists(const UINT8 *data, UINTN size, UINT32 &count) {
  // Stays zero on every failure; the real number is written only once the whole chain has passed.
  count = 0;
  if (data == nullptr || size == 0 || size > kMaxSignatureListBytes) return EFI_SECURITY_VIOLATION;
  const std::span<const UINT8> chain(data, size);
  bool certificatesParse = true;
  UINT32 lists = 0;
  bool typesAccepted = true;
  const bool whole = ForEachSignatureList(chain, [&](const SignatureListView &list) {
    ++lists;
    // A key database takes only the types "SignatureSupport" publishes.
    if (!AcceptedType(list.type)) return typesAccepted = false;
    if (!(list.type == kEfiCertX509Guid)) return true;
    crypto::CryptoHeapSession session;
    const UINT8 *certificate = data + list.EntryOffset(0) + kSignatureOwnerSize;
    certificatesParse = !EFI_ERROR(session.Status()) &&
                        crypto::ParseX509Certificate(certificate, list.signatureSize - kSignatureOwnerSize) != nullptr;
    return certificatesParse;
  }) == SignatureWalk::End;
  if (!whole || !typesAccepted || !certificatesParse) return EFI_INVALID_PARAMETER;
  count = lists;
  return EFI_SUCCESS;
}

EFI_STATUS MergeSignatureLists(UINT8 *fresh, UINTN &freshSize, std::span<const UINT8> stored) {
  UINT32 offset = 0;
  UINTN size = freshSize;
  while (offset < size) {
    SignatureListView list;
    // The chain passed the check before; should it not, nothing past the bad list is touched.
    if (!ReadSignatureList(std::span<const UINT8>(fresh, size), offset, list)) break;
    UINT32 kept = 0;
    const UINT32 entries = list.Count();
    for (UINT32 i = 0; i < entries; ++i) {
      const UINT8 *entry = fresh + list.EntryOffset(i);
      if (StoredHolds(stored, list, entry)) continue;
      // kept never exceeds i, so a survivor only lands on a slot already examined. Entries are
      // compared with `stored` alone, so duplicates within `fresh` both survive.
      if (kept != i) std::memmove(fresh + list.EntryOffset(kept), entry, list.signatureSize);
      ++kept;
    }
    // Three 48-byte entries after a 28-byte header make 172 bytes; with one already stored,
    // removed is 48 and newListSize 124.
    const UINT32 removed = (entries - kept) * list.signatureSize;
    const UINT32 newListSize = list.listSize - removed;
    const UINT32 listEnd = offset + list.listSize;
    if (kept == 0) {
      // The next list slides down to offset, so offset must not advance here.
      std::memmove(fresh + offset, fresh + listEnd, size - listEnd);
      size -= list.listSize;
      continue;
    }
    if (removed != 0) {
      // Byte 16, right after the type GUID, holds the list's size; the next walk needs it to find
      // the following list.
      StoreU32(fresh + offset + 16, newListSize);
      std::memmove(fresh + offset + newListSize, fresh + listEnd, size - listEnd);
      size -= removed;
    }
    offset += newListSize;
  }
  freshSize = size;
  return size == 0 ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

}  // namespace variables
