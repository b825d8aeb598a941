/*
 * Registers a named driver in the protocol database and answers component-name queries for the
 * devices it opened. Manage and AdoptChild record the open first and the name second, so a failed
 * open leaves no name behind. Install has to precede both, because its handle is the agent they
 * open with.
 */
#include "host/pci/host_driver.h"

#include <cstring>

#include "host/core/refusal.h"

namespace host {

HostDriver::HostDriver(ProtocolDb &db) : db_(db) {
  interface_.protocol = {Refuse<decltype(interface_.protocol.GetDriverName)>(), GetControllerName, "en-US;en"};
  interface_.owner = this;
}

HostDriver::~HostDriver() = default;

EFI_STATUS HostDriver::Install() { return db_.InstallProtocolInterface(&handle_, &kEfiComponentName2ProtocolGuid, EFI_NATIVE_INTERFACE, &interface_.protocol); }

EFI_STATUS HostDriver::Manage(EFI_HANDLE controller, const EFI_GUID &protocol, std::u16string name) {
  void *interface = nullptr;
  const EFI_STATUS status = db_.OpenProtocol(controller, &protocol, &interface, handle_, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  // A null child marks the controller's own name; AdoptChild uses the bus and child as key, and
  // the query looks up the same pair.
  if (!name.empty()) names_[{controller, nullptr}] = std::move(name);
  return EFI_SUCCESS;
}

EFI_STATUS HostDriver::AdoptChild(EFI_HANDLE bus, const EFI_GUID &protocol, EFI_HANDLE child, std::u16string name) {
  void *interface = nullptr;
  const EFI_STATUS status = db_.OpenProtocol(bus, &protocol, &interface, handle_, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(status)) return status;
  if (!name.empty()) names_[{bus, child}] = std::move(name);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostDriver::GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *self, EFI_HANDLE controller, EFI_HANDLE child, const CHAR8 *language,
                                                CHAR16 **name) {
  if (language == nullptr || name == nullptr) return EFI_INVALID_PARAMETER;
  if (std::strcmp(language, "en-US") != 0 && std::strcmp(language, "en") != 0) return EFI_UNSUPPORTED;
  HostDriver *driver = reinterpret_cast<Interface *>(self)->owner;
  // A device opened without a name has no entry and gets EFI_UNSUPPORTED. The returned pointer
  // refers to the stored string, so it lasts until that name is replaced or the driver is
  // destroyed.
  auto found = driver->names_.find({controller, child});
  if (found == driver->names_.end()) return EFI_UNSUPPORTED;
  *name = const_cast<CHAR16 *>(found->second.c_str());
  return EFI_SUCCESS;
}

}  // namespace host
