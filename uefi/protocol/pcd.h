// The platform configuration database as drivers see it: the dynamic PCD protocol drivers have
// long used (local token numbers, and "Ex" forms naming a token space) and the PI form, where
// every call names its token space. Members are called without an interface pointer.
#pragma once

#include "uefi/base.h"

// Token number 0 is never a token.
inline constexpr UINTN PCD_INVALID_TOKEN_NUMBER = 0;

using PCD_PROTOCOL_CALLBACK = void(EFIAPI *)(const EFI_GUID *callBackGuid, UINTN callBackToken, void *tokenData, UINTN tokenDataSize);

struct PCD_PROTOCOL {
  void(EFIAPI *SetSku)(UINTN skuId);
  UINT8(EFIAPI *Get8)(UINTN tokenNumber);
  UINT16(EFIAPI *Get16)(UINTN tokenNumber);
  UINT32(EFIAPI *Get32)(UINTN tokenNumber);
  UINT64(EFIAPI *Get64)(UINTN tokenNumber);
  void *(EFIAPI *GetPtr)(UINTN tokenNumber);
  BOOLEAN(EFIAPI *GetBool)(UINTN tokenNumber);
  UINTN(EFIAPI *GetSize)(UINTN tokenNumber);
  UINT8(EFIAPI *Get8Ex)(const EFI_GUID *guid, UINTN exTokenNumber);
  UINT16(EFIAPI *Get16Ex)(const EFI_GUID *guid, UINTN exTokenNumber);
  UINT32(EFIAPI *Get32Ex)(const EFI_GUID *guid, UINTN exTokenNumber);
  UINT64(EFIAPI *Get64Ex)(const EFI_GUID *guid, UINTN exTokenNumber);
  void *(EFIAPI *GetPtrEx)(const EFI_GUID *guid, UINTN exTokenNumber);
  BOOLEAN(EFIAPI *GetBoolEx)(const EFI_GUID *guid, UINTN exTokenNumber);
  UINTN(EFIAPI *GetSizeEx)(const EFI_GUID *guid, UINTN exTokenNumber);
  EFI_STATUS(EFIAPI *Set8)(UINTN tokenNumber, UINT8 value);
  EFI_STATUS(EFIAPI *Set16)(UINTN tokenNumber, UINT16 value);
  EFI_STATUS(EFIAPI *Set32)(UINTN tokenNumber, UINT32 value);
  EFI_STATUS(EFIAPI *Set64)(UINTN tokenNumber, UINT64 value);
  // sizeOfBuffer in: the bytes given; out, when they do not fit: the most the token holds.
  EFI_STATUS(EFIAPI *SetPtr)(UINTN tokenNumber, UINTN *sizeOfBuffer, void *buffer);
  EFI_STATUS(EFIAPI *SetBool)(UINTN tokenNumber, BOOLEAN value);
  EFI_STATUS(EFIAPI *Set8Ex)(const EFI_GUID *guid, UINTN exTokenNumber, UINT8 value);
  EFI_STATUS(EFIAPI *Set16Ex)(const EFI_GUID *guid, UINTN exTokenNumber, UINT16 value);
  EFI_STATUS(EFIAPI *Set32Ex)(const EFI_GUID *guid, UINTN exTokenNumber, UINT32 value);
  EFI_STATUS(EFIAPI *Set64Ex)(const EFI_GUID *guid, UINTN exTokenNumber, UINT64 value);
  EFI_STATUS(EFIAPI *SetPtrEx)(const EFI_GUID *guid, UINTN exTokenNumber, UINTN *sizeOfBuffer, void *buffer);
  EFI_STATUS(EFIAPI *SetBoolEx)(const EFI_GUID *guid, UINTN exTokenNumber, BOOLEAN value);
  // guid NULL names a local token.
  EFI_STATUS(EFIAPI *CallbackOnSet)(const EFI_GUID *guid, UINTN tokenNumber, PCD_PROTOCOL_CALLBACK callBackFunction);
  EFI_STATUS(EFIAPI *CancelCallback)(const EFI_GUID *guid, UINTN tokenNumber, PCD_PROTOCOL_CALLBACK callBackFunction);
  // *tokenNumber 0 starts the walk; 0 comes back after the last token.
  EFI_STATUS(EFIAPI *GetNextToken)(const EFI_GUID *guid, UINTN *tokenNumber);
  // *guid NULL starts the walk; NULL comes back after the last token space.
  EFI_STATUS(EFIAPI *GetNextTokenSpace)(const EFI_GUID **guid);
};
static_assert(sizeof(PCD_PROTOCOL) == 31 * 8);
inline constexpr EFI_GUID kPcdProtocolGuid = {0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};

