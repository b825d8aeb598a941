// SecurityEraseDxe: the drive-security page (set, change or clear a disk's password, erase it)
// and the running, at the next boot and inside the entry, of what was chosen on it. The private
// ATA pass-thru and storage security command live only while the entry runs; the page (its HII
// packages and configuration access) and a ready-to-boot notification stay.
#pragma once

#include "lib/hii_lib.h"
#include "storage/config_access.h"
#include "storage/security_device_record.h"
#include "uefi/base.h"
#include "uefi/storage_forms.h"
#include "uefi/system_table.h"

namespace storage {

// The page's per-disk string tables hold 32 entries: at most 32 disks are kept (listed and acted
// on); further disks are left alone.
inline constexpr UINTN kMaxKeptDisks = 32;
inline constexpr UINT16 kEraseVarStoreId = 0xDDEE;
inline constexpr UINT16 kSetupVarStoreId = 0xFFF1;
inline constexpr UINT16 kSecurityEraseFormId = 0x5500;
inline constexpr UINT16 kEraseStartLabel = 0x1000, kEraseEndLabel = 0x1500;
inline constexpr UINT16 kSecurityEraseClass = 0xD3;
inline constexpr UINTN kEraseHelpChars = 512;

enum SecurityFunction : UINT8 {
  kFunctionNone = 0,
  kFunctionSetPassword = 1,
  kFunctionErasePassword = 2,
  kFunctionErasePsid = 3,
  kFunctionEraseNoPassword = 4,
  kFunctionChangePassword = 5,
  kFunctionClearPassword = 6,
};

// The status recorded for a slot whose function was skipped because the disk's state does not
// allow it (Set Password with a password installed, Change Password without one, Erase by PSID on
// the ATA path), and for an Erase by PSID with an empty PSID (nothing is sent then).
inline constexpr EFI_STATUS kSkippedFunctionStatus = EFI_ACCESS_DENIED;
inline constexpr EFI_STATUS kEmptyPsidStatus = EFI_INVALID_PARAMETER;
// What a slot records when its function resets the board itself (an Enterprise drive whose band
// tries are used up): the drive refused the password.
inline constexpr EFI_STATUS kResetInFunctionStatus = EFI_ACCESS_DENIED;

// Strings of the package (en-US), by id.
enum EraseString : EFI_STRING_ID {
  kStrEnglish = 1,
  kStrTitle = 2,
  kStrEmptyHelp = 3,
  kStrFormTitle = 4,
  kStrPassword = 5,
  kStrPasswordHelp = 6,
  kStrNewPasswordHelp = 8,
  kStrHddName = 9,
  kStrHddSerial = 10,
  kStrSecurityMode = 11,
  kStrEstimatedTime = 12,
  kStrEmpty = 13,
  kStrUserPwdStatus = 14,
  kStrAdminPwdStatus = 15,
  kStrOptionDisable = 16,
  kStrLastStatus = 23,
  kStrTcgDeviceType = 24,
  kStrVersionPrompt = 25,
  kStrVersionHelp = 26,
  kStrVersion = 27,
  kStrFunctionPrompt = 28,     // + slot
  kStrPasswordPrompt = 78,     // + slot
  kStrNewPasswordPrompt = 128  // + slot
};
inline constexpr UINTN kEraseStringCount = 177;

struct SecurityEraseState {
  SecurityDeviceRecord *records = nullptr;
  UINT16 keptCount = 0;
  UINTN handleCount = 0;
  EFI_HANDLE image = nullptr;
  EFI_HII_HANDLE hiiHandle = nullptr;
  CHAR8 *languages = nullptr;  // the package's languages, read once
  EFI_STRING_ID modelStr[kMaxKeptDisks] = {}, serialStr[kMaxKeptDisks] = {}, modeStr[kMaxKeptDisks] = {}, typeStr[kMaxKeptDisks] = {},
                timeStr[kMaxKeptDisks] = {}, pwdStatusStr[kMaxKeptDisks] = {}, lastStatusStr[kMaxKeptDisks] = {};
  FormTableEntry forms[1] = {};
  EFI_EVENT readyToBoot = nullptr;
  // While a slot's function runs: its index (for a reset inside the function).
  UINTN runningSlot = ~UINTN{0};
};
SecurityEraseState &EraseState();
void ResetEraseState();

EFI_STATUS EFIAPI SecurityEraseEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SecurityDeviceRecord *EnumerateSecurityDevices(UINT16 *KeptCount, UINTN *HandleCount);
void FreeSecurityDevices(SecurityDeviceRecord *records, UINTN count);
void InitSecuritySetupFlags(UINT16 KeptCount);
BOOLEAN RunPendingSecurityFunctions(SecurityDeviceRecord *Records, UINT16 KeptCount, const HvxSecurityEraseSetupVar *Stored);
void RecordEraseStatus(EFI_STATUS Status, UINTN Slot);
void EFIAPI OnReadyToBoot(EFI_EVENT Event, void *Context);
void ControlPrivateAtaPassThru(BOOLEAN Start, EFI_HANDLE ImageHandle);
// One slot's function (the dispatch), with its converted passwords.
EFI_STATUS DispatchSecurityFunction(SecurityDeviceRecord *record, UINT8 function, const CHAR16 *password, const CHAR16 *newPassword);

// Reads the stored variable: a pool copy only when it has exactly 7000 bytes; NULL otherwise.
HvxSecurityEraseSetupVar *ReadStoredEraseVariable();
// A stored variable from its bytes: a pool-free copy only at exactly 7000 bytes.
BOOLEAN StoredEraseVariableFrom(const UINT8 *data, UINTN size, HvxSecurityEraseSetupVar *out);
// Whether slot `slot` of the stored variable was chosen for this very disk: its serial number,
// exactly, NUL included, within the slot's 21 characters.
BOOLEAN StoredSlotMatches(const SecurityDeviceRecord &record, const HvxSecurityEraseSetupVar &stored, UINTN slot);
// A stored field of `chars` characters as a terminated string of at most chars - 1 of them.
void CopyStoredField(CHAR16 *out, const CHAR16 *field, UINTN chars);

// `Setup` read whole (its attributes kept), changed by `change`, and written back at the same
// size; nothing is written when the read fails or the variable has another size.
EFI_STATUS UpdateSetupBytes(void (*change)(UINT8 *setup, void *context), void *context);

// ---- The page -------------------------------------------------------------------------------

// A slot's help text: each piece is cut to the room left, nothing is added once it is full.
struct EraseHelpText {
  CHAR16 text[kEraseHelpChars + 1] = {};
  UINTN used = 0;
  void Add(const CHAR16 *format, ...);
};

// The package list of the image (the form set and its strings).
EFI_HII_PACKAGE_LIST_HEADER *BuildSecurityErasePackageList();
EFI_STATUS BuildSecurityEraseForm(HvxSecurityEraseSetupVar *Image, EFI_HII_HANDLE Handle, const UINT16 *KeptCount, SecurityDeviceRecord *Records);
EFI_STRING_ID NewStringAllLanguages(EFI_HII_HANDLE Handle, const CHAR16 *Text);
EFI_STRING_ID NewEnglishString(EFI_HII_HANDLE Handle, const CHAR16 *Text);
EFI_STRING_ID UpdateLastStatusString(EFI_HII_HANDLE Handle, UINT8 Slot);
const CHAR8 *EfiStatusName(UINT8 LowByte);
// Whether the disk's password counts as installed (ATA: IDENTIFY word 128 bit 1; TCG: the MSID no
// longer opens the admin session).
UINT16 PasswordInstalledOf(const SecurityDeviceRecord &record, const UINT8 *identify);

}  // namespace storage
