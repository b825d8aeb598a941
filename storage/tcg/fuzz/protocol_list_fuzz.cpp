// Any bytes as a Security Receive protocol list: the reader looks at no more than the list holds
// and never past entry 504.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "storage/tcg/tcg_functions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<UINT8> list(data, data + size);
  bool any = false;
  for (unsigned id = 0; id < 256; ++id) any |= storage::NvmeProtocolListed(list, static_cast<UINT8>(id)) != FALSE;
  // An entry the reader said it found lies within the examined entries.
  if (any && size <= 8) std::abort();
  return 0;
}
