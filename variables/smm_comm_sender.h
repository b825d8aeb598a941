// The front end's side of SMM variable communication: the buffer, sized from the stores, and one
// sender per function, each with the capacity checks that keep a request inside the buffer.
#pragma once

#include "uefi/smm.h"
#include "uefi/system_table.h"
#include "variables/variable_comm.h"

namespace variables {

struct VariableCommSender {
  EFI_MM_COMMUNICATION2_PROTOCOL *communication = nullptr;  // located when SMM adopts the stores
  UINT8 *buffer = nullptr;       // as the front end reaches it (converted at the virtual-address change)
  void *bufferPhysical = nullptr;  // what SMM is handed
  UINTN bufferSize = 0;
  UINTN capacity = 0;              // bytes of message: bufferSize - 24
  bool dxeSmmReadyToLock = false;  // property changes are refused from then on
};

// Twice the larger of the two stores' largest variables; each must fit in 32 bits.
EFI_STATUS VariableCommBufferSize(UINT64 maximumNvVariable, UINT64 maximumVolatileVariable, UINTN *bufferSize);
// Sizes and allocates the buffer (run-time pool) with its header in place.
EFI_STATUS InitVariableCommBuffer(VariableCommSender &sender, EFI_BOOT_SERVICES *bootServices, UINT64 maximumNvVariable, UINT64 maximumVolatileVariable);

// Sends the message now in the buffer: unsupported before SMM's communication protocol is known,
// out-of-resources without a buffer or for a message above the capacity, no-response when SMM
// left the function code in place, else the status SMM wrote.
EFI_STATUS ForwardToSmm(VariableCommSender &sender, UINTN messageLength);

EFI_STATUS SendGetVariable(VariableCommSender &sender, const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data);
EFI_STATUS SendGetNextVariableName(VariableCommSender &sender, UINTN *nameSize, CHAR16 *name, EFI_GUID *guid);
EFI_STATUS SendSetVariable(VariableCommSender &sender, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data);
EFI_STATUS SendQueryVariableInfo(VariableCommSender &sender, UINT32 attributes, UINT64 *maximumStorage, UINT64 *remaining, UINT64 *maximumVariable);
EFI_STATUS SendRequestToLock(VariableCommSender &sender, const CHAR16 *name, const EFI_GUID *guid);
EFI_STATUS SendExitBootServices(VariableCommSender &sender);
EFI_STATUS SendPlatformProgress(VariableCommSender &sender);
EFI_STATUS SendVariablePropertySet(VariableCommSender &sender, const CHAR16 *name, const EFI_GUID *guid, const VarCheckVariableProperty *property);
EFI_STATUS SendVariablePropertyGet(VariableCommSender &sender, const CHAR16 *name, const EFI_GUID *guid, VarCheckVariableProperty *property);

// What SmmReadyCallback does besides locating the protocol; both belong to the front end's start.
struct SmmReadyHooks {
  void *context = nullptr;
  EFI_STATUS(EFIAPI *RegisterStatusCodeHandler)(void *context) = nullptr;
  void(EFIAPI *SwitchToSmmMode)(void *context) = nullptr;
};
// The contract of the front end's SmmReadyCallback: already-started once the protocol is known,
// unsupported without a buffer, the locate status when EfiMmCommunication2 is missing; then the
// status-code handler, SMM mode, success.
EFI_STATUS SmmReadyCallbackCore(VariableCommSender &sender, EFI_BOOT_SERVICES *bootServices, const SmmReadyHooks &hooks);

}  // namespace variables
