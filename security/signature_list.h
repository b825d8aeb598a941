// Signature lists as image verification uses them: db, dbx and dbt are walked with the one reader
// of crypto/signature_list.h (the rules the variable services hold every key database to), and
// the one-entry lists of the execution information table and of learning are built here.
#pragma once

#include <span>

#include "crypto/signature_list.h"
#include "uefi/base.h"

namespace security {

using crypto::kSignatureListHeaderSize;
using crypto::kSignatureOwnerSize;
using crypto::SignatureListView;
using crypto::SignatureListWalk;

// A pool buffer with one list of one entry: the type, the owner (zero unless given), the item. The
// caller frees it; null when there is no memory.
void *BuildSignatureList(const EFI_GUID &type, std::span<const UINT8> item, UINTN &size, const EFI_GUID &owner = {});

}  // namespace security
