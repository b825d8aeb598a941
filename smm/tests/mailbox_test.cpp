// The software-SMI mailbox as a caller outside SMM drives it through port 0xB2, its "UEFI" table as
// iasl reads it, the caller-block road through QelSmmCommunication, and the communication-buffer
// rule of the buffer check.
#include "smm/smm_mailbox.h"

#include <filesystem>

#include "host/acpi/iasl.h"
#include "host/memory/address_map.h"
#include "host/pcd/pcd_store.h"
#include "uefi/protocol/pcd.h"
#include "smm/tests/services_fixture.h"

namespace smmtest {
namespace {

using smm::kMailboxAccessDenied;
using smm::kMailboxBadBufferSize;
using smm::kMailboxInvalidParameter;
using smm::kMailboxNotFound;
using smm::kMailboxSuccess;
using smm::kMailboxUnsupported;

constexpr EFI_GUID kEcho = {0x0EC40EC4, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// What EchoHandler saw, plus two controls: during runs inside the handler, and a non-zero reply
// replaces the message length. It is global because the handler is a plain function with no
// context of its own here.
struct Seen {
  int calls = 0;
  void *commBuffer = nullptr;
  UINTN size = 0;
  UINTN *sizePointer = nullptr;
  std::function<void()> during;
  UINTN reply = 0;
};
Seen gSeen;

EFI_STATUS EFIAPI EchoHandler(EFI_HANDLE, const void *, void *commBuffer, UINTN *commBufferSize) {
  ++gSeen.calls;
  gSeen.commBuffer = commBuffer;
  gSeen.sizePointer = commBufferSize;
  // Pointer and length are recorded before the hook runs, so a hook that rewrites shared memory
  // cannot change what the test later compares.
  gSeen.size = commBufferSize ? *commBufferSize : 0;
  if (gSeen.during) gSeen.during();
  // Zero means the length is left as it came in. A test that sets a reply needs a dispatch that
  // passes a size pointer.
  if (gSeen.reply != 0) *commBufferSize = gSeen.reply;
  return EFI_SUCCESS;
}

// Plays both sides: it writes the shared mailbox as an outside caller would, and looks into
// smm::State() to compare with what SMM holds.
class MailboxTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    // The record is global and would otherwise carry calls and hooks over from the previous test.
    gSeen = Seen{};
    // A fatal failure here keeps the test bodies from running, so they can use Box() without a
    // null check.
    ASSERT_NE(Box(), nullptr);
    InSmm([&] {
      EFI_HANDLE handle = nullptr;
      return core.Smst()->SmiHandlerRegister(EchoHandler, &kEcho, &handle);
    });
  }

