// What the Secure Boot files share; not an interface for the drivers.
#pragma once

#include <span>

#include "variables/secure_boot_state.h"

namespace variables {

// A variable as the store holds it now. The data points into the store image and is only good
// until the next write.
struct StoredVariable {
  UINT32 attributes = 0;
  std::span<const UINT8> data;
  NvarAuthFields fields;
};

bool FindStored(NvramEngine &engine, const CHAR16 *name, const EFI_GUID &guid, StoredVariable &out);
// Reads a 1-byte variable; false when it is missing or of another size.
bool ReadByteVariable(NvramEngine &engine, const CHAR16 *name, const EFI_GUID &guid, UINT8 &value);

// PK exists and is an authenticated variable.
bool PkPresent(NvramEngine &engine);

// A write of the firmware's own, below the pre-hooks.
EFI_STATUS WriteFirmwareVariable(SecureBootState &state, const CHAR16 *name, const EFI_GUID &guid, UINT32 attributes,
                                 UINTN size, const void *data);
// Publishes a 1-byte mode variable: overwritten in place when it already is a 1-byte volatile
// variable, written with attributes 0x06 otherwise.
EFI_STATUS SetModeVariable(SecureBootState &state, const CHAR16 *name, UINT8 value);

// Re-reads SecureBootSetup into the cache; the cache stays as it was when it cannot be read.
void ReloadSecureBootSetup(SecureBootState &state);

// The front end's crypto heap is rebuilt here on its first use after the address change.
void PrepareCryptoHeap(SecureBootState &state);

bool NameIs(const CHAR16 *name, const CHAR16 *expected);

}  // namespace variables
