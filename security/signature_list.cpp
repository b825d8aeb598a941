/*
 * Packs one item into a zeroed pool buffer as a one-entry signature list: list header, owner GUID,
 * then the item's bytes.
 */
#include "security/signature_list.h"

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "uefi/variable.h"

namespace security {

void *BuildSignatureList(const EFI_GUID &type, std::span<const UINT8> item, UINTN &size, const EFI_GUID &owner) {
  size = kSignatureListHeaderSize + kSignatureOwnerSize + item.size();
  auto *list = static_cast<UINT8 *>(AllocateZeroPool(size));
  if (list == nullptr) {
    size = 0;
    return nullptr;
  }
  // No extra header stands between list header and entry, so a 32-byte item gives an entry of 16 +
  // 32 = 48 and a list of 28 + 48 = 76 bytes.
  EFI_SIGNATURE_LIST header{type, UINT32(size), 0, UINT32(kSignatureOwnerSize + item.size())};
  CopyMem(list, &header, sizeof(header));
  CopyMem(list + kSignatureListHeaderSize, &owner, sizeof(owner));
  CopyMem(list + kSignatureListHeaderSize + kSignatureOwnerSize, item.data(), item.size());
  return list;
}

}  // namespace security