  smm::SmmCommMailbox *Box() { return smm::State().mailbox.mailbox; }
  UINT8 *Buffer() { return reinterpret_cast<UINT8 *>(smm::State().mailbox.buffer); }
  // Reads the caller block as 32-bit words: Word(2) is bytes 8 to 11. In an open request, word 0
  // is the size and word 1 the reopen flag; in a forwarded request, word 0 is the target SMI.
  UINT32 Word(int i) {
    UINT32 v;
    std::memcpy(&v, Box()->CallerBlock + 4 * i, 4);
    return v;
  }
  void SetWord(int i, UINT32 v) { std::memcpy(Box()->CallerBlock + 4 * i, &v, 4); }
  // What a caller outside SMM does: command (and size) into the mailbox, then the software SMI.
  UINT32 Send(UINT32 command, UINT8 smi = smm::kMailboxSwSmi) {
    // The status comes back in the field that carried the command, so a command that was not
    // processed reads back unchanged.
    Box()->Command = command;
    core.SoftwareSmi(smi, 0);
    return Box()->Command;
  }
  UINT32 Open(UINT32 size = smm::kMailboxBufferSize) {
    SetWord(0, size);
    return Send(smm::kMailboxOpen);
  }
  // Lays out the message header: GUID in bytes 0 to 15, length in bytes 16 to 23. The data starts
  // at byte 24 and is left as it is.
  void Message(const EFI_GUID &guid, UINT64 length) {
    std::memcpy(Buffer(), &guid, sizeof guid);
    std::memcpy(Buffer() + 16, &length, 8);
  }
  // Covers the shared fields only. SMM's own open flag is separate and can still be set when this
  // returns true, as it is after a run.
  bool Closed() { return Box()->State == 0 && Box()->Buffer == 0 && Box()->Sequence == 0; }
};

TEST_F(MailboxTest, AcpiTablePublishesTheMailboxAsIaslReadsIt) {
  const auto table = acpi.Find(smm::kSmmCommAcpiSignature);
  ASSERT_TRUE(table);
  // 72 is the 0x48 that iasl is expected to print as the table length below.
  ASSERT_EQ(table->length, 72u);
  smm::SmmCommAcpiTable t;
  std::memcpy(&t, table->bytes.data(), sizeof t);
  EXPECT_EQ(t.Mailbox, reinterpret_cast<UINT64>(Box()));
  EXPECT_EQ(t.SwSmi, 0xD9u);
  EXPECT_EQ(t.Value2, 2);
  EXPECT_EQ(t.Value24, 24u);
  EXPECT_EQ(std::memcmp(t.Header.OemId, "QELVAR", 6), 0);
  EFI_MEMORY_TYPE type;
  // The whole range is checked, not just its first byte. Runtime data stays reserved after boot
  // services end, so the operating system does not reuse it.
  ASSERT_TRUE(arena.TypeOf(reinterpret_cast<UINT64>(Box()), sizeof(smm::SmmCommMailbox), &type));
  EXPECT_EQ(type, EfiRuntimeServicesData);
  ASSERT_TRUE(arena.TypeOf(smm::State().mailbox.buffer, smm::kMailboxBufferSize, &type));
  EXPECT_EQ(type, EfiRuntimeServicesData);
  EXPECT_TRUE(Closed()) << "a fresh mailbox reads closed";

  // Placed after the direct checks, so a machine without iasl still runs those before the test is
  // marked as skipped.
  if (!host::IaslAvailable()) GTEST_SKIP() << "iasl is not installed";
  const std::string dir = host::FreshDirectory("mailbox");
  acpi.Dump(dir);
  // The second opinion reads the dumped bytes with its own parser, so it does not depend on the
  // SmmCommAcpiTable layout used above.
  const std::string dsl = host::IaslDisassemble(dir + "/UEFI.dat");
  ASSERT_FALSE(dsl.empty());
  for (const char *expected : {"Signature : \"UEFI\"", "Table Length : 00000048", "Revision : 01",
                               "UUID Identifier : BAEDB05D-F2CE-485B-B454-C251870CDEFC", "Data Offset : 0036",
                               "Asl Compiler Revision : 01000013"})
    EXPECT_NE(dsl.find(expected), std::string::npos) << expected << "\n" << dsl;
  // iasl prints this remark next to a checksum that does not add up, so its absence confirms the
  // table's checksum.
  EXPECT_EQ(dsl.find("Incorrect checksum"), std::string::npos) << dsl;
}

TEST_F(MailboxTest, OpenAndClose) {
  // One byte more than the buffer holds. The open is refused, and word 0 changes from the
  // requested 0x40001 to 0x40000, which tells the caller what it may ask for.
  EXPECT_EQ(Open(0x40001), kMailboxBadBufferSize);
  EXPECT_EQ(Word(0), 0x40000u) << "the granted size";
  EXPECT_TRUE(Closed());

  EXPECT_EQ(Open(0x40000), kMailboxSuccess);
  EXPECT_EQ(Box()->State, 2u);
  EXPECT_EQ(Box()->Buffer, smm::State().mailbox.buffer);
  EXPECT_EQ(Box()->Sequence, 1u);
  EXPECT_EQ(Word(1), 1u) << "an open leaves the reopen flag set";

  EXPECT_EQ(Open(0x100), kMailboxSuccess) << "the reopen flag lets a second open through";
  EXPECT_EQ(Box()->Sequence, 2u);
  // The caller gives up the reopen flag, so the next open meets a mailbox that is in use. The
  // refusal must not advance the sequence.
  SetWord(1, 0);
  EXPECT_EQ(Open(0x100), kMailboxAccessDenied) << "open while open without the flag";
  EXPECT_EQ(Box()->Sequence, 2u);

  // SMM still expects 2. A caller that lost the mailbox to a later open holds an old number and
  // cannot close it for the new owner.
  Box()->Sequence = 1;  // stale
  EXPECT_EQ(Send(smm::kMailboxClose), kMailboxInvalidParameter);
  EXPECT_EQ(Box()->State, 2u) << "a refused close leaves the mailbox open";
  Box()->Sequence = 2;
  EXPECT_EQ(Send(smm::kMailboxClose), kMailboxSuccess);
  EXPECT_TRUE(Closed());
  EXPECT_EQ(Send(smm::kMailboxClose), kMailboxAccessDenied) << "close when closed";
  EXPECT_EQ(Open(0x100), kMailboxSuccess) << "after a close no flag is needed";
  // Only the successful opens counted: 1, 2 and, after the close, 3. The refused open and the
  // closes left the number alone.
  EXPECT_EQ(Box()->Sequence, 3u) << "the sequence is never reset";
}

TEST_F(MailboxTest, RunDispatchesTheMessageAndClosesTheFields) {
  ASSERT_EQ(Open(), kMailboxSuccess);
  Message(kEcho, 32);
  EXPECT_EQ(Send(smm::kMailboxRun), kMailboxSuccess);
  EXPECT_EQ(gSeen.calls, 1);
  // The handler gets the data behind the 24-byte header, not the header itself.
  EXPECT_EQ(gSeen.commBuffer, Buffer() + 24);
  EXPECT_EQ(gSeen.size, 32u);
  EXPECT_FALSE(smram.Contains(0, 0)) << "sanity";
  // The pointer must lie in SMRAM or outside the arena altogether, as a host stack variable does.
  // A pointer into the shared buffer would be in the arena and fail both halves.
  EXPECT_TRUE(smram.Contains(reinterpret_cast<UINT64>(gSeen.sizePointer), sizeof(UINTN)) ||
              !arena.Contains(reinterpret_cast<UINT64>(gSeen.sizePointer), sizeof(UINTN)))
      << "handlers get the length from SMM's own copy, not from the shared buffer";
  EXPECT_TRUE(Closed());
  // The sequence field is now 0, so the close fails on its arguments. With the open flag clear the
  // answer would be kMailboxAccessDenied, as in OpenAndClose.
  EXPECT_EQ(Send(smm::kMailboxClose), kMailboxInvalidParameter) << "the open flag stays set after a run";
  EXPECT_EQ(Open(0x100), kMailboxSuccess) << "the flag the last open left lets the next one through";

  // The header takes 24 of the 0x40000 bytes, leaving 0x3FFE8 for data; this asks for 0x3FFE9.
  Message(kEcho, 0x40000 - 24 + 1);
  const UINT32 sequence = Box()->Sequence;
  EXPECT_EQ(Send(smm::kMailboxRun), smm::kMailboxRun) << "an oversized message is not run";
  EXPECT_EQ(gSeen.calls, 1);
  EXPECT_EQ(Box()->Sequence, sequence) << "and the mailbox is not changed";

  // No new open is needed, because the oversized run left the mailbox open. 0x3FFE8 bytes fill the
  // buffer to its last byte.
  Message(kEcho, 0x40000 - 24);
  EXPECT_EQ(Send(smm::kMailboxRun), kMailboxSuccess) << "the largest message that fits";
  EXPECT_EQ(gSeen.calls, 2);
}

TEST_F(MailboxTest, RunUsesItsOwnCopyOfTheHeader) {
  ASSERT_EQ(Open(), kMailboxSuccess);
  Message(kEcho, 64);
  // The hook fires after dispatch has begun, so a run that read the header or the sequence again
  // afterwards would pick up these values.
  gSeen.during = [&] {
    // Another processor rewrites the header and the mailbox while the handler runs.
    const UINT64 huge = ~UINT64(0);
    std::memcpy(Buffer() + 16, &huge, 8);
    Box()->Sequence = 0x77777777;
  };
  // The shared length goes from 64 to the hook's huge value and ends at 20, so the reply must be
  // written after the handler returns.
  gSeen.reply = 20;
  EXPECT_EQ(Send(smm::kMailboxRun), kMailboxSuccess);
  EXPECT_EQ(gSeen.size, 64u);
  UINT64 length;
  std::memcpy(&length, Buffer() + 16, 8);
  EXPECT_EQ(length, 20u) << "the handler's reply length reaches the caller";
  EXPECT_TRUE(Closed());
}

TEST_F(MailboxTest, Refusals) {
  ASSERT_EQ(Open(), kMailboxSuccess);
  Message(kEcho, 16);
  // Each refusal changes one field and restores it before the next, so only that field can cause
  // the status. The refused runs leave the mailbox open, which lets the sequence remain 1.
  Box()->Sequence = 99;
  EXPECT_EQ(Send(smm::kMailboxRun), kMailboxInvalidParameter) << "run with a stale sequence";
  EXPECT_EQ(gSeen.calls, 0);
  Box()->Sequence = 1;
  Message(kEcho, 16);
  Box()->Buffer = 0x1000;
  EXPECT_EQ(Send(smm::kMailboxRun), kMailboxInvalidParameter) << "run naming another buffer";
  Box()->Buffer = smm::State().mailbox.buffer;
  // This run passes the mailbox checks and fails only in dispatch, so the fields are closed here,
  // unlike after the two refusals before it.
  Message(EFI_GUID{0xDEAD, 0, 0, {}}, 16);
  EXPECT_EQ(Send(smm::kMailboxRun), kMailboxNotFound) << "no handler for the GUID";
  EXPECT_TRUE(Closed());
  EXPECT_EQ(Send(smm::kMailboxRequest), kMailboxUnsupported) << "a request sent through 0xD9";
  EXPECT_EQ(Send(0x12345678), kMailboxUnsupported);
  // Cleared directly in SMM's state, because the run above closed only the shared fields and a
  // further run would still find the flag set.
  smm::State().mailbox.open = 0;
  EXPECT_EQ(Send(smm::kMailboxRun), kMailboxAccessDenied) << "run when not open";

  // The handler only answers the dispatcher's 16-byte software-SMI context.
  Box()->Command = smm::kMailboxOpen;
  // Together with the open command this is a request that would be granted, so an unchanged
  // Command shows that the context alone stopped it.
  SetWord(0, 0x10);
  // Two sizes are too short and 17 is one too long: the size has to equal 16, not merely reach it.
  for (UINTN size : {UINTN(0), UINTN(8), UINTN(17)}) {
    UINT8 context[32] = {};
    InSmm([&] { smm::SmmMailboxHandler(nullptr, nullptr, context, &size); });
    EXPECT_EQ(Box()->Command, smm::kMailboxOpen) << size;
  }
  InSmm([&] { smm::SmmMailboxHandler(nullptr, nullptr, nullptr, nullptr); });
  EXPECT_EQ(Box()->Command, smm::kMailboxOpen);
}

// ---- The communication-buffer rule ------------------------------------------------------------

class LockedMailboxTest : public MailboxTest {
 protected:
  // The scripted descriptor starts one page below the buffer and spans 0x42 pages: one before it,
  // 0x40 for its 0x40000 bytes, and one after it.
  void SetUp() override {
    MailboxTest::SetUp();
    // Run-time data around the buffer on both sides, so the memory-map test passes across its edges
    // and the mailbox rule decides.
    dxe.SetMemoryMap({EFI_MEMORY_DESCRIPTOR{EfiRuntimeServicesData, C() - 0x1000, 0, 0x42, 0}});
    core.SignalReadyToLock();
  }
  UINT64 C() { return smm::State().mailbox.buffer; }
};

TEST_F(LockedMailboxTest, BufferInsideIsValidOnlyWhileOpen) {
  struct Case {
    const char *what;
    bool open;
    // UINT64(-8) wraps when added to C(), giving C() - 8. A 16-byte range from there ends 8 bytes
    // inside the buffer.
    UINT64 offset;  // from C, may be "negative"
    UINT64 length;
    EFI_STATUS expected;
    UINT32 status;
  } cases[] = {
      {"closed, inside", false, 0x100, 0x10, EFI_ACCESS_DENIED, kMailboxAccessDenied},
      {"open, inside", true, 0x100, 0x10, EFI_SUCCESS, kMailboxSuccess},
      {"open, the whole buffer", true, 0, 0x40000, EFI_SUCCESS, kMailboxSuccess},
      {"open, zero length inside", true, 0x100, 0, EFI_INVALID_PARAMETER, kMailboxInvalidParameter},
      {"straddles the end", true, 0x40000 - 8, 16, EFI_ACCESS_DENIED, kMailboxAccessDenied},
      {"straddles the start", true, UINT64(-8), 16, EFI_ACCESS_DENIED, kMailboxAccessDenied},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.open) {
      // An earlier case may have left the mailbox open, and without the reopen flag this open
      // would then be denied.
      SetWord(1, 1);
      ASSERT_EQ(Open(), kMailboxSuccess);
    } else if (Box()->State == 2) {
      // Needed only if a closed case follows an open one; in the present order the closed case
      // comes first and finds a fresh mailbox.
      ASSERT_EQ(Send(smm::kMailboxClose), kMailboxSuccess);
    }
    // A marker that is none of the expected statuses, so the comparison below proves that the
    // check itself wrote the field.
    Box()->Command = 0xAAAAAAAA;
    EXPECT_EQ(CheckMemory(C() + c.offset, c.length), c.expected);
    // The check answers twice: by its return value to the SMM code, and through Command to the
    // caller outside.
    EXPECT_EQ(Box()->Command, c.status);
  }
  // Touching the buffer's edge from outside is fine and reports nothing.
  Box()->Command = 0xAAAAAAAA;
  // The end address is already outside, so an empty range there is accepted, while the same empty
  // range at offset 0x100 was refused.
  EXPECT_EQ(CheckMemory(C() + 0x40000, 0), EFI_SUCCESS);
  EXPECT_EQ(Box()->Command, 0xAAAAAAAAu);
  // So is an empty range that ends where the buffer starts.
  EXPECT_EQ(CheckMemory(C(), 0), EFI_SUCCESS);
  EXPECT_EQ(Box()->Command, 0xAAAAAAAAu);
  // The last byte before the buffer: the range ends exactly at the start without overlapping.
  EXPECT_EQ(CheckMemory(C() - 1, 1), EFI_SUCCESS);
  EXPECT_EQ(Box()->Command, 0xAAAAAAAAu);
}

