// Status-code reporting and handler registration, in DXE and in SMM, the debug-print service whose
// text travels as a debug status code, and the status-code data blocks the routers understand.
#pragma once

#include <cstdarg>

#include "uefi/base.h"
#include "uefi/status_code.h"

// Argument lists of the debug-print members: a C varargs list, or an array of 64-bit slots (one
// slot per argument whatever its type).
using VA_LIST = va_list;
using BASE_LIST = UINT64 *;

// ---- Status-code data types -----------------------------------------------------------------

inline constexpr EFI_GUID kEfiStatusCodeDataTypeStringGuid = {0x92D11080, 0x496F, 0x4D95, {0xBE, 0x7E, 0x03, 0x74, 0x88, 0x38, 0x2B, 0x0A}};
inline constexpr EFI_GUID kEfiStatusCodeDataTypeDebugGuid = {0x9A4E9246, 0xD553, 0x11D5, {0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9}};
inline constexpr EFI_GUID kEfiStatusCodeSpecificDataGuid = {0x335984BD, 0xE805, 0x409A, {0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6}};
// The assertion layout our own reporters use (line at 60, file name at 80).
inline constexpr EFI_GUID kStatusCodeAssertionDataGuid = {0xDA571595, 0x4D99, 0x487C, {0x82, 0x7C, 0x26, 0x22, 0x67, 0x7D, 0x33, 0x07}};

// The caller of a report that names none.
inline constexpr EFI_GUID kStatusCodeDefaultCallerGuid = {0xC9DCF469, 0xA7C4, 0x11D5, {0x87, 0xDA, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9}};

enum EFI_STRING_TYPE : UINT32 { EfiStringAscii = 0, EfiStringUnicode = 1, EfiStringToken = 2 };

#pragma pack(push, 1)
struct EFI_STATUS_CODE_STRING_DATA {
  EFI_STATUS_CODE_DATA DataHeader;
  UINT32 StringType;
  const void *String;  // CHAR8 * or CHAR16 * by StringType; on its natural 8-byte boundary
};
#pragma pack(pop)
static_assert(offsetof(EFI_STATUS_CODE_STRING_DATA, StringType) == 20);
static_assert(offsetof(EFI_STATUS_CODE_STRING_DATA, String) == 24);

// Offsets inside the data blocks, counted from the start of the data header.
inline constexpr UINTN kDebugDataErrorLevelOffset = 20;
inline constexpr UINTN kDebugDataArgumentsOffset = 24;
inline constexpr UINTN kDebugDataArgumentCount = 12;
inline constexpr UINTN kDebugDataFormatOffset = 120;
inline constexpr UINTN kSpecificDataLineOffset = 40;
inline constexpr UINTN kSpecificDataFileNameOffset = 60;
inline constexpr UINTN kAssertionDataLineOffset = 60;
inline constexpr UINTN kAssertionDataFileNameOffset = 80;

// The one block through which the routers hand every text they produce to handlers: a debug data
// block whose format string is already the finished text and whose arguments are all zero.
inline constexpr UINTN kDebugMessageTextSize = 2048;
#pragma pack(push, 1)
struct DebugMessageBlock {
  EFI_STATUS_CODE_DATA Header;  // HeaderSize 20, Size 2148, Type = debug data
  UINT32 ErrorLevel;
  UINT64 Arguments[kDebugDataArgumentCount];
  CHAR8 Text[kDebugMessageTextSize];
};
#pragma pack(pop)
static_assert(sizeof(DebugMessageBlock) == 2168);
static_assert(offsetof(DebugMessageBlock, ErrorLevel) == kDebugDataErrorLevelOffset);
static_assert(offsetof(DebugMessageBlock, Arguments) == kDebugDataArgumentsOffset);
static_assert(offsetof(DebugMessageBlock, Text) == kDebugDataFormatOffset);

// The value under which debug text is reported (Type EFI_DEBUG_CODE).
inline constexpr EFI_STATUS_CODE_VALUE kDebugMessageValue = 0x03050000;
inline constexpr UINT32 kAssertErrorLevel = 0x80000000;

