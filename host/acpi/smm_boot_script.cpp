/*
 * Turns PCI configuration write messages received in SMM into boot-script records for the S3
 * recorder. Install registers the handler and, only if that succeeds, publishes the ready
 * protocol. The handler is static and finds its object through current_. Write records are
 * accepted until a close record arrives, which is final because nothing here resets the flag.
 */
#include "host/acpi/smm_boot_script.h"

#include <cstring>

#include "uefi/protocol/qel_pci.h"

namespace host {

SmmBootScriptConsumer *SmmBootScriptConsumer::current_ = nullptr;

SmmBootScriptConsumer::SmmBootScriptConsumer(S3SaveStateRecorder &recorder, SmmCore &smm, PhysicalMemory &memory)
    : recorder_(recorder), smm_(smm), memory_(memory) {
  current_ = this;
}

SmmBootScriptConsumer::~SmmBootScriptConsumer() {
  // A later object may have taken over current_, so only the one still registered there clears it.
  if (current_ == this) current_ = nullptr;
}

EFI_STATUS SmmBootScriptConsumer::Install(EFI_BOOT_SERVICES *bs) {
  // Registration runs inside SMM, and its dispatch handle is kept in dispatch_.
  EFI_STATUS status = smm_.EnterSmm([&] { return smm_.SmiHandlerRegister(Handler, &kQelPciSmmBootScriptHeaderGuid, &dispatch_); });
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  return bs->InstallProtocolInterface(&handle, &kQelPciSmmBootScriptReadyGuid, EFI_NATIVE_INTERFACE, &readyInterface_);
}

EFI_STATUS EFIAPI SmmBootScriptConsumer::Handler(EFI_HANDLE, const void *, void *commBuffer, UINTN *commBufferSize) {
  SmmBootScriptConsumer *self = current_;
  if (self == nullptr || commBuffer == nullptr || commBufferSize == nullptr || *commBufferSize < 8) return EFI_INVALID_PARAMETER;
  UINT64 address = 0;
  std::memcpy(&address, commBuffer, 8);
  // The record buffer is outside input: it must lie whole in firmware memory and outside SMRAM,
  // and it is copied before it is read.
  if (!self->memory_.Contains(address, sizeof(QEL_PCI_SMM_BOOT_SCRIPT_RECORD)) || self->smm_.OverlapsSmram(address, kQelPciSmmRecordBufferSize)) {
    ++self->refused_;
    return EFI_ACCESS_DENIED;
  }
  QEL_PCI_SMM_BOOT_SCRIPT_RECORD record;
  std::memcpy(&record, reinterpret_cast<const void *>(address), sizeof(record));
  // Close is tested before closed_, so a repeated close still succeeds and does not count as
  // refused.
  if (record.OpCode == kQelPciSmmBootScriptClose) {
    self->closed_ = true;
    return EFI_SUCCESS;
  }
  // Once the boot has passed ready to boot, nothing more is a resume record.
  if (self->closed_ || record.OpCode != EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE || record.Width > EfiBootScriptWidthUint64 || record.Count == 0 ||
      (UINT64(1) << record.Width) * record.Count > 8) {
    ++self->refused_;
    return EFI_ACCESS_DENIED;
  }
  BootScriptRecord r;
  r.opCode = record.OpCode;
  r.width = record.Width;
  r.address = record.Address;
  r.count = record.Count;
  // Width is the base-2 logarithm of the element size: width 1 with count 3 takes 2 * 3 = 6 bytes
  // from Value.
  r.data.resize((UINT64(1) << record.Width) * record.Count);
  std::memcpy(r.data.data(), &record.Value, r.data.size());
  r.fromSmm = true;
  self->recorder_.Add(std::move(r));
  return EFI_SUCCESS;
}

}  // namespace host
