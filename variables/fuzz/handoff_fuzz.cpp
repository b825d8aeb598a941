// The variable services' hand-off blocks as the SMM instance meets them at its start. The input
// is the HOBs of a HOB list. NvramHobData says where the NVRAM areas lie (a flash part of four
// areas' room sits at kFlashBase, erased): the stores load from there, a variable written to a
// store on flash must be read back after a reclaim and a fresh load, the flash is never asked to
// set a bit, and memory equals flash. Then the PEI variable HOBs are collected into QelPeiVarStr and the variables of
// the EDK II variable HOB written, over a memory-only store: QelPeiVarStr must hold just what a
// reading of the harness's own collects (each record once, none at all past 64 KiB), and every
// variable the store then holds must carry a value the HOB gave it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz/hob_list.h"
#include "lib/base_lib.h"
#include "support/support.h"
#include "variables/fuzz/fuzz_common.h"
#include "variables/smm_instance.h"
#include "variables/tests/engine_fixture.h"
#include "variables/variable_hob.h"

using namespace variables;

namespace {

constexpr UINT64 kFlashBase = 0xFF800000;
constexpr UINT32 kArea = 0x4000;
constexpr UINT32 kBlock = 0x1000;
constexpr UINT64 kFlashSize = 4 * kArea;
constexpr EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

void Check(bool ok, const char *what) {
  if (!ok) nvramfuzz::Broken(what);
}

// The test platform, except that pool fails for what no board could give, as firmware pool does.
struct BoundedPlatform {
  NvramPlatform table;
  nvramtest::TestPlatform *inner;
  static EFI_STATUS EFIAPI Allocate(NvramPlatform *self, UINTN size, void **buffer) {
    if (size > (64u << 20)) return EFI_OUT_OF_RESOURCES;
    NvramPlatform *inner = reinterpret_cast<BoundedPlatform *>(self)->inner->Table();
    return inner->Allocate(inner, size, buffer);
  }
  static void EFIAPI Free(NvramPlatform *self, void *buffer, UINTN size) {
    NvramPlatform *inner = reinterpret_cast<BoundedPlatform *>(self)->inner->Table();
    inner->Free(inner, buffer, size);
  }
  explicit BoundedPlatform(nvramtest::TestPlatform &platform) : inner(&platform) {
    table = *platform.Table();
    table.Allocate = Allocate;
    table.Free = Free;
  }
};

// A HOB variable's name as the store will know it: up to its first zero unit, with the zero.
std::vector<CHAR16> Name(std::span<const UINT8> bytes) {
  std::vector<CHAR16> name;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    name.push_back(CHAR16(bytes[i] | bytes[i + 1] << 8));
    if (name.back() == 0) return name;
  }
  name.push_back(0);
  return name;
}

void AreasFromHob(EFI_SYSTEM_TABLE &st) {
  const std::span<const UINT8> data = support::FirstGuidHobData(&st, kNvramHobGuid);
  NvramHobData hob;
  if (data.empty() || EFI_ERROR(ParseNvramHobData(data, hob))) return;
  nvramtest::FlashRig flash(kFlashBase, kFlashSize, kBlock);
  nvramtest::TestPlatform platform;
  BoundedPlatform bounded(platform);
  const UINT8 value[12] = {'h', 'a', 'n', 'd', '-', 'o', 'f', 'f'};
  bool written = false, onFlash = false;
  {
    NvramEngine e;
    if (EFI_ERROR(NvramEngineLoad(e, &bounded.table, &hob, flash.Table()))) return;
    if (e.flashBacked) Check(std::memcmp(e.mainImage, flash.At(e.flashAccess.currentArea), hob.areaSize) == 0, "memory differs from flash after load");
    written = SetVariableCore(e, u"HandOff", &kVendor, 0x07, sizeof value, value) == EFI_SUCCESS;
    // Areas the flash cannot hold leave the store in memory only, as a memory-only board's is.
    onFlash = e.flashBacked;
    ReclaimStore(e, e.mainIndex, false, 0x01);
    if (e.flashBacked) Check(std::memcmp(e.mainImage, flash.At(e.flashAccess.currentArea), hob.areaSize) == 0, "memory differs from flash after reclaim");
    NvramEngineRelease(e);
  }
  NvramEngine again;
  const EFI_STATUS reloaded = NvramEngineLoad(again, &bounded.table, &hob, flash.Table());
  // A reset to defaults at the next load drops it, as it should; a store in memory forgets it.
  if (written && onFlash && !(hob.modeFlags & kNvramModeResetToDefaults)) {
    Check(!EFI_ERROR(reloaded), "a store that loaded once does not load again");
    UINT8 read[sizeof value] = {};
    UINTN size = sizeof read;
    Check(GetVariable(again, u"HandOff", &kVendor, nullptr, &size, read) == EFI_SUCCESS && size == sizeof value &&
              std::memcmp(read, value, sizeof value) == 0,
          "a written variable is gone after a reclaim and a new load");
  }
  if (!EFI_ERROR(reloaded)) NvramEngineRelease(again);
  Check(flash.Part().Violations().empty(), "asked the flash to set a bit or write while closed");
  Check(platform.Outstanding() == 0, "engine memory leaked");
}

