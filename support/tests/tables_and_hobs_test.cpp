// Configuration-table lookup and the GUID-HOB walk over crafted HOB lists.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/uefi_lib.h"
#include "host/memory/hob_builder.h"
#include "host/platform.h"
#include "support/support.h"
#include "support/tests/fixture.h"

namespace support {
namespace {

constexpr EFI_GUID kWanted = {0x3C1F0A52, 0x6B2E, 0x4D7A, {0x91, 0x05, 0x2E, 0x6C, 0x4F, 0x11, 0x8A, 0x70}};
constexpr EFI_GUID kOther = {0x3C1F0A53, 0x6B2E, 0x4D7A, {0x91, 0x05, 0x2E, 0x6C, 0x4F, 0x11, 0x8A, 0x71}};

TEST(FindConfigurationTable, SearchesEveryEntry) {
  int first = 0, second = 0;
  EFI_CONFIGURATION_TABLE entries[] = {{kOther, &first}, {kWanted, &second}};
  EFI_SYSTEM_TABLE st{};
  st.NumberOfTableEntries = 2;
  st.ConfigurationTable = entries;
  EXPECT_EQ(FindConfigurationTable(&st, &kWanted), &second);
  EXPECT_EQ(FindConfigurationTable(&st, &kOther), &first);
  st.NumberOfTableEntries = 1;
  EXPECT_EQ(FindConfigurationTable(&st, &kWanted), nullptr) << "entries past the count are not tables";
  EXPECT_EQ(FindConfigurationTable(nullptr, &kWanted), nullptr);
  EXPECT_EQ(FindConfigurationTable(&st, nullptr), nullptr);
  st.ConfigurationTable = nullptr;
  EXPECT_EQ(FindConfigurationTable(&st, &kOther), nullptr);
}

using DxeServicesTest = testing::SupportTest;

TEST_F(DxeServicesTest, LookedUpOnceAndKept) {
  static_assert(EFI_NOT_AVAILABLE_YET == 0xA000000000000002ull);
  gBS->InstallConfigurationTable(&kEfiDxeServicesTableGuid, nullptr);
  DXE_SERVICES *table = nullptr;
  EXPECT_EQ(GetDxeServicesTable(&table), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(State().dxeServices, nullptr) << "a failed lookup caches nothing";

  static DXE_SERVICES published{};
  ASSERT_EQ(gBS->InstallConfigurationTable(&kEfiDxeServicesTableGuid, &published), EFI_SUCCESS);
  ASSERT_EQ(GetDxeServicesTable(&table), EFI_SUCCESS);
  EXPECT_EQ(table, &published);
  // Withdrawn from the system table, the table found first is still the answer.
  ASSERT_EQ(gBS->InstallConfigurationTable(&kEfiDxeServicesTableGuid, nullptr), EFI_SUCCESS);
  table = nullptr;
  ASSERT_EQ(GetDxeServicesTable(&table), EFI_SUCCESS);
  EXPECT_EQ(table, &published);
  EXPECT_EQ(GetDxeServicesTable(nullptr), EFI_INVALID_PARAMETER);
}

// A HOB list laid out in 8-byte words, as the pre-DXE phase leaves it.
class HobList {
 public:
  HobList &Guid(const EFI_GUID &name, UINT32 tag, UINT16 length = 32) {
    const size_t at = Add(EFI_HOB_TYPE_GUID_EXTENSION, length);
    if (length >= sizeof(EFI_HOB_GUID_TYPE)) std::memcpy(Byte(at + 8), &name, sizeof(name));
    if (length >= sizeof(EFI_HOB_GUID_TYPE) + 4) std::memcpy(Byte(at + 24), &tag, sizeof(tag));
    return *this;
  }
  HobList &Other(UINT16 type, UINT16 length) {
    Add(type, length);
    return *this;
  }
  HobList &End() { return Other(EFI_HOB_TYPE_END_OF_HOB_LIST, 8); }
  void *Start() { return words_.data(); }
  void *At(size_t offset) { return Byte(offset); }
  size_t OffsetOf(const void *hob) const { return static_cast<const UINT8 *>(hob) - reinterpret_cast<const UINT8 *>(words_.data()); }

 private:
  size_t Add(UINT16 type, UINT16 length) {
    const size_t at = size_;
    size_ += length < 8 ? 8 : length;
    words_.resize((size_ + 7) / 8 + 1);
    EFI_HOB_GENERIC_HEADER header{type, length, 0};
    std::memcpy(Byte(at), &header, sizeof(header));
    return at;
  }
  UINT8 *Byte(size_t offset) { return reinterpret_cast<UINT8 *>(words_.data()) + offset; }
  std::vector<UINT64> words_;
  size_t size_ = 0;
};

UINT32 TagOf(const void *hob) {
  UINT32 tag = 0;
  std::memcpy(&tag, static_cast<const UINT8 *>(hob) + 24, sizeof(tag));
  return tag;
}

TEST(FindGuidHob, NeverAnswersWithTheHobItStartsFrom) {
  HobList list;
  list.Guid(kWanted, 1).Other(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48).Guid(kOther, 2).Guid(kWanted, 3).Guid(kWanted, 4).End();
  void *hob = list.Start();
  ASSERT_EQ(FindGuidHob(&kWanted, &hob), EFI_SUCCESS);
  EXPECT_EQ(TagOf(hob), 3u) << "the first HOB matches but is where the walk starts";
  ASSERT_EQ(FindGuidHob(&kWanted, &hob), EFI_SUCCESS);
  EXPECT_EQ(TagOf(hob), 4u);
  void *last = hob;
  EXPECT_EQ(FindGuidHob(&kWanted, &hob), EFI_NOT_FOUND);
  EXPECT_EQ(hob, last) << "a failed search leaves the pointer alone";

  hob = list.Start();
  ASSERT_EQ(FindGuidHob(&kOther, &hob), EFI_SUCCESS);
  EXPECT_EQ(TagOf(hob), 2u);
}

// The list ends in a HOB that claims 4 bytes, in a buffer that ends with its header, and whose
// second half looks like the start of a GUID HOB: stepping by its claim would walk into that and
// read past the buffer, which AddressSanitizer reports.
TEST(FindGuidHob, NeverStepsByLessThanAHeader) {
  std::vector<UINT8> bytes(16 + 8);
  const EFI_HOB_GENERIC_HEADER cpu{EFI_HOB_TYPE_CPU, 16, 0}, tooShort{EFI_HOB_TYPE_CPU, 4, 0x00200004};
  std::memcpy(bytes.data(), &cpu, sizeof(cpu));
  std::memcpy(bytes.data() + 16, &tooShort, sizeof(tooShort));
  void *hob = bytes.data();
  EXPECT_EQ(FindGuidHob(&kWanted, &hob), EFI_NOT_FOUND);
}

TEST(FindGuidHob, StopsAtHobsThatCannotBeWalked) {
  struct Case {
    const char *what;
    HobList list;
    EFI_STATUS status;
  };
  Case cases[] = {
      {"starting on the end of the list", HobList().End().Guid(kWanted, 1).End(), EFI_NOT_FOUND},
      {"a HOB of length 0 would never advance", HobList().Other(EFI_HOB_TYPE_CPU, 16).Other(EFI_HOB_TYPE_CPU, 0).Guid(kWanted, 1).End(), EFI_NOT_FOUND},
      {"a HOB shorter than its header", HobList().Other(EFI_HOB_TYPE_CPU, 16).Other(EFI_HOB_TYPE_CPU, 4).Guid(kWanted, 1).End(), EFI_NOT_FOUND},
      {"the start HOB itself of length 0", HobList().Other(EFI_HOB_TYPE_CPU, 0).Guid(kWanted, 1).End(), EFI_NOT_FOUND},
      {"a GUID HOB too short for its name is passed over", HobList().Other(EFI_HOB_TYPE_CPU, 16).Guid(kWanted, 1, 16).Guid(kWanted, 2).End(), EFI_SUCCESS},
  };
  for (auto &c : cases) {
    void *hob = c.list.Start();
    EXPECT_EQ(FindGuidHob(&kWanted, &hob), c.status) << c.what;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(TagOf(hob), 2u) << c.what;
    }
  }
  HobList list;
  list.Guid(kWanted, 1).End();
  void *hob = list.Start();
  EXPECT_EQ(FindGuidHob(nullptr, &hob), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindGuidHob(&kWanted, nullptr), EFI_INVALID_PARAMETER);
  hob = nullptr;
  EXPECT_EQ(FindGuidHob(&kWanted, &hob), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace support

namespace support {
namespace {

using BoardHobsTest = testing::SupportTest;

// The list as the board hands it over: found through the system table, enumerated from its start.
TEST_F(BoardHobsTest, EnumeratesTheBoardsGuidHobsFromTheListStart) {
  host::HobBuilder hobs(host::HostPlatform::Current().Memory(), BOOT_WITH_FULL_CONFIGURATION);
  ASSERT_EQ(hobs.Status(), EFI_SUCCESS);
  const UINT32 first = 0x11111111, second = 0x22222222;
  void *firstData = nullptr, *secondData = nullptr;
  ASSERT_EQ(hobs.AddGuidStruct(kWanted, first, &firstData), EFI_SUCCESS);
  ASSERT_EQ(hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, EFI_RESOURCE_ATTRIBUTE_PRESENT, 0x100000, 0x100000), EFI_SUCCESS);
  ASSERT_EQ(hobs.AddGuidStruct(kOther, first), EFI_SUCCESS);
  ASSERT_EQ(hobs.AddGuidStruct(kWanted, second, &secondData), EFI_SUCCESS);
  ASSERT_EQ(hobs.Publish(gBS), EFI_SUCCESS);

  void *hob = FindConfigurationTable(gST, &kEfiHobListGuid);
  ASSERT_EQ(hob, hobs.List());
  std::vector<void *> found;
  while (FindGuidHob(&kWanted, &hob) == EFI_SUCCESS) found.push_back(static_cast<UINT8 *>(hob) + sizeof(EFI_HOB_GUID_TYPE));
  EXPECT_EQ(found, (std::vector<void *>{firstData, secondData}));
}

}  // namespace
}  // namespace support
