// SecureBootOobKeysDxe: the BMC side replaces the Secure Boot keys (PK, KEK, db, dbx, dbt, dbr)
// out of band, as VEQ_FILES uploads through the driver's instance of the out-of-band variable hook
// or through HvxSecureKeyOobProtocol. Each key is written while SystemAccess is 0 (administrator
// access, set through the variable services' private interface); the variable services still
// decide whether they take it.
//
// A replacement never loses the key it replaces: the payload is checked against the list rules
// before anything is touched, and when the write of the new key is refused after the old one was
// deleted, the old one is written back. Both ways in are withdrawn once the boot is ready to start
// an operating system (EFI_ACCESS_DENIED after).
#pragma once

#include "uefi/device_path.h"
#include "uefi/oob_files.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/hii_config.h"
#include "uefi/protocol/oob_update.h"
#include "uefi/protocol/secure_key_oob.h"
#include "uefi/protocol/system_access.h"
#include "uefi/system_table.h"
#include "uefi/variable.h"

namespace security::oob {

inline constexpr UINTN kKeyCount = 6;
// Key table indexes.
inline constexpr UINTN kKeyDbx = 0, kKeyDbt = 1, kKeyDbr = 2, kKeyDb = 3, kKeyKek = 4, kKeyPk = 5;
struct KeyName {
  const CHAR16 *name;
  const EFI_GUID *guid;
};
extern const KeyName kKeyNames[kKeyCount];

inline constexpr UINT32 kKeyAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                                         EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;  // 0x27
inline constexpr UINTN kAuthHeaderSize = 40;
inline constexpr UINTN kRawListPrefix = kAuthHeaderSize + 28 + 16;  // header, list header, owner: 84

// The table index of a VEQ_FILES file id (4-9), or kKeyCount for another id.
UINTN KeyIndexOfFileId(UINT8 fileId);
// The table index of an EnrollOobKey type, or kKeyCount for a type it does not take.
UINTN KeyIndexOfType(UINT8 type);

enum class KeyPayloadForm { SignatureListChain, Authenticated, RawKey };
// What a key buffer is: a chain of signature lists that passes the variable services' check, an
// authenticated payload (at least the 40-byte descriptor, not starting with an X.509 or SHA-256
// type GUID, certificate type 0x0EF1 at 22 and PKCS#7 at 24), or a raw key.
KeyPayloadForm ClassifyKeyPayload(const UINT8 *key, UINTN size);

// The signature type of a raw key by its length; false for a length that has none.
bool SignatureTypeByLength(UINTN length, EFI_GUID &type);
// The written buffer for a raw key: a time-based descriptor, one list of one signature of the
// length's type owned by kHvxOobKeyOwnerGuid, then the key (payload of size + 84 bytes, zeroed
// first). EFI_INVALID_PARAMETER for a length without a type or too long for a list.
EFI_STATUS BuildSignatureListByLength(const UINT8 *key, UINTN size, UINT8 *payload, UINTN payloadSize);

// What the variable services would refuse anyway, checked before anything is deleted: an
// authenticated payload whose descriptor does not fit, a list part that breaks the list rules,
// a PK of other than one list.
EFI_STATUS CheckKeyPayload(UINTN index, const UINT8 *payload, UINTN size);

// Replaces the key `index` with the payload: checked first, then the old key deleted, the payload
// written (attributes 0x27; EFI_NOT_FOUND counts as written), and the old key written back when
// the write is refused. The key write's error is returned before the restore's.
EFI_STATUS ReplaceKeyVariable(UINTN index, const UINT8 *payload, UINTN size);
// A key deleted for a replacement that a power cut stopped is written back from the copy kept
// before the delete (at the start of the services; nothing when no copy is pending). The write
// back and the copy's delete run under administrator access; without the private interface
// nothing is done and the copy stays for a later start.
void RecoverPendingKey();

// One key under administrator access: SystemAccess read (created as 1 when missing), written 0,
// the payload built by its form and the key replaced, SystemAccess written back to 1 whatever
// happened. The key's error first, then SystemAccess's.
EFI_STATUS EnrollSecureBootKey(UINTN index, const UINT8 *key, UINTN size);

// The driver's hook member: acts on VEQ_FILES only, enrolls records 4-9 in order; never changes
// Data. EFI_SUCCESS, whatever the keys' writes did; EFI_ACCESS_DENIED for VEQ_FILES once the boot
// is ready to start an operating system.
EFI_STATUS EFIAPI OobKeyFileHandler(HvxOobUpdatePlatformVariable *This, CHAR16 *VariableName, EFI_GUID *VendorGuid, void *Data, UINTN DataSize);
EFI_STATUS EFIAPI EnrollOobKey(UINT8 Type, void *Data, UINTN Size);

EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request, const CHAR16 **Progress, CHAR16 **Results);
EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration, const CHAR16 **Progress);
EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action, UINT16 QuestionId, UINT8 Type,
                           EFI_IFR_TYPE_VALUE *Value, EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// The form's package list (forms, English strings, keyword strings); a new pool buffer or NULL.
EFI_HII_PACKAGE_LIST_HEADER *BuildOobFormPackageList();

EFI_STATUS SecureBootOobEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
void InitOobKeyServices();
void EFIAPI RemoveOobForm(EFI_EVENT Event, void *Context);

#pragma pack(push, 1)
struct OobFormDevicePath {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)

struct OobKeyState {
  QelSystemAccess *systemAccess = nullptr;  // located at entry, before it is withdrawn
  EFI_EVENT signatureNotify = nullptr;
  EFI_EVENT readyNotify = nullptr;         // HvxOobDataReady
  EFI_EVENT readyToBootEvent = nullptr;
  bool servicesStarted = false;
  bool withdrawn = false;  // the boot is ready to start an operating system
  EFI_HANDLE hookHandle = nullptr;
  HvxOobUpdatePlatformVariable hook{};
  HvxSecureKeyOobProtocol keyProtocol{};
  EFI_HANDLE driverHandle = nullptr;
  OobFormDevicePath devicePath{};
  EFI_HII_CONFIG_ACCESS_PROTOCOL configAccess{};
  EFI_HII_HANDLE hiiHandle = nullptr;
  UINT8 config[kHvxSecureBootOobCfgSize] = {};
};
OobKeyState &State();
void ResetState();

}  // namespace security::oob
