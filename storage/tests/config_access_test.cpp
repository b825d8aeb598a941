// The configuration-access library and the host's routing conversions: whole-store answers, the
// header's form with Progress at the fault, and configuration strings that may not reach a store
// the form set does not declare, nor write one at another size.
#include <cstring>

#include "host/hii/config_routing.h"
#include "lib/base_lib.h"
#include "lib/hii_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "storage/config_access.h"
#include "storage/security_erase/security_erase.h"
#include "storage/tests/page_fixture.h"
#include "uefi/board_variables.h"

namespace storage::testing {
namespace {

class ConfigAccessTest : public PageBoardTest {
 protected:
  void SetUp() override {
    Boot();
    ASSERT_EQ(SecurityEraseEntry(image, platform->SystemTable()), EFI_SUCCESS);
    access = &EraseState().forms[0].Access;
  }
  std::u16string Header(const EFI_GUID &guid, const std::u16string &name) {
    PoolPtr<CHAR16> header(ConfigBuildHeader(&guid, reinterpret_cast<const CHAR16 *>(name.c_str()), EraseState().forms[0].DevicePath));
    return reinterpret_cast<const char16_t *>(header.Get());
  }
  EFI_STATUS Route(const std::u16string &text, size_t *progress = nullptr) {
    const CHAR16 *at = nullptr;
    const EFI_STATUS status = access->RouteConfig(access, reinterpret_cast<const CHAR16 *>(text.c_str()), &at);
    if (progress != nullptr) *progress = static_cast<size_t>(reinterpret_cast<const char16_t *>(at) - text.c_str());
    return status;
  }
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *access = nullptr;
};

TEST_F(ConfigAccessTest, ARequestWithoutOneAnswersEveryStoreOfTheFormSet) {
  const CHAR16 *progress = nullptr;
  CHAR16 *results = nullptr;
  ASSERT_EQ(access->ExtractConfig(access, nullptr, &progress, &results), EFI_SUCCESS);
  std::u16string text;
  ASSERT_TRUE(host::hii::ReadDriverString(results, text));
  FreePool(results);
  // GUID bytes in memory order, the name four digits a character, lower case throughout.
  EXPECT_EQ(text.rfind(u"GUID=6b511f52c980b34a862c0f0be1d6ba82&NAME=004800760078", 0), 0u) << std::string(text.begin(), text.begin() + 80);
  EXPECT_NE(text.find(u"&OFFSET=0&WIDTH=0000000000001b58&VALUE="), std::u16string::npos) << "7000 bytes";
  EXPECT_NE(text.find(u"&GUID=43d687eca4ebb54ba1e53f3e36b20da9&NAME=00530065007400750070"), std::u16string::npos) << "and Setup";
  EXPECT_NE(text.find(u"&OFFSET=0&WIDTH=0000000000000f34&VALUE="), std::u16string::npos);
  bool inValue = false;
  size_t upper = 0;
  for (char16_t c : text) {
    if (c == u'=' || c == u'&') inValue = c == u'=';
    else if (inValue && c >= u'A' && c <= u'F') ++upper;
  }
  EXPECT_EQ(upper, 0u) << "values are written in lower case";
}

TEST_F(ConfigAccessTest, MalformedHeadersAreRefusedWithProgressAtTheFault) {
  const std::u16string header = Header(kSecurityEraseFormsetGuid, u"HvxSecurityEraseSetupVar");
  struct Case {
    std::u16string text;
    size_t progress;
  };
  const Case cases[] = {
      {u"GUID=6b511f52c980b34a862c0f0be1d6ba82&OFFSET=0&WIDTH=1", 37},  // no &NAME=: Progress at the '&'
      {u"GUID=6b511f52c980b34a862c0f0be1d6ba8&NAME=0041", 36},
      {u"NAME=0041", 0},
      {u"GUID=6b511f52c980b34a862c0f0be1d6ba82&NAME=004", 46},  // at the missing digit
      {u"GUID=6b511f52c980b34a862c0f0be1d6ba82&NAME=00410042&PATH=0", 51},
  };
  for (const Case &c : cases) {
    const CHAR16 *at = nullptr;
    CHAR16 *results = nullptr;
    EXPECT_EQ(access->ExtractConfig(access, reinterpret_cast<const CHAR16 *>(c.text.c_str()), &at, &results), EFI_INVALID_PARAMETER)
        << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(static_cast<size_t>(reinterpret_cast<const char16_t *>(at) - c.text.c_str()), c.progress) << std::string(c.text.begin(), c.text.end());
    size_t progress = 99;
    EXPECT_EQ(Route(c.text, &progress), EFI_INVALID_PARAMETER);
    EXPECT_EQ(progress, c.progress);
  }
  // A name of 81 characters is refused; 80 is the most a request may carry.
  std::u16string longName = u"GUID=6b511f52c980b34a862c0f0be1d6ba82&NAME=";
  for (int i = 0; i < 81; ++i) longName += u"0041";
  EXPECT_EQ(Route(longName + u"&PATH=&OFFSET=0&WIDTH=1&VALUE=00"), EFI_INVALID_PARAMETER);
}

TEST_F(ConfigAccessTest, RoutingWritesOnlyTheFormSetsStoresAtTheirOwnSize) {
  const std::u16string setup = Header(kSetupVariableGuid, u"Setup");
  const std::vector<UINT8> before = SetupBytes();
  ASSERT_EQ(before.size(), kSetupVariableSize);
  // An element past the store's end would make Setup 3893 bytes: refused, Setup as it was.
  EXPECT_EQ(Route(setup + u"&OFFSET=f34&WIDTH=1&VALUE=ff"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetupBytes(), before);
  // A store of another form set (PlatformLang under Setup's GUID, or Setup under another name).
  EXPECT_EQ(Route(Header(kSetupVariableGuid, u"Other") + u"&OFFSET=0&WIDTH=1&VALUE=01"), EFI_NOT_FOUND);
  EXPECT_TRUE(Variable(u"Other", kSetupVariableGuid).empty());
  // Inside it, the byte changes and the size stays.
  ASSERT_EQ(Route(setup + u"&OFFSET=82&WIDTH=1&VALUE=01"), EFI_SUCCESS);
  EXPECT_EQ(SetupBytes().size(), kSetupVariableSize);
  EXPECT_EQ(SetupBytes()[130], 1);
  // A Setup of another size already there is not written over.
  ASSERT_EQ(SetVariable(u"Setup", kSetupVariableGuid, 7, std::vector<UINT8>(100, 0)), EFI_SUCCESS);
  EXPECT_EQ(Route(setup + u"&OFFSET=82&WIDTH=1&VALUE=02"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetupBytes().size(), 100u);
}

TEST_F(ConfigAccessTest, AnUnknownAccessIsNotServed) {
  EFI_HII_CONFIG_ACCESS_PROTOCOL other{VarStoreExtractConfig, VarStoreRouteConfig, DefaultFormCallback};
  const CHAR16 *progress = nullptr;
  CHAR16 *results = nullptr;
  EXPECT_EQ(other.ExtractConfig(&other, nullptr, &progress, &results), EFI_NOT_FOUND);
  EXPECT_EQ(other.RouteConfig(&other, u"GUID=", &progress), EFI_NOT_FOUND);
  EXPECT_EQ(access->Callback(access, EFI_BROWSER_ACTION_CHANGING, 0x100, 0, nullptr, nullptr), EFI_UNSUPPORTED);
}

TEST(HiiConfigRoutingConversions, BlocksAndStringsRoundTripWithValuesLastByteFirst) {
  const std::vector<UINT8> block = {0x11, 0x22, 0x33, 0x44, 0x55};
  std::u16string config;
  size_t progress = 0;
  ASSERT_EQ(host::hii::BlockToConfig(u"GUID=00&NAME=00&PATH=00&OFFSET=1&WIDTH=3&OFFSET=0&WIDTH=1", block, config, progress), EFI_SUCCESS);
  EXPECT_EQ(config, u"GUID=00&NAME=00&PATH=00&OFFSET=1&WIDTH=3&VALUE=443322&OFFSET=0&WIDTH=1&VALUE=11");
  std::vector<UINT8> back(5, 0);
  size_t needed = 0;
  ASSERT_EQ(host::hii::ConfigToBlock(config, back, needed, progress), EFI_SUCCESS);
  EXPECT_EQ(back, (std::vector<UINT8>{0x11, 0x22, 0x33, 0x44, 0x00}));
  // Past the block: the size needed, nothing written.
  std::vector<UINT8> small(2, 0xEE);
  EXPECT_EQ(host::hii::ConfigToBlock(config, small, needed, progress), EFI_DEVICE_ERROR);
  EXPECT_EQ(needed, 4u);
  EXPECT_EQ(small, (std::vector<UINT8>{0xEE, 0xEE}));
  EXPECT_EQ(host::hii::BlockToConfig(u"GUID=00&OFFSET=4&WIDTH=2", block, config, progress), EFI_DEVICE_ERROR);
  // Malformed numbers and values.
  for (const std::u16string bad : {u"GUID=00&OFFSET=&WIDTH=1&VALUE=00", u"GUID=00&OFFSET=0&WIDTH=0&VALUE=00", u"GUID=00&OFFSET=0&WIDTH=1&VALUE=0g",
                                   u"GUID=00&OFFSET=0&WIDTH=1&VALUE=0000", u"GUID=00&OFFSET=0&WIDTH=1", u"OFFSET=0&WIDTH=1&VALUE=00",
                                   u"GUID=00&OFFSET=11111111111111111&WIDTH=1&VALUE=00"})
    EXPECT_EQ(host::hii::ConfigToBlock(bad, back, needed, progress), EFI_INVALID_PARAMETER) << std::string(bad.begin(), bad.end());
}

}  // namespace
}  // namespace storage::testing
