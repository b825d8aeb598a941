// How a SATA drive model hands its trusted commands (TRUSTED SEND, TRUSTED RECEIVE, TRUSTED
// NON-DATA and their DMA forms) to a TCG TPer model plugged into it. Without a handler the drive
// answers as a drive without the Trusted Computing feature set: IDENTIFY word 48 bit 0 is clear
// and every trusted command is aborted.
#pragma once

#include <span>

#include "uefi/base.h"

namespace host {

struct TrustedCommand {
  enum class Direction { NonData, Send, Receive };
  Direction direction = Direction::NonData;
  UINT8 securityProtocol = 0;
  // The 16 bits of LBA 23:8 as the host sent them (for the TCG protocols, the ComID).
  UINT16 protocolSpecific = 0;
  // Send: the host's data; Receive: the bytes the host asked for (whole 512-byte blocks), zeroed,
  // for the handler to fill. Empty for non-data.
  std::span<UINT8> buffer;
};

struct TrustedResult {
  bool ok = true;
  UINT8 error = 0x04;  // the error register when !ok (ABRT by default)
};

class TrustedCommandHandler {
 public:
  virtual ~TrustedCommandHandler() = default;
  virtual TrustedResult Trusted(const TrustedCommand &command) = 0;
  // The drive was powered on, or its link was reset (COMRESET); sessions and volatile state end
  // as the TCG rules say for each.
  enum class Reset { PowerOn, Hardware };
  virtual void OnReset(Reset kind) { (void)kind; }
  // Whether a media access may proceed (a locking range of the TPer may forbid it).
  virtual bool MediaAccessAllowed(UINT64 lba, UINT64 count, bool write) {
    (void)lba;
    (void)count;
    (void)write;
    return true;
  }
};

}  // namespace host
