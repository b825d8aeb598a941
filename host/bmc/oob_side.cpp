#include "host/bmc/oob_side.h"

#include <openssl/evp.h>

#include <cstring>

#include "uefi/variable.h"

namespace host {

namespace {

template <typename T>
T *PoolCopy(EFI_BOOT_SERVICES *bs, const void *data, size_t size) {
  void *buffer = nullptr;
  if (bs->AllocatePool(EfiBootServicesData, size == 0 ? 1 : size, &buffer) != EFI_SUCCESS) return nullptr;
  if (size != 0) std::memcpy(buffer, data, size);
  return static_cast<T *>(buffer);
}

}  // namespace

std::vector<OobWriteResult> OobVariableSide::Deliver(EFI_BOOT_SERVICES *bs, const std::vector<OobVariableWrite> &writes) {
  std::vector<OobWriteResult> results;
  for (const OobVariableWrite &write : writes) {
    OobWriteResult result{write, {}, write.data, false};
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    if (bs->LocateHandleBuffer(ByProtocol, &kHvxOobUpdatePlatformVariableGuid, nullptr, &count, &handles) == EFI_SUCCESS) {
      for (UINTN i = 0; i < count; ++i) {
        void *interface = nullptr;
        if (bs->HandleProtocol(handles[i], &kHvxOobUpdatePlatformVariableGuid, &interface) != EFI_SUCCESS || interface == nullptr) continue;
        auto *hook = static_cast<HvxOobUpdatePlatformVariable *>(interface);
        std::u16string name = write.name;
        auto *poolName = PoolCopy<CHAR16>(bs, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
        auto *poolGuid = PoolCopy<EFI_GUID>(bs, &write.guid, sizeof(EFI_GUID));
        auto *poolData = PoolCopy<UINT8>(bs, write.data.data(), write.data.size());
        if (poolName == nullptr || poolGuid == nullptr || poolData == nullptr) {
          result.statuses.push_back(EFI_OUT_OF_RESOURCES);
        } else {
          result.statuses.push_back(hook->OobUpdateVariable(hook, poolName, poolGuid, poolData, write.data.size()));
        }
        if (poolName != nullptr) bs->FreePool(poolName);
        if (poolGuid != nullptr) bs->FreePool(poolGuid);
        if (poolData != nullptr) bs->FreePool(poolData);
      }
      bs->FreePool(handles);
    }
    results.push_back(std::move(result));
  }
  return results;
}

std::vector<OobWriteResult> OobVariableSide::DeliverAndStore(EFI_BOOT_SERVICES *bs, EFI_RUNTIME_SERVICES *rt, const std::vector<OobVariableWrite> &writes) {
  std::vector<OobWriteResult> results;
  for (const OobVariableWrite &write : writes) {
    OobWriteResult result{write, {}, write.data, false};
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    std::u16string name = write.name;
    auto *poolName = PoolCopy<CHAR16>(bs, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
    auto *poolGuid = PoolCopy<EFI_GUID>(bs, &write.guid, sizeof(EFI_GUID));
    auto *poolData = PoolCopy<UINT8>(bs, write.data.data(), write.data.size());
    if (poolName != nullptr && poolGuid != nullptr && poolData != nullptr &&
        bs->LocateHandleBuffer(ByProtocol, &kHvxOobUpdatePlatformVariableGuid, nullptr, &count, &handles) == EFI_SUCCESS) {
      for (UINTN i = 0; i < count; ++i) {
        void *interface = nullptr;
        if (bs->HandleProtocol(handles[i], &kHvxOobUpdatePlatformVariableGuid, &interface) != EFI_SUCCESS || interface == nullptr) continue;
        auto *hook = static_cast<HvxOobUpdatePlatformVariable *>(interface);
        result.statuses.push_back(hook->OobUpdateVariable(hook, poolName, poolGuid, poolData, write.data.size()));
      }
      bs->FreePool(handles);
      result.edited.assign(poolData, poolData + write.data.size());
      bool accepted = !result.statuses.empty();
      for (EFI_STATUS status : result.statuses) accepted = accepted && status == EFI_SUCCESS;
      if (accepted && rt != nullptr) {
        // A new variable is not the operating system's to read: what the BMC uploads stays with
        // the firmware.
        UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
        UINTN size = 0;
        UINT32 existing = 0;
        if (rt->GetVariable(poolName, poolGuid, nullptr, &size, nullptr) == EFI_BUFFER_TOO_SMALL) {
          std::vector<UINT8> old(size);
          if (rt->GetVariable(poolName, poolGuid, &existing, &size, old.data()) == EFI_SUCCESS && existing != 0) attributes = existing;
        }
        result.stored = rt->SetVariable(poolName, poolGuid, attributes, write.data.size(), poolData) == EFI_SUCCESS;
      }
    }
    if (poolName != nullptr) bs->FreePool(poolName);
    if (poolGuid != nullptr) bs->FreePool(poolGuid);
    if (poolData != nullptr) bs->FreePool(poolData);
    results.push_back(std::move(result));
  }
  return results;
}

PauseHookStandIn::PauseHookStandIn(EFI_BOOT_SERVICES *bs) : bs_(bs) {
  wrapper_.protocol.Pause = Pause;
  wrapper_.owner = this;
}

EFI_STATUS PauseHookStandIn::Install() { return bs_->InstallProtocolInterface(&handle_, &kQelPauseGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol); }

void EFIAPI PauseHookStandIn::Pause(QelPause *self) {
  PauseHookStandIn *owner = reinterpret_cast<Wrapper *>(self)->owner;
  const UINTN step = owner->pauses_++;
  auto due = owner->actions_.find(step);
  if (due == owner->actions_.end()) return;
  for (auto &action : due->second) action();
}

OobLibraryStandIn *OobLibraryStandIn::current_ = nullptr;

OobLibraryStandIn::OobLibraryStandIn(EFI_BOOT_SERVICES *bs, Options options) : bs_(bs), options_(options) {
  library_.Version = options_.version;
  library_.ComputeDigest = ComputeDigest;
  gate_.CompareDigest = options_.compareDigest;
}

EFI_STATUS OobLibraryStandIn::Install() {
  current_ = this;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs_->InstallProtocolInterface(&handle, &kHvxOobLibraryGuid, EFI_NATIVE_INTERFACE, &library_);
  if (status != EFI_SUCCESS || !options_.gate) return status;
  EFI_HANDLE gateHandle = nullptr;
  return bs_->InstallProtocolInterface(&gateHandle, &kHvxOobGateGuid, EFI_NATIVE_INTERFACE, &gate_);
}

std::vector<UINT8> OobLibraryStandIn::Digest(const void *data, size_t size) {
  std::vector<UINT8> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data, size, out.data(), &length, EVP_md5(), nullptr) != 1) return {};
  out.resize(length);
  return out;
}

EFI_STATUS EFIAPI OobLibraryStandIn::ComputeDigest(const void *image, UINTN size, UINT8 *digest) {
  if (image == nullptr || digest == nullptr) return EFI_INVALID_PARAMETER;
  if (current_ != nullptr) ++current_->digestCalls_;
  const std::vector<UINT8> md5 = Digest(image, size);
  if (md5.size() != kBootSettingsDigestSize) return EFI_DEVICE_ERROR;
  std::memcpy(digest, md5.data(), md5.size());
  return EFI_SUCCESS;
}

}  // namespace host
