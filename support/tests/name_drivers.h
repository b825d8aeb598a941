// Test drivers that name controllers: each is a driver handle carrying component-name-2 and/or
// component-name, opens protocols on controllers BY_DRIVER (or BY_CHILD_CONTROLLER for the
// children of a bus) through the real boot services, and answers GetControllerName from a table.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/tests/path_bytes.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/system_table.h"

namespace support::testing {

// The protocol the test controllers carry and the test drivers open.
inline constexpr EFI_GUID kTestIoGuid = {0x5F0C2B7E, 0x3A41, 0x4C9D, {0x8E, 0x16, 0x72, 0xB4, 0x0D, 0x95, 0x2A, 0x63}};

// A controller handle with the test protocol and, when given, a device path.
EFI_HANDLE MakeController(const PathBytes *path = nullptr);

class NameDriver {
 public:
  struct Options {
    bool componentName2 = true;
    bool componentName = false;
    // Languages each protocol answers in.
    std::set<std::string> languages2 = {"en-US"};
    std::set<std::string> languages = {"eng"};
  };

  explicit NameDriver(Options options);
  NameDriver() : NameDriver(Options{}) {}
  NameDriver(const NameDriver &) = delete;
  NameDriver &operator=(const NameDriver &) = delete;

  EFI_HANDLE Handle() const { return handle_; }

  // The name this driver gives controller (child NULL) or child of controller.
  void Names(EFI_HANDLE controller, EFI_HANDLE child, std::u16string name);

  // Opens protocol on controller as its driver.
  EFI_STATUS Manage(EFI_HANDLE controller, const EFI_GUID &protocol = kTestIoGuid, UINT32 attributes = EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Opens protocol on a bus controller on behalf of one of its children, as a bus driver does.
  EFI_STATUS AdoptChild(EFI_HANDLE bus, EFI_HANDLE child, const EFI_GUID &protocol = kTestIoGuid);

  // Every GetControllerName call, as "2:<language>" or "1:<language>", in order.
  const std::vector<std::string> &Asked() const { return asked_; }

 private:
  struct Interface {
    EFI_COMPONENT_NAME2_PROTOCOL protocol;
    NameDriver *owner;
    char tag;
  };
  static EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *self, const CHAR8 *language, CHAR16 **name);
  static EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *self, EFI_HANDLE controller, EFI_HANDLE child, const CHAR8 *language, CHAR16 **name);

  Options options_;
  EFI_HANDLE handle_ = nullptr;
  Interface name2_{}, name1_{};
  std::map<std::pair<EFI_HANDLE, EFI_HANDLE>, std::u16string> names_;
  std::vector<std::string> asked_;
};

}  // namespace support::testing
