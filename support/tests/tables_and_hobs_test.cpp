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

// Checks the lookups that find data handed over in the system table: configuration tables by GUID,
// the cached DXE services table, and GUID HOBs in a list of variable-length records. RawHobs lays
// out small lists, including ones with impossible lengths, and TagOf tells which of several
// equal-named HOBs was found. A HobRef serves as both cursor and result: a default one starts at
// the head of the list, and passing a found one back continues from there. The last test takes its
// list from the host's HobBuilder instead.
constexpr EFI_GUID kWanted = {0x3C1F0A52, 0x6B2E, 0x4D7A, {0x91, 0x05, 0x2E, 0x6C, 0x4F, 0x11, 0x8A, 0x70}};
// Differs from kWanted only in the first field and the last byte, so a comparison that looks at
// just the middle would mix the two up.
constexpr EFI_GUID kOther = {0x3C1F0A53, 0x6B2E, 0x4D7A, {0x91, 0x05, 0x2E, 0x6C, 0x4F, 0x11, 0x8A, 0x71}};

TEST(FindConfigurationTable, SearchesEveryEntry) {
  int first = 0, second = 0;
  EFI_CONFIGURATION_TABLE entries[] = {{kOther, &first}, {kWanted, &second}};
  EFI_SYSTEM_TABLE st{};
  st.NumberOfTableEntries = 2;
  st.ConfigurationTable = entries;
  EXPECT_EQ(FindConfigurationTable(&st, &kWanted), &second);
  EXPECT_EQ(FindConfigurationTable(&st, &kOther), &first);
  // The second entry is still in the array, but the count now ends the table before it.
  st.NumberOfTableEntries = 1;
  EXPECT_EQ(FindConfigurationTable(&st, &kWanted), nullptr) << "entries past the count are not tables";
  EXPECT_EQ(FindConfigurationTable(nullptr, &kWanted), nullptr);
  EXPECT_EQ(FindConfigurationTable(&st, nullptr), nullptr);
  // The count still says 1, so the pointer has to be tested before the first entry is read.
  st.ConfigurationTable = nullptr;
  EXPECT_EQ(FindConfigurationTable(&st, &kOther), nullptr);
}

using DxeServicesTest = testing::SupportTest;

