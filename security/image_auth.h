// ImageAuthDxe: the security architectural protocols the DXE core asks about every image it loads
// and every controller it connects, the handler table behind them, the trusted firmware volumes,
// and the Secure Boot verification of images by origin against db, dbx and dbt.
//
// Everything the driver keeps lives in one ImageAuth state; tests build the parts on a fresh
// platform and throw the state away with ResetState().
#pragma once

#include <span>

#include "security/handler_table.h"
#include "security/pe_image.h"
#include "security/rom_layout.h"
#include "uefi/board_variables.h"
#include "uefi/image_execution_info.h"
#include "uefi/protocol/bds.h"
#include "uefi/protocol/digital_signature.h"
#include "uefi/protocol/security.h"
#include "uefi/protocol/tcg.h"
#include "uefi/system_table.h"

namespace security {

// ---- Where an image comes from, and what is done about it ---------------------------------

enum ImageOrigin : UINT8 {
  kOriginOther = 0,
  kOriginFirmwareVolume = 1,  // a trusted firmware volume
  kOriginOptionRom = 2,
  kOriginRemovableMedia = 3,
  kOriginFixedMedia = 4,
};

enum ImagePolicy : UINT8 {
  kPolicyAlwaysExecute = 0,
  kPolicyNeverExecute = 1,
  kPolicyQueryUser = 2,  // not supported
  kPolicyDenyViolation = 3,  // verify, refuse with EFI_SECURITY_VIOLATION
  kPolicyDenyAccess = 4,     // verify, refuse with EFI_ACCESS_DENIED
  kPolicyDefer = 5,          // not supported
};

// The bytes of `SecureBootSetup` the driver reads.
inline constexpr UINTN kSetupLearnByte = 1;
inline constexpr UINTN kSetupOptionRomPolicy = 4;
inline constexpr UINTN kSetupRemovablePolicy = 5;
inline constexpr UINTN kSetupFixedPolicy = 6;


// ---- The driver's state --------------------------------------------------------------------

// One image held back until the end of DXE: a pool copy of its path, whether a boot option
// loaded it, and whether it has been loaded since the end of DXE.
struct DeferredImageEntry {
  EFI_DEVICE_PATH_PROTOCOL *Path;
  UINTN PathSize;
  UINT8 BootPolicy;
  UINT8 Loaded;
};

// The images held back, in the order they first came.
struct DeferredImageTable {
  DeferredImageEntry *entries = nullptr;  // boot-services pool, grown one entry at a time
  UINTN count = 0;
  // Path copies of entries taken out of the table: GetImageInfo handed them out, so they stay
  // until boot services end.
  EFI_DEVICE_PATH_PROTOCOL **retired = nullptr;
  UINTN retiredCount = 0;
};

struct ImageAuth {
  SecurityHandlerTable handlers;
  // Set when the verification handler could not be registered: images it would have judged are
  // refused instead of running unchecked.
  bool verificationMissing = false;

  // The ROM layout's areas, side by side.
  RomArea *romAreas = nullptr;
  UINTN romAreaCount = 0;

  // Firmware volumes found trusted; the list grows by ten and is frozen at ready to boot.
  EFI_HANDLE *trustedVolumes = nullptr;
  UINTN trustedCount = 0;
  UINTN trustedCapacity = 0;
  EFI_EVENT volumeEvent = nullptr;
  void *volumeRegistration = nullptr;
  EFI_EVENT readyToBootEvent = nullptr;

  EFI_EVENT connectDriversEvent = nullptr;
  void *connectDriversRegistration = nullptr;
  EFI_EVENT endOfDxeEvent = nullptr;
  EFI_EVENT readyToLockEvent = nullptr;
  void *readyToLockRegistration = nullptr;
  bool endOfDxe = false;

  DeferredImageTable deferredImages;
  // An image from outside the platform firmware was admitted after the end of DXE (before the SMM
  // lock this stops the platform); the candidate becomes the flag only once the handlers admit it.
  bool lateImage = false;
  bool lateImageCandidate = false;
  // The check ran at the SMM lock; images after it are not watched.
  bool readyToLockChecked = false;

  // Captured once at the boot manager's connect-drivers signal.
  bool policyReady = false;
  UINT8 secureBootSetup[kSecureBootSetupSize] = {0x00, 0x01, 0x00, 0x01, 0x04, 0x04, 0x04};
  UINT8 secureBootFlag = 1;
  const QelDigitalSignature *signatureService = nullptr;

  ImageHashContext hash;
  // The db entry that allowed the image being verified.
  bool dbMatchRemembered = false;
  DbMatchRecord dbMatch = {};
  DbMatchRecord *dbMatchTable = nullptr;

  // The execution information table this driver installed last, and its size in bytes.
  EFI_IMAGE_EXECUTION_INFO_TABLE *executionInfo = nullptr;
  UINTN executionInfoSize = 0;

  QelBdsConnectPolicy *connectPolicy = nullptr;
  // The platform's TCG service and whether partition tables are measured, looked up once.
  EfiTcgPlatform *tcgPlatform = nullptr;
  bool measureGpt = false;

