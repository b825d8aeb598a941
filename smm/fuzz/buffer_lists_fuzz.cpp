// The buffer check's lists as ready-to-lock builds them from what DXE reports: the memory map,
// the memory attributes table, the GCD memory space map and the legacy BIOS's shadow end, all of
// the input's choosing, over a fixed SMRAM range. Input:
//   flags (bit 0 a legacy BIOS, bit 1 its shadow end is reported, bit 2 an attributes table),
//   shadow end (u32), memory-map stride (u8, 40 and up), counts of memory-map, attributes-table
//   and GCD entries (u8 each), the entries (40 bytes per descriptor, 20 per GCD entry: base,
//   length, type), then probes of 16 bytes (buffer, length).
// Every probe's verdict from each of the three checks must be what a model of the rules gives,
// computed on 128-bit intervals; and every list and every pool goes back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/input_reader.h"
#include "smm/smm_core_services.h"
#include "uefi/dxe_services.h"
#include "uefi/memory_attributes_table.h"
#include "uefi/protocol/legacy_bios_platform.h"

namespace {

using u128 = unsigned __int128;

// Both the list handed to the code and the model use this range, 0x60000000 up to but not
// including 0x61000000, so the two sides agree on where SMRAM lies.
constexpr UINT64 kSmramBase = 0x60000000, kSmramSize = 0x01000000;
// One past the last address; it does not fit in UINT64, which is why sums are compared as u128.
constexpr u128 kTop = u128(1) << 64;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Gcd {
  UINT64 base, length;
  UINT32 type;
};

// The service stubs below get no context pointer, so they and the model read the parsed input
// through gIn.
struct Input {
  bool legacy = false, shadowReported = false, attributesTable = false;
  UINT32 shadowEnd = 0;
  UINTN stride = 40;
  std::vector<EFI_MEMORY_DESCRIPTOR> map, attributes;
  std::vector<Gcd> gcd;
  std::vector<std::pair<UINT64, UINT64>> probes;
};

Input gIn;
// Blocks outstanding in each pool. They are never reset: a run that left either one off zero would
// have trapped, so each run starts balanced.
long gPools = 0, gSmmPools = 0;

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
  *buffer = std::malloc(size ? size : 1);
  ++gPools;
  return EFI_SUCCESS;
}
// The count drops even for a null pointer, so a stray free unbalances it as surely as a leak does.
EFI_STATUS EFIAPI FreePool(void *buffer) {
  std::free(buffer);
  --gPools;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
  *buffer = std::malloc(size ? size : 1);
  ++gSmmPools;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SmmFreePool(void *buffer) {
  std::free(buffer);
  --gSmmPools;
  return EFI_SUCCESS;
}

// Keeps the firmware's two-call convention: with 3 entries at stride 48, a first call with size 0
// gets EFI_BUFFER_TOO_SMALL and 144, and a second with that much room gets the map.
EFI_STATUS EFIAPI GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptorSize, UINT32 *version) {
  const UINTN needed = gIn.map.size() * gIn.stride;
  *descriptorSize = gIn.stride;
  *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  *key = 1;
  if (*size < needed || map == nullptr) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *out = reinterpret_cast<UINT8 *>(map);
  // Fills the gap between a 40-byte descriptor and the next stride, so a walk that steps by sizeof
  // instead of descriptorSize reads 0xCC bytes and parts from the model.
  std::memset(out, 0xCC, needed);
  for (size_t i = 0; i < gIn.map.size(); ++i) std::memcpy(out + i * gIn.stride, &gIn.map[i], sizeof(EFI_MEMORY_DESCRIPTOR));
  *size = needed;
  return EFI_SUCCESS;
}

