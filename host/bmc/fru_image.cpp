/*
 * Assembles an image from the inside out: strings become fields, fields become checksummed areas,
 * and areas are appended behind an 8-byte header. Header offsets count in units of 8 bytes, so
 * each piece must leave the image a multiple of 8 long before the next is placed. The header's own
 * checksum comes last because it covers those offsets.
 */
#include "host/bmc/fru_image.h"

#include <algorithm>

namespace host {

namespace {

// Returns the byte that brings the sum to 0 modulo 256: a sum of 0x01 gives 0xFF, and a sum of 0
// gives 0x100, cut to 0x00.
UINT8 ZeroSum(const std::vector<UINT8> &bytes) {
  UINT8 sum = 0;
  for (UINT8 b : bytes) sum = static_cast<UINT8>(sum + b);
  return static_cast<UINT8>(0x100 - sum);
}

}  // namespace

std::vector<UINT8> FruField(const std::string &text) {
  // The length shares its byte with the type bits 0xC0, which leaves six bits, so 63 at most.
  const UINTN n = std::min<UINTN>(text.size(), 63);
  std::vector<UINT8> field{static_cast<UINT8>(0xC0 | n)};
  field.insert(field.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  return field;
}

std::vector<UINT8> FruArea(const std::vector<UINT8> &fixed, const std::vector<std::vector<UINT8>> &fields) {
  std::vector<UINT8> area{0x01, 0x00};
  area.insert(area.end(), fixed.begin(), fixed.end());
  for (const auto &f : fields) area.insert(area.end(), f.begin(), f.end());
  area.push_back(0xC1);
  while ((area.size() + 1) % 8 != 0) area.push_back(0x00);
  // The padding stops one byte short of a multiple of 8, and the 1 added here is the checksum
  // still to come: 15 bytes give a length of 2. It must be set before the sum is taken.
  area[1] = static_cast<UINT8>((area.size() + 1) / 8);
  area.push_back(ZeroSum(area));
  return area;
}

std::vector<UINT8> BuildFruImage(const FruImageSpec &spec) {
  auto fields = [](const std::vector<std::string> &texts) {
    std::vector<std::vector<UINT8>> out;
    for (const auto &t : texts) out.push_back(FruField(t));
    return out;
  };
  std::vector<UINT8> image(8, 0);
  image[0] = 0x01;
  auto place = [&](UINTN headerByte, const std::vector<UINT8> &area) {
    // The size before the insert is where the area starts: the first one lands at byte 8, offset
    // 1.
    image[headerByte] = static_cast<UINT8>(image.size() / 8);
    image.insert(image.end(), area.begin(), area.end());
  };
  if (spec.chassisType) place(2, FruArea({*spec.chassisType}, fields(spec.chassisFields)));
  if (!spec.boardFields.empty()) {
    const UINT32 m = spec.boardMinutes;
    // The minutes go in as three bytes, lowest first: 15052740 is 0xE5AFC4, stored as C4 AF E5.
    place(3, FruArea({0x00, static_cast<UINT8>(m), static_cast<UINT8>(m >> 8), static_cast<UINT8>(m >> 16)}, fields(spec.boardFields)));
  }
  if (!spec.productFields.empty()) place(4, FruArea({0x00}, fields(spec.productFields)));
  if (spec.systemUuid) {
    std::vector<UINT8> data{0x07};
    data.insert(data.end(), spec.systemUuid->begin(), spec.systemUuid->end());
    // The record data has a checksum of its own, and the header's is computed while its last byte
    // is still 0. Header and data take 5 + 17 = 22 bytes, padded to 24.
    std::vector<UINT8> header{0x03, 0x82, static_cast<UINT8>(data.size()), ZeroSum(data), 0};
    header[4] = ZeroSum(header);
    image[5] = static_cast<UINT8>(image.size() / 8);
    image.insert(image.end(), header.begin(), header.end());
    image.insert(image.end(), data.begin(), data.end());
    while (image.size() % 8 != 0) image.push_back(0);
  }
  image[7] = 0;
  image[7] = ZeroSum(std::vector<UINT8>(image.begin(), image.begin() + 8));
  return image;
}

std::map<UINT8, std::vector<UINT8>> DefaultBoardFruImages() {
  FruImageSpec system;
  system.chassisType = 0x17;  // rack mount chassis
  system.chassisFields = {"HX1100-CH-1U", "CH2403A0913"};
  system.boardMinutes = kBoardFruMinutes;
  system.boardFields = {"Havrox Systems", "HX1100-MB", "MB2403A1157", "HX1100-MB-R1", ""};
  system.productFields = {"Havrox Systems", "HX-1100 Server", "HX-1100", "1.0", "HX11A0042", "HVX-ASSET-0042", ""};
  system.systemUuid = kBoardFruSystemUuid;
  FruImageSpec board;
  board.boardMinutes = kBoardFruMinutes;
  board.boardFields = system.boardFields;
  return {{0, BuildFruImage(system)}, {1, BuildFruImage(board)}};
}

}  // namespace host
