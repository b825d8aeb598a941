// The ROM-layout block: built from a "ROML" section within its bounds, and found where a driver
// looks for it (the configuration table, the hand-off block, the firmware volumes).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "host/fv/firmware_volume.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "security/rom_layout.h"
#include "security/tests/fixture.h"
#include "support/support.h"
#include "uefi/hob.h"
#include "uefi/protocol/loaded_image.h"

namespace security::testing {
namespace {

// Builds ROM-layout blocks from made-up sections and checks the bytes written as well as the areas
// read back from them. The areas in kAreas feed most sections and are also what ExpectAreas
// compares against, so editing an entry changes input and expectation together. The loading tests
// put a layout in the configuration table, a HOB or a firmware volume, then check what
// LoadRomLayout returns and whether a table is published afterwards. Volumes must stay alive while
// they are searched, so the fixture owns them until TearDown.
const host::RomLayoutEntry kAreas[] = {
    {{0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}}, 0xFF000000, 0x800000, kRomAreaTrustedVolumes},
    {{0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}}, 0xFF800000, 0x100000, 0x1},
};

// Copies the value out because a field's address need not be aligned for T. Nothing checks the
// offset, so the size of the block has to be asserted first.
template <typename T>
T At(const UINT8 *p, size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

struct Block {
  PoolPtr<void> bytes;
  UINTN size = 0;
  EFI_STATUS status = EFI_SUCCESS;
};

class RomLayoutTest : public ImageAuthTest {
 protected:
  // Hands the status back instead of asserting on it, so the same helper serves sections that must
  // be refused.
  Block Build(const Bytes &section) {
    Block b;
    b.status = romlayout::BuildRomLayoutBlock(section, b.bytes.Out(), &b.size);
    return b;
  }
  // The fatal count check leaves only this helper, not the calling test. It has to come first: a
  // larger count would index past the two entries of kAreas.
  void ExpectAreas(const RomArea *areas, UINTN count, const std::string &what) {
    ASSERT_EQ(count, 2u) << what;
    for (UINTN i = 0; i < count; ++i) {
      EXPECT_TRUE(areas[i].name == kAreas[i].volume) << what;
      EXPECT_EQ(areas[i].base, kAreas[i].base) << what;
      EXPECT_EQ(areas[i].size, kAreas[i].size) << what;
      EXPECT_EQ(areas[i].attributes, kAreas[i].attributes) << what;
    }
  }
  // The volume holding the layout, on a handle of its own.
  EFI_HANDLE AddLayoutVolume(const Bytes &section, const Bytes &path) {
    // Held by pointer so that growth of volumes_ never moves an object that has already been
    // installed.
    auto volume = std::make_unique<host::FirmwareVolume>();
    host::FirmwareFile file;
    file.sections.push_back({EFI_SECTION_FREEFORM_SUBTYPE_GUID, section});
    volume->AddFile(kRomLayoutFileGuid, std::move(file));
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(volume->Install(gBS, &handle, path), EFI_SUCCESS);
    volumes_.push_back(std::move(volume));
    return handle;
  }
  void TearDown() override {
    // The volumes are destroyed before the base class tears down the environment they were
    // installed in.
    volumes_.clear();
    ImageAuthTest::TearDown();
  }
  std::vector<std::unique_ptr<host::FirmwareVolume>> volumes_;
};

TEST_F(RomLayoutTest, TheBlockIsAGuidHobWithOneRecordPerArea) {
  const Block b = Build(host::RomLayoutSection(kAreas, 0x00020003));
  ASSERT_EQ(b.status, EFI_SUCCESS);
  const auto *p = static_cast<const UINT8 *>(b.bytes.Get());
  // A 24-byte GUID HOB header and 16 bytes of layout header make 40; two records of 48 bytes bring
  // the block to 136.
  ASSERT_EQ(b.size, 40u + 48 * 2);
  EXPECT_EQ(At<UINT16>(p, 0), EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(At<UINT16>(p, 2), 40 + 48 * 2);
  EXPECT_EQ(At<UINT32>(p, 4), 0u);
  EXPECT_TRUE(GuidEqual(p + 8, kRomLayoutHobGuid));
  EXPECT_EQ(At<UINT32>(p, 24), 0x00020003u) << "the version word is carried";
  EXPECT_EQ(At<UINT32>(p, 28), 40u);
  EXPECT_EQ(At<UINT64>(p, 32), 48u);
  for (UINT32 i = 0; i < 2; ++i) {
    // Records start at 40 and 88. The base follows 8 bytes of record header and the 16-byte GUID,
    // so it is read at 64 and 112.
    const UINT32 record = 40 + 48 * i;
    EXPECT_EQ(At<UINT32>(p, record), record) << "each record names its own offset";
    EXPECT_EQ(At<UINT32>(p, record + 4), 0u);
    EXPECT_EQ(At<UINT64>(p, record + 8 + 16), kAreas[i].base);
  }
  RomArea *areas = nullptr;
  UINTN count = 0;
  ASSERT_EQ(romlayout::CopyRomAreas({p, b.size}, &areas, &count), EFI_SUCCESS);
  // The copied array belongs to the caller and comes from pool; the wrapper frees it even when a
  // later assertion ends the test.
  PoolPtr<RomArea> owned(areas);
  ExpectAreas(areas, count, "copied back");
}

TEST_F(RomLayoutTest, TheSectionIsReadWithinItsBounds) {
  // Here entries lie 56 bytes apart. The second area only comes out right if the reader steps by
  // the section's own entry size instead of 40.
  Bytes longEntries = host::RomLayoutSection(kAreas, 1, 56);
  const Block wide = Build(longEntries);
  ASSERT_EQ(wide.status, EFI_SUCCESS) << "entries longer than 40 bytes";
  EXPECT_EQ(wide.size, 40u + 48 * 2) << "only 40 bytes of each are recorded";
  RomArea *areas = nullptr;
  UINTN count = 0;
  ASSERT_EQ(romlayout::CopyRomAreas({static_cast<const UINT8 *>(wide.bytes.Get()), wide.size}, &areas, &count), EFI_SUCCESS);
  PoolPtr<RomArea> owned(areas);
  ExpectAreas(areas, count, "entries of 56 bytes");

  struct Case {
    const char *what;
    Bytes section;
    EFI_STATUS status;
  };
  const Bytes whole = host::RomLayoutSection(kAreas);
  Bytes badSignature = whole;
  badSignature[16] = 'X';
  Bytes countPastSection = host::RomLayoutSection(kAreas);
  // The entry count is at offset 28, low byte first: it now claims three entries where two follow.
  countPastSection[28] = 3;
  Bytes hugeCount = host::RomLayoutSection({});
  const UINT32 many = 1365;  // 40 + 48 x 1365 does not fit a 16-bit length
  std::memcpy(&hugeCount[28], &many, 4);
  // The section really holds all 1365 entries, so the bounds check passes and only the length
  // limit can refuse it: 40 + 65520 = 65560, above 65535.
  hugeCount.resize(hugeCount.size() + 40 * many, 0);
  Bytes fitting = host::RomLayoutSection({});
  // One entry fewer gives 40 + 48 x 1364 = 65512, which still fits.
  const UINT32 most = 1364;
  std::memcpy(&fitting[28], &most, 4);
  fitting.resize(fitting.size() + 40 * most, 0);
  Bytes overflow = host::RomLayoutSection(kAreas);
  const UINT32 wrapping = 0x80000000;  // 2 x this wraps to 0 in 32 bits
  // Offset 24 holds the entry size. The count stays 2, so a product taken in 32 bits would be 0
  // and seem to fit the section.
  std::memcpy(&overflow[24], &wrapping, 4);
  // Without a readable signature at offset 16 the answer is EFI_NOT_FOUND; with one, a bad header
  // or entry list is EFI_VOLUME_CORRUPTED. An empty list is valid.
  const Case kCases[] = {
      {"no ROML signature", badSignature, EFI_NOT_FOUND},
      {"a section cut before the signature", Bytes(whole.begin(), whole.begin() + 16), EFI_NOT_FOUND},
      {"a section cut after the signature", Bytes(whole.begin(), whole.begin() + 20), EFI_VOLUME_CORRUPTED},
      {"entries shorter than 40 bytes", host::RomLayoutSection(kAreas, 1, 36), EFI_VOLUME_CORRUPTED},
      {"more entries than the section holds", countPastSection, EFI_VOLUME_CORRUPTED},
      {"a count the HOB length cannot hold", hugeCount, EFI_VOLUME_CORRUPTED},
      {"the largest count it can hold", fitting, EFI_SUCCESS},
      {"an entry size whose product wraps", overflow, EFI_VOLUME_CORRUPTED},
      {"no entries", host::RomLayoutSection({}), EFI_SUCCESS},
  };
  for (const auto &c : kCases) EXPECT_EQ(Build(c.section).status, c.status) << c.what;
}

TEST_F(RomLayoutTest, APublishedTableIsUsedAsItIs) {
  const Block b = Build(host::RomLayoutSection(kAreas));
  // The table needs its own copy because b frees its buffer when the test ends. Its address is
  // compared at the end to show that it was not replaced.
  void *table = AllocateRuntimeCopyPool(b.size, b.bytes.Get());
  ASSERT_EQ(gBS->InstallConfigurationTable(&kRomLayoutHobGuid, table), EFI_SUCCESS);
  RomArea *areas = nullptr;
  UINTN count = 0;
  ASSERT_EQ(romlayout::LoadRomLayout(nullptr, &areas, &count), EFI_SUCCESS);
  PoolPtr<RomArea> owned(areas);
  ExpectAreas(areas, count, "from the table");
  EXPECT_EQ(support::FindConfigurationTable(gST, &kRomLayoutHobGuid), table) << "not published again";
}

TEST_F(RomLayoutTest, AHandOffBlockIsPublishedAsTheTable) {
  const Block b = Build(host::RomLayoutSection(kAreas));
  const auto *p = static_cast<const UINT8 *>(b.bytes.Get());
  // AddGuid receives the GUID separately, so only the 112 bytes after the 24-byte HOB header are
  // passed as data.
  ASSERT_EQ(Platform().Hobs().AddGuid(kRomLayoutHobGuid, {p + 24, b.size - 24}), EFI_SUCCESS);
  RomArea *areas = nullptr;
  UINTN count = 0;
  ASSERT_EQ(romlayout::LoadRomLayout(nullptr, &areas, &count), EFI_SUCCESS);
  PoolPtr<RomArea> owned(areas);
  ExpectAreas(areas, count, "from the HOB");
  const auto *table = static_cast<const UINT8 *>(support::FindConfigurationTable(gST, &kRomLayoutHobGuid));
  ASSERT_NE(table, nullptr);
  // The published table starts with the HOB header again, so it is compared from byte 0 and not
  // from the data.
  EXPECT_EQ(Bytes(table, table + b.size), Bytes(p, p + b.size));
  EFI_MEMORY_TYPE type = EfiMaxMemoryType;
  EXPECT_TRUE(Platform().Memory().TypeOf(reinterpret_cast<UINT64>(table), b.size, &type));
  EXPECT_EQ(type, EfiRuntimeServicesData) << "the table outlives boot services";
}

TEST_F(RomLayoutTest, TheDriversOwnVolumeIsReadFirst) {
  // The decoy is installed first and holds a single area, so picking it would fail the count of
  // two in ExpectAreas.
  const host::RomLayoutEntry other[] = {{{0x99, 0, 0, {0}}, 0, 0, 0}};
  AddLayoutVolume(host::RomLayoutSection(other), PathOf({FvNode({0xA1, 0, 0, {0}})}));
  const EFI_HANDLE own = AddLayoutVolume(host::RomLayoutSection(kAreas), PathOf({FvNode({0xA2, 0, 0, {0}})}));
  // Static because the handle database keeps a pointer to the interface after this function
  // returns.
  static EFI_LOADED_IMAGE_PROTOCOL loaded{};
  loaded.DeviceHandle = own;
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&image, &kEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, &loaded), EFI_SUCCESS);
  RomArea *areas = nullptr;
  UINTN count = 0;
  ASSERT_EQ(romlayout::LoadRomLayout(image, &areas, &count), EFI_SUCCESS);
  PoolPtr<RomArea> owned(areas);
  ExpectAreas(areas, count, "the driver's volume");
  EXPECT_NE(support::FindConfigurationTable(gST, &kRomLayoutHobGuid), nullptr);
}