// Entries may overlap; the first that holds the address wins. The model calls this same function,
// so both sides resolve overlaps alike.
EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *d) {
  for (const Gcd &g : gIn.gcd)
    if (base >= g.base && u128(base) < u128(g.base) + g.length) {
      *d = EFI_GCD_MEMORY_SPACE_DESCRIPTOR{g.base, g.length, 0, 0, static_cast<EFI_GCD_MEMORY_TYPE>(g.type), nullptr, nullptr};
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

// The array comes from the counted pool and belongs to the caller, even with no entries; leaving
// it unfreed shows in gPools.
EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map) {
  void *buffer = nullptr;
  AllocatePool(EfiBootServicesData, gIn.gcd.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR), &buffer);
  auto *out = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(buffer);
  for (size_t i = 0; i < gIn.gcd.size(); ++i)
    out[i] = EFI_GCD_MEMORY_SPACE_DESCRIPTOR{gIn.gcd[i].base, gIn.gcd[i].length, 0, 0, static_cast<EFI_GCD_MEMORY_TYPE>(gIn.gcd[i].type), nullptr, nullptr};
  *count = gIn.gcd.size();
  *map = out;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPlatformInfo(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL *, EFI_GET_PLATFORM_INFO_MODE mode, void **, UINTN *, UINTN *location,
                                  UINTN *, UINT16, UINT16) {
  if (mode != EfiGetPlatformEndOpromShadowAddr || !gIn.shadowReported) return EFI_UNSUPPORTED;
  *location = gIn.shadowEnd;
  return EFI_SUCCESS;
}

EFI_LEGACY_BIOS_PLATFORM_PROTOCOL gLegacy{};

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *guid, void *, void **interface) {
  if (*guid != kEfiLegacyBiosPlatformProtocolGuid || !gIn.legacy) return EFI_NOT_FOUND;
  *interface = &gLegacy;
  return EFI_SUCCESS;
}

// ---- The model -------------------------------------------------------------------------------

struct Interval {
  u128 base, size;
};

// Ending exactly at 2^64 is allowed: 0xFFFFFFFFFFFFF000 with length 0x1000 does not wrap, with
// 0x1001 it does.
bool Wraps(UINT64 buffer, UINT64 length) { return u128(buffer) + length > kTop; }
bool Inside(UINT64 buffer, UINT64 length, const Interval &r) { return buffer >= r.base && u128(buffer) + length <= r.base + r.size; }
// A buffer of length 0 overlaps when its address is in the range. From below, it must pass the
// base: 0x5FFFFFFF with length 1 misses SMRAM, with length 2 it hits.
bool Overlaps(UINT64 buffer, UINT64 length, const Interval &r) {
  return buffer >= r.base ? u128(buffer) < r.base + r.size : u128(buffer) + length > r.base;
}

// A range of pages, when it fits the address space.
bool Pages(UINT64 base, UINT64 pages, Interval &out) {
  // Multiplying in 128 bits keeps a huge page count from wrapping to a small size: 2^52 pages make
  // 2^64 bytes and are refused. Zero pages pass as an empty interval.
  const u128 size = u128(pages) * 4096;
  if (size >= kTop || u128(base) + size > kTop) return false;
  out = {base, size};
  return true;
}

struct Model {
  Interval smram{kSmramBase, kSmramSize};
  std::vector<Interval> memory, readOnly, mmio, legacy;
  bool legacyBios = false;

  Model() {
    for (const EFI_MEMORY_DESCRIPTOR &d : gIn.map) {
      const bool shared = d.Type == EfiReservedMemoryType || d.Type == EfiRuntimeServicesCode || d.Type == EfiRuntimeServicesData ||
                          d.Type == EfiACPIMemoryNVS;
      if (!shared) continue;
      // Reserved memory counts only if the GCD entry holding its first address is system,
      // persistent or more reliable memory; with no entry, or another type, it is left out.
      if (d.Type == EfiReservedMemoryType) {
        EFI_GCD_MEMORY_SPACE_DESCRIPTOR g{};
        if (EFI_ERROR(GetMemorySpaceDescriptor(d.PhysicalStart, &g)) ||
            (g.GcdMemoryType != EfiGcdMemoryTypeSystemMemory && g.GcdMemoryType != EfiGcdMemoryTypePersistent &&
             g.GcdMemoryType != EfiGcdMemoryTypeMoreReliable))
          continue;
      }
      Interval r;
      // A range that does not fit is dropped whole, not clipped.
      if (Pages(d.PhysicalStart, d.NumberOfPages, r)) memory.push_back(r);
    }
    if (gIn.attributesTable)
      for (const EFI_MEMORY_DESCRIPTOR &d : gIn.attributes) {
        Interval r;
        if ((d.Type == EfiRuntimeServicesCode || d.Type == EfiRuntimeServicesData) && (d.Attribute & EFI_MEMORY_RO) && Pages(d.PhysicalStart, d.NumberOfPages, r))
          readOnly.push_back(r);
      }
    for (const Gcd &g : gIn.gcd)
      if (g.type == EfiGcdMemoryTypeMemoryMappedIo && u128(g.base) + g.length <= kTop) mmio.push_back({g.base, g.length});
    legacyBios = gIn.legacy;
    legacy = {{0x400, 0x9FC00}, {0xE0000, 0x20000}};
    // A shadow end of 0xE7FFF leaves {0xE8000, 0x18000}; 0xFFFFF leaves an empty range at
    // 0x100000. Values outside 0xE0001 to 0xFFFFF keep the full default range.
    if (gIn.legacy && gIn.shadowReported && gIn.shadowEnd >= 0xE0001 && gIn.shadowEnd <= 0xFFFFF) legacy[1] = {gIn.shadowEnd + u128(1), 0xFFFFF - u128(gIn.shadowEnd)};
  }

