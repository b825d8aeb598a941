// A writable simple file system over a host folder, for a USB stick the firmware writes key files
// to: files in the folder's root (and below, by '\'-separated paths), names matched without regard
// to case as on FAT. A write-protected stick refuses every change with EFI_WRITE_PROTECTED; each
// operation can be made to fail on demand.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "host/core/protocol_db.h"
#include "uefi/protocol/simple_file_system.h"

namespace host {

class FolderFileSystem {
 public:
  explicit FolderFileSystem(std::string folder, bool writeProtected = false);
  ~FolderFileSystem();
  FolderFileSystem(const FolderFileSystem &) = delete;
  FolderFileSystem &operator=(const FolderFileSystem &) = delete;

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Protocol() { return &sfs_.protocol; }
  EFI_STATUS Install(ProtocolDb &db, EFI_HANDLE handle);
  const std::string &Folder() const { return folder_; }
  bool WriteProtected() const { return writeProtected_; }
  size_t OpenCount() const { return open_.size(); }

  // The next operation of a kind fails with `status` (0: no failure).
  struct Faults {
    EFI_STATUS openVolume = 0, open = 0, create = 0, read = 0, write = 0, deleteFile = 0;
    // A write that fails stores this many bytes first.
    UINTN writeBefore = 0;
  } faults;

  struct File;

 private:
  struct Sfs {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
    FolderFileSystem *fs;
  };
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);
  EFI_FILE_PROTOCOL *NewFile(const std::string &relative, bool directory, UINT64 mode);
  // The host path of a relative name, found without regard to case; empty when it leaves the folder.
  std::string Resolve(const std::string &relative, bool &exists) const;
  static EFI_STATUS Take(EFI_STATUS &fault);

  std::string folder_;
  bool writeProtected_;
  Sfs sfs_{};
  std::map<File *, std::unique_ptr<File>> open_;
  friend struct File;
};

}  // namespace host
