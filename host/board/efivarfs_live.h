// The operating system's live view of the firmware's variables: what Linux's efivarfs does with
// each file operation, on the run-time services and nothing else. A listing walks
// GetNextVariableName; a read asks GetVariable for the size first and then for the variable, and
// hands back the 4-byte attributes followed by the data; each write is one SetVariable of exactly
// the bytes written (attributes first), sent at once whatever the firmware holds; a file opened
// for appending adds EFI_VARIABLE_APPEND_WRITE; removing a file deletes the variable; the free
// space is QueryVariableInfo's. A refused call comes back as the errno the kernel gives.
//
// Every answer of the firmware is outside input here: sizes are checked before they are used.
// The mount that puts this in front of a real tool is efivarfs_mount.h.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host/board/status_text.h"
#include "uefi/system_table.h"

namespace host {

// The errno Linux's efivarfs gives a writer for a status SetVariable refused with.
int EfivarfsErrno(EFI_STATUS status);

class LiveEfivarfs {
 public:
  // Each SetVariable the OS side made, as the runner logs it: "efivars: write NAME", with
  // " refused: STATUS" when refused, "efivars: delete NAME".
  using Log = std::function<void(const std::string &line)>;
  LiveEfivarfs(EFI_RUNTIME_SERVICES *runtime, Log log) : runtime_(runtime), log_(std::move(log)) {}

  // The largest single write sent on. The kernel hands a FUSE file system a write() in pieces of
  // at most 1 MiB, and never less than 1020 KiB but the last, so a longer one may be a piece.
  static constexpr size_t kMaxWrite = 1020 * 1024;

  // The files of the folder: every variable GetNextVariableName gives, then files created but not
  // written yet (efivarfs shows those as empty files). 0 or an errno.
  int List(std::vector<std::string> &files);
  // The size of a file (attributes plus data; 0 for one created but not written). ENOENT for a
  // file that is neither a variable nor created.
  int Size(const std::string &file, UINT64 &size);
  // Up to `count` bytes of the file from `offset`: the size probe, then the variable.
  int Read(const std::string &file, UINT64 offset, size_t count, std::vector<UINT8> &out);
  // One write() call: its bytes are the attributes and the data of one SetVariable.
  int Write(const std::string &file, const UINT8 *bytes, size_t count, bool append);
  // A new, empty file: EINVAL for a name that is not Name-guid.
  int Create(const std::string &file);
  int Unlink(const std::string &file);
  struct Space {
    UINT64 total = 0, remaining = 0, maxVariable = 0;
  };
  int Statfs(Space &space);

 private:
  EFI_RUNTIME_SERVICES *runtime_;
  Log log_;
  std::set<std::string> created_;  // created, not written yet
};

}  // namespace host
