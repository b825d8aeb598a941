#include "boot/boot_manager.h"
#include "boot/groups/fixed_boot_order.h"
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
  ReleaseFixedBootOrder(s.fbo);
  s = BootManager{};
  InitServiceProtocols();
}

}  // namespace boot
