// Byte-exact HII package lists for tests and images.
#include "host/hii/package_builder.h"

#include <cstring>

namespace host::hii {
namespace {

// Appends the value's bytes as they lie in memory, so the output is little-endian on a
// little-endian host. T must be a plain type without pointers or padding.
template <typename T>
void Put(std::vector<UINT8> &out, T value) {
  const auto *bytes = reinterpret_cast<const UINT8 *>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(value));
}

// A zero character inside the text would end the string early for a reader, which would then take
// the rest as further blocks.
void PutUcs2(std::vector<UINT8> &out, const std::u16string &text) {
  for (char16_t c : text) Put<UINT16>(out, static_cast<UINT16>(c));
  Put<UINT16>(out, 0);
}

void PutLatin1(std::vector<UINT8> &out, const std::string &text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// Length in the low 24 bits, type in the top 8: length 0x30 and type 4 give 0x04000030. Longer
// lengths lose their high bits.
UINT32 HeaderWord(size_t length, UINT8 type) { return (static_cast<UINT32>(length) & 0xFFFFFF) | (UINT32(type) << 24); }

}  // namespace

// Like the other block methods, returns the object so that calls can be chained. The string takes
// the next free id.
StringBlocks &StringBlocks::Ucs2(const std::u16string &text) {
  bytes_.push_back(EFI_HII_SIBT_STRING_UCS2);
  PutUcs2(bytes_, text);
  return *this;
}

StringBlocks &StringBlocks::Ucs2Font(UINT8 fontId, const std::u16string &text) {
  bytes_.push_back(EFI_HII_SIBT_STRING_UCS2_FONT);
  bytes_.push_back(fontId);
  PutUcs2(bytes_, text);
  return *this;
}

// One block with a 16-bit count in front of the texts; each text still takes its own id.
StringBlocks &StringBlocks::Ucs2s(std::initializer_list<std::u16string> texts) {
  bytes_.push_back(EFI_HII_SIBT_STRINGS_UCS2);
  Put<UINT16>(bytes_, static_cast<UINT16>(texts.size()));
  for (const auto &text : texts) PutUcs2(bytes_, text);
  return *this;
}

StringBlocks &StringBlocks::Scsu(const std::string &latin1) {
  bytes_.push_back(EFI_HII_SIBT_STRING_SCSU);
  PutLatin1(bytes_, latin1);
  return *this;
}

StringBlocks &StringBlocks::Scsus(std::initializer_list<std::string> texts) {
  bytes_.push_back(EFI_HII_SIBT_STRINGS_SCSU);
  Put<UINT16>(bytes_, static_cast<UINT16>(texts.size()));
  for (const auto &text : texts) PutLatin1(bytes_, text);
  return *this;
}

// Passes over ids without giving them text: one string, Skip1(3), then another string puts the
// second at id 5.
StringBlocks &StringBlocks::Skip1(UINT8 count) {
  bytes_.push_back(EFI_HII_SIBT_SKIP1);
  bytes_.push_back(count);
  return *this;
}

StringBlocks &StringBlocks::Skip2(UINT16 count) {
  bytes_.push_back(EFI_HII_SIBT_SKIP2);
  Put<UINT16>(bytes_, count);
  return *this;
}

// Gives the next id the text of an existing one. ParseStringPackage accepts this when that id got
// its text earlier in the same package.
StringBlocks &StringBlocks::Duplicate(EFI_STRING_ID id) {
  bytes_.push_back(EFI_HII_SIBT_DUPLICATE);
  Put<UINT16>(bytes_, id);
  return *this;
}

// The length field counts the whole block, header included, so 3 payload bytes after the 4-byte
// header give 7.
StringBlocks &StringBlocks::Ext2(UINT8 type2, const std::vector<UINT8> &payload) {
  bytes_.push_back(EFI_HII_SIBT_EXT2);
  bytes_.push_back(type2);
  Put<UINT16>(bytes_, static_cast<UINT16>(sizeof(EFI_HII_SIBT_EXT2_BLOCK) + payload.size()));
  bytes_.insert(bytes_.end(), payload.begin(), payload.end());
  return *this;
}

StringBlocks &StringBlocks::End() {
  bytes_.push_back(EFI_HII_SIBT_END);
  return *this;
}

// Appends bytes unchecked, which lets a caller produce malformed blocks.
StringBlocks &StringBlocks::Raw(const std::vector<UINT8> &bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

// The header size is written twice, the second time as the offset of the blocks, because they
// follow the header directly. For "en-US", 46 fixed bytes and 6 for the text with its NUL make 52.
std::vector<UINT8> StringPackageBytes(const std::string &language, const StringBlocks &blocks, EFI_STRING_ID languageName) {
  std::vector<UINT8> out;
  const size_t hdrSize = sizeof(EFI_HII_STRING_PACKAGE_HDR) + language.size() + 1;
  const size_t total = hdrSize + blocks.Bytes().size();
  Put<UINT32>(out, HeaderWord(total, EFI_HII_PACKAGE_STRINGS));
  Put<UINT32>(out, static_cast<UINT32>(hdrSize));
  Put<UINT32>(out, static_cast<UINT32>(hdrSize));
  for (int i = 0; i < 16; ++i) Put<UINT16>(out, 0);
  Put<UINT16>(out, languageName);
  PutLatin1(out, language);
  out.insert(out.end(), blocks.Bytes().begin(), blocks.Bytes().end());
  return out;
}

std::vector<UINT8> PackageBytes(UINT8 type, const std::vector<UINT8> &body) {
  std::vector<UINT8> out;
  Put<UINT32>(out, HeaderWord(sizeof(EFI_HII_PACKAGE_HEADER) + body.size(), type));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The list length goes in as 0 and is patched at the end, when the end package is counted too. An
// empty list is 20 + 4 = 24 bytes.
std::vector<UINT8> PackageListBytes(const EFI_GUID &guid, const std::vector<std::vector<UINT8>> &packages) {
  std::vector<UINT8> out;
  Put(out, guid);
  Put<UINT32>(out, 0);
  for (const auto &package : packages) out.insert(out.end(), package.begin(), package.end());
  Put<UINT32>(out, HeaderWord(sizeof(EFI_HII_PACKAGE_HEADER), EFI_HII_PACKAGE_END));
  const UINT32 length = static_cast<UINT32>(out.size());
  std::memcpy(out.data() + sizeof(EFI_GUID), &length, sizeof(length));
  return out;
}

std::vector<UINT8> PackageListBytes(const EFI_GUID &guid, std::initializer_list<std::vector<UINT8>> packages) {
  return PackageListBytes(guid, std::vector<std::vector<UINT8>>(packages));
}

// Ids follow the position in each language's vector, so translations of one string must stand at
// the same index in every language.
std::vector<UINT8> MakeStringPackageList(const EFI_GUID &guid, std::initializer_list<LanguageStrings> languages) {
  std::vector<std::vector<UINT8>> packages;
  for (const LanguageStrings &language : languages) {
    StringBlocks blocks;
    for (const auto &text : language.strings) blocks.Ucs2(text);
    blocks.End();
    packages.push_back(StringPackageBytes(language.language, blocks));
  }
  return PackageListBytes(guid, packages);
}

}  // namespace host::hii
