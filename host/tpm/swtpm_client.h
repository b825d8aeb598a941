// The board's TPM as a swtpm process on 127.0.0.1: TPM 2.0 commands on its server port (raw, as
// tpm2-tools' swtpm TCTI sends them) and the reset on its control channel at port + 1 (CMD_INIT).
#pragma once

#include <string>

#include "host/tpm/tpm_device.h"

namespace host {

class SwtpmClient : public TpmDevice {
 public:
  explicit SwtpmClient(UINT16 port) : port_(port) {}
  bool Execute(std::span<const UINT8> command, std::vector<UINT8> &response) override;
  bool Reset() override;
  std::string LastError() const override { return error_; }
  UINT16 Port() const { return port_; }

 private:
  UINT16 port_;
  std::string error_;
};

}  // namespace host
