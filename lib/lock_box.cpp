/*
 * Builds a request record, wraps it in a communicate header and has SMM answer it in shared
 * memory. Both public calls fill their own parameter struct and hand it to SendRequest, which
 * finds the protocol and a large enough region, copies the message in, makes the call and reads
 * the status back out of the same buffer. Nothing is cached between requests, so both lookups run
 * again for the next one.
 */
#include "lib/lock_box.h"

#include "lib/base_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/lock_box.h"
#include "uefi/memory_attributes_table.h"
#include "uefi/smm.h"

namespace {

// Counted to the end of MessageLength and not with sizeof, so the parameters start directly behind
// it: 16 + 8 = 24 bytes where UINTN is 64 bits wide.
constexpr UINTN kHeaderSize = offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength) + sizeof(UINTN);

// The first conventional-memory region of the table that holds `size` bytes. The table is the
// platform's, but its counts are checked before anything is read through them.
void *CommunicationBuffer(UINTN size) {
  if (gST == nullptr) return nullptr;
  const EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *table = nullptr;
  for (UINTN i = 0; i < gST->NumberOfTableEntries; ++i)
    if (CompareGuid(&gST->ConfigurationTable[i].VendorGuid, &kEdkiiPiSmmCommunicationRegionTableGuid))
      table = static_cast<const EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(gST->ConfigurationTable[i].VendorTable);
  if (table == nullptr || table->Version != 1 || table->DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) || table->NumberOfEntries > 64) return nullptr;
  const auto *entries = reinterpret_cast<const UINT8 *>(table + 1);
  for (UINT32 i = 0; i < table->NumberOfEntries; ++i) {
    EFI_MEMORY_DESCRIPTOR d;
    CopyMem(&d, entries + UINTN(i) * table->DescriptorSize, sizeof d);
    // The page limit keeps the shift from wrapping: 2^52 + 1 pages would come out as a single
    // page, while 4 pages give 16384 bytes.
    if (d.Type == EfiConventionalMemory && d.NumberOfPages <= (~UINT64(0) >> EFI_PAGE_SHIFT) && EFI_PAGES_TO_SIZE(d.NumberOfPages) >= size)
      return reinterpret_cast<void *>(d.PhysicalStart);
  }
  return nullptr;
}

// Sends one request whose parameters (header first) are `parameters`; SMM's answer comes back in
// the header's ReturnStatus.
EFI_STATUS SendRequest(void *parameters, UINT32 length) {
  EFI_SMM_COMMUNICATION_PROTOCOL *communication = nullptr;
  if (gBS == nullptr || EFI_ERROR(gBS->LocateProtocol(&kEfiSmmCommunicationProtocolGuid, nullptr, reinterpret_cast<void **>(&communication))) ||
      communication == nullptr)
    return EFI_NOT_READY;
  auto *buffer = static_cast<UINT8 *>(CommunicationBuffer(kHeaderSize + length));
  if (buffer == nullptr) return EFI_NOT_READY;
  EFI_MM_COMMUNICATE_HEADER header{kLockBoxCommunicationGuid, length};
  CopyMem(buffer, &header, kHeaderSize);
  CopyMem(buffer + kHeaderSize, parameters, length);
  UINTN size = kHeaderSize + length;
  const EFI_STATUS status = communication->Communicate(communication, buffer, &size);
  if (EFI_ERROR(status)) return status;
  LockBoxParameterHeader answer;
  CopyMem(&answer, buffer + kHeaderSize, sizeof answer);
  return answer.ReturnStatus;
}

}  // namespace

EFI_STATUS SaveLockBox(const EFI_GUID *guid, const void *buffer, UINTN length) {
  if (guid == nullptr || buffer == nullptr || length == 0) return EFI_INVALID_PARAMETER;
  LockBoxSaveParameters request{};
  // ReturnStatus starts out as an error, so a request that no handler answers does not read as
  // success.
  request.Header = {kLockBoxCommandSave, sizeof request, EFI_PROTOCOL_ERROR};
  request.Guid = *guid;
  // Only the address and length travel in the request; the data itself must stay in place until
  // the call returns.
  request.Buffer = reinterpret_cast<UINT64>(buffer);
  request.Length = length;
  return SendRequest(&request, sizeof request);
}

EFI_STATUS SetLockBoxAttributes(const EFI_GUID *guid, UINT64 attributes) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  LockBoxAttributesParameters request{};
  request.Header = {kLockBoxCommandSetAttributes, sizeof request, EFI_PROTOCOL_ERROR};
  request.Guid = *guid;
  request.Attributes = attributes;
  return SendRequest(&request, sizeof request);
}
