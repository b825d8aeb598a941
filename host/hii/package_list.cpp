// Parsing and writing HII package lists and string packages.
#include "host/hii/package_list.h"

#include <algorithm>
#include <cstring>

#include "lib/base_lib.h"

namespace host::hii {
namespace {

// Ids are 16 bits wide, but they are counted in 32 bits so that stepping past this value does not
// wrap to 0.
constexpr UINT32 kMaxStringId = 0xFFFF;
constexpr UINTN kPackageHeaderSize = sizeof(EFI_HII_PACKAGE_HEADER);

void AppendBytes(std::vector<UINT8> &out, const void *data, size_t size) {
  const auto *bytes = static_cast<const UINT8 *>(data);
  out.insert(out.end(), bytes, bytes + size);
}

template <typename T>
void Append(std::vector<UINT8> &out, T value) {
  AppendBytes(out, &value, sizeof(value));
}

// Overwrites four bytes that must already be in the vector. Copying bytewise means the offset
// needs no alignment.
void PatchU32(std::vector<UINT8> &out, size_t offset, UINT32 value) { std::memcpy(out.data() + offset, &value, sizeof(value)); }

UINT32 PackageHeaderWord(UINT32 length, UINT8 type) { return (length & 0xFFFFFF) | (UINT32(type) << 24); }

// A NUL-terminated UCS-2 string; the terminator must lie within the block's bytes.
bool ReadUcs2(ByteReader &in, std::u16string &out) {
  out.clear();
  for (;;) {
    UINT16 c = 0;
    if (!in.Read(c)) return false;
    if (c == 0) return true;
    out.push_back(static_cast<char16_t>(c));
  }
}

// SCSU text in its initial state with no tags is Latin-1: bytes 0x20-0x7F and tab, line feed and
// carriage return stand for themselves, and 0x80-0xFF are window 0 (U+0080-U+00FF). Tags switch
// windows and modes; a package that uses them is refused rather than decoded wrong.
EFI_STATUS ReadScsu(ByteReader &in, std::u16string &out) {
  out.clear();
  for (;;) {
    UINT8 c = 0;
    if (!in.Read(c)) return EFI_INVALID_PARAMETER;
    if (c == 0) return EFI_SUCCESS;
    if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) return EFI_UNSUPPORTED;
    out.push_back(static_cast<char16_t>(c));
  }
}

// Turns a package's blocks into an id-to-text map. Blocks carry no ids: position decides, so
// nextId_ must advance for each string and skip in order. Use one parser per package, since the
// counter starts at 1 and is not reset.
class StringBlockParser {
 public:
  explicit StringBlockParser(StringPackage &out) : out_(out) {}

  // Runs until the end block or the first error. On an error the package given to the constructor
  // may be half filled, so ParseStringPackage passes a local one.
  EFI_STATUS Parse(ByteReader &in) {
    for (;;) {
      UINT8 type = 0;
      if (!in.Read(type)) return EFI_INVALID_PARAMETER;  // ran off the package with no end block
      EFI_STATUS status = EFI_SUCCESS;
      switch (type) {
        case EFI_HII_SIBT_END:
          // Keeps the counter as well as the strings, so ids skipped after the last string are not
          // lost.
          out_.nextId = nextId_;
          return EFI_SUCCESS;
        case EFI_HII_SIBT_STRING_SCSU:
        case EFI_HII_SIBT_STRING_SCSU_FONT:
        case EFI_HII_SIBT_STRING_UCS2:
        case EFI_HII_SIBT_STRING_UCS2_FONT:
          status = Strings(in, type, false);
          break;
        case EFI_HII_SIBT_STRINGS_SCSU:
        case EFI_HII_SIBT_STRINGS_SCSU_FONT:
        case EFI_HII_SIBT_STRINGS_UCS2:
        case EFI_HII_SIBT_STRINGS_UCS2_FONT:
          status = Strings(in, type, true);
          break;
        case EFI_HII_SIBT_DUPLICATE: {
          UINT16 original = 0;
          if (!in.Read(original)) return EFI_INVALID_PARAMETER;
          auto found = out_.strings.find(original);
          // The original must already have text: a later id, or one that was skipped over, refuses
          // the package.
          if (found == out_.strings.end()) return EFI_INVALID_PARAMETER;
          std::u16string copy = found->second;
          status = Assign(std::move(copy));
          break;
        }
        case EFI_HII_SIBT_SKIP1: {
          UINT8 count = 0;
          if (!in.Read(count)) return EFI_INVALID_PARAMETER;
          status = SkipIds(count);
          break;
        }
        case EFI_HII_SIBT_SKIP2: {
          UINT16 count = 0;
          if (!in.Read(count)) return EFI_INVALID_PARAMETER;
          status = SkipIds(count);
          break;
        }
        case EFI_HII_SIBT_EXT1:
        case EFI_HII_SIBT_EXT2:
        case EFI_HII_SIBT_EXT4:
          status = Extended(in, type);
          break;
        default:
          return EFI_INVALID_PARAMETER;
      }
      if (EFI_ERROR(status)) return status;
    }
  }

