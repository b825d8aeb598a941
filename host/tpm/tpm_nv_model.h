// A TPM 2.0 of the board's own for tests: the commands the firmware sends to keep a password in NV
// storage (NV_DefineSpace, NV_UndefineSpace, NV_Write, NV_Read, NV_ReadLock, NV_WriteLock,
// NV_ReadPublic), with Startup, Shutdown and GetRandom. Owner authorization through a password
// session with the owner's (empty by default) password; indices keep their data across power-on,
// and the READ_STCLEAR and WRITE_STCLEAR locks go at Startup(CLEAR), as on a TPM.
//
// Faults on demand: a response code for the next commands of a code (header only), a response
// changed at will, no answer at all, a GetRandom that fails.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/tpm/tpm_device.h"

namespace host {

class TpmNvModel : public TpmDevice {
 public:
  struct Index {
    UINT16 nameAlg = 0;
    UINT32 attributes = 0;
    std::vector<UINT8> authPolicy;
    std::vector<UINT8> auth;
    UINT16 dataSize = 0;
    std::vector<UINT8> data;
    bool written = false, readLocked = false, writeLocked = false;
  };

  bool Execute(std::span<const UINT8> command, std::vector<UINT8> &response) override;
  bool Reset() override;

  // ---- Test side --------------------------------------------------------------------------
  // The next `times` commands with this code answer `responseCode` (and nothing else).
  void InjectResponse(UINT32 commandCode, UINT32 responseCode, UINT32 times = 1);
  // Called with the next response of this command code before it is returned; then cleared.
  void MangleNext(UINT32 commandCode, std::function<void(std::vector<UINT8> &)> mangle);
  void SetAnswering(bool answering) { answering_ = answering; }
  void SetOwnerPassword(std::vector<UINT8> password) { ownerAuth_ = std::move(password); }
  // What GetRandom hands out; empty: the host's random source.
  void SetRandomBytes(std::vector<UINT8> bytes) { randomBytes_ = std::move(bytes); }
  bool Started() const { return started_; }
  const std::map<UINT32, Index> &Indices() const { return indices_; }
  std::map<UINT32, Index> &MutableIndices() { return indices_; }
  // Command codes in the order they came.
  const std::vector<UINT32> &Log() const { return log_; }
  void ClearLog() { log_.clear(); }

 private:
  struct Injection {
    UINT32 code, times;
  };
  UINT32 Dispatch(UINT32 code, const std::vector<UINT8> &command, std::vector<UINT8> &parameters, bool &sessions);

  bool started_ = false;
  bool answering_ = true;
  std::map<UINT32, Index> indices_;
  std::vector<UINT8> ownerAuth_;
  std::vector<UINT8> randomBytes_;
  std::map<UINT32, Injection> injections_;
  std::map<UINT32, std::function<void(std::vector<UINT8> &)>> mangles_;
  std::vector<UINT32> log_;
};

}  // namespace host
