/*
 * Serves a host folder through the UEFI simple file system and file protocols, going back to the
 * disk by path on each operation instead of holding host files open. OpenVolume gives the root;
 * Open reduces a firmware name to a plain relative path, Resolve matches it against the names on
 * disk, and NewFile wraps the result in a handle. The open_ map owns each handle until Close or
 * Delete erases it. Injected failures in faults are used up through Take, so one setting affects
 * one operation.
 */
#include "host/fs/folder_fs.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace host {

// One open handle. The protocol member has to stay first, because Of casts the protocol pointer
// the firmware holds straight back to the File.
struct FolderFileSystem::File {
  EFI_FILE_PROTOCOL protocol;
  FolderFileSystem *fs;
  std::string relative;  // '/'-separated below the folder; "" is the root
  bool directory;
  UINT64 mode;
  UINT64 position = 0;
  // Counts entries already given, not bytes; only SetPosition(0) takes it back to the start.
  size_t listing = 0;  // the next directory entry a Read gives

  static File *Of(EFI_FILE_PROTOCOL *self) { return reinterpret_cast<File *>(self); }
  std::string HostPath() const { return relative.empty() ? fs->folder_ : fs->folder_ + "/" + relative; }

  // Works in three stages: turn the name into host form, fold away "." and "..", then look the
  // result up on disk and open or create it. *out is written only on success.
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64 mode, UINT64) {
    File *f = Of(self);
    if (out == nullptr || name == nullptr) return EFI_INVALID_PARAMETER;
    if (!f->directory) return EFI_NOT_FOUND;
    // A pending open failure is used up here, even when the mode check below would have refused
    // the call anyway.
    if (EFI_ERROR(Take(f->fs->faults.open))) return EFI_DEVICE_ERROR;
    const bool create = (mode & EFI_FILE_MODE_CREATE) != 0;
    const bool write = (mode & EFI_FILE_MODE_WRITE) != 0;
    // Reading must be part of each mode, and creating also needs writing.
    if ((mode & EFI_FILE_MODE_READ) == 0 || (create && !write)) return EFI_INVALID_PARAMETER;
    // The name: '\'-separated, relative to this directory or (leading '\') to the root.
    std::string text;
    for (const CHAR16 *c = name; *c != 0; ++c) {
      // Limiting names to printable ASCII lets one CHAR16 become one char. '/' is refused because
      // it would turn into a separator on the host.
      if (*c > 0x7E || *c < 0x20 || *c == u'/') return EFI_INVALID_PARAMETER;
      text.push_back(*c == u'\\' ? '/' : static_cast<char>(*c));
    }
    // From the directory "EFI/BOOT", the name "..\tool\a.txt" becomes "EFI/BOOT/../tool/a.txt"
    // here, and the loop below reduces it to "EFI/tool/a.txt".
    std::string relative = text.starts_with("/") ? text.substr(1) : (f->relative.empty() ? text : f->relative + "/" + text);
    std::vector<std::string> parts;
    size_t at = 0;
    // at may equal the length, for an empty name or after a trailing separator. substr then gives
    // an empty part, which is dropped like the ones between doubled separators.
    while (at <= relative.size()) {
      const size_t slash = relative.find('/', at);
      std::string part = relative.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      if (part == "..") {
        // With nothing left to drop, ".." would climb above the folder, so the open fails instead
        // of stopping at the root.
        if (parts.empty()) return EFI_NOT_FOUND;
        parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    relative.clear();
    for (const std::string &p : parts) relative += (relative.empty() ? "" : "/") + p;
    bool exists = false;
    const std::string resolved = f->fs->Resolve(relative, exists);
    // An empty result for a non-empty path means a directory in the middle is missing. Resolve
    // leaves exists true in that case, so this test has to come before exists is used.
    if (resolved.empty() && !relative.empty()) return EFI_NOT_FOUND;
    struct stat st {};
    // A name that is listed but cannot be followed, such as a dangling link, counts as missing.
    if (exists && ::stat((f->fs->folder_ + "/" + resolved).c_str(), &st) != 0) exists = false;
    if (relative.empty()) {
      *out = f->fs->NewFile("", true, mode);
      return EFI_SUCCESS;
    }
    if (!exists) {
      if (!create) return EFI_NOT_FOUND;
      // Protection is tested before the injected failure, so a refused create leaves that failure
      // pending for a later one.
      if (f->fs->writeProtected_) return EFI_WRITE_PROTECTED;
      if (EFI_ERROR(Take(f->fs->faults.create))) return EFI_DEVICE_ERROR;
      // The stream closes on return and leaves an empty file; later reads and writes open it again
      // by path.
      std::ofstream made(f->fs->folder_ + "/" + resolved, std::ios::binary | std::ios::trunc);
      if (!made) return EFI_DEVICE_ERROR;
      *out = f->fs->NewFile(resolved, false, mode);
      return EFI_SUCCESS;
    }
    if (write && f->fs->writeProtected_) return EFI_WRITE_PROTECTED;
    *out = f->fs->NewFile(resolved, S_ISDIR(st.st_mode), mode);
    return EFI_SUCCESS;
  }

  // Erasing the map entry destroys the File, so self must not be used afterwards.
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *self) {
    File *f = Of(self);
    f->fs->open_.erase(f);
    return EFI_SUCCESS;
  }

  // The handle is gone whatever the outcome, and a failed removal is reported as a warning, not an
  // error. The conditions run left to right: the root and a protected folder are turned away
  // before a pending failure is used up or the host is touched.
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *self) {
    File *f = Of(self);
    FolderFileSystem *fs = f->fs;
    EFI_STATUS status = EFI_SUCCESS;
    if (f->relative.empty() || fs->writeProtected_ || EFI_ERROR(Take(fs->faults.deleteFile)) || ::remove(f->HostPath().c_str()) != 0)
      status = EFI_WARN_DELETE_FAILURE;
    fs->open_.erase(f);
    return status;
  }

  // On a file this gives bytes from position; on a directory it gives one EFI_FILE_INFO record per
  // call, and size 0 after the last.
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer) {
    File *f = Of(self);
    if (size == nullptr || (buffer == nullptr && *size != 0)) return EFI_INVALID_PARAMETER;
    if (EFI_ERROR(Take(f->fs->faults.read))) return EFI_DEVICE_ERROR;
    if (f->directory) {
      // The names are collected anew on each call, and listing is an index into the order readdir
      // gives.
      std::vector<std::string> names;
      if (DIR *dir = ::opendir(f->HostPath().c_str())) {
        while (dirent *e = ::readdir(dir))
          if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        ::closedir(dir);
      }
      if (f->listing >= names.size()) {
        *size = 0;
        return EFI_SUCCESS;
      }
      const std::string &name = names[f->listing];
      // The name follows the fixed part as CHAR16 with a terminator: "key.bin" has 7 characters
      // and needs 16 bytes more.
      const UINTN need = sizeof(EFI_FILE_INFO) + (name.size() + 1) * 2;
      // listing stays where it is, so the caller can repeat the call with a larger buffer and get
      // the same entry.
      if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
      }
      // The zero fill supplies the high byte of each CHAR16 and the terminator; the loop below
      // writes low bytes only.
      std::vector<UINT8> info(need, 0);
      auto *record = reinterpret_cast<EFI_FILE_INFO *>(info.data());
      record->Size = need;
      struct stat st {};
      ::stat((f->HostPath() + "/" + name).c_str(), &st);
      record->FileSize = record->PhysicalSize = S_ISDIR(st.st_mode) ? 0 : static_cast<UINT64>(st.st_size);
      record->Attribute = S_ISDIR(st.st_mode) ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
      for (size_t i = 0; i < name.size(); ++i) {
        info[sizeof(EFI_FILE_INFO) + 2 * i] = static_cast<UINT8>(name[i]);
      }
      std::memcpy(buffer, info.data(), need);
      *size = need;
      ++f->listing;
      return EFI_SUCCESS;
    }
    std::ifstream in(f->HostPath(), std::ios::binary);
    if (!in) return EFI_DEVICE_ERROR;
    in.seekg(0, std::ios::end);
    const UINT64 length = static_cast<UINT64>(in.tellg());
    // Exactly at the end a read succeeds with size 0, while a position beyond the end is an error.
    if (f->position >= length) {
      *size = 0;
      return f->position > length ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    }
    // With 1000 bytes in the file, position 990 and room for 600, n is 10.
    const UINTN n = static_cast<UINTN>(std::min<UINT64>(*size, length - f->position));
    in.seekg(static_cast<std::streamoff>(f->position));
    in.read(static_cast<char *>(buffer), static_cast<std::streamsize>(n));
    if (!in) return EFI_DEVICE_ERROR;
    f->position += n;
    *size = n;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *self, UINTN *size, const void *buffer) {
    File *f = Of(self);
    if (size == nullptr || (buffer == nullptr && *size != 0)) return EFI_INVALID_PARAMETER;
    if (f->directory) return EFI_UNSUPPORTED;
    if (f->fs->writeProtected_) return EFI_WRITE_PROTECTED;
    if ((f->mode & EFI_FILE_MODE_WRITE) == 0) return EFI_ACCESS_DENIED;
    UINTN n = *size;
    EFI_STATUS status = EFI_SUCCESS;
    // An injected failure still stores up to writeBefore bytes and moves the position by that
    // much, as a write cut short would. The stored status is returned at the end, with *size
    // telling how much was written.
    if (f->fs->faults.write != 0) {
      status = Take(f->fs->faults.write);
      n = std::min(n, f->fs->faults.writeBefore);
    }
    // Opening for both input and output keeps the existing content; output alone would truncate
    // the file.
    std::fstream io(f->HostPath(), std::ios::binary | std::ios::in | std::ios::out);
    if (!io) return EFI_DEVICE_ERROR;
    io.seekp(static_cast<std::streamoff>(f->position));
    io.write(static_cast<const char *>(buffer), static_cast<std::streamsize>(n));
    if (!io) return EFI_DEVICE_ERROR;
    f->position += n;
    *size = n;
    return status;
  }

  static EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL *self, UINT64 *position) {
    if (position == nullptr) return EFI_INVALID_PARAMETER;
    *position = Of(self)->position;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *self, UINT64 position) {
    File *f = Of(self);
    if (f->directory) {
      // A directory can only be rewound.
      if (position != 0) return EFI_UNSUPPORTED;
      f->listing = 0;
      return EFI_SUCCESS;
    }
    // All ones stands for the end of the file, taken from its present size. Other values are
    // accepted unchecked, even past the end, where Read then fails.
    if (position == ~UINT64{0}) {
      struct stat st {};
      position = ::stat(f->HostPath().c_str(), &st) == 0 ? static_cast<UINT64>(st.st_size) : 0;
    }
    f->position = position;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer) {
    File *f = Of(self);
    if (type == nullptr || size == nullptr || std::memcmp(type, &kEfiFileInfoGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
    // Only the last component is reported: "keys/a.bin" gives "a.bin", and the root gives an empty
    // name.
    const std::string name = f->relative.substr(f->relative.find_last_of('/') == std::string::npos ? 0 : f->relative.find_last_of('/') + 1);
    const UINTN need = sizeof(EFI_FILE_INFO) + (name.size() + 1) * 2;
    // A null buffer is answered with the needed size, however large *size was.
    if (*size < need || buffer == nullptr) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memset(buffer, 0, need);
    auto *info = static_cast<EFI_FILE_INFO *>(buffer);
    struct stat st {};
    ::stat(f->HostPath().c_str(), &st);
    info->Size = need;
    info->FileSize = info->PhysicalSize = f->directory ? 0 : static_cast<UINT64>(st.st_size);
    info->Attribute = (f->directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE) | (f->fs->writeProtected_ ? EFI_FILE_READ_ONLY : 0);
    auto *text = reinterpret_cast<UINT8 *>(info + 1);
    for (size_t i = 0; i < name.size(); ++i) text[2 * i] = static_cast<UINT8>(name[i]);
    *size = need;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, void *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *self) { return Of(self)->fs->writeProtected_ ? EFI_WRITE_PROTECTED : EFI_SUCCESS; }
};

// The protocol struct points back to this object and its address is given to clients, so the
// object must stay in place while they use it.
FolderFileSystem::FolderFileSystem(std::string folder, bool writeProtected) : folder_(std::move(folder)), writeProtected_(writeProtected) {
  sfs_.protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  sfs_.protocol.OpenVolume = OpenVolume;
  sfs_.fs = this;
}

// Defined where File is complete, as the unique_ptr in open_ requires. Handles still open are
// freed with the map.
FolderFileSystem::~FolderFileSystem() = default;

// handle is a copy, so the caller must pass a handle that exists already; one created here would
// not get back to it.
EFI_STATUS FolderFileSystem::Install(ProtocolDb &db, EFI_HANDLE handle) {
  return db.InstallProtocolInterface(&handle, &kEfiSimpleFileSystemProtocolGuid, EFI_NATIVE_INTERFACE, &sfs_.protocol);
}

// Reads and clears in one step, which is what makes a failure happen once. Write returns the
// stored status itself; the other callers answer with a code of their own.
EFI_STATUS FolderFileSystem::Take(EFI_STATUS &fault) {
  const EFI_STATUS status = fault;
  fault = 0;
  return status;
}

EFI_STATUS EFIAPI FolderFileSystem::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
  FolderFileSystem *fs = reinterpret_cast<Sfs *>(self)->fs;
  if (root == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(Take(fs->faults.openVolume))) return EFI_DEVICE_ERROR;
  struct stat st {};
  // The folder is checked at each call, so one removed after construction shows up as missing
  // media.
  if (::stat(fs->folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return EFI_NO_MEDIA;
  *root = fs->NewFile("", true, EFI_FILE_MODE_READ | (fs->writeProtected_ ? 0 : EFI_FILE_MODE_WRITE));
  return EFI_SUCCESS;
}

EFI_FILE_PROTOCOL *FolderFileSystem::NewFile(const std::string &relative, bool directory, UINT64 mode) {
  auto file = std::make_unique<File>();
  file->protocol = {EFI_FILE_PROTOCOL_REVISION, File::Open, File::Close, File::Delete, File::Read, File::Write,
                    File::GetPosition, File::SetPosition, File::GetInfo, File::SetInfo, File::Flush};
  file->fs = this;
  file->relative = relative;
  file->directory = directory;
  file->mode = mode;
  // The address is taken before the move empties file. It stays valid because only ownership moves
  // into the map, and it is the key Close erases by.
  File *raw = file.get();
  open_[raw] = std::move(file);
  return &raw->protocol;
}

// Walks the path one directory at a time and takes the spelling found on disk. With "EFI/Boot"
// present, "efi/boot/new.txt" gives "EFI/Boot/new.txt" with exists false. An empty path gives an
// empty result with exists true.
std::string FolderFileSystem::Resolve(const std::string &relative, bool &exists) const {
  exists = true;
  std::string resolved;
  size_t at = 0;
  while (at < relative.size()) {
    const size_t slash = relative.find('/', at);
    const std::string part = relative.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    std::string found;
    if (exists) {
      if (DIR *dir = ::opendir((folder_ + (resolved.empty() ? "" : "/" + resolved)).c_str())) {
        while (dirent *e = ::readdir(dir))
          if (::strcasecmp(e->d_name, part.c_str()) == 0) {
            // Copied before closedir, since the entry belongs to the directory stream. If two
            // names differ only in case, the first one listed wins.
            found = e->d_name;
            break;
          }
        ::closedir(dir);
      }
    }
    if (found.empty()) {
      // Only the last part may be new.
      if (slash != std::string::npos) return {};
      exists = false;
      // A new name keeps the caller's spelling, which is how Open creates it.
      found = part;
    }
    resolved += (resolved.empty() ? "" : "/") + found;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return resolved;
}

}  // namespace host
