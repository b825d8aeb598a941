/*
 * Records the hardware writes that firmware saves for S3 resume and can play them back against a
 * PCI configuration space and an I/O bus. Two variadic entry points check that they were called on
 * the current recorder, then pass their arguments to Record, which copies the data, so the
 * caller's buffers need not outlive the call. Replay runs the records in the order they were added
 * and keeps them, so it can be repeated.
 */
#include "host/acpi/s3_save_state.h"

#include <cstdarg>
#include <algorithm>
#include <cstring>

// The protocol's members take their op code as a UINT16 before the variable arguments, as the
// protocol declares them; clang warns that va_start after a promoted parameter is undefined, while
// every ABI the host runs on passes it as an int.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

namespace host {

S3SaveStateRecorder *S3SaveStateRecorder::current_ = nullptr;

S3SaveStateRecorder::S3SaveStateRecorder() {
  protocol_ = {WriteEntry, InsertEntry, LabelEntry, CompareEntry};
  // The newest recorder takes over; writes and inserts through an older one's protocol then get
  // EFI_INVALID_PARAMETER.
  current_ = this;
}

S3SaveStateRecorder::~S3SaveStateRecorder() {
  if (current_ == this) current_ = nullptr;
}

EFI_STATUS S3SaveStateRecorder::Install(EFI_BOOT_SERVICES *bs) {
  EFI_HANDLE handle = nullptr;
  return bs->InstallProtocolInterface(&handle, &kEfiS3SaveStateProtocolGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

EFI_STATUS S3SaveStateRecorder::Record(S3SaveStateRecorder *self, UINT16 opCode, va_list args) {
  if (self == nullptr) return EFI_NOT_READY;
  BootScriptRecord r;
  r.opCode = opCode;
  switch (opCode) {
    case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE: {
      // Variable arguments carry no type information, so this order and these types are the
      // contract with the caller; the read-write case below has no count.
      r.width = va_arg(args, UINT32);
      r.address = va_arg(args, UINT64);
      r.count = va_arg(args, UINTN);
      const void *buffer = va_arg(args, const void *);
      if (r.width >= EfiBootScriptWidthMaximum || buffer == nullptr || r.count == 0) return EFI_INVALID_PARAMETER;
      // The low two bits of a plain, FIFO or fill width give the power of two of the element size:
      // FifoUint32 is 6, 6 & 3 is 2, and 1 << 2 is 4 bytes.
      const UINT64 size = UINT64(1) << (r.width & 3);
      // A fill repeats one value, so only one element is read from the buffer, whatever the count.
      const UINT64 elements = r.width >= EfiBootScriptWidthFillUint8 ? 1 : r.count;
      // Dividing keeps the check from overflowing: 2^61 elements of 8 bytes would multiply to 0
      // and pass.
      if (elements > kMaxRecordData / size) return EFI_INVALID_PARAMETER;
      r.data.resize(elements * size);
      std::memcpy(r.data.data(), buffer, r.data.size());
      break;
    }
    case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE: {
      r.width = va_arg(args, UINT32);
      r.address = va_arg(args, UINT64);
      const void *data = va_arg(args, const void *);
      const void *mask = va_arg(args, const void *);
      // FIFO and fill widths are refused here, so the shift below gives 1, 2, 4 or 8 bytes.
      if (r.width > EfiBootScriptWidthUint64 || data == nullptr || mask == nullptr) return EFI_INVALID_PARAMETER;
      const UINT64 size = UINT64(1) << r.width;
      r.count = 1;
      r.data.resize(size);
      std::memcpy(r.data.data(), data, size);
      std::memcpy(&r.mask, mask, size);
      break;
    }
    default:
      return EFI_UNSUPPORTED;
  }
  // Reached only when every check has passed, so a refused call leaves no partial record.
  self->records_.push_back(std::move(r));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI S3SaveStateRecorder::WriteEntry(const EFI_S3_SAVE_STATE_PROTOCOL *self, UINT16 opCode, ...) {
  if (self == nullptr || current_ == nullptr || self != &current_->protocol_) return EFI_INVALID_PARAMETER;
  va_list args;
  va_start(args, opCode);
  const EFI_STATUS status = Record(current_, opCode, args);
  va_end(args);
  return status;
}

// Records go in order only: an insert anywhere is an append.
EFI_STATUS EFIAPI S3SaveStateRecorder::InsertEntry(const EFI_S3_SAVE_STATE_PROTOCOL *self, BOOLEAN, void **, UINT16 opCode, ...) {
  if (self == nullptr || current_ == nullptr || self != &current_->protocol_) return EFI_INVALID_PARAMETER;
  va_list args;
  va_start(args, opCode);
  const EFI_STATUS status = Record(current_, opCode, args);
  va_end(args);
  return status;
}

EFI_STATUS EFIAPI S3SaveStateRecorder::LabelEntry(const EFI_S3_SAVE_STATE_PROTOCOL *, BOOLEAN, BOOLEAN, void **, const CHAR8 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI S3SaveStateRecorder::CompareEntry(const EFI_S3_SAVE_STATE_PROTOCOL *, void *, void *, UINTN *) { return EFI_UNSUPPORTED; }

// Plain writes advance both address and data, FIFO writes advance only the data, and fills only
// the address. Three plain 4-byte elements at 0x10 go to 0x10, 0x14 and 0x18. With a null io, the
// I/O and memory records are skipped and the PCI ones still run.
void S3SaveStateRecorder::Replay(PciConfigSpace &pci, IoBus *io) const {
  for (const BootScriptRecord &r : records_) {
    const UINT32 size = UINT32(1) << (r.width & 3);
    for (UINT64 i = 0; i < r.count; ++i) {
      const bool fifo = r.width >= EfiBootScriptWidthFifoUint8 && r.width <= EfiBootScriptWidthFifoUint64;
      const bool fill = r.width >= EfiBootScriptWidthFillUint8;
      const UINT64 offset = fifo ? 0 : i * size;
      UINT64 value = 0;
      std::memcpy(&value, r.data.data() + (fill ? 0 : (r.data.size() > i * size ? i * size : 0)), std::min<size_t>(size, r.data.size()));
      const bool readWrite = r.opCode == EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE || r.opCode == EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE ||
                             r.opCode == EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE;
      if (r.opCode == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE || r.opCode == EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE) {
        const UINT64 a = r.address + offset;
        // The address packs its parts a byte each: 0x001F0310 passes 0, 0x1F and 3 here and leaves
        // register 0x10.
        const UINT16 location = PciLocation(UINT8(a >> 24), UINT8(a >> 16), UINT8(a >> 8));
        const UINT16 reg = UINT16(a & 0xFF) | UINT16((a >> 32) & 0xF00);
        // The mask selects the bits kept from the current value and the data is ORed in: 0xF5 with
        // mask 0xF0 and data 0x02 becomes 0xF2.
        if (readWrite) value = (pci.Read(location, reg, size) & r.mask) | value;
        pci.Write(location, reg, size, value);
      } else if (io != nullptr && (r.opCode == EFI_BOOT_SCRIPT_IO_WRITE_OPCODE || r.opCode == EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE)) {
        if (readWrite) value = (io->IoRead(size, r.address + offset) & r.mask) | value;
        io->IoWrite(size, r.address + offset, value);
      } else if (io != nullptr) {
        if (readWrite) value = (io->MmioRead(size, r.address + offset) & r.mask) | value;
        io->MmioWrite(size, r.address + offset, value);
      }
      if (readWrite) break;
    }
  }
}

}  // namespace host