 private:
  EFI_STATUS Strings(ByteReader &in, UINT8 type, bool counted) {
    // Relies on the SCSU block types being numbered below the UCS-2 ones.
    const bool scsu = type <= EFI_HII_SIBT_STRINGS_SCSU_FONT;
    const bool font = type == EFI_HII_SIBT_STRING_SCSU_FONT || type == EFI_HII_SIBT_STRINGS_SCSU_FONT ||
                      type == EFI_HII_SIBT_STRING_UCS2_FONT || type == EFI_HII_SIBT_STRINGS_UCS2_FONT;
    UINT8 fontId = 0;
    // The font id comes before the count in the block. It is read to move past it and then
    // dropped.
    if (font && !in.Read(fontId)) return EFI_INVALID_PARAMETER;
    UINT16 count = 1;
    if (counted && !in.Read(count)) return EFI_INVALID_PARAMETER;
    // A count of 0 is accepted and uses no ids.
    for (UINT32 i = 0; i < count; ++i) {
      std::u16string text;
      if (scsu) {
        const EFI_STATUS status = ReadScsu(in, text);
        if (EFI_ERROR(status)) return status;
      } else if (!ReadUcs2(in, text)) {
        return EFI_INVALID_PARAMETER;
      }
      const EFI_STATUS status = Assign(std::move(text));
      if (EFI_ERROR(status)) return status;
    }
    return EFI_SUCCESS;
  }

  // Steps over an extended block without interpreting it; it uses no string id. An EXT2 block with
  // length 7 has a 4-byte header, so 3 bytes are skipped.
  EFI_STATUS Extended(ByteReader &in, UINT8 type) {
    UINT8 type2 = 0;
    UINT32 length = 0;
    UINT32 headerSize = 0;
    if (!in.Read(type2)) return EFI_INVALID_PARAMETER;
    if (type == EFI_HII_SIBT_EXT1) {
      UINT8 l = 0;
      if (!in.Read(l)) return EFI_INVALID_PARAMETER;
      length = l;
      headerSize = sizeof(EFI_HII_SIBT_EXT1_BLOCK);
    } else if (type == EFI_HII_SIBT_EXT2) {
      UINT16 l = 0;
      if (!in.Read(l)) return EFI_INVALID_PARAMETER;
      length = l;
      headerSize = sizeof(EFI_HII_SIBT_EXT2_BLOCK);
    } else {
      if (!in.Read(length)) return EFI_INVALID_PARAMETER;
      headerSize = sizeof(EFI_HII_SIBT_EXT4_BLOCK);
    }
    // Length covers the whole block; what follows the header is not ours to read.
    if (length < headerSize || !in.Skip(length - headerSize)) return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
  }

  // Gives the text the next id. Id 0xFFFF can still be used; after it the counter stands at
  // 0x10000 and a further string is refused.
  EFI_STATUS Assign(std::u16string text) {
    if (nextId_ > kMaxStringId) return EFI_INVALID_PARAMETER;
    out_.strings[static_cast<EFI_STRING_ID>(nextId_)] = std::move(text);
    ++nextId_;
    return EFI_SUCCESS;
  }

  EFI_STATUS SkipIds(UINT32 count) {
    nextId_ += count;
    // One past the last id may be 0x10000; beyond, an id would not fit its 16 bits.
    if (nextId_ > kMaxStringId + 1) return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
  }

  StringPackage &out_;
  UINT32 nextId_ = 1;
};

}  // namespace