TEST_F(LockedMailboxTest, AfterARunTheBufferIsRefused) {
  ASSERT_EQ(Open(), kMailboxSuccess);
  Message(kEcho, 16);
  // The same range passes here and is denied after the run, which pins down the moment of closing:
  // after the handler returns, not before it is called.
  gSeen.during = [&] { EXPECT_EQ(smm::CheckMemoryBuffer(C() + 24, 16), EFI_SUCCESS) << "a handler checking its message during the run"; };
  EXPECT_EQ(Send(smm::kMailboxRun), kMailboxSuccess);
  gSeen.during = nullptr;
  EXPECT_EQ(CheckMemory(C() + 24, 16), EFI_ACCESS_DENIED) << "the fields are closed even though the open flag stays";
}

// ---- Requests for another software SMI -------------------------------------------------------

constexpr UINT8 kServiceSmi = 0x50;
// Script and results of ServiceHandler. value is the SMI number the handler claims to serve, block
// receives the caller's 56 bytes (14 words), and answer set to false makes it look without
// replying.
struct Service {
  EFI_STATUS get = EFI_SUCCESS, set = EFI_SUCCESS;
  UINT32 value = kServiceSmi;
  UINT8 block[56] = {};
  bool answer = true;
};
Service gService;

EFI_STATUS EFIAPI ServiceHandler(EFI_HANDLE, const void *, void *, UINTN *) {
  QelSmmCommunication *comm = nullptr;
  if (EFI_ERROR(smm::State().smst->SmmLocateProtocol(&kQelSmmCommunicationGuid, nullptr, reinterpret_cast<void **>(&comm)))) return EFI_SUCCESS;
  // The request must be fetched before it can be answered. When the fetch fails, no answer is
  // written and the caller's block keeps its contents.
  gService.get = comm->GetCallerBlock(comm, gService.value, gService.block);
  if (EFI_ERROR(gService.get) || !gService.answer) return EFI_SUCCESS;
  UINT8 answer[56];
  // Each byte differs, so a test can check one position: byte 10 is 0xAA. The first four bytes are
  // then replaced by the SMI number.
  for (int i = 0; i < 56; ++i) answer[i] = static_cast<UINT8>(0xA0 + i);
  std::memcpy(answer, &gService.value, 4);
  gService.set = comm->SetCallerBlock(comm, gService.value, answer);
  return EFI_SUCCESS;
}

