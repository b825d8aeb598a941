/*
 * Mirrors UEFI variables into a folder and sends edits of that folder back. ExportEfivarfs writes
 * a file for each variable it can read. SnapshotEfivarfs is to be taken before a tool runs;
 * ApplyEfivarfsChanges takes a second one afterwards and turns the differences into SetVariable
 * calls. ParseEfivarfsFileName undoes EfivarfsFileName, which is how a changed file finds its
 * variable again.
 */
#include "host/board/efivarfs.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

namespace host {

namespace {

// Each 16-bit unit is encoded by itself, surrogates included, and DecodeUtf8 reverses it the same
// way. U+00E9 becomes C3 A9.
void AppendUtf8(std::string &out, char16_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-8 of the basic plane only, as variable names are UCS-2; nothing for anything else.
std::optional<std::u16string> DecodeUtf8(const std::string &in) {
  std::u16string out;
  for (size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    // The bounds test comes first, so a sequence cut off at the end of the text is refused, not
    // read past.
    auto cont = [&](size_t k) { return i + k < in.size() && (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80; };
    if (b < 0x80) {
      out.push_back(b);
      i += 1;
    } else if ((b & 0xE0) == 0xC0 && cont(1)) {
      out.push_back(char16_t(((b & 0x1F) << 6) | (in[i + 1] & 0x3F)));
      i += 2;
    } else if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      out.push_back(char16_t(((b & 0x0F) << 12) | ((in[i + 1] & 0x3F) << 6) | (in[i + 2] & 0x3F)));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::vector<UINT8> ReadAll(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<UINT8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::string EfivarfsFileName(const std::u16string &name, const EFI_GUID &guid) {
  std::string out;
  for (char16_t c : name) AppendUtf8(out, c);
  char text[40];
  std::snprintf(text, sizeof(text), "-%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2, guid.Data3,
                guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return out + text;
}

std::optional<EfivarfsName> ParseEfivarfsFileName(const std::string &file) {
  constexpr size_t kGuidText = 36;
  // The GUID is taken from the end because a name may itself contain dashes. The shortest file
  // name is 38 characters: one for the name, a dash and 36 of GUID.
  if (file.size() < kGuidText + 2 || file[file.size() - kGuidText - 1] != '-') return std::nullopt;
  const std::string guidText = file.substr(file.size() - kGuidText);
  unsigned int d1 = 0, d2 = 0, d3 = 0, b[8] = {};
  int consumed = 0;
  // %n is not counted among the 11 conversions. A field with too few digits still converts, so
  // consumed has to be 36 as well.
  if (std::sscanf(guidText.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7],
                  &consumed) != 11 ||
      consumed != static_cast<int>(kGuidText))
    return std::nullopt;
  const auto name = DecodeUtf8(file.substr(0, file.size() - kGuidText - 1));
  if (!name || name->empty()) return std::nullopt;
  EfivarfsName out;
  out.name = *name;
  out.guid = EFI_GUID{d1, static_cast<UINT16>(d2), static_cast<UINT16>(d3), {}};
  for (int i = 0; i < 8; ++i) out.guid.Data4[i] = static_cast<UINT8>(b[i]);
  return out;
}

int ExportEfivarfs(EFI_RUNTIME_SERVICES *runtime, const std::string &dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return -1;
  std::set<std::string> written;
  // An empty name starts the walk; afterwards name and guid hold the last variable, from which the
  // next call goes on.
  std::vector<CHAR16> name(64, 0);
  EFI_GUID guid{};
  int count = 0;
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = runtime->GetNextVariableName(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      // resize keeps the name already there, so the repeated call resumes at the same place.
      name.resize(size / sizeof(CHAR16) + 1, 0);
      continue;
    }
    if (status != EFI_SUCCESS) break;
    std::u16string current(name.data());
    std::vector<UINT8> data(4 + 64);
    UINT32 attributes = 0;
    UINTN dataSize = data.size() - 4;
    status = runtime->GetVariable(current.c_str(), &guid, &attributes, &dataSize, data.data() + 4);
    if (status == EFI_BUFFER_TOO_SMALL) {
      data.resize(4 + dataSize);
      status = runtime->GetVariable(current.c_str(), &guid, &attributes, &dataSize, data.data() + 4);
    }
    // The variable is skipped, and as its file is not in written, the sweep at the end removes an
    // older copy.
    if (status != EFI_SUCCESS) continue;
    data.resize(4 + dataSize);
    // Least significant byte first: attributes of 7 are stored as 07 00 00 00.
    for (int i = 0; i < 4; ++i) data[i] = static_cast<UINT8>(attributes >> (8 * i));
    std::string file = EfivarfsFileName(current, guid);
    std::ofstream out(std::filesystem::path(dir) / file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) return -1;
    written.insert(file);
    ++count;
  }
  for (const auto &entry : std::filesystem::directory_iterator(dir, error))
    if (entry.is_regular_file() && !written.count(entry.path().filename().string())) std::filesystem::remove(entry.path(), error);
  return count;
}

EfivarfsSnapshot SnapshotEfivarfs(const std::string &dir) {
  EfivarfsSnapshot snapshot;
  std::error_code error;
  // A folder that cannot be opened gives an empty snapshot: the failure goes into error and the
  // loop has nothing to walk.
  for (const auto &entry : std::filesystem::directory_iterator(dir, error))
    if (entry.is_regular_file()) snapshot[entry.path().filename().string()] = ReadAll(entry.path());
  return snapshot;
}

std::vector<EfivarfsWrite> ApplyEfivarfsChanges(EFI_RUNTIME_SERVICES *runtime, const EfivarfsSnapshot &before, const std::string &dir) {
  const EfivarfsSnapshot after = SnapshotEfivarfs(dir);
  std::vector<EfivarfsWrite> writes;
  for (const auto &[file, bytes] : after) {
    const auto old = before.find(file);
    // Only contents are compared, so a file rewritten with the same bytes is not sent.
    if (old != before.end() && old->second == bytes) continue;
    EfivarfsWrite w{file, false, EFI_INVALID_PARAMETER};
    const auto name = ParseEfivarfsFileName(file);
    if (name && bytes.size() >= 4) {
      const UINT32 attributes = UINT32(bytes[0]) | UINT32(bytes[1]) << 8 | UINT32(bytes[2]) << 16 | UINT32(bytes[3]) << 24;
      // A file of just 4 bytes passes a size of 0, which in UEFI deletes the variable unless the
      // append attribute is set; deleted stays false, as the file is still there.
      w.status = runtime->SetVariable(name->name.c_str(), &name->guid, attributes, bytes.size() - 4, bytes.size() > 4 ? bytes.data() + 4 : nullptr);
    }
    writes.push_back(w);
  }
  for (const auto &[file, bytes] : before) {
    if (after.count(file)) continue;
    EfivarfsWrite w{file, true, EFI_INVALID_PARAMETER};
    // Zero attributes and zero size ask for a delete. A name that cannot be parsed keeps the
    // EFI_INVALID_PARAMETER set above.
    if (const auto name = ParseEfivarfsFileName(file)) w.status = runtime->SetVariable(name->name.c_str(), &name->guid, 0, 0, nullptr);
    writes.push_back(w);
  }
  return writes;
}

}  // namespace host
