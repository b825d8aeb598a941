// Where the authenticated-variable work (Secure Boot start-up, the pre-hooks of the write path)
// and the lock, check, policy and monotonic-counter work join the front end. The lock, check,
// policy and counter parts are not built yet: their places answer as the front end does without
// them.
#include "variables/front_end.h"

#include "crypto/crypto_heap.h"
#include "lib/io.h"
#include "variables/secure_boot.h"

namespace variables {

namespace {

EFI_STATUS EFIAPI FrontAuthenticatedWrite(NvramPlatform *self, NvarAuthRequest *request) {
  FrontEnd &fe = *reinterpret_cast<FrontEndPlatform *>(self)->owner;
  return VerifyAuthenticatedWrite(fe.secureBoot, *request);
}

// The SystemAccess key of this boot, from what differs between boots: the time-stamp counter,
// the clock and where this boot's memory and images lie.
void MakeSystemAccessKey(FrontEnd &fe, UINT8 (&key)[kSystemAccessKeySize]) {
  struct {
    UINT64 tsc;
    EFI_TIME now;
    const void *state;
    const void *mainImage;
    const void *stack;
    UINT64 tscAfter;
  } entropy{};
  entropy.tsc = AsmReadTsc();
  if (fe.rt != nullptr && fe.rt->GetTime != nullptr) fe.rt->GetTime(&entropy.now, nullptr);
  entropy.state = &fe;
  entropy.mainImage = fe.engine.mainImage;
  entropy.stack = &entropy;
  entropy.tscAfter = AsmReadTsc();
  DeriveSystemAccessKey(&entropy, sizeof entropy, key);
}

}  // namespace

EFI_STATUS FrontEndSecureBootStart(FrontEnd &fe) {
  // Every authenticated write is verified from here on, whatever the rest of the start does.
  fe.platform.table.AuthenticatedWrite = FrontAuthenticatedWrite;
  crypto::CryptoHeapConstruct(fe.bs->AllocatePool);
  UINT8 key[kSystemAccessKeySize];
  MakeSystemAccessKey(fe, key);
  SecureBootFrontEndInit init{};
  init.engine = &fe.engine;
  init.bootServices = fe.bs;
  init.getTime = fe.rt->GetTime;
  init.setVariable = VarFrontSetVariable;
  init.accessKey = key;
  init.convertPointer = fe.rt->ConvertPointer;
  // A failed Secure Boot write leaves the variables usable: the driver stays, and authenticated
  // writes are still checked.
  SecureBootModeInit(fe.secureBoot, init);
  return EFI_SUCCESS;
}

// Until the counter is the front end's, the platform's own entries and protocol stay in place.
EFI_STATUS FrontEndMonotonicCounterStart(FrontEnd &) { return EFI_SUCCESS; }

EFI_STATUS FrontEndInstallSmmProtocols(FrontEnd &) { return EFI_SUCCESS; }

void FrontEndReadyToLock(FrontEnd &) {}

}  // namespace variables