class RequestTest : public MailboxTest {
 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    // Restores the default script and clears the last block, since the handler works on a global.
    gService = Service{};
    InSmm([&] {
      EFI_SMM_SW_DISPATCH2_PROTOCOL *dispatch = nullptr;
      core.Smst()->SmmLocateProtocol(&kEfiSmmSwDispatch2ProtocolGuid, nullptr, reinterpret_cast<void **>(&dispatch));
      EFI_SMM_SW_REGISTER_CONTEXT context{kServiceSmi};
      EFI_HANDLE handle = nullptr;
      return dispatch->Register(dispatch, ServiceHandler, &context, &handle);
    });
  }
  // Opens through the mailbox's own SMI, then raises the service's SMI with the request. Word 0 is
  // set after the open because the open uses it for the size, and word 1 is skipped because it
  // holds the reopen flag.
  UINT32 Request(UINT32 target) {
    EXPECT_EQ(Open(), kMailboxSuccess);
    SetWord(0, target);
    // Word 2 becomes 0x22222222 and word 13 becomes 0xDDDDDDDD, so a shifted copy shows up as a
    // wrong value.
    for (int i = 2; i < 14; ++i) SetWord(i, 0x11111111u * i);
    return Send(smm::kMailboxRequest, kServiceSmi);
  }
};

