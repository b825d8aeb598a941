/*
 * Builds a flash part from its geometry and initial image, binds the services to it, and marks
 * where unit counting starts, with or without a power cut pending.
 */
#include "variables/tests/flash_rig.h"

#include <utility>

namespace nvramtest {

namespace {
host::FlashOptions Options(UINT64 base, UINT64 size, UINT32 blockSize, std::vector<UINT8> initial) {
  host::FlashOptions options;
  options.base = base;
  options.size = size;
  options.blockSize = blockSize;
  options.initialImage = std::move(initial);
  return options;
}
}  // namespace

FlashRig::FlashRig(UINT64 base, UINT64 size, UINT32 blockSize, std::vector<UINT8> initial)
    : base_(base), part_(Options(base, size, blockSize, std::move(initial))), services_(part_) {}

void FlashRig::StartCounting(UINT64 budget) {
  start_ = part_.Units();
  // All ones, the default, means count without a limit; it also clears a cut armed earlier.
  if (budget == UINT64(-1)) part_.CancelPowerCut();
  else part_.CutPowerAfter(budget);
}

}  // namespace nvramtest
