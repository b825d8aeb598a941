// The authenticated-variable step of every write: time-based writes (an
// EFI_VARIABLE_AUTHENTICATION_2 descriptor with a PKCS#7 signature) checked against PK, KEK or
// dbr, or against the signer that owns a private variable, and updates of existing count-based
// variables (EFI_VARIABLE_AUTHENTICATION with an RSA-2048/SHA-256 signature). Verification goes
// through the signature service the state holds.
#pragma once

#include "variables/secure_boot_state.h"

namespace variables {

enum class KeyClass : UINT8 {
  Pk = 0,
  Kek = 1,
  SecurityDatabase = 2,  // any name under EFI_IMAGE_SECURITY_DATABASE_GUID
  OsRecovery = 3,        // "OsRecoveryOrder" (EFI global), "OsRecovery####" (any vendor)
  Private = 4,           // every other time-based variable, owned by its first signer
};

KeyClass KeyClassOf(const CHAR16 *name, const EFI_GUID &guid);

// The step SetVariableCore runs: may strip the descriptor from data and size, replace the data
// with the merged lists of an append, and set the authentication fields of the new record.
// EFI_ALREADY_STARTED ends the write as a success without writing anything.
EFI_STATUS VerifyAuthenticatedWrite(SecureBootState &state, NvarAuthRequest &request);
EFI_STATUS VerifyTimeBasedAuth(SecureBootState &state, NvarAuthRequest &request);
EFI_STATUS VerifyCountBasedAuth(SecureBootState &state, NvarAuthRequest &request, UINT32 existingBits);

inline constexpr UINTN kCountBasedDescriptorSize = 560;  // EFI_VARIABLE_AUTHENTICATION + RSA-2048/SHA-256 block

}  // namespace variables
