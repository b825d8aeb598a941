#include <gtest/gtest.h>
#include "variables/tests/engine_fixture.h"
using namespace variables;
using namespace nvramtest;
TEST(Smoke, LoadsEmpty) {
  Harness h;
  EXPECT_EQ(h.Load(), kNvarFormatted);
  EXPECT_EQ(h.Set("Foo", kVendorA, kNvBsRt, Text("hello")), EFI_SUCCESS);
  EXPECT_EQ(h.Get("Foo", kVendorA), Text("hello"));
}
