#include "host/board/efivarfs.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

namespace host {

std::string EfivarfsFileName(const std::u16string &name, const EFI_GUID &guid) {
  std::string out;
  for (char16_t c : name) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  char text[40];
  std::snprintf(text, sizeof(text), "-%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2, guid.Data3,
                guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return out + text;
}

int ExportEfivarfs(EFI_RUNTIME_SERVICES *runtime, const std::string &dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return -1;
  std::set<std::string> written;
  std::vector<CHAR16> name(64, 0);
  EFI_GUID guid{};
  int count = 0;
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = runtime->GetNextVariableName(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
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
    if (status != EFI_SUCCESS) continue;
    data.resize(4 + dataSize);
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

}  // namespace host
