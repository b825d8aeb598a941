// The SMM instance's start on a host platform through the harness front end of the fuzz targets:
// a start that fails late, after the Secure Boot start took the crypto heap, gives its SMRAM back;
// one that succeeds and is taken down does too.
#include <gtest/gtest.h>

#include "variables/fuzz/smm_instance_rig.h"

namespace {

using namespace variables;

TEST(SmmEntry, AStartThatFailsLateLeavesNoSmramBehind) {
  static smmrig::Rig rig;
  struct Case {
    const char *what;
    EFI_STATUS callback;
    bool flashBacked;
  };
  const Case cases[] = {
      {"the front end's callback fails, on flash", EFI_DEVICE_ERROR, true},
      {"the front end's callback fails, memory only", EFI_ACCESS_DENIED, false},
      {"the start succeeds and is taken down", EFI_SUCCESS, true},
  };
  for (const auto &c : cases) {
    rig.ResetFrontEnd(c.flashBacked ? smmrig::kArea : kMemoryOnlyStoreSize);
    smmrig::Start start;
    start.flashBacked = c.flashBacked;
    start.mailbox = rig.HonestMailbox();
    start.callbackStatus = c.callback;
    EXPECT_EQ(rig.Enter(start), c.callback) << c.what;
    rig.Leave();
    EXPECT_TRUE(rig.SmramClean()) << c.what;
    EXPECT_TRUE(rig.GuardsIntact()) << c.what;
  }
}

}  // namespace
