#include "boot/boot_manager.h"
#include "lib/memory_lib.h"

namespace boot {

BootManager &State() {
  static BootManager state;
  return state;
}

void ResetState() {
  BootManager &s = State();
  FreePool(s.allHandles);
  FreePool(s.firmwareVolumes);
  FreeBootOptionList(s.bootOptions);
  FreeBootDeviceList(s.bootDevices);
  s = BootManager{};
  InitServiceProtocols();
}

}  // namespace boot