using EFI_PCD_PROTOCOL_CALLBACK = void(EFIAPI *)(const EFI_GUID *guid, UINTN callBackToken, void *tokenData, UINTN tokenDataSize);

struct EFI_PCD_PROTOCOL {
  void(EFIAPI *SetSku)(UINTN skuId);
  UINT8(EFIAPI *Get8)(const EFI_GUID *guid, UINTN tokenNumber);
  UINT16(EFIAPI *Get16)(const EFI_GUID *guid, UINTN tokenNumber);
  UINT32(EFIAPI *Get32)(const EFI_GUID *guid, UINTN tokenNumber);
  UINT64(EFIAPI *Get64)(const EFI_GUID *guid, UINTN tokenNumber);
  void *(EFIAPI *GetPtr)(const EFI_GUID *guid, UINTN tokenNumber);
  BOOLEAN(EFIAPI *GetBool)(const EFI_GUID *guid, UINTN tokenNumber);
  UINTN(EFIAPI *GetSize)(const EFI_GUID *guid, UINTN tokenNumber);
  EFI_STATUS(EFIAPI *Set8)(const EFI_GUID *guid, UINTN tokenNumber, UINT8 value);
  EFI_STATUS(EFIAPI *Set16)(const EFI_GUID *guid, UINTN tokenNumber, UINT16 value);
  EFI_STATUS(EFIAPI *Set32)(const EFI_GUID *guid, UINTN tokenNumber, UINT32 value);
  EFI_STATUS(EFIAPI *Set64)(const EFI_GUID *guid, UINTN tokenNumber, UINT64 value);
  EFI_STATUS(EFIAPI *SetPtr)(const EFI_GUID *guid, UINTN tokenNumber, UINTN *sizeOfValue, void *buffer);
  EFI_STATUS(EFIAPI *SetBool)(const EFI_GUID *guid, UINTN tokenNumber, BOOLEAN value);
  EFI_STATUS(EFIAPI *CallbackOnSet)(const EFI_GUID *guid, UINTN callBackToken, EFI_PCD_PROTOCOL_CALLBACK callBackFunction);
  EFI_STATUS(EFIAPI *CancelCallback)(const EFI_GUID *guid, UINTN callBackToken, EFI_PCD_PROTOCOL_CALLBACK callBackFunction);
  EFI_STATUS(EFIAPI *GetNextToken)(const EFI_GUID *guid, UINTN *tokenNumber);
  EFI_STATUS(EFIAPI *GetNextTokenSpace)(const EFI_GUID **guid);
};
static_assert(sizeof(EFI_PCD_PROTOCOL) == 18 * 8);
inline constexpr EFI_GUID kEfiPcdProtocolGuid = {0x13A3F0F6, 0x264A, 0x3EF0, {0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34}};

// The variable services' token space, and its boolean setting for the HPET in the variable
// section.
inline constexpr EFI_GUID kVariableServicesTokenSpaceGuid = {0x5C7A1E39, 0x0B42, 0x4F6D, {0x9A, 0x17, 0x3E, 0x28, 0xC4, 0x61, 0xD0, 0x95}};
inline constexpr UINTN kPcdNvramStopHpetInSection = 1;

// The storage security token space. AtaEraseTemporaryPassword (a pointer token): the user
// password set on a SATA disk that has none for the time of a security erase, as ASCII digits
// with a terminating NUL; the board defines it ("730582946" on this board).
inline constexpr EFI_GUID kStorageSecurityTokenSpaceGuid = {0xF5E4C846, 0x0CF3, 0x4F36, {0x8B, 0xF2, 0xBD, 0xDC, 0xEB, 0x74, 0x49, 0x2C}};
inline constexpr UINTN kPcdAtaEraseTemporaryPassword = 1;

// Image verification's token space, and its boolean setting that measures the partition table of
// the disk an outside image comes from even on a platform without the TCG 1.2 protocol.
inline constexpr EFI_GUID kImageAuthTokenSpaceGuid = {0x3E0B6F52, 0x9C1D, 0x4A78, {0x8F, 0x26, 0xD4, 0x51, 0x7B, 0x0C, 0xE9, 0x3A}};
inline constexpr UINTN kPcdMeasureGptWithoutTcg = 1;
