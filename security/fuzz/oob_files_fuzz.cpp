// A VEQ_FILES upload from arbitrary bytes: every record the walk hands out lies inside the data
// and the records tile it up to where the walk stopped; each record is classified as the key
// enrollment classifies it, a raw key of a typed length is packed, and every payload built is
// checked as it would be before anything is deleted. Nothing reads outside what it was given.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/crypto_heap.h"
#include "security/oob_files.h"
#include "security/oob_keys/oob_keys.h"

using namespace security;

namespace {
std::vector<UINT8> &Heap() {
  static std::vector<UINT8> heap(crypto::kCryptoHeapSize);
  return heap;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  crypto::CryptoHeapAttach(Heap().data(), Heap().size());
  OobFileWalk walk(data, size);
  OobFile file;
  size_t next = 0;
  while (walk.Next(file)) {
    if (file.offset != next || file.contents.data() != data + file.offset + 3 || file.offset + 3 + file.contents.size() > size) std::abort();
    next = file.offset + 3 + file.contents.size();
    const UINTN index = oob::KeyIndexOfFileId(file.id);
    if ((index == oob::kKeyCount) != (file.id < 4 || file.id > 9)) std::abort();
    if (file.contents.empty() || index == oob::kKeyCount) continue;
    // The enrollment reads a copy of its own, exactly the record's length.
    std::vector<UINT8> key(file.contents.begin(), file.contents.end());
    std::vector<UINT8> payload;
    switch (oob::ClassifyKeyPayload(key.data(), key.size())) {
      case oob::KeyPayloadForm::SignatureListChain: {
        // A chain that passed the list rules passes the check behind the descriptor (a PK of
        // more than one list excepted).
        payload.assign(oob::kAuthHeaderSize, 0);
        payload[16] = 24;
        payload.insert(payload.end(), key.begin(), key.end());
        if (oob::CheckKeyPayload(index, payload.data(), payload.size()) != EFI_SUCCESS && index != oob::kKeyPk) std::abort();
        break;
      }
      case oob::KeyPayloadForm::Authenticated:
        if (key.size() < oob::kAuthHeaderSize) std::abort();
        oob::CheckKeyPayload(index, key.data(), key.size());
        break;
      case oob::KeyPayloadForm::RawKey: {
        EFI_GUID type;
        const bool typed = oob::SignatureTypeByLength(key.size(), type);
        payload.assign(key.size() + oob::kRawListPrefix, 0);
        const EFI_STATUS built = oob::BuildSignatureListByLength(key.data(), key.size(), payload.data(), payload.size());
        if (typed != (built == EFI_SUCCESS)) std::abort();
        if (built == EFI_SUCCESS) oob::CheckKeyPayload(index, payload.data(), payload.size());
        break;
      }
    }
  }
  // A walk that ended without a complaint used every byte.
  if (!walk.Truncated() && next != size) std::abort();
  crypto::CryptoHeapDetach();
  return 0;
}
