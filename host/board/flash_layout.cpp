/*
 * Builds the byte images the board puts into flash and finds sections in them again. Default
 * variables are encoded as NVAR stores, those stores become the data of variables in an outer
 * store, and that outer store becomes the one raw section of the one file in a firmware volume.
 * FindVolumeSection walks the same layout in the other direction, checking each length before
 * using it. Both directions share the header sizes and field offsets, so a change in the writer
 * needs the matching change in the reader.
 */
#include "host/board/flash_layout.h"

#include <cstring>

#include "uefi/protocol/firmware_volume.h"

namespace host {

namespace {

constexpr UINT32 kFvHeaderLength = 72;
constexpr UINT32 kFfsHeaderLength = 24;
constexpr UINT8 kFileTypeFreeform = 0x02;
constexpr UINT8 kSectionRaw = 0x19;
constexpr UINT8 kFileStateValid = 0xF8;  // header and data valid, stored inverted (erase polarity 1)
// The fixed part of a record: 4 bytes of signature, 2 of size, 3 at offset 6, 1 of flags and 1 of
// GUID index.
constexpr UINT32 kNvarHeaderIndexed = 11;
constexpr UINT32 kGuidEntry = 16;

void Put16(std::vector<UINT8> &b, size_t at, UINT16 v) {
  b[at] = UINT8(v);
  b[at + 1] = UINT8(v >> 8);
}
void Put24(std::vector<UINT8> &b, size_t at, UINT32 v) {
  b[at] = UINT8(v);
  b[at + 1] = UINT8(v >> 8);
  b[at + 2] = UINT8(v >> 16);
}
void Put32(std::vector<UINT8> &b, size_t at, UINT32 v) { std::memcpy(&b[at], &v, 4); }
void Put64(std::vector<UINT8> &b, size_t at, UINT64 v) { std::memcpy(&b[at], &v, 8); }
void PutGuid(std::vector<UINT8> &b, size_t at, const EFI_GUID &g) { std::memcpy(&b[at], &g, sizeof g); }

// Tests whether each character fits in one byte, so codes from 0x80 to 0xFF pass too; the encoder
// then stores the low byte alone.
bool AsciiName(const std::u16string &name) {
  for (char16_t c : name)
    if (c >= 0x100) return false;
  return true;
}

UINT32 Get24(std::span<const UINT8> b, size_t at) { return UINT32(b[at]) | UINT32(b[at + 1]) << 8 | UINT32(b[at + 2]) << 16; }

}  // namespace

std::vector<UINT8> NvramHobBytes(UINT64 mainAddress, UINT64 backupAddress, UINT32 areaSize, UINT32 modeFlags) {
  std::vector<UINT8> hob(kNvramHobDataSize, 0);
  Put64(hob, 0, mainAddress);
  Put64(hob, 8, backupAddress);
  Put32(hob, 16, areaSize);
  Put32(hob, 24, modeFlags);
  return hob;
}

std::vector<DefaultVariable> BoardStdDefaults() {
  // All bytes start at 0, so only the exceptions need setting. The highest index written is 580,
  // which kSetupVariableSize must exceed.
  DefaultVariable setup{u"Setup", kSetupVariableGuid, true, std::vector<UINT8>(kSetupVariableSize, 0)};
  setup.data[8] = 15;  // foreground: white
  setup.data[9] = 0;   // background: black
  // Option ROMs: devices of every kind and both boot modes (280-284); on-board NVMe ROMs allowed
  // (250), the BMC's VGA ROM passes the check (251, 336 = 2); the board's own policy pair on
  // (274); every on-board position UEFI only (2) and every slot UEFI only (4, byte 303 for all).
  setup.data[280] = 0;
  for (UINTN i = 281; i <= 284; ++i) setup.data[i] = 3;
  setup.data[250] = 0;
  setup.data[251] = 1;
  setup.data[274] = 0;
  for (UINTN i = 289; i <= 302; ++i) setup.data[i] = 2;
  for (UINTN i = 303; i <= 310; ++i) setup.data[i] = 4;
  for (UINTN i = 311; i <= 335; ++i) setup.data[i] = 2;
  setup.data[336] = 2;
  // HTTP boot: no network settings backed up yet (byte 580).
  setup.data[580] = 0xFF;
  // The Secure Boot page: Secure Boot on once keys are enrolled, an administrator may change keys,
  // image policies 4 (deny what fails) for every origin. Boot-service access only.
  DefaultVariable secureBoot{u"SecureBootSetup", kSecureBootSetupGuid, false, {0x01, 0x01, 0x00, 0x01, 0x04, 0x04, 0x04}};
  return {setup, secureBoot};
}

// Records grow from the front while the GUID table grows down from the end, and the space between
// stays 0xFF. Variables with the same GUID share one table entry.
std::vector<UINT8> EncodeDefaultsStore(const std::vector<DefaultVariable> &variables, UINT64 size) {
  std::vector<UINT8> image(size, 0xFF);
  std::vector<EFI_GUID> table;
  size_t at = 0;
  for (const DefaultVariable &v : variables) {
    size_t index = 0;
    while (index < table.size() && !(table[index] == v.guid)) ++index;
    if (index == table.size()) table.push_back(v.guid);
    // The record holds the table index in a single byte, so 256 GUIDs is the limit.
    if (table.size() > 256) return {};
    const bool ascii = AsciiName(v.name);
    const size_t nameBytes = ascii ? v.name.size() + 1 : 2 * (v.name.size() + 1);
    const size_t recordSize = kNvarHeaderIndexed + nameBytes + v.data.size();
    // The size field is 16 bits wide. The second test counts the table as it stands with this
    // record's GUID included, so records and table cannot overlap.
    if (recordSize >= 0xFFFF || at + recordSize + kGuidEntry * table.size() > size) return {};
    std::memcpy(&image[at], "NVAR", 4);
    Put16(image, at + 4, UINT16(recordSize));
    Put24(image, at + 6, 0xFFFFFF);
    image[at + 9] = UINT8(0x80 | (v.runtime ? 0x01 : 0) | (ascii ? 0x02 : 0));
    image[at + 10] = UINT8(index);
    size_t p = at + kNvarHeaderIndexed;
    for (char16_t c : v.name) {
      image[p++] = UINT8(c);
      if (!ascii) image[p++] = UINT8(c >> 8);
    }
    image[p++] = 0;
    if (!ascii) image[p++] = 0;
    if (!v.data.empty()) std::memcpy(&image[p], v.data.data(), v.data.size());
    at += recordSize;
  }
  // Entry 0 is the last 16 bytes of the store: in a 1000-byte store, index 0 lies at 984 and index
  // 1 at 968.
  for (size_t i = 0; i < table.size(); ++i) PutGuid(image, size - kGuidEntry * (i + 1), table[i]);
  return image;
}

std::vector<UINT8> BuildDefaultsVolume(const std::vector<DefaultVariable> &std, const std::vector<DefaultVariable> &mfg, UINT64 size) {
  // Each nested store gets room for its records, its table and a little erased space between.
  auto nestedSize = [](const std::vector<DefaultVariable> &vars) {
    // An upper bound that assumes two-byte names and a separate GUID for each variable. A lone
    // "StdDefaults" with N data bytes gets N + 115 and uses N + 39, as its name takes 12 bytes
    // rather than 24.
    UINT64 bytes = 64;
    for (const auto &v : vars) bytes += kNvarHeaderIndexed + 2 * (v.name.size() + 1) + v.data.size() + kGuidEntry;
    return bytes;
  };
  // The defaults stores are the firmware's business: the operating system does not see them.
  std::vector<DefaultVariable> holders{{u"StdDefaults", kNvramDefaultsVendorGuid, false, EncodeDefaultsStore(std, nestedSize(std))}};
  if (!mfg.empty()) holders.push_back({u"MfgDefaults", kNvramDefaultsVendorGuid, false, EncodeDefaultsStore(mfg, nestedSize(mfg))});
  const std::vector<UINT8> section = EncodeDefaultsStore(holders, nestedSize(holders));

  std::vector<UINT8> fv(size, 0xFF);
  std::memset(fv.data(), 0, kFvHeaderLength);
  PutGuid(fv, 16, kEfiFirmwareFileSystem2Guid);
  Put64(fv, 32, size);
  std::memcpy(&fv[40], "_FVH", 4);
  Put32(fv, 44, 0x00030E36);  // readable, writable, sticky, memory mapped, erase polarity 1, 8-byte aligned
  Put16(fv, 48, kFvHeaderLength);
  fv[55] = 2;
  Put32(fv, 56, UINT32(size / 0x1000));
  Put32(fv, 60, 0x1000);
  // The checksum field at 50 is still 0 here, so storing the negated sum makes all 16-bit words of
  // the header add up to 0. A sum of 0x1234, for example, stores 0xEDCC.
  UINT16 sum = 0;
  for (UINT32 i = 0; i < kFvHeaderLength; i += 2) sum = UINT16(sum + (fv[i] | (fv[i + 1] << 8)));
  Put16(fv, 50, UINT16(0x10000 - sum));

  const size_t file = kFvHeaderLength;
  const size_t sectionSize = 4 + section.size();
  const size_t fileSize = kFfsHeaderLength + sectionSize;
  if (section.empty() || file + fileSize > size) return {};
  PutGuid(fv, file, kNvramDefaultsFileGuid);
  fv[file + 18] = kFileTypeFreeform;
  fv[file + 19] = 0;
  Put24(fv, file + 20, UINT32(fileSize));
  // Both checksum bytes and the state byte must count as 0 in the header sum, but the volume was
  // filled with 0xFF. The final values of bytes 17 and 23 are therefore written only after
  // summing.
  fv[file + 16] = 0;
  fv[file + 17] = 0;
  fv[file + 23] = 0;
  UINT8 headerSum = 0;
  for (UINT32 i = 0; i < kFfsHeaderLength; ++i) headerSum = UINT8(headerSum + fv[file + i]);
  fv[file + 16] = UINT8(0x100 - headerSum);
  fv[file + 17] = 0xAA;  // no file checksum
  fv[file + 23] = kFileStateValid;
  Put24(fv, file + kFfsHeaderLength, UINT32(sectionSize));
  fv[file + kFfsHeaderLength + 3] = kSectionRaw;
  std::memcpy(&fv[file + kFfsHeaderLength + 4], section.data(), section.size());
  return fv;
}

// An empty span stands for a missing file, a missing section, a malformed volume and a section
// without data alike; callers cannot tell them apart. The span returned points into the caller's
// volume and lives no longer than its bytes.
std::span<const UINT8> FindVolumeSection(std::span<const UINT8> volume, const EFI_GUID &name, UINT8 sectionType, UINTN instance) {
  if (volume.size() < kFvHeaderLength || std::memcmp(&volume[40], "_FVH", 4) != 0) return {};
  UINT64 length = 0;
  UINT16 headerLength = 0;
  std::memcpy(&length, &volume[32], 8);
  std::memcpy(&headerLength, &volume[48], 2);
  if (length > volume.size() || headerLength < kFvHeaderLength || headerLength > length) return {};
  UINT64 at = headerLength;
  for (;;) {
    // Files start on 8-byte boundaries counted from the start of the volume. The writer's first
    // file at 72 already meets this.
    at = (at + 7) & ~UINT64(7);
    if (at >= length || length - at < kFfsHeaderLength) return {};
    // A file header made up entirely of 0xFF is erased flash, which marks the end of the files.
    bool erased = true;
    for (UINT32 i = 0; i < kFfsHeaderLength; ++i) erased = erased && volume[at + i] == 0xFF;
    if (erased) return {};
    const UINT64 fileSize = Get24(volume, at + 20);
    // The lower bound also guarantees that the walk advances; a size of 0 would otherwise loop
    // forever.
    if (fileSize < kFfsHeaderLength || fileSize > length - at) return {};
    EFI_GUID fileName;
    std::memcpy(&fileName, &volume[at], sizeof fileName);
    if (fileName == name) {
      UINT64 s = at + kFfsHeaderLength;
      const UINT64 end = at + fileSize;
      UINTN seen = 0;
      // Rounding can carry s past end, so s < end has to be tested before the unsigned
      // subtraction.
      while (s < end && end - s >= 4) {
        const UINT64 sectionSize = Get24(volume, s);
        if (sectionSize < 4 || sectionSize > end - s) return {};
        // seen advances only on sections of the wanted type, so instance 1 is the second section
        // of that type, whatever lies between.
        if (volume[s + 3] == sectionType && seen++ == instance) return volume.subspan(s + 4, sectionSize - 4);
        s += (sectionSize + 3) & ~UINT64(3);
      }
      return {};
    }
    at += fileSize;
  }
}

}  // namespace host
