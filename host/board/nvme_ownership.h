// HvxNvmeOwnership as the board's NVMe driver offers it: the storage-key feature claims an NVMe
// controller for its work and releases it afterwards. The stand-in records the claims and
// releases and refuses the claims a test names.
#pragma once

#include <set>
#include <vector>

#include "host/core/protocol_db.h"
#include "uefi/storage_keys.h"

namespace host {

class NvmeOwnershipStandIn {
 public:
  NvmeOwnershipStandIn();
  ~NvmeOwnershipStandIn();
  EFI_STATUS Install(ProtocolDb &db);
  // Claims of this controller are refused (EFI_ACCESS_DENIED).
  void Refuse(EFI_HANDLE controller) { refused_.insert(controller); }
  const std::vector<EFI_HANDLE> &Claims() const { return claims_; }
  const std::vector<EFI_HANDLE> &Releases() const { return releases_; }
  // Claimed and not released.
  const std::set<EFI_HANDLE> &Held() const { return held_; }

 private:
  static EFI_STATUS EFIAPI Reserved();
  static EFI_STATUS EFIAPI Claim(EFI_HANDLE controller);
  static EFI_STATUS EFIAPI Release(EFI_HANDLE controller);
  HvxNvmeOwnership protocol_{};
  EFI_HANDLE handle_ = nullptr;
  std::set<EFI_HANDLE> refused_, held_;
  std::vector<EFI_HANDLE> claims_, releases_;
};

}  // namespace host
