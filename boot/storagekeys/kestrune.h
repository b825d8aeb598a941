// The storage-key feature of BootManagerDxe: self-encrypting NVMe drives (Opal family and
// Enterprise SSC, reached with NVMe Security Send and Receive) are locked with a 32-byte drive key
// and unlocked at every boot with the key one of three sources holds: a KMIP key server through
// the KMS protocol, an NV index of the TPM, or a file on a USB key. Optionally the board is bound
// to its key source (system authentication), so a board booted with a foreign source stops.
//
// All of the work runs as steps of the boot manager's control flow (boot/storagekeys/steps.cpp);
// everything the steps keep between them is one KestruneState (State()).
#pragma once

#include <span>

#include "storage/tcg/tcg_method_layer.h"
#include "uefi/base.h"
#include "uefi/protocol/kms.h"
#include "uefi/protocol/nvme_pass_thru.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/simple_file_system.h"
#include "uefi/protocol/storage_security.h"
#include "uefi/protocol/tcg.h"
#include "uefi/storage_keys.h"
#include "uefi/system_table.h"

namespace storagekeys {

// ---- Records --------------------------------------------------------------------------------

struct ListLinks {
  ListLinks *next = nullptr;
  ListLinks *previous = nullptr;
};

inline constexpr UINTN kDriveKeySize = 32;
inline constexpr UINTN kMsidSize = 40;

// One NVMe controller the feature works on, from its source's scan step to its clean-up step.
// The records are pool memory, zeroed when made; the transport pair sits where the storage
// security command protocol keeps its first two members, so the method layer can be handed a
// pointer to it.
struct KestruneDrive {
  ListLinks links;
  EFI_HANDLE ControllerHandle;
  EFI_PCI_IO_PROTOCOL *PciIo;
  UINT8 Owned;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *NvmePassThru;
  UINT8 *IdentifyData;  // 4096 bytes
  UINT8 TcgUsable;
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL Transport;  // ReceiveData, SendData
  UINT16 BaseComId;
  UINT8 Enterprise;
  UINT32 BandLockDisabled;
  UINT16 SscFeatureCode;
  UINT8 *LockingFeature;  // one byte: bit 1 LockingEnabled, bit 2 Locked
  UINT8 Msid[kMsidSize];
  UINT32 MsidLength;
  UINT8 Key[kDriveKeySize];
  // The KMIP source's two fields.
  UINT8 KeyIdLength;
  UINT8 *KeyId;
};
static_assert(sizeof(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL) == 2 * sizeof(void *));

struct DriveList {
  ListLinks head;
  UINTN count = 0;
};

// A network controller the KMIP source connected for the key server's client.
struct NetworkNode {
  ListLinks links;
  EFI_HANDLE ControllerHandle;
  EFI_PCI_IO_PROTOCOL *PciIo;
  EFI_HANDLE Ip4ConfigHandle;
};

// A USB volume the USB source may read its key file from.
struct UsbVolume {
  ListLinks links;
  EFI_HANDLE Handle;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem;
};

// The next handle a protocol notification's registration has for us; NULL when none is left.
EFI_HANDLE NextNotifiedHandle(void *registration);

// The drive work's view of a record (the first node after head, and so on).
KestruneDrive *FirstDrive(DriveList &list);
KestruneDrive *NextDrive(DriveList &list, KestruneDrive *drive);

// ---- Sources and the feature's state ----------------------------------------------------------

enum class Source : UINT8 { Kmip = 0, Tpm = 1, Usb = 2 };
inline constexpr UINTN kSourceCount = 3;

using ResetSystemFunction = decltype(EFI_RUNTIME_SERVICES::ResetSystem);
struct ResetHook {
  bool installed = false;
  ResetSystemFunction saved = nullptr;
  ResetSystemFunction replacement = nullptr;
};

struct SourceState {
  UINT8 mode = kKeyModeOff;
  UINT8 kestruneConfig = 0;
  DriveList drives;
};

struct KmipState : SourceState {
  UINT8 retries = 5;
  ListLinks networks;  // NetworkNode
  // The key-identifier list as last read (NULL: none could be read).
  UINT8 *list = nullptr;
  UINTN listSize = 0;
  // The variable is there but could not be read: no write may replace it then, or the other
  // drives' records would be lost.
  bool listUnreadable = false;
  // While a network controller is being connected: the controller and the registration.
  EFI_HANDLE connecting = nullptr;
  EFI_PCI_IO_PROTOCOL *connectingPciIo = nullptr;
  void *ip4Registration = nullptr;
};

struct TpmState : SourceState {
  UINT8 exportRequest = 0;
  UINT8 importRequest = 0;
  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  KestrunePasswordBuffer password{};
  EFI_HANDLE modeKeyHandle = nullptr;
  EFI_EVENT volumeEvent = nullptr;
  void *volumeRegistration = nullptr;
  bool volumeExport = false;  // what the volume notification does: export, or import
};

struct UsbState : SourceState {
  ListLinks volumes;  // UsbVolume
  KestrunePasswordBuffer password{};
  EFI_HANDLE modeKeyHandle = nullptr;
  EFI_EVENT volumeEvent = nullptr;
  void *volumeRegistration = nullptr;
};

struct KestruneState {
  KmipState kmip;
  TpmState tpm;
  UsbState usb;
  // The ResetSystem hooks, one per source, in the order they were installed.
  ResetHook hooks[kSourceCount];
  Source hookOrder[kSourceCount] = {};
  UINTN hookCount = 0;
  EFI_EVENT exitBootServicesEvent = nullptr;
  // The mode keys are taken down at ready-to-boot.
  EFI_EVENT readyToBootEvent = nullptr;
  // The feature's private console input while a fatal stop shows.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL fatalConIn{};
  UINTN fatalCountdown = 0;
};

KestruneState &State();
// Frees what the state holds (drive and network lists, volume list, key list, events) and starts
// afresh; tests call it while the platform is alive.
void ResetState();
SourceState &SourceOf(Source source);

// ---- Secrets --------------------------------------------------------------------------------

// Zeroes memory that held a secret, in a way the compiler keeps.
void Wipe(void *buffer, UINTN length);
// Wipes and frees a pool buffer of `length` bytes (NULL is ignored).
void WipeAndFree(void *buffer, UINTN length);
// The drive key for a secret: secrets of up to 32 bytes are copied to the start of the zeroed
// field; a longer secret is reduced to its SHA-256, so nothing is ever copied past the field and
// no byte of the secret is lost.
void DriveKeyFromSecret(const UINT8 *secret, UINTN length, UINT8 (&key)[kDriveKeySize]);

// ---- Configuration, hooks, progress and the fatal stop -----------------------------------------

// The common configuration step: the mode variable (`size` bytes into `values` when it has
// exactly that size) and KestruneConfig into the source's copy. The step installs the reset hook
// itself when its mode is not 0.
EFI_STATUS ReadSourceConfiguration(Source source, const CHAR16 *name, const EFI_GUID &guid, UINT8 *values, UINTN size);
// Steps 30, 34, 38 act for KestruneConfig 0 or 2; steps 31, 35, 39 for 1 or 2.
inline bool DriveStepsEnabled(UINT8 config) { return (config & ~2u) == 0; }
inline bool AuthenticationEnabled(UINT8 config) { return config == 1 || config == 2; }
// The one-shot change: byte 0 of the mode variable `from` -> `to` (with its attributes and size
// as read back), and the in-memory mode alike.
EFI_STATUS OneShotModeChange(Source source, const CHAR16 *name, const EFI_GUID &guid, UINT8 from, UINT8 to);

// Once per source and boot: ResetSystem asks for a cold reset from then on.
void ResetSystemHook(Source source);
// What the ExitBootServices event does: every hook undone, the latest first.
void UndoResetSystemHooks();

void ReportKestruneProgress(UINT32 value);
inline constexpr UINT32 kProgressNetworkConnect = 0x03151000;
inline constexpr UINT32 kProgressKmipDrivesProbed = 0x03151001;
inline constexpr UINT32 kProgressKmipDrivesStart = 0x03151002;
inline constexpr UINT32 kProgressKmsAnswered = 0x03151003;
// Reported as an error code when step 37 cannot lock the NV index.
inline constexpr UINT32 kErrorTpmIndexLock = 0x03151004;

// Shows the pop-up and never returns: halted with countdown 0, else a cold reset after countdown
// seconds.
[[noreturn]] void KestruneFatalError(const CHAR16 *title, const CHAR16 *text, UINTN countdown);
inline constexpr UINTN kFatalBoxAttribute = 0x17;

// ---- Drives ---------------------------------------------------------------------------------

EFI_STATUS ScanForDrives(Source source);
KestruneDrive *AddKestruneDrive(DriveList &list, EFI_HANDLE controller, EFI_PCI_IO_PROTOCOL *pciIo);
void ClaimDrives(DriveList &list);
void ProbeKestruneDrives(DriveList &list);
EFI_STATUS DiscoverKestruneDrive(KestruneDrive *drive);
BOOLEAN DriveLockingEnabled(const KestruneDrive *drive);
inline bool DriveLocked(const KestruneDrive *drive) { return drive->LockingFeature != nullptr && (drive->LockingFeature[0] & 0x04) != 0; }

EFI_STATUS TakeDriveOwnership(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *transport, const UINT8 *key, const UINT8 *msid, UINT32 msidLength,
                              BOOLEAN enterprise, UINT16 baseComId);
EFI_STATUS UnlockDrive(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *transport, const UINT8 *password, UINT32 length, BOOLEAN enterprise, UINT16 baseComId,
                       BOOLEAN readLockEnabled, BOOLEAN writeLockEnabled);
EFI_STATUS ChangeDrivePassword(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *transport, const UINT8 *newPassword, UINT32 newLength,
                               const UINT8 *oldPassword, UINT32 oldLength, BOOLEAN enterprise, UINT16 baseComId);
// The locking range of the drive over the drive's own transport (storage::TcgGetLockingRange).
UINT32 DriveLockingRange(KestruneDrive *drive, const UINT8 *password, UINT32 length, BOOLEAN *readLockEnabled, BOOLEAN *writeLockEnabled);

// What ApplyDriveKey did, for the sources that stop the boot on a failure.
enum class ApplyFailure { None, TakeOwnership, Unlock };
EFI_STATUS ApplyDriveKey(KestruneDrive *drive, BOOLEAN lockingEnabled, ApplyFailure *failure = nullptr);
EFI_STATUS DisableDriveLock(KestruneDrive *drive);
// Releases owned controllers and frees the records (their key material wiped).
void ReleaseDrives(DriveList &list);
// The KMIP clean-up: every network controller the scan connected is disconnected, its node freed.
void ReleaseKmipNetworks();

// The NVMe transport members.
EFI_STATUS EFIAPI DriveReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout, UINT8 SecurityProtocolId,
                                   UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize, void *PayloadBuffer, UINTN *PayloadTransferSize);
