// HttpsBootCertDxe: the page through which the BMC's out-of-band tool manages the CA certificates
// HTTPS boot trusts. Its form (two questions with keywords) tells the tool it may upload a
// certificate file (upload mark "$HVXFU03$", file id 3) and ask for the uploaded certificates to
// be deleted; the upload and the request arrive through the driver's instance of the out-of-band
// variable hook, as a `VEQ_FILES` write and an `HvxHttpBootOobCfg` write. Certificates go to
// `TlsCaCertificate` through the one list library (netboot/tls_ca_list.h); the board's built-in CA
// (owner 14A19805-...) survives every delete.
//
// What the tool sends is hostile: an upload is enrolled only when it is an X.509 certificate in
// DER, or PEM blocks of them (each becomes its own list in DER, the only form the list type
// holds); an `HvxHttpBootOobCfg` shorter than its 511 bytes is answered EFI_BAD_BUFFER_SIZE and
// changes nothing.
//
// The delete-pending flag lives for the boot: once a delete was asked for, uploads in the same
// boot are not enrolled (an upload delivered before the delete is enrolled and then deleted with
// the rest: an upload and a delete in one delivery leave only the built-in CA).
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/hii_config.h"
#include "uefi/protocol/oob_update.h"
#include "uefi/system_table.h"
#include "uefi/tls_ca.h"

namespace netboot {

// The form's ids.
inline constexpr UINT16 kHttpsBootCertFormId = 0x8000;
inline constexpr UINT16 kHttpsBootCertVarStoreId = 0xEEEF;
inline constexpr UINT16 kHttpsBootCertUploadQuestion = 1;
inline constexpr UINT16 kHttpsBootCertDeleteQuestion = 2;
inline constexpr UINT8 kHttpsBootCertFileId = 3;  // the upload mark's file id

#pragma pack(push, 1)
struct HttpsBootCertDevicePath {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)

// Everything the image keeps between calls.
struct HttpsBootCertState {
  HvxOobUpdatePlatformVariable hook{};
  EFI_HANDLE hookHandle = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL access{};
  EFI_HANDLE driverHandle = nullptr;
  HttpsBootCertDevicePath devicePath{};
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = nullptr;
  EFI_HII_DATABASE_PROTOCOL *database = nullptr;
  EFI_HII_HANDLE hiiHandle = nullptr;
  EFI_EVENT dataReady = nullptr;
  UINT8 storage[kHvxHttpBootOobCfgSize] = {};  // the form's copy of HvxHttpBootOobCfg
  bool deletePending = false;
};
HttpsBootCertState &CertState();
void ResetCertState();

// The image's start: the hook, the form with its configuration access, the zeroed storage and the
// watch that removes the form. Always EFI_SUCCESS.
EFI_STATUS EFIAPI HttpsBootCertEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The form set's package list (forms, English strings, keyword strings); a new pool buffer.
EFI_HII_PACKAGE_LIST_HEADER *BuildHttpsBootCertPackageList();

EFI_STATUS EFIAPI HttpsBootCertExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request, const CHAR16 **Progress, CHAR16 **Results);
EFI_STATUS EFIAPI HttpsBootCertRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration, const CHAR16 **Progress);
EFI_STATUS EFIAPI HttpsBootCertCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action, UINT16 QuestionId, UINT8 Type,
                                        EFI_IFR_TYPE_VALUE *Value, EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// The hook: uploads from `VEQ_FILES` (id 3), delete requests from `HvxHttpBootOobCfg`; every other
// variable is left to the other instances. EFI_SUCCESS, except EFI_BAD_BUFFER_SIZE for an
// `HvxHttpBootOobCfg` shorter than 511 bytes (nothing done).
EFI_STATUS EFIAPI OnOobCertWrite(HvxOobUpdatePlatformVariable *This, CHAR16 *VariableName, EFI_GUID *VendorGuid, void *Data, UINTN DataSize);

// Adds an uploaded certificate file with the all-zero owner: DER as it is, PEM blocks decoded.
// EFI_INVALID_PARAMETER for null or empty, EFI_UNSUPPORTED when the file is not X.509
// certificates (nothing is added then), else the list library's status.
EFI_STATUS EnrollTlsCaCertificate(const void *Certificate, UINTN Size);
// Removes every certificate but the built-in one; EFI_NOT_FOUND when nothing was removed.
EFI_STATUS DeleteTlsCaCertificates();

// The certificates of an upload in DER: the file itself when it is not PEM, else each
// "CERTIFICATE" block decoded, into `out` (at least as large as the file). `ends` receives the end
// offset in `out` of each certificate (at most maxCertificates). EFI_UNSUPPORTED for a PEM file
// whose blocks do not decode, hold something else, or are more than maxCertificates; for a file
// without any certificate. Nothing is checked beyond the encoding here.
EFI_STATUS UploadToDer(std::span<const UINT8> file, std::span<UINT8> out, UINTN *ends, UINTN maxCertificates, UINTN &count);
// Whether the bytes are exactly one X.509 certificate the crypto library parses.
bool IsX509Certificate(std::span<const UINT8> der);

// The HvxOobDataReady notification: closes its event and removes the package list.
void EFIAPI RemoveCertForm(EFI_EVENT Event, void *Context);

}  // namespace netboot
