// Step 50 on the boot board's virtual clock: the prompt's texts in their order, the counter once a
// second at the cursor it puts back, the answers the keys give, the unattended reset, and what
// happens to the earlier phases' buffer as the request goes to SMM or does not.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/ftpm_prompt.h"
#include "boot/steps.h"
#include "boot/tests/boot_fixture.h"
#include "host/memory/address_map.h"
#include "host/pcd/pcd_store.h"
#include "host/testing/reset_matchers.h"
#include "lib/uefi_lib.h"
#include "uefi/protocol/psp_nv.h"

namespace boot::testing {
namespace {

// Runs the reset prompt and its erase request against a recording SMM handler, with keys delivered
// by the virtual clock. Each setup allocates a request buffer, publishes its address and size as
// PCD tokens and registers the handler, which notes the answer byte and returns whatever status
// the test chose. The tests then judge the outcome by the printed counters, the recorded bytes,
// the returned status or reset, and whether the buffer can still be freed. The handler's record is
// global, so setup clears it before each run.
struct Smm {
  std::vector<UINT8> answers;
  // What the handler returns; tests change it after SetUp to play a refusal.
  EFI_STATUS reply = EFI_SUCCESS;
};
Smm gSmm;

// Records the answer before returning the reply, so a refused request still leaves its byte: 1 for
// erase, 0 for keep. A message without data records nothing.
EFI_STATUS EFIAPI EraseHandler(EFI_HANDLE, const void *, void *commBuffer, UINTN *commBufferSize) {
  if (commBuffer != nullptr && commBufferSize != nullptr && *commBufferSize >= 1) gSmm.answers.push_back(*static_cast<UINT8 *>(commBuffer));
  return gSmm.reply;
}

class FtpmPromptTest : public BootTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    gSmm = Smm{};
    ASSERT_EQ(platform->BootServices()->AllocatePool(EfiRuntimeServicesData, kPspNvEraseRequestSize, &buffer), EFI_SUCCESS);
    // Both tokens are 32 bits wide, so the buffer's address has to fit in 32 bits.
    Tokens(reinterpret_cast<UINTN>(buffer), kPspNvEraseRequestSize);
    ASSERT_EQ(pcd.Install(platform->BootServices()), EFI_SUCCESS);
    ASSERT_EQ(platform->Smm().EnterSmm([&] {
      EFI_HANDLE handle = nullptr;
      return platform->Smm().Smst()->SmiHandlerRegister(EraseHandler, &kPspNvEraseRequestGuid, &handle);
    }),
              EFI_SUCCESS);
    // Read last, so that time spent in setup does not count towards the prompt's seconds.
    start = platform->Clock().NowUs();
  }
  // Tests call this again after SetUp to replace the address or the size.
  void Tokens(UINTN address, UINT32 size) {
    pcd.Define(&kAmdPspTokenSpaceGuid, kPcdPspNvEraseBuffer, host::PcdType::U32, address);
    pcd.Define(&kAmdPspTokenSpaceGuid, kPcdPspNvEraseBufferSize, host::PcdType::U32, size);
  }
  // The key reaches the console at `seconds` after the prompt began.
  void KeyAt(double seconds, char16_t key) {
    // A key at zero is already waiting when the prompt starts; it needs no clock advance to
    // arrive.
    if (seconds == 0) {
      platform->Console().PushText(std::u16string(1, key));
      return;
    }
    const UINT64 at = start + static_cast<UINT64>(seconds * 1e6);
    // The callback runs on each clock advance, so the mutable sent flag keeps the key from being
    // pushed twice. A key at 9.2 arrives on the first advance that reaches start + 9,200,000 µs.
    platform->OnClockAdvance([this, at, key, sent = false]() mutable {
      if (!sent && platform->Clock().NowUs() >= at) {
        sent = true;
        platform->Console().PushText(std::u16string(1, key));
      }
    });
  }
  const std::vector<std::u16string> &Printed() { return board->PostManager()->Printed(); }
  // The counters printed, in order.
  std::vector<std::u16string> Counters() {
    std::vector<std::u16string> out;
    // The fixed texts come first, so whatever was printed after them is a counter; if printing
    // stopped earlier, the list is empty.
    for (size_t i = std::size(kFtpmPromptTexts); i < Printed().size(); ++i) out.push_back(Printed()[i]);
    return out;
  }
  // Whether the buffer was still the pool's to free (asked once, at the end of a case: it frees it).
  bool BufferLive() { return platform->BootServices()->FreePool(buffer) == EFI_SUCCESS; }

