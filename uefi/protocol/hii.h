// HII: package lists, string packages and their string information blocks, the HII database and
// string protocols, and the package-list protocol an image carries its own packages in.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

using EFI_HII_HANDLE = void *;
using EFI_STRING = CHAR16 *;
using EFI_STRING_ID = UINT16;
using EFI_HII_FONT_STYLE = UINT32;

// ---- Package lists and packages -------------------------------------------------------------

struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;  // the whole list, this header included
};
// The first package starts right after these 20 bytes, and each next one lies Length bytes further
// on. A list with only its end package therefore has a PackageLength of 24.
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);

struct EFI_HII_PACKAGE_HEADER {
  // Length has only 24 bits, so a package can't exceed 0xFFFFFF bytes. A string package of 52
  // bytes reads as the word 0x04000034.
  UINT32 Length : 24;  // the whole package, this header included
  UINT32 Type : 8;
};
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);

// A wildcard for queries by type; no stored package carries it.
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_ALL = 0x00;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_GUID = 0x01;
inline constexpr UINT8 EFI_HII_PACKAGE_FORMS = 0x02;
inline constexpr UINT8 EFI_HII_PACKAGE_STRINGS = 0x04;
inline constexpr UINT8 EFI_HII_PACKAGE_FONTS = 0x05;
inline constexpr UINT8 EFI_HII_PACKAGE_IMAGES = 0x06;
inline constexpr UINT8 EFI_HII_PACKAGE_SIMPLE_FONTS = 0x07;
inline constexpr UINT8 EFI_HII_PACKAGE_DEVICE_PATH = 0x08;
inline constexpr UINT8 EFI_HII_PACKAGE_KEYBOARD_LAYOUT = 0x09;
inline constexpr UINT8 EFI_HII_PACKAGE_ANIMATIONS = 0x0A;
// Closes a package list and is a bare header, so its Length is 4.
inline constexpr UINT8 EFI_HII_PACKAGE_END = 0xDF;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN = 0xE0;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_END = 0xFF;

// A GUID package: the header, then the GUID that names its contents.
struct EFI_HII_GUID_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  EFI_GUID Guid;
};
// As large as a list header but in the opposite order: here the GUID comes last, at offset 4, so
// the two can't be cast to each other.
static_assert(sizeof(EFI_HII_GUID_PACKAGE_HDR) == 20);

// ---- String packages ------------------------------------------------------------------------

#pragma pack(push, 1)
struct EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  // With the language "en-US" (6 bytes with its NUL) this is 46 + 6 = 52.
  UINT32 HdrSize;           // this header with its language string
  UINT32 StringInfoOffset;  // from the package start to the first string information block
  CHAR16 LanguageWindow[16];
  // The string id, within this same package, of the language's readable name.
  EFI_STRING_ID LanguageName;
  // CHAR8 Language[] follows, NUL-terminated: the primary language, then ';'-separated
  // secondary languages.
};
// 4 + 4 + 4 + 32 + 2 bytes. Without the packing the size would round up to 48 and Language would
// be sought two bytes too late.
static_assert(sizeof(EFI_HII_STRING_PACKAGE_HDR) == 46);
#pragma pack(pop)

// String information block types. Every string block gives the next string id; SKIP blocks
// pass ids over; extended and font blocks give none.
inline constexpr UINT8 EFI_HII_SIBT_END = 0x00;
// Ids count from 1 and are not stored, so finding a string means walking the blocks from the
// first. SCSU texts end in a one-byte NUL, UCS2 texts in a two-byte one, and the FONT variants put
// a font identifier byte ahead of the text or count.
inline constexpr UINT8 EFI_HII_SIBT_STRING_SCSU = 0x10;
inline constexpr UINT8 EFI_HII_SIBT_STRING_SCSU_FONT = 0x11;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_SCSU = 0x12;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_SCSU_FONT = 0x13;
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2 = 0x14;
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2_FONT = 0x15;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_UCS2 = 0x16;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_UCS2_FONT = 0x17;
// Takes an id of its own but holds no text, only the id of the string it repeats, so a reader has
// to look that one up in turn.
inline constexpr UINT8 EFI_HII_SIBT_DUPLICATE = 0x20;
// The digit is the width of the count in bytes, not the order of the values. After a string with
// id 1, a skip of 3 passes over 2 to 4 and the next string gets id 5.
inline constexpr UINT8 EFI_HII_SIBT_SKIP2 = 0x21;
inline constexpr UINT8 EFI_HII_SIBT_SKIP1 = 0x22;
// The digit is the width of Length, which lets a reader step over an extended block whose
// BlockType2 it doesn't know.
inline constexpr UINT8 EFI_HII_SIBT_EXT1 = 0x30;
inline constexpr UINT8 EFI_HII_SIBT_EXT2 = 0x31;
inline constexpr UINT8 EFI_HII_SIBT_EXT4 = 0x32;
inline constexpr UINT8 EFI_HII_SIBT_FONT = 0x40;  // carried in an EXT2 block

