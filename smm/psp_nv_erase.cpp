/*
 * Waits in SMM for a single request that may erase up to two flash regions of the PSP. The entry
 * gathers what the decision needs (the protocols, the regions, the mask of what to erase) into
 * EraseState(), and the handler later combines that with the one answer byte it receives. The
 * first request that gets past the buffer checks, or SMM ready-to-boot, takes the handler away
 * again. When the PCD announces no request buffer, nothing is registered.
 */
#include "smm/psp_nv_erase.h"

#include "lib/base_lib.h"
#include "lib/debug.h"
#include "support/support.h"
#include "uefi/hob.h"
#include "uefi/protocol/pcd.h"

namespace smm {
namespace {

void RemoveHandler(PspNvEraseState &s) {
  if (s.handler != nullptr && s.smst != nullptr) s.smst->SmiHandlerUnRegister(s.handler);
  s.handler = nullptr;
}

void RemoveReadyToBootNotification(PspNvEraseState &s) {
  // Registering with a null function is how the PI specification removes a notification; the
  // registration token says which one.
  if (s.readyToBootRegistration != nullptr && s.smst != nullptr)
    s.smst->SmmRegisterProtocolNotify(&kEdkiiSmmReadyToBootProtocolGuid, nullptr, &s.readyToBootRegistration);
  s.readyToBootRegistration = nullptr;
}

// The earlier phases' choice of regions: the HOB's first data byte 1 asks for the PSP's own
// region; the boolean PCD asks for both. An absent or empty HOB asks for nothing.
UINT8 EraseMask(EFI_SYSTEM_TABLE *systemTable, PCD_PROTOCOL *pcd) {
  UINT8 mask = 0;
  const std::span<const UINT8> hob = support::FirstGuidHobData(systemTable, kPspNvEraseHobGuid);
  // A first byte of 1 with the PCD false gives mask 1; the PCD true gives 3 whatever the HOB
  // holds.
  if (!hob.empty() && hob[0] == 1) mask = kPspEraseNvData;
  if (pcd != nullptr && pcd->GetBool(kPcdPspNvEraseBothRegions)) mask = kPspEraseNvData | kPspEraseFtpmData;
  return mask;
}

EFI_STATUS Erase(const PspNvEraseState &s, const PspRegion &region) {
  // A region the directory does not have counts as success, so it cannot mask the result of the
  // other one. The caller has already checked s.pspFlash.
  if (region.address == 0 || region.size == 0) return EFI_SUCCESS;
  return s.pspFlash->EraseRegion(region.address, region.size, s.pspFlash);
}

}  // namespace

PspNvEraseState &EraseState() {
  static PspNvEraseState state;
  return state;
}

EFI_STATUS PspNvEraseSmmEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *systemTable, EFI_SMM_SYSTEM_TABLE2 *smst) {
  PspNvEraseState &s = EraseState();
  s = PspNvEraseState{};
  PCD_PROTOCOL *pcd = nullptr;
  if (systemTable != nullptr && systemTable->BootServices != nullptr &&
      EFI_ERROR(systemTable->BootServices->LocateProtocol(&kPcdProtocolGuid, nullptr, reinterpret_cast<void **>(&pcd))))
    pcd = nullptr;
  // No buffer was left: no request can come.
  if (pcd == nullptr || pcd->Get32Ex(&kAmdPspTokenSpaceGuid, kPcdPspNvEraseBuffer) == 0) return EFI_SUCCESS;
  // Checked only now, so a boot with no request pending succeeds even without an SMM table.
  if (smst == nullptr) return EFI_INVALID_PARAMETER;
  s.smst = smst;
  void *interface = nullptr;
  // Neither protocol is required here: without bufferCheck the handler refuses every request, and
  // without pspFlash it takes the answer but erases nothing.
  if (!EFI_ERROR(smst->SmmLocateProtocol(&kSmmBufferCheckGuid, nullptr, &interface))) s.bufferCheck = static_cast<SmmBufferCheck *>(interface);
  interface = nullptr;
  if (!EFI_ERROR(smst->SmmLocateProtocol(&kQelPspFlashGuid, nullptr, &interface))) s.pspFlash = static_cast<QelPspFlash *>(interface);

  EFI_STATUS status = smst->SmiHandlerRegister(PspNvEraseHandler, &kPspNvEraseRequestGuid, &s.handler);
  if (EFI_ERROR(status)) {
    s.handler = nullptr;
    return status;
  }
  status = smst->SmmRegisterProtocolNotify(&kEdkiiSmmReadyToBootProtocolGuid, PspNvEraseReadyToBoot, &s.readyToBootRegistration);
  if (EFI_ERROR(status)) {
    s.readyToBootRegistration = nullptr;
    RemoveHandler(s);
    return status;
  }
  if (EFI_ERROR(PspDirectoryFindEntry(kPspEntryPspNvData, s.nvData))) s.nvData = PspRegion{};
  if (EFI_ERROR(PspDirectoryFindEntry(kPspEntryFtpmNvData, s.ftpmData))) s.ftpmData = PspRegion{};
  // Fixed at entry, so a request can only say yes or no and never choose the regions.
  s.mask = EraseMask(systemTable, pcd);
  DEBUG((DEBUG_INFO, "PspNvErase: request awaited, mask %d\n", s.mask));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PspNvEraseHandler(EFI_HANDLE dispatchHandle, const void *, void *commBuffer, UINTN *commBufferSize) {
  PspNvEraseState &s = EraseState();
  // The refusals up to and including the buffer check return with the handler still registered, so
  // a malformed request does not use up the one answer.
  if (s.bufferCheck == nullptr || s.bufferCheck->CheckMemoryBuffer == nullptr) return EFI_ACCESS_DENIED;
  // The buffer and its size before the byte: a request too short to hold it is none.
  if (commBuffer == nullptr || commBufferSize == nullptr || *commBufferSize < 1) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = s.bufferCheck->CheckMemoryBuffer(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(commBuffer), 1);
  if (EFI_ERROR(status)) return status;
  // Read once into a local, so the byte compared and the byte logged are the same even if the
  // buffer changes meanwhile.
  const UINT8 answer = *static_cast<const volatile UINT8 *>(commBuffer);
  EFI_STATUS result = EFI_SUCCESS;
  if (s.pspFlash != nullptr && s.pspFlash->EraseRegion != nullptr && answer == kPspNvEraseAnswerErase && s.mask != 0) {
    if (s.mask & kPspEraseNvData) result = Erase(s, s.nvData);
    if (s.mask & kPspEraseFtpmData) {
      // The second region is tried even when the first failed; its status counts only if the first
      // succeeded.
      const EFI_STATUS second = Erase(s, s.ftpmData);
      if (!EFI_ERROR(result)) result = second;
    }
  }
  DEBUG((DEBUG_INFO, "PspNvErase: answer %d, %r\n", answer, result));
  if (s.smst != nullptr && dispatchHandle != nullptr) s.smst->SmiHandlerUnRegister(dispatchHandle);
  // Forgetting the handle that was just unregistered keeps RemoveHandler from unregistering it a
  // second time.
  if (dispatchHandle == s.handler) s.handler = nullptr;
  RemoveHandler(s);
  RemoveReadyToBootNotification(s);
  return result;
}

// The notification stays registered (it runs once, as the marker is installed once).
EFI_STATUS EFIAPI PspNvEraseReadyToBoot(const EFI_GUID *, void *, EFI_HANDLE) {
  RemoveHandler(EraseState());
  return EFI_SUCCESS;
}

}  // namespace smm
