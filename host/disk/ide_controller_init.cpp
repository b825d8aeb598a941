/*
 * Implements the protocol's callbacks as static functions that find their object through the
 * wrapper around the protocol struct. SubmitData stores a channel's identify bytes, and
 * CalculateMode answers for a channel only while such bytes are present and the channel is not
 * refused. Accepted phase, data, mode and timing calls go into one ordered list, which callers can
 * compare with an expected sequence.
 */
#include "host/disk/ide_controller_init.h"

#include <cstring>

namespace host {

IdeControllerInitStandIn::IdeControllerInitStandIn(EFI_BOOT_SERVICES *bootServices, UINT8 channels) : bs_(bootServices) {
  // Of casts the protocol pointer back to Wrapper, which works because protocol is its first
  // member; owner then leads to this object.
  wrapper_.protocol = {GetChannelInfo, NotifyPhase, SubmitData, DisqualifyMode, CalculateMode, SetTiming, FALSE, channels};
  wrapper_.owner = this;
}

IdeControllerInitStandIn::~IdeControllerInitStandIn() = default;

EFI_STATUS IdeControllerInitStandIn::Install(ProtocolDb &db, EFI_HANDLE controller) {
  // The database is handed a pointer into this object, and the destructor does not uninstall it,
  // so the object must outlive the protocol's use.
  return db.InstallProtocolInterface(&controller, &kEfiIdeControllerInitProtocolGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol);
}

std::vector<UINT8> IdeControllerInitStandIn::Submitted(UINT8 channel) const {
  auto found = submitted_.find(channel);
  return found == submitted_.end() ? std::vector<UINT8>{} : found->second;
}

EFI_STATUS EFIAPI IdeControllerInitStandIn::GetChannelInfo(EFI_IDE_CONTROLLER_INIT_PROTOCOL *self, UINT8 channel, BOOLEAN *enabled, UINT8 *maxDevices) {
  if (enabled == nullptr || maxDevices == nullptr) return EFI_INVALID_PARAMETER;
  if (channel >= self->ChannelCount) return EFI_INVALID_PARAMETER;
  *enabled = TRUE;
  *maxDevices = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IdeControllerInitStandIn::NotifyPhase(EFI_IDE_CONTROLLER_INIT_PROTOCOL *self, EFI_IDE_CONTROLLER_ENUM_PHASE phase, UINT8 channel) {
  if (channel >= self->ChannelCount || phase >= EfiIdeBusPhaseMaximum) return EFI_INVALID_PARAMETER;
  Of(self)->calls_.push_back({Call::Kind::NotifyPhase, channel, phase});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IdeControllerInitStandIn::SubmitData(EFI_IDE_CONTROLLER_INIT_PROTOCOL *self, UINT8 channel, UINT8 device, EFI_IDENTIFY_DATA *data) {
  if (channel >= self->ChannelCount || device != 0) return EFI_INVALID_PARAMETER;
  IdeControllerInitStandIn *s = Of(self);
  s->calls_.push_back({Call::Kind::SubmitData, channel, device});
  // Null data means no device: earlier bytes are dropped, and CalculateMode then answers
  // EFI_NOT_READY. Otherwise the bytes are copied, so the caller's buffer need not stay alive.
  if (data == nullptr)
    s->submitted_.erase(channel);
  else
    s->submitted_[channel].assign(reinterpret_cast<const UINT8 *>(data), reinterpret_cast<const UINT8 *>(data) + sizeof(EFI_IDENTIFY_DATA));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IdeControllerInitStandIn::DisqualifyMode(EFI_IDE_CONTROLLER_INIT_PROTOCOL *self, UINT8 channel, UINT8 device, EFI_ATA_COLLECTIVE_MODE *bad) {
  if (channel >= self->ChannelCount || device != 0 || bad == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IdeControllerInitStandIn::CalculateMode(EFI_IDE_CONTROLLER_INIT_PROTOCOL *self, UINT8 channel, UINT8 device,
                                                         EFI_ATA_COLLECTIVE_MODE **modes) {
  if (channel >= self->ChannelCount || device != 0 || modes == nullptr) return EFI_INVALID_PARAMETER;
  IdeControllerInitStandIn *s = Of(self);
  // Recorded before the readiness test, so refused requests show up in Calls() too.
  s->calls_.push_back({Call::Kind::CalculateMode, channel, device});
  if (s->refused_.count(channel) != 0 || s->submitted_.count(channel) == 0) return EFI_NOT_READY;
  void *block = nullptr;
  if (EFI_ERROR(s->bs_->AllocatePool(EfiBootServicesData, sizeof(EFI_ATA_COLLECTIVE_MODE), &block))) return EFI_OUT_OF_RESOURCES;
  auto *m = static_cast<EFI_ATA_COLLECTIVE_MODE *>(block);
  // Zeroing leaves the modes not set below marked invalid. On success the pool block is handed to
  // the caller, and no pointer to it is kept here.
  std::memset(m, 0, sizeof *m);
  m->PioMode = {TRUE, 4};
  m->UdmaMode = {TRUE, 6};
  *modes = m;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IdeControllerInitStandIn::SetTiming(EFI_IDE_CONTROLLER_INIT_PROTOCOL *self, UINT8 channel, UINT8 device, EFI_ATA_COLLECTIVE_MODE *modes) {
  if (channel >= self->ChannelCount || device != 0 || modes == nullptr) return EFI_INVALID_PARAMETER;
  Of(self)->calls_.push_back({Call::Kind::SetTiming, channel, device});
  return EFI_SUCCESS;
}

}  // namespace host
