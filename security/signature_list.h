// EFI_SIGNATURE_LIST chains as db, dbx and dbt hold them. Stored lists may be older than the
// variable services' checks on writes, so the walk holds every list to the same structural rules
// before anything inside it is read.
#pragma once

#include <span>

#include "crypto/signature_list.h"
#include "uefi/base.h"

namespace security {

using crypto::kSignatureListHeaderSize;
using crypto::kSignatureOwnerSize;

struct SignatureListView {
  EFI_GUID type{};
  UINT32 offset = 0;         // of the list, from the start of the database
  UINT32 signatureSize = 0;  // owner GUID and data of one entry
  UINT32 count = 0;          // entries
  std::span<const UINT8> entries;

  // Offset of entry i from the start of the database, and its data after the owner GUID.
  UINT32 EntryOffset(UINT32 i) const { return offset + kSignatureListHeaderSize + i * signatureSize; }
  std::span<const UINT8> EntryData(UINT32 i) const {
    return entries.subspan(UINTN(i) * signatureSize + kSignatureOwnerSize, signatureSize - kSignatureOwnerSize);
  }
};

class SignatureListWalk {
 public:
  explicit SignatureListWalk(std::span<const UINT8> database) : data_(database) {}

  // The next well-formed list. False at the end, and at the first list that breaks the rules of
  // crypto::ReadSignatureList: Malformed() tells the two apart, and nothing after such a list is
  // trusted.
  bool Next(SignatureListView &list);
  bool Malformed() const { return malformed_; }

 private:
  std::span<const UINT8> data_;
  UINT64 offset_ = 0;
  bool malformed_ = false;
  bool done_ = false;
};

// A pool buffer with one list of one entry: the type, a zero owner GUID, the item. The caller
// frees it; null when there is no memory.
void *BuildSignatureList(const EFI_GUID &type, std::span<const UINT8> item, UINTN &size);

}  // namespace security