EFI_STATUS EFIAPI DriveSendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout, UINT8 SecurityProtocolId,
                                UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize, void *PayloadBuffer);

// ---- KMIP -----------------------------------------------------------------------------------

inline constexpr CHAR16 kKmipListName[] = u"HvxHddKmipListId";
void LoadKmipKeyList();
EFI_STATUS FindKmipKeyId(KestruneDrive *drive);
EFI_STATUS StoreKmipKeyId(KestruneDrive *drive);
// Drops the drive's record from the list (the variable goes when none is left).
EFI_STATUS RemoveKmipKeyId(KestruneDrive *drive);
// Walks the records of a key list: each (identity, identifier) in order until a record whose head
// or identifier would cross the end. The walk's callback returns false to stop.
using KmipRecordVisitor = bool (*)(void *context, std::span<const UINT8> identity, std::span<const UINT8> identifier, UINTN offset, UINTN size);
UINTN WalkKmipKeyList(std::span<const UINT8> list, KmipRecordVisitor visit, void *context);
EFI_STATUS CreateKmipKey(KestruneDrive *drive);
EFI_STATUS GetKmipKey(KestruneDrive *drive);
EFI_STATUS CreateSystemKey(UINT8 **identifier, UINTN *identifierSize, UINT8 *keyValue, UINTN *keySize);
EFI_STATUS GetSystemKey(const UINT8 *identifier, UINTN identifierSize, UINT8 *keyValue, UINTN *keySize);
EFI_STATUS EnableKmipDrive(KestruneDrive *drive, BOOLEAN enabled);
EFI_STATUS RekeyKmipDrive(KestruneDrive *drive, BOOLEAN enabled);
EFI_STATUS ProbeKmsServer();
EFI_KMS_PROTOCOL *LocateKms();
// A server address field: at least 7 characters, only digits and dots, exactly three dots; the
// text ends at its first zero character and never leaves its field of `maxChars` characters.
bool ValidKmsAddress(std::span<const UINT8> field, UINTN maxChars);

