// The memory-overwrite filter over sequences of writes, against a model of what it must allow:
// a request passes only while unlocked and only as 0x00, 0x01 or 0x11; a lock without key never
// opens again; a key lock opens only for exactly its key and only on the first try; no key stays
// in the filter after a try.
//
// Input: steps of {u8 what (bit 0: the lock, else the request; bit 1: another vendor), u8
// attributes, u8 size (at most 12), size bytes}.
#include <cstdint>
#include <cstring>

#include "uefi/variable.h"
#include "variables/mor_lock.h"

namespace {

using namespace variables;

struct Model {
  enum { Unlocked, NoKey, Key } lock = Unlocked;
  UINT8 key[kMorKeySize] = {};
};

UINT8 gLockValue = 0xFF;  // what the filter wrote for the lock itself

EFI_STATUS Write(void *, const CHAR16 *name, const EFI_GUID *, UINT32, UINTN size, const void *data) {
  if (std::memcmp(name, kMemoryOverwriteRequestControlLockName, sizeof kMemoryOverwriteRequestControlLockName) == 0 && size == 1)
    gLockValue = *static_cast<const UINT8 *>(data);
  return EFI_SUCCESS;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  MorLockState state;
  state.filterOn = true;
  Model model;
  size_t at = 0;
  while (at + 3 <= size) {
    const UINT8 what = data[at], attributes = data[at + 1];
    const UINTN length = data[at + 2] % 13;
    at += 3;
    if (at + length > size) break;
    const UINT8 *bytes = data + at;
    at += length;
    const bool lock = (what & 1) != 0, other = (what & 2) != 0;
    const CHAR16 *name = lock ? kMemoryOverwriteRequestControlLockName : kMemoryOverwriteRequestControlName;
    const EFI_GUID *guid = lock != other ? &kMemoryOverwriteRequestControlLockGuid : &kMemoryOverwriteControlDataGuid;
    gLockValue = 0xFF;
    const EFI_STATUS status = MorLockFilter(state, name, guid, attributes, length, length ? bytes : nullptr, Write, nullptr);
    if (other) {
      Check(status == EFI_UNSUPPORTED);
      continue;
    }
    const bool shaped = attributes == 0x07 && length != 0;
    if (!lock) {
      const bool allowed = shaped && length == 1 && (bytes[0] == 0x00 || bytes[0] == 0x01 || bytes[0] == 0x11);
      if (status == EFI_UNSUPPORTED) Check(allowed && model.lock == Model::Unlocked);
      if (allowed && model.lock != Model::Unlocked) Check(status == EFI_ACCESS_DENIED);
      continue;
    }
    switch (model.lock) {
      case Model::Unlocked:
        if (shaped && length == 1 && bytes[0] == 1) {
          Check(status == EFI_UNSUPPORTED);
          model.lock = Model::NoKey;
        } else if (shaped && length == kMorKeySize) {
          Check(status == EFI_SUCCESS && gLockValue == kMorLockWithKey);
          std::memcpy(model.key, bytes, kMorKeySize);
          UINT8 any = 0;
          for (UINT8 b : model.key) any |= b;
          model.lock = any ? Model::Key : Model::NoKey;
        } else {
          Check(status != EFI_SUCCESS);
        }
        break;
      case Model::NoKey:
        Check(status != EFI_SUCCESS && status != EFI_UNSUPPORTED);
        break;
      case Model::Key:
        if (shaped && length == kMorKeySize) {
          // Any try uses the key up.
          if (std::memcmp(bytes, model.key, kMorKeySize) == 0) {
            Check(status == EFI_SUCCESS && gLockValue == kMorLockUnlocked);
            model.lock = Model::Unlocked;
          } else {
            Check(status == EFI_ACCESS_DENIED);
            model.lock = Model::NoKey;
          }
          for (UINT8 b : state.key) Check(b == 0);
        } else {
          Check(status != EFI_SUCCESS && status != EFI_UNSUPPORTED);
        }
        break;
    }
    Check(state.locked == (model.lock != Model::Unlocked));
  }
  return 0;
}
