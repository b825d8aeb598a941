// Any bytes as a key file: the decoder takes byte 0 and (size - 1) / k whole plain bytes, reads
// nothing past the file, and what it gives encodes back to the file's carriers' low bits.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "boot/storagekeys/fuzz/fuzz_platform.h"
#include "boot/storagekeys/kestrune.h"
#include "lib/memory_lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  StorageKeysFuzzPlatform();
  std::vector<UINT8> file(data, data + size);
  UINT8 *decoded = nullptr;
  UINTN length = 0;
  const EFI_STATUS status = storagekeys::SystemHashDecode(file.data() != nullptr ? file.data() : reinterpret_cast<const UINT8 *>(""), file.size(), &decoded, &length);
  if (size == 0 || size < 1 + storagekeys::SystemHashCarriers(file[0])) {
    if (status == EFI_SUCCESS) std::abort();
    return 0;
  }
  if (status != EFI_SUCCESS) std::abort();
  const UINTN k = storagekeys::SystemHashCarriers(file[0]);
  if (length != (size - 1) / k) std::abort();
  // Each decoded byte spreads back into the low bits of its carriers (byte 0 may differ: it is
  // not checked against the bytes).
  UINT8 *again = nullptr;
  UINTN againSize = 0;
  if (storagekeys::SystemHashEncode(decoded, length, &again, &againSize) != EFI_SUCCESS) std::abort();
  if (storagekeys::SystemHashCarriers(again[0]) == k) {
    static const UINT8 kMasks[3][4] = {{0x0F, 0x0F}, {0x07, 0x07, 0x03}, {0x03, 0x03, 0x03, 0x03}};
    const UINT8 *masks = kMasks[k - 2];
    for (UINTN i = 0; i < length * k; ++i)
      if ((file[1 + i] & masks[i % k]) != again[1 + i]) std::abort();
  }
  FreePool(again);
  FreePool(decoded);
  return 0;
}