// ---- TPM ------------------------------------------------------------------------------------

inline constexpr UINT32 kTpmKeyIndex = 0x01BFFFF1;
inline constexpr UINT32 kTpmKeyIndexAttributes = 0x800A400A;
inline constexpr UINT16 kTpmKeyIndexSize = 256;

// Which table of response codes a command's answer is read with.
enum class TpmCommand { Read, Write, DefineSpace, UndefineSpace, Lock };
EFI_STATUS TpmResponseStatus(TpmCommand command, UINT32 responseCode);
// The TPM's answer to a command: a bounded read of its header; the response code; for NV_Read the
// TPM2B it carries (which must lie inside the response).
struct TpmResponse {
  UINT32 size = 0;
  UINT32 code = 0;
  std::span<const UINT8> data;  // NV_Read's TPM2B_MAX_NV_BUFFER contents
};
EFI_STATUS ParseTpmResponse(std::span<const UINT8> response, bool nvReadData, TpmResponse &out);

EFI_STATUS Tpm2NvRead(UINT8 *data, UINTN capacity, UINTN *length);
EFI_STATUS Tpm2NvWrite(const UINT8 *data, UINT16 length);
EFI_STATUS Tpm2NvReadLock();
EFI_STATUS Tpm2NvWriteLock();
EFI_STATUS Tpm2NvDefineSpace();
EFI_STATUS Tpm2NvUndefineSpace();
void Tpm2Shutdown();
EFI_STATUS Tpm2GetRandom(UINT8 *buffer, UINTN size);
EFI_TCG2_PROTOCOL *LocateTcg2();