  host::PcdStore pcd;
  void *buffer = nullptr;
  UINT64 start = 0;
};

// A zero address means there is nothing to ask about: success, with the screen and the clock
// untouched.
TEST_F(FtpmPromptTest, NoBufferNoPrompt) {
  Tokens(0, 0);
  EXPECT_EQ(FtpmResetPrompt(), EFI_SUCCESS);
  EXPECT_TRUE(Printed().empty());
  EXPECT_EQ(board->PostManager()->PrepareScreenCalls(), 0);
  EXPECT_EQ(platform->Clock().NowUs(), start) << "no waiting";
}

TEST_F(FtpmPromptTest, NoKeyForSixtySecondsErasesAndResetsCold) {
  EXPECT_RESET_AND(FtpmResetPrompt(), {
    EXPECT_EQ(reset.type, EfiResetCold);
    EXPECT_EQ(reset.cause, host::ResetCause::ResetSystem);
  });
  EXPECT_EQ(gSmm.answers, std::vector<UINT8>{1});
  EXPECT_EQ(board->PostManager()->PrepareScreenCalls(), 1);
  ASSERT_GE(Printed().size(), std::size(kFtpmPromptTexts));
  for (size_t i = 0; i < std::size(kFtpmPromptTexts); ++i) EXPECT_EQ(Printed()[i], std::u16string(kFtpmPromptTexts[i])) << i;
  std::vector<std::u16string> expected;
  // The counter s is printed once s seconds have passed, and the sixtieth second ends in the reset
  // instead of a print, so 59 is the last.
  for (int s = 1; s < 60; ++s) {
    const std::string digits = std::to_string(s);
    expected.emplace_back(digits.begin(), digits.end());
  }
  EXPECT_EQ(Counters(), expected) << "1 to 59, then the reset";
  const auto &at = board->PostManager()->PrintedAtUs();
  EXPECT_EQ(at.back() - start, 59000000u) << "the 59th counter after 59 seconds";
  EXPECT_GE(platform->Clock().NowUs() - start, 60000000u);
  EXPECT_FALSE(BufferLive()) << "a request that went through frees the buffer";
}

// A key is read at the start of a second and acted on after that second's counter is printed. A
// key at t seconds is thus read at t rounded up, and one more counter than that appears: 0.5 is
// read at 1 and leaves 2 counters, 9.2 is read at 10 and leaves 11.
TEST_F(FtpmPromptTest, KeysAnswerAfterTheirSecondsCounterIsShown) {
  struct Case {
    const char *what;
    double at;
    char16_t key;
    bool reset;
    std::vector<UINT8> answers;
    size_t counters;
  } cases[] = {
      {"'n' at the start of the third second", 2.0, u'n', false, {0}, 3},
      {"'N' halfway through the first", 0.5, u'N', false, {0}, 2},
      {"'y' in the tenth", 9.2, u'y', true, {1}, 11},
      {"'Y' at once", 0.0, u'Y', true, {1}, 1},
      {"another key is ignored", 1.0, u'q', true, {1}, 59},
      // Read at the start of the sixtieth second, the key is not looked at: the time is up first.
      {"'n' in the sixtieth second", 59.0, u'n', true, {1}, 59},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh board, clock and buffer, since the one before may have reset or
    // freed them. The framework's own SetUp and TearDown keep the pairs balanced. KeyAt has to
    // follow SetUp because it uses the new platform and start time.
    TearDown();
    SetUp();
    KeyAt(c.at, c.key);
    // Empty when the prompt returns normally, as it does after 'n'; the answer 0 is still sent to
    // SMM.
    const auto reset = host::testing::CatchReset([&] { FtpmResetPrompt(); });
    EXPECT_EQ(reset.has_value(), c.reset);
    EXPECT_EQ(gSmm.answers, c.answers);
    EXPECT_EQ(Counters().size(), c.counters);
  }
}

TEST_F(FtpmPromptTest, TheCounterIsPrintedWhereTheCursorWasAndTheCursorPutBack) {
  KeyAt(3.0, u'n');
  ASSERT_EQ(FtpmResetPrompt(), EFI_SUCCESS);
  host::PostManagerStandIn &screen = *board->PostManager();
  // The texts account for all five rows (2 + 1 + 1 + 1); the four counters add neither a row nor a
  // column because the cursor goes back after each.
  const UINTN row = screen.Row(), column = screen.Column();
  EXPECT_EQ(column, 0u) << "the counter went where the last text left the cursor, and the cursor back there";
  EXPECT_EQ(row, 5u) << "text 1 begins and ends with a new line, texts 3, 6 and 7 end with one";
  EXPECT_EQ(Counters(), (std::vector<std::u16string>{u"1", u"2", u"3", u"4"}));
}

