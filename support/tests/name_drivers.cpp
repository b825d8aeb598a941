// Test drivers that name controllers.
#include "support/tests/name_drivers.h"

#include <gtest/gtest.h>

#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/protocol/loaded_image.h"

namespace support::testing {
namespace {

// What the test controllers' protocol points at; nobody calls through it.
struct TestIo {
  UINT64 revision;
};
// One object serves all controllers. It is static because the protocol database keeps its address
// for as long as the handles exist.
TestIo gTestIo{1};

// Marks a driver handle that carries neither name protocol.
constexpr EFI_GUID kNamelessDriverGuid = {0x5F0C2B7F, 0x3A41, 0x4C9D, {0x8E, 0x16, 0x72, 0xB4, 0x0D, 0x95, 0x2A, 0x64}};

}  // namespace

// The NULL handle makes the first install create a new handle; the second adds the device path to
// that same handle. The path is copied, so the caller's PathBytes need not outlive the call.
EFI_HANDLE MakeController(const PathBytes *path) {
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(gBS->InstallProtocolInterface(&handle, &kTestIoGuid, EFI_NATIVE_INTERFACE, &gTestIo), EFI_SUCCESS);
  if (path != nullptr) {
    void *copy = AllocateCopyPool(path->Size(), path->Bytes().data());
    EXPECT_EQ(gBS->InstallProtocolInterface(&handle, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, copy), EFI_SUCCESS);
  }
  return handle;
}

NameDriver::NameDriver(Options options) : options_(std::move(options)) {
  // Both protocols share the same functions; owner and tag let these tell which driver and which
  // protocol was called.
  name2_ = {{GetDriverName, GetControllerName, "en-US"}, this, '2'};
  name1_ = {{GetDriverName, GetControllerName, "eng"}, this, '1'};
  if (options_.componentName2) {
    EXPECT_EQ(gBS->InstallProtocolInterface(&handle_, &kEfiComponentName2ProtocolGuid, EFI_NATIVE_INTERFACE, &name2_.protocol), EFI_SUCCESS);
  }
  if (options_.componentName) {
    EXPECT_EQ(gBS->InstallProtocolInterface(&handle_, &kEfiComponentNameProtocolGuid, EFI_NATIVE_INTERFACE, &name1_.protocol), EFI_SUCCESS);
  }
  // With both name protocols off no handle exists yet, and Manage and AdoptChild need one as the
  // agent that opens.
  if (handle_ == nullptr) {
    EXPECT_EQ(gBS->InstallProtocolInterface(&handle_, &kNamelessDriverGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  }
}

void NameDriver::Names(EFI_HANDLE controller, EFI_HANDLE child, std::u16string name) { names_[{controller, child}] = std::move(name); }

EFI_STATUS NameDriver::Manage(EFI_HANDLE controller, const EFI_GUID &protocol, UINT32 attributes) {
  void *interface = nullptr;
  // The driver is the agent, and the controller stands for itself as the controller handle;
  // AdoptChild passes the child there instead.
  return gBS->OpenProtocol(controller, &protocol, &interface, handle_, controller, attributes);
}

EFI_STATUS NameDriver::AdoptChild(EFI_HANDLE bus, EFI_HANDLE child, const EFI_GUID &protocol) {
  void *interface = nullptr;
  return gBS->OpenProtocol(bus, &protocol, &interface, handle_, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

EFI_STATUS EFIAPI NameDriver::GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *, CHAR16 **) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI NameDriver::GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *self, EFI_HANDLE controller, EFI_HANDLE child, const CHAR8 *language, CHAR16 **name) {
  // Works only while protocol is the first member of Interface, so that both share one address.
  auto *interface = reinterpret_cast<Interface *>(self);
  NameDriver *driver = interface->owner;
  // Noted before any check, so refused calls count too, for example as "2:en-US".
  driver->asked_.push_back(std::string(1, interface->tag) + ":" + language);
  const auto &languages = interface->tag == '2' ? driver->options_.languages2 : driver->options_.languages;
  if (languages.count(language) == 0) return EFI_UNSUPPORTED;
  // A controller's own name is stored under a NULL child, so it never answers for a child. The
  // returned pointer leads into names_ and holds until that entry is renamed or the driver is
  // destroyed.
  auto found = driver->names_.find({controller, child});
  if (found == driver->names_.end()) return EFI_UNSUPPORTED;
  *name = const_cast<CHAR16 *>(found->second.c_str());
  return EFI_SUCCESS;
}

}  // namespace support::testing