inline constexpr UINTN kGeneratedPasswordLength = 16;
// 16 characters: '1' + (v mod 10) at even positions, 'A' + (v mod 26) at odd ones, each v drawn
// from TPM2_GetRandom, or from the processor's random instruction without a TPM.
EFI_STATUS GenerateDrivePassword(UINT8 *buffer, UINTN *length);
// The reversible encoding of a password in the key files.
EFI_STATUS SystemHashEncode(const UINT8 *bytes, UINTN size, UINT8 **out, UINTN *outSize);
EFI_STATUS SystemHashDecode(const UINT8 *bytes, UINTN size, UINT8 **out, UINTN *outSize);
// Carrier bytes per plain byte for a total s.
UINTN SystemHashCarriers(UINT8 total);
EFI_STATUS StoreTpmDriveKey(const UINT8 *password, UINTN length);
EFI_STATUS ReadTpmDriveKey(KestrunePasswordBuffer &buffer);
void LoadTpmDriveKey();
void ExportTpmAuthFile(EFI_HANDLE volume);
void ImportTpmAuthFile(EFI_HANDLE volume);
inline constexpr CHAR16 kTpmAuthFileName[] = u"TPMAuth.bin";
inline constexpr UINTN kKeyFileReadLimit = 65536;

// ---- USB ------------------------------------------------------------------------------------

inline constexpr CHAR16 kUsbAuthFileName[] = u"USBAuth.bin";
EFI_STATUS CollectUsbVolumes();
void AddUsbVolume(EFI_HANDLE handle);
EFI_STATUS FindOrCreateUsbKeyFile();
// Whether the volume's device path leads to a USB device.
bool IsUsbVolume(EFI_HANDLE handle);

// ---- Files on a volume ----------------------------------------------------------------------

// Reads at most `limit` bytes of `name` in the volume's root into a new pool buffer. EFI_NOT_FOUND
// when the file does not open.
EFI_STATUS ReadVolumeFile(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs, const CHAR16 *name, UINTN limit, UINT8 **data, UINTN *size);
// Creates `name` (read, write, ARCHIVE) in a volume where it does not exist yet and writes the
// bytes. EFI_ACCESS_DENIED when the file exists already: an existing key file is never replaced.
EFI_STATUS CreateVolumeFile(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs, const CHAR16 *name, const UINT8 *data, UINTN size);

// ---- System authentication --------------------------------------------------------------------

inline constexpr CHAR16 kKmipSystemKeyIdName[] = u"KOKKPKdsdiiiMMM";
inline constexpr CHAR16 kKmipSystemKeyHashName[] = u"yfyUHIHIOJOKMjj";
inline constexpr CHAR16 kTpmSystemHashName[] = u"ADSsadadasSDASDwq";
inline constexpr CHAR16 kUsbSystemHashName[] = u"IHUHLJL34324IJOJ";

EFI_STATUS KmipSystemAuthentication();
EFI_STATUS TpmSystemAuthentication();
EFI_STATUS UsbSystemAuthentication();

// ---- Steps ----------------------------------------------------------------------------------

EFI_STATUS KmipConfigurationStep();
EFI_STATUS KmipScanStep();
EFI_STATUS KmipDrivesStep();
EFI_STATUS KmipCleanUpStep();
EFI_STATUS KmipOneShotStep();
EFI_STATUS TpmConfigurationStep();
EFI_STATUS TpmScanStep();
EFI_STATUS TpmDrivesStep();
EFI_STATUS TpmCleanUpStep();
EFI_STATUS TpmOneShotStep();
EFI_STATUS UsbConfigurationStep();
EFI_STATUS UsbScanStep();
EFI_STATUS UsbDrivesStep();
EFI_STATUS UsbCleanUpStep();
EFI_STATUS UsbOneShotStep();

