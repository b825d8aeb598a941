// What stands behind the board's TPM: something that takes a TPM 2.0 command's bytes and gives
// the response's, and that can be powered on (reset, as at a board's power-on, before the
// pre-DXE firmware's TPM2_Startup).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace host {

class TpmDevice {
 public:
  virtual ~TpmDevice() = default;
  // The whole response; false when the device did not answer (a lost connection).
  virtual bool Execute(std::span<const UINT8> command, std::vector<UINT8> &response) = 0;
  // A TPM reset: the device's power-on; false when it could not be done. What the pre-DXE
  // firmware sends next (TPM2_Startup) is the caller's.
  virtual bool Reset() = 0;
  // Why the last call failed, for the runner.
  virtual std::string LastError() const { return {}; }
};

// The platform's power-on: Reset, then TPM2_Startup(CLEAR) as pre-DXE firmware sends it. A TPM
// that is started already (TPM_RC_INITIALIZE) counts as started.
bool PowerOnTpm(TpmDevice &device, std::string *error = nullptr);

}  // namespace host
