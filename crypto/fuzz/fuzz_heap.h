// The heap every crypto fuzz target parses in: one 64 KiB block, fresh for each input, as each
// signature-service call gets it.
#pragma once

#include "crypto/crypto_heap.h"

namespace crypto::fuzz {

inline void AttachFuzzHeap() {
  static UINT64 block[kCryptoHeapSize / sizeof(UINT64)];
  if (ImageCryptoHeap().block != reinterpret_cast<UINT8 *>(block)) CryptoHeapAttach(block, sizeof(block));
}

}  // namespace crypto::fuzz
