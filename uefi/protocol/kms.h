// The key management service protocol of the UEFI specification: a client's way to a key server
// (here the platform's KMIP client) to create, fetch and delete keys named by identifiers the
// server chooses.
#pragma once

#include "uefi/base.h"

// Describes the calls a client makes to a key service and the records those calls carry. A client
// identifies itself with a client info record, then passes arrays of key descriptors or key
// attributes with a count. Each element has its own status beside the call's return value, so a
// caller must look at both. The service's limits and supported features sit as plain data after
// the function pointers and can be read without a call.
struct EFI_KMS_CLIENT_INFO {
  UINT16 ClientIdSize;
  void *ClientId;
  UINT8 ClientNameType;
  UINT8 ClientNameCount;
  void *ClientName;
};

// One key: its identifier, its format (which fixes the value's size) and value, and the per-key
// result the service reports.
struct EFI_KMS_KEY_DESCRIPTOR {
  // One byte holds the size, so an identifier is at most 255 bytes long.
  UINT8 KeyIdentifierSize;
  void *KeyIdentifier;
  EFI_GUID KeyFormat;
  // No length is stored beside this pointer, so KeyFormat must be known before the value is read
  // or copied: the generic 256-bit format means exactly 32 bytes here.
  void *KeyValue;
  EFI_STATUS KeyStatus;
};
// The count byte is padded to 8, the pointer ends at 16, the GUID at 32, the value pointer at 40
// and the status at 48. Arrays of descriptors are walked with this stride, so a changed size would
// misplace every element after the first.
static_assert(sizeof(EFI_KMS_KEY_DESCRIPTOR) == 48);
static_assert(offsetof(EFI_KMS_KEY_DESCRIPTOR, KeyFormat) == 16);

// A value that carries its own length: the data starts 4 bytes in, so a KeySize of 32 makes 36
// bytes in all.
struct EFI_KMS_FORMAT_GENERIC_DYNAMIC {
  UINT32 KeySize;
  // UINT8 KeyData[] follows.
};

struct EFI_KMS_KEY_ATTRIBUTE {
  UINT8 KeyAttributeIdentifierType;
  UINT8 KeyAttributeIdentifierCount;
  void *KeyAttributeIdentifier;
  UINT16 KeyAttributeInstance;
  UINT16 KeyAttributeType;
  UINT16 KeyAttributeValueSize;
  void *KeyAttributeValue;
  EFI_STATUS KeyAttributeStatus;
};

struct EFI_KMS_PROTOCOL;
using EFI_KMS_KEY_CALL = EFI_STATUS(EFIAPI *)(EFI_KMS_PROTOCOL *This, EFI_KMS_CLIENT_INFO *Client, UINT16 *KeyDescriptorCount,
                                               EFI_KMS_KEY_DESCRIPTOR *KeyDescriptors, UINTN *ClientDataSize, void **ClientData);

struct EFI_KMS_PROTOCOL {
  EFI_STATUS(EFIAPI *GetServiceStatus)(EFI_KMS_PROTOCOL *This);
  EFI_STATUS(EFIAPI *RegisterClient)(EFI_KMS_PROTOCOL *This, EFI_KMS_CLIENT_INFO *Client, UINTN *ClientDataSize, void **ClientData);
  // This and the next three members have one and the same type, so the compiler accepts them in
  // any order; only their position decides which service a call reaches.
  EFI_KMS_KEY_CALL CreateKey;
  EFI_KMS_KEY_CALL GetKey;
  EFI_KMS_KEY_CALL AddKey;
  EFI_KMS_KEY_CALL DeleteKey;
  EFI_STATUS(EFIAPI *GetKeyAttributes)(EFI_KMS_PROTOCOL *This, EFI_KMS_CLIENT_INFO *Client, UINT8 *KeyIdentifierSize, const void *KeyIdentifier,
                                       UINT16 *KeyAttributesCount, EFI_KMS_KEY_ATTRIBUTE *KeyAttributes, UINTN *ClientDataSize, void **ClientData);
  EFI_STATUS(EFIAPI *AddKeyAttributes)(EFI_KMS_PROTOCOL *This, EFI_KMS_CLIENT_INFO *Client, UINT8 *KeyIdentifierSize, const void *KeyIdentifier,
                                       UINT16 *KeyAttributesCount, EFI_KMS_KEY_ATTRIBUTE *KeyAttributes, UINTN *ClientDataSize, void **ClientData);
  EFI_STATUS(EFIAPI *DeleteKeyAttributes)(EFI_KMS_PROTOCOL *This, EFI_KMS_CLIENT_INFO *Client, UINT8 *KeyIdentifierSize, const void *KeyIdentifier,
                                          UINT16 *KeyAttributesCount, EFI_KMS_KEY_ATTRIBUTE *KeyAttributes, UINTN *ClientDataSize, void **ClientData);
  // Both counts are UINTN here, while the other attribute and key calls take UINT16 counts, so a
  // count variable cannot be shared between them.
  EFI_STATUS(EFIAPI *GetKeyByAttributes)(EFI_KMS_PROTOCOL *This, EFI_KMS_CLIENT_INFO *Client, UINTN *KeyAttributeCount,
                                         EFI_KMS_KEY_ATTRIBUTE *KeyAttributes, UINTN *KeyDescriptorCount, EFI_KMS_KEY_DESCRIPTOR *KeyDescriptors,
                                         UINTN *ClientDataSize, void **ClientData);
  UINT32 ProtocolVersion;
  EFI_GUID ServiceId;
  CHAR16 *ServiceName;
  UINT32 ServiceVersion;
  BOOLEAN ServiceAvailable;
  BOOLEAN ClientIdSupported;
  BOOLEAN ClientIdRequired;
  UINT16 ClientIdMaxSize;
  UINT8 ClientNameStringTypes;
  BOOLEAN ClientNameRequired;
  UINT16 ClientNameMaxCount;
  BOOLEAN ClientDataSupported;
  UINTN ClientDataMaxSize;
  BOOLEAN KeyIdVariableLenSupported;
  UINTN KeyIdMaxSize;
  UINTN KeyFormatsCount;
  EFI_GUID *KeyFormats;
  BOOLEAN KeyAttributesSupported;
  UINT8 KeyAttributeIdStringTypes;
  UINT16 KeyAttributeIdMaxCount;
  UINTN KeyAttributesCount;
  EFI_KMS_KEY_ATTRIBUTE *KeyAttributes;
};
// Five 8-byte pointers come before DeleteKey, which puts it at offset 40.
static_assert(offsetof(EFI_KMS_PROTOCOL, DeleteKey) == 5 * 8);
// Ten function pointers fill the first 80 bytes; a member added or dropped among them would shift
// all the data fields below.
static_assert(offsetof(EFI_KMS_PROTOCOL, ProtocolVersion) == 10 * 8);

inline constexpr UINT32 EFI_KMS_PROTOCOL_VERSION = 0x00020040;
inline constexpr EFI_GUID kEfiKmsProtocolGuid = {0xEC3A978D, 0x7C4E, 0x48FA, {0x9A, 0xBE, 0x6A, 0xD9, 0x1C, 0xC8, 0xF8, 0x11}};
// A 256-bit key of no particular algorithm: its value is 32 bytes.
inline constexpr EFI_GUID kEfiKmsFormatGeneric256Guid = {0x70F64793, 0xC323, 0x4261, {0xAC, 0x2C, 0xD8, 0x76, 0xF2, 0x7C, 0x53, 0x45}};
inline constexpr UINTN kEfiKmsGeneric256Size = 32;
