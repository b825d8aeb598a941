// Arbitrary device paths handed to the boot manager's connect policy and to its boot-manager
// policy's ConnectDevicePath, on a small handle tree: a root bridge, a network card and an add-in
// card with an option ROM below a root port, and one driver that claims the root bridge but makes
// nothing. The first byte picks the class policies.
//
// Every answer is one the services give, the caller's path is never written, a path the services
// refuse as malformed is refused by both, a path policy set to 1 is read back as 1 (and the boot
// manager's own connect refuses the path) and, once taken back, the policy is what it was; the
// list ends empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "boot/boot_manager.h"
#include "host/disk/device_paths.h"
#include "host/pci/host_binding.h"
#include "host/pci/pci_io_device.h"
#include "host/platform.h"
#include "lib/uefi_lib.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "support/support.h"
#include "uefi/protocol/pci_io.h"

namespace {

using Bytes = std::vector<UINT8>;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Tree {
  std::unique_ptr<host::HostPlatform> platform;
  std::vector<std::unique_ptr<host::PciIoDevice>> functions;
  std::unique_ptr<host::HostBinding> driver;
  Bytes rootPath = host::DevicePathBuilder().PciRoot(0).Build();
  EFI_HANDLE root = nullptr;

  Tree() {
    platform = std::make_unique<host::HostPlatform>();
    const EFI_HANDLE image = platform->CreateTestImage("BootManagerDxe");
    if (PlatformLibInit(image, platform->SystemTable()) != EFI_SUCCESS || StatusCodeLibInit() != EFI_SUCCESS) std::abort();
    boot::ResetState();
    boot::State().imageHandle = image;
    boot::InitServiceProtocols();
    if (platform->Protocols().InstallProtocolInterface(&root, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, rootPath.data()) != EFI_SUCCESS)
      std::abort();
    // The network card at 02:00.0 and an add-in display card with its ROM at 03:00.0; the board's
    // own controller at 04:00.0 has its ROM in the platform's flash.
    Add(2, 0x020000, 0);
    Add(3, 0x030000, 0);
    Add(4, 0x030000, EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM | EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE);
    driver = std::make_unique<host::HostBinding>(
        platform->BootServices(), [this](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) { return c == root ? EFI_SUCCESS : EFI_UNSUPPORTED; },
        [](EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) { return EFI_SUCCESS; });
    if (driver->Install() != EFI_SUCCESS) std::abort();
  }
  void Add(UINT8 bus, UINT32 classCode, UINT64 attributes) {
    platform->Devices().pci.Add(bus, 0, 0, {.vendorId = 0x8086, .deviceId = 0x1521, .classCode = classCode});
    functions.push_back(std::make_unique<host::PciIoDevice>(platform->Devices().pci, bus, 0, 0,
                                                            host::DevicePathBuilder().PciRoot(0).Pci(0x0D, bus).Pci(0, 0).Build()));
    functions.back()->SetFixedAttributes(attributes);
    if (functions.back()->Install(platform->Protocols()) != EFI_SUCCESS) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Tree tree;
  if (size < 1 || size > 0x2000) return 0;
  boot::BootManager &s = boot::State();
  QelBdsConnectPolicy *policy = &s.connectPolicy;
  EFI_BOOT_MANAGER_POLICY_PROTOCOL *manager = &s.bootManagerPolicy;
  const UINT32 network = data[0] & 1, addOn = (data[0] >> 1) & 1;
  Check(policy->SetClassPolicy(policy, &kEfiBootManagerPolicyNetworkGuid, network) == EFI_SUCCESS);
  Check(policy->SetClassPolicy(policy, &kQelAddOnOpromClassGuid, addOn) == EFI_SUCCESS);

  // The path as a caller's buffer: what follows the input is zero, so a walk that runs off the
  // input meets a zero-length node, which no valid path has.
  Bytes buffer(data + 1, data + size);
  buffer.resize(buffer.size() + support::kMaxDevicePathBodySize + 16, 0);
  const Bytes before = buffer;
  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(buffer.data());

  UINT32 first = 0xFF;
  const EFI_STATUS query = policy->GetPolicy(policy, path, &first);
  Check(query == EFI_SUCCESS || query == EFI_INVALID_PARAMETER);
  if (query == EFI_SUCCESS) Check(first <= 1);
  const EFI_STATUS connect = manager->ConnectDevicePath(manager, path, (data[0] & 4) != 0);
  if (query == EFI_INVALID_PARAMETER) Check(connect == EFI_INVALID_PARAMETER);
  Check(buffer == before);

  const EFI_STATUS set = policy->SetPathPolicy(policy, path, 1);
  Check(set == (query == EFI_SUCCESS ? EFI_SUCCESS : EFI_INVALID_PARAMETER));
  if (set == EFI_SUCCESS) {
    UINT32 now = 0xFF;
    Check(policy->GetPolicy(policy, path, &now) == EFI_SUCCESS && now == 1);
    // The boot manager's own connect keeps off a path the policy says must not be connected.
    Check(boot::ConnectDevicePathWithPolicy(path, (data[0] & 4) != 0) == EFI_ACCESS_DENIED);
    Check(policy->SetPathPolicy(policy, path, 0) == EFI_SUCCESS);
    Check(policy->GetPolicy(policy, path, &now) == EFI_SUCCESS && now == first);
  }
  Check(s.policyFirst == nullptr && s.policyLast == nullptr);
  Check(buffer == before);
  return 0;
}