TEST_F(DxeServicesTest, LookedUpOnceAndKept) {
  // The top hex digit A sets bits 63 and 61; bit 63 is what makes EFI_ERROR treat the status as a
  // failure.
  static_assert(EFI_NOT_AVAILABLE_YET == 0xA000000000000002ull);
  // Installing NULL removes the entry. The status is ignored because removing an entry that is not
  // there is itself reported as an error.
  gBS->InstallConfigurationTable(&kEfiDxeServicesTableGuid, nullptr);
  DXE_SERVICES *table = nullptr;
  EXPECT_EQ(GetDxeServicesTable(&table), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(State().dxeServices, nullptr) << "a failed lookup caches nothing";

  // Static, since the address is kept in State() and must not refer to a stack frame that is gone.
  static DXE_SERVICES published{};
  ASSERT_EQ(gBS->InstallConfigurationTable(&kEfiDxeServicesTableGuid, &published), EFI_SUCCESS);
  ASSERT_EQ(GetDxeServicesTable(&table), EFI_SUCCESS);
  EXPECT_EQ(table, &published);
  // Withdrawn from the system table, the table found first is still the answer.
  ASSERT_EQ(gBS->InstallConfigurationTable(&kEfiDxeServicesTableGuid, nullptr), EFI_SUCCESS);
  // Cleared so that the next call has to write the cached pointer itself; a value left from the
  // last call would hide it if it did not.
  table = nullptr;
  ASSERT_EQ(GetDxeServicesTable(&table), EFI_SUCCESS);
  EXPECT_EQ(table, &published);
  EXPECT_EQ(GetDxeServicesTable(nullptr), EFI_INVALID_PARAMETER);
}

// A HOB list laid out in 8-byte words, as the pre-DXE phase leaves it.
class RawHobs {
 public:
  // The layout is an 8-byte header, the 16-byte GUID at offset 8 and the tag at offset 24. The
  // default length of 32 therefore leaves 8 data bytes: the tag and four zeros. Under 24 the name
  // is left out, and under 28 the tag is, so a short HOB never writes into its neighbour.
  RawHobs &Guid(const EFI_GUID &name, UINT32 tag, UINT16 length = 32) {
    const size_t at = Add(EFI_HOB_TYPE_GUID_EXTENSION, length);
    if (length >= sizeof(EFI_HOB_GUID_TYPE)) std::memcpy(Byte(at + 8), &name, sizeof(name));
    if (length >= sizeof(EFI_HOB_GUID_TYPE) + 4) std::memcpy(Byte(at + 24), &tag, sizeof(tag));
    return *this;
  }
  RawHobs &Other(UINT16 type, UINT16 length) {
    Add(type, length);
    return *this;
  }
  RawHobs &End() { return Other(EFI_HOB_TYPE_END_OF_HOB_LIST, 8); }
  // The HOB laid out last claims this length, whatever it holds.
  RawHobs &Claiming(UINT16 length) {
    // The length field follows the two-byte type. Only the header changes; size_ and the HOBs
    // added later stay where the real size puts them.
    std::memcpy(Byte(last_ + 2), &length, sizeof(length));
    return *this;
  }
  void *Start() { return words_.data(); }
  // The list's bytes, as far as the HOBs laid out go.
  std::span<const UINT8> Bytes() { return {Byte(0), size_}; }
  void *At(size_t offset) { return Byte(offset); }
  size_t OffsetOf(const void *hob) const { return static_cast<const UINT8 *>(hob) - reinterpret_cast<const UINT8 *>(words_.data()); }

 private:
  // Returns an offset rather than a pointer because the next resize may move the words. A HOB
  // takes at least 8 bytes even when it claims 0 or 4, so its header fits and the next HOB starts
  // right behind it. The body stays zero unless the caller fills it in.
  size_t Add(UINT16 type, UINT16 length) {
    const size_t at = last_ = size_;
    size_ += length < 8 ? 8 : length;
    words_.resize((size_ + 7) / 8 + 1);
    EFI_HOB_GENERIC_HEADER header{type, length, 0};
    std::memcpy(Byte(at), &header, sizeof(header));
    return at;
  }
  UINT8 *Byte(size_t offset) { return reinterpret_cast<UINT8 *>(words_.data()) + offset; }
  // 64-bit words give the list the 8-byte alignment that HOBs have.
  std::vector<UINT64> words_;
  size_t size_ = 0, last_ = 0;
};

// The HOB must hold at least 28 bytes, which is the case for those built by Guid with its default
// length.
UINT32 TagOf(const HobRef &hob) {
  UINT32 tag = 0;
  std::memcpy(&tag, hob.bytes.data() + 24, sizeof(tag));
  return tag;
}

TEST(FindGuidHob, NeverAnswersWithTheHobItStartsFrom) {
  RawHobs list;
  // The HOBs start at offsets 0, 32, 80, 112 and 144, with the end HOB at 176.
  list.Guid(kWanted, 1).Other(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48).Guid(kOther, 2).Guid(kWanted, 3).Guid(kWanted, 4).End();
  HobRef hob;
  ASSERT_EQ(FindGuidHob(list.Bytes(), kWanted, hob), EFI_SUCCESS);
  EXPECT_EQ(TagOf(hob), 3u) << "the first HOB matches but is where the walk starts";
  EXPECT_EQ(hob.offset, 32u + 48 + 32);
  EXPECT_EQ(GuidHobData(hob).data(), hob.bytes.data() + 24);
  EXPECT_EQ(GuidHobData(hob).size(), 8u);
  ASSERT_EQ(FindGuidHob(list.Bytes(), kWanted, hob), EFI_SUCCESS);
  EXPECT_EQ(TagOf(hob), 4u);
  const HobRef last = hob;
  EXPECT_EQ(FindGuidHob(list.Bytes(), kWanted, hob), EFI_NOT_FOUND);
  EXPECT_EQ(hob.offset, last.offset) << "a failed search leaves the HOB alone";

  // A default HobRef puts the walk back at the head of the list; kOther lies before the last HOB
  // found and could not be reached from there.
  hob = {};
  ASSERT_EQ(FindGuidHob(list.Bytes(), kOther, hob), EFI_SUCCESS);
  EXPECT_EQ(TagOf(hob), 2u);
}

// The list ends in a HOB that claims 4 bytes, in a buffer that ends with its header, and whose
// second half looks like the start of a GUID HOB: stepping by its claim would walk into that and
// read past the buffer, which AddressSanitizer reports.
TEST(FindGuidHob, NeverStepsByLessThanAHeader) {
  std::vector<UINT8> bytes(16 + 8);
  // Read as little-endian bytes, the reserved field 0x00200004 is type 4, a GUID extension, with
  // length 0x20. A step of 4 would land on it at offset 20, and its name would start at 28, past
  // the 24 bytes of the buffer.
  const EFI_HOB_GENERIC_HEADER cpu{EFI_HOB_TYPE_CPU, 16, 0}, tooShort{EFI_HOB_TYPE_CPU, 4, 0x00200004};
  std::memcpy(bytes.data(), &cpu, sizeof(cpu));
  std::memcpy(bytes.data() + 16, &tooShort, sizeof(tooShort));
  HobRef hob;
  EXPECT_EQ(FindGuidHob(bytes, kWanted, hob), EFI_NOT_FOUND);
}

TEST(FindGuidHob, StopsAtHobsThatCannotBeWalked) {
  struct Case {
    const char *what;
    RawHobs list;
    EFI_STATUS status;
    size_t cut = 0;  // bytes of the list left out at its end
  };
  // Each chain returns a reference to a temporary RawHobs, which is copied into the case before
  // the temporary dies. Tag 1 marks a HOB that must not be found and tag 2 the one that must.
  Case cases[] = {
      {"starting on the end of the list", RawHobs().End().Guid(kWanted, 1).End(), EFI_NOT_FOUND},
      {"a HOB of length 0 would never advance", RawHobs().Other(EFI_HOB_TYPE_CPU, 16).Other(EFI_HOB_TYPE_CPU, 0).Guid(kWanted, 1).End(), EFI_NOT_FOUND},
      {"a HOB shorter than its header", RawHobs().Other(EFI_HOB_TYPE_CPU, 16).Other(EFI_HOB_TYPE_CPU, 4).Guid(kWanted, 1).End(), EFI_NOT_FOUND},
      {"the start HOB itself of length 0", RawHobs().Other(EFI_HOB_TYPE_CPU, 0).Guid(kWanted, 1).End(), EFI_NOT_FOUND},
      {"a GUID HOB too short for its name is passed over", RawHobs().Other(EFI_HOB_TYPE_CPU, 16).Guid(kWanted, 1, 16).Guid(kWanted, 2).End(), EFI_SUCCESS},
      // The length steps over the end HOB and on past the list: nothing past the list is read.
      {"a HOB that runs past the list", RawHobs().Other(EFI_HOB_TYPE_CPU, 16).Other(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48).Claiming(0x400).Guid(kWanted, 1).End(), EFI_NOT_FOUND},
      {"a GUID HOB cut by the list's end", RawHobs().Other(EFI_HOB_TYPE_CPU, 16).Guid(kWanted, 1), EFI_NOT_FOUND, 4},
      {"a header cut by the list's end", RawHobs().Other(EFI_HOB_TYPE_CPU, 16).Guid(kWanted, 1), EFI_NOT_FOUND, 28},
      {"a list without its end HOB", RawHobs().Other(EFI_HOB_TYPE_CPU, 16).Guid(kWanted, 2), EFI_SUCCESS},
  };
  for (auto &c : cases) {
    const std::span<const UINT8> bytes = c.list.Bytes();
    // An exact copy, so a read past the list is a read past the buffer.
    const std::vector<UINT8> exact(bytes.begin(), bytes.end() - c.cut);
    HobRef hob;
    EXPECT_EQ(FindGuidHob(exact, kWanted, hob), c.status) << c.what;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(TagOf(hob), 2u) << c.what;
    }
  }
}

