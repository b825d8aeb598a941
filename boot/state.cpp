#include "boot/boot_manager.h"
#include "boot/groups/board_groups.h"
#include "boot/groups/fixed_boot_order.h"
#include "ipmi/bmc_send.h"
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
  ReleaseOobBootHandlers(s.oob);
  s = BootManager{};
  // The OEM commands' copy of the transport pointer belongs to the platform it was found on.
  ipmi::SendState() = ipmi::BmcSendState{};
  InitServiceProtocols();
}

}  // namespace boot
