// The drive-security setup pages: the security erase page's variable (HvxSecurityEraseSetupVar,
// whose GUID is also its form set's) and the SATA port page's form set, with the `Setup` bytes
// the storage drivers name.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID kSecurityEraseFormsetGuid = {0x521F516B, 0x80C9, 0x4AB3, {0x86, 0x2C, 0x0F, 0x0B, 0xE1, 0xD6, 0xBA, 0x82}};
inline constexpr EFI_GUID kSataPortInfoFormsetGuid = {0x4FB6EC2A, 0xAC01, 0x4EC7, {0xAD, 0x06, 0x21, 0xAD, 0xD5, 0xBD, 0x46, 0x1F}};

inline constexpr UINTN kSecurityEraseSlots = 40;
inline constexpr UINTN kSecurityEraseSerialChars = 21;
inline constexpr UINTN kSecurityErasePasswordChars = 33;

#pragma pack(push, 1)
struct HvxSecurityEraseSetupVar {
  CHAR16 SerialNumber[kSecurityEraseSlots][kSecurityEraseSerialChars];
  CHAR16 Password[kSecurityEraseSlots][kSecurityErasePasswordChars];
  UINT8 SecurityFunction[kSecurityEraseSlots];
  CHAR16 NewPassword[kSecurityEraseSlots][kSecurityErasePasswordChars];
};
#pragma pack(pop)
static_assert(offsetof(HvxSecurityEraseSetupVar, Password) == 1680);
static_assert(offsetof(HvxSecurityEraseSetupVar, SecurityFunction) == 4320);
static_assert(offsetof(HvxSecurityEraseSetupVar, NewPassword) == 4360);
static_assert(sizeof(HvxSecurityEraseSetupVar) == 7000);
inline constexpr CHAR16 kSecurityEraseVariableName[] = u"HvxSecurityEraseSetupVar";
inline constexpr UINT32 kSecurityEraseVariableAttributes = 0x3;  // non-volatile, boot services

// `Setup` bytes of the storage drivers.
inline constexpr UINTN kSetupWaitForF1 = 3;            // SMART: wait for F1 after a bad disk
inline constexpr UINTN kSetupSmartSelfCheck = 130;     // SMART: check the disks
inline constexpr UINTN kSetupSataMode = 202;           // 0 AHCI, 1 RAID
inline constexpr UINTN kSetupEraseStatus = 497;        // + slot: low byte of the last status
inline constexpr UINTN kSetupEraseStatusNew = 537;     // + slot: 1 until that status was shown
inline constexpr UINTN kSetupEraseNoDisk = 577;        // 1: no disk was kept at this boot
inline constexpr UINTN kSetupEraseStatusShown = 578;   // cleared whenever a status is shown
inline constexpr UINTN kSetupEraseReadyToBoot = 579;   // 1 once ready-to-boot was signalled
