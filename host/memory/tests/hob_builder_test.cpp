/*
 * Builds HOB lists in a small arena and checks their bytes the way a consumer would meet them. A
 * test constructs a HobBuilder over the fixture's PhysicalMemory, adds HOBs and passes the span
 * from List to Walk, which splits it into entries that As copies into typed structures. Refusals
 * are checked through status codes, followed by another walk where the list must have stayed
 * intact. Publishing is checked with a stub boot services table that records what it is given.
 */
#include "host/memory/hob_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <vector>

#include "host/memory/address_map.h"

namespace host {
namespace {

constexpr EFI_GUID kBoardData = {0x1C6D2B8E, 0x4F0A, 0x4D3B, {0x9E, 0x21, 0x5A, 0x77, 0x10, 0xC3, 0x8B, 0x02}};
constexpr EFI_GUID kOwner = {0x8D1F0C3A, 0x2B44, 0x4E6F, {0xA0, 0x19, 0x3C, 0x5E, 0x71, 0x2D, 0x9F, 0x40}};

// The span borrows the list's bytes and copies nothing, so the builder must stay alive while an
// entry is read.
struct WalkedHob {
  UINT16 type;
  UINT16 length;
  std::span<const UINT8> bytes;  // the whole HOB, header included
};

// Walks a list the way a consumer must: every length checked against what is left, stopping at
// the end HOB. Reads only through the span.
bool Walk(std::span<const UINT8> list, std::vector<WalkedHob> *out) {
  // Each step adds a length already checked against the rest, so this offset stays within the list
  // and the unsigned subtractions below cannot wrap.
  size_t at = 0;
  for (;;) {
    if (list.size() - at < sizeof(EFI_HOB_GENERIC_HEADER)) return false;
    EFI_HOB_GENERIC_HEADER h;
    std::memcpy(&h, list.data() + at, sizeof h);
    // A zero length would leave the offset in place and loop forever, so anything shorter than the
    // header fails. The multiple of 8 keeps the next header aligned.
    if (h.HobLength < sizeof h || h.HobLength > list.size() - at || h.HobLength % 8 != 0) return false;
    // Recorded before the end check, so the end HOB counts too: PHIT, one HOB and the end give
    // three entries.
    out->push_back({h.HobType, h.HobLength, list.subspan(at, h.HobLength)});
    if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return true;
    at += h.HobLength;
  }
}

// Copies the smaller of the two sizes: a HOB shorter than T fails the expectation without being
// read past its end, and the rest of the value stays zero.
template <typename T>
T As(const WalkedHob &hob) {
  T value{};
  EXPECT_GE(hob.bytes.size(), sizeof value);
  std::memcpy(&value, hob.bytes.data(), std::min(sizeof value, hob.bytes.size()));
  return value;
}

class HobBuilderTest : public ::testing::Test {
 protected:
  std::span<const UINT8> List(const HobBuilder &b) { return {static_cast<const UINT8 *>(b.List()), b.Length()}; }
  PhysicalMemory mem{kArenaBase, 16ull << 20, "hob-arena"};
};

TEST_F(HobBuilderTest, ListWalksFromPhitToEnd) {
  HobBuilder b(mem, BOOT_ON_S5_RESUME);
  ASSERT_EQ(b.Status(), EFI_SUCCESS);
  // With the 24-byte GUID header, 13 bytes make 37, which rounds up to 40 and leaves three padding
  // bytes to check.
  const UINT8 data[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  void *inList = nullptr;
  ASSERT_EQ(b.AddGuid(kBoardData, data, &inList), EFI_SUCCESS);
  ASSERT_EQ(b.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_TESTED, kArenaBase, 16ull << 20, kOwner), EFI_SUCCESS);
  ASSERT_EQ(b.AddMemoryAllocation(kArenaBase + 0x1000, 0x3000, EfiBootServicesCode, kOwner), EFI_SUCCESS);
  ASSERT_EQ(b.AddFirmwareVolume(kFlashBase, kFlashSize), EFI_SUCCESS);
  ASSERT_EQ(b.AddCapsule(kArenaBase + 0x80000, 0x2345), EFI_SUCCESS);
  ASSERT_EQ(b.AddCpu(48, 16), EFI_SUCCESS);
  ASSERT_EQ(b.AddGuid(kBoardData, {}), EFI_SUCCESS);

  // TypeOf succeeds only when one allocation holds the whole range, so this also shows that the
  // list does not run out of its memory.
  EFI_MEMORY_TYPE type;
  ASSERT_TRUE(mem.TypeOf(reinterpret_cast<UINT64>(b.List()), b.Length(), &type));
  EXPECT_EQ(type, EfiBootServicesData);
  EXPECT_EQ(reinterpret_cast<UINT64>(b.List()) % 8, 0u);

  std::vector<WalkedHob> hobs;
  ASSERT_TRUE(Walk(List(b), &hobs));
  // Lengths include header and padding, so they fix the offsets as well: the eight HOBs before the
  // end take 280 bytes and the list 288.
  const std::vector<std::pair<UINT16, UINT16>> expected = {
      {EFI_HOB_TYPE_HANDOFF, 56},          {EFI_HOB_TYPE_GUID_EXTENSION, 40}, {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48},
      {EFI_HOB_TYPE_MEMORY_ALLOCATION, 48}, {EFI_HOB_TYPE_FV, 24},             {EFI_HOB_TYPE_UEFI_CAPSULE, 24},
      {EFI_HOB_TYPE_CPU, 16},              {EFI_HOB_TYPE_GUID_EXTENSION, 24}, {EFI_HOB_TYPE_END_OF_HOB_LIST, 8}};
  ASSERT_EQ(hobs.size(), expected.size());
  for (size_t i = 0; i < hobs.size(); ++i) {
    EXPECT_EQ(hobs[i].type, expected[i].first) << "HOB " << i;
    EXPECT_EQ(hobs[i].length, expected[i].second) << "HOB " << i;
  }

  const auto phit = As<EFI_HOB_HANDOFF_INFO_TABLE>(hobs[0]);
  EXPECT_EQ(phit.Version, EFI_HOB_HANDOFF_TABLE_VERSION);
  EXPECT_EQ(phit.BootMode, BOOT_ON_S5_RESUME);
  EXPECT_EQ(phit.EfiMemoryBottom, kArenaBase);
  EXPECT_EQ(phit.EfiMemoryTop, kArenaBase + (16ull << 20));
  // The PHIT points at the end HOB itself, not past it. Free memory starts 8 bytes later, behind
  // that HOB.
  EXPECT_EQ(phit.EfiEndOfHobList, reinterpret_cast<UINT64>(hobs.back().bytes.data()));
  EXPECT_EQ(phit.EfiFreeMemoryBottom, phit.EfiEndOfHobList + 8);
  EXPECT_GE(phit.EfiFreeMemoryTop, phit.EfiFreeMemoryBottom);

  const auto guid = As<EFI_HOB_GUID_TYPE>(hobs[1]);
  EXPECT_EQ(guid.Name, kBoardData);
  EXPECT_EQ(std::memcmp(hobs[1].bytes.data() + 24, data, sizeof data), 0);
  // The returned pointer leads to the copy inside the list, not to the caller's array.
  EXPECT_EQ(inList, hobs[1].bytes.data() + 24);
  for (size_t i = 24 + sizeof data; i < 40; ++i) EXPECT_EQ(hobs[1].bytes[i], 0) << "padding byte " << i;

  const auto resource = As<EFI_HOB_RESOURCE_DESCRIPTOR>(hobs[2]);
  EXPECT_EQ(resource.Owner, kOwner);
  EXPECT_EQ(resource.ResourceType, EFI_RESOURCE_SYSTEM_MEMORY);
  EXPECT_EQ(resource.ResourceAttribute, EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_TESTED);
  EXPECT_EQ(resource.PhysicalStart, kArenaBase);
  EXPECT_EQ(resource.ResourceLength, 16ull << 20);

  const auto alloc = As<EFI_HOB_MEMORY_ALLOCATION>(hobs[3]);
  EXPECT_EQ(alloc.AllocDescriptor.Name, kOwner);
  EXPECT_EQ(alloc.AllocDescriptor.MemoryBaseAddress, kArenaBase + 0x1000);
  EXPECT_EQ(alloc.AllocDescriptor.MemoryLength, 0x3000u);
  EXPECT_EQ(alloc.AllocDescriptor.MemoryType, EfiBootServicesCode);

  const auto fv = As<EFI_HOB_FIRMWARE_VOLUME>(hobs[4]);
  EXPECT_EQ(fv.BaseAddress, kFlashBase);
  EXPECT_EQ(fv.Length, kFlashSize);
  const auto capsule = As<EFI_HOB_UEFI_CAPSULE>(hobs[5]);
  EXPECT_EQ(capsule.BaseAddress, kArenaBase + 0x80000);
  EXPECT_EQ(capsule.Length, 0x2345u);
  const auto cpu = As<EFI_HOB_CPU>(hobs[6]);
  EXPECT_EQ(cpu.SizeOfMemorySpace, 48);
  EXPECT_EQ(cpu.SizeOfIoSpace, 16);

  // The earlier phit is a copy and would not show this change, so the list is read again.
  b.SetBootMode(BOOT_IN_RECOVERY_MODE);
  EXPECT_EQ(static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(b.List())->BootMode, BOOT_IN_RECOVERY_MODE);
}

TEST_F(HobBuilderTest, GuidDataLengthsRoundToEightBytes) {
  HobBuilder b(mem, BOOT_WITH_FULL_CONFIGURATION);
  // Nine bytes plus 24 make 33, rounded to 40. The last case gives 0xFFF8, the largest multiple of
  // 8 that a 16-bit length can hold.
  const std::vector<std::pair<size_t, UINT16>> cases = {{0, 24}, {1, 32}, {7, 32}, {8, 32}, {9, 40}, {0xFFF8 - 24, 0xFFF8}};
  for (const auto &[size, length] : cases) {
    std::vector<UINT8> data(size, 0xEE);
    HobBuilder one(mem, BOOT_WITH_FULL_CONFIGURATION, 0x20000);
    ASSERT_EQ(one.AddGuid(kBoardData, data), EFI_SUCCESS) << size;
    std::vector<WalkedHob> hobs;
    ASSERT_TRUE(Walk(List(one), &hobs)) << size;
    ASSERT_EQ(hobs.size(), 3u);
    EXPECT_EQ(hobs[1].length, length) << "data of " << size << " bytes";
  }
  // One byte more makes 0xFFF9, which rounds to 0x10000 and would be stored as zero in 16 bits.
  std::vector<UINT8> tooBig(0xFFF8 - 24 + 1);
  EXPECT_EQ(b.AddGuid(kBoardData, tooBig), EFI_BAD_BUFFER_SIZE) << "a HOB length is 16 bits";
}

TEST_F(HobBuilderTest, FullListRefusesAndStaysWellFormed) {
  // The end HOB counts against the capacity: 56 for the PHIT, 24 for the volume and 8 for the end.
  HobBuilder b(mem, BOOT_WITH_FULL_CONFIGURATION, 56 + 24 + 8);
  ASSERT_EQ(b.Status(), EFI_SUCCESS);
  ASSERT_EQ(b.AddFirmwareVolume(kFlashBase, 0x1000), EFI_SUCCESS) << "exactly fills the capacity";
  EXPECT_EQ(b.AddCpu(36, 16), EFI_OUT_OF_RESOURCES);
  std::vector<WalkedHob> hobs;
  ASSERT_TRUE(Walk(List(b), &hobs));
  EXPECT_EQ(hobs.size(), 3u);

  // PHIT and end HOB need 64 bytes, so construction fails. The builder keeps that status and
  // returns it from later adds.
  HobBuilder tiny(mem, BOOT_WITH_FULL_CONFIGURATION, 16);
  EXPECT_EQ(tiny.Status(), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(tiny.AddCpu(36, 16), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(tiny.List(), nullptr);

  // With no successes to wait for, the very next allocation fails, which is the constructor's own.
  mem.InjectAllocationFailure(0);
  HobBuilder starved(mem, BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(starved.Status(), EFI_OUT_OF_RESOURCES);
}

TEST_F(HobBuilderTest, RawHobsKeepTheirLies) {
  HobBuilder b(mem, BOOT_WITH_FULL_CONFIGURATION);
  const UINT8 body[5] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  ASSERT_EQ(b.AddRaw(EFI_HOB_TYPE_GUID_EXTENSION, 0x4000, body), EFI_SUCCESS);
  EFI_HOB_GENERIC_HEADER h;
  // The raw HOB is the first one after the 56-byte PHIT.
  std::memcpy(&h, static_cast<const UINT8 *>(b.List()) + 56, sizeof h);
  EXPECT_EQ(h.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(h.HobLength, 0x4000) << "the lying length is what a consumer must survive";
  std::vector<WalkedHob> hobs;
  EXPECT_FALSE(Walk(List(b), &hobs)) << "a bounded walk refuses it";
}

TEST_F(HobBuilderTest, PublishesTheHobListTable) {
  // These are static because a lambda converts to a plain function pointer only if it captures
  // nothing.
  static const EFI_GUID *seenGuid;
  static void *seenTable;
  EFI_BOOT_SERVICES bs{};
  bs.InstallConfigurationTable = [](const EFI_GUID *guid, void *table) -> EFI_STATUS {
    seenGuid = guid;
    seenTable = table;
    return EFI_SUCCESS;
  };
  HobBuilder b(mem, BOOT_WITH_FULL_CONFIGURATION);
  ASSERT_EQ(b.Publish(&bs), EFI_SUCCESS);
  ASSERT_NE(seenGuid, nullptr);
  EXPECT_EQ(*seenGuid, kEfiHobListGuid);
  EXPECT_EQ(seenTable, b.List());
}

}  // namespace
}  // namespace host