// A refusal in SMM and a missing communication protocol both return EFI_NOT_FOUND, so the sent and
// freed columns are what tell them apart: the refused request keeps its buffer, the one that could
// not be sent frees it. A bad size stops before either.
TEST_F(FtpmPromptTest, WhatHappensToTheBufferAsTheRequestGoesOrNot) {
  struct Case {
    const char *what;
    UINT32 size;
    EFI_STATUS smmReply;
    bool communication;
    EFI_STATUS status;
    bool sent, freed;
  } cases[] = {
      {"answered", kPspNvEraseRequestSize, EFI_SUCCESS, true, EFI_SUCCESS, true, true},
      {"refused in SMM", kPspNvEraseRequestSize, EFI_ACCESS_DENIED, true, EFI_NOT_FOUND, true, false},
      {"no SMM communication", kPspNvEraseRequestSize, EFI_SUCCESS, false, EFI_NOT_FOUND, false, true},
      {"a size under the header and its byte", kPspNvEraseRequestSize - 1, EFI_SUCCESS, true, EFI_BAD_BUFFER_SIZE, false, false},
      {"no size", 0, EFI_SUCCESS, true, EFI_BAD_BUFFER_SIZE, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Tokens(reinterpret_cast<UINTN>(buffer), c.size);
    gSmm.reply = c.smmReply;
    if (!c.communication) {
      void *communication = nullptr;
      ASSERT_EQ(gBS->LocateProtocol(&kEfiSmmCommunicationProtocolGuid, nullptr, &communication), EFI_SUCCESS);
      EFI_HANDLE handle = nullptr;
      // Room for exactly one handle; a second one carrying the protocol would make LocateHandle
      // fail and stop the case.
      UINTN size = sizeof handle;
      ASSERT_EQ(gBS->LocateHandle(ByProtocol, &kEfiSmmCommunicationProtocolGuid, nullptr, &size, &handle), EFI_SUCCESS);
      ASSERT_EQ(gBS->UninstallProtocolInterface(handle, &kEfiSmmCommunicationProtocolGuid, communication), EFI_SUCCESS);
    }
    EXPECT_EQ(SendPspNvEraseRequest(0), c.status);
    EXPECT_EQ(gSmm.answers.size(), c.sent ? 1u : 0u);
    // The header can be read only if it was written and the buffer not freed, which holds for the
    // refused case alone. MessageLength counts the answer byte without the header.
    if (!c.freed && c.sent) {
      EFI_MM_COMMUNICATE_HEADER header;
      std::memcpy(&header, buffer, sizeof header);
      EXPECT_EQ(header.HeaderGuid, kPspNvEraseRequestGuid);
      EXPECT_EQ(header.MessageLength, 1u);
    }
    // Comes last because the question itself frees a live buffer.
    EXPECT_EQ(BufferLive(), !c.freed);
  }
}

TEST_F(FtpmPromptTest, ABufferThatIsNoPoolMemoryIsNeitherWrittenNorSentNorFreed) {
  // SMRAM (closed to DXE: a write there would fault), a device's registers, memory past the map,
  // and a size that runs past the buffer's pages.
  for (UINT64 address : {host::kSmramBase + 0x100, UINT64(0xFED00000), UINT64(0xFFFFF000)}) {
    Tokens(static_cast<UINTN>(address), kPspNvEraseRequestSize);
    EXPECT_EQ(SendPspNvEraseRequest(1), EFI_INVALID_PARAMETER) << std::hex << address;
  }
  // Here the start is valid and only the 1 GiB size is wrong, so checking the first page alone
  // would not be enough.
  Tokens(reinterpret_cast<UINTN>(buffer), 0x40000000);
  EXPECT_EQ(SendPspNvEraseRequest(1), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gSmm.answers.empty());
  EXPECT_TRUE(BufferLive());
}

// The reset follows the user's answer, not the handler's status: 'y' resets even though the erase
// was refused.
TEST_F(FtpmPromptTest, ARefusedRequestStillEndsInTheReset) {
  gSmm.reply = EFI_DEVICE_ERROR;
  KeyAt(1.0, u'y');
  EXPECT_RESET(FtpmResetPrompt());
  EXPECT_EQ(gSmm.answers, std::vector<UINT8>{1});
  EXPECT_TRUE(BufferLive()) << "a failed call leaves the buffer alone";
}

}  // namespace
}  // namespace boot::testing
