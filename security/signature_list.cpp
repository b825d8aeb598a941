#include "security/signature_list.h"

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "uefi/variable.h"

namespace security {

bool SignatureListWalk::Next(SignatureListView &list) {
  if (done_) return false;
  if (offset_ == data_.size()) {
    done_ = true;
    return false;
  }
  crypto::SignatureListView read;
  if (data_.size() > 0xFFFFFFFFull || !crypto::ReadSignatureList(data_, UINT32(offset_), read)) {
    malformed_ = done_ = true;
    return false;
  }
  list.type = read.type;
  list.offset = read.offset;
  list.signatureSize = read.signatureSize;
  list.count = read.Count();
  list.entries = data_.subspan(read.offset + kSignatureListHeaderSize, read.listSize - kSignatureListHeaderSize);
  offset_ += read.listSize;
  return true;
}

void *BuildSignatureList(const EFI_GUID &type, std::span<const UINT8> item, UINTN &size) {
  size = kSignatureListHeaderSize + kSignatureOwnerSize + item.size();
  auto *list = static_cast<UINT8 *>(AllocateZeroPool(size));
  if (list == nullptr) {
    size = 0;
    return nullptr;
  }
  EFI_SIGNATURE_LIST header{type, UINT32(size), 0, UINT32(kSignatureOwnerSize + item.size())};
  CopyMem(list, &header, sizeof(header));
  CopyMem(list + kSignatureListHeaderSize + kSignatureOwnerSize, item.data(), item.size());
  return list;
}

}  // namespace security
