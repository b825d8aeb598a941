// Builds HII package lists byte by byte for tests and for images that carry strings: string
// packages from (language, strings), and lower-level string information blocks for lists that
// exercise every block kind (or break the rules on purpose).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "uefi/protocol/hii.h"

namespace host::hii {

// The string information blocks of one string package, in order.
class StringBlocks {
 public:
  StringBlocks &Ucs2(const std::u16string &text);
  StringBlocks &Ucs2Font(UINT8 fontId, const std::u16string &text);
  StringBlocks &Ucs2s(std::initializer_list<std::u16string> texts);
  StringBlocks &Scsu(const std::string &latin1);
  StringBlocks &Scsus(std::initializer_list<std::string> texts);
  StringBlocks &Skip1(UINT8 count);
  StringBlocks &Skip2(UINT16 count);
  StringBlocks &Duplicate(EFI_STRING_ID id);
  StringBlocks &Ext2(UINT8 type2, const std::vector<UINT8> &payload);
  StringBlocks &End();
  StringBlocks &Raw(const std::vector<UINT8> &bytes);
  const std::vector<UINT8> &Bytes() const { return bytes_; }

 private:
  std::vector<UINT8> bytes_;
};

// One string package: the header with its language field, then the blocks as given (End() is not
// added for you, so a test can leave it out).
std::vector<UINT8> StringPackageBytes(const std::string &language, const StringBlocks &blocks, EFI_STRING_ID languageName = 0);

// A package of any type: the 4-byte header, then the body.
std::vector<UINT8> PackageBytes(UINT8 type, const std::vector<UINT8> &body);

// A package list: the header, the packages, then the end package.
std::vector<UINT8> PackageListBytes(const EFI_GUID &guid, std::initializer_list<std::vector<UINT8>> packages);
std::vector<UINT8> PackageListBytes(const EFI_GUID &guid, const std::vector<std::vector<UINT8>> &packages);

struct LanguageStrings {
  std::string language;
  std::vector<std::u16string> strings;  // ids 1, 2, ...
};

// The common case: one string package per language, strings numbered from 1 in SIBT_STRING_UCS2
// blocks.
std::vector<UINT8> MakeStringPackageList(const EFI_GUID &guid, std::initializer_list<LanguageStrings> languages);

}  // namespace host::hii
