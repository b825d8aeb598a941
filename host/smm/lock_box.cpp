/*
 * Keeps copies of caller buffers, each under its own GUID, and changes them only on request
 * messages that arrive as SMIs. Handler finds the object through the current core, Serve copies
 * the request and picks Save or SetAttributes by command, and the outcome goes back in the
 * message's ReturnStatus field. Both operations check the core's lock before anything else, so
 * once it is set the boxes stay as they are. A box has to be saved before its attributes can be
 * set.
 */
#include "host/smm/lock_box.h"

#include <cstring>

#include "host/smm/smm_core.h"

namespace host {

SmmLockBox::SmmLockBox(SmmCore &core) : core_(core) {
  EFI_HANDLE handle = nullptr;
  core_.SmiHandlerRegister(Handler, &kLockBoxCommunicationGuid, &handle);
}

const SmmLockBox::Box *SmmLockBox::Find(const EFI_GUID &guid) const {
  for (const Box &box : boxes_)
    if (box.guid == guid) return &box;
  return nullptr;
}

// Returns EFI_SUCCESS even for a refused request, which ends SmiManage's walk for this GUID; the
// caller learns the real outcome from the message.
EFI_STATUS EFIAPI SmmLockBox::Handler(EFI_HANDLE, const void *, void *commBuffer, UINTN *commBufferSize) {
  SmmCore *core = SmmCore::Current();
  if (core == nullptr || commBuffer == nullptr || commBufferSize == nullptr) return EFI_SUCCESS;
  core->LockBox().Serve(static_cast<UINT8 *>(commBuffer), *commBufferSize);
  return EFI_SUCCESS;
}

EFI_STATUS SmmLockBox::Serve(UINT8 *message, UINTN size) {
  ++requests_;
  // A message this short has no room for ReturnStatus, so it is counted but gets no answer.
  if (size < sizeof(LockBoxParameterHeader)) return EFI_INVALID_PARAMETER;
  LockBoxParameterHeader header;
  std::memcpy(&header, message, sizeof header);
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  // The request is copied once; what the caller changes afterwards is not seen.
  if (header.Command == kLockBoxCommandSave && header.DataLength == sizeof(LockBoxSaveParameters) && size >= sizeof(LockBoxSaveParameters)) {
    LockBoxSaveParameters request;
    std::memcpy(&request, message, sizeof request);
    status = Save(request);
  } else if (header.Command == kLockBoxCommandSetAttributes && header.DataLength == sizeof(LockBoxAttributesParameters) &&
             size >= sizeof(LockBoxAttributesParameters)) {
    LockBoxAttributesParameters request;
    std::memcpy(&request, message, sizeof request);
    status = SetAttributes(request);
  } else if (header.Command != kLockBoxCommandSave && header.Command != kLockBoxCommandSetAttributes) {
    // A known command with a wrong length keeps EFI_INVALID_PARAMETER; only an unknown command
    // gets this answer.
    status = EFI_UNSUPPORTED;
  }
  header.ReturnStatus = status;
  std::memcpy(message + offsetof(LockBoxParameterHeader, ReturnStatus), &header.ReturnStatus, sizeof header.ReturnStatus);
  return status;
}

EFI_STATUS SmmLockBox::Save(const LockBoxSaveParameters &request) {
  if (core_.Locked()) return EFI_ACCESS_DENIED;
  if (request.Length == 0 || request.Length > kLockBoxMaxLength || request.Buffer == 0) return EFI_INVALID_PARAMETER;
  // What SMM copies from must lie outside SMRAM (a wrapping range reaches it too).
  if (core_.OverlapsSmram(request.Buffer, request.Length)) return EFI_ACCESS_DENIED;
  // A GUID names one box: a second save is refused and the first data stays.
  if (Find(request.Guid) != nullptr) return EFI_ALREADY_STARTED;
  const auto *source = reinterpret_cast<const UINT8 *>(request.Buffer);
  boxes_.push_back(Box{request.Guid, std::vector<UINT8>(source, source + request.Length), 0});
  return EFI_SUCCESS;
}

EFI_STATUS SmmLockBox::SetAttributes(const LockBoxAttributesParameters &request) {
  if (core_.Locked()) return EFI_ACCESS_DENIED;
  constexpr UINT64 kBoth = LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE | LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY;
  // A box is restored either in place or on the S3 path only, never both.
  if ((request.Attributes & ~kBoth) != 0 || request.Attributes == kBoth) return EFI_INVALID_PARAMETER;
  for (Box &box : boxes_)
    if (box.guid == request.Guid) {
      box.attributes = request.Attributes;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

}  // namespace host
