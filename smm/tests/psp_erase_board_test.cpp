// The default board with its real images and another processor in the socket, but no post manager
// to ask the operator: the erase request stays pending through the boot, and at run time the
// operating system sends it through the software-SMI mailbox's run command. By then SMM
// ready-to-boot has taken the handler away: the PSP's data stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "host/board/board.h"
#include "host/board/boot_board.h"
#include "host/core/reset.h"
#include "host/memory/address_map.h"
#include "smm/smm_mailbox.h"
#include "uefi/protocol/psp_nv.h"

namespace smmtest {
namespace {

struct OsAttack {
  host::BoardSession *session = nullptr;
  bool ran = false;
  UINT32 openStatus = 0xFFFFFFFF, runStatus = 0xFFFFFFFF;
};

// What an operating system would do with the mailbox the "UEFI" table names: open it, put the
// erase request in its buffer, run it, close it. Run-time memory is reached at its virtual address.
void SendThroughMailbox(OsAttack &attack) {
  const auto table = attack.session->Acpi().Find(smm::kSmmCommAcpiSignature);
  if (!table) return;
  UINT64 mailboxAt = 0;
  std::memcpy(&mailboxAt, table->bytes.data() + offsetof(smm::SmmCommAcpiTable, Mailbox), sizeof mailboxAt);
  auto *box = reinterpret_cast<volatile smm::SmmCommMailbox *>(mailboxAt + host::kVirtualOffset);
  host::IoBus &io = attack.session->Platform().Io();
  const UINT32 size = 0x1000;
  std::memcpy(const_cast<UINT8 *>(box->CallerBlock), &size, sizeof size);
  box->Command = smm::kMailboxOpen;
  io.IoWrite(1, 0xB2, smm::kMailboxSwSmi);
  attack.openStatus = box->Command;
  if (attack.openStatus != smm::kMailboxSuccess) return;
  auto *buffer = reinterpret_cast<UINT8 *>(box->Buffer + host::kVirtualOffset);
  const EFI_MM_COMMUNICATE_HEADER header{kPspNvEraseRequestGuid, 1};
  std::memcpy(buffer, &header, sizeof header);
  buffer[sizeof header] = kPspNvEraseAnswerErase;
  box->Command = smm::kMailboxRun;
  io.IoWrite(1, 0xB2, smm::kMailboxSwSmi);
  attack.runStatus = box->Command;
  box->Command = smm::kMailboxClose;
  io.IoWrite(1, 0xB2, smm::kMailboxSwSmi);
  attack.ran = true;
}

TEST(PspEraseBoard, TheOperatingSystemCannotEraseThePspDataThroughTheMailbox) {
  OsAttack attack;
  host::BootBoardOptions bootOptions;
  bootOptions.ownVariables = false;
  bootOptions.postManager = false;  // nobody asks the operator: the request stays pending
  bootOptions.whileRunning = [&attack](EFI_RUNTIME_SERVICES *) { SendThroughMailbox(attack); };
  host::BootBoard bootBoard(bootOptions);
  host::BoardOptions options;
  options.imageFolder = FW_IMAGE_DIR;
  options.processor = host::psp::kOtherProcessor;
  options.customize = [&](host::HostPlatform &platform) { bootBoard.Attach(platform); };
  host::Board board(options);
  const std::vector<UINT8> before(board.Flash().Image().begin(), board.Flash().Image().end());
  {
    host::BoardSession session(board);
    attack.session = &session;
    std::optional<host::ResetCause> cause;
    try {
      session.Platform().Dispatch();
      session.Platform().RunDxe();
    } catch (const host::ResetException &reset) {
      cause = reset.cause;
    }
    EXPECT_EQ(cause, host::ResetCause::Shutdown) << "the board boots its operating system (the fallback boots BootOrder)";
    EXPECT_TRUE(session.Psp().Erases().empty());
    EXPECT_NE(session.Psp().Buffer(), nullptr) << "the request was pending all along";
  }
  ASSERT_TRUE(attack.ran) << "the mailbox could not be opened: " << std::hex << attack.openStatus;
  EXPECT_NE(attack.runStatus, smm::kMailboxSuccess) << "no handler answers the erase request after ready-to-boot";
  const auto now = board.Flash().Image();
  EXPECT_TRUE(std::equal(now.begin() + host::psp::kNvDataOffset, now.begin() + host::psp::kFtpmNvOffset + host::psp::kFtpmNvSize,
                         before.begin() + host::psp::kNvDataOffset))
      << "the PSP's data is as it was";
}

}  // namespace
}  // namespace smmtest
