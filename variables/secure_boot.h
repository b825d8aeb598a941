// The Secure Boot modes and the write rules of the variables that carry them, as both variable
// drivers run them: the start-up of each driver, the mode transitions, physical presence, the
// pre-hooks that run in front of SetVariableCore, and the notifications the drivers pass on.
#pragma once

#include "uefi/smm.h"
#include "variables/auth_verify.h"
#include "variables/secure_boot_state.h"

namespace variables {

// ---- Start-up --------------------------------------------------------------------------------

struct SecureBootFrontEndInit {
  NvramEngine *engine;
  EFI_BOOT_SERVICES *bootServices;  // events, notifications, the signature service, the interface
  GetTimeFunction getTime;          // may be null: the fixed past time is used
  SetVariableFunction setVariable;  // the front end's SetVariable (the phase updates)
  const UINT8 *accessKey;           // kSystemAccessKeySize bytes of the boot's SystemAccess key
  ConvertPointerFunction convertPointer;  // the virtual-address change (null: none expected)
};

// The front end's start: the mode from DeploymentModeNv and PK, the mode variables, the phase,
// SecureBoot, SignatureSupport, VendorKeys, and the notifications (signature service,
// QelBdsConnectDrivers, ready to boot, end of DXE, the virtual-address change). The private
// SystemAccess interface is installed. The writes stop at the first failure, whose status is
// returned; the notifications are registered whatever happened to the writes.
EFI_STATUS SecureBootModeInit(SecureBootState &state, const SecureBootFrontEndInit &init);

struct SecureBootSmmInit {
  NvramEngine *engine;
  EFI_SMM_SYSTEM_TABLE2 *smst;
  SetVariableFunction setVariable;  // the SMM SetVariable pipeline (the phase update)
};

// The SMM instance's start: mode, VendorKeysNv and SecureBootSetup from the store; when
// VendorKeysNv could be read, QelSmmDigitalSignature (or a notification for it) and the SMM
// notifications (ready to boot, end of DXE, ready to lock). One SMM state per image.
EFI_STATUS SecureBootSmmModeInit(SecureBootState &state, const SecureBootSmmInit &init);

// Undoes what a start-up registered and installed (its notifications, the private interface);
// for a driver whose start fails after the Secure Boot start.
void SecureBootStop(SecureBootState &state);

// ---- Modes -----------------------------------------------------------------------------------

EFI_STATUS SecureBootModeTransition(SecureBootState &state, UINT8 target);
bool IsPhysicalPresenceAsserted(SecureBootState &state);
// SystemAccess exists with attributes exactly 0x02 and the 1-byte value 0.
bool CheckSystemAccessHook(SecureBootState &state);
// SecureBootSetup exists with attributes exactly 0x02 and byte 1 = 1.
bool CheckSecureBootSetupHook(SecureBootState &state);

// The 40-byte descriptor of a write the firmware makes itself, stamped with the state's clock.
void CreateTimeBasedAuthHeader(const SecureBootState &state, UINT8 (&out)[40]);

// ---- Pre-hooks -------------------------------------------------------------------------------

// Each answers EFI_UNSUPPORTED for "not mine, continue"; any other answer ends the write.
using SecureBootPreHook = EFI_STATUS (*)(SecureBootState &state, const CHAR16 *name, const EFI_GUID *guid,
                                         UINT32 attributes, UINTN dataSize, const void *data);

EFI_STATUS SystemAccessWriteHook(SecureBootState &state, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                 UINTN dataSize, const void *data);
EFI_STATUS SecureBootSetupWriteHook(SecureBootState &state, const CHAR16 *name, const EFI_GUID *guid,
                                    UINT32 attributes, UINTN dataSize, const void *data);
// `HvxOobKeyPending`: the next start writes the copy into a Secure Boot key under administrator
// access, so nobody without that access makes, changes or deletes it (EFI_WRITE_PROTECTED).
EFI_STATUS PendingKeyCopyWriteHook(SecureBootState &state, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                   UINTN dataSize, const void *data);
EFI_STATUS KeyVariableWriteHook(SecureBootState &state, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                UINTN dataSize, const void *data);
EFI_STATUS ModeVariableWriteHook(SecureBootState &state, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                 UINTN dataSize, const void *data);
EFI_STATUS ReadOnlySecureBootVarHook(SecureBootState &state, const CHAR16 *name, const EFI_GUID *guid,
                                     UINT32 attributes, UINTN dataSize, const void *data);
// The last pre-hook: `DmiArray` under the SMBIOS variable GUID is always exactly 1280 bytes, so
// any other size and every delete is EFI_WRITE_PROTECTED.
EFI_STATUS DmiArrayWriteHook(SecureBootState &state, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                             const void *data);

// The pre-hooks in table order (SystemAccess, SecureBootSetup, the out-of-band enrollment's pending
// key copy, the key variables, AuditMode and DeployedMode, the read-only Secure Boot variables, the
// DmiArray size rule), as both drivers run them in front of the engine. EFI_UNSUPPORTED when no hook
// answered (the engine's write comes next), also before the Secure Boot start-up, when nothing is
// guarded yet (the mailbox written and deleted ahead of it).
EFI_STATUS RunSecureBootPreHooks(SecureBootState &state, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                 UINTN dataSize, const void *data);

// ---- Events ----------------------------------------------------------------------------------

void SecureBootOnConnectDrivers(SecureBootState &state);  // phase 2 (front end)
void SecureBootOnReadyToBoot(SecureBootState &state);     // phase 0 (both)
// The end of DXE: SetVariable stops changing SystemAccess; the front end hands its key to SMM
// (smmReady tells whether writes go there) and withdraws the private interface.
void SecureBootOnEndOfDxe(SecureBootState &state, bool smmReady);
// The SMM lock: no key is accepted any more.
void SecureBootOnSmmReadyToLock(SecureBootState &state);
void SecureBootSetSignatureService(SecureBootState &state, const QelDigitalSignature *service);

// The front end's virtual-address change: the signature service's members and the heap block
// are converted; the heap is rebuilt at its next use. The start-up registers it.
void SecureBootVirtualAddressChange(SecureBootState &state, ConvertPointerFunction convert);

// The private interface's write, as the front end performs it.
EFI_STATUS EFIAPI SetSystemAccess(QelSystemAccess *This, UINT32 Attributes, UINT8 Value);

// A per-boot key from whatever varies between boots (the time-stamp counter, the clock, where
// things were loaded); 16 bytes of its SHA-256.
void DeriveSystemAccessKey(const void *entropy, UINTN size, UINT8 (&key)[kSystemAccessKeySize]);

}  // namespace variables
