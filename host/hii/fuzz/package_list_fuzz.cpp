// Arbitrary bytes as a package list handed to the HII database: the parser reads nothing past
// them, and whatever it accepts is written back into a list that parses to the same strings and
// serves every one of them through the string protocol.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/hii/hii_database.h"
#include "host/hii/package_list.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace host::hii;
  PackageList list;
  if (ParsePackageList(std::span<const UINT8>(data, size), list) != EFI_SUCCESS) return 0;

  const std::vector<UINT8> written = SerializePackageList(list);
  PackageList again;
  Check(ParsePackageList(written, again) == EFI_SUCCESS);
  Check(again.strings.size() == list.strings.size() && again.packages.size() == list.packages.size());
  for (size_t i = 0; i < list.strings.size(); ++i) {
    Check(again.strings[i].language == list.strings[i].language);
    Check(again.strings[i].strings == list.strings[i].strings);
    Check(again.strings[i].nextId == list.strings[i].nextId);
  }

  HiiDatabase db;
  EFI_HII_HANDLE handle = nullptr;
  Check(db.NewPackageList(std::span<const UINT8>(data, size), nullptr, &handle) == EFI_SUCCESS);
  EFI_HII_STRING_PROTOCOL *strings = db.Strings();
  for (const StringPackage &package : list.strings) {
    const std::string language = package.Primary();
    for (const auto &[id, text] : package.strings) {
      UINTN needed = 0;
      Check(strings->GetString(strings, language.c_str(), handle, id, nullptr, &needed, nullptr) == EFI_BUFFER_TOO_SMALL);
      Check(needed == (text.size() + 1) * sizeof(CHAR16));
      std::vector<CHAR16> buffer(text.size() + 1);
      Check(strings->GetString(strings, language.c_str(), handle, id, buffer.data(), &needed, nullptr) == EFI_SUCCESS);
      Check(std::u16string(buffer.data(), text.size()) == text);
    }
  }
  return 0;
}
