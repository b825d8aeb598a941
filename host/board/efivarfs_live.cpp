#include "host/board/efivarfs_live.h"

#include <cerrno>
#include <cstring>

#include "host/board/efivarfs.h"
#include "uefi/variable.h"

namespace host {

namespace {

// The attributes a writer may pass; anything else the kernel refuses before the firmware sees it.
constexpr UINT32 kAttributeMask = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                                  EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                  EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;
// No variable name is longer than this; a firmware asking for more is not believed.
constexpr UINTN kMaxNameBytes = 64 * 1024;
// A walk that has not ended by then is going round in circles.
constexpr size_t kMaxVariables = 100000;
// No store on this board holds a variable larger than this; a larger size is not believed.
constexpr UINTN kMaxDataSize = 16 * 1024 * 1024;

UINT32 LittleEndian32(const UINT8 *bytes) {
  return UINT32(bytes[0]) | UINT32(bytes[1]) << 8 | UINT32(bytes[2]) << 16 | UINT32(bytes[3]) << 24;
}

}  // namespace

int EfivarfsErrno(EFI_STATUS status) {
  switch (status) {
    case EFI_SUCCESS: return 0;
    case EFI_INVALID_PARAMETER: return EINVAL;
    case EFI_OUT_OF_RESOURCES: return ENOSPC;
    case EFI_DEVICE_ERROR: return EIO;
    case EFI_WRITE_PROTECTED: return EROFS;
    case EFI_SECURITY_VIOLATION: return EACCES;
    case EFI_NOT_FOUND: return ENOENT;
    default: return EINVAL;
  }
}

int LiveEfivarfs::List(std::vector<std::string> &files) {
  files.clear();
  std::set<std::string> seen;
  std::vector<CHAR16> name(512, 0);  // starts as the empty name: the walk's first call
  EFI_GUID guid{};
  while (files.size() < kMaxVariables) {
    UINTN size = name.size() * sizeof(CHAR16);
    const EFI_STATUS status = runtime_->GetNextVariableName(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      if (size <= name.size() * sizeof(CHAR16) || size > kMaxNameBytes) return EIO;
      name.resize(size / sizeof(CHAR16) + 1, 0);
      continue;
    }
    if (status == EFI_NOT_FOUND) break;
    if (status != EFI_SUCCESS) return EfivarfsErrno(status);
    // The name must end inside the buffer the firmware was given.
    size_t length = 0;
    while (length < name.size() && name[length] != 0) ++length;
    if (length == 0 || length == name.size()) return EIO;
    const std::string file = EfivarfsFileName(std::u16string(name.data(), length), guid);
    // A firmware that hands out one name twice would make the walk endless.
    if (!seen.insert(file).second) return EIO;
    files.push_back(file);
  }
  for (const std::string &file : created_)
    if (!seen.count(file)) files.push_back(file);
  return 0;
}

int LiveEfivarfs::Size(const std::string &file, UINT64 &size) {
  const auto name = ParseEfivarfsFileName(file);
  if (!name) return ENOENT;
  UINTN dataSize = 0;
  const EFI_STATUS status = runtime_->GetVariable(name->name.c_str(), &name->guid, nullptr, &dataSize, nullptr);
  if (status == EFI_BUFFER_TOO_SMALL) {
    if (dataSize == 0 || dataSize > kMaxDataSize) return EIO;
    size = sizeof(UINT32) + dataSize;
    return 0;
  }
  if (status == EFI_NOT_FOUND && created_.count(file)) {
    size = 0;
    return 0;
  }
  return status == EFI_NOT_FOUND ? ENOENT : EfivarfsErrno(status);
}

int LiveEfivarfs::Read(const std::string &file, UINT64 offset, size_t count, std::vector<UINT8> &out) {
  out.clear();
  const auto name = ParseEfivarfsFileName(file);
  if (!name) return ENOENT;
  UINTN dataSize = 0;
  EFI_STATUS status = runtime_->GetVariable(name->name.c_str(), &name->guid, nullptr, &dataSize, nullptr);
  // A file created but not written yet reads as empty.
  if (status == EFI_NOT_FOUND) return 0;
  if (status != EFI_BUFFER_TOO_SMALL) return status == EFI_SUCCESS ? EIO : EfivarfsErrno(status);
  if (dataSize == 0 || dataSize > kMaxDataSize) return EIO;
  std::vector<UINT8> bytes(sizeof(UINT32) + dataSize);
  UINT32 attributes = 0;
  UINTN got = dataSize;
  status = runtime_->GetVariable(name->name.c_str(), &name->guid, &attributes, &got, bytes.data() + sizeof(UINT32));
  if (status != EFI_SUCCESS) return EfivarfsErrno(status);
  // The firmware may have answered with less than it announced, never with more.
  if (got > dataSize) return EIO;
  bytes.resize(sizeof(UINT32) + got);
  std::memcpy(bytes.data(), &attributes, sizeof attributes);
  if (offset >= bytes.size()) return 0;
  const size_t take = std::min<size_t>(count, bytes.size() - offset);
  out.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.begin() + static_cast<std::ptrdiff_t>(offset + take));
  return 0;
}