#pragma pack(push, 1)
struct EFI_HII_STRING_BLOCK {
  UINT8 BlockType;
};
struct EFI_HII_SIBT_STRING_UCS2_BLOCK {
  // The text starts one byte in, so its characters may lie at odd addresses. "Hi" makes a block of
  // 1 + 3 * 2 = 7 bytes.
  EFI_HII_STRING_BLOCK Header;
  // CHAR16 StringText[] follows, NUL-terminated.
};
struct EFI_HII_SIBT_STRINGS_UCS2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  // Each string takes one id: a count of 3 starting at id 5 gives 5, 6 and 7. The block has no
  // byte length, so the next block is found only by passing every terminator.
  UINT16 StringCount;
  // StringCount NUL-terminated CHAR16 strings follow.
};
struct EFI_HII_SIBT_DUPLICATE_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  EFI_STRING_ID StringId;
};
struct EFI_HII_SIBT_SKIP1_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 SkipCount;
};
struct EFI_HII_SIBT_SKIP2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 SkipCount;
};
struct EFI_HII_SIBT_EXT1_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT8 Length;  // the whole block, its header included
};
struct EFI_HII_SIBT_EXT2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT16 Length;
};
struct EFI_HII_SIBT_EXT4_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT32 Length;
};
#pragma pack(pop)
// Holds only while packed; otherwise StringCount would move to offset 2 and no longer match the
// stored bytes.
static_assert(sizeof(EFI_HII_SIBT_STRINGS_UCS2_BLOCK) == 3);
static_assert(sizeof(EFI_HII_SIBT_DUPLICATE_BLOCK) == 3);
static_assert(sizeof(EFI_HII_SIBT_EXT2_BLOCK) == 4);
static_assert(sizeof(EFI_HII_SIBT_EXT4_BLOCK) == 6);

struct EFI_FONT_INFO {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  // The name runs on past the struct to its NUL, so sizeof is too small for a real name: "Arial"
  // needs 6 + 6 * 2 = 18 bytes.
  CHAR16 FontName[1];
};

// ---- The HII database protocol --------------------------------------------------------------

using EFI_HII_DATABASE_NOTIFY_TYPE = UINTN;
// NEW_PACK reports packages arriving with a new list, ADD_PACK those added to a list already in
// the database.
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_NEW_PACK = 0x01;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_REMOVE_PACK = 0x02;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_EXPORT_PACK = 0x04;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_ADD_PACK = 0x08;

using EFI_HII_DATABASE_NOTIFY = EFI_STATUS(EFIAPI *)(UINT8 packageType, const EFI_GUID *packageGuid, const EFI_HII_PACKAGE_HEADER *package, EFI_HII_HANDLE handle, EFI_HII_DATABASE_NOTIFY_TYPE notifyType);

// Left incomplete, since layouts are passed only by pointer here, with their size given
// separately.
struct EFI_HII_KEYBOARD_LAYOUT;

