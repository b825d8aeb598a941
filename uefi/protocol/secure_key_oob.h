// The out-of-band Secure Boot key enrollment: HvxSecureKeyOobProtocol (one key handed over by the
// BMC side, then a cold reset) and the keyword form the out-of-band tool reads its upload fields
// from. The keys can also arrive as VEQ_FILES records (uefi/oob_files.h, ids 4-9).
#pragma once

#include "uefi/base.h"

struct HvxSecureKeyOobProtocol {
  // Type 17 PK, 18 KEK, 19 db, 20 dbx, 21 dbt, 22 dbr; 1 dbt, 2 dbr, 3 db, 4 KEK, 5 PK. Null
  // Data, Size 0 or another type: EFI_INVALID_PARAMETER. Once the boot is ready to start an
  // operating system: EFI_ACCESS_DENIED. Otherwise it does not return (cold reset).
  EFI_STATUS(EFIAPI *EnrollOobKey)(UINT8 Type, void *Data, UINTN Size);
};
inline constexpr EFI_GUID kHvxSecureKeyOobProtocolGuid = {0x064C5095, 0x287C, 0x4502, {0x8D, 0x91, 0x31, 0xF1, 0x13, 0x51, 0x9F, 0x42}};

// The form set, the vendor node of its driver handle's path and the GUID of its storage variable.
inline constexpr EFI_GUID kHvxSecureBootOobFormsetGuid = {0xAB56BCD5, 0x7534, 0x4E8B, {0xA8, 0xEC, 0x53, 0xBF, 0xA2, 0xE4, 0x68, 0x04}};
// The IFR varstore's GUID: what configuration headers name.
inline constexpr EFI_GUID kHvxSecureBootOobVarStoreGuid = {0x28EE1AAA, 0xFBCC, 0x41C5, {0x9B, 0x97, 0xEB, 0x9B, 0x31, 0x76, 0x4A, 0x38}};
inline constexpr CHAR16 kHvxSecureBootOobCfgName[] = u"HvxSecureBootOobCfg";
inline constexpr UINT16 kHvxSecureBootOobVarStoreId = 0xFEEF;
inline constexpr UINT16 kHvxSecureBootOobFormId = 32773;
inline constexpr UINTN kHvxSecureBootOobSlotSize = 512;  // one text field, in the order PK, KEK, db, dbx, dbt, dbr
inline constexpr UINTN kHvxSecureBootOobCfgSize = 6 * kHvxSecureBootOobSlotSize;  // 3072

// The owner the enrollment gives the signatures it packs itself.
inline constexpr EFI_GUID kHvxOobKeyOwnerGuid = {0x26DC4851, 0x195F, 0x4AE1, {0x9A, 0x19, 0xFB, 0xF8, 0x83, 0xBB, 0xB3, 0x5E}};

// `HvxOobKeyPending` under kHvxOobKeyOwnerGuid (non-volatile, boot-service access only): the copy
// of a key the enrollment deleted for a replacement, kept until the new key is in, as {UINT8 key
// index, the old key's signature lists}. The next start writes it back into its key under
// administrator access, so the variable services take its writes and deletes only while that
// access is open.
inline constexpr CHAR16 kHvxOobKeyPendingName[] = u"HvxOobKeyPending";
