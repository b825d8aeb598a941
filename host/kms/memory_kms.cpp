/*
 * Simulates a key server by keeping identifier and key pairs in one vector that all four calls
 * share. Each call counts itself first, then may report a device error, and only then touches the
 * keys.
 */
#include <openssl/rand.h>

#include "host/kms/kms_backend.h"

namespace host {

namespace {

// Uses up one planned failure: a counter of 2 makes two calls fail and the third go through.
bool Fail(UINT32 &counter) {
  if (counter == 0) return false;
  --counter;
  return true;
}

}  // namespace

EFI_STATUS MemoryKmsBackend::Query() {
  ++queries;
  // While the server is unreachable the test short-circuits, so planned failures are kept for
  // later.
  if (!reachable_ || Fail(failQueries)) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryKmsBackend::Create(std::string &identifier, std::vector<UINT8> &key) {
  ++creates;
  if (!reachable_ || Fail(failCreates)) return EFI_DEVICE_ERROR;
  key.assign(32, 0);
  if (RAND_bytes(key.data(), 32) != 1) return EFI_DEVICE_ERROR;
  // The number advances only once a key exists, so failed creates leave no gaps, and destroying a
  // key does not free its identifier.
  identifier = std::to_string(next_++);
  keys.emplace_back(identifier, key);
  return EFI_SUCCESS;
}

EFI_STATUS MemoryKmsBackend::Get(const std::string &identifier, std::vector<UINT8> &key) {
  ++gets;
  if (!reachable_ || Fail(failGets)) return EFI_DEVICE_ERROR;
  for (const auto &[id, value] : keys)
    if (id == identifier) {
      key = value;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

EFI_STATUS MemoryKmsBackend::Destroy(const std::string &identifier) {
  ++destroys;
  if (!reachable_ || Fail(failDestroys)) return EFI_DEVICE_ERROR;
  for (auto it = keys.begin(); it != keys.end(); ++it)
    if (it->first == identifier) {
      keys.erase(it);
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

}  // namespace host
