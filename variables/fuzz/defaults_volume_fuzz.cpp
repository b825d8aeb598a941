// The board-defaults firmware volume as flash holds it: the whole input is the volume. Two walks of
// it find NvramDefaultsFile's raw section, the firmware's (FindDefaultsImage) and the one behind
// the board's volume protocol (FindVolumeSection); each must hand out bytes of the volume only,
// and on a volume without the optional parts only the firmware's walk reads (an extended header,
// large files, extended section sizes) they must find the same section. The section found is then
// the defaults file of a store that loads without defaults, as a new board's first start does:
// every variable it makes must be readable, memory must equal flash and nothing may leak.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/board/flash_layout.h"
#include "variables/fuzz/fuzz_common.h"
#include "variables/nvram_area.h"
#include "variables/tests/engine_fixture.h"

using namespace variables;

namespace {

constexpr UINT64 kFlashBase = 0xFF800000;
constexpr UINT32 kArea = 0x4000;

void Check(bool ok, const char *what) {
  if (!ok) nvramfuzz::Broken(what);
}

bool Inside(std::span<const UINT8> part, const std::vector<UINT8> &whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

UINT32 U24(const std::vector<UINT8> &v, size_t at) { return v[at] | v[at + 1] << 8 | v[at + 2] << 16; }

// True when the volume uses nothing but what both walks read: no extended header, and no large
// file or extended section size on the way to (and inside) the defaults file, as the board's walk
// steps through it.
bool PlainVolume(const std::vector<UINT8> &v) {
  if (v.size() < kFvHeaderLength) return false;
  UINT16 extOffset = 0, headerLength = 0;
  UINT64 length = 0;
  std::memcpy(&extOffset, &v[52], 2);
  std::memcpy(&headerLength, &v[48], 2);
  std::memcpy(&length, &v[32], 8);
  if (extOffset != 0 || length > v.size() || headerLength > length) return extOffset == 0;
  for (UINT64 at = headerLength;;) {
    at = (at + 7) & ~UINT64(7);
    if (at >= length || length - at < kFfsHeaderLength) return true;
    if ((v[at + 19] & 0x01) != 0) return false;
    const UINT64 fileSize = U24(v, at + 20);
    if (fileSize < kFfsHeaderLength || fileSize > length - at) return true;
    if (std::memcmp(&v[at], &kNvramDefaultsFileGuid, sizeof(EFI_GUID)) == 0) {
      for (UINT64 s = at + kFfsHeaderLength, end = at + fileSize; s < end && end - s >= 4;) {
        const UINT64 sectionSize = U24(v, s);
        if (sectionSize == 0xFFFFFF) return false;
        if (sectionSize < 4 || sectionSize > end - s) return true;
        s += (sectionSize + 3) & ~UINT64(3);
      }
      return true;
    }
    at += fileSize;
  }
}

void LoadWithDefaults(std::span<const UINT8> section) {
  nvramtest::FlashRig flash(kFlashBase, 2 * kArea, 0x1000);
  nvramtest::TestPlatform platform;
  platform.defaultsFile.assign(section.begin(), section.end());
  NvramHobData hob;
  hob.mainAddress = kFlashBase;
  hob.backupAddress = kFlashBase + kArea;
  hob.areaSize = kArea;
  {
    NvramEngine e;
    if (!EFI_ERROR(NvramEngineLoad(e, platform.Table(), &hob, flash.Table()))) {
      Check(std::memcmp(e.mainImage, flash.At(e.flashAccess.currentArea), kArea) == 0, "memory differs from flash");
      nvramfuzz::ForEachName(e, [&](const std::vector<CHAR16> &name, const EFI_GUID &guid) {
        UINTN dataSize = 0;
        const EFI_STATUS status = GetVariable(e, name.data(), &guid, nullptr, &dataSize, nullptr);
        Check(status == EFI_BUFFER_TOO_SMALL || status == EFI_SUCCESS, "a variable from the defaults cannot be read");
      });
      const UINT8 value[4] = {1, 2, 3, 4};
      const EFI_GUID vendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
      SetVariableCore(e, u"AfterDefaults", &vendor, 0x07, sizeof value, value);
      Check(std::memcmp(e.mainImage, flash.At(e.flashAccess.currentArea), kArea) == 0, "memory differs from flash after a write");
      NvramEngineRelease(e);
    }
  }
  Check(platform.Outstanding() == 0, "engine memory leaked");
  Check(flash.Part().Violations().empty(), "asked the flash to set a bit or write while closed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0x20000) return 0;
  const std::vector<UINT8> volume(data, data + size);
  std::span<const UINT8> firmware;
  const EFI_STATUS status = FindDefaultsImage(volume, firmware);
  const std::span<const UINT8> board = host::FindVolumeSection(volume, kNvramDefaultsFileGuid, kSectionTypeRaw, 0);
  if (!EFI_ERROR(status)) Check(Inside(firmware, volume), "the firmware's walk left the volume");
  Check(Inside(board, volume), "the board's walk left the volume");
  if (PlainVolume(volume)) {
    const bool same = EFI_ERROR(status) ? board.empty() : firmware.data() == board.data() && firmware.size() == board.size();
    // An empty raw section is one the board's walk reports as none.
    Check(same || (!EFI_ERROR(status) && firmware.empty() && board.empty()), "the two walks found different sections");
  }
  if (!EFI_ERROR(status)) LoadWithDefaults(firmware);
  return 0;
}