struct EFI_HII_DATABASE_PROTOCOL {
  EFI_STATUS(EFIAPI *NewPackageList)(const EFI_HII_DATABASE_PROTOCOL *self, const EFI_HII_PACKAGE_LIST_HEADER *packageList, EFI_HANDLE driverHandle, EFI_HII_HANDLE *handle);
  EFI_STATUS(EFIAPI *RemovePackageList)(const EFI_HII_DATABASE_PROTOCOL *self, EFI_HII_HANDLE handle);
  // Replaces by type: packages of a type present in the new list are removed first, while types it
  // lacks stay as they were.
  EFI_STATUS(EFIAPI *UpdatePackageList)(const EFI_HII_DATABASE_PROTOCOL *self, EFI_HII_HANDLE handle, const EFI_HII_PACKAGE_LIST_HEADER *packageList);
  // The length is in bytes, not handles. When it is too small the call returns
  // EFI_BUFFER_TOO_SMALL and sets it to the size needed.
  EFI_STATUS(EFIAPI *ListPackageLists)(const EFI_HII_DATABASE_PROTOCOL *self, UINT8 packageType, const EFI_GUID *packageGuid, UINTN *handleBufferLength, EFI_HII_HANDLE *handle);
  // A null handle exports every list in the database.
  EFI_STATUS(EFIAPI *ExportPackageLists)(const EFI_HII_DATABASE_PROTOCOL *self, EFI_HII_HANDLE handle, UINTN *bufferSize, EFI_HII_PACKAGE_LIST_HEADER *buffer);
  // packageGuid applies only to GUID packages and is null for other types. Keep notifyHandle, as
  // UnregisterPackageNotify needs it.
  EFI_STATUS(EFIAPI *RegisterPackageNotify)(const EFI_HII_DATABASE_PROTOCOL *self, UINT8 packageType, const EFI_GUID *packageGuid, EFI_HII_DATABASE_NOTIFY packageNotifyFn, EFI_HII_DATABASE_NOTIFY_TYPE notifyType, EFI_HANDLE *notifyHandle);
  EFI_STATUS(EFIAPI *UnregisterPackageNotify)(const EFI_HII_DATABASE_PROTOCOL *self, EFI_HANDLE notificationHandle);
  EFI_STATUS(EFIAPI *FindKeyboardLayouts)(const EFI_HII_DATABASE_PROTOCOL *self, UINT16 *keyGuidBufferLength, EFI_GUID *keyGuidBuffer);
  EFI_STATUS(EFIAPI *GetKeyboardLayout)(const EFI_HII_DATABASE_PROTOCOL *self, const EFI_GUID *keyGuid, UINT16 *keyboardLayoutLength, EFI_HII_KEYBOARD_LAYOUT *keyboardLayout);
  EFI_STATUS(EFIAPI *SetKeyboardLayout)(const EFI_HII_DATABASE_PROTOCOL *self, const EFI_GUID *keyGuid);
  EFI_STATUS(EFIAPI *GetPackageListHandle)(const EFI_HII_DATABASE_PROTOCOL *self, EFI_HII_HANDLE packageListHandle, EFI_HANDLE *driverHandle);
};
// Callers reach members by offset, so their order and number are fixed; 8 is the size of a 64-bit
// pointer.
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 11 * 8);
inline constexpr EFI_GUID kEfiHiiDatabaseProtocolGuid = {0xEF9FC172, 0xA1B2, 0x4693, {0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42}};

// ---- The HII string protocol ----------------------------------------------------------------

struct EFI_HII_STRING_PROTOCOL {
  EFI_STATUS(EFIAPI *NewString)(const EFI_HII_STRING_PROTOCOL *self, EFI_HII_HANDLE packageList, EFI_STRING_ID *stringId, const CHAR8 *language, const CHAR16 *languageName, const CHAR16 *string, const EFI_FONT_INFO *stringFontInfo);
  // Takes the language before the handle, unlike the other members. stringSize is in bytes, NUL
  // included, and font information handed back is the caller's to free.
  EFI_STATUS(EFIAPI *GetString)(const EFI_HII_STRING_PROTOCOL *self, const CHAR8 *language, EFI_HII_HANDLE packageList, EFI_STRING_ID stringId, CHAR16 *string, UINTN *stringSize, EFI_FONT_INFO **stringFontInfo);
  // Changes only a string that already exists; new ids come from NewString.
  EFI_STATUS(EFIAPI *SetString)(const EFI_HII_STRING_PROTOCOL *self, EFI_HII_HANDLE packageList, EFI_STRING_ID stringId, const CHAR8 *language, const CHAR16 *string, const EFI_FONT_INFO *stringFontInfo);
  EFI_STATUS(EFIAPI *GetLanguages)(const EFI_HII_STRING_PROTOCOL *self, EFI_HII_HANDLE packageList, CHAR8 *languages, UINTN *languagesSize);
  EFI_STATUS(EFIAPI *GetSecondaryLanguages)(const EFI_HII_STRING_PROTOCOL *self, EFI_HII_HANDLE packageList, const CHAR8 *primaryLanguage, CHAR8 *secondaryLanguages, UINTN *secondaryLanguagesSize);
};
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 5 * 8);
inline constexpr EFI_GUID kEfiHiiStringProtocolGuid = {0x0FD96974, 0x23AA, 0x4CDC, {0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A}};

// ---- The package-list protocol --------------------------------------------------------------

// Installed on an image handle by the image loader; the interface is the image's own package
// list itself, not a table of functions.
using EFI_HII_PACKAGE_LIST_PROTOCOL = EFI_HII_PACKAGE_LIST_HEADER;
// The pointer found under this GUID can go straight to NewPackageList as its packageList.
inline constexpr EFI_GUID kEfiHiiPackageListProtocolGuid = {0x6A1EE763, 0xD47A, 0x43B4, {0xAA, 0xBE, 0xEF, 0x1D, 0xE2, 0xAB, 0x56, 0xFC}};
