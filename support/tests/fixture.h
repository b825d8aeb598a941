// The fixture of the support library's tests: a platform for the library to run on, seen through
// the few things the tests ask of it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "uefi/system_table.h"

namespace support::testing {

class SupportTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Undoes GrowOnNextRead; TearDown calls it.
  void RestoreHooks();
  void TearDown() override;

  // Pool blocks handed out and not yet freed.
  UINTN OutstandingPools() const;
  // The next `count` pool allocations fail.
  void FailNextAllocations(UINTN count);
  // A live boot-services pool block holding at least size bytes at pointer.
  bool IsPool(const void *pointer, UINTN size) const;
  EFI_STATUS FreePoolStatus(void *pointer);
  // After the next read of the variable, whatever its result, the variable is rewritten with data:
  // someone else's write landing between two reads.
  void GrowOnNextRead(const CHAR16 *name, const EFI_GUID *guid, std::vector<UINT8> data);
};

}  // namespace support::testing
