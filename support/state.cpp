// The library's caches, one set per image.
#include "support/pool.h"
#include "support/support.h"

namespace support {

SupportState &State() {
  static SupportState state;
  return state;
}

void ResetState() {
  SupportState &state = State();
  detail::PoolFree(state.platformLanguage);
  state = SupportState{};
}

}  // namespace support
