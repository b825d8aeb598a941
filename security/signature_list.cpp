#include "security/signature_list.h"

#include "host/lib/base_lib.h"
#include "host/lib/memory_lib.h"
#include "uefi/variable.h"

namespace security {

bool SignatureListWalk::Next(SignatureListView &list) {
  if (done_) return false;
  const UINT64 remaining = data_.size() - offset_;
  if (remaining == 0) {
    done_ = true;
    return false;
  }
  EFI_SIGNATURE_LIST header{};
  ByteReader in(data_.subspan(offset_));
  const bool ok = in.Read(header) && header.SignatureListSize <= remaining && header.SignatureListSize > kSignatureListHeaderSize + kSignatureOwnerSize &&
                  header.SignatureListSize <= kMaxSignatureListSize && header.SignatureHeaderSize == 0 &&
                  header.SignatureSize >= kSignatureOwnerSize &&
                  (header.SignatureListSize - kSignatureListHeaderSize) % header.SignatureSize == 0;
  if (!ok) {
    malformed_ = done_ = true;
    return false;
  }
  list.type = header.SignatureType;
  list.offset = UINT32(offset_);
  list.signatureSize = header.SignatureSize;
  list.count = (header.SignatureListSize - kSignatureListHeaderSize) / header.SignatureSize;
  list.entries = data_.subspan(offset_ + kSignatureListHeaderSize, header.SignatureListSize - kSignatureListHeaderSize);
  offset_ += header.SignatureListSize;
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
