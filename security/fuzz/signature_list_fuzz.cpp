// A signature database from arbitrary bytes: every list the walk accepts, and every entry of it,
// lies inside the database; a database the walk stops in is reported as malformed.
#include <cstdint>
#include <cstdlib>

#include "security/signature_list.h"

using namespace security;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const UINT8> database(data, size);
  SignatureListWalk walk(database);
  SignatureListView list;
  UINT64 covered = 0;
  while (walk.Next(list)) {
    if (list.signatureSize < kSignatureOwnerSize || list.Count() == 0) std::abort();
    if (UINT64(list.offset) + kSignatureListHeaderSize + UINT64(list.Count()) * list.signatureSize > size) std::abort();
    for (UINT32 i = 0; i < list.Count(); ++i) {
      const auto entry = list.EntryData(database, i);
      if (entry.data() < data || entry.data() + entry.size() > data + size) std::abort();
      if (list.EntryOffset(i) + kSignatureOwnerSize + entry.size() > size) std::abort();
    }
    covered = UINT64(list.offset) + kSignatureListHeaderSize + UINT64(list.Count()) * list.signatureSize;
  }
  // A walk that ended without a complaint used every byte.
  if (!walk.Malformed() && covered != size) std::abort();
  return 0;
}
