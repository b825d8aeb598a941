// Where the authenticated-variable work (Secure Boot start-up, the pre-hooks of the write path)
// and the lock, check, policy and monotonic-counter work join the front end. Those parts are not
// built yet: each place answers as the front end does without them.
#include "variables/front_end.h"

namespace variables {

EFI_STATUS FrontEndSecureBootStart(FrontEnd &) { return EFI_SUCCESS; }

// Until the counter is the front end's, the platform's own entries and protocol stay in place.
EFI_STATUS FrontEndMonotonicCounterStart(FrontEnd &) { return EFI_SUCCESS; }

EFI_STATUS FrontEndInstallSmmProtocols(FrontEnd &) { return EFI_SUCCESS; }

void FrontEndReadyToLock(FrontEnd &) {}

std::span<const FrontEndPreHook> FrontEndPreHooks() { return {}; }

}  // namespace variables
