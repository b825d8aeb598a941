// The BMC vendor's Redfish host interface as the platform installs it: the USB network
// configuration protocol (every member present; the boot manager calls 8 and 9), the protocol that
// says a Redfish service is expected, and the REST protocol, installed once the BMC's service has
// answered a number of polls. What was called, and when on the virtual clock, is recorded.
#pragma once

#include <functional>
#include <vector>

#include "host/core/protocol_db.h"
#include "uefi/protocol/redfish.h"

namespace host {

struct RedfishHostInterfaceConfig {
  // The protocol that says a service is expected (without it the boot manager does not wait).
  bool serviceExpected = true;
  // The REST protocol appears during this poll (1 = the first); 0: never.
  UINTN restAfterPolls = 3;
  // What member 8 answers.
  EFI_STATUS configureStatus = EFI_SUCCESS;
  // Members 8 and 9 present (the boot manager skips a NULL one).
  bool configureMember = true, pollMember = true;
};

class RedfishHostInterface {
 public:
  RedfishHostInterface(RedfishHostInterfaceConfig config, std::function<UINT64()> nowUs);
  ~RedfishHostInterface();
  RedfishHostInterface(const RedfishHostInterface &) = delete;
  RedfishHostInterface &operator=(const RedfishHostInterface &) = delete;

  EFI_STATUS Install(ProtocolDb &db);
  UINTN ConfigureCalls() const { return configureCalls_; }
  UINTN PollCalls() const { return pollTimesUs_.size(); }
  // The virtual time of each poll, in microseconds.
  const std::vector<UINT64> &PollTimesUs() const { return pollTimesUs_; }
  bool RestInstalled() const { return restHandle_ != nullptr; }

 private:
  struct Wrapper {
    HvxRedfishHiUsbNetworkConfig protocol;
    RedfishHostInterface *owner;
  };
  static RedfishHostInterface *Of(HvxRedfishHiUsbNetworkConfig *self) { return reinterpret_cast<Wrapper *>(self)->owner; }
  static EFI_STATUS EFIAPI Configure(HvxRedfishHiUsbNetworkConfig *self);
  static EFI_STATUS EFIAPI Poll(HvxRedfishHiUsbNetworkConfig *self);

  RedfishHostInterfaceConfig config_;
  std::function<UINT64()> nowUs_;
  ProtocolDb *db_ = nullptr;
  Wrapper wrapper_{};
  EFI_HANDLE handle_ = nullptr, restHandle_ = nullptr;
  UINTN configureCalls_ = 0;
  std::vector<UINT64> pollTimesUs_;
  UINT8 rest_ = 0;  // the REST protocol's interface (never called)
};

}  // namespace host