int LiveEfivarfs::Write(const std::string &file, const UINT8 *bytes, size_t count, bool append) {
  const auto name = ParseEfivarfsFileName(file);
  if (!name) return EINVAL;
  if (count < sizeof(UINT32)) return EINVAL;
  UINT32 attributes = LittleEndian32(bytes);
  if ((attributes & ~kAttributeMask) != 0) return EINVAL;
  if (append) attributes |= EFI_VARIABLE_APPEND_WRITE;
  if (count > kMaxWrite) {
    if (log_) log_("efivars: write " + file + " not sent: " + std::to_string(count) + " bytes in one write");
    return ENOSPC;
  }
  // The data goes on as the writer gave it, also when it is what the variable already holds.
  const std::vector<UINT8> data(bytes + sizeof(UINT32), bytes + count);
  static const UINT8 kNoData = 0;
  const EFI_STATUS status = runtime_->SetVariable(name->name.c_str(), &name->guid, attributes, data.size(), data.empty() ? &kNoData : data.data());
  if (log_) log_("efivars: write " + file + (EFI_ERROR(status) ? " refused: " + StatusText(status) : ""));
  if (EFI_ERROR(status)) return EfivarfsErrno(status);
  created_.erase(file);
  return 0;
}

int LiveEfivarfs::Create(const std::string &file) {
  if (!ParseEfivarfsFileName(file)) return EINVAL;
  created_.insert(file);
  return 0;
}

int LiveEfivarfs::Unlink(const std::string &file) {
  const auto name = ParseEfivarfsFileName(file);
  if (!name) return ENOENT;
  UINTN dataSize = 0;
  const EFI_STATUS present = runtime_->GetVariable(name->name.c_str(), &name->guid, nullptr, &dataSize, nullptr);
  if (present == EFI_NOT_FOUND) {
    // Only a file that was never written: nothing reaches the firmware.
    return created_.erase(file) != 0 ? 0 : ENOENT;
  }
  const EFI_STATUS status = runtime_->SetVariable(name->name.c_str(), &name->guid, 0, 0, nullptr);
  if (log_) log_("efivars: delete " + file + (EFI_ERROR(status) ? " refused: " + StatusText(status) : ""));
  created_.erase(file);
  // The kernel answers every refused delete alike.
  return EFI_ERROR(status) ? EINVAL : 0;
}

int LiveEfivarfs::Statfs(Space &space) {
  space = {};
  const UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  const EFI_STATUS status = runtime_->QueryVariableInfo(attributes, &space.total, &space.remaining, &space.maxVariable);
  // As the kernel does, a firmware that cannot say reports no space rather than failing statfs.
  if (EFI_ERROR(status) || space.remaining > space.total) space = {};
  return 0;
}

}  // namespace host
