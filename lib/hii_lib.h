// The HII library the images with setup pages link: opcode buffers and the opcodes they put in
// them, the form update that replaces what lies between two labels, strings in a package list's
// languages, and the pieces of configuration strings (hexadecimal headers, names, elements).
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/hii_config.h"

// ---- Opcode buffers -------------------------------------------------------------------------

// A growing pool buffer of IFR opcodes. Once an append fails (no memory, an opcode over 127
// bytes) the buffer stays failed, so a builder appends everything and tests Ok() once.
class HiiOpCodes {
 public:
  HiiOpCodes() = default;
  ~HiiOpCodes();
  HiiOpCodes(const HiiOpCodes &) = delete;
  HiiOpCodes &operator=(const HiiOpCodes &) = delete;

  bool Ok() const { return !failed_; }
  const UINT8 *Data() const { return data_; }
  UINTN Size() const { return size_; }

  // One whole opcode (its header included); its length must fit the 7-bit field.
  HiiOpCodes &Append(const void *opcode, UINTN length);
  // The opcodes of another buffer, as they are.
  HiiOpCodes &AppendBuffer(const HiiOpCodes &other);

  // The start of a setup form set: its FORM_SET opcode (in the platform-setup class), the class
  // and sub-class extensions, and the standard and manufacturing default stores. The caller
  // closes the scope it opens with End().
  HiiOpCodes &FormSet(const EFI_GUID &guid, EFI_STRING_ID title, EFI_STRING_ID help, UINT16 classValue, UINT16 subClassValue = 0);
  HiiOpCodes &Label(UINT16 number);
  HiiOpCodes &Class(UINT16 value);
  HiiOpCodes &SubClass(UINT16 value);
  HiiOpCodes &End();
  HiiOpCodes &Text(EFI_STRING_ID prompt, EFI_STRING_ID help, EFI_STRING_ID textTwo);
  HiiOpCodes &Subtitle(EFI_STRING_ID prompt, EFI_STRING_ID help = 0, UINT8 flags = 0);
  HiiOpCodes &OneOfOption(EFI_STRING_ID text, UINT8 flags, UINT8 type, UINT64 value);
  HiiOpCodes &Default(UINT16 defaultId, UINT8 type, UINT64 value);
  // A one-byte one-of question holding `options` (a buffer of option opcodes) and `defaults`
  // (default opcodes, or NULL), closed by its END.
  HiiOpCodes &OneOf(UINT16 questionId, UINT16 varStoreId, UINT16 offset, EFI_STRING_ID prompt, EFI_STRING_ID help, UINT8 questionFlags,
                    const HiiOpCodes &options, const HiiOpCodes *defaults);
  // A string question of minSize to maxSize characters with its defaults, closed by its END.
  HiiOpCodes &String(UINT16 questionId, UINT16 varStoreId, UINT16 offset, EFI_STRING_ID prompt, EFI_STRING_ID help, UINT8 questionFlags,
                     UINT8 minSize, UINT8 maxSize, const HiiOpCodes *defaults);

 private:
  bool Reserve(UINTN more);
  UINT8 *data_ = nullptr;
  UINTN size_ = 0;
  UINTN capacity_ = 0;
  bool failed_ = false;
};

// Replaces the opcodes between the label `startLabel` (the first opcode of `start`) and the label
// `endLabel` in every form of the package list's forms packages (of the form set `formsetGuid`
// when not NULL) by `start`'s and `end`'s opcodes, and updates the package list. The exported
// list is read as outside data: an opcode shorter than its header or running past its package
// ends the walk (EFI_VOLUME_CORRUPTED); a form without both labels is left as it is.
// EFI_NOT_FOUND when no form had both.
EFI_STATUS HiiUpdateForm(EFI_HII_HANDLE handle, const EFI_GUID *formsetGuid, const HiiOpCodes &start, const HiiOpCodes &end);

// The exported package list of an HII handle in a new pool buffer (*size bytes), or NULL.
EFI_HII_PACKAGE_LIST_HEADER *HiiExportPackageList(EFI_HII_HANDLE handle, UINTN *size);

// ---- Strings --------------------------------------------------------------------------------

// A new string in `language` (id 0 asks for a new id), or the string `id` set anew; 0 on failure.
EFI_STRING_ID HiiSetString(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR16 *text, const CHAR8 *language);
// The ';'-separated languages of the package list (a new pool string), or NULL.
CHAR8 *HiiGetSupportedLanguages(EFI_HII_HANDLE handle);

// ---- Configuration strings ------------------------------------------------------------------

// Lower-case hexadecimal digits of `bytes` in memory order, appended to `out` (outChars in all,
// the terminator included): GUID and PATH values. FALSE when it does not fit.
BOOLEAN ConfigAppendHexBytes(CHAR16 *out, UINTN outChars, const void *bytes, UINTN size);
// Four lower-case digits per character of a name: NAME values.
BOOLEAN ConfigAppendHexName(CHAR16 *out, UINTN outChars, const CHAR16 *name);
// "GUID=...&NAME=...&PATH=..." for a store; a new pool string, or NULL.
CHAR16 *ConfigBuildHeader(const EFI_GUID *guid, const CHAR16 *name, const EFI_DEVICE_PATH_PROTOCOL *path);

// The longest variable name a configuration header may carry, in characters.
inline constexpr UINTN kConfigNameMaxChars = 80;

// A parsed "GUID=<32 hex>&NAME=<4 hex per character>" start of a configuration string. `rest`
// points at what follows the name (an '&' or the end).
struct ConfigHeader {
  EFI_GUID guid;
  CHAR16 name[kConfigNameMaxChars + 1];
  const CHAR16 *rest;
};
// EFI_INVALID_PARAMETER with *errorAt at the first character that does not fit the form: a
// missing "GUID=", fewer than 32 digits, a missing "&NAME=", a name that is not whole groups of
// four digits, longer than kConfigNameMaxChars, holding a NUL, or not followed by '&' or the end.
EFI_STATUS ConfigParseHeader(const CHAR16 *text, ConfigHeader *header, const CHAR16 **errorAt);
// The "&OFFSET=" that begins an element after the header, or NULL.
const CHAR16 *ConfigFindOffset(const CHAR16 *rest);

// ---- An image's own package list ------------------------------------------------------------

// The strings of one language, ids 1 to count.
struct HiiLanguageStrings {
  const CHAR8 *language;
  const CHAR16 *const *strings;
  UINTN count;
};
// A package list named `guid`: the forms package (when `forms` is not NULL), then one string
// package per language (its language name is string 1); a new pool buffer, or NULL.
EFI_HII_PACKAGE_LIST_HEADER *HiiBuildPackageList(const EFI_GUID *guid, const HiiOpCodes *forms, const HiiLanguageStrings *languages, UINTN languageCount);
// The package-list protocol on the image's handle, as the loader puts it there for an image that
// carries packages; the list becomes the protocol's (freed by HiiUninstallImagePackageList).
EFI_STATUS HiiInstallImagePackageList(EFI_HANDLE image, EFI_HII_PACKAGE_LIST_HEADER *list);
void HiiUninstallImagePackageList(EFI_HANDLE image);
