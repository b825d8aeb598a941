/*
 * Packs variable-service calls into one shared communication buffer, has SMM process it, and
 * unpacks the answer from the same bytes. InitVariableCommBuffer must run first to create the
 * buffer, and SmmReadyCallbackCore must then find the communication protocol; until both have
 * succeeded, no request gets through. Each sender checks its arguments, measures the name against
 * the room left, writes the function code and fields, and lets ForwardToSmm add the header and
 * make the call. Because requests and answers share that one buffer, an answer has to be copied
 * out before the next request is built, and nothing here serialises callers.
 */
#include "variables/smm_comm_sender.h"

#include <cstring>

#include "variables/nvram_mailbox.h"

namespace variables {
namespace {

// Bytes of a UCS-2 name with its terminator, looking at no more than `limit` bytes; a name not
// terminated within them measures limit + 1.
UINTN NameBytes(const CHAR16 *name, UINTN limit) {
  // The bound covers both bytes of a character before it is read. With a limit of 5, characters 0
  // and 1 are examined; if neither is the terminator the result is 6, which callers recognise as
  // larger than their room.
  for (UINTN i = 0; 2 * i + 2 <= limit; ++i)
    if (name[i] == 0) return 2 * i + 2;
  return limit + 1;
}

// Computed from sender.buffer at each use, so it follows that pointer when its address is
// converted.
UINT8 *Message(VariableCommSender &sender) { return sender.buffer + kCommHeaderSize; }

}  // namespace

EFI_STATUS VariableCommBufferSize(UINT64 maximumNvVariable, UINT64 maximumVolatileVariable, UINTN *bufferSize) {
  if (bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // The 32-bit limit also keeps the doubling below from overflowing 64 bits. Maxima of 0x1000 and
  // 0x800 give a buffer of 0x2000 bytes.
  if (maximumNvVariable > 0xFFFFFFFFull || maximumVolatileVariable > 0xFFFFFFFFull) return EFI_OUT_OF_RESOURCES;
  const UINT64 larger = maximumNvVariable > maximumVolatileVariable ? maximumNvVariable : maximumVolatileVariable;
  *bufferSize = 2 * larger;
  return EFI_SUCCESS;
}

EFI_STATUS InitVariableCommBuffer(VariableCommSender &sender, EFI_BOOT_SERVICES *bootServices, UINT64 maximumNvVariable, UINT64 maximumVolatileVariable) {
  UINTN size = 0;
  EFI_STATUS status = VariableCommBufferSize(maximumNvVariable, maximumVolatileVariable, &size);
  if (EFI_ERROR(status)) return status;
  // The smallest message must fit behind the header. This also keeps the capacity subtraction
  // below from wrapping around for a tiny size.
  if (size < kCommHeaderSize + kNoPayloadLength) return EFI_OUT_OF_RESOURCES;
  void *buffer = nullptr;
  status = bootServices->AllocatePool(EfiRuntimeServicesData, size, &buffer);
  if (EFI_ERROR(status)) return status;
  std::memset(buffer, 0, size);
  std::memcpy(buffer, &kNvramSmmCommGuid, sizeof kNvramSmmCommGuid);
  // The sender is filled in only after the allocation succeeded, so a null buffer reliably tells
  // the other functions that there is nothing to send with.
  sender.buffer = static_cast<UINT8 *>(buffer);
  // Both pointers start out as the same address. Only `buffer` is meant to be converted later,
  // while this one keeps the address given to SMM.
  sender.bufferPhysical = buffer;
  sender.bufferSize = size;
  sender.capacity = size - kCommHeaderSize;
  return EFI_SUCCESS;
}

EFI_STATUS ForwardToSmm(VariableCommSender &sender, UINTN messageLength) {
  if (sender.communication == nullptr) return EFI_UNSUPPORTED;
  if (sender.buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  if (messageLength > sender.capacity) return EFI_OUT_OF_RESOURCES;
  // The GUID and length are written again for each send, so a request never depends on what the
  // previous exchange left in the header. The GUID takes 16 bytes and the message length follows
  // it.
  std::memcpy(sender.buffer, &kNvramSmmCommGuid, sizeof kNvramSmmCommGuid);
  WriteUnaligned64(sender.buffer + 16, messageLength);
  // The status comes back in the same eight bytes that carry the function code, so the code must
  // be saved before the call to be comparable afterwards.
  const UINT64 function = ReadUnaligned64(Message(sender));
  UINTN size = kCommHeaderSize + messageLength;
  const EFI_STATUS status = sender.communication->Communicate(sender.communication, sender.bufferPhysical, sender.buffer, &size);
  if (EFI_ERROR(status)) return status;
  const UINT64 answer = ReadUnaligned64(Message(sender));
  if (answer == function) return EFI_NO_RESPONSE;
  return answer;
}

EFI_STATUS SendGetVariable(VariableCommSender &sender, const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data) {
  if (sender.buffer == nullptr) return EFI_UNSUPPORTED;
  if (name == nullptr || guid == nullptr || dataSize == nullptr || (*dataSize != 0 && data == nullptr)) return EFI_INVALID_PARAMETER;
  // A capacity below the fixed fields gives a room of 0 instead of a wrapped, huge value.
  // NameBytes then returns 1, which exceeds the room, and the request is refused before anything
  // is written.
  const UINTN room = sender.capacity > kVarNameOffset ? sender.capacity - kVarNameOffset : 0;
  const UINTN nameSize = NameBytes(name, room);
  if (nameSize > room) return EFI_NOT_FOUND;  // a name that cannot be sent names no variable SMM could hold
  // A caller may offer more space than the buffer has, so the request is cut down rather than
  // refused. With a room of 100, a 10-byte name and a *dataSize of 200, 90 bytes are requested.
  const UINTN requested = *dataSize < room - nameSize ? *dataSize : room - nameSize;
  UINT8 *m = Message(sender);
  WriteUnaligned64(m, kCommGetVariable);
  std::memcpy(m + kVarGuidOffset, guid, sizeof *guid);
  WriteUnaligned64(m + kVarAttributesOffset, 0);
  WriteUnaligned64(m + kVarNameSizeOffset, nameSize);
  WriteUnaligned64(m + kVarDataSizeOffset, requested);
  std::memcpy(m + kVarNameOffset, name, nameSize);
  // The length includes the requested data bytes although the request puts nothing there: they are
  // the space for the answer, right behind the name.
  const EFI_STATUS status = ForwardToSmm(sender, kVarNameOffset + nameSize + requested);
  // A too-small answer still delivers the size and attributes, but no data.
  if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) {
    const UINT64 answered = ReadUnaligned64(m + kVarDataSizeOffset);
    *dataSize = answered;
    if (attributes != nullptr) {
      UINT32 a;
      std::memcpy(&a, m + kVarAttributesOffset, sizeof a);
      *attributes = a;
    }
    // The copy is limited to what was requested, whatever size the answer claims. The test for
    // zero matters because `data` may then be null.
    if (status == EFI_SUCCESS && requested != 0) std::memcpy(data, m + kVarNameOffset + nameSize, answered < requested ? answered : requested);
  }
  return status;
}

EFI_STATUS SendGetNextVariableName(VariableCommSender &sender, UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  if (sender.buffer == nullptr) return EFI_UNSUPPORTED;
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN room = sender.capacity > kNextNameOffset ? sender.capacity - kNextNameOffset : 0;
  const UINTN length = NameBytes(name, room);
  // An unterminated name measures room + 1 and must fall through to the not-found case, hence the
  // second condition. A terminated name longer than the caller's own *nameSize is an argument
  // error: "A" needs 4 bytes, so a size of 2 is refused.
  if (*nameSize < length && length <= room) return EFI_INVALID_PARAMETER;
  if (length > room) return EFI_NOT_FOUND;
  const UINTN requested = *nameSize < room - length ? *nameSize : room - length;
  UINT8 *m = Message(sender);
  WriteUnaligned64(m, kCommGetNextVariableName);
  WriteUnaligned64(m + kNextNameSizeOffset, requested);
  std::memcpy(m + kNextGuidOffset, guid, sizeof *guid);
  std::memcpy(m + kNextNameOffset, name, length);
  const EFI_STATUS status = ForwardToSmm(sender, kNextNameOffset + requested);
  // Read whatever the status is, so that a size SMM reports along with an error also reaches the
  // caller.
  const UINT64 answered = ReadUnaligned64(m + kNextNameSizeOffset);
  if (status == EFI_SUCCESS) {
    // SMM answers within the room it was given; the caller's buffer is never written past it.
    std::memcpy(name, m + kNextNameOffset, answered < requested ? answered : requested);
    std::memcpy(guid, m + kNextGuidOffset, sizeof *guid);
  }
  *nameSize = answered;
  return status;
}

EFI_STATUS SendSetVariable(VariableCommSender &sender, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data) {
  if (sender.buffer == nullptr) return EFI_UNSUPPORTED;
  if (name == nullptr || guid == nullptr || (dataSize != 0 && data == nullptr)) return EFI_INVALID_PARAMETER;
  const UINTN room = sender.capacity > kVarNameOffset ? sender.capacity - kVarNameOffset : 0;
  const UINTN nameSize = NameBytes(name, room);
  // Comparing by subtraction avoids the overflow that nameSize + dataSize could have, and the
  // first test keeps the subtraction from wrapping. Unlike a read, a write is never shortened,
  // since that would store a truncated value.
  if (nameSize > room || dataSize > room - nameSize) return EFI_OUT_OF_RESOURCES;
  UINT8 *m = Message(sender);
  WriteUnaligned64(m, kCommSetVariable);
  std::memcpy(m + kVarGuidOffset, guid, sizeof *guid);
  WriteUnaligned64(m + kVarAttributesOffset, attributes);
  WriteUnaligned64(m + kVarNameSizeOffset, nameSize);
  WriteUnaligned64(m + kVarDataSizeOffset, dataSize);
  std::memcpy(m + kVarNameOffset, name, nameSize);
  if (dataSize != 0) std::memcpy(m + kVarNameOffset + nameSize, data, dataSize);
  return ForwardToSmm(sender, kVarNameOffset + nameSize + dataSize);
}

EFI_STATUS SendQueryVariableInfo(VariableCommSender &sender, UINT32 attributes, UINT64 *maximumStorage, UINT64 *remaining, UINT64 *maximumVariable) {
  if (sender.buffer == nullptr) return EFI_UNSUPPORTED;
  if (attributes == 0 || maximumStorage == nullptr || remaining == nullptr || maximumVariable == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 *m = Message(sender);
  // Must come before the writes below, which use fixed offsets up to the full message length.
  if (sender.capacity < kQueryMessageLength) return EFI_OUT_OF_RESOURCES;
  WriteUnaligned64(m, kCommQueryVariableInfo);
  WriteUnaligned64(m + kQueryAttributesOffset, attributes);
  WriteUnaligned64(m + kQueryMaximumStorageOffset, 0);
  WriteUnaligned64(m + kQueryRemainingOffset, 0);
  WriteUnaligned64(m + kQueryMaximumVariableOffset, 0);
  const EFI_STATUS status = ForwardToSmm(sender, kQueryMessageLength);
  // The caller's three results stay untouched unless the query succeeded.
  if (status == EFI_SUCCESS) {
    *maximumStorage = ReadUnaligned64(m + kQueryMaximumStorageOffset);
    *remaining = ReadUnaligned64(m + kQueryRemainingOffset);
    *maximumVariable = ReadUnaligned64(m + kQueryMaximumVariableOffset);
  }
  return status;
}

// Uses the same field offsets as SendGetNextVariableName, but here the size field holds the length
// of the name itself.
EFI_STATUS SendRequestToLock(VariableCommSender &sender, const CHAR16 *name, const EFI_GUID *guid) {
  if (sender.buffer == nullptr) return EFI_UNSUPPORTED;
  if (name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN room = sender.capacity > kNextNameOffset ? sender.capacity - kNextNameOffset : 0;
  const UINTN nameSize = NameBytes(name, room);
  if (nameSize > room) return EFI_OUT_OF_RESOURCES;
  UINT8 *m = Message(sender);
  WriteUnaligned64(m, kCommRequestToLock);
  WriteUnaligned64(m + kNextNameSizeOffset, nameSize);
  std::memcpy(m + kNextGuidOffset, guid, sizeof *guid);
  std::memcpy(m + kNextNameOffset, name, nameSize);
  return ForwardToSmm(sender, kNextNameOffset + nameSize);
}

namespace {

// For requests that consist of the function code alone; the only answer is the status that
// replaces it.
EFI_STATUS SendNoPayload(VariableCommSender &sender, UINT64 function) {
  if (sender.buffer == nullptr) return EFI_UNSUPPORTED;
  if (sender.capacity < kNoPayloadLength) return EFI_OUT_OF_RESOURCES;
  WriteUnaligned64(Message(sender), function);
  return ForwardToSmm(sender, kNoPayloadLength);
}

}  // namespace

EFI_STATUS SendExitBootServices(VariableCommSender &sender) { return SendNoPayload(sender, kCommExitBootServices); }
EFI_STATUS SendPlatformProgress(VariableCommSender &sender) { return SendNoPayload(sender, kCommPlatformProgress); }

namespace {

// Shared by property set and get, which use one layout. It relies on its callers to have checked
// that the buffer exists.
EFI_STATUS SendProperty(VariableCommSender &sender, UINT64 function, const CHAR16 *name, const EFI_GUID *guid, VarCheckVariableProperty *property) {
  if (name == nullptr || name[0] == 0 || guid == nullptr || property == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN room = sender.capacity > kPropNameOffset ? sender.capacity - kPropNameOffset : 0;
  const UINTN nameSize = NameBytes(name, room);
  if (nameSize > room) return EFI_OUT_OF_RESOURCES;
  UINT8 *m = Message(sender);
  WriteUnaligned64(m, function);
  std::memcpy(m + kPropGuidOffset, guid, sizeof *guid);
  WriteUnaligned64(m + kPropNameSizeOffset, nameSize);
  std::memcpy(m + kPropPropertyOffset, property, sizeof *property);
  std::memcpy(m + kPropNameOffset, name, nameSize);
  const EFI_STATUS status = ForwardToSmm(sender, kPropNameOffset + nameSize);
  // Only a get hands the property back; for a set the caller's value is input alone.
  if (status == EFI_SUCCESS && function == kCommVariablePropertyGet) std::memcpy(property, m + kPropPropertyOffset, sizeof *property);
  return status;
}

}  // namespace

EFI_STATUS SendVariablePropertySet(VariableCommSender &sender, const CHAR16 *name, const EFI_GUID *guid, const VarCheckVariableProperty *property) {
  if (sender.buffer == nullptr) return EFI_UNSUPPORTED;
  // Checked before the arguments, so after the lock even a malformed request gets access-denied.
  // Reading a property has no such limit.
  if (sender.dxeSmmReadyToLock) return EFI_ACCESS_DENIED;
  if (property == nullptr) return EFI_INVALID_PARAMETER;
  // SendProperty takes a writable pointer for the sake of the get, so a copy stands in for the
  // const input.
  VarCheckVariableProperty copy = *property;
  return SendProperty(sender, kCommVariablePropertySet, name, guid, &copy);
}

EFI_STATUS SendVariablePropertyGet(VariableCommSender &sender, const CHAR16 *name, const EFI_GUID *guid, VarCheckVariableProperty *property) {
  if (sender.buffer == nullptr) return EFI_UNSUPPORTED;
  return SendProperty(sender, kCommVariablePropertyGet, name, guid, property);
}

EFI_STATUS SmmReadyCallbackCore(VariableCommSender &sender, EFI_BOOT_SERVICES *bootServices, const SmmReadyHooks &hooks) {
  if (sender.communication != nullptr) return EFI_ALREADY_STARTED;
  if (sender.buffer == nullptr) return EFI_UNSUPPORTED;
  EFI_MM_COMMUNICATION2_PROTOCOL *communication = nullptr;
  EFI_STATUS status = bootServices->LocateProtocol(&kEfiMmCommunication2ProtocolGuid, nullptr, reinterpret_cast<void **>(&communication));
  if (EFI_ERROR(status)) return status;
  // A null interface reported with success must not reach the hooks: they would switch modes while
  // ForwardToSmm still had nothing to call.
  if (communication == nullptr) return EFI_NOT_FOUND;
  // Set before the hooks run, so requests can already be sent when SwitchToSmmMode is called. A
  // non-null value also makes a second call return already-started, so the hooks run once. The
  // status of the first hook is not looked at.
  sender.communication = communication;
  if (hooks.RegisterStatusCodeHandler != nullptr) hooks.RegisterStatusCodeHandler(hooks.context);
  if (hooks.SwitchToSmmMode != nullptr) hooks.SwitchToSmmMode(hooks.context);
  return EFI_SUCCESS;
}

}  // namespace variables
