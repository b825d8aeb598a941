// What stands behind the platform's KMS protocol: a key server that answers whether it is there,
// creates 256-bit keys under identifiers of its choosing, hands them out and destroys them.
#pragma once

#include <string>
#include <vector>

#include "uefi/base.h"

namespace host {

class KmsBackend {
 public:
  virtual ~KmsBackend() = default;
  virtual EFI_STATUS Query() = 0;
  virtual EFI_STATUS Create(std::string &identifier, std::vector<UINT8> &key) = 0;
  virtual EFI_STATUS Get(const std::string &identifier, std::vector<UINT8> &key) = 0;
  virtual EFI_STATUS Destroy(const std::string &identifier) = 0;
  // Why the last call failed, for the runner's log (never a key).
  virtual std::string LastError() const { return {}; }
};

// A key server in memory, for tests: keys under "1", "2", ...; the next calls of a kind can be
// made to fail, and the server can be taken away.
class MemoryKmsBackend : public KmsBackend {
 public:
  EFI_STATUS Query() override;
  EFI_STATUS Create(std::string &identifier, std::vector<UINT8> &key) override;
  EFI_STATUS Get(const std::string &identifier, std::vector<UINT8> &key) override;
  EFI_STATUS Destroy(const std::string &identifier) override;

  void SetReachable(bool reachable) { reachable_ = reachable; }
  // The next `count` calls of each kind fail (EFI_DEVICE_ERROR).
  UINT32 failQueries = 0, failCreates = 0, failGets = 0, failDestroys = 0;
  UINT32 queries = 0, creates = 0, gets = 0, destroys = 0;
  std::vector<std::pair<std::string, std::vector<UINT8>>> keys;

 private:
  bool reachable_ = true;
  UINT32 next_ = 1;
};

}  // namespace host
