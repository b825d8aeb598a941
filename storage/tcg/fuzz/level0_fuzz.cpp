// Any bytes as a Level 0 discovery answer: the reader keeps only whole descriptors inside the
// answer and the 512 bytes, and the data-removal time it reads stays inside the kept copy.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "storage/tcg/tcg_method_layer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<UINT8> answer(data, data + (size < 512 ? size : 512));
  storage::TcgLevel0Features features;
  if (storage::TcgReadLevel0(answer, features) != storage::kTcgOk) return 0;
  if (features.FeatureCode != 0 && features.FeatureCode != 0x0100 && features.FeatureCode != 0x0203 && (features.FeatureCode < 0x0301 || features.FeatureCode > 0x0304))
    std::abort();
  if (features.Enterprise && features.FeatureCode == 0) std::abort();
  for (UINT8 m = 0; m <= 6; ++m) {
    UINT16 time = 0;
    BOOLEAN minutes = FALSE;
    if (features.DataRemovalFound) storage::TcgDataRemovalTime(features.DataRemoval, m, &time, &minutes);
  }
  return 0;
}
