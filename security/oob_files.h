// The one reader of VEQ_FILES uploads and the watch for the end of the out-of-band delivery,
// shared by every driver that publishes upload fields (the Secure Boot keys, the HTTPS boot CA).
// The upload is written by the BMC's tool and read as hostile: a record whose header or contents
// would pass the end of the data ends the walk, and nothing after it is trusted.
#pragma once

#include <span>

#include "uefi/oob_files.h"
#include "uefi/system_table.h"

namespace security {

struct OobFile {
  UINT8 id = 0;
  std::span<const UINT8> contents;  // inside the walked data
  UINTN offset = 0;                 // of the record's header
};

class OobFileWalk {
 public:
  OobFileWalk(const void *data, UINTN size);
  // The next whole record; false at the end of the data and at the first truncated record.
  bool Next(OobFile &file);
  // True once a record's header or contents ran past the end.
  bool Truncated() const { return truncated_; }

 private:
  const UINT8 *data_;
  UINTN size_;
  UINTN offset_ = 0;
  bool truncated_ = false;
};

// True for the upload variable itself: the name "VEQ_FILES" under its GUID (a null name or GUID is
// not). The name is read no further than one character past "VEQ_FILES".
bool IsVeqFilesWrite(const CHAR16 *name, const EFI_GUID *guid);

// The file id of an upload mark ("$HVXFU", two decimal digits, "$") at the start of text; false
// when text does not start with one. Reads at most the mark's nine characters, stopping at a NUL.
bool ParseOobUploadMark(const CHAR16 *text, UINT8 &fileId);

// Runs notify(event, context) at TPL_NOTIFY once HvxOobDataReady is installed, and at once
// (signalled now) when it is already installed. The notify closes the event itself.
EFI_STATUS WatchOobDataReady(EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event);

}  // namespace security
