// Where the authenticated-variable work and the lock, check, policy and memory-overwrite work join
// the SMM instance. The lock, check, policy and memory-overwrite parts are not built yet: their
// places answer as the instance does without them.
#include "variables/smm_instance.h"

#include "crypto/crypto_heap.h"
#include "variables/secure_boot.h"

namespace variables {

namespace {

EFI_STATUS EFIAPI SmmAuthenticatedWrite(NvramPlatform *self, NvarAuthRequest *request) {
  SmmInstance &s = *reinterpret_cast<SmmInstancePlatform *>(self)->owner;
  return VerifyAuthenticatedWrite(s.secureBoot, *request);
}

}  // namespace

EFI_STATUS SmmSecureBootStart(SmmInstance &s) {
  // Every authenticated write is verified from here on, whatever the rest of the start does.
  s.platform.table.AuthenticatedWrite = SmmAuthenticatedWrite;
  crypto::CryptoHeapConstruct(s.smst->SmmAllocatePool);
  SecureBootSmmInit init{&s.engine, s.smst, SmmSetVariable};
  // The signature service (located now or when it arrives) is kept in s.secureBoot.
  return SecureBootSmmModeInit(s.secureBoot, init);
}

void SmmSecureBootStop(SmmInstance &s) {
  SecureBootStop(s.secureBoot);
  // The heap's block is SMRAM pool of this image: it goes with the image.
  crypto::CryptoHeap &heap = crypto::ImageCryptoHeap();
  if (heap.block != nullptr && s.smst != nullptr) s.smst->SmmFreePool(heap.block);
  crypto::CryptoHeapDetach();
}

EFI_STATUS SmmMorLockFilter(SmmInstance &, const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const void *) { return EFI_UNSUPPORTED; }

EFI_STATUS SmmRequestToLock(SmmInstance &, const CHAR16 *, const EFI_GUID *) { return EFI_UNSUPPORTED; }

EFI_STATUS SmmInstallCheckAndPolicy(SmmInstance &) { return EFI_SUCCESS; }

void SmmReadyToLockWork(SmmInstance &) {}

void SmmVarCheckEndOfDxe(SmmInstance &) {}

}  // namespace variables
