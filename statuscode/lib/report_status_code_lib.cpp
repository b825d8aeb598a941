/*
 * Sends an image's status codes and debug text to the router protocols of the environment it runs
 * in. Reports end in Report, which chooses the SMM or the DXE protocol and finds it through
 * Locate; the debug hooks find their service the same way. Pointers that were found are cached in
 * one shared object, while a failed search is not remembered, so a router installed later is still
 * picked up. StatusCodeLibInit comes first: it clears the cache and sets the hooks.
 */
#include "statuscode/lib/report_status_code_lib.h"

#include <cstring>

#include "lib/debug.h"
#include "lib/uefi_lib.h"

namespace {

struct StatusCodeLib {
  EfiStatusCodeRuntime *runtime = nullptr;
  EfiSmmStatusCode *smm = nullptr;
  QelDebugService *debug = nullptr;
};

// Returns the same object on each call. StatusCodeLibInit registers the addresses of its members,
// so the object must not move.
StatusCodeLib &Lib() {
  static StatusCodeLib lib;
  return lib;
}

bool InSmmImage() { return gSmst != nullptr; }

// Located when first needed; boot services are gone at run time, so only what was found before
// ExitBootServices can be used then.
template <typename T>
T *Locate(T *&cached, const EFI_GUID &guid) {
  if (cached != nullptr) return cached;
  void *interface = nullptr;
  if (InSmmImage()) {
    if (EFI_ERROR(gSmst->SmmLocateProtocol(&guid, nullptr, &interface))) return nullptr;
  } else {
    // The order counts: gBS is tested before it is used, and at run time the search is skipped.
    if (gBS == nullptr || EfiAtRuntime() || EFI_ERROR(gBS->LocateProtocol(&guid, nullptr, &interface))) return nullptr;
  }
  cached = static_cast<T *>(interface);
  return cached;
}

QelDebugService *DebugService() {
  // Both GUIDs are read as the same QelDebugService type, so one cached pointer serves either
  // environment.
  return Locate(Lib().debug, InSmmImage() ? kQelSmmDebugServiceGuid : kQelDebugServiceGuid);
}

EFI_STATUS Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *callerId,
                  const EFI_STATUS_CODE_DATA *data) {
  if (InSmmImage()) {
    EfiSmmStatusCode *smm = Locate(Lib().smm, kEfiSmmStatusCodeGuid);
    return smm != nullptr ? smm->ReportStatusCode(smm, type, value, instance, callerId, data) : EFI_UNSUPPORTED;
  }
  EfiStatusCodeRuntime *runtime = Locate(Lib().runtime, kEfiStatusCodeRuntimeGuid);
  return runtime != nullptr ? runtime->ReportStatusCode(type, value, instance, callerId, data) : EFI_UNSUPPORTED;
}

// Until the status-code driver's debug service is there, the debug library keeps its own output.
bool PrintHook(UINTN errorLevel, const CHAR8 *format, va_list marker) {
  QelDebugService *service = DebugService();
  if (service == nullptr) return false;
  service->Print(errorLevel, format, marker);
  return true;
}

bool AssertHook(const CHAR8 *fileName, UINTN lineNumber, const CHAR8 *description) {
  QelDebugService *service = DebugService();
  if (service == nullptr) return false;
  service->Assert(fileName, lineNumber, description);
  return true;
}

}  // namespace

EFI_STATUS StatusCodeLibInit() {
  StatusCodeLib &lib = Lib();
  // Cleared before the hooks are set, so the first debug line starts a fresh search.
  lib = StatusCodeLib{};
  SetDebugOutput(PrintHook, AssertHook);
  if (!EfiIsRuntimeImage()) return EFI_SUCCESS;
  EFI_STATUS status = RegisterRuntimePointer(reinterpret_cast<void **>(&lib.runtime));
  if (EFI_ERROR(status)) return status;
  return RegisterRuntimePointer(reinterpret_cast<void **>(&lib.debug));
}

EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) {
  return Report(type, value, 0, nullptr, nullptr);
}

EFI_STATUS ReportStatusCodeEx(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *callerId,
                              const EFI_GUID *dataGuid, const void *data, UINTN dataSize) {
  // Data and size must be both present or both absent: a null pointer with 8 bytes is refused, and
  // so is a pointer with 0 bytes. The limit is 0x200 - 20 = 492 bytes, which keeps the copy inside
  // the buffer and the size within 16 bits.
  if ((data == nullptr) != (dataSize == 0) || dataSize > kMaxExtendedDataSize) return EFI_INVALID_PARAMETER;
  // The block lives on the stack: reports are made at any priority, where no pool can be had.
  alignas(8) UINT8 buffer[sizeof(EFI_STATUS_CODE_DATA) + kMaxExtendedDataSize];
  auto *header = reinterpret_cast<EFI_STATUS_CODE_DATA *>(buffer);
  header->HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  header->Size = UINT16(dataSize);
  header->Type = dataGuid != nullptr ? *dataGuid : kEfiStatusCodeSpecificDataGuid;
  if (dataSize != 0) std::memcpy(buffer + sizeof(EFI_STATUS_CODE_DATA), data, dataSize);
  return Report(type, value, instance, callerId, header);
}

EFI_STATUS ReportStatusCodeWithString(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const CHAR8 *text) {
  EFI_STATUS_CODE_STRING_DATA block = {};
  block.DataHeader.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  block.DataHeader.Size = sizeof(block) - sizeof(EFI_STATUS_CODE_DATA);
  block.DataHeader.Type = kEfiStatusCodeDataTypeStringGuid;
  block.StringType = EfiStringAscii;
  // Only the pointer goes into the block. The text must stay valid until the last handler has read
  // it, which for a queued report is after this call returns.
  block.String = text;
  return Report(type, value, 0, nullptr, &block.DataHeader);
}
