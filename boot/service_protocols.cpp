// The services on the boot manager's handle, and those step 110 installs: the connect policy other
// drivers ask before a device is connected, the reset request, the UEFI boot-manager policy through
// which applications have devices connected, and the booting of an option for the post manager.
#include "boot/boot_manager.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/path_walk.h"
#include "support/support.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/pci_io.h"

namespace boot {

namespace {

constexpr UINTN kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);
// The longest path a caller may hand in: the nodes the support library accepts and an END node.
constexpr UINTN kMaxCallerPathSize = support::kMaxDevicePathBodySize + kHeader;
constexpr UINT8 kPciClassNetwork = 0x02;

// The size of a caller's path, END_ENTIRE included; 0 for NULL or a path that is not one.
UINTN CallerPathSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (path == nullptr || EFI_ERROR(support::ValidateDevicePath(path, kMaxCallerPathSize))) return 0;
  UINTN size = 0;
  if (EFI_ERROR(support::DevicePathSizeBounded(path, kMaxCallerPathSize, &size))) return 0;
  return size;
}

// The TPL the caller runs at.
EFI_TPL CallerTpl() {
  const EFI_TPL tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(tpl);
  return tpl;
}

// The path list is changed and walked at TPL_NOTIFY, so a policy query from a notification never
// meets a half-linked list. A caller above TPL_NOTIFY cannot be interrupted by a change anyway.
class PolicyListGuard {
 public:
  PolicyListGuard() : raised_(CallerTpl() <= TPL_NOTIFY) {
    if (raised_) old_ = gBS->RaiseTPL(TPL_NOTIFY);
  }
  ~PolicyListGuard() {
    if (raised_) gBS->RestoreTPL(old_);
  }
  PolicyListGuard(const PolicyListGuard &) = delete;
  PolicyListGuard &operator=(const PolicyListGuard &) = delete;

 private:
  bool raised_;
  EFI_TPL old_ = TPL_APPLICATION;
};

// The entry for a path of that size and those bytes; sizes are compared first, so no comparison
// reads past the shorter path.
ConnectPolicyEntry *FindEntry(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN size) {
  for (ConnectPolicyEntry *entry = State().policyFirst; entry != nullptr; entry = entry->Next)
    if (entry->PathSize == size && CompareMem(entry->Path, path, size) == 0) return entry;
  return nullptr;
}

void Unlink(ConnectPolicyEntry *entry) {
  BootManager &s = State();
  (entry->Prev != nullptr ? entry->Prev->Next : s.policyFirst) = entry->Next;
  (entry->Next != nullptr ? entry->Next->Prev : s.policyLast) = entry->Prev;
  entry->Next = entry->Prev = nullptr;
}

void FreeEntry(ConnectPolicyEntry *entry) {
  FreePool(entry->Path);
  FreePool(entry);
}

// What the class policies say of the PCI device a path leads to.
UINT32 ClassPolicyOf(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN size) {
  const BootManager &s = State();
  PoolPtr<UINT8> copy(static_cast<UINT8 *>(AllocateCopyPool(size, path)));
  if (!copy) return kConnectPolicyAllow;
  auto *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy.Get());
  EFI_HANDLE device = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&kEfiPciIoProtocolGuid, &remaining, &device))) return kConnectPolicyAllow;
  auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(support::HandleInterface(device, kEfiPciIoProtocolGuid));
  if (pciIo == nullptr) return kConnectPolicyAllow;
  // What is left of the path after the PCI device: nothing, or one node.
  const auto *rest = reinterpret_cast<const UINT8 *>(remaining);
  const UINTN restOffset = static_cast<UINTN>(rest - copy.Get());
  if (restOffset > size) return kConnectPolicyAllow;
  support::PathWalker walker({copy.Get() + restOffset, size - restOffset});
  support::PathNode first, second;
  const bool hasFirst = walker.Next(first);
  if (!hasFirst) {
    UINT8 classCode = 0;
    if (!walker.Failed() && !EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, 0x0B, 1, &classCode)) && classCode == kPciClassNetwork)
      return s.networkClassPolicy;
    return kConnectPolicyAllow;
  }
  if (walker.Next(second) || walker.Failed()) return kConnectPolicyAllow;
  const bool romNode = first.Is(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP) || first.Is(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP);
  if (!romNode) return kConnectPolicyAllow;
  UINT64 attributes = 0;
  // A ROM whose origin cannot be told is treated as the card's own.
  if (EFI_ERROR(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationGet, 0, &attributes))) attributes = 0;
  return (attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) == 0 ? s.addOnRomClassPolicy : kConnectPolicyAllow;
}

