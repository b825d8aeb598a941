/*
 * Stands in for the software SMI service that writes one flash block. Install publishes the
 * protocol and registers Handler in SMM; Handler has no object of its own and reaches Serve
 * through current_. Serve takes the request from a variable, checks it and copies the image to the
 * flash.
 */
#include "host/board/sw_smi_flash.h"

#include <cstring>
#include <vector>

#include "host/smm/smm_core.h"
#include "uefi/protocol/flash.h"
#include "uefi/protocol/smm_variable.h"
#include "uefi/smbios.h"

namespace host {

SwSmiFlashStandIn *SwSmiFlashStandIn::current_ = nullptr;

SwSmiFlashStandIn::~SwSmiFlashStandIn() {
  if (current_ == this) current_ = nullptr;
}

EFI_STATUS SwSmiFlashStandIn::Install() {
  current_ = this;
  EFI_STATUS status = platform_.Core().Protocols().InstallProtocolInterface(&dxeHandle_, &kHvxSwSmiFlashGuid, EFI_NATIVE_INTERFACE, nullptr);
  if (EFI_ERROR(status)) return status;
  return platform_.Smm().EnterSmm([&] {
    EFI_SMM_SW_REGISTER_CONTEXT context{kHvxSwSmiFlashValue};
    return platform_.Smm().SwRegister(Handler, &context, &smmHandle_);
  });
}

EFI_STATUS EFIAPI SwSmiFlashStandIn::Handler(EFI_HANDLE, const void *, void *, UINTN *) {
  // The handler reports success whatever happens, even once the object is gone; the outcome shows
  // only in the counters.
  if (current_ != nullptr) current_->Serve();
  return EFI_SUCCESS;
}

void SwSmiFlashStandIn::Serve() {
  void *interface = nullptr;
  if (platform_.Smm().Database().LocateProtocol(&kEfiSmmVariableProtocolGuid, nullptr, &interface) != EFI_SUCCESS || interface == nullptr) {
    ++refusals_;
    return;
  }
  auto *variables = static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(interface);
  SWSMIVAR_DATA request{};
  UINTN size = sizeof request;
  // A variable of another size is refused, since the fields below need the whole structure.
  if (variables->SmmGetVariable(kSwSmiVarDataName, &kSwSmiVarDataGuid, nullptr, &size, &request) != EFI_SUCCESS || size != sizeof request) {
    ++refusals_;
    return;
  }
  // The one block this service writes, from memory the firmware may hand to SMM.
  if (request.Address != kDmiBackupFlashBlock || request.Size != kDmiBackupFlashBlockSize || !platform_.Memory().Contains(request.Buffer, request.Size) ||
      platform_.Smm().OverlapsSmram(request.Buffer, request.Size)) {
    ++refusals_;
    return;
  }
  // Checked after validation, so a bad request still counts as a refusal while a good one is
  // dropped uncounted.
  if (ignores_) return;
  std::vector<UINT8> image(request.Size);
  std::memcpy(image.data(), reinterpret_cast<const void *>(request.Buffer), image.size());
  if (flash_.Enable() != EFI_SUCCESS) return;
  // Erased first, as flash writes can only clear bits. A failure adds to neither counter, and
  // Disable still follows.
  if (flash_.Erase(request.Address, request.Size) == EFI_SUCCESS && flash_.Write(request.Address, request.Size, image.data()) == EFI_SUCCESS) ++writes_;
  flash_.Disable();
}

}  // namespace host
