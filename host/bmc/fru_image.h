// FRU images in the IPMI Platform Management FRU format, as a BMC holds them: the common header,
// the chassis, board and product areas (8-bit ASCII fields, each area padded to 8 bytes and
// checksummed) and a multi-record list with a system unique ID. The default board's two FRU
// devices come from here.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace host {

struct FruImageSpec {
  // Chassis area (empty type: none).
  std::optional<UINT8> chassisType;
  std::vector<std::string> chassisFields;  // part number, serial number, custom...
  // Board area (no fields: none): minutes since 1996-01-01 00:00 and the fields in order
  // (manufacturer, product name, serial number, part number, FRU file id, custom...).
  UINT32 boardMinutes = 0;
  std::vector<std::string> boardFields;
  // Product area (no fields: none): manufacturer, product name, part/model number, version,
  // serial number, asset tag, FRU file id, custom...
  std::vector<std::string> productFields;
  // Multi-record area: a system unique ID record when set.
  std::optional<std::array<UINT8, 16>> systemUuid;
};

// Type/length byte 0xC0 | length, then the bytes; a field longer than 63 bytes is cut.
std::vector<UINT8> FruField(const std::string &text);
// The area with its version, length, the given fixed bytes, the fields, 0xC1, padding and checksum.
std::vector<UINT8> FruArea(const std::vector<UINT8> &fixed, const std::vector<std::vector<UINT8>> &fields);
std::vector<UINT8> BuildFruImage(const FruImageSpec &spec);

// The default board's FRU devices: 0 (chassis, board, product and the system UUID) and 1 (the
// baseboard's own area).
inline constexpr UINT32 kBoardFruMinutes = 15052740;  // 2024-08-14 07:00
inline constexpr std::array<UINT8, 16> kBoardFruSystemUuid{0x61, 0x8C, 0x2A, 0x3F, 0x7B, 0x15, 0x4E, 0x92, 0xA3, 0x0D, 0x58, 0xC4, 0x1E, 0x67, 0xB9, 0x20};
std::map<UINT8, std::vector<UINT8>> DefaultBoardFruImages();

}  // namespace host
