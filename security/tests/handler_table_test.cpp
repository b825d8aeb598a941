// Who the security handler table runs, in which order, and what it answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/uefi_lib.h"
#include "security/handler_table.h"
#include "security/tests/fixture.h"

namespace security::testing {
namespace {

// Each handler that runs appends its letter here, so the string shows both who was called and in
// which order.
std::string &Trace() {
  static std::string trace;
  return trace;
}
// The status a handler is to return, handed out by reference so that a test can set it. The
// letter's character code is the index, which must stay below 128.
EFI_STATUS &Answer(char who) {
  static EFI_STATUS answers[128] = {};
  return answers[UINT8(who)];
}

// A handler gets no context argument, so each letter instantiates a function of its own that knows
// who it is.
template <char Who>
EFI_STATUS Handler(UINT32, const EFI_DEVICE_PATH_PROTOCOL *, void *, UINTN, BOOLEAN) {
  Trace() += Who;
  return Answer(Who);
}

class HandlerTableTest : public ImageAuthTest {
 protected:
  void SetUp() override {
    ImageAuthTest::SetUp();
    Trace().clear();
    // The answers are static and would carry an error set by one test into the next.
    for (char c : std::string("cvmsx")) Answer(c) = EFI_SUCCESS;
  }
  void TearDown() override {
    // The table goes back to the pool before the base class takes the platform away.
    FreeSecurityHandlerTable(table_);
    ImageAuthTest::TearDown();
  }
  // Runs the table once and returns the letters of the handlers called; the status is left in
  // last_. Without a buffer the request has a path alone, which is how a controller connection
  // looks.
  std::string Run(UINT32 operation, bool buffer) {
    Trace().clear();
    static UINT8 bytes[16];
    const Bytes path = PathOf({FvFileNode({1, 2, 3, {4}})});
    last_ = ExecuteSecurity2Handlers(table_, operation, 0, AsPath(path), buffer ? bytes : nullptr, buffer ? sizeof(bytes) : 0, FALSE);
    return Trace();
  }
  SecurityHandlerTable table_;
  EFI_STATUS last_ = EFI_SUCCESS;
};

// Registered as m, c, x, v and run as c, v, m, x: measurement handlers move behind the others, and
// within both groups the order of registration holds.
TEST_F(HandlerTableTest, MeasurementRunsLastWhateverTheOrderOfRegistration) {
  ASSERT_EQ(RegisterSecurity2Handler(table_, Handler<'m'>, kMeasurementMask), EFI_SUCCESS);
  ASSERT_EQ(RegisterSecurity2Handler(table_, Handler<'c'>, kConnectPolicyMask), EFI_SUCCESS);
  ASSERT_EQ(RegisterSecurity2Handler(table_, Handler<'x'>, kMeasurementMask), EFI_SUCCESS);
  ASSERT_EQ(RegisterSecurity2Handler(table_, Handler<'v'>, kVerificationMask), EFI_SUCCESS);
  EXPECT_EQ(Run(kSecurityAllOperations, true), "cvmx");
  EXPECT_EQ(table_.measurementCount, 2u);
  EXPECT_EQ(table_.combinedMask, kMeasurementMask | kConnectPolicyMask | kVerificationMask);
}

TEST_F(HandlerTableTest, TheRequestDecidesWhichHandlersRun) {
  ASSERT_EQ(RegisterSecurity2Handler(table_, Handler<'c'>, kConnectPolicyMask), EFI_SUCCESS);
  ASSERT_EQ(RegisterSecurity2Handler(table_, Handler<'v'>, kVerificationMask), EFI_SUCCESS);
  ASSERT_EQ(RegisterSecurity2Handler(table_, Handler<'m'>, kMeasurementMask), EFI_SUCCESS);
  ASSERT_EQ(RegisterSecurity2Handler(table_, Handler<'s'>, kSecurityAuthenticationState), EFI_SUCCESS);
  struct Case {
    const char *what;
    UINT32 operation;
    bool buffer;
    const char *runs;
  };
  // All four handlers are registered for every case, so a letter missing from the expected string
  // is a handler the table skipped. The buffer matters as much as the operation: without one,
  // verification and measurement drop out, and with one the authentication-state handler does.
  const Case kCases[] = {
      {"an image load", kSecurityAllOperations, true, "cvm"},
      {"a controller connection", kSecurityAllOperations, false, "c"},
      {"an authentication-state request", kSecurityAuthenticationState, false, "s"},
      {"an authentication-state request with a buffer", kSecurityAuthenticationState, true, ""},
      {"measurement only", kSecurityMeasureImage, true, "m"},
  };
  for (const auto &c : kCases) EXPECT_EQ(Run(c.operation, c.buffer), c.runs) << c.what;
}

TEST_F(HandlerTableTest, TheFirstErrorEndsTheWalk) {
  ASSERT_EQ(RegisterSecurity2Handler(table_, Handler<'c'>, kConnectPolicyMask), EFI_SUCCESS);
  ASSERT_EQ(RegisterSecurity2Handler(table_, Handler<'v'>, kVerificationMask), EFI_SUCCESS);
  ASSERT_EQ(RegisterSecurity2Handler(table_, Handler<'m'>, kMeasurementMask), EFI_SUCCESS);
  Answer('v') = EFI_ACCESS_DENIED;
  EXPECT_EQ(Run(kSecurityAllOperations, true), "cv");
  EXPECT_EQ(last_, EFI_ACCESS_DENIED);
  // The second request has no buffer, so c alone would qualify; its own error must be what comes
  // back, not the earlier one from v.
  Answer('c') = EFI_SECURITY_VIOLATION;
  EXPECT_EQ(Run(kSecurityAllOperations, false), "c");
  EXPECT_EQ(last_, EFI_SECURITY_VIOLATION);
}

TEST_F(HandlerTableTest, NeedsAFileOrABufferAndPassesAnEmptyTable) {
  EXPECT_EQ(ExecuteSecurity2Handlers(table_, kSecurityAllOperations, 0, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  // A buffer without a path is a valid request, and with no handler registered nothing objects to
  // it.
  UINT8 buffer[4] = {};
  EXPECT_EQ(ExecuteSecurity2Handlers(table_, kSecurityAllOperations, 0, nullptr, buffer, sizeof buffer, FALSE), EFI_SUCCESS);
}

TEST_F(HandlerTableTest, GrowsBySixteenAndKeepsEveryHandler) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(RegisterSecurity2Handler(table_, Handler<'v'>, kVerificationMask), EFI_SUCCESS);
  ASSERT_EQ(RegisterSecurity2Handler(table_, Handler<'m'>, kMeasurementMask), EFI_SUCCESS);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(RegisterSecurity2Handler(table_, Handler<'c'>, kConnectPolicyMask), EFI_SUCCESS);
  // 20 + 1 + 15 = 36 handlers need three blocks of 16, hence 48. The late c handlers are put in
  // before m, across the growth.
  EXPECT_EQ(table_.capacity, 48u);
  EXPECT_EQ(Run(kSecurityAllOperations, true), std::string(20, 'v') + std::string(15, 'c') + "m");
}

TEST_F(HandlerTableTest, ATableThatCannotGrowLeavesTheHandlerOut) {
  // Sixteen handlers fill the first block, so the next registration has to allocate. When that
  // fails, the old table must stay whole and usable.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(RegisterSecurity2Handler(table_, Handler<'c'>, kConnectPolicyMask), EFI_SUCCESS);
  Platform().Memory().InjectAllocationFailure(0);
  EXPECT_EQ(RegisterSecurity2Handler(table_, Handler<'v'>, kVerificationMask), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(table_.count, 16u);
  EXPECT_EQ(Run(kSecurityAllOperations, true), std::string(16, 'c'));
}

}  // namespace
}  // namespace security::testing
