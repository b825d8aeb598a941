// Any bytes as a TPM's response: the parser accepts a size only within what arrived and an
// NV_Read TPM2B only within the response and its parameter area, never above 1024 bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "boot/storagekeys/kestrune.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<UINT8> response(data, data + size);
  for (bool nvRead : {false, true}) {
    storagekeys::TpmResponse parsed;
    if (storagekeys::ParseTpmResponse(response, nvRead, parsed) != EFI_SUCCESS) continue;
    if (parsed.size < 10 || parsed.size > size) std::abort();
    if (!parsed.data.empty()) {
      if (!nvRead || parsed.code != 0 || parsed.data.size() > 1024) std::abort();
      const UINT8 *begin = response.data();
      if (parsed.data.data() < begin + 16 || parsed.data.data() + parsed.data.size() > begin + parsed.size) std::abort();
    }
  }
  return 0;
}
