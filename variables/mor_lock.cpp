/*
 * Judges a variable write before it reaches the store: it is refused, carried out here in changed
 * form, or passed on with EFI_UNSUPPORTED. MorLockFilter picks the rule by GUID and name.
 * LockFilter moves MorLockState between locked and unlocked, and the rule for the request variable
 * only reads that state.
 */
#include "variables/mor_lock.h"

#include "lib/base_lib.h"
#include "uefi/variable.h"

namespace variables {

namespace {

constexpr UINT32 kMorAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT8 kMorClearMemory = 0x01, kMorDisableAutoDetect = 0x10;

// Stops at the first difference or at a shared terminator, so a name that is only a prefix of the
// other does not match.
bool SameName(const CHAR16 *a, const CHAR16 *b) {
  for (UINTN i = 0;; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
}

// Writes through a pointer the compiler may not drop, so no key stays behind in SMRAM.
void Wipe(UINT8 *bytes, UINTN size) {
  volatile UINT8 *p = bytes;
  for (UINTN i = 0; i < size; ++i) p[i] = 0;
}

// The same for any two keys of kMorKeySize bytes, whatever they hold.
bool KeysEqual(const UINT8 *a, const UINT8 *b) {
  UINT8 difference = 0;
  for (UINTN i = 0; i < kMorKeySize; ++i) difference |= UINT8(a[i] ^ b[i]);
  return difference == 0;
}

bool KeyPresent(const UINT8 *key) {
  UINT8 any = 0;
  for (UINTN i = 0; i < kMorKeySize; ++i) any |= key[i];
  return any != 0;
}

EFI_STATUS WriteLock(const MorLockState &, MorLockWrite write, void *context, UINT8 value) {
  return write(context, kMemoryOverwriteRequestControlLockName, &kMemoryOverwriteRequestControlLockGuid, kMorAttributes, sizeof value, &value);
}

EFI_STATUS LockFilter(MorLockState &state, UINT32 attributes, UINTN dataSize, const void *data, MorLockWrite write, void *context) {
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  // Zero attributes or zero size would delete the lock variable, which is refused whether it is
  // locked or not.
  if (attributes == 0 || dataSize == 0 || data == nullptr) return EFI_WRITE_PROTECTED;
  if (attributes != kMorAttributes || (dataSize != 1 && dataSize != kMorKeySize)) return EFI_INVALID_PARAMETER;
  const auto *bytes = static_cast<const UINT8 *>(data);
  if (state.locked) {
    // A lock set without a key, or one whose key an earlier attempt used up, ends here, as does a
    // one-byte write while locked.
    if (dataSize != kMorKeySize || !KeyPresent(state.key)) return EFI_ACCESS_DENIED;
    UINT8 stored[kMorKeySize];
    CopyMem(stored, state.key, sizeof stored);
    Wipe(state.key, sizeof state.key);
    UINT8 given[kMorKeySize];
    CopyMem(given, bytes, sizeof given);
    const bool match = KeysEqual(stored, given);
    Wipe(stored, sizeof stored);
    Wipe(given, sizeof given);
    if (!match) return EFI_ACCESS_DENIED;
    // Unlocked only once the variable says so; should the write fail, the lock (now without a
    // key) stays until reset, as the variable still reads.
    const EFI_STATUS status = WriteLock(state, write, context, kMorLockUnlocked);
    if (!EFI_ERROR(status)) state.locked = false;
    return status;
  }
  if (dataSize == 1) {
    if (bytes[0] == kMorLockUnlocked) return EFI_UNSUPPORTED;
    // A caller cannot write 2 itself: that value is stored only by the keyed path below, together
    // with a key.
    if (bytes[0] != kMorLockNoKey) return EFI_INVALID_PARAMETER;
    state.locked = true;
    return EFI_UNSUPPORTED;
  }
  // The key stays in the state and the variable receives only the one-byte value 2, so reading the
  // variable does not reveal the key.
  CopyMem(state.key, bytes, kMorKeySize);
  state.locked = true;
  return WriteLock(state, write, context, kMorLockWithKey);
}

}  // namespace

EFI_STATUS MorLockFilter(MorLockState &state, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data,
                         MorLockWrite write, void *context) {
  if (!state.filterOn || name == nullptr || guid == nullptr) return EFI_UNSUPPORTED;
  if (*guid == kMemoryOverwriteRequestControlLockGuid && SameName(name, kMemoryOverwriteRequestControlLockName))
    return LockFilter(state, attributes, dataSize, data, write, context);
  if (*guid == kMemoryOverwriteControlDataGuid && SameName(name, kMemoryOverwriteRequestControlName)) {
    if (attributes != kMorAttributes || dataSize != 1 || data == nullptr) return EFI_INVALID_PARAMETER;
    const UINT8 value = *static_cast<const UINT8 *>(data);
    // The mask lets through 0x00, 0x01, 0x10 and 0x11, and the second test drops 0x10 alone; 0x02
    // fails the mask.
    if ((value & ~(kMorClearMemory | kMorDisableAutoDetect)) != 0 || value == kMorDisableAutoDetect) return EFI_INVALID_PARAMETER;
    // Checked after the value, so a malformed request gets EFI_INVALID_PARAMETER even while
    // locked.
    if (state.locked) return EFI_ACCESS_DENIED;
    return EFI_UNSUPPORTED;
  }
  return EFI_UNSUPPORTED;
}

}  // namespace variables