EFI_STATUS EFIAPI GetPolicy(QelBdsConnectPolicy *, const EFI_DEVICE_PATH_PROTOCOL *path, UINT32 *policy) {
  if (policy == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN size = CallerPathSize(path);
  if (size == 0) return EFI_INVALID_PARAMETER;
  {
    PolicyListGuard guard;
    if (const ConnectPolicyEntry *entry = FindEntry(path, size); entry != nullptr) {
      *policy = entry->Policy;
      return EFI_SUCCESS;
    }
  }
  const BootManager &s = State();
  *policy = kConnectPolicyAllow;
  if (s.networkClassPolicy == kConnectPolicyAllow && s.addOnRomClassPolicy == kConnectPolicyAllow) return EFI_SUCCESS;
  *policy = ClassPolicyOf(path, size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetPathPolicy(QelBdsConnectPolicy *, const EFI_DEVICE_PATH_PROTOCOL *path, UINT32 policy) {
  if (policy > kConnectPolicyDeny) return EFI_INVALID_PARAMETER;
  const UINTN size = CallerPathSize(path);
  if (size == 0) return EFI_INVALID_PARAMETER;
  // A new entry is made before the list is touched (no pool is taken at TPL_NOTIFY), and an entry
  // that goes is freed after.
  ConnectPolicyEntry *fresh = nullptr;
  if (policy == kConnectPolicyDeny) {
    fresh = static_cast<ConnectPolicyEntry *>(AllocateZeroPool(sizeof(ConnectPolicyEntry)));
    if (fresh != nullptr) fresh->Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(size, path));
    if (fresh == nullptr || fresh->Path == nullptr) {
      if (fresh != nullptr) FreeEntry(fresh);
      fresh = nullptr;
    }
  }
  ConnectPolicyEntry *removed = nullptr;
  bool added = false;
  bool exists = false;
  {
    PolicyListGuard guard;
    ConnectPolicyEntry *entry = FindEntry(path, size);
    exists = entry != nullptr;
    if (entry != nullptr && policy == kConnectPolicyDeny) {
      entry->Policy = policy;
    } else if (entry != nullptr) {
      Unlink(entry);
      removed = entry;
    } else if (policy == kConnectPolicyDeny && fresh != nullptr) {
      BootManager &s = State();
      fresh->Policy = policy;
      fresh->PathSize = size;
      fresh->Prev = s.policyLast;
      (s.policyLast != nullptr ? s.policyLast->Next : s.policyFirst) = fresh;
      s.policyLast = fresh;
      added = true;
    }
  }
  if (removed != nullptr) FreeEntry(removed);
  if (fresh != nullptr && !added) FreeEntry(fresh);
  if (policy == kConnectPolicyDeny && !exists && !added) return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetClassPolicy(QelBdsConnectPolicy *, const EFI_GUID *deviceClass, UINT32 policy) {
  if (policy > kConnectPolicyDeny || deviceClass == nullptr) return EFI_INVALID_PARAMETER;
  BootManager &s = State();
  if (*deviceClass == kEfiBootManagerPolicyNetworkGuid) {
    s.networkClassPolicy = policy;
    return EFI_SUCCESS;
  }
  if (*deviceClass == kQelAddOnOpromClassGuid) {
    s.addOnRomClassPolicy = policy;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI RequestReset(QelResetRequest *) {
  State().resetRequested = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConnectDevicePath(EFI_BOOT_MANAGER_POLICY_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN recursive) {
  if (CallerTpl() != TPL_APPLICATION) return EFI_UNSUPPORTED;
  if (path == nullptr) {
    ConnectEverything();
    return EFI_SUCCESS;
  }
  const UINTN size = CallerPathSize(path);
  if (size == 0) return EFI_INVALID_PARAMETER;
  // The caller's path stays as it was: the walk goes over a copy.
  PoolPtr<UINT8> copy(static_cast<UINT8 *>(AllocateCopyPool(size, path)));
  if (!copy) return EFI_OUT_OF_RESOURCES;
  EFI_DEVICE_PATH_PROTOCOL *previous = nullptr;
  EFI_HANDLE handle = nullptr;
  for (;;) {
    auto *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy.Get());
    EFI_STATUS status = gBS->LocateDevicePath(&kEfiDevicePathProtocolGuid, &remaining, &handle);
    if (EFI_ERROR(status)) return status;
    if (remaining->Type == END_DEVICE_PATH_TYPE) break;
    if (remaining == previous) return EFI_NOT_FOUND;
    status = gBS->ConnectController(handle, nullptr, remaining, FALSE);
    if (EFI_ERROR(status)) return status;
    previous = remaining;
  }
  return gBS->ConnectController(handle, nullptr, nullptr, recursive);
}

EFI_STATUS EFIAPI ConnectDeviceClass(EFI_BOOT_MANAGER_POLICY_PROTOCOL *self, const EFI_GUID *deviceClass) {
  if (CallerTpl() != TPL_APPLICATION) return EFI_UNSUPPORTED;
  if (deviceClass == nullptr) return EFI_INVALID_PARAMETER;
  if (*deviceClass == kEfiBootManagerPolicyConsoleGuid) {
    ConnectConsoleVariable(u"ConOut");
    ConnectConsoleVariable(u"ConIn");
    return EFI_SUCCESS;
  }
  if (*deviceClass == kEfiBootManagerPolicyConnectAllGuid) {
    ConnectEverything();
    return EFI_SUCCESS;
  }
  if (!(*deviceClass == kEfiBootManagerPolicyNetworkGuid)) return EFI_NOT_FOUND;
  EFI_STATUS result = EFI_NOT_FOUND;
  for (EFI_HANDLE handle : support::ProtocolHandles(kEfiPciIoProtocolGuid)) {
    auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(support::HandleInterface(handle, kEfiPciIoProtocolGuid));
    UINT8 classCode = 0;
    if (pciIo == nullptr || EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, 0x0B, 1, &classCode)) || classCode != kPciClassNetwork) continue;
    auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(support::HandleInterface(handle, kEfiDevicePathProtocolGuid));
    result = path != nullptr ? ConnectDevicePath(static_cast<EFI_BOOT_MANAGER_POLICY_PROTOCOL *>(self), path, TRUE) : EFI_NOT_FOUND;
    if (!EFI_ERROR(result)) return result;
  }
  return result;
}

EFI_STATUS EFIAPI BootOptionService(QelBdsBootOption *, UINT16 optionNumber, BOOLEAN *started) { return BootOptionByNumber(optionNumber, started); }

}  // namespace

EFI_STATUS ConnectDevicePathWithPolicy(EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN recursive) {
  if (path == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 policy = kConnectPolicyAllow;
  if (GetPolicy(&State().connectPolicy, path, &policy) == EFI_SUCCESS && policy == kConnectPolicyDeny) return EFI_ACCESS_DENIED;
  return ConnectDevicePath(&State().bootManagerPolicy, path, recursive);
}

void InitServiceProtocols() {
  BootManager &s = State();
  s.bdsArch = {BdsEntry};
  s.connectPolicy = {kQelBdsConnectPolicyRevision, GetPolicy, SetPathPolicy, SetClassPolicy};
  s.resetRequest = {kQelResetRequestRevision, RequestReset};
  s.bootManagerPolicy = {kEfiBootManagerPolicyRevision, ConnectDevicePath, ConnectDeviceClass};
  s.bootOptionService = {kQelBdsBootOptionRevision, BootOptionService};
}

void FreeConnectPolicies() {
  BootManager &s = State();
  while (ConnectPolicyEntry *entry = s.policyFirst) {
    Unlink(entry);
    FreeEntry(entry);
  }
}

}  // namespace boot
