// The one ImageAuth state of this image.
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "security/image_auth.h"

namespace security {

ImageAuth &State() {
  static ImageAuth state;
  return state;
}

// Gives back what the state holds before the last line overwrites it, since after that assignment
// the pointers are gone. The test fixture calls this around each test because the static state
// outlives them.
void ResetState() {
  ImageAuth &state = State();
  FreeSecurityHandlerTable(state.handlers);
  FreePool(state.romAreas);
  FreePool(state.trustedVolumes);
  FreeDeferredImages(state.deferredImages);
  // Events are closed through boot services, so without those the loop is skipped.
  if (gBS != nullptr) {
    for (EFI_EVENT event : {state.volumeEvent, state.readyToBootEvent, state.connectDriversEvent, state.endOfDxeEvent, state.readyToLockEvent})
      if (event != nullptr) gBS->CloseEvent(event);
  }
  // Also clears the pointers freed above, so a second reset does not free them again.
  state = ImageAuth{};
}

EFI_STATUS RegisterSecurity2Handler(SecurityHandler handler, UINT32 operations) {
  return RegisterSecurity2Handler(State().handlers, handler, operations);
}

EFI_STATUS ExecuteSecurity2Handlers(UINT32 operation, UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *file, void *fileBuffer,
                                    UINTN fileSize, BOOLEAN bootPolicy) {
  return ExecuteSecurity2Handlers(State().handlers, operation, authenticationStatus, file, fileBuffer, fileSize, bootPolicy);
}

}  // namespace security
