// The variable-policy interface: rules a driver registers for a variable or a whole vendor
// namespace (sizes, attributes, when it locks), enforced on every SetVariable, and the policy lock
// after which no rule is added. EdkiiVariablePolicy is the DXE client, QelSmmVariablePolicy the
// SMM engine's own interface; members are called without an interface pointer. The DXE client
// reaches the engine through MM communication with a "VCPC" request.
#pragma once

#include "uefi/base.h"

#pragma pack(push, 1)
// A rule as registered: this header, then the lock policy of its type, then (from OffsetToName to
// Size) the variable's UCS-2 name with its terminator; no name covers the whole namespace.
struct VARIABLE_POLICY_ENTRY {
  UINT32 Version;
  UINT16 Size;
  UINT16 OffsetToName;
  EFI_GUID Namespace;
  UINT32 MinSize;
  UINT32 MaxSize;
  UINT32 AttributesMustHave;
  UINT32 AttributesCantHave;
  UINT8 LockPolicyType;
  UINT8 Reserved[3];
};
#pragma pack(pop)
static_assert(sizeof(VARIABLE_POLICY_ENTRY) == 44);
inline constexpr UINT32 VARIABLE_POLICY_ENTRY_REVISION = 0x00010000;
inline constexpr UINT32 VARIABLE_POLICY_NO_MIN_SIZE = 0;
inline constexpr UINT32 VARIABLE_POLICY_NO_MAX_SIZE = 0xFFFFFFFF;
inline constexpr UINT8 VARIABLE_POLICY_TYPE_NO_LOCK = 0;
inline constexpr UINT8 VARIABLE_POLICY_TYPE_LOCK_NOW = 1;
inline constexpr UINT8 VARIABLE_POLICY_TYPE_LOCK_ON_CREATE = 2;
inline constexpr UINT8 VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE = 3;

inline constexpr UINT64 EDKII_VARIABLE_POLICY_PROTOCOL_REVISION = 0x10000;

struct EDKII_VARIABLE_POLICY_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *DisableVariablePolicy)();
  EFI_STATUS(EFIAPI *IsVariablePolicyEnabled)(BOOLEAN *state);
  EFI_STATUS(EFIAPI *RegisterVariablePolicy)(const VARIABLE_POLICY_ENTRY *policy);
  // Every rule, back to back; *size in: the buffer's bytes, out: what the rules take.
  EFI_STATUS(EFIAPI *DumpVariablePolicy)(UINT8 *policy, UINT32 *size);
  EFI_STATUS(EFIAPI *LockVariablePolicy)();
};
using QelSmmVariablePolicy = EDKII_VARIABLE_POLICY_PROTOCOL;
inline constexpr EFI_GUID kEdkiiVariablePolicyProtocolGuid = {0x81D1675C, 0x86F6, 0x48DF, {0xBD, 0x95, 0x9A, 0x6E, 0x4F, 0x09, 0x25, 0xC3}};
inline constexpr EFI_GUID kQelSmmVariablePolicyGuid = {0x5640E7E6, 0xC937, 0x4952, {0xBA, 0x87, 0x95, 0x6B, 0x51, 0x42, 0x31, 0xED}};

// ---- The "VCPC" request ---------------------------------------------------------------------
// After the MM communication header (with this GUID): the request header, then by command: 2 a
// BOOLEAN answered; 3 the rule; 4 the dump parameters and a page of rules.
inline constexpr EFI_GUID kVarCheckPolicyMmiHandlerGuid = {0xDA1B0D11, 0xD1A7, 0x46C4, {0x9D, 0xC9, 0xF3, 0x71, 0x48, 0x75, 0xC6, 0xEB}};

#pragma pack(push, 1)
struct VAR_CHECK_POLICY_COMM_HEADER {
  UINT32 Signature;
  UINT32 Revision;
  UINT32 Command;
  UINT32 Reserved;
  UINT64 Result;  // an EFI_STATUS
};
struct VAR_CHECK_POLICY_COMM_DUMP_PARAMS {
  UINT32 PageRequested;
  UINT32 TotalSize;
  UINT32 PageSize;
  UINT8 HasMore;
  UINT8 Reserved[3];
};
#pragma pack(pop)
static_assert(sizeof(VAR_CHECK_POLICY_COMM_HEADER) == 24);
static_assert(sizeof(VAR_CHECK_POLICY_COMM_DUMP_PARAMS) == 16);
inline constexpr UINT32 VAR_CHECK_POLICY_COMM_SIG = 0x43504356;  // "VCPC"
inline constexpr UINT32 VAR_CHECK_POLICY_COMM_REVISION = 1;
inline constexpr UINT32 VAR_CHECK_POLICY_COMMAND_DISABLE = 1;
inline constexpr UINT32 VAR_CHECK_POLICY_COMMAND_IS_ENABLED = 2;
inline constexpr UINT32 VAR_CHECK_POLICY_COMMAND_REGISTER = 3;
inline constexpr UINT32 VAR_CHECK_POLICY_COMMAND_DUMP = 4;
inline constexpr UINT32 VAR_CHECK_POLICY_COMMAND_LOCK = 5;
// The DXE client's communication buffer, header included.
inline constexpr UINTN VAR_CHECK_POLICY_COMM_BUFFER_SIZE = 0x4000;
