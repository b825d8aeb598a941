/*
 * Turns one message in a communication buffer into one call on the variable backend.
 * ServeVariableRequest checks and aligns the buffer, reads the function code and hands the message
 * to Dispatch, which picks the function for it. Requests that carry a name have their header and
 * name copied into SMRAM, checked there, and passed to the backend from the copy; results then go
 * back into the same message and the status goes in last. SmmVariableComm outlives the request:
 * its flags decide whether locks and property writes are still accepted, and its scratch has one
 * holder at a time.
 */
#include "variables/smm_variable_handler.h"

#include <cstring>

#include "variables/byte_reader.h"

namespace variables {
namespace {

// SMRAM for the copies of one request, given back on every way out: the scratch the instance set
// aside when it is free and large enough (most requests: no pool call per SMI), else a pool block
// of its own.
class SmramCopy {
 public:
  // Size 0 leaves the object empty, just as a failed allocation does, so a caller that accepts
  // empty data must test the size as well as the object. The scratch is taken whole: a second copy
  // made while the first lives gets a pool block, however small both are.
  SmramCopy(SmmVariableComm &comm, UINTN size) : comm_(comm) {
    if (size == 0) return;
    if (ScratchFits(comm, size)) {
      comm.scratchInUse = true;
      scratch_ = true;
      data_ = comm.scratch;
      return;
    }
    void *p = nullptr;
    if (EFI_ERROR(comm.smst->SmmAllocatePool(EfiRuntimeServicesData, size, &p))) return;
    data_ = static_cast<UINT8 *>(p);
  }
  SmramCopy(SmmVariableComm &comm, const UINT8 *from, UINTN size) : SmramCopy(comm, size) {
    if (data_ != nullptr) std::memcpy(data_, from, size);
  }
  // scratch_ tells borrowed memory from owned: the scratch is only marked free again, since the
  // instance owns it, while a pool block goes back to the pool.
  ~SmramCopy() {
    if (scratch_) comm_.scratchInUse = false;
    else if (data_ != nullptr) comm_.smst->SmmFreePool(data_);
  }
  // A second object on the same memory would release it twice.
  SmramCopy(const SmramCopy &) = delete;
  SmramCopy &operator=(const SmramCopy &) = delete;
  UINT8 *Get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

  static bool ScratchFits(const SmmVariableComm &comm, UINTN size) { return comm.scratch != nullptr && !comm.scratchInUse && size <= comm.scratchSize; }

