// Where the authenticated-variable work and the lock, check, policy and memory-overwrite work join
// the SMM instance. Those parts are not built yet: each place answers as the instance does
// without them.
#include "variables/smm_instance.h"

namespace variables {

EFI_STATUS SmmSecureBootStart(SmmInstance &) { return EFI_UNSUPPORTED; }

EFI_STATUS SmmMorLockFilter(SmmInstance &, const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const void *) { return EFI_UNSUPPORTED; }

EFI_STATUS SmmRequestToLock(SmmInstance &, const CHAR16 *, const EFI_GUID *) { return EFI_UNSUPPORTED; }

EFI_STATUS SmmInstallCheckAndPolicy(SmmInstance &) { return EFI_SUCCESS; }

void SmmReadyToLockWork(SmmInstance &) {}

void SmmVarCheckEndOfDxe(SmmInstance &) {}

std::span<const SmmPreHook> SmmPreHooks() { return {}; }

}  // namespace variables