// The drive work of the TPM and USB sources (steps 34 and 38 once their checks passed): the
// password as every drive's key, ApplyDriveKey or DisableDriveLock, a fatal stop on failure.
EFI_STATUS PasswordDrivesStep(SourceState &source, const KestrunePasswordBuffer &password);

// Publishes a source's password buffer under its protocol, and takes it down (zeroed) at
// ready-to-boot.
EFI_STATUS InstallModeKey(const EFI_GUID &protocol, KestrunePasswordBuffer &buffer, EFI_HANDLE &handle);
void TakeDownModeKeys();

// The texts of the fatal stops.
namespace text {
inline constexpr CHAR16 kFatalErrorTitle[] = u"Fatal Error!!";
inline constexpr CHAR16 kAuthFatalTitle[] = u"Fatal Error";
inline constexpr CHAR16 kResetTitle[] = u"Prepare to reset the system";
inline constexpr CHAR16 kImportDone[] = u"Load TPMAuth.bin to TPM - OK";
inline constexpr CHAR16 kGeneratePassword[] = u"Fail to generate password for HDD!!";
inline constexpr CHAR16 kStorePassword[] = u"Fail to store password to TPM!!";
inline constexpr CHAR16 kTpmNotNormal[] = u"TPM is not in normal state!!";
inline constexpr CHAR16 kGetTpmPassword[] = u"Fail to get password from TPM!!";
inline constexpr CHAR16 kNoTpmKey[] = u"There is no Authentication Key in TPM!!";
inline constexpr CHAR16 kTpmHasKey[] = u"TPM already contains the Authentication Key!!";
inline constexpr CHAR16 kSetNvmePassword[] = u"Fail to set Password to NVME Device.";
inline constexpr CHAR16 kUnlockNvme[] = u"Fail to unlock NVME Device";
inline constexpr CHAR16 kDisableNvme[] = u"Fail to disable NVME Password";
inline constexpr CHAR16 kKmsMissing[] = u"KmsProtocol doesn't exist for Authentication!!";
inline constexpr CHAR16 kKmsGetKey[] = u"Fail to get Authentication-Key from KMS Server!!";
inline constexpr CHAR16 kAllocateAuthKey[] = u"Fail to allocate-pool for System Authentication-Key";
inline constexpr CHAR16 kGetAuthKey[] = u"Fail to get System Authentication-Key";
inline constexpr CHAR16 kViolation[] = u"System Authentication Violation!!";
inline constexpr CHAR16 kRemoveOldKey1[] = u"Fail to remove old System Authentitcaion-Key(1)";
inline constexpr CHAR16 kRemoveOldKey2[] = u"Fail to remove old System Authentitcaion-Key(2)";
inline constexpr CHAR16 kKmsCreateKey[] = u"Fail to create Authentication-Key from KMS Server";
inline constexpr CHAR16 kSetAuthKey[] = u"Fail to set System Authentication-Key(1)";
inline constexpr CHAR16 kTpmMissing[] = u"TPM doesn't exist for Authentication!!";
inline constexpr CHAR16 kTpmAuthKey[] = u"Fail to get Authentication-Key from TPM!!";
inline constexpr CHAR16 kUsbAuthKey[] = u"Fail to get Authentication-Key from USB-Key!!";
}  // namespace text

// The probe's result texts.
namespace probe {
inline constexpr CHAR8 kNoCaCert[] = "KMS CA Cert doesn't exist";
inline constexpr CHAR8 kNoClientCert[] = "KMS Client Cert doesn't exist";
inline constexpr CHAR8 kNoPrivateKey[] = "KMS Private Key doesn't exist";
inline constexpr CHAR8 kNoConfig[] = "Fail to get KMS Server Configuration";
inline constexpr CHAR8 kBadAddress[] = "Invalid KMS Server IP (Both 1st and 2snd IP Settings are invalid)";
inline constexpr CHAR8 kBadPort[] = "Invalid KMS Server Port";
inline constexpr CHAR8 kNoProtocol[] = "KMS Protocol doesn't exist";
inline constexpr CHAR8 kNotConnectable[] = "KMS Server is not connectable";
inline constexpr CHAR8 kCreateFailed[] = "Fail to create key on the KMS Server";
inline constexpr CHAR8 kGetFailed[] = "Fail to get key from the KMS Server";
inline constexpr CHAR8 kDeleteFailed[] = "Fail to delete key from the KMS Server";
inline constexpr CHAR8 kWorks[] = "KMS Function works normally";
}  // namespace probe

}  // namespace storagekeys