TEST_F(RequestTest, AnsweredThroughTheCallerBlock) {
  EXPECT_EQ(Request(kServiceSmi), kMailboxSuccess);
  EXPECT_EQ(gService.get, EFI_SUCCESS);
  EXPECT_EQ(gService.set, EFI_SUCCESS);
  UINT32 parameter;
  // Offset 8 is word 2, the first parameter after the target and the flag.
  std::memcpy(&parameter, gService.block + 8, 4);
  EXPECT_EQ(parameter, 0x22222222u) << "the handler got the caller's parameters";
  EXPECT_EQ(Box()->CallerBlock[10], 0xAA) << "the caller finds the answer";
  EXPECT_TRUE(Closed());
}

TEST_F(RequestTest, ARequestForAnotherSmiFailsVisibly) {
  // The caller names 0x51 but raises 0x50. The handler asks for 0x50, does not match, and the
  // caller gets an error in place of its own command.
  EXPECT_EQ(Request(kServiceSmi + 1), kMailboxInvalidParameter) << "a pending request that is not served is not reported as answered";
  EXPECT_EQ(gService.get, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Closed());
  EXPECT_EQ(Word(2), 0x22222222u) << "the caller's block is left as it was";
}

TEST_F(RequestTest, NoPendingRequest) {
  // An SMI handler that asks when the mailbox is closed, or open with another command.
  core.SoftwareSmi(kServiceSmi, 0);
  // The service starts out with EFI_SUCCESS in get, so this value shows that the handler ran and
  // asked.
  EXPECT_EQ(gService.get, EFI_NOT_FOUND);
  // After an open, Command holds the success status and not a request, so there is still nothing
  // pending for the handler.
  ASSERT_EQ(Open(), kMailboxSuccess);
  core.SoftwareSmi(kServiceSmi, 0);
  EXPECT_EQ(gService.get, EFI_NOT_FOUND);
  EXPECT_TRUE(Closed()) << "the failed look closes the fields";
}

