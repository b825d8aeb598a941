// One Boot#### body read through the bounded reader: the operating system and anyone with run-time
// variable access can write it.
#include "boot/boot_manager.h"
#include "host/lib/base_lib.h"
#include "support/support.h"

namespace boot {

EFI_STATUS ParseLoadOption(std::span<const UINT8> body, LoadOptionView &out) {
  ByteReader in(body);
  LoadOptionView view;
  if (!in.Read(view.attributes) || !in.Read(view.filePathListLength)) return EFI_INVALID_PARAMETER;
  const UINTN descriptionStart = in.Offset();
  for (UINT16 c = 1; c != 0;)
    if (!in.Read(c)) return EFI_INVALID_PARAMETER;
  view.descriptionSize = in.Offset() - descriptionStart;
  view.description = reinterpret_cast<const CHAR16 *>(body.data() + descriptionStart);
  std::span<const UINT8> list;
  if (view.filePathListLength < sizeof(EFI_DEVICE_PATH_PROTOCOL) || !in.ReadSpan(view.filePathListLength, list)) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(support::ValidateDevicePath(list))) return EFI_INVALID_PARAMETER;
  view.filePath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(list.data());
  view.optionalDataSize = in.Remaining();
  view.optionalData = view.optionalDataSize != 0 ? body.data() + in.Offset() : nullptr;
  out = view;
  return EFI_SUCCESS;
}

}  // namespace boot
