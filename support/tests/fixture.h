// The fixture of the support library's tests: a platform for the library to run on, seen through
// the few things the tests ask of it.
#pragma once

#include <gtest/gtest.h>

#include "uefi/system_table.h"

namespace support::testing {

class SupportTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Pool blocks handed out and not yet freed.
  UINTN OutstandingPools() const;
  // The next `count` pool allocations fail.
  void FailNextAllocations(UINTN count);
  // A live boot-services pool block holding at least size bytes at pointer.
  bool IsPool(const void *pointer, UINTN size) const;
  EFI_STATUS FreePoolStatus(void *pointer);
};

}  // namespace support::testing
