// A read-only simple file system over a map of host files, for one partition: what a FAT driver
// would publish on an ESP, enough for LoadImage and for tools that walk directories. Paths are
// '\'-separated and matched without regard to case, as on FAT; directories exist because files
// lie below them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/core/protocol_db.h"
#include "uefi/protocol/simple_file_system.h"

namespace host {

class FileMapFileSystem {
 public:
  FileMapFileSystem();
  ~FileMapFileSystem();
  FileMapFileSystem(const FileMapFileSystem &) = delete;
  FileMapFileSystem &operator=(const FileMapFileSystem &) = delete;

  // path like u"\\EFI\\BOOT\\BOOTX64.EFI".
  void AddFile(const std::u16string &path, std::vector<UINT8> bytes);
  // The simple file system protocol on an existing handle (a partition's).
  EFI_STATUS Install(ProtocolDb &db, EFI_HANDLE handle);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Protocol();
  // Files and directories opened and not yet closed.
  size_t OpenCount() const { return open_.size(); }

  struct File;

 private:
  struct Entry {
    std::u16string name;  // as added, for GetInfo and directory reads
    bool directory = false;
    std::vector<UINT8> bytes;
  };
  struct Sfs {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
    FileMapFileSystem *fs;
  };

  static std::u16string Key(const std::u16string &path);
  const Entry *Lookup(const std::u16string &key) const;
  std::vector<std::u16string> Children(const std::u16string &key) const;
  EFI_FILE_PROTOCOL *OpenFile(const std::u16string &key);
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);

  std::map<std::u16string, Entry> entries_;  // by upper-case key; "" is the root
  Sfs sfs_{};
  std::map<File *, std::unique_ptr<File>> open_;
  friend struct File;
};

}  // namespace host