  // One range must pass the test by itself, so a buffer spanning two adjacent ranges is inside
  // neither.
  static bool Any(UINT64 b, UINT64 l, const std::vector<Interval> &list, bool (*test)(UINT64, UINT64, const Interval &)) {
    for (const Interval &r : list)
      if (test(b, l, r)) return true;
    return false;
  }

  // The order decides the verdict: a bad address is EFI_INVALID_PARAMETER before any list is
  // looked at, and touching one read-only byte denies a buffer that a memory range fully contains.
  EFI_STATUS Memory(UINT64 b, UINT64 l) const {
    if (b == 0 || Wraps(b, l)) return EFI_INVALID_PARAMETER;
    if (Overlaps(b, l, smram)) return EFI_ACCESS_DENIED;
    if (Any(b, l, readOnly, Overlaps)) return EFI_ACCESS_DENIED;
    if (Any(b, l, memory, Inside)) return EFI_SUCCESS;
    if (legacyBios) return Any(b, l, legacy, Inside) ? EFI_SUCCESS : EFI_ACCESS_DENIED;
    return EFI_ACCESS_DENIED;
  }
  // Neither the read-only nor the legacy ranges matter here.
  EFI_STATUS Mmio(UINT64 b, UINT64 l) const {
    if (b == 0 || Wraps(b, l)) return EFI_INVALID_PARAMETER;
    if (Overlaps(b, l, smram)) return EFI_ACCESS_DENIED;
    return Any(b, l, mmio, Inside) ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  }
  // The buffer must lie wholly inside; one that straddles either edge of SMRAM is denied. Length 0
  // at 0x61000000, the very end, still passes.
  EFI_STATUS Smram(UINT64 b, UINT64 l) const {
    if (b == 0 || Wraps(b, l)) return EFI_INVALID_PARAMETER;
    return Inside(b, l, smram) ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  }
};

