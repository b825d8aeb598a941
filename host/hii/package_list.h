// HII package lists as the host's HII database keeps them: string packages parsed into strings
// by id, every other package kept as its bytes. Package lists arrive from drivers, so the parser
// treats them as hostile: every length is checked against what is left, and a malformed list is
// refused whole.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "uefi/protocol/hii.h"

namespace host::hii {

struct StringPackage {
  std::string language;  // the whole field: the primary language, then ';' secondaries
  std::u16string languageWindow = std::u16string(16, u'\0');
  EFI_STRING_ID languageName = 0;
  std::map<EFI_STRING_ID, std::u16string> strings;
  // One past the highest id the package accounts for (strings and skipped ids alike).
  UINT32 nextId = 1;

  std::string Primary() const;
  std::string Secondary() const;  // "" when there are none
};

// One package of a list: a string package (index into PackageList::strings) or raw bytes.
struct Package {
  UINT8 type = 0;
  std::vector<UINT8> bytes;  // header included; empty for string packages
  int stringIndex = -1;
};

struct PackageList {
  EFI_GUID guid{};
  std::vector<Package> packages;  // in list order, without the end package
  std::vector<StringPackage> strings;

  bool HasType(UINT8 type) const;
  bool HasGuidPackage(const EFI_GUID &guid) const;
};

// Parses a string package (its header included). Refused: a header or language that does not
// fit, a string information offset outside the package, a block or string that runs past the
// package, a duplicate of an id that has no string, ids beyond 0xFFFF, SCSU text that is not
// plain (control tags), an unknown block type, or no end block.
EFI_STATUS ParseStringPackage(std::span<const UINT8> package, StringPackage &out);
std::vector<UINT8> SerializeStringPackage(const StringPackage &package);

// Parses a whole list: header length within the bytes given, every package at least a header and
// within the list, the end package present and last, string packages parsed, and no two string
// packages for one primary language.
EFI_STATUS ParsePackageList(std::span<const UINT8> bytes, PackageList &out);
std::vector<UINT8> SerializePackageList(const PackageList &list);

bool SameLanguage(const std::string &a, const std::string &b);  // ASCII case folded

}  // namespace host::hii
