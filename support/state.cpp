// The library's caches, one set per image.
#include "host/lib/memory_lib.h"
#include "host/lib/uefi_lib.h"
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