TEST_F(RequestTest, PendingRequestIsNotReportedByTheBufferCheck) {
  core.SignalReadyToLock();
  gService.answer = false;
  EXPECT_EQ(Open(), kMailboxSuccess);
  SetWord(0, kServiceSmi);
  // Written without raising an SMI, so the request stays pending while the check and the protocol
  // are called by hand.
  Box()->Command = smm::kMailboxRequest;
  // With other commands the check stores its status in Command, as the locked tests show. Doing so
  // here would wipe out the request before its handler saw it.
  EXPECT_EQ(CheckMemory(smm::State().mailbox.buffer + 0x40, 0x40), EFI_SUCCESS);
  EXPECT_EQ(Box()->Command, smm::kMailboxRequest) << "the pending command is kept for its handler";
  QelSmmCommunication *comm = static_cast<QelSmmCommunication *>(SmmProtocol(kQelSmmCommunicationGuid));
  ASSERT_NE(comm, nullptr);
  // A refused answer must not use up the request; the look that follows still finds it.
  EXPECT_EQ(InSmm([&] { return comm->SetCallerBlock(comm, kServiceSmi, nullptr); }), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InSmm([&] { return comm->GetCallerBlock(comm, kServiceSmi, Box()->CallerBlock); }), EFI_SUCCESS) << "the block itself as target";
  EXPECT_EQ(Box()->Command, smm::kMailboxRequest) << "still pending after a look";
}

