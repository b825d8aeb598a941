// TPM 2.0 wire constants (TPM 2.0 Library, Part 2: structures; Part 3: commands) for the commands
// the firmware sends: NV storage, random numbers, start-up and shut-down. Everything on the wire
// is big-endian.
#pragma once

#include "uefi/base.h"

inline constexpr UINT16 TPM_ST_NO_SESSIONS = 0x8001;
inline constexpr UINT16 TPM_ST_SESSIONS = 0x8002;

inline constexpr UINT32 TPM_CC_NV_UndefineSpace = 0x00000122;
inline constexpr UINT32 TPM_CC_NV_DefineSpace = 0x0000012A;
inline constexpr UINT32 TPM_CC_NV_Write = 0x00000137;
inline constexpr UINT32 TPM_CC_NV_WriteLock = 0x00000138;
inline constexpr UINT32 TPM_CC_Startup = 0x00000144;
inline constexpr UINT32 TPM_CC_Shutdown = 0x00000145;
inline constexpr UINT32 TPM_CC_NV_Read = 0x0000014E;
inline constexpr UINT32 TPM_CC_NV_ReadLock = 0x0000014F;
inline constexpr UINT32 TPM_CC_GetRandom = 0x0000017B;
inline constexpr UINT32 TPM_CC_NV_ReadPublic = 0x00000169;

inline constexpr UINT16 TPM_SU_CLEAR = 0x0000;
inline constexpr UINT16 TPM_SU_STATE = 0x0001;

inline constexpr UINT32 TPM_RH_OWNER = 0x40000001;
inline constexpr UINT32 TPM_RH_PLATFORM = 0x4000000C;
inline constexpr UINT32 TPM_RS_PW = 0x40000009;

// TPMA_NV bits.
inline constexpr UINT32 TPMA_NV_PPWRITE = 0x00000001;
inline constexpr UINT32 TPMA_NV_OWNERWRITE = 0x00000002;
inline constexpr UINT32 TPMA_NV_AUTHWRITE = 0x00000004;
inline constexpr UINT32 TPMA_NV_POLICYWRITE = 0x00000008;
inline constexpr UINT32 TPMA_NV_WRITTEN = 0x20000000;
inline constexpr UINT32 TPMA_NV_WRITELOCKED = 0x00000800;
inline constexpr UINT32 TPMA_NV_WRITE_STCLEAR = 0x00004000;
inline constexpr UINT32 TPMA_NV_PPREAD = 0x00010000;
inline constexpr UINT32 TPMA_NV_OWNERREAD = 0x00020000;
inline constexpr UINT32 TPMA_NV_AUTHREAD = 0x00040000;
inline constexpr UINT32 TPMA_NV_POLICYREAD = 0x00080000;
inline constexpr UINT32 TPMA_NV_READLOCKED = 0x10000000;
inline constexpr UINT32 TPMA_NV_READ_STCLEAR = 0x80000000;

// Response codes the firmware tells apart (format-zero codes and the format-one codes as the
// TPM reports them for the first handle or parameter).
inline constexpr UINT32 TPM_RC_SUCCESS = 0x000;
inline constexpr UINT32 TPM_RC_INITIALIZE = 0x100;
inline constexpr UINT32 TPM_RC_NV_RANGE = 0x146;
inline constexpr UINT32 TPM_RC_NV_SIZE = 0x147;
inline constexpr UINT32 TPM_RC_NV_LOCKED = 0x148;
inline constexpr UINT32 TPM_RC_NV_AUTHORIZATION = 0x149;
inline constexpr UINT32 TPM_RC_NV_UNINITIALIZED = 0x14A;
inline constexpr UINT32 TPM_RC_NV_SPACE = 0x14B;
inline constexpr UINT32 TPM_RC_NV_DEFINED = 0x14C;
inline constexpr UINT32 TPM_RC_LOCKOUT = 0x921;
inline constexpr UINT32 TPM_RC_HANDLE_1 = 0x18B;   // TPM_RC_HANDLE for handle 1
inline constexpr UINT32 TPM_RC_HANDLE_2 = 0x28B;   // TPM_RC_HANDLE for handle 2: the index is not defined
inline constexpr UINT32 TPM_RC_COMMAND_CODE = 0x143;

inline constexpr UINTN kTpmHeaderSize = 10;
