/*
 * Serves an in-memory, read-only set of files through the simple file system protocol. AddFile
 * fills entries_, keyed by upper-case path with the root under the empty key. OpenVolume and Open
 * hand out File objects, which keep a key and look the entry up again when a call needs it. open_
 * owns those objects until Close erases them or the file system is destroyed. The static protocol
 * functions get back to their object by casting the interface pointer to the wrapper struct around
 * it.
 */
#include "host/fs/file_map_fs.h"

#include <cstring>

#include "uefi/protocol/loaded_image.h"

namespace host {

struct FileMapFileSystem::File {
  // protocol must stay the first member, because callers hold its address and Of casts that back
  // to a Handle to reach file.
  struct Handle {
    EFI_FILE_PROTOCOL protocol;
    File *file;
  };
  Handle handle{};
  FileMapFileSystem *fs;
  std::u16string key;
  UINT64 position = 0;
  size_t directoryIndex = 0;

  static File *Of(EFI_FILE_PROTOCOL *self) { return reinterpret_cast<Handle *>(self)->file; }
  const Entry *entry() const { return fs->Lookup(key); }

  // The file information record of an entry, built into buffer when it fits.
  static EFI_STATUS Info(const Entry &e, UINTN *size, void *buffer) {
    const std::u16string &name = e.name;
    // The name follows the fixed record with its terminator, so BOOT takes (4 + 1) * 2 = 10 bytes
    // more. A buffer that is too small or null gets only the needed size back.
    const UINTN needed = sizeof(EFI_FILE_INFO) + (name.size() + 1) * sizeof(CHAR16);
    if (size == nullptr) return EFI_INVALID_PARAMETER;
    if (*size < needed || buffer == nullptr) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    EFI_FILE_INFO info{};
    info.Size = needed;
    info.FileSize = e.bytes.size();
    // Rounds up to 512-byte units: 513 bytes give 1024, and 0 stays 0.
    info.PhysicalSize = (e.bytes.size() + 511) / 512 * 512;
    info.Attribute = EFI_FILE_READ_ONLY | (e.directory ? EFI_FILE_DIRECTORY : 0);
    std::memcpy(buffer, &info, sizeof(info));
    std::memcpy(static_cast<UINT8 *>(buffer) + sizeof(info), name.c_str(), (name.size() + 1) * sizeof(CHAR16));
    *size = needed;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **newHandle, const CHAR16 *fileName, UINT64 openMode, UINT64) {
    File *f = Of(self);
    if (newHandle == nullptr || fileName == nullptr) return EFI_INVALID_PARAMETER;
    if (openMode != EFI_FILE_MODE_READ && openMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
        openMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
      return EFI_INVALID_PARAMETER;
    std::u16string name;
    for (UINTN i = 0; fileName[i] != 0; ++i) {
      if (i >= 4096) return EFI_INVALID_PARAMETER;
      name.push_back(fileName[i]);
    }
    // Relative names start from this directory; "." and ".." are walked.
    std::vector<std::u16string> parts;
    // A leading backslash starts from the root with no parts. Otherwise the handle's own key is
    // split first, so \EFI\BOOT gives EFI and BOOT, and the handle has to be a directory.
    if (name.empty() || name[0] != u'\\') {
      const Entry *here = f->entry();
      if (here == nullptr || !here->directory) return EFI_INVALID_PARAMETER;
      for (size_t at = 0; at < f->key.size();) {
        size_t next = f->key.find(u'\\', at + 1);
        parts.push_back(f->key.substr(at + 1, next == std::u16string::npos ? std::u16string::npos : next - at - 1));
        at = next == std::u16string::npos ? f->key.size() : next;
      }
    }
    // Empty parts and "." are dropped, so doubled or trailing backslashes do not matter and an
    // empty name opens the directory itself. From \EFI\BOOT, ..\A.EFI becomes \EFI\A.EFI; going
    // above the root is EFI_NOT_FOUND.
    for (size_t at = 0; at <= name.size();) {
      size_t next = name.find(u'\\', at);
      if (next == std::u16string::npos) next = name.size();
      const std::u16string part = name.substr(at, next - at);
      if (part == u"..") {
        if (parts.empty()) return EFI_NOT_FOUND;
        parts.pop_back();
      } else if (!part.empty() && part != u".") {
        parts.push_back(part);
      }
      at = next + 1;
    }
    std::u16string path;
    for (const auto &part : parts) path += u"\\" + part;
    const std::u16string key = Key(path);
    // A missing file opened with the create bit is reported as write-protected rather than absent.
    // An existing one is refused by the next line when the write bit is set.
    if (f->fs->Lookup(key) == nullptr) return (openMode & EFI_FILE_MODE_CREATE) != 0 ? EFI_WRITE_PROTECTED : EFI_NOT_FOUND;
    if ((openMode & EFI_FILE_MODE_WRITE) != 0) return EFI_WRITE_PROTECTED;
    *newHandle = f->fs->OpenFile(key);
    return *newHandle != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }

  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *self) {
    File *f = Of(self);
    f->fs->open_.erase(f);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *self) {
    // UEFI has Delete close the handle even when the file stays, so the caller must not use or
    // close it again.
    Close(self);
    return EFI_WARN_DELETE_FAILURE;
  }

  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer) {
    File *f = Of(self);
    const Entry *e = f->entry();
    if (size == nullptr || e == nullptr) return EFI_INVALID_PARAMETER;
    if (e->directory) {
      // The list is rebuilt for each read and directoryIndex counts into it, so adding files in
      // the middle of a listing can skip or repeat entries.
      const std::vector<std::u16string> children = f->fs->Children(f->key);
      if (f->directoryIndex >= children.size()) {
        *size = 0;
        return EFI_SUCCESS;
      }
      EFI_STATUS status = Info(*f->fs->Lookup(children[f->directoryIndex]), size, buffer);
      // Moves on only after success, so a caller told EFI_BUFFER_TOO_SMALL can retry with a larger
      // buffer and get the same child.
      if (status == EFI_SUCCESS) ++f->directoryIndex;
      return status;
    }
    // A position exactly at the end reads 0 bytes with success; beyond it is an error, which also
    // keeps the subtraction below from wrapping.
    if (f->position > e->bytes.size()) return EFI_DEVICE_ERROR;
    const UINTN count = std::min<UINTN>(*size, e->bytes.size() - f->position);
    if (count != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (count != 0) std::memcpy(buffer, e->bytes.data() + f->position, count);
    f->position += count;
    *size = count;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *, UINTN *, const void *) { return EFI_ACCESS_DENIED; }

  static EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL *self, UINT64 *position) {
    File *f = Of(self);
    const Entry *e = f->entry();
    if (position == nullptr || e == nullptr) return EFI_INVALID_PARAMETER;
    if (e->directory) return EFI_UNSUPPORTED;
    *position = f->position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *self, UINT64 position) {
    File *f = Of(self);
    const Entry *e = f->entry();
    if (e == nullptr) return EFI_INVALID_PARAMETER;
    if (e->directory) {
      if (position != 0) return EFI_UNSUPPORTED;
      f->directoryIndex = 0;
      return EFI_SUCCESS;
    }
    // All ones means the end of the file. Other values are stored unchecked, and Read reports one
    // past the end.
    f->position = position == ~UINT64{0} ? e->bytes.size() : position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer) {
    File *f = Of(self);
    const Entry *e = f->entry();
    if (type == nullptr || e == nullptr) return EFI_INVALID_PARAMETER;
    if (!(*type == kEfiFileInfoGuid)) return EFI_UNSUPPORTED;
    return Info(*e, size, buffer);
  }