// QelPeiVarStr as the harness collects it: nothing when no PEI variable HOB is there or the
// records pass 64 KiB.
bool ExpectedPeiVarStr(const fuzzing::HobList &list, std::vector<UINT8> &out) {
  out.assign(2, 0);
  bool any = false;
  UINT16 count = 0;
  bool fits = true;
  std::vector<PeiVariableRecord> seen;
  list.ForEach([&](UINT16 type, std::span<const UINT8> hob) {
    if (type != EFI_HOB_TYPE_GUID_EXTENSION || hob.size() < sizeof(EFI_HOB_GUID_TYPE) ||
        std::memcmp(hob.data() + 8, &kPeiVariableHobGuid, sizeof(EFI_GUID)) != 0)
      return true;
    any = true;
    PeiVariableRecord r;
    if (EFI_ERROR(ParsePeiVariableHob(hob.subspan(sizeof(EFI_HOB_GUID_TYPE)), r))) return true;
    if (out.size() + r.record.size() > kPeiVarStrMaximum) {
      fits = false;
      return false;
    }
    for (const PeiVariableRecord &s : seen)
      if (s.guid == r.guid && SameUcs2Name(s.name, r.name)) return true;
    seen.push_back(r);
    out.insert(out.end(), r.record.begin(), r.record.end());
    ++count;
    return true;
  });
  std::memcpy(out.data(), &count, sizeof count);
  return any && fits;
}

// Every value the EDK II variable HOB gives each variable it adds, by name and GUID.
std::map<std::pair<std::vector<CHAR16>, std::vector<UINT8>>, std::vector<std::vector<UINT8>>> HobValues(std::span<const UINT8> hob) {
  std::map<std::pair<std::vector<CHAR16>, std::vector<UINT8>>, std::vector<std::vector<UINT8>>> values;
  VariableHobStore store;
  if (hob.empty() || EFI_ERROR(ParseVariableHobStore(hob, store))) return values;
  ForEachHobVariable(store, [&](const HobVariable &v) {
    std::vector<UINT8> guid(sizeof v.guid);
    std::memcpy(guid.data(), &v.guid, sizeof v.guid);
    values[{Name(v.name), guid}].emplace_back(v.data.begin(), v.data.end());
    return true;
  });
  return values;
}

void PeiVariables(EFI_SYSTEM_TABLE &st, const fuzzing::HobList &list) {
  static UINTN pools = 0;
  static EFI_SMM_SYSTEM_TABLE2 smst = [] {
    EFI_SMM_SYSTEM_TABLE2 t{};
    t.SmmAllocatePool = [](EFI_MEMORY_TYPE, UINTN size, void **buffer) -> EFI_STATUS {
      *buffer = std::malloc(size ? size : 1);
      ++pools;
      return EFI_SUCCESS;
    };
    t.SmmFreePool = [](void *buffer) -> EFI_STATUS {
      std::free(buffer);
      --pools;
      return EFI_SUCCESS;
    };
    return t;
  }();
  nvramtest::TestPlatform platform;
  SmmInstance &s = SmmState();
  s = SmmInstance{};
  s.inEntry = true;
  s.st = &st;
  s.smst = &smst;
  if (NvramEngineLoad(s.engine, platform.Table(), nullptr, nullptr) != EFI_SUCCESS) std::abort();
  // Where the entry finds the EDK II variable HOB.
  s.variableHob = support::FirstGuidHobData(&st, kEfiAuthenticatedVariableGuid);
  if (s.variableHob.empty()) s.variableHob = support::FirstGuidHobData(&st, kEfiVariableGuid);
  const auto values = HobValues(s.variableHob);
  CommitPeiVariables(s);
  Check(pools == 0, "SMRAM pool left behind");

  std::vector<UINT8> expected;
  const bool present = ExpectedPeiVarStr(list, expected);
  std::vector<UINT8> stored(kPeiVarStrMaximum + 1);
  UINTN size = stored.size();
  const EFI_STATUS read = GetVariable(s.engine, kPeiVarStrName, &kNvramKeepOnReclaimGuid, nullptr, &size, stored.data());
  if (!present) Check(read == EFI_NOT_FOUND, "QelPeiVarStr written from nothing, or past its maximum");
  if (read == EFI_SUCCESS) Check(size == expected.size() && std::memcmp(stored.data(), expected.data(), size) == 0, "QelPeiVarStr is not the collection");

  // Whatever the store now holds came from the HOB (the name cache and the store agree on it).
  nvramfuzz::ForEachName(s.engine, [&](const std::vector<CHAR16> &name, const EFI_GUID &guid) {
    std::vector<UINT8> value(0x10000);
    UINTN valueSize = value.size();
    Check(GetVariable(s.engine, name.data(), &guid, nullptr, &valueSize, value.data()) == EFI_SUCCESS, "a listed variable cannot be read");
    value.resize(valueSize);
    if (guid == kNvramKeepOnReclaimGuid && StrCmp(name.data(), kPeiVarStrName) == 0) return;
    std::vector<CHAR16> key(name.begin(), name.begin() + StrLen(name.data()) + 1);
    std::vector<UINT8> g(sizeof guid);
    std::memcpy(g.data(), &guid, sizeof guid);
    const auto it = values.find({key, g});
    Check(it != values.end(), "a variable the HOB never held");
    bool known = false;
    for (const auto &v : it->second) known = known || v == value;
    Check(known, "a value the HOB never gave");
  });
  NvramEngineRelease(s.engine);
  s = SmmInstance{};
  Check(platform.Outstanding() == 0, "engine memory leaked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0x20000) return 0;
  const fuzzing::HobList list(std::span<const uint8_t>(data, size));
  EFI_CONFIGURATION_TABLE table{kEfiHobListGuid, list.Start()};
  EFI_SYSTEM_TABLE st{};
  st.NumberOfTableEntries = 1;
  st.ConfigurationTable = &table;
  AreasFromHob(st);
  PeiVariables(st, list);
  return 0;
}
