// The Secure Boot side of the variable services: the variables it publishes and guards, the mode
// state both drivers keep (the front end before SMM takes over, the SMM instance afterwards) and
// the services it needs from the driver around it. One SecureBootState per driver; tests build
// their own.
#pragma once

#include "uefi/base.h"
#include "uefi/board_variables.h"
#include "uefi/protocol/digital_signature.h"
#include "uefi/protocol/system_access.h"
#include "uefi/smm.h"
#include "uefi/system_table.h"
#include "uefi/variable.h"
#include "variables/store_engine.h"

namespace variables {

// ---- Variables -------------------------------------------------------------------------------

inline constexpr CHAR16 kDeploymentModeNvName[] = u"DeploymentModeNv";
inline constexpr CHAR16 kVendorKeysNvName[] = u"VendorKeysNv";
inline constexpr CHAR16 kAuthVarPreBootPhaseName[] = u"AuthVarPreBootPhase";
inline constexpr CHAR16 kSecureBootSetupName[] = u"SecureBootSetup";
inline constexpr CHAR16 kSystemAccessName[] = u"SystemAccess";
// Never stored: the front end hands SMM the key of its private SystemAccess interface under this
// name, before the SMM lock.
inline constexpr CHAR16 kSystemAccessKeyName[] = u"SystemAccessKey";
inline constexpr CHAR16 kSetupModeName[] = u"SetupMode";
inline constexpr CHAR16 kAuditModeName[] = u"AuditMode";
inline constexpr CHAR16 kDeployedModeName[] = u"DeployedMode";
inline constexpr CHAR16 kSecureBootName[] = u"SecureBoot";
inline constexpr CHAR16 kSignatureSupportName[] = u"SignatureSupport";
inline constexpr CHAR16 kVendorKeysName[] = u"VendorKeys";
inline constexpr CHAR16 kPkName[] = u"PK";
inline constexpr CHAR16 kKekName[] = u"KEK";
inline constexpr CHAR16 kDbrName[] = u"dbr";

inline constexpr UINT32 kAttrNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 kAttrBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 kAttrNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 kAttrBsOnly = EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 kAttrAuthBits = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
inline constexpr UINT32 kAttrCountBased = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
inline constexpr UINT32 kAttrTimeBased = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
inline constexpr UINT32 kAttrAppendWrite = EFI_VARIABLE_APPEND_WRITE;

// ---- Modes -----------------------------------------------------------------------------------

inline constexpr UINT8 kModeUser = 0;
inline constexpr UINT8 kModeSetup = 1;
inline constexpr UINT8 kModeAudit = 2;
inline constexpr UINT8 kModeDeployed = 3;
inline constexpr UINT8 kNoPendingMode = 4;

enum class ModeWrite : UINT8 { No, Yes, WithPhysicalPresence };

// What each mode publishes and lets a caller write.
struct ModeRow {
  UINT8 auditMode;
  ModeWrite auditModeWritable;
  UINT8 deployedMode;
  ModeWrite deployedModeWritable;
  UINT8 setupMode;
};
inline constexpr ModeRow kModeTable[4] = {
    /* User     */ {0, ModeWrite::Yes, 0, ModeWrite::Yes, 0},
    /* Setup    */ {0, ModeWrite::Yes, 0, ModeWrite::No, 1},
    /* Audit    */ {1, ModeWrite::No, 0, ModeWrite::No, 1},
    /* Deployed */ {0, ModeWrite::No, 1, ModeWrite::WithPhysicalPresence, 0},
};

// AuthVarPreBootPhase values: 1 from start, 2 once drivers are being connected, 0 from ready to
// boot on. Physical presence is only possible while it is not 0.
inline constexpr UINT8 kPhaseStart = 1;
inline constexpr UINT8 kPhaseConnect = 2;
inline constexpr UINT8 kPhaseBoot = 0;

// ---- The private SystemAccess interface (QelSystemAccess) ------------------------------------

inline constexpr UINTN kSystemAccessKeySize = 16;
// A SystemAccess write through the private interface: the value followed by the key.
struct SystemAccessKeyedWrite {
  UINT8 value;
  UINT8 key[kSystemAccessKeySize];
};
static_assert(sizeof(SystemAccessKeyedWrite) == 17);

// ---- State -----------------------------------------------------------------------------------

using SetVariableFunction = EFI_STATUS(EFIAPI *)(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                                 UINTN dataSize, const void *data);
using GetTimeFunction = EFI_STATUS(EFIAPI *)(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities);
using ConvertPointerFunction = EFI_STATUS(EFIAPI *)(UINTN debugDisposition, void **address);

inline constexpr UINTN kAuthPayloadBufferSize = 0x10000;

struct SecureBootState {
  NvramEngine *engine = nullptr;
  bool smm = false;

  // The signature service: QelDigitalSignature in the front end (its members copied here, so the
  // copy can follow the virtual-address change), QelSmmDigitalSignature in SMM.
  const QelDigitalSignature *signature = nullptr;
  QelDigitalSignature signatureCopy{};

  UINT8 mode = kModeSetup;
  UINT8 pendingMode = kNoPendingMode;
  UINT8 phase = kPhaseStart;
  UINT8 setup[kSecureBootSetupSize] = {0x00, 0x01, 0x00, 0x01, 0x04, 0x04, 0x04};
  UINT8 vendorKeys = 1;

  // SystemAccess: SetVariable may change it until the end of DXE; afterwards only a write that
  // carries the key. The key is the front end's, handed to SMM before the SMM lock.
  bool endOfDxe = false;
  bool keyBindingClosed = false;
  bool accessKeyBound = false;
  UINT8 accessKey[kSystemAccessKeySize] = {};
  QelSystemAccess accessInterface{};
  EFI_HANDLE accessHandle = nullptr;

  // Services of the driver: the clock for the firmware's own descriptors, and the driver's
  // complete SetVariable path for the phase updates.
  GetTimeFunction getTime = nullptr;
  SetVariableFunction setVariable = nullptr;
  EFI_BOOT_SERVICES *bootServices = nullptr;
  ConvertPointerFunction convertPointer = nullptr;
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;

  // What the start-up registered, so a driver that fails its start leaves nothing behind.
  static constexpr UINTN kMaxEvents = 5;
  EFI_EVENT events[kMaxEvents] = {};
  static constexpr UINTN kMaxSmmNotifications = 4;
  struct SmmNotification {
    const EFI_GUID *protocol;
    void *registration;
  } smmNotifications[kMaxSmmNotifications] = {};

  // The front end's crypto heap after the virtual-address change: rebuilt at its next use.
  void *heapBlock = nullptr;
  UINTN heapSize = 0;
  bool heapRebuildPending = false;

  // A payload an append merges lives here while the engine writes it: a pool buffer of
  // kAuthPayloadBufferSize bytes taken at the start (run-time pool, SMRAM in SMM).
  UINT8 *mergeBuffer = nullptr;
  UINTN mergeBufferSize = 0;
  bool mergeBufferFromPool = false;  // taken by the start-up, given back by SecureBootStop
};

}  // namespace variables