  static EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, void *) { return EFI_WRITE_PROTECTED; }
  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }
};

FileMapFileSystem::FileMapFileSystem() {
  entries_[u""] = Entry{u"", true, {}};
  sfs_.protocol = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
  sfs_.fs = this;
}

FileMapFileSystem::~FileMapFileSystem() = default;

std::u16string FileMapFileSystem::Key(const std::u16string &path) {
  std::u16string key;
  for (char16_t c : path) key.push_back(c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c);
  while (!key.empty() && key.back() == u'\\') key.pop_back();
  return key;
}

void FileMapFileSystem::AddFile(const std::u16string &path, std::vector<UINT8> bytes) {
  const std::u16string key = Key(path);
  // Every directory above the file.
  for (size_t at = key.find(u'\\', 1); at != std::u16string::npos; at = key.find(u'\\', at + 1)) {
    const std::u16string dir = key.substr(0, at);
    if (entries_.count(dir) == 0) {
      const std::u16string shown = path.substr(0, at);
      entries_[dir] = Entry{shown.substr(shown.rfind(u'\\') + 1), true, {}};
    }
  }
  entries_[key] = Entry{path.substr(path.rfind(u'\\') + 1), false, std::move(bytes)};
}

const FileMapFileSystem::Entry *FileMapFileSystem::Lookup(const std::u16string &key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::u16string> FileMapFileSystem::Children(const std::u16string &key) const {
  std::vector<std::u16string> out;
  // The added backslash keeps \EFI2 out of the children of \EFI, and a further backslash after the
  // prefix marks a deeper entry such as \EFI\BOOT\A.EFI.
  const std::u16string prefix = key + u"\\";
  for (const auto &[k, e] : entries_)
    if (k.size() > prefix.size() && k.compare(0, prefix.size(), prefix) == 0 && k.find(u'\\', prefix.size()) == std::u16string::npos) out.push_back(k);
  return out;
}

EFI_FILE_PROTOCOL *FileMapFileSystem::OpenFile(const std::u16string &key) {
  auto file = std::make_unique<File>();
  file->handle.file = file.get();
  file->handle.protocol = {EFI_FILE_PROTOCOL_REVISION, File::Open,        File::Close,   File::Delete,  File::Read, File::Write,
                    File::GetPosition,          File::SetPosition, File::GetInfo, File::SetInfo, File::Flush};
  file->fs = this;
  file->key = key;
  File *raw = file.get();
  open_[raw] = std::move(file);
  return &raw->handle.protocol;
}

EFI_STATUS EFIAPI FileMapFileSystem::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
  if (root == nullptr) return EFI_INVALID_PARAMETER;
  FileMapFileSystem *fs = reinterpret_cast<Sfs *>(self)->fs;
  *root = fs->OpenFile(u"");
  return EFI_SUCCESS;
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileMapFileSystem::Protocol() { return &sfs_.protocol; }

EFI_STATUS FileMapFileSystem::Install(ProtocolDb &db, EFI_HANDLE handle) {
  // A null handle would ask for a new one to be created, which the caller could not learn of
  // because handle is passed by value.
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  return db.InstallProtocolInterface(&handle, &kEfiSimpleFileSystemProtocolGuid, EFI_NATIVE_INTERFACE, &sfs_.protocol);
}

}  // namespace host
