#include "boot/boot_manager.h"
#include "host/lib/memory_lib.h"

namespace boot {

BootManager &State() {
  static BootManager state;
  return state;
}

void ResetState() {
  BootManager &s = State();
  FreePool(s.allHandles);
  FreeBootOptionList(s.bootOptions);
  s = BootManager{};
  InitServiceProtocols();
}

}  // namespace boot
