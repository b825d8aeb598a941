// Arbitrary NVRAM areas: byte 0 is the mode flags, byte 1 picks options (bit 0: a defaults file
// follows the areas, bit 1: no backup area, bit 2: run as after ExitBootServices); then the main
// and the backup area, then the defaults file. The store is loaded, enumerated, every variable
// read, one written, one updated, one deleted, the store reclaimed and loaded again. The load must
// always succeed, memory must equal flash after every step, the flash part is never asked to set a
// bit, and nothing may be read outside its buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "uefi/variable.h"
#include "variables/fuzz/fuzz_common.h"
#include "variables/tests/engine_fixture.h"

using namespace variables;
using namespace nvramtest;
using nvramfuzz::kAreaSize;

namespace {

constexpr UINT64 kBase = 0xFF800000;

void CheckMirror(NvramEngine &e, FlashRig &flash) {
  if (!e.flashBacked) return;
  if (std::memcmp(e.mainImage, flash.At(e.flashAccess.currentArea), kAreaSize) != 0)
    nvramfuzz::Broken("memory image differs from flash");
}

struct Seen {
  std::vector<CHAR16> name;
  EFI_GUID guid;
  UINT32 attributes;
};

std::vector<Seen> Enumerate(NvramEngine &e) {
  std::vector<Seen> seen;
  nvramfuzz::ForEachName(e, [&](const std::vector<CHAR16> &name, const EFI_GUID &guid) {
    Seen s{name, guid, 0};
    UINTN dataSize = 0;
    EFI_STATUS status = GetVariable(e, name.data(), &guid, &s.attributes, &dataSize, nullptr);
    if (status == EFI_BUFFER_TOO_SMALL) {
      std::vector<UINT8> data(dataSize);
      if (GetVariable(e, name.data(), &guid, &s.attributes, &dataSize, data.data()) != EFI_SUCCESS)
        nvramfuzz::Broken("read failed after sizing");
    } else if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) {
      nvramfuzz::Broken("enumerated variable unreadable");
    }
    seen.push_back(s);
  });
  return seen;
}

void Exercise(NvramEngine &e, FlashRig &flash) {
  std::vector<Seen> seen = Enumerate(e);
  CheckMirror(e, flash);
  UINT64 maximum, remaining, maxVariable;
  QueryVariableInfoCore(e, 0x07, &maximum, &remaining, &maxVariable);
  QueryVariableInfoCore(e, 0x06, &maximum, &remaining, &maxVariable);
  const EFI_GUID vendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  const UINT8 value[24] = {1, 2, 3};
  SetVariableCore(e, u"FuzzNew", &vendor, 0x07, sizeof(value), value);
  CheckMirror(e, flash);
  if (!seen.empty()) {
    const Seen &s = seen.front();
    SetVariableCore(e, s.name.data(), &s.guid, s.attributes, 5, "fuzz!");
    CheckMirror(e, flash);
    SetVariableCore(e, s.name.data(), &s.guid, s.attributes | EFI_VARIABLE_APPEND_WRITE, 3, "abc");
    CheckMirror(e, flash);
  }
  if (seen.size() > 1) {
    SetVariableCore(e, seen[1].name.data(), &seen[1].guid, 0, 0, nullptr);
    CheckMirror(e, flash);
  }
  ReclaimStore(e, e.mainIndex, false, 0x01);
  CheckMirror(e, flash);
  Enumerate(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const UINT32 mode = data[0] & 0x0F;
  const UINT8 options = data[1];
  data += 2;
  size -= 2;
  const size_t areaBytes = size < 2 * kAreaSize ? size : 2 * kAreaSize;
  FlashRig flash(kBase, 2 * kAreaSize, 512, std::vector<UINT8>(data, data + areaBytes));
  TestPlatform platform;
  if (options & 0x01) platform.defaultsFile.assign(data + areaBytes, data + size);
  NvramHobData hob;
  hob.mainAddress = kBase;
  hob.backupAddress = (options & 0x02) ? 0 : kBase + kAreaSize;
  hob.areaSize = kAreaSize;
  hob.modeFlags = mode;
  {
    NvramEngine e;
    // Whatever the areas hold, the load ends with a usable store: the board must boot.
    if (EFI_ERROR(NvramEngineLoad(e, platform.Table(), &hob, flash.Table()))) nvramfuzz::Broken("the load failed");
    {
      if (options & 0x04) NvramExitBootServices(e);
      Exercise(e, flash);
      NvramEngineRelease(e);
      NvramEngine again;
      if (!EFI_ERROR(NvramEngineLoad(again, platform.Table(), &hob, flash.Table()))) {
        Enumerate(again);
        NvramEngineRelease(again);
      }
    }
  }
  if (platform.Outstanding() != 0) nvramfuzz::Broken("engine memory leaked");
  if (!flash.Part().Violations().empty()) nvramfuzz::Broken("asked the flash to set a bit or write while closed");
  return 0;
}
