/*
 * Holds the boot manager's one state object, built on the first State() call and shared through
 * the reference it returns; ResetState() releases what that object owns, then puts a fresh one in
 * its place.
 */
#include "boot/boot_manager.h"
#include "boot/groups/fixed_boot_order.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"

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
  FreeConnectPolicies();
  FreePool(s.isaBridgePath);
  if (gBS != nullptr) {
    for (EFI_EVENT event : {s.memoryTypeBeforeBootEvent, s.memoryTypeLegacyBootEvent})
      if (event != nullptr) gBS->CloseEvent(event);
    // A test's hooks go with the state: each driver gets its own Start back.
    for (UINTN i = 0; i < s.hookedGopDriverCount; ++i)
      if (s.hookedGopDrivers[i].Binding != nullptr) s.hookedGopDrivers[i].Binding->Start = s.hookedGopDrivers[i].SavedStart;
  }
  // The overwrite drops the old pointers, so it has to follow the releases that read them.
  s = BootManager{};
  InitServiceProtocols();
}

}  // namespace boot