TEST_F(RomLayoutTest, VolumesAreSearchedForATableWithTheSignature) {
  Bytes broken = host::RomLayoutSection(kAreas);
  // Only the case of one letter differs, so the signature has to match exactly.
  broken[16] = 'r';
  AddLayoutVolume(broken, PathOf({FvNode({0xB1, 0, 0, {0}})}));
  RomArea *areas = nullptr;
  UINTN count = 0;
  EXPECT_EQ(romlayout::LoadRomLayout(nullptr, &areas, &count), EFI_NOT_FOUND);
  EXPECT_EQ(areas, nullptr);
  EXPECT_EQ(support::FindConfigurationTable(gST, &kRomLayoutHobGuid), nullptr);
  AddLayoutVolume(host::RomLayoutSection(kAreas), PathOf({FvNode({0xB2, 0, 0, {0}})}));
  // The earlier failure must not be remembered: the same call succeeds once a good volume is
  // there.
  ASSERT_EQ(romlayout::LoadRomLayout(nullptr, &areas, &count), EFI_SUCCESS);
  PoolPtr<RomArea> owned(areas);
  ExpectAreas(areas, count, "the second volume");
}

TEST_F(RomLayoutTest, AMalformedLayoutIsNoLayout) {
  // Entries of 20 bytes are below the 40-byte minimum. The loader reports such a layout as not
  // found instead of passing on a corruption status.
  AddLayoutVolume(host::RomLayoutSection(kAreas, 1, 20), PathOf({FvNode({0xC1, 0, 0, {0}})}));
  RomArea *areas = nullptr;
  UINTN count = 0;
  EXPECT_EQ(romlayout::LoadRomLayout(nullptr, &areas, &count), EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(support::FindConfigurationTable(gST, &kRomLayoutHobGuid), nullptr);
}

}  // namespace
}  // namespace security::testing