TEST(HobListBytes, EndsWithTheEndHobTheHandOffHeaderNames) {
  std::vector<UINT64> words(16, 0);
  auto *bytes = reinterpret_cast<UINT8 *>(words.data());
  // Writes only the hand-off header, turning an offset from the list's start into the absolute
  // address the field holds. No end HOB is laid out, so the expected sizes follow from the header
  // alone: 72 for the end HOB's offset plus 8 for the HOB gives 80.
  auto phit = [&](UINT16 type, UINT16 length, UINT64 endOffset) {
    EFI_HOB_HANDOFF_INFO_TABLE header{};
    header.Header = {type, length, 0};
    header.EfiEndOfHobList = reinterpret_cast<uintptr_t>(bytes) + endOffset;
    std::memcpy(bytes, &header, sizeof header);
  };
  phit(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 56 + 16);
  EXPECT_EQ(HobListBytes(bytes).data(), bytes);
  EXPECT_EQ(HobListBytes(bytes).size(), 56u + 16 + 8) << "the end HOB is the list's last";
  phit(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 56);
  EXPECT_EQ(HobListBytes(bytes).size(), 56u + 8) << "a list of the header and the end HOB";
  struct Case {
    const char *what;
    UINT16 type, length;
    UINT64 endOffset;
  };
  // Offset 40 points into the 56-byte header itself. The last row wraps to an address 257 bytes
  // before the list, where end minus start would be a huge unsigned number.
  const Case refused[] = {
      {"not a hand-off header", EFI_HOB_TYPE_CPU, 56, 72},
      {"a header shorter than a hand-off header", EFI_HOB_TYPE_HANDOFF, 48, 72},
      {"an end inside the header", EFI_HOB_TYPE_HANDOFF, 56, 40},
      {"an end before the list", EFI_HOB_TYPE_HANDOFF, 56, ~UINT64(0) - 0x100},
  };
  for (const auto &c : refused) {
    phit(c.type, c.length, c.endOffset);
    EXPECT_TRUE(HobListBytes(bytes).empty()) << c.what;
  }
  EXPECT_TRUE(HobListBytes(nullptr).empty());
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

  const std::span<const UINT8> list = HobList(gST);
  ASSERT_EQ(list.data(), hobs.List());
  std::vector<const void *> found;
  // The walk passes over the HOB it starts from, but a HOB list opens with its hand-off HOB, so
  // the first GUID HOB is not lost. The loop ends when no further match follows.
  for (HobRef hob; FindGuidHob(list, kWanted, hob) == EFI_SUCCESS;) found.push_back(GuidHobData(hob).data());
  EXPECT_EQ(found, (std::vector<const void *>{firstData, secondData}));
}

}  // namespace
}  // namespace support
