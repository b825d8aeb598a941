// KMIP's tag-type-length-value encoding (KMIP 1.1, section 9.1): a 3-byte tag, a 1-byte type, a
// 4-byte big-endian length, the value padded to a multiple of 8 bytes. Structures nest items. The
// reader takes a server's answer as hostile: every length is checked against what is left, and
// nesting is bounded.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace host::kmip {

enum class Type : UINT8 {
  Structure = 0x01,
  Integer = 0x02,
  LongInteger = 0x03,
  BigInteger = 0x04,
  Enumeration = 0x05,
  Boolean = 0x06,
  TextString = 0x07,
  ByteString = 0x08,
  DateTime = 0x09,
  Interval = 0x0A,
};

namespace tag {
inline constexpr UINT32 kAttribute = 0x420008;
inline constexpr UINT32 kAttributeName = 0x42000A;
inline constexpr UINT32 kAttributeValue = 0x42000B;
inline constexpr UINT32 kBatchCount = 0x42000D;
inline constexpr UINT32 kBatchItem = 0x42000F;
inline constexpr UINT32 kCryptographicAlgorithm = 0x420028;
inline constexpr UINT32 kCryptographicLength = 0x42002A;
inline constexpr UINT32 kCryptographicUsageMask = 0x42002C;
inline constexpr UINT32 kKeyBlock = 0x420040;
inline constexpr UINT32 kKeyFormatType = 0x420042;
inline constexpr UINT32 kKeyMaterial = 0x420043;
inline constexpr UINT32 kKeyValue = 0x420045;
inline constexpr UINT32 kObjectType = 0x420057;
inline constexpr UINT32 kOperation = 0x42005C;
inline constexpr UINT32 kProtocolVersion = 0x420069;
inline constexpr UINT32 kProtocolVersionMajor = 0x42006A;
inline constexpr UINT32 kProtocolVersionMinor = 0x42006B;
inline constexpr UINT32 kQueryFunction = 0x420074;
inline constexpr UINT32 kRequestHeader = 0x420077;
inline constexpr UINT32 kRequestMessage = 0x420078;
inline constexpr UINT32 kRequestPayload = 0x420079;
inline constexpr UINT32 kResponseHeader = 0x42007A;
inline constexpr UINT32 kResponseMessage = 0x42007B;
inline constexpr UINT32 kResponsePayload = 0x42007C;
inline constexpr UINT32 kResultMessage = 0x42007D;
inline constexpr UINT32 kResultReason = 0x42007E;
inline constexpr UINT32 kResultStatus = 0x42007F;
inline constexpr UINT32 kSymmetricKey = 0x42008F;
inline constexpr UINT32 kTemplateAttribute = 0x420091;
inline constexpr UINT32 kUniqueIdentifier = 0x420094;
}  // namespace tag

namespace op {
inline constexpr UINT32 kCreate = 0x01;
inline constexpr UINT32 kGet = 0x0A;
inline constexpr UINT32 kDestroy = 0x14;
inline constexpr UINT32 kQuery = 0x18;
}  // namespace op

inline constexpr UINT32 kObjectSymmetricKey = 0x02;
inline constexpr UINT32 kAlgorithmAes = 0x03;
inline constexpr UINT32 kUsageEncrypt = 0x04;
inline constexpr UINT32 kUsageDecrypt = 0x08;
inline constexpr UINT32 kQueryOperations = 0x01;
inline constexpr UINT32 kResultSuccess = 0x00;

// One item of a message, as built or as read.
struct Item {
  UINT32 tag = 0;
  Type type = Type::Structure;
  std::vector<UINT8> bytes;   // the value of a primitive, unpadded
  std::vector<Item> items;    // a structure's members
  UINT64 number = 0;          // integer, enumeration, long integer, boolean, date-time

  static Item Struct(UINT32 tag, std::vector<Item> items);
  static Item Int(UINT32 tag, UINT32 value);
  static Item Enum(UINT32 tag, UINT32 value);
  static Item Text(UINT32 tag, const std::string &text);
  static Item Bytes(UINT32 tag, std::vector<UINT8> bytes);

  // The first member with the tag, or NULL.
  const Item *Find(UINT32 tag) const;
  std::string AsText() const { return std::string(bytes.begin(), bytes.end()); }
};

std::vector<UINT8> Encode(const Item &item);
// The one item `bytes` holds, exactly: nothing before, nothing after, every length inside its
// parent, structures at most `depth` deep. nullopt for anything else.
std::optional<Item> Decode(std::span<const UINT8> bytes, UINTN depth = 16);

}  // namespace host::kmip
