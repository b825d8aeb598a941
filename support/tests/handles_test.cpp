// Handles by protocol on the core's real protocol database: the list is what LocateHandleBuffer
// gives and goes with the object, Find passes over handles whose interface cannot be had.
#include <gtest/gtest.h>

#include "lib/uefi_lib.h"
#include "support/support.h"
#include "support/tests/fixture.h"

namespace support {
namespace {

constexpr EFI_GUID kListed = {0x1E6A0C52, 0x77B4, 0x4D0F, {0x9E, 0x21, 0x4C, 0x80, 0x3B, 0x6D, 0xA5, 0x17}};

class HandlesTest : public testing::SupportTest {};

TEST_F(HandlesTest, ListsTheHandlesOfAProtocolAndFreesTheList) {
  int interfaces[3] = {};
  EFI_HANDLE handles[3] = {};
  // The second carries the protocol with a NULL interface, as a marker does.
  void *values[3] = {&interfaces[0], nullptr, &interfaces[2]};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(gBS->InstallProtocolInterface(&handles[i], &kListed, EFI_NATIVE_INTERFACE, values[i]), EFI_SUCCESS);
  const UINTN pools = OutstandingPools();
  {
    const ProtocolHandles listed(kListed);
    EXPECT_EQ(listed.Status(), EFI_SUCCESS);
    EXPECT_EQ(std::vector<EFI_HANDLE>(listed.begin(), listed.end()), std::vector<EFI_HANDLE>(handles, handles + 3));
    std::vector<EFI_HANDLE> visited;
    const EFI_HANDLE found = listed.Find<int>([&](EFI_HANDLE handle, int *interface) {
      visited.push_back(handle);
      return interface == &interfaces[2];
    });
    EXPECT_EQ(found, handles[2]);
    EXPECT_EQ(visited, (std::vector<EFI_HANDLE>{handles[0], handles[2]})) << "the NULL interface is passed over";
    EXPECT_EQ(listed.Find<int>([](EFI_HANDLE, int *) { return false; }), nullptr);
    EXPECT_EQ(HandleInterface(handles[0], kListed), &interfaces[0]);
    EXPECT_EQ(HandleInterface(nullptr, kListed), nullptr);
  }
  EXPECT_EQ(OutstandingPools(), pools) << "the list was not freed";
}

TEST_F(HandlesTest, NoHandleOrNoMemoryGivesAnEmptyList) {
  const ProtocolHandles none(kListed);
  EXPECT_TRUE(EFI_ERROR(none.Status()));
  EXPECT_EQ(none.Count(), 0u);
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_EQ(none.Find<void>([](EFI_HANDLE, void *) { return true; }), nullptr);

  int interface = 0;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kListed, EFI_NATIVE_INTERFACE, &interface), EFI_SUCCESS);
  FailNextAllocations(1);
  const ProtocolHandles starved(kListed);
  EXPECT_EQ(starved.Status(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(starved.Count(), 0u);
}

}  // namespace
}  // namespace support