TEST_F(MailboxTest, CommunicationBufferMember) {
  auto *comm = static_cast<QelSmmCommunication *>(SmmProtocol(kQelSmmCommunicationGuid));
  ASSERT_NE(comm, nullptr);
  EXPECT_EQ(comm->Revision, 1u);
  void *buffer = nullptr;
  UINT32 size = 0;
  EXPECT_EQ(InSmm([&] { return comm->GetCommunicationBuffer(comm, &buffer, &size); }), EFI_SUCCESS);
  EXPECT_EQ(buffer, Buffer());
  EXPECT_EQ(size, 0x40000u);
  // Both outputs are required; leaving out either one is refused.
  EXPECT_EQ(InSmm([&] { return comm->GetCommunicationBuffer(comm, nullptr, &size); }), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InSmm([&] { return comm->GetCommunicationBuffer(comm, &buffer, nullptr); }), EFI_INVALID_PARAMETER);
}

// ---- Set-up and teardown --------------------------------------------------------------------

class MailboxSetupTest : public ServicesTest {
 protected:
  // The constructor runs before SetUp, so the fixture does not start the services and a test can
  // arrange a failure first.
  MailboxSetupTest() { startInSetUp = false; }
  // Looks in each place the set-up leaves a trace: the two pointers in SMM's state, the protocol,
  // and the ACPI table.
  void ExpectNoMailbox() {
    EXPECT_EQ(smm::State().mailbox.mailbox, nullptr);
    EXPECT_EQ(smm::State().mailbox.buffer, 0u);
    EXPECT_EQ(SmmProtocol(kQelSmmCommunicationGuid), nullptr);
    EXPECT_FALSE(acpi.Find(smm::kSmmCommAcpiSignature)) << "no table may name a mailbox that is not there";
  }
};

// Does nothing; it exists to occupy a software SMI number.
EFI_STATUS EFIAPI Squatter(EFI_HANDLE, const void *, void *, UINTN *) { return EFI_SUCCESS; }