// Folds ASCII letters only and compares whole tags: "en-US" equals "EN-us", but "en" does not
// match "en-US".
bool SameLanguage(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The text before the first semicolon, or the whole field if there is none: "en-US;fr;de" gives
// "en-US".
std::string StringPackage::Primary() const { return language.substr(0, language.find(';')); }

// What follows the first semicolon, with later ones kept: "en-US;fr;de" gives "fr;de", and "en-US"
// gives an empty string.
std::string StringPackage::Secondary() const {
  const size_t separator = language.find(';');
  return separator == std::string::npos ? std::string() : language.substr(separator + 1);
}

bool PackageList::HasType(UINT8 type) const {
  return std::any_of(packages.begin(), packages.end(), [&](const Package &p) { return p.type == type; });
}

// The GUID lies directly after the 4-byte package header, so the size is checked before it is
// compared.
bool PackageList::HasGuidPackage(const EFI_GUID &wanted) const {
  for (const Package &p : packages) {
    if (p.type != EFI_HII_PACKAGE_TYPE_GUID || p.bytes.size() < sizeof(EFI_HII_GUID_PACKAGE_HDR)) continue;
    if (GuidEqual(p.bytes.data() + kPackageHeaderSize, wanted)) return true;
  }
  return false;
}

// Reads the fixed fields, then the language, then the blocks, and assigns out only after all three
// succeed.
EFI_STATUS ParseStringPackage(std::span<const UINT8> package, StringPackage &out) {
  ByteReader in(package);
  UINT32 headerWord = 0, hdrSize = 0, stringInfoOffset = 0;
  UINT16 window[16] = {};
  UINT16 languageName = 0;
  if (!in.Read(headerWord) || !in.Read(hdrSize) || !in.Read(stringInfoOffset) || !in.ReadBytes(window, sizeof(window)) ||
      !in.Read(languageName))
    return EFI_INVALID_PARAMETER;
  const UINT32 length = headerWord & 0xFFFFFF;
  if ((headerWord >> 24) != EFI_HII_PACKAGE_STRINGS || length != package.size()) return EFI_INVALID_PARAMETER;
  // Checked as sizes against the package, never as end pointers.
  if (hdrSize <= sizeof(EFI_HII_STRING_PACKAGE_HDR) || hdrSize > package.size()) return EFI_INVALID_PARAMETER;
  // The blocks may start later than the header's end but not inside the header. An offset equal to
  // the package size passes here and fails in the block parser, which finds no end block.
  if (stringInfoOffset < hdrSize || stringInfoOffset > package.size()) return EFI_INVALID_PARAMETER;

  StringPackage parsed;
  // Limits the language to the header's variable part, so a missing terminator cannot make the
  // loop run on into the blocks.
  ByteReader languageField = in.Sub(hdrSize - sizeof(EFI_HII_STRING_PACKAGE_HDR));
  for (;;) {
    CHAR8 c = 0;
    if (!languageField.Read(c)) return EFI_INVALID_PARAMETER;  // no terminator inside the header
    if (c == '\0') break;
    parsed.language.push_back(c);
  }
  // Refuses a field such as ";fr", because ParsePackageList tells string packages apart by their
  // primary language.
  if (parsed.Primary().empty()) return EFI_INVALID_PARAMETER;
  parsed.languageWindow.assign(window, window + 16);
  parsed.languageName = languageName;

  // Needed because a gap is allowed between the end of the language field and the first block.
  if (!in.Seek(stringInfoOffset)) return EFI_INVALID_PARAMETER;
  StringBlockParser blocks(parsed);
  const EFI_STATUS status = blocks.Parse(in);
  if (EFI_ERROR(status)) return status;
  out = std::move(parsed);
  return EFI_SUCCESS;
}

// Writes a package that parses back to the same ids and texts, though not always the same bytes:
// strings become plain UCS-2 blocks, so SCSU, font and duplicate blocks are not reproduced.
std::vector<UINT8> SerializeStringPackage(const StringPackage &package) {
  std::vector<UINT8> out;
  const UINT32 hdrSize = static_cast<UINT32>(sizeof(EFI_HII_STRING_PACKAGE_HDR) + package.language.size() + 1);
  Append<UINT32>(out, 0);  // patched below
  Append<UINT32>(out, hdrSize);
  Append<UINT32>(out, hdrSize);
  for (size_t i = 0; i < 16; ++i) Append<UINT16>(out, i < package.languageWindow.size() ? package.languageWindow[i] : 0);
  Append<UINT16>(out, package.languageName);
  AppendBytes(out, package.language.c_str(), package.language.size() + 1);

  // Writes the shortest skip that fits: a gap of 5 becomes SKIP1, a gap of 300 becomes SKIP2, and
  // a gap of 0 writes nothing.
  auto skip = [&out](UINT32 count) {
    while (count > 0) {
      const UINT32 step = std::min<UINT32>(count, 0xFFFF);
      if (step <= 0xFF) {
        Append<UINT8>(out, EFI_HII_SIBT_SKIP1);
        Append<UINT8>(out, static_cast<UINT8>(step));
      } else {
        Append<UINT8>(out, EFI_HII_SIBT_SKIP2);
        Append<UINT16>(out, static_cast<UINT16>(step));
      }
      count -= step;
    }
  };
  UINT32 id = 1;
  for (const auto &[stringId, text] : package.strings) {
    // Ids must come in ascending order and start at 1 or later, or this unsigned difference wraps.
    // With strings at 1 and 5, the second pass has id 2 and skips 3.
    skip(stringId - id);
    Append<UINT8>(out, EFI_HII_SIBT_STRING_UCS2);
    for (char16_t c : text) Append<UINT16>(out, static_cast<UINT16>(c));
    Append<UINT16>(out, 0);
    id = UINT32(stringId) + 1;
  }
  // Ids reserved past the last string stay reserved.
  if (package.nextId > id) skip(package.nextId - id);
  Append<UINT8>(out, EFI_HII_SIBT_END);
  PatchU32(out, 0, PackageHeaderWord(static_cast<UINT32>(out.size()), EFI_HII_PACKAGE_STRINGS));
  return out;
}

// Builds the list in a local and moves it to out at the end, so one bad package refuses the whole
// list and leaves out unchanged.
EFI_STATUS ParsePackageList(std::span<const UINT8> bytes, PackageList &out) {
  ByteReader in(bytes);
  EFI_GUID guid{};
  UINT32 listLength = 0;
  if (!in.Read(guid) || !in.Read(listLength)) return EFI_INVALID_PARAMETER;
  // The buffer may be longer than the list; bytes past the stated length are ignored.
  if (listLength < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || listLength > bytes.size()) return EFI_INVALID_PARAMETER;
  ByteReader packages = ByteReader(bytes.first(listLength));
  packages.Skip(sizeof(EFI_HII_PACKAGE_LIST_HEADER));

  PackageList parsed;
  parsed.guid = guid;
  for (;;) {
    UINT32 headerWord = 0;
    // Peeks so that the header word stays in the span read next: ParseStringPackage expects it
    // there, and other packages are stored with it.
    if (!packages.Peek(headerWord)) return EFI_INVALID_PARAMETER;  // no end package
    const UINT32 length = headerWord & 0xFFFFFF;
    const UINT8 type = static_cast<UINT8>(headerWord >> 24);
    std::span<const UINT8> body;
    if (length < kPackageHeaderSize || !packages.ReadSpan(length, body)) return EFI_INVALID_PARAMETER;
    if (type == EFI_HII_PACKAGE_END) {
      // The end package is the list's last word.
      if (length != kPackageHeaderSize || packages.Remaining() != 0) return EFI_INVALID_PARAMETER;
      break;
    }
    Package package;
    package.type = type;
    if (type == EFI_HII_PACKAGE_STRINGS) {
      StringPackage strings;
      const EFI_STATUS status = ParseStringPackage(body, strings);
      if (EFI_ERROR(status)) return status;
      // Two string packages for one primary language are refused, ignoring case and secondary
      // languages, so "en-US;fr" clashes with "en-us".
      for (const StringPackage &other : parsed.strings)
        if (SameLanguage(other.Primary(), strings.Primary())) return EFI_INVALID_PARAMETER;
      package.stringIndex = static_cast<int>(parsed.strings.size());
      // String packages are held in decoded form here, with their index in the package entry;
      // other packages keep their raw bytes. The index is taken before the push, so it names this
      // element.
      parsed.strings.push_back(std::move(strings));
    } else {
      if (type == EFI_HII_PACKAGE_TYPE_GUID && length < sizeof(EFI_HII_GUID_PACKAGE_HDR)) return EFI_INVALID_PARAMETER;
      package.bytes.assign(body.begin(), body.end());
    }
    parsed.packages.push_back(std::move(package));
  }
  out = std::move(parsed);
  return EFI_SUCCESS;
}

// Keeps the package order. String packages are encoded again from their decoded form, and the
// others are copied byte for byte.
std::vector<UINT8> SerializePackageList(const PackageList &list) {
  std::vector<UINT8> out;
  Append(out, list.guid);
  Append<UINT32>(out, 0);  // patched below
  for (const Package &package : list.packages) {
    if (package.stringIndex >= 0) {
      const std::vector<UINT8> strings = SerializeStringPackage(list.strings[static_cast<size_t>(package.stringIndex)]);
      AppendBytes(out, strings.data(), strings.size());
    } else {
      AppendBytes(out, package.bytes.data(), package.bytes.size());
    }
  }
  // ParsePackageList does not store the end package, so it is added here, before the total length
  // is patched in.
  Append<UINT32>(out, PackageHeaderWord(kPackageHeaderSize, EFI_HII_PACKAGE_END));
  PatchU32(out, sizeof(EFI_GUID), static_cast<UINT32>(out.size()));
  return out;
}

}  // namespace host::hii
