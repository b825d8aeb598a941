// The ROM layout as image verification meets it. Byte 0 bit 0 clear: the rest is a "ROML" section
// as a firmware volume holds it, built into the block and read back. Set: the rest is the HOBs of
// a HOB list, where the phase before DXE may have left the block as a GUID HOB; the driver's start
// reads it from there, publishes it as a configuration table and reads it again from the table.
// Both are checked against a reading of the harness's own.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/hob_list.h"
#include "fuzz/host_rig.h"
#include "lib/memory_lib.h"
#include "security/rom_layout.h"
#include "support/support.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

UINT32 U32(std::span<const UINT8> b, size_t at) {
  UINT32 v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
UINT64 U64(std::span<const UINT8> b, size_t at) {
  UINT64 v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// The areas of a block as its records hold them.
std::vector<RomArea> RecordsOf(std::span<const UINT8> block) {
  std::vector<RomArea> out((block.size() - romlayout::kBlockHeaderSize) / romlayout::kBlockRecordSize);
  for (size_t i = 0; i < out.size(); ++i)
    std::memcpy(&out[i], block.data() + romlayout::kBlockHeaderSize + i * romlayout::kBlockRecordSize + romlayout::kRecordEntryOffset, sizeof(RomArea));
  return out;
}

bool SameAreas(const RomArea *areas, UINTN count, const std::vector<RomArea> &expected) {
  if (count != expected.size() || (count != 0) != (areas != nullptr)) return false;
  return count == 0 || std::memcmp(areas, expected.data(), count * sizeof(RomArea)) == 0;
}

void Section(std::span<const UINT8> section) {
  void *block = nullptr;
  UINTN blockSize = 0;
  const EFI_STATUS status = romlayout::BuildRomLayoutBlock(section, &block, &blockSize);
  PoolPtr<void> owned(block);
  if (section.size() < 20 || U32(section, 16) != kRomLayoutSignature) return Check(status == EFI_NOT_FOUND);
  if (section.size() < 32) return Check(status == EFI_VOLUME_CORRUPTED);
  const UINT64 entrySize = U32(section, 24), count = U32(section, 28);
  const bool valid = entrySize >= kRomAreaSize && count <= romlayout::kMaxRomAreas && entrySize * count <= section.size() - 32;
  if (!valid) return Check(status == EFI_VOLUME_CORRUPTED && block == nullptr);
  Check(status == EFI_SUCCESS && blockSize == romlayout::kBlockHeaderSize + romlayout::kBlockRecordSize * count);
  const std::span<const UINT8> b(static_cast<const UINT8 *>(block), blockSize);
  Check(U32(b, 0) == (EFI_HOB_TYPE_GUID_EXTENSION | blockSize << 16) && U32(b, 4) == 0);
  Check(std::memcmp(b.data() + 8, &kRomLayoutHobGuid, sizeof(EFI_GUID)) == 0);
  Check(U32(b, 24) == U32(section, 20) && U32(b, 28) == kRomAreaSize && U64(b, 32) == romlayout::kBlockRecordSize);
  std::vector<RomArea> expected(count);
  for (UINT64 i = 0; i < count; ++i) {
    const size_t record = romlayout::kBlockHeaderSize + i * romlayout::kBlockRecordSize;
    Check(U32(b, record) == record && U32(b, record + 4) == 0);
    std::memcpy(&expected[i], section.data() + 32 + i * entrySize, sizeof(RomArea));
  }
  RomArea *areas = nullptr;
  UINTN n = 0;
  Check(romlayout::CopyRomAreas(b, &areas, &n) == EFI_SUCCESS);
  PoolPtr<RomArea> ownedAreas(areas);
  Check(SameAreas(areas, n, expected));
  UINTN declared = 0;
  Check(romlayout::RomLayoutBlockSize(b, &declared) == EFI_SUCCESS && declared == blockSize);
  // A block cut short is not one.
  Check(romlayout::RomLayoutBlockSize(b.first(blockSize - 1), &declared) == EFI_VOLUME_CORRUPTED);
}

// What the driver should make of the first ROM-layout GUID HOB (the whole HOB is the block).
bool ValidBlock(std::span<const UINT8> hob) {
  return hob.size() >= romlayout::kBlockHeaderSize && U32(hob, 28) >= kRomAreaSize && U64(hob, 32) == romlayout::kBlockRecordSize &&
         (hob.size() - romlayout::kBlockHeaderSize) % romlayout::kBlockRecordSize == 0;
}

void HandOff(std::span<const UINT8> hobs) {
  host::HostPlatform &platform = fuzzing::HostRig("RomLayoutFuzz");
  const fuzzing::HobList list(hobs);
  Check(gBS->InstallConfigurationTable(&kEfiHobListGuid, list.Start()) == EFI_SUCCESS);
  std::span<const UINT8> block;
  bool found = false;
  list.ForEach([&](UINT16 type, std::span<const UINT8> hob) {
    if (type != EFI_HOB_TYPE_GUID_EXTENSION || hob.size() < sizeof(EFI_HOB_GUID_TYPE) ||
        std::memcmp(hob.data() + 8, &kRomLayoutHobGuid, sizeof(EFI_GUID)) != 0)
      return true;
    block = hob;
    found = true;
    return false;
  });
  const bool usable = found && ValidBlock(block);

  RomArea *areas = nullptr;
  UINTN count = 0;
  const EFI_STATUS status = romlayout::LoadRomLayout(platform.Core().CoreImageHandle(), &areas, &count);
  PoolPtr<RomArea> owned(areas);
  auto *table = static_cast<UINT8 *>(support::FindConfigurationTable(gST, &kRomLayoutHobGuid));
  if (!usable) {
    Check(status == EFI_NOT_FOUND && areas == nullptr && count == 0 && table == nullptr);
  } else {
    const std::vector<RomArea> expected = RecordsOf(block);
    Check(status == EFI_SUCCESS && SameAreas(areas, count, expected));
    // Published as it came, and read from there the next time.
    Check(table != nullptr && table != block.data() && std::memcmp(table, block.data(), block.size()) == 0);
    RomArea *again = nullptr;
    UINTN againCount = 0;
    Check(romlayout::LoadRomLayout(nullptr, &again, &againCount) == EFI_SUCCESS);
    PoolPtr<RomArea> ownedAgain(again);
    Check(SameAreas(again, againCount, expected));
    Check(support::FindConfigurationTable(gST, &kRomLayoutHobGuid) == table);
    gBS->InstallConfigurationTable(&kRomLayoutHobGuid, nullptr);
    FreePool(table);
  }
  // The list goes with this input.
  gBS->InstallConfigurationTable(&kEfiHobListGuid, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 0x10000) return 0;
  fuzzing::HostRig("RomLayoutFuzz");
  const std::vector<UINT8> rest(data + 1, data + size);
  if (data[0] & 1)
    HandOff(rest);
  else
    Section(rest);
  return 0;
}
