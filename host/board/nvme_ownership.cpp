/*
 * Records claims and releases of controllers and tracks which are held. The protocol's functions
 * find their object through a global pointer, so the instance constructed last receives all calls.
 */
#include "host/board/nvme_ownership.h"

namespace host {

namespace {
NvmeOwnershipStandIn *gOwnership = nullptr;  // the protocol's members take no interface pointer
}  // namespace

NvmeOwnershipStandIn::NvmeOwnershipStandIn() {
  protocol_ = {Reserved, Claim, Release};
  gOwnership = this;
}

NvmeOwnershipStandIn::~NvmeOwnershipStandIn() {
  // An older instance must not disconnect a newer one that has since taken over the pointer.
  if (gOwnership == this) gOwnership = nullptr;
}

EFI_STATUS NvmeOwnershipStandIn::Install(ProtocolDb &db) {
  return db.InstallProtocolInterface(&handle_, &kHvxNvmeOwnershipGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

EFI_STATUS EFIAPI NvmeOwnershipStandIn::Reserved() { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI NvmeOwnershipStandIn::Claim(EFI_HANDLE controller) {
  if (gOwnership == nullptr) return EFI_NOT_STARTED;
  // Logged before the refusal test, so Claims() lists refused attempts too.
  gOwnership->claims_.push_back(controller);
  if (gOwnership->refused_.count(controller) != 0) return EFI_ACCESS_DENIED;
  gOwnership->held_.insert(controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NvmeOwnershipStandIn::Release(EFI_HANDLE controller) {
  if (gOwnership == nullptr) return EFI_NOT_STARTED;
  gOwnership->releases_.push_back(controller);
  // held_ is a set: claiming a controller twice still takes one release, and a second release
  // returns EFI_NOT_FOUND.
  return gOwnership->held_.erase(controller) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace host
