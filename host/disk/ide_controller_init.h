// The IDE controller init protocol of the board's AHCI function, as the controller's own driver
// publishes it: one channel per port, one device per channel, the bus phases and IDENTIFY data
// recorded, and a transfer mode computed for every device it was given data for (refused on
// demand for a channel).
#pragma once

#include <map>
#include <set>
#include <vector>

#include "host/core/protocol_db.h"
#include "uefi/protocol/ide_controller_init.h"
#include "uefi/system_table.h"

namespace host {

class IdeControllerInitStandIn {
 public:
  IdeControllerInitStandIn(EFI_BOOT_SERVICES *bootServices, UINT8 channels);
  ~IdeControllerInitStandIn();
  IdeControllerInitStandIn(const IdeControllerInitStandIn &) = delete;
  IdeControllerInitStandIn &operator=(const IdeControllerInitStandIn &) = delete;

  EFI_STATUS Install(ProtocolDb &db, EFI_HANDLE controller);
  EFI_IDE_CONTROLLER_INIT_PROTOCOL *Protocol() { return &wrapper_.protocol; }

  struct Call {
    enum class Kind { NotifyPhase, SubmitData, CalculateMode, SetTiming } kind;
    UINT8 channel;
    UINT32 phaseOrDevice;
    friend bool operator==(const Call &, const Call &) = default;
  };
  const std::vector<Call> &Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  // The IDENTIFY data submitted for a channel's device 0 (empty when none).
  std::vector<UINT8> Submitted(UINT8 channel) const;
  // CalculateMode fails for this channel.
  void RefuseMode(UINT8 channel) { refused_.insert(channel); }

 private:
  struct Wrapper {
    EFI_IDE_CONTROLLER_INIT_PROTOCOL protocol;
    IdeControllerInitStandIn *owner;
  };
  static IdeControllerInitStandIn *Of(EFI_IDE_CONTROLLER_INIT_PROTOCOL *self) { return reinterpret_cast<Wrapper *>(self)->owner; }
  static EFI_STATUS EFIAPI GetChannelInfo(EFI_IDE_CONTROLLER_INIT_PROTOCOL *self, UINT8 channel, BOOLEAN *enabled, UINT8 *maxDevices);
  static EFI_STATUS EFIAPI NotifyPhase(EFI_IDE_CONTROLLER_INIT_PROTOCOL *self, EFI_IDE_CONTROLLER_ENUM_PHASE phase, UINT8 channel);
  static EFI_STATUS EFIAPI SubmitData(EFI_IDE_CONTROLLER_INIT_PROTOCOL *self, UINT8 channel, UINT8 device, EFI_IDENTIFY_DATA *data);
  static EFI_STATUS EFIAPI DisqualifyMode(EFI_IDE_CONTROLLER_INIT_PROTOCOL *self, UINT8 channel, UINT8 device, EFI_ATA_COLLECTIVE_MODE *bad);
  static EFI_STATUS EFIAPI CalculateMode(EFI_IDE_CONTROLLER_INIT_PROTOCOL *self, UINT8 channel, UINT8 device, EFI_ATA_COLLECTIVE_MODE **modes);
  static EFI_STATUS EFIAPI SetTiming(EFI_IDE_CONTROLLER_INIT_PROTOCOL *self, UINT8 channel, UINT8 device, EFI_ATA_COLLECTIVE_MODE *modes);

  EFI_BOOT_SERVICES *bs_;
  Wrapper wrapper_{};
  std::vector<Call> calls_;
  std::map<UINT8, std::vector<UINT8>> submitted_;
  std::set<UINT8> refused_;
};

}  // namespace host
