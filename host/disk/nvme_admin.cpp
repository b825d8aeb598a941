// The NVMe controller model's admin commands: Identify (controller and namespace), Security Send
// and Receive (protocol 0: the list, 1: the TPer, 0xEF: the ATA security states), Format NVM.
// Everything else, Sanitize included, is an invalid opcode.
#include <algorithm>
#include <cstring>

#include "host/disk/storage_controllers.h"

namespace host {

namespace {

constexpr UINT8 kIdentify = 0x06, kFormat = 0x80, kSecuritySend = 0x81, kSecurityReceive = 0x82;
// Values above 0xFF carry a status code type in the bits from 8 up: 0x109 is type 1, code 0x09.
constexpr UINT32 kInvalidOpcode = 0x01, kInvalidField = 0x02, kInvalidFormat = 0x0A, kInvalidNamespace = 0x0B, kAccessDenied = 0x86, kInvalidLogPage = 0x109;
constexpr UINT8 kGetLogPage = 0x02;

// Identify strings are padded with spaces and have no terminator. Text longer than the field is
// cut.
void PutPadded(UINT8 *field, size_t size, const std::string &text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// A completion with a status code (generic command status type unless the code says otherwise).
EFI_STATUS Fail(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet, UINT32 code) {
  // The status field starts at bit 17, above the phase tag: code 0x0B becomes 0x00160000. The
  // completion pointer must be valid here, which PassThruCall checks before any handler runs.
  packet->NvmeCompletion->DW3 = code << 17;
  packet->TransferLength = 0;
  return EFI_DEVICE_ERROR;
}

}  // namespace

std::vector<UINT8> NvmeAtaSecurity::Information() const {
  std::vector<UINT8> info(16, 0);
  // The erase time is stored high byte first, so 0x0102 becomes 01 02.
  info[2] = static_cast<UINT8>(eraseTime >> 8);
  info[3] = static_cast<UINT8>(eraseTime);
  // Packs the state into one flag byte: supported and enabled give 0x03, being locked as well
  // gives 0x07, and running out of password attempts adds 0x10.
  info[9] = static_cast<UINT8>((supported ? 0x01 : 0) | (enabled ? 0x02 : 0) | (locked ? 0x04 : 0) | (frozen ? 0x08 : 0) | (attempts == 0 ? 0x10 : 0));
  return info;
}

// The pointer returned is still owned by namespaces_. Null means the id is unknown, and the
// handlers turn that into an invalid-namespace status.
NvmeController::Namespace *NvmeController::Find(UINT32 namespaceId) {
  for (auto &ns : namespaces_)
    if (ns->config.namespaceId == namespaceId) return ns.get();
  return nullptr;
}

EFI_STATUS EFIAPI NvmeController::PassThruCall(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *self, UINT32 namespaceId,
                                               EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet, EFI_EVENT) {
  NvmeController *c = Of(self);
  if (packet == nullptr || packet->NvmeCmd == nullptr || packet->NvmeCompletion == nullptr) return EFI_INVALID_PARAMETER;
  if (packet->QueueType != NVME_ADMIN_QUEUE) return EFI_UNSUPPORTED;
  const EFI_NVM_EXPRESS_COMMAND &command = *packet->NvmeCmd;
  const UINT8 opcode = static_cast<UINT8>(command.Cdw0.Opcode);
  // Logged before the namespace check, fault injection and dispatch, so commands that end up
  // refused are recorded as well.
  c->adminCommands_.push_back(opcode);
  c->adminLog_.push_back({opcode, command.Nsid, command.Cdw10, command.Cdw11, packet->TransferLength, packet->CommandTimeout});
  // Clearing the completion first lets a handler report success without touching it, since a zero
  // DW3 means no error.
  std::memset(packet->NvmeCompletion, 0, sizeof(*packet->NvmeCompletion));
  // Admin commands go to the controller; the namespace, where one is meant, is the command's.
  // (Get Log Page is taken through a namespace's pass-thru as well, as the controller-wide log.)
  if (namespaceId != 0 && !(opcode == kGetLogPage && c->Find(namespaceId) != nullptr)) return Fail(packet, kInvalidField);
  // An injected failure skips the handler and returns EFI_SUCCESS with the error only in DW3. A
  // caller that looks at the return value alone takes it for success; NvmeStorageSecurity::Command
  // checks both. Opcode 0 turns the injection off.
  if (c->faults_.failOpcode != 0 && opcode == c->faults_.failOpcode) {
    packet->NvmeCompletion->DW3 = c->faults_.failStatus << 17;
    return EFI_SUCCESS;
  }
  switch (opcode) {
    case kIdentify: return c->Identify(command, packet);
    case kSecurityReceive: return c->SecurityReceive(command, packet);
    case kSecuritySend: return c->SecuritySend(command, packet);
    case kFormat: return c->Format(command, packet);
    case kGetLogPage: return c->GetLogPage(command, packet);
    default: return Fail(packet, kInvalidOpcode);  // Sanitize (0x84) included: not supported
  }
}

// Log 2, SMART / health information: the critical warning, the composite temperature (313 K),
// available spare 100% against a threshold of 10%, 3% used; log 1 (errors) is empty.
EFI_STATUS NvmeController::GetLogPage(const EFI_NVM_EXPRESS_COMMAND &command, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet) {
  if ((command.Flags & CDW10_VALID) == 0) return Fail(packet, kInvalidField);
  const UINT8 log = static_cast<UINT8>(command.Cdw10 & 0xFF);
  // The upper half of Cdw10 holds the dword count minus one: 0x007F0002 asks for log 2 and (127 +
  // 1) * 4 = 512 bytes.
  const size_t bytes = ((command.Cdw10 >> 16) + 1) * 4;
  // A buffer that is too small is the caller's mistake and not a device error, so it returns
  // directly and the completion stays zero.
  if (packet->TransferBuffer == nullptr || packet->TransferLength < bytes) return EFI_BAD_BUFFER_SIZE;
  std::vector<UINT8> page(512, 0);
  if (log == 2) {
    page[0] = faults_.criticalWarning;
    // The temperature is a little-endian 16-bit value: 0x0139 is 313.
    page[1] = 0x39;
    page[2] = 0x01;
    page[3] = 100;
    page[4] = 10;
    page[5] = 3;
  } else if (log != 1) {
    return Fail(packet, kInvalidLogPage);
  }
  auto *data = static_cast<UINT8 *>(packet->TransferBuffer);
  // A request may be longer than the 512-byte page. Clearing the full length first makes the part
  // past the page read as zeros.
  std::memset(data, 0, bytes);
  std::memcpy(data, page.data(), std::min(bytes, page.size()));
  packet->TransferLength = static_cast<UINT32>(bytes);
  return EFI_SUCCESS;
}

EFI_STATUS NvmeController::Identify(const EFI_NVM_EXPRESS_COMMAND &command, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet) {
  if ((command.Flags & CDW10_VALID) == 0) return Fail(packet, kInvalidField);
  if (packet->TransferBuffer == nullptr || packet->TransferLength < kNvmeIdentifySize) return EFI_BAD_BUFFER_SIZE;
  auto *data = static_cast<UINT8 *>(packet->TransferBuffer);
  const UINT32 cns = command.Cdw10 & 0xFF;
  if (cns == kNvmeIdentifyController) {
    // Controller data belongs to no namespace, so a command naming one is refused.
    if (command.Nsid != 0) return Fail(packet, kInvalidField);
    std::memset(data, 0, kNvmeIdentifySize);
    const UINT16 vendor = place_.vendorId;
    std::memcpy(data, &vendor, 2);
    std::memcpy(data + 2, &vendor, 2);
    PutPadded(data + kNvmeIdentifySerialOffset, kNvmeIdentifySerialSize, serial_);
    PutPadded(data + kNvmeIdentifyModelOffset, kNvmeIdentifyModelSize, model_);
    // OACS: Security Send/Receive when the drive has something behind them, and Format NVM.
    const UINT16 oacs = static_cast<UINT16>((SecuritySupported() ? 0x01 : 0) | 0x02);
    std::memcpy(data + 256, &oacs, 2);
    // The namespace count goes to byte 516.
    const UINT32 namespaces = static_cast<UINT32>(namespaces_.size());
    std::memcpy(data + 516, &namespaces, 4);
  } else if (cns == 0) {
    Namespace *ns = Find(command.Nsid);
    if (ns == nullptr) return Fail(packet, kInvalidNamespace);
    std::memset(data, 0, kNvmeIdentifySize);
    // Capacity is counted in 512-byte blocks, matching the single format reported below. Size,
    // capacity and use get the same number, so the namespace looks fully allocated.
    const UINT64 blocks = ns->media->size() / 512;
    std::memcpy(data + 0, &blocks, 8);   // NSZE
    std::memcpy(data + 8, &blocks, 8);   // NCAP
    std::memcpy(data + 16, &blocks, 8);  // NUSE
    data[25] = 0;                        // one LBA format
    data[26] = ns->config.flbas;
    data[29] = ns->config.dps;
    // The block size is stored as a power of two from bit 16 up: 9 means 2^9 = 512 bytes.
    const UINT32 lbaf0 = 9u << 16;  // 512-byte data, no metadata
    std::memcpy(data + 128, &lbaf0, 4);
  } else {
    return Fail(packet, kInvalidField);
  }
  // The fault halves only the reported length; the buffer has been filled completely by then. It
  // lets callers be tried against a short transfer.
  packet->TransferLength = faults_.shortIdentify ? kNvmeIdentifySize / 2 : kNvmeIdentifySize;
  return EFI_SUCCESS;
}

EFI_STATUS NvmeController::SecurityReceive(const EFI_NVM_EXPRESS_COMMAND &command, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet) {
  // Both dwords must be marked valid because the protocol, its specific field and the length are
  // read from them. Without any security feature the opcode itself counts as unknown, in line with
  // the capability bit Identify leaves clear.
  if ((command.Flags & (CDW10_VALID | CDW11_VALID)) != (CDW10_VALID | CDW11_VALID) || !SecuritySupported()) return Fail(packet, kInvalidOpcode);
  // Cdw10 has the protocol in its top byte and the specific value in the 16 bits below: 0x01000100
  // is protocol 1, specific 1.
  const UINT8 protocol = static_cast<UINT8>(command.Cdw10 >> 24);
  const UINT16 specific = static_cast<UINT16>(command.Cdw10 >> 8);
  const UINT32 length = command.Cdw11;
  // Checked before the span is formed, since the length comes from the command and the buffer from
  // the packet. A null buffer is accepted for length 0.
  if (length > packet->TransferLength || (length != 0 && packet->TransferBuffer == nullptr)) return EFI_BAD_BUFFER_SIZE;
  std::span<UINT8> out(static_cast<UINT8 *>(packet->TransferBuffer), length);
  // Clearing the requested range means a shorter answer is followed by zeros and not by the
  // caller's old bytes.
  std::fill(out.begin(), out.end(), 0);
  std::vector<UINT8> answer;
  if (protocol == 0x00 && specific == 0) {
    std::vector<UINT8> others;
    if (ataSecurity_.supported) others.push_back(0xEF);
    // With no TPer attached, a temporary one of kind None builds the list, so the format comes
    // from the same code either way.
    answer = tper_ != nullptr ? tper_->SupportedProtocols(others) : TcgTper(TperConfig{SscKind::None}).SupportedProtocols(others);
    // The fault overwrites only the count in bytes 6 and 7, high byte first. The entries stay as
    // they are, so the count can disagree with the list.
    if (faults_.protocolListCount != 0) {
      answer[6] = static_cast<UINT8>(faults_.protocolListCount >> 8);
      answer[7] = static_cast<UINT8>(faults_.protocolListCount);
    }
  } else if (protocol == 0x01 && tper_ != nullptr && tper_->Kind() != SscKind::None) {
    if (!tper_->Receive(protocol, specific, out)) return Fail(packet, kInvalidField);
    // The TPer writes straight into the caller's buffer, and the whole length is reported. The
    // extra bytes inflate that report beyond what was written; NvmeStorageSecurity::Command caps
    // it at the requested size.
    packet->TransferLength = length + faults_.extraReceiveBytes;
    return EFI_SUCCESS;
  } else if (protocol == 0xEF && ataSecurity_.supported) {
    answer = ataSecurity_.Information();
  } else {
    return Fail(packet, kInvalidField);
  }
  // An answer longer than the request is cut, and the reported length is what was copied: 16 bytes
  // of information read with length 8 give 8.
  const size_t n = std::min<size_t>(answer.size(), length);
  std::copy_n(answer.begin(), n, out.begin());
  packet->TransferLength = static_cast<UINT32>(n);
  return EFI_SUCCESS;
}

EFI_STATUS NvmeController::SecuritySend(const EFI_NVM_EXPRESS_COMMAND &command, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet) {
  if ((command.Flags & (CDW10_VALID | CDW11_VALID)) != (CDW10_VALID | CDW11_VALID) || !SecuritySupported()) return Fail(packet, kInvalidOpcode);
  const UINT8 protocol = static_cast<UINT8>(command.Cdw10 >> 24);
  const UINT16 specific = static_cast<UINT16>(command.Cdw10 >> 8);
  const UINT32 length = command.Cdw11;
  if (length > packet->TransferLength || (length != 0 && packet->TransferBuffer == nullptr)) return EFI_BAD_BUFFER_SIZE;
  std::span<const UINT8> in(static_cast<const UINT8 *>(packet->TransferBuffer), length);
  if (protocol == 0x01 && tper_ != nullptr && tper_->Kind() != SscKind::None) {
    if (!tper_->Send(protocol, specific, in)) return Fail(packet, kInvalidField);
    return EFI_SUCCESS;
  }
  if (protocol != 0xEF || !ataSecurity_.supported) return Fail(packet, kInvalidField);
  NvmeAtaSecurity &s = ataSecurity_;
  // Reading the flag also clears it, so each ATA security send that gets here uses up an earlier
  // prepare. Prepare, freeze, erase therefore fails on the missing prepare as well as on the
  // freeze.
  const bool prepared = std::exchange(s.prepared, false);
  // The password is up to 32 characters in bytes 2 to 33 and ends early at a zero byte. The cases
  // that depend on it check for the full field first.
  auto password = [&]() {
    std::string p;
    for (size_t i = 2; i < in.size() && i < 34 && in[i] != 0; ++i) p += static_cast<char>(in[i]);
    return p;
  };
  switch (specific) {
    case 1:  // set password
      // Setting a password enables security but does not lock the drive. A locked drive must be
      // unlocked first, or the old password could simply be replaced.
      if (s.frozen || s.locked || in.size() < 34) return Fail(packet, kAccessDenied);
      s.password = password();
      s.enabled = true;
      return EFI_SUCCESS;
    case 2:  // unlock
    case 6:  // disable password
      // With no attempts left even the right password is refused.
      if (!s.enabled || s.frozen || s.attempts == 0 || in.size() < 34) return Fail(packet, kAccessDenied);
      if (password() != s.password) {
        // Only a failed unlock costs an attempt; a wrong password for disabling does not.
        if (specific == 2) --s.attempts;
        return Fail(packet, kAccessDenied);
      }
      s.locked = false;
      if (specific == 6) s.enabled = false, s.password.clear();
      return EFI_SUCCESS;
    case 3:  // erase prepare
      if (s.frozen) return Fail(packet, kAccessDenied);
      s.prepared = true;
      return EFI_SUCCESS;
    case 4:  // erase unit: right after a prepare, with the user password when one is set
      // Being locked does not prevent an erase, but a set password must still match. A mismatch
      // costs an attempt while any remain, and the prepare is already spent, so a retry has to
      // begin with case 3.
      if (!prepared || s.frozen || in.size() < 36) return Fail(packet, kAccessDenied);
      if (s.enabled && password() != s.password) {
        if (s.attempts > 0) --s.attempts;
        return Fail(packet, kAccessDenied);
      }
      // The erase covers every namespace, whatever Nsid the command carried, then drops the
      // password and the lock.
      for (auto &ns : namespaces_) std::fill(ns->media->begin(), ns->media->end(), 0);
      s.enabled = s.locked = false;
      s.password.clear();
      return EFI_SUCCESS;
    case 5:  // freeze lock
      // While this is set, the password, unlock and erase cases above are refused. No case here
      // clears it.
      s.frozen = true;
      return EFI_SUCCESS;
    default: return Fail(packet, kInvalidField);
  }
}

EFI_STATUS NvmeController::Format(const EFI_NVM_EXPRESS_COMMAND &command, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet) {
  if ((command.Flags & CDW10_VALID) == 0) return Fail(packet, kInvalidField);
  const UINT32 cdw10 = command.Cdw10;
  // Splits Cdw10 into its bit fields: 0x200 gives erase setting 1 and zero for the rest, which is
  // a format that wipes user data.
  const UINT32 lbaf = cdw10 & 0x0F, mset = (cdw10 >> 4) & 1, pi = (cdw10 >> 5) & 7, pil = (cdw10 >> 8) & 1, ses = (cdw10 >> 9) & 7;
  if (lbaf != 0 || mset != 0) return Fail(packet, kInvalidFormat);  // one format: 512 bytes, no metadata
  if (pi != 0) return Fail(packet, kInvalidFormat);                  // no protection information
  if (ses > 1) return Fail(packet, kInvalidField);                   // no cryptographic erase
  std::vector<Namespace *> targets;
  // This id addresses all namespaces at once. Targets are collected first so one loop serves both
  // forms.
  if (command.Nsid == 0xFFFFFFFF) {
    for (auto &ns : namespaces_) targets.push_back(ns.get());
  } else if (Namespace *ns = Find(command.Nsid)) {
    targets.push_back(ns);
  } else {
    return Fail(packet, kInvalidNamespace);
  }
  for (Namespace *ns : targets) {
    // The TPer is asked about the full range of the namespace before its settings or data change,
    // so its refusal leaves that namespace as it was.
    if (tper_ != nullptr && EFI_ERROR(tper_->Gate(0, ns->media->size(), true))) return Fail(packet, kAccessDenied);
    // The checks above leave lbaf, mset and pi at zero, so flbas becomes 0 and dps is 0 or, with
    // pil set, 8.
    ns->config.flbas = static_cast<UINT8>(lbaf | mset << 4);
    ns->config.dps = static_cast<UINT8>(pi | pil << 3);
    // Without an erase setting only the format fields change and the data stays readable.
    if (ses == 1) std::fill(ns->media->begin(), ns->media->end(), 0);
  }
  return EFI_SUCCESS;
}

// ---- The storage security command on a namespace --------------------------------------------

NvmeStorageSecurity::NvmeStorageSecurity(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *passThru, UINT32 namespaceId, UINT32 mediaId)
    : passThru_(passThru), namespaceId_(namespaceId), mediaId_(mediaId) {
  wrapper_.protocol = {ReceiveData, SendData};
  // The static entry points receive just the protocol pointer; owner, stored beside it, leads back
  // to this object.
  wrapper_.owner = this;
}

EFI_STATUS NvmeStorageSecurity::Command(UINT8 opcode, UINT64 timeout, UINT8 protocol, UINT16 specific, UINTN size, void *buffer, UINTN *transferred) {
  // Cdw11 and the packet length are 32 bits wide, so a larger size would be silently cut.
  if (size > 0xFFFFFFFF) return EFI_BAD_BUFFER_SIZE;
  EFI_NVM_EXPRESS_COMMAND command{};
  EFI_NVM_EXPRESS_COMPLETION completion{};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
  command.Cdw0.Opcode = opcode;
  command.Flags = CDW10_VALID | CDW11_VALID;
  command.Nsid = namespaceId_;
  // The caller passes the protocol-specific field as the command carries it on the wire (the
  // TCG layer's ComID byte-swapped); the command's SPSP field holds its value.
  const UINT16 spsp = static_cast<UINT16>(specific >> 8 | specific << 8);
  // A specific value of 0x0100 is swapped to 0x0001, so protocol 1 gives Cdw10 = 0x01000100, which
  // the security handlers above split back into 1 and 1.
  command.Cdw10 = UINT32(protocol) << 24 | UINT32(spsp) << 8;
  command.Cdw11 = static_cast<UINT32>(size);
  packet.CommandTimeout = timeout;
  packet.TransferBuffer = buffer;
  packet.TransferLength = static_cast<UINT32>(size);
  packet.QueueType = NVME_ADMIN_QUEUE;
  packet.NvmeCmd = &command;
  packet.NvmeCompletion = &completion;
  // The pass-thru argument is 0 because PassThruCall refuses security commands sent through a
  // namespace; the command's own Nsid names it instead. The command and packet live on this stack
  // frame, and no event is passed.
  EFI_STATUS status = passThru_->PassThru(passThru_, 0, &packet, nullptr);
  // A call can succeed while the device reports an error, so a nonzero status field also counts as
  // failure.
  if (!EFI_ERROR(status) && (completion.DW3 >> 17) != 0) status = EFI_DEVICE_ERROR;
  // The device may claim more than was asked for, so the count is capped at the buffer size; on
  // failure it is 0. SendData passes null because it has no count to return.
  if (transferred != nullptr) *transferred = EFI_ERROR(status) ? 0 : std::min<UINTN>(packet.TransferLength, size);
  return status;
}

EFI_STATUS EFIAPI NvmeStorageSecurity::ReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *self, UINT32 mediaId, UINT64 timeout, UINT8 protocol,
                                                   UINT16 specific, UINTN size, void *buffer, UINTN *transferred) {
  NvmeStorageSecurity *s = Of(self);
  if ((buffer == nullptr && size != 0) || transferred == nullptr) return EFI_INVALID_PARAMETER;
  // The id is fixed at construction. A caller still holding another one is told the media changed,
  // and no command is sent.
  if (mediaId != s->mediaId_) return EFI_MEDIA_CHANGED;
  return s->Command(kSecurityReceive, timeout, protocol, specific, size, buffer, transferred);
}

EFI_STATUS EFIAPI NvmeStorageSecurity::SendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *self, UINT32 mediaId, UINT64 timeout, UINT8 protocol,
                                                UINT16 specific, UINTN size, void *buffer) {
  NvmeStorageSecurity *s = Of(self);
  if (buffer == nullptr && size != 0) return EFI_INVALID_PARAMETER;
  if (mediaId != s->mediaId_) return EFI_MEDIA_CHANGED;
  return s->Command(kSecuritySend, timeout, protocol, specific, size, buffer, nullptr);
}

}  // namespace host
