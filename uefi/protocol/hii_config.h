// HII configuration: the forms package and its IFR opcodes, the configuration routing protocol
// (block <-> configuration string) and the configuration access protocol a driver puts on the
// handle its forms are registered with.
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/hii.h"

// ---- Forms packages and IFR -----------------------------------------------------------------

struct EFI_HII_FORM_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  // IFR opcodes follow.
};

#pragma pack(push, 1)
struct EFI_IFR_OP_HEADER {
  UINT8 OpCode;
  UINT8 Length : 7;  // the whole opcode, this header included
  UINT8 Scope : 1;   // opens a scope that an END opcode closes
};
static_assert(sizeof(EFI_IFR_OP_HEADER) == 2);

struct EFI_IFR_STATEMENT_HEADER {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
};
struct EFI_IFR_QUESTION_HEADER {
  EFI_IFR_STATEMENT_HEADER Header;
  UINT16 QuestionId;
  UINT16 VarStoreId;
  UINT16 VarOffset;  // the offset in a buffer store (the name's string id in a name/value store)
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_QUESTION_HEADER) == 11);

struct EFI_IFR_FORM_SET {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_STRING_ID FormSetTitle;
  EFI_STRING_ID Help;
  UINT8 Flags;  // bits 1:0 the number of class GUIDs that follow
};
static_assert(sizeof(EFI_IFR_FORM_SET) == 23);
struct EFI_IFR_FORM {
  EFI_IFR_OP_HEADER Header;
  UINT16 FormId;
  EFI_STRING_ID FormTitle;
};
struct EFI_IFR_SUBTITLE {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  UINT8 Flags;
};
struct EFI_IFR_TEXT {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  EFI_STRING_ID TextTwo;
};
// ONE_OF and NUMERIC: the question, the flags, then minimum, maximum and step of the size the
// flags give (one byte each for a one-byte question).
struct EFI_IFR_NUMERIC_U8 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  UINT8 MinValue, MaxValue, Step;
};
static_assert(sizeof(EFI_IFR_NUMERIC_U8) == 17);
struct EFI_IFR_ONE_OF_OPTION {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Option;
  UINT8 Flags;
  UINT8 Type;
  // the value follows, of the size Type gives
};
static_assert(sizeof(EFI_IFR_ONE_OF_OPTION) == 6);
struct EFI_IFR_STRING {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 MinSize, MaxSize;  // in characters
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_STRING) == 16);
struct EFI_IFR_DEFAULT {
  EFI_IFR_OP_HEADER Header;
  UINT16 DefaultId;
  UINT8 Type;
  // the value follows
};
struct EFI_IFR_DEFAULTSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DefaultName;
  UINT16 DefaultId;
};
struct EFI_IFR_VARSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT16 VarStoreId;
  UINT16 Size;
  // CHAR8 Name[] follows, NUL-terminated
};
static_assert(sizeof(EFI_IFR_VARSTORE) == 22);
struct EFI_IFR_VARSTORE_EFI {
  EFI_IFR_OP_HEADER Header;
  UINT16 VarStoreId;
  EFI_GUID Guid;
  UINT32 Attributes;
  UINT16 Size;
  // CHAR8 Name[] follows, NUL-terminated
};
static_assert(sizeof(EFI_IFR_VARSTORE_EFI) == 26);
struct EFI_IFR_EQ_ID_VAL {
  EFI_IFR_OP_HEADER Header;
  UINT16 QuestionId;
  UINT16 Value;
};
struct EFI_IFR_GUID {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  // data follows
};
// The framework extension opcodes carried in a GUID opcode: a label (what form updates replace
// between), the form set's class and sub-class.
struct EFI_IFR_GUID_LABEL {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  UINT16 Number;
};
static_assert(sizeof(EFI_IFR_GUID_LABEL) == 21);
struct EFI_IFR_GUID_CLASS {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  UINT16 Class;
};
#pragma pack(pop)

inline constexpr UINT8 EFI_IFR_FORM_OP = 0x01;
inline constexpr UINT8 EFI_IFR_SUBTITLE_OP = 0x02;
inline constexpr UINT8 EFI_IFR_TEXT_OP = 0x03;
inline constexpr UINT8 EFI_IFR_ONE_OF_OP = 0x05;
inline constexpr UINT8 EFI_IFR_CHECKBOX_OP = 0x06;
inline constexpr UINT8 EFI_IFR_NUMERIC_OP = 0x07;
inline constexpr UINT8 EFI_IFR_PASSWORD_OP = 0x08;
inline constexpr UINT8 EFI_IFR_ONE_OF_OPTION_OP = 0x09;
inline constexpr UINT8 EFI_IFR_SUPPRESS_IF_OP = 0x0A;
inline constexpr UINT8 EFI_IFR_FORM_SET_OP = 0x0E;
inline constexpr UINT8 EFI_IFR_EQ_ID_VAL_OP = 0x12;
inline constexpr UINT8 EFI_IFR_NOT_OP = 0x17;
inline constexpr UINT8 EFI_IFR_GRAY_OUT_IF_OP = 0x19;
inline constexpr UINT8 EFI_IFR_STRING_OP = 0x1C;
inline constexpr UINT8 EFI_IFR_DISABLE_IF_OP = 0x1E;
inline constexpr UINT8 EFI_IFR_VARSTORE_OP = 0x24;
inline constexpr UINT8 EFI_IFR_VARSTORE_EFI_OP = 0x26;
inline constexpr UINT8 EFI_IFR_END_OP = 0x29;
inline constexpr UINT8 EFI_IFR_TRUE_OP = 0x46;
inline constexpr UINT8 EFI_IFR_FALSE_OP = 0x47;
inline constexpr UINT8 EFI_IFR_DEFAULT_OP = 0x5B;
inline constexpr UINT8 EFI_IFR_DEFAULTSTORE_OP = 0x5C;
inline constexpr UINT8 EFI_IFR_GUID_OP = 0x5F;

