/*
 * Publishes a vendor USB network protocol whose answers come from a configuration, and records the
 * calls made to it. Install keeps the database, which Poll later uses to add the REST protocol
 * once enough polls have been counted.
 */
#include "host/net/redfish_host_interface.h"

namespace host {

namespace {

EFI_STATUS EFIAPI VendorPageMember(HvxRedfishHiUsbNetworkConfig *) { return EFI_UNSUPPORTED; }

}  // namespace

RedfishHostInterface::RedfishHostInterface(RedfishHostInterfaceConfig config, std::function<UINT64()> nowUs)
    : config_(config), nowUs_(std::move(nowUs)) {
  // Gives each reserved slot a callable function that answers EFI_UNSUPPORTED; only the two
  // members set next can be null.
  for (HvxRedfishHiMember &member : wrapper_.protocol.Reserved) member = VendorPageMember;
  wrapper_.protocol.ConfigureHostInterface = config_.configureMember ? Configure : nullptr;
  wrapper_.protocol.PollRedfishService = config_.pollMember ? Poll : nullptr;
  wrapper_.owner = this;
}

RedfishHostInterface::~RedfishHostInterface() = default;

EFI_STATUS RedfishHostInterface::Install(ProtocolDb &db) {
  db_ = &db;
  EFI_STATUS status = db.InstallProtocolInterface(&handle_, &kHvxRedfishHiUsbNetworkConfigGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol);
  if (!EFI_ERROR(status) && config_.serviceExpected)
    status = db.InstallProtocolInterface(&handle_, &kHvxRedfishServiceExpectedGuid, EFI_NATIVE_INTERFACE, nullptr);
  return status;
}

EFI_STATUS EFIAPI RedfishHostInterface::Configure(HvxRedfishHiUsbNetworkConfig *self) {
  RedfishHostInterface *me = Of(self);
  ++me->configureCalls_;
  return me->config_.configureStatus;
}

EFI_STATUS EFIAPI RedfishHostInterface::Poll(HvxRedfishHiUsbNetworkConfig *self) {
  RedfishHostInterface *me = Of(self);
  me->pollTimesUs_.push_back(me->nowUs_ ? me->nowUs_() : 0);
  // The current poll is already recorded, so with restAfterPolls at 3 the first two only return
  // success and the third installs REST. The null handle check keeps later polls from installing
  // it again.
  if (me->restHandle_ == nullptr && me->config_.restAfterPolls != 0 && me->pollTimesUs_.size() >= me->config_.restAfterPolls)
    return me->db_->InstallProtocolInterface(&me->restHandle_, &kEfiRestProtocolGuid, EFI_NATIVE_INTERFACE, &me->rest_);
  return EFI_SUCCESS;
}

}  // namespace host
