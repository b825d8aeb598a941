/*
 * Walks packed records of id, length and contents, recognises the variable and the text mark of an
 * upload, and arms an event for the end of delivery. The walk copies nothing, so the caller's
 * buffer must outlive the records returned. The watch shares no state with the walk.
 */
#include "security/oob_files.h"

#include "lib/base_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace security {

OobFileWalk::OobFileWalk(const void *data, UINTN size) : data_(static_cast<const UINT8 *>(data)), size_(data == nullptr ? 0 : size) {}

bool OobFileWalk::Next(OobFile &file) {
  if (truncated_ || offset_ >= size_) return false;
  ByteReader reader(data_ + offset_, size_ - offset_);
  UINT8 id = 0;
  UINT16 length = 0;
  std::span<const UINT8> contents;
  if (!reader.Read(id) || !reader.Read(length) || !reader.ReadSpan(length, contents)) {
    truncated_ = true;
    return false;
  }
  file.id = id;
  file.contents = contents;
  file.offset = offset_;
  // A record of length 0 still moves the walk on by its header, so the caller's loop comes to an
  // end.
  offset_ += sizeof(OobFileRecord) + length;
  return true;
}

bool IsVeqFilesWrite(const CHAR16 *name, const EFI_GUID *guid) {
  if (name == nullptr || guid == nullptr || !CompareGuid(guid, &kVeqFilesGuid)) return false;
  // Comparing the NUL as well turns away "VEQ_FILES2", while a shorter name ends the loop at its
  // own NUL.
  constexpr UINTN kChars = sizeof(kVeqFilesName) / sizeof(CHAR16);  // the NUL included
  for (UINTN i = 0; i < kChars; ++i)
    if (name[i] != kVeqFilesName[i]) return false;
  return true;
}

// Ids run from 0 to 99: "$HVXFU42$" gives 4 * 10 + 2 = 42.
bool ParseOobUploadMark(const CHAR16 *text, UINT8 &fileId) {
  if (text == nullptr) return false;
  for (UINTN i = 0; i < 6; ++i)
    if (text[i] != kOobUploadMarkPrefix[i]) return false;
  const CHAR16 tens = text[6];
  if (tens < u'0' || tens > u'9') return false;
  const CHAR16 units = text[7];
  if (units < u'0' || units > u'9' || text[8] != u'$') return false;
  fileId = static_cast<UINT8>((tens - u'0') * 10 + (units - u'0'));
  return true;
}

EFI_STATUS WatchOobDataReady(EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event) {
  if (notify == nullptr || event == nullptr) return EFI_INVALID_PARAMETER;
  if (gBS == nullptr) return EFI_NOT_READY;
  EFI_EVENT created = nullptr;
  EFI_STATUS status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, notify, context, &created);
  if (EFI_ERROR(status)) return status;
  void *registration = nullptr;
  status = gBS->RegisterProtocolNotify(&kHvxOobDataReadyGuid, created, &registration);
  if (EFI_ERROR(status)) {
    gBS->CloseEvent(created);
    return status;
  }
  *event = created;
  // A delivery that is already over ends the upload now.
  support::ProtocolHandles ready(kHvxOobDataReadyGuid);
  // Registering before this check leaves no gap in which an install could be missed. The caller's
  // event is already set, because the notify may run inside SignalEvent and close it.
  if (ready.Count() != 0) gBS->SignalEvent(created);
  return EFI_SUCCESS;
}

}  // namespace security