// ---- Handler registration -------------------------------------------------------------------

using EFI_RSC_HANDLER_CALLBACK = EFI_STATUS(EFIAPI *)(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                                      const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data);

// Called without an interface pointer.
struct EfiRscHandler {
  EFI_STATUS(EFIAPI *Register)(EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl);
  EFI_STATUS(EFIAPI *Unregister)(EFI_RSC_HANDLER_CALLBACK callback);
};
inline constexpr EFI_GUID kEfiRscHandlerGuid = {0x86212936, 0x0E76, 0x41C8, {0xA0, 0x3A, 0x2A, 0xF2, 0xFC, 0x1C, 0x39, 0xE2}};

// Called without an interface pointer; always returns EFI_SUCCESS.
struct EfiStatusCodeRuntime {
  EFI_STATUS(EFIAPI *ReportStatusCode)(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                       const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data);
};
inline constexpr EFI_GUID kEfiStatusCodeRuntimeGuid = {0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};

// ---- Debug print service --------------------------------------------------------------------

// Six 64-bit slots; the third is data. Members return nothing callers use.
struct QelDebugService {
  void(EFIAPI *Print)(UINTN errorLevel, const CHAR8 *format, VA_LIST marker);
  void(EFIAPI *Assert)(const CHAR8 *fileName, UINTN lineNumber, const CHAR8 *description);
  UINT64 Revision;
  void(EFIAPI *PrintWithModule)(UINTN errorLevel, const CHAR8 *moduleName, const CHAR8 *format, VA_LIST marker);
  void(EFIAPI *PrintWithModuleBaseList)(UINTN errorLevel, const CHAR8 *moduleName, const CHAR8 *format, BASE_LIST marker);
  void(EFIAPI *AssertWithModule)(const CHAR8 *moduleName, const CHAR8 *fileName, UINTN lineNumber, const CHAR8 *description);
};
static_assert(sizeof(QelDebugService) == 6 * 8);
static_assert(offsetof(QelDebugService, Revision) == 16);
inline constexpr UINT64 kQelDebugServiceRevision = 0x10001;
inline constexpr EFI_GUID kQelDebugServiceGuid = {0x36232936, 0x0E76, 0x31C8, {0xA1, 0x3A, 0x3A, 0xF2, 0xFC, 0x1C, 0x39, 0x32}};

// ---- SMM counterparts -----------------------------------------------------------------------

using EFI_SMM_RSC_HANDLER_CALLBACK = EFI_RSC_HANDLER_CALLBACK;

// Called without an interface pointer; SMM handlers are always called directly.
struct EfiSmmRscHandler {
  EFI_STATUS(EFIAPI *Register)(EFI_SMM_RSC_HANDLER_CALLBACK callback);
  EFI_STATUS(EFIAPI *Unregister)(EFI_SMM_RSC_HANDLER_CALLBACK callback);
};
inline constexpr EFI_GUID kEfiSmmRscHandlerGuid = {0x2FF29FA7, 0x5E80, 0x4ED9, {0xB3, 0x80, 0x01, 0x7D, 0x3C, 0x55, 0x4F, 0xF4}};

struct EfiSmmStatusCode {
  EFI_STATUS(EFIAPI *ReportStatusCode)(const EfiSmmStatusCode *self, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                       UINT32 instance, const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data);
};
inline constexpr EFI_GUID kEfiSmmStatusCodeGuid = {0x6AFD2B77, 0x98C1, 0x4ACD, {0xA6, 0xF9, 0x8A, 0x94, 0x39, 0xDE, 0x0F, 0xB1}};

using QelSmmDebugService = QelDebugService;
inline constexpr EFI_GUID kQelSmmDebugServiceGuid = {0x441FFA18, 0x8714, 0x421E, {0x8C, 0x95, 0x58, 0x70, 0x80, 0x79, 0x6F, 0xEE}};
