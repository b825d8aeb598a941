// BdsEntry: the DXE core hands the platform to the boot manager here, once dispatch is done.
#include "boot/boot_manager.h"
#include "lib/base_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/hob.h"
#include "uefi/variable.h"

namespace boot {

namespace {

constexpr UINT32 kTimeoutAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Only a platform that has never had a Timeout gets the default; an operator's value of any size
// is theirs.
void CreateTimeoutWhenAbsent() {
  UINTN size = 0;
  if (gRT->GetVariable(u"Timeout", &kEfiGlobalVariableGuid, nullptr, &size, nullptr) != EFI_NOT_FOUND) return;
  const UINT16 timeout = 1;
  gRT->SetVariable(u"Timeout", &kEfiGlobalVariableGuid, kTimeoutAttributes, sizeof(timeout), &timeout);
}

void TakeHandleSnapshot() {
  BootManager &s = State();
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &s.allHandleCount, &s.allHandles))) {
    s.allHandleCount = 0;
    s.allHandles = nullptr;
  }
}

// The boot mode of the hand-off information table, the first block of the HOB list.
UINT32 ReadBootMode() { return support::GetBootMode(); }

}  // namespace

UINT32 LoadOptionPolicyFor(UINT32 bootMode) {
  return bootMode == kBootOnFlashUpdate || bootMode == kBootInRecoveryMode ? kLoadOptionPolicyNever : kLoadOptionPolicySecureBootOnly;
}

void EFIAPI BdsEntry(EFI_BDS_ARCH_PROTOCOL *) {
  BootManager &s = State();
  CreateTimeoutWhenAbsent();
  TakeHandleSnapshot();
  s.bootMode = ReadBootMode();
  s.loadOptionPolicy = LoadOptionPolicyFor(s.bootMode);
  void *pause = nullptr;
  s.pause = gBS->LocateProtocol(&kQelPauseGuid, nullptr, &pause) == EFI_SUCCESS ? static_cast<QelPause *>(pause) : nullptr;
  // Each step decides for itself whether to act; a failing step does not stop the boot.
  for (UINTN index = 0; BdsControlFlow[index] != nullptr; ++index) {
    if (s.pause != nullptr) s.pause->Pause(s.pause);
    BdsControlFlow[index]();
  }
}

}  // namespace boot
