// The library's caches, one set per image.
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace support {

SupportState &State() {
  static SupportState state;
  return state;
}

void ResetState() {
  SupportState &state = State();
  FreePool(state.platformLanguage);
  state = SupportState{};
}

}  // namespace support
