/*
 * Checks that the variable store keeps its file current and refuses damaged input. The fixture
 * gives each file-backed test a path of its own. The first test writes through a VariableService
 * and reads back through fresh VariableStore objects, so what those see can only have come from
 * disk. The last test needs no file: it serializes two variables in memory, damages copies of the
 * bytes and expects Parse to return no value.
 */
#include "host/vars/variable_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/vars/variable_service.h"
#include "uefi/variable.h"

namespace host {
namespace {

constexpr EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

class StoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and sibling tests from sharing a file.
    path_ = std::filesystem::temp_directory_path() / ("vars_test_" + std::to_string(::getpid()) + "_" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove(path_);
  }
  void TearDown() override {
    std::filesystem::remove(path_);
    // Removing a path that does not exist is not an error, so this also works when no such file
    // was left.
    std::filesystem::remove(path_.string() + ".new");
  }
  std::filesystem::path path_;
};

TEST_F(StoreFile, SavedAfterEveryChangeAndLoadedAtTheNextBoot) {
  {
    VariableStore store(path_.string());
    VariableService service(store);
    ASSERT_EQ(service.SetVariable(u"Lang", &kEfiGlobalVariableGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 3, "eng"),
              EFI_SUCCESS);
    ASSERT_EQ(service.SetVariable(u"Gone", &kVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, "g"), EFI_SUCCESS);
    // Size 0 deletes the variable. The deletion must reach the file too, or the count checked
    // below would be 2.
    ASSERT_EQ(service.SetVariable(u"Gone", &kVendor, 0, 0, nullptr), EFI_SUCCESS);
    ASSERT_EQ(service.SetVariable(u"Temp", &kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, "t"), EFI_SUCCESS);
    // The file is already up to date while the boot goes on: a power cut loses nothing written.
    VariableStore meanwhile(path_.string());
    EXPECT_EQ(meanwhile.Variables().size(), 1u);
  }
  VariableStore store(path_.string());
  ASSERT_EQ(store.Variables().size(), 1u);
  const StoredVariable &v = store.Variables()[0];
  EXPECT_EQ(v.name, u"Lang");
  EXPECT_EQ(v.guid, kEfiGlobalVariableGuid);
  EXPECT_EQ(v.attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(std::string(v.data.begin(), v.data.end()), "eng");
}

TEST_F(StoreFile, ADamagedFileIsRefusedNotEmptied) {
  {
    // The stream closes with this block, so all 11 bytes are on disk before the store opens the
    // file.
    std::ofstream out(path_, std::ios::binary);
    out << "not a store";
  }
  EXPECT_THROW(VariableStore store(path_.string()), std::runtime_error);
  EXPECT_EQ(std::filesystem::file_size(path_), 11u);
}

TEST(VariableStore, ParseRefusesEveryMalformedForm) {
  VariableStore store;
  store.Variables().push_back({u"AB", kVendor, 7, {1, 2, 3}, {}, 0});
  // The second entry covers empty data and a non-zero count, the first one non-empty data.
  store.Variables().push_back({u"C", kVendor, 3, {}, {}, 9});
  const std::vector<UINT8> good = store.Serialize();
  auto parsed = VariableStore::Parse(good);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].data, (std::vector<UINT8>{1, 2, 3}));
  EXPECT_EQ((*parsed)[1].monotonicCount, 9u);

  // Every truncation fails, as does one extra byte.
  for (UINTN n = 0; n < good.size(); ++n)
    EXPECT_FALSE(VariableStore::Parse(std::span(good).first(n)).has_value()) << "cut at " << n;
  auto longer = good;
  longer.push_back(0);
  EXPECT_FALSE(VariableStore::Parse(longer).has_value());

  // A patch overwrites bytes in place, so the total length stays the same and the refusal comes
  // from the changed content. The name begins 52 bytes into the entry, so the last patch, at 68,
  // zeroes the A of "AB".
  struct Patch {
    const char *what;
    UINTN offset;
    std::vector<UINT8> bytes;
  };
  // Offsets: magic 0, version 8, count 12; first entry at 16: attributes, name bytes (20), data bytes (24).
  const Patch patches[] = {
      {"magic", 0, {'X'}},
      {"version", 8, {2}},
      {"a count the bytes cannot hold", 12, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"odd name size", 20, {3}},
      {"empty name", 20, {0}},
      {"data size past the end", 24, {0xFF, 0xFF}},
      {"a NUL inside the name", 16 + 52, {0, 0}},
  };
  for (const auto &p : patches) {
    auto bad = good;
    std::copy(p.bytes.begin(), p.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(p.offset));
    EXPECT_FALSE(VariableStore::Parse(bad).has_value()) << p.what;
  }
}

}  // namespace
}  // namespace host