  EFI_SECURITY_ARCH_PROTOCOL security = {};
  EFI_SECURITY2_ARCH_PROTOCOL security2 = {};
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL deferredImageLoad = {};
  EFI_HANDLE securityHandle = nullptr;
  EFI_HANDLE deferredHandle = nullptr;
};

// One per image.
ImageAuth &State();
// Frees what the state owns (the tables installed as configuration tables stay) and starts again.
void ResetState();

// ---- Start-up ------------------------------------------------------------------------------

// The whole start of ImageAuthDxe, in order: ROM layout, trusted-volume tracking, the connect-policy
// handler, the connect-drivers notification, the measurement handler, the protocols and the
// end-of-DXE and ready-to-lock notifications. EFI_SUCCESS whatever the installations report.
EFI_STATUS ImageAuthEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);

// The security architectural protocols' members.
EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL *File);
EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *File, void *FileBuffer,
                                     UINTN FileSize, BOOLEAN BootPolicy);
EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This, UINTN ImageIndex, EFI_DEVICE_PATH_PROTOCOL **ImageDevicePath,
                               void **Image, UINTN *ImageSize, BOOLEAN *BootPolicy);
// Installs the two security protocols on one handle and the deferred-image protocol on another.
EFI_STATUS InstallSecurityProtocols();

// The table of this driver.
EFI_STATUS RegisterSecurity2Handler(SecurityHandler handler, UINT32 operations);
EFI_STATUS ExecuteSecurity2Handlers(UINT32 operation, UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *file, void *fileBuffer,
                                    UINTN fileSize, BOOLEAN bootPolicy);

// Hooks of the deferral, connect-policy and measurement work that shares the table.
// Before the end of DXE an image from outside the platform firmware is listed (once) and refused
// with EFI_ACCESS_DENIED; after it, it passes and counts as a late image once admitted.
EFI_STATUS DeferNonFirmwareImage(const EFI_DEVICE_PATH_PROTOCOL *file, BOOLEAN bootPolicy);
// Frees the table's entries and path copies (tests; the driver keeps its table for the boot).
void FreeDeferredImages(DeferredImageTable &table);
// The end-of-DXE notification and the check when SMM is about to lock: a late image halts.
void EFIAPI OnEndOfDxe(EFI_EVENT event, void *context);
void EFIAPI OnReadyToLock(EFI_EVENT event, void *context);
EFI_STATUS ConnectPolicyHandler(UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *file, void *fileBuffer, UINTN fileSize,
                                BOOLEAN bootPolicy);
EFI_STATUS MeasureImageHandler(UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *file, void *fileBuffer, UINTN fileSize,
                               BOOLEAN bootPolicy);

// ---- Trusted firmware volumes --------------------------------------------------------------

// Reads the ROM layout into the state (a missing or malformed layout leaves it empty).
EFI_STATUS LoadRomAreas(EFI_HANDLE imageHandle);
// Whether an FV2 handle is a trusted volume: the list, then its device path against the ROM
// areas, then its parent volume, then the volume a HOB says it was extracted from.
bool IsTrustedFirmwareVolume(EFI_HANDLE volume);
// Adds every trusted volume installed so far and watches for new ones until ready to boot.
EFI_STATUS StartTrustedVolumeTracking();
bool InTrustedList(EFI_HANDLE volume);

// ---- Secure Boot verification --------------------------------------------------------------

ImageOrigin ClassifyImageOrigin(const EFI_DEVICE_PATH_PROTOCOL *file);
// Reads the setup choices and the Secure Boot flag, finds the signature service and registers
// VerifyImageHandler. Runs once, at the boot manager's connect-drivers signal.
EFI_STATUS InitSecureBootPolicy();
EFI_STATUS VerifyImageHandler(UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *file, void *fileBuffer, UINTN fileSize,
                              BOOLEAN bootPolicy);
// In place of verification when its handler could not be registered: images it would have
// checked are refused (recorded as policy refusals), the others pass.
EFI_STATUS CheckUnverifiedImage(const EFI_DEVICE_PATH_PROTOCOL *file);

// The database checks, against the image hash context of the state. A signature is looked up
// with the ProcessPkcs7 operation of its database: kPkcs7Verify for db (the signer's chain),
// kPkcs7AnyCertificateOrContent for dbx (any certificate of the signature), kPkcs7VerifyTimestamp
// for dbt (the timestamp's chain).
// Whether the signature matches an entry of the database; for db the matching entry is remembered
// in the state, for dbt `timestamp` receives the time the signature was stamped.
bool FindCertInSignatureDb(std::span<const UINT8> pkcs7, const CHAR16 *database, UINT8 operation, UINT64 *timestamp = nullptr);
bool FindHashInSignatureDb(const CHAR16 *database);
// False only when the database is missing, or readable and well formed with no list of that
// hash's type: a hash it cannot hold need not be computed for it.
bool DatabaseMayHoldHash(const CHAR16 *database, UINT8 algorithm);

// One entry at the end of the image execution information table (nothing without a device
// path, nor when the same name and signature are already listed).
void AddImageExecutionInfo(EFI_IMAGE_EXECUTION_ACTION action, const CHAR16 *name, const EFI_DEVICE_PATH_PROTOCOL *file,
                           const void *signatureList, UINTN signatureListSize);
// Writes the remembered db entry into the DbMatchRecord table (creating it) and forgets it.
void PublishDbMatch();

// The device path as text for the table's names, in a pool buffer (null when there is no memory).
CHAR16 *DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *path);

}  // namespace security