// Clearing the list after the free leaves no dangling pointer in the state, and skipping null
// keeps gSmmPools right for a list that was never allocated.
void FreeList(smm::RangeList &list) {
  if (list.ranges != nullptr) SmmFreePool(list.ranges);
  list = {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0x8000) return 0;
  fuzzing::InputReader in(data, size);
  gIn = Input{};
  const UINT8 flags = in.Take<UINT8>();
  gIn.legacy = flags & 1;
  gIn.shadowReported = flags & 2;
  gIn.attributesTable = flags & 4;
  gIn.shadowEnd = in.Take<UINT32>();
  // Gives strides from 40 to 103, including ones that leave descriptors unaligned.
  gIn.stride = 40 + (in.Take<UINT8>() & 0x3F);
  const UINT8 mapCount = in.Take<UINT8>(), attributeCount = in.Take<UINT8>(), gcdCount = in.Take<UINT8>();
  for (UINT8 i = 0; i < mapCount; ++i) gIn.map.push_back(in.Take<EFI_MEMORY_DESCRIPTOR>());
  for (UINT8 i = 0; i < attributeCount; ++i) gIn.attributes.push_back(in.Take<EFI_MEMORY_DESCRIPTOR>());
  for (UINT8 i = 0; i < gcdCount; ++i) {
    const UINT64 base = in.Take<UINT64>(), length = in.Take<UINT64>();
    gIn.gcd.push_back({base, length, in.Take<UINT32>() % EfiGcdMemoryTypeMaximum});
  }
  while (in.Left() > 0) {
    // Read in its own statement, because two reads among one call's arguments could run in either
    // order.
    const UINT64 b = in.Take<UINT64>();
    gIn.probes.emplace_back(b, in.Take<UINT64>());
  }

  // The attributes table as DXE publishes it: its header, then its descriptors.
  std::vector<UINT8> table(sizeof(EFI_MEMORY_ATTRIBUTES_TABLE) + gIn.attributes.size() * sizeof(EFI_MEMORY_DESCRIPTOR));
  const EFI_MEMORY_ATTRIBUTES_TABLE header{1, UINT32(gIn.attributes.size()), sizeof(EFI_MEMORY_DESCRIPTOR), 0};
  std::memcpy(table.data(), &header, sizeof header);
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!gIn.attributes.empty()) std::memcpy(table.data() + sizeof header, gIn.attributes.data(), gIn.attributes.size() * sizeof(EFI_MEMORY_DESCRIPTOR));
  DXE_SERVICES ds{};
  ds.GetMemorySpaceDescriptor = GetMemorySpaceDescriptor;
  ds.GetMemorySpaceMap = GetMemorySpaceMap;
  std::vector<EFI_CONFIGURATION_TABLE> tables = {{kEfiDxeServicesTableGuid, &ds}};
  if (gIn.attributesTable) tables.push_back({kEfiMemoryAttributesTableGuid, table.data()});
  EFI_SYSTEM_TABLE st{};
  st.NumberOfTableEntries = tables.size();
  st.ConfigurationTable = tables.data();
  EFI_BOOT_SERVICES bs{};
  bs.GetMemoryMap = GetMemoryMap;
  bs.AllocatePool = AllocatePool;
  bs.FreePool = FreePool;
  bs.LocateProtocol = LocateProtocol;
  gLegacy.GetPlatformInfo = GetPlatformInfo;
  EFI_SMM_SYSTEM_TABLE2 smst{};
  smst.SmmAllocatePool = SmmAllocatePool;
  smst.SmmFreePool = SmmFreePool;

  smm::SmmCoreServices &state = smm::State();
  state = smm::SmmCoreServices{};
  state.systemTable = &st;
  state.bootServices = &bs;
  state.smst = &smst;
  void *smram = nullptr;
  // Taken from the counted pool, so FreeList can return it like the lists the code builds.
  SmmAllocatePool(EfiRuntimeServicesData, sizeof(smm::SmmRange), &smram);
  *static_cast<smm::SmmRange *>(smram) = {kSmramBase, kSmramSize};
  state.check.smram = {static_cast<smm::SmmRange *>(smram), 1};

  // Must succeed whatever the input describes, malformed ranges included.
  Check(smm::BuildBufferCheckLists(nullptr, nullptr, nullptr) == EFI_SUCCESS);
  Check(state.check.locked && gPools == 0);
  const Model model;
  // These added probes sit on edges random input seldom hits: the byte just below SMRAM, each
  // memory range at its exact size, and the last byte of each MMIO range.
  gIn.probes.push_back({kSmramBase - 1, 1});
  for (const Interval &r : model.memory) gIn.probes.push_back({UINT64(r.base), UINT64(r.size)});
  for (const Interval &r : model.mmio) gIn.probes.push_back({UINT64(r.base + r.size - 1), 1});
  for (const auto &[b, l] : gIn.probes) {
    // The exact status is compared, so a refusal for the wrong reason traps too.
    Check(smm::CheckMemoryBuffer(b, l) == model.Memory(b, l));
    Check(smm::CheckMmioBuffer(b, l) == model.Mmio(b, l));
    Check(smm::CheckSmramBuffer(b, l) == model.Smram(b, l));
  }
  for (smm::RangeList *list : {&state.check.smram, &state.check.memoryMap, &state.check.readOnly, &state.check.mmio}) FreeList(*list);
  Check(gSmmPools == 0);
  // The state still points at this function's local tables, so it is cleared before they go out of
  // scope.
  state = smm::SmmCoreServices{};
  return 0;
}
