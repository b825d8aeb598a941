// The SMM side of variable communication: the SMI handler for NvramSmmCommGuid. Every length and
// name is copied into SMRAM before it is checked, and only the copies are used, so a caller that
// rewrites the buffer during the request cannot get past a check.
#pragma once

#include "uefi/protocol/smm_buffer_check.h"
#include "uefi/smm.h"
#include "variables/variable_comm.h"

namespace variables {

// The SMM variable instance's services the handler calls. A missing member answers unsupported.
struct SmmVariableBackend {
  void *context;
  EFI_STATUS(EFIAPI *GetVariable)(void *context, const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data);
  EFI_STATUS(EFIAPI *GetNextVariableName)(void *context, UINTN *nameSize, CHAR16 *name, EFI_GUID *guid);
  EFI_STATUS(EFIAPI *SetVariable)(void *context, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data);
  EFI_STATUS(EFIAPI *QueryVariableInfo)(void *context, UINT32 attributes, UINT64 *maximumStorage, UINT64 *remaining, UINT64 *maximumVariable);
  EFI_STATUS(EFIAPI *RequestToLock)(void *context, const CHAR16 *name, const EFI_GUID *guid);
  EFI_STATUS(EFIAPI *VariablePropertySet)(void *context, const CHAR16 *name, const EFI_GUID *guid, const VarCheckVariableProperty *property);
  EFI_STATUS(EFIAPI *VariablePropertyGet)(void *context, const CHAR16 *name, const EFI_GUID *guid, VarCheckVariableProperty *property);
  // Function 5: AtRuntime in SMM, the name cache off.
  void(EFIAPI *ExitBootServices)(void *context);
  // The variable-check library's end-of-DXE step, run before the first write after ready-to-lock.
  void(EFIAPI *VarCheckEndOfDxe)(void *context);
};

// The handler's state. No backend or no buffer check: no request is served.
struct SmmVariableComm {
  const SmmVariableBackend *backend = nullptr;
  const SmmBufferCheck *bufferCheck = nullptr;
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;  // SMRAM for the copies
  bool readyToLock = false;               // from EfiSmmReadyToLock on
  bool varCheckEndOfDxeDone = false;
  bool progressSeen = false;
  bool atRuntime = false;                 // from function 5 on
  // SMRAM the instance set aside for the copies of one request (null: every request allocates its
  // own); owned by the instance, which frees it.
  UINT8 *scratch = nullptr;
  UINTN scratchSize = 0;
  bool scratchInUse = false;  // a request holds it
};

// The scratch's size: a request's name and data up to it (a boot option, a BootInfo record, most
// Secure Boot writes) take no pool block of their own.
inline constexpr UINTN kVariableRequestScratchSize = 0x2000;

// One request: the buffer check, the function code at the message's first 8-byte-aligned address,
// the function, and its status written over the code. A buffer the check refuses, or one too short
// for a code, is left untouched. The SMM instance keeps the state (a member of its one state
// object) and serves its handler for NvramSmmCommGuid through this.
void ServeVariableRequest(SmmVariableComm &comm, void *commBuffer, UINTN commBufferSize);

}  // namespace variables