TEST_F(MailboxSetupTest, FailedStepsTearDownWhatWasBuilt) {
  struct Case {
    const char *what;
    std::function<void()> arrange;
  } cases[] = {
      {"no pages for the buffer", [&] { arena.InjectAllocationFailure(2, 1); }},  // after the region table's pool and pages
      {"no pool for the mailbox", [&] { arena.InjectAllocationFailure(3, 1); }},
      {"no ACPI table service", [&] { dxe.RemoveProtocol(kEfiAcpiTableProtocolGuid); }},
      {"software SMI 0xD9 already taken", [&] {
         InSmm([&] {
           EFI_SMM_SW_DISPATCH2_PROTOCOL *dispatch = nullptr;
           core.Smst()->SmmLocateProtocol(&kEfiSmmSwDispatch2ProtocolGuid, nullptr, reinterpret_cast<void **>(&dispatch));
           EFI_SMM_SW_REGISTER_CONTEXT context{0xD9};
           EFI_HANDLE handle = nullptr;
           return dispatch->Register(dispatch, Squatter, &context, &handle);
         });
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Start has to build from an empty state, not from the pointers the previous case left.
    smm::State() = smm::SmmCoreServices{};
    // Taken before the start, so the comparison below covers this case's own allocations.
    const size_t pages = dxe.OutstandingPages();
    c.arrange();
    EXPECT_EQ(Start(), EFI_SUCCESS) << "the services go on without the mailbox";
    arena.InjectAllocationFailure(0, 0);
    ExpectNoMailbox();
    // OutstandingPages counts allocations, not pages, so the one extra is the region table
    // whatever its length. A mailbox buffer left behind would make it two.
    EXPECT_EQ(dxe.OutstandingPages(), pages + 1) << "only the region table's pages stay";
    EXPECT_NE(SmmProtocol(kSmmBufferCheckGuid), nullptr);
    // The buffer check was started successfully and is taken down by hand, so the next Start can
    // install it again.
    InSmm([] { smm::SmmBufferCheckTeardown(); });
  }
}

TEST_F(MailboxSetupTest, NothingIsSetUpAfterReadyToLock) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Removes the mailbox before the lock. If it were still there, a second set-up would change
  // nothing anyway and the lock would prove nothing.
  InSmm([] { smm::SmmMailboxTeardown(); });
  ExpectNoMailbox();
  core.SignalReadyToLock();
  InSmm([&] {
    void *dispatch = nullptr;
    core.Smst()->SmmLocateProtocol(&kEfiSmmSwDispatch2ProtocolGuid, nullptr, &dispatch);
    // Called with the arguments of a protocol notification: the GUID, the interface and a null
    // handle.
    return smm::SmmMailboxSetup(&kEfiSmmSwDispatch2ProtocolGuid, dispatch, nullptr);
  });
  ExpectNoMailbox();
}

TEST_F(MailboxSetupTest, SetUpRunsOnceWithEffect) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  smm::SmmCommMailbox *first = smm::State().mailbox.mailbox;
  InSmm([&] {
    void *dispatch = nullptr;
    core.Smst()->SmmLocateProtocol(&kEfiSmmSwDispatch2ProtocolGuid, nullptr, &dispatch);
    return smm::SmmMailboxSetup(&kEfiSmmSwDispatch2ProtocolGuid, dispatch, nullptr);
  });
  // The pointer alone would not reveal a second ACPI table, so the table count is checked as well.
  EXPECT_EQ(smm::State().mailbox.mailbox, first);
  EXPECT_EQ(acpi.Tables().size(), 1u);
}

}  // namespace
}  // namespace smmtest

namespace smmtest {
namespace {

// The table carries the platform's own ACPI identity when its configuration database sets one,
// and the built-in one for every token it leaves unset.
TEST(AcpiOemIdentity, ComesFromThePlatformConfiguration) {
  host::PhysicalMemory arena(host::kArenaBase, 0x400000, "arena");
  DxeStandin dxe(arena);
  host::PcdStore pcd;
  const UINT8 oemId[6] = {'H', 'A', 'V', 'R', 'O', 'X'};
  // Only the OEM ID and the revision are defined. Table ID and creator ID stay unset so that one
  // call covers both paths.
  pcd.DefinePtr(nullptr, kPcdAcpiDefaultOemId, oemId, sizeof oemId);
  pcd.Define(nullptr, kPcdAcpiDefaultOemRevision, host::PcdType::U32, 7);
  pcd.Bind();
  // The reader is given only the boot services, so the PCD protocol has to be installed before the
  // call.
  ASSERT_EQ(dxe.InstallProtocol(kPcdProtocolGuid, const_cast<PCD_PROTOCOL *>(&host::PcdStore::PcdProtocol())), EFI_SUCCESS);

  smm::AcpiOemDefaults oem;
  smm::ReadAcpiOemIdentity(dxe.BootServices(), oem);
  // The ID is exactly six bytes with no terminator, so it is compared by length and not as a
  // string.
  EXPECT_EQ(std::memcmp(oem.oemId.data(), "HAVROX", 6), 0);
  EXPECT_EQ(oem.oemRevision, 7u);
  // Compared with a default-constructed object, so the test keeps holding if the built-in values
  // change.
  EXPECT_EQ(oem.oemTableId, smm::AcpiOemDefaults{}.oemTableId) << "an unset token keeps the built-in value";
  EXPECT_EQ(oem.creatorId, smm::AcpiOemDefaults{}.creatorId);
}

}  // namespace
}  // namespace smmtest