 private:
  SmmVariableComm &comm_;
  UINT8 *data_ = nullptr;
  bool scratch_ = false;
};

// The message as SMM got it: shared memory the caller may change at any time. Fixed headers are
// copied out once into SMRAM; nothing is read from here twice.
struct Message {
  UINT8 *data;
  UINTN length;
};

// N comes from the destination array, so the length test and the copy cannot disagree about the
// size.
template <UINTN N>
bool CopyHeader(const Message &m, UINT8 (&out)[N]) {
  if (m.length < N) return false;
  std::memcpy(out, m.data, N);
  return true;
}

CHAR16 Unit(const UINT8 *name, UINTN index) {
  CHAR16 c;
  std::memcpy(&c, name + 2 * index, sizeof c);
  return c;
}
// Needs nameSize of at least 2, or the index wraps below zero; callers run NameSizeOk first. For
// nameSize 8 it looks at unit 3 alone, so a zero earlier in the name does not matter here.
bool EndsWithZero(const UINT8 *name, UINTN nameSize) { return Unit(name, nameSize / 2 - 1) == 0; }
bool TerminatedWithin(const UINT8 *name, UINTN nameSize) {
  for (UINTN i = 0; i < nameSize / 2; ++i)
    if (Unit(name, i) == 0) return true;
  return false;
}
bool NameSizeOk(UINT64 nameSize, UINT64 limit) { return nameSize >= 2 && (nameSize & 1) == 0 && nameSize <= limit; }

const CHAR16 *AsName(const SmramCopy &c) { return reinterpret_cast<const CHAR16 *>(c.Get()); }

// The header of functions 1 and 4: the name's size and the GUID, the name filling the rest.
EFI_STATUS ReadNameHeader(const Message &m, UINT64 &nameSize, EFI_GUID &guid) {
  UINT8 header[kNextNameOffset];
  if (m.length <= kNextNameOffset || !CopyHeader(m, header)) return EFI_INVALID_PARAMETER;
  ByteReader in(header);
  in.U64(kNextNameSizeOffset, nameSize);
  in.Guid(kNextGuidOffset, guid);
  // The name must fill the message exactly: with 10 bytes behind the header, only nameSize 10
  // passes. Passing nameSize as its own limit leaves NameSizeOk just the minimum and the evenness
  // to check.
  if (m.length - kNextNameOffset != nameSize || !NameSizeOk(nameSize, nameSize)) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Function 2 once its name and data are in SMRAM.
EFI_STATUS SetFromCopies(SmmVariableComm &comm, const CHAR16 *name, const EFI_GUID &guid, UINT32 attributes, UINTN dataSize, const UINT8 *data) {
  // The flag is set before the call and even when the backend has no such step, so this branch is
  // entered once. Malformed writes are refused before they get here and do not use it up.
  if (comm.readyToLock && !comm.varCheckEndOfDxeDone) {
    comm.varCheckEndOfDxeDone = true;
    if (comm.backend->VarCheckEndOfDxe != nullptr) comm.backend->VarCheckEndOfDxe(comm.backend->context);
  }
  if (comm.backend->SetVariable == nullptr) return EFI_UNSUPPORTED;
  return comm.backend->SetVariable(comm.backend->context, name, &guid, attributes, dataSize, data);
}

// Functions 0 and 2.
EFI_STATUS GetOrSetVariable(SmmVariableComm &comm, const Message &m, bool set) {
  UINT8 header[kVarNameOffset];
  if (m.length <= kVarNameOffset || !CopyHeader(m, header)) return EFI_INVALID_PARAMETER;
  ByteReader in(header);
  EFI_GUID guid;
  UINT32 attributes = 0;
  UINT64 nameSize = 0, dataSize = 0;
  in.Guid(kVarGuidOffset, guid);
  in.U32(kVarAttributesOffset, attributes);
  in.U64(kVarNameSizeOffset, nameSize);
  in.U64(kVarDataSizeOffset, dataSize);
  const UINT64 room = m.length - kVarNameOffset;
  // NameSizeOk comes first because it bounds nameSize by room, which keeps the subtraction from
  // wrapping. The data must then fill the rest exactly: with room 20 and nameSize 8, dataSize has
  // to be 12. For a read, this makes dataSize the true capacity of the output area.
  if (!NameSizeOk(nameSize, room) || room - nameSize != dataSize) return EFI_INVALID_PARAMETER;
  UINT8 *dataArea = m.data + kVarNameOffset + nameSize;
  // A write whose name and data both fit the scratch copies them into it, the data 8-byte aligned
  // behind the name: the same copies, in the same order, as into two blocks of their own.
  const UINTN dataAt = (nameSize + 7) & ~UINTN(7);
  // Comparing against scratchSize piece by piece keeps dataAt + dataSize from overflowing before
  // it is used. A 10-byte name puts the data at 16, so 5 bytes of data take 21 in all. Since
  // ScratchFits has just agreed, the copy below cannot be empty and needs no null test.
  if (set && dataSize <= comm.scratchSize && dataAt <= comm.scratchSize - dataSize && SmramCopy::ScratchFits(comm, dataAt + dataSize)) {
    SmramCopy both(comm, dataAt + dataSize);
    std::memcpy(both.Get(), m.data + kVarNameOffset, nameSize);
    if (!EndsWithZero(both.Get(), nameSize)) return EFI_INVALID_PARAMETER;
    if (dataSize != 0) std::memcpy(both.Get() + dataAt, dataArea, dataSize);
    return SetFromCopies(comm, reinterpret_cast<const CHAR16 *>(both.Get()), guid, attributes, dataSize, dataSize != 0 ? both.Get() + dataAt : nullptr);
  }
  SmramCopy name(comm, m.data + kVarNameOffset, nameSize);
  if (!name) return EFI_OUT_OF_RESOURCES;
  if (!EndsWithZero(name.Get(), nameSize)) return EFI_INVALID_PARAMETER;

  if (!set) {
    if (comm.backend->GetVariable == nullptr) return EFI_UNSUPPORTED;
    UINTN size = dataSize;
    const EFI_STATUS status = comm.backend->GetVariable(comm.backend->context, AsName(name), &guid, &attributes, &size, dataSize != 0 ? dataArea : nullptr);
    WriteUnaligned64(m.data + kVarAttributesOffset, attributes);
    // Written whatever the status, so a size the backend reports along with an error still reaches
    // the caller.
    WriteUnaligned64(m.data + kVarDataSizeOffset, size);
    return status;
  }
  SmramCopy data(comm, dataArea, dataSize);
  // Empty data gives an empty copy, which is no failure; the backend then gets a null pointer with
  // size 0.
  if (dataSize != 0 && !data) return EFI_OUT_OF_RESOURCES;
  return SetFromCopies(comm, AsName(name), guid, attributes, dataSize, data.Get());
}

EFI_STATUS GetNextName(SmmVariableComm &comm, const Message &m) {
  UINT64 nameSize = 0;
  EFI_GUID guid;
  const EFI_STATUS header = ReadNameHeader(m, nameSize, guid);
  if (EFI_ERROR(header)) return header;
  SmramCopy name(comm, m.data + kNextNameOffset, nameSize);
  if (!name) return EFI_OUT_OF_RESOURCES;
  // Here nameSize is the capacity for the next name as well as the space of the current one, so
  // the terminator may stand anywhere inside it, not just at the end.
  if (!TerminatedWithin(name.Get(), nameSize)) return EFI_INVALID_PARAMETER;
  if (comm.backend->GetNextVariableName == nullptr) return EFI_UNSUPPORTED;
  UINTN size = nameSize;
  const EFI_STATUS status = comm.backend->GetNextVariableName(comm.backend->context, &size, reinterpret_cast<CHAR16 *>(name.Get()), &guid);
  WriteUnaligned64(m.data + kNextNameSizeOffset, size);
  if (status == EFI_SUCCESS) {
    // The backend may report a size larger than the space given. With nameSize 64, a size of 20
    // copies 20 bytes and a size of 80 copies 64, so the copy stays inside the message.
    std::memcpy(m.data + kNextNameOffset, name.Get(), size < nameSize ? size : nameSize);
    std::memcpy(m.data + kNextGuidOffset, &guid, sizeof guid);
  }
  return status;
}

EFI_STATUS QueryInfo(SmmVariableComm &comm, const Message &m) {
  UINT8 header[kQueryAttributesOffset + 4];
  if (m.length != kQueryMessageLength || !CopyHeader(m, header)) return EFI_INVALID_PARAMETER;
  UINT32 attributes = 0;
  ByteReader(header).U32(kQueryAttributesOffset, attributes);
  if (comm.backend->QueryVariableInfo == nullptr) return EFI_UNSUPPORTED;
  UINT64 maximumStorage = 0, remaining = 0, maximumVariable = 0;
  const EFI_STATUS status = comm.backend->QueryVariableInfo(comm.backend->context, attributes, &maximumStorage, &remaining, &maximumVariable);
  if (status == EFI_SUCCESS) {
    WriteUnaligned64(m.data + kQueryMaximumStorageOffset, maximumStorage);
    WriteUnaligned64(m.data + kQueryRemainingOffset, remaining);
    WriteUnaligned64(m.data + kQueryMaximumVariableOffset, maximumVariable);
  }
  return status;
}

EFI_STATUS RequestToLock(SmmVariableComm &comm, const Message &m) {
  UINT64 nameSize = 0;
  EFI_GUID guid;
  const EFI_STATUS header = ReadNameHeader(m, nameSize, guid);
  if (EFI_ERROR(header)) return header;
  SmramCopy name(comm, m.data + kNextNameOffset, nameSize);
  if (!name) return EFI_OUT_OF_RESOURCES;
  if (!EndsWithZero(name.Get(), nameSize)) return EFI_INVALID_PARAMETER;
  // Tested after the name, so a malformed request gets invalid parameter even once locking has
  // closed.
  if (comm.readyToLock) return EFI_ACCESS_DENIED;
  if (comm.backend->RequestToLock == nullptr) return EFI_UNSUPPORTED;
  return comm.backend->RequestToLock(comm.backend->context, AsName(name), &guid);
}

EFI_STATUS Property(SmmVariableComm &comm, const Message &m, bool set) {
  if (set && comm.readyToLock) return EFI_ACCESS_DENIED;
  UINT8 header[kPropNameOffset];
  if (m.length <= kPropNameOffset || !CopyHeader(m, header)) return EFI_INVALID_PARAMETER;
  ByteReader in(header);
  EFI_GUID guid;
  UINT64 nameSize = 0;
  VarCheckVariableProperty property;
  in.Guid(kPropGuidOffset, guid);
  in.U64(kPropNameSizeOffset, nameSize);
  std::memcpy(&property, header + kPropPropertyOffset, sizeof property);
  // Only an upper limit: unlike the other named requests, this one may have bytes left over behind
  // the name.
  if (!NameSizeOk(nameSize, m.length - kPropNameOffset)) return EFI_INVALID_PARAMETER;
  SmramCopy name(comm, m.data + kPropNameOffset, nameSize);
  if (!name) return EFI_OUT_OF_RESOURCES;
  if (!EndsWithZero(name.Get(), nameSize)) return EFI_INVALID_PARAMETER;
  if (set) {
    if (comm.backend->VariablePropertySet == nullptr) return EFI_UNSUPPORTED;
    return comm.backend->VariablePropertySet(comm.backend->context, AsName(name), &guid, &property);
  }
  if (comm.backend->VariablePropertyGet == nullptr) return EFI_UNSUPPORTED;
  const EFI_STATUS status = comm.backend->VariablePropertyGet(comm.backend->context, AsName(name), &guid, &property);
  // The property sent in also serves as the backend's output, so it is copied back only on
  // success; after an error the message keeps what the caller wrote.
  if (status == EFI_SUCCESS) std::memcpy(m.data + kPropPropertyOffset, &property, sizeof property);
  return status;
}

EFI_STATUS Dispatch(SmmVariableComm &comm, UINT64 function, const Message &m) {
  switch (function) {
    case kCommGetVariable:
      return GetOrSetVariable(comm, m, false);
    case kCommGetNextVariableName:
      return GetNextName(comm, m);
    case kCommSetVariable:
      return GetOrSetVariable(comm, m, true);
    case kCommQueryVariableInfo:
      return QueryInfo(comm, m);
    case kCommRequestToLock:
      return RequestToLock(comm, m);
    case kCommExitBootServices:
      if (m.length != kNoPayloadLength) return EFI_INVALID_PARAMETER;
      comm.atRuntime = true;
      if (comm.backend->ExitBootServices != nullptr) comm.backend->ExitBootServices(comm.backend->context);
      return EFI_SUCCESS;
    case kCommPlatformProgress:
      if (m.length != kNoPayloadLength) return EFI_INVALID_PARAMETER;
      // The first well-formed notice succeeds and later ones are told it was already given; one of
      // the wrong length does not count as the first.
      if (comm.progressSeen) return EFI_ALREADY_STARTED;
      comm.progressSeen = true;
      return EFI_SUCCESS;
    case kCommVariablePropertySet:
      return Property(comm, m, true);
    case kCommVariablePropertyGet:
      return Property(comm, m, false);
    default:
      return EFI_INVALID_PARAMETER;
  }
}

}  // namespace

void ServeVariableRequest(SmmVariableComm &comm, void *commBuffer, UINTN size) {
  if (commBuffer == nullptr || comm.bufferCheck == nullptr || comm.backend == nullptr || comm.smst == nullptr) return;
  const UINT64 address = reinterpret_cast<uintptr_t>(commBuffer);
  // The range is checked before any byte of it is read. From here, a refusal returns without a
  // status, because there is no accepted place to write one.
  if (EFI_ERROR(comm.bufferCheck->CheckMemoryBuffer(address, size)) || size < kNoPayloadLength) return;
  // An address ending in 3 gives a skip of 5; an aligned one gives 8, which the outer mask turns
  // into 0.
  const UINTN skip = (8 - (address & 7)) & 7;
  // The skip uses up part of the size checked above, so the minimum is tested again, with size <
  // skip first to keep the subtraction from wrapping.
  if (size < skip || size - skip < kNoPayloadLength) return;
  const Message m{static_cast<UINT8 *>(commBuffer) + skip, size - skip};
  UINT64 function;
  std::memcpy(&function, m.data, sizeof function);
  const EFI_STATUS status = Dispatch(comm, function, m);
  std::memcpy(m.data, &status, sizeof status);
}

}  // namespace variables