// Question flags.
inline constexpr UINT8 EFI_IFR_FLAG_READ_ONLY = 0x01;
inline constexpr UINT8 EFI_IFR_FLAG_CALLBACK = 0x04;
inline constexpr UINT8 EFI_IFR_FLAG_RESET_REQUIRED = 0x10;
// ONE_OF and NUMERIC flags: the value's size, and how a number shows.
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE = 0x03;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_1 = 0x00;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_2 = 0x01;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_4 = 0x02;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_8 = 0x03;
inline constexpr UINT8 EFI_IFR_DISPLAY_UINT_DEC = 0x10;
// Option flags.
inline constexpr UINT8 EFI_IFR_OPTION_DEFAULT = 0x10;
inline constexpr UINT8 EFI_IFR_OPTION_DEFAULT_MFG = 0x20;
// Value types of options and defaults.
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_8 = 0x00;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_16 = 0x01;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_32 = 0x02;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_64 = 0x03;
inline constexpr UINT8 EFI_IFR_TYPE_BOOLEAN = 0x04;
inline constexpr UINT8 EFI_IFR_TYPE_STRING = 0x07;
// Default stores.
inline constexpr UINT16 EFI_HII_DEFAULT_CLASS_STANDARD = 0x0000;
inline constexpr UINT16 EFI_HII_DEFAULT_CLASS_MANUFACTURING = 0x0001;
// The framework extension opcodes.
inline constexpr UINT8 EFI_IFR_EXTEND_OP_LABEL = 0x00;
inline constexpr UINT8 EFI_IFR_EXTEND_OP_CLASS = 0x01;
inline constexpr UINT8 EFI_IFR_EXTEND_OP_SUBCLASS = 0x02;
inline constexpr EFI_GUID kEfiIfrFrameworkGuid = {0x0F0B1735, 0x87A0, 0x4193, {0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE}};
// The class GUID of the platform's setup pages.
inline constexpr EFI_GUID kEfiHiiPlatformSetupFormsetGuid = {0x93039971, 0x8545, 0x4B04, {0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E}};

// A question's value as a callback receives it.
union EFI_IFR_TYPE_VALUE {
  UINT8 u8;
  UINT16 u16;
  UINT32 u32;
  UINT64 u64;
  BOOLEAN b;
  EFI_STRING_ID string;
  UINT8 raw[22];
};

using EFI_BROWSER_ACTION = UINTN;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_CHANGING = 0;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_CHANGED = 1;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_RETRIEVE = 2;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_FORM_OPEN = 3;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_FORM_CLOSE = 4;
using EFI_BROWSER_ACTION_REQUEST = UINTN;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_NONE = 0;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_RESET = 1;

// ---- Configuration routing ------------------------------------------------------------------

// Configuration strings: "GUID=<32 hex>&NAME=<4 hex per character>&PATH=<2 hex per byte>" headers,
// then "&OFFSET=<hex>&WIDTH=<hex>[&VALUE=<hex>]" elements; a VALUE lists the block's bytes from
// the last to the first.
struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_STATUS(EFIAPI *ExtractConfig)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *Request, const CHAR16 **Progress, CHAR16 **Results);
  EFI_STATUS(EFIAPI *ExportConfig)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, CHAR16 **Results);
  EFI_STATUS(EFIAPI *RouteConfig)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *Configuration, const CHAR16 **Progress);
  EFI_STATUS(EFIAPI *BlockToConfig)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigRequest, const UINT8 *Block, UINTN BlockSize,
                                    CHAR16 **Config, const CHAR16 **Progress);
  EFI_STATUS(EFIAPI *ConfigToBlock)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigResp, UINT8 *Block, UINTN *BlockSize,
                                    const CHAR16 **Progress);
  EFI_STATUS(EFIAPI *GetAltConfig)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigResp, const EFI_GUID *Guid, const CHAR16 *Name,
                                   const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const UINT16 *AltCfgId, CHAR16 **AltCfgResp);
};
inline constexpr EFI_GUID kEfiHiiConfigRoutingProtocolGuid = {0x587E72D7, 0xCC50, 0x4F79, {0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F}};

// ---- Configuration access -------------------------------------------------------------------

struct EFI_HII_CONFIG_ACCESS_PROTOCOL {
  EFI_STATUS(EFIAPI *ExtractConfig)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request, const CHAR16 **Progress, CHAR16 **Results);
  EFI_STATUS(EFIAPI *RouteConfig)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration, const CHAR16 **Progress);
  EFI_STATUS(EFIAPI *Callback)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action, UINT16 QuestionId, UINT8 Type,
                               EFI_IFR_TYPE_VALUE *Value, EFI_BROWSER_ACTION_REQUEST *ActionRequest);
};
inline constexpr EFI_GUID kEfiHiiConfigAccessProtocolGuid = {0x330D4706, 0xF2A0, 0x4E4F, {0xA3, 0x69, 0xB6, 0x6F, 0xA8, 0xD5, 0x43, 0x85}};

// The setup engine's setup-enter protocol: installed each time the operator enters setup.
inline constexpr EFI_GUID kQelSetupEnterGuid = {0x71202EEE, 0x5F53, 0x40D9, {0xAB, 0x3D, 0x9E, 0x0C, 0x26, 0xD9, 0x66, 0x57}};
