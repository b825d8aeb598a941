/*
 * Connects the SMM core to a small DXE core and checks what crosses between them: the protocols
 * DXE code finds, messages sent to SMM handlers, and boot phases that turn into SMM markers.
 * SmmDxeTest::SetUp hands MiniDxe's system table to smm.ConnectDxe, registers MessageHandler for
 * kMessage and allocates one 256-byte buffer. A message test writes a header with Header and calls
 * Communicate, and the core validates the buffer, enters SMM and passes the part behind the header
 * to MessageHandler. The handler records what it saw in the global heard, which SetUp resets.
 */
#include <cstring>
#include <vector>

#include "host/core/events.h"
#include "host/core/protocol_db.h"
#include "host/smm/tests/smm_fixture.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/smm_buffer_check.h"

namespace host::testing {
namespace {

constexpr EFI_GUID kMessage = {0x5C2E1A90, 0x3B4D, 0x4E5F, {0xA6, 0x07, 0x18, 0x29, 0x3A, 0x4B, 0x5C, 0x6D}};
// Differs from kMessage only in the last byte, and no handler is registered for it.
constexpr EFI_GUID kUnheard = {0x5C2E1A90, 0x3B4D, 0x4E5F, {0xA6, 0x07, 0x18, 0x29, 0x3A, 0x4B, 0x5C, 0x6E}};

// Just enough of a DXE core for the SMM core to connect to: the real protocol database and
// events, and the boot services the connection uses.
class MiniDxe : public ProtocolDbHost {
 public:
  // The boot services are plain function pointers without an object argument, so the lambdas find
  // their MiniDxe through current. That allows one instance at a time, and current has to be set
  // before the first service call.
  MiniDxe(PhysicalMemory &arena, Clock &clock) : arena_(arena), events(clock), db(*this, 0x4458) {
    current = this;
    bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    bs.AllocatePool = [](EFI_MEMORY_TYPE type, UINTN size, void **buffer) { return current->arena_.AllocatePool(type, size, buffer); };
    bs.FreePool = [](void *buffer) { return current->arena_.FreePool(buffer); };
    bs.InstallProtocolInterface = [](EFI_HANDLE *h, const EFI_GUID *g, EFI_INTERFACE_TYPE t, void *i) { return current->db.InstallProtocolInterface(h, g, t, i); };
    bs.UninstallProtocolInterface = [](EFI_HANDLE h, const EFI_GUID *g, void *i) { return current->db.UninstallProtocolInterface(h, g, i); };
    bs.LocateProtocol = [](const EFI_GUID *g, void *r, void **i) { return current->db.LocateProtocol(g, r, i); };
    bs.RegisterProtocolNotify = [](const EFI_GUID *g, EFI_EVENT e, void **r) { return current->db.RegisterProtocolNotify(g, e, r); };
    bs.CreateEvent = [](UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY f, void *c, EFI_EVENT *e) { return current->events.CreateEvent(type, tpl, f, c, e); };
    bs.CreateEventEx = [](UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY f, const void *c, const EFI_GUID *g, EFI_EVENT *e) {
      return current->events.CreateEventEx(type, tpl, f, c, g, e);
    };
    bs.SignalEvent = [](EFI_EVENT e) { return current->events.SignalEvent(e); };
    rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    st.BootServices = &bs;
    st.RuntimeServices = &rt;
  }
  // Once this has run, a call through the boot services would dereference a null pointer, so the
  // tables must not be used beyond the object's lifetime.
  ~MiniDxe() override { current = nullptr; }

  EFI_STATUS AllocatePool(UINTN size, void **buffer) override { return arena_.AllocatePool(EfiBootServicesData, size, buffer); }
  void FreePool(void *buffer) override { arena_.FreePool(buffer); }
  // The token is the event that was given to RegisterProtocolNotify, so a protocol install reaches
  // its listener as an ordinary event signal.
  void Notify(void *token, const EFI_GUID &, void *, EFI_HANDLE) override { events.SignalEvent(token); }
  // The returned level is what the database hands back to Unlock. Restoring that value, and not a
  // fixed one, keeps nested use at the right level.
  EFI_TPL Lock() override { return events.RaiseTPL(TPL_NOTIFY); }
  void Unlock(EFI_TPL tpl) override { events.RestoreTPL(tpl); }

  // Returns null when the protocol is absent. A protocol installed with a null interface looks the
  // same, so this cannot be used to find bare markers.
  template <typename T>
  T *Locate(const EFI_GUID &guid) {
    void *interface = nullptr;
    return db.LocateProtocol(&guid, nullptr, &interface) == EFI_SUCCESS ? static_cast<T *>(interface) : nullptr;
  }
  // A signal: installed with no interface on a new handle and uninstalled at once.
  void Signal(const EFI_GUID &guid) {
    // A null handle makes the install create a new one. As the marker is removed again, the same
    // signal can be sent more than once.
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(db.InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
    ASSERT_EQ(db.UninstallProtocolInterface(handle, &guid, nullptr), EFI_SUCCESS);
  }

  static inline MiniDxe *current = nullptr;
  PhysicalMemory &arena_;
  EventSystem events;
  ProtocolDb db;
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  EFI_SYSTEM_TABLE st{};
};

// What the message handler saw, and how it answers.
struct Heard {
  int calls = 0;
  void *buffer = nullptr;
  UINTN size = 0;
  // When it is not zero, the handler overwrites that many bytes with 0xEE and reports the number
  // as the new size. It has to fit behind the header in the buffer. Zero leaves buffer and size
  // alone.
  UINTN reply = 0;
  bool inSmm = false;
  UINT32 before = 0, after = 0;  // a field read twice around an SMM service call
} heard;

// Gets the message without its header, so buffer points 24 bytes into what the caller passed and
// size starts as the message length.
EFI_STATUS EFIAPI MessageHandler(EFI_HANDLE, const void *context, void *buffer, UINTN *size) {
  ++heard.calls;
  heard.buffer = buffer;
  heard.size = *size;
  heard.inSmm = SmmCore::Current()->InSmm();
  // A communication carries no handler context. If one arrives, the call is counted but ends here
  // before the message is read.
  if (context != nullptr) return EFI_INVALID_PARAMETER;
  // Shorter messages, such as the empty one in the table below, have no complete field to read.
  if (*size >= 4) {
    std::memcpy(&heard.before, buffer, 4);
    void *scratch = nullptr;
    // The two service calls are the only thing between the two reads, which gives a race hook its
    // chance to change the buffer. Without them, before and after would be equal.
    SmmCore::Current()->Smst()->SmmAllocatePool(EfiRuntimeServicesData, 16, &scratch);  // another processor may write meanwhile
    SmmCore::Current()->Smst()->SmmFreePool(scratch);
    std::memcpy(&heard.after, buffer, 4);
  }
  if (heard.reply != 0) {
    std::memset(buffer, 0xEE, heard.reply);
    *size = heard.reply;
  }
  return EFI_SUCCESS;
}

class SmmDxeTest : public SmmTest {
 protected:
  void SetUp() override {
    heard = Heard{};
    ASSERT_EQ(smm.ConnectDxe(&dxe.st), EFI_SUCCESS);
    smm.EnterSmm([&] {
      EFI_HANDLE h;
      ASSERT_EQ(Smst()->SmiHandlerRegister(MessageHandler, &kMessage, &h), EFI_SUCCESS);
    });
    // Run-time memory is part of the virtual address map, which the last test needs. Memory of a
    // boot-time type would have no virtual address there.
    ASSERT_EQ(arena.AllocatePool(EfiRuntimeServicesData, 256, reinterpret_cast<void **>(&buffer)), EFI_SUCCESS);
  }
  // Clears the whole buffer, then writes the 16-byte GUID and the 8-byte length, so the message
  // starts at offset 24. The length is written as given, without a check, so that tests can also
  // send bad ones.
  void Header(const EFI_GUID &guid, UINTN messageLength) {
    std::memset(buffer, 0, 256);
    EFI_MM_COMMUNICATE_HEADER h{guid, messageLength};
    std::memcpy(buffer, &h, sizeof h);
  }
  UINTN MessageLength() {
    UINTN length;
    // The length follows the 16 bytes of the GUID. It is read back from the buffer because the
    // core updates it there.
    std::memcpy(&length, buffer + 16, sizeof length);
    return length;
  }

  // Built from the arena and clock of the base fixture, which are constructed earlier and
  // destroyed later than this member.
  MiniDxe dxe{arena, clock};
  UINT8 *buffer = nullptr;
};

TEST_F(SmmDxeTest, DxeProtocolsAreInstalledInRunTimeMemory) {
  const EFI_GUID *guids[] = {&kEfiSmmCommunicationProtocolGuid, &kEfiMmCommunication2ProtocolGuid, &kEfiSmmBase2ProtocolGuid, &kEfiSmmAccess2ProtocolGuid};
  for (const EFI_GUID *guid : guids) {
    void *interface = dxe.Locate<void>(*guid);
    ASSERT_NE(interface, nullptr);
    EFI_MEMORY_TYPE type;
    // Asks the arena for the type of the memory that holds the interface. Once boot services end,
    // only run-time memory keeps a usable address for these callers.
    ASSERT_TRUE(arena.TypeOf(reinterpret_cast<UINT64>(interface), sizeof(void *), &type));
    EXPECT_EQ(type, EfiRuntimeServicesData) << "run-time callers convert their pointer to it";
  }
  EXPECT_EQ(smm.ConnectDxe(&dxe.st), EFI_ALREADY_STARTED);
  smm.EnterSmm([&] {
    ASSERT_EQ(Smst()->NumberOfTableEntries, 1u);
    EXPECT_EQ(Smst()->SmmConfigurationTable[0].VendorGuid, kSmmRuntimeServicesTableGuid);
    // The table pointer leads into SMRAM, so it has to be followed inside EnterSmm.
    const auto *copy = static_cast<const EFI_RUNTIME_SERVICES *>(Smst()->SmmConfigurationTable[0].VendorTable);
    EXPECT_TRUE(smram.Contains(reinterpret_cast<UINT64>(copy), sizeof *copy)) << "SMM's own copy, in SMRAM";
    EXPECT_EQ(copy->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  });
}

TEST_F(SmmDxeTest, SmmBaseHandsOutTheTableOnlyInsideSmm) {
  auto *base = dxe.Locate<EFI_SMM_BASE2_PROTOCOL>(kEfiSmmBase2ProtocolGuid);
  ASSERT_NE(base, nullptr);
  // Starts as TRUE so that the FALSE checked below must have been written by the call.
  BOOLEAN inSmram = TRUE;
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  EXPECT_EQ(base->InSmm(base, &inSmram), EFI_SUCCESS);
  EXPECT_EQ(inSmram, FALSE);
  EXPECT_EQ(base->GetSmstLocation(base, &smst), EFI_UNSUPPORTED);
  EXPECT_EQ(smst, nullptr);
  EXPECT_EQ(base->InSmm(base, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(base->GetSmstLocation(base, nullptr), EFI_INVALID_PARAMETER);

  // An SMM image finds the table the way the platform library does.
  static EFI_SMM_SYSTEM_TABLE2 *found;
  found = nullptr;
  // Runs inside SMM but uses the DXE boot services to find the protocol, as the system table
  // passed to RunInSmm is the DXE one. The same GetSmstLocation that was refused above must now
  // deliver the table.
  auto entry = [](EFI_HANDLE, EFI_SYSTEM_TABLE *st) -> EFI_STATUS {
    EFI_SMM_BASE2_PROTOCOL *b = nullptr;
    EFI_STATUS s = st->BootServices->LocateProtocol(&kEfiSmmBase2ProtocolGuid, nullptr, reinterpret_cast<void **>(&b));
    if (EFI_ERROR(s)) return s;
    BOOLEAN in = FALSE;
    b->InSmm(b, &in);
    if (!in) return EFI_LOAD_ERROR;
    return b->GetSmstLocation(b, &found);
  };
  int image = 0;
  ASSERT_EQ(smm.RunInSmm(entry, &image, &dxe.st), EFI_SUCCESS);
  EXPECT_EQ(found, Smst());
}

TEST_F(SmmDxeTest, SmramAccessReportsAndGuardsSmram) {
  auto *access = dxe.Locate<EFI_SMM_ACCESS2_PROTOCOL>(kEfiSmmAccess2ProtocolGuid);
  ASSERT_NE(access, nullptr);
  UINTN size = 0;
  // With too little room the call stores the needed size in size, and the second call below relies
  // on that value.
  ASSERT_EQ(access->GetCapabilities(access, &size, nullptr), EFI_BUFFER_TOO_SMALL) << "the buffer check asks for the size first";
  ASSERT_EQ(size, sizeof(EFI_SMRAM_DESCRIPTOR));
  EXPECT_EQ(access->GetCapabilities(access, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EFI_SMRAM_DESCRIPTOR d{};
  ASSERT_EQ(access->GetCapabilities(access, &size, &d), EFI_SUCCESS);
  EXPECT_EQ(d.PhysicalStart, kSmramBase);
  EXPECT_EQ(d.CpuStart, kSmramBase);
  EXPECT_EQ(d.PhysicalSize, kSmramSize);
  EXPECT_EQ(d.RegionState, EFI_SMRAM_CLOSED | EFI_CACHEABLE);
  ASSERT_EQ(smm.SmramRanges().size(), 1u);
  EXPECT_EQ(std::memcmp(&smm.SmramRanges()[0], &d, sizeof d), 0) << "the host list and the protocol agree";

  // The steps walk one state forward and depend on their order. Locking is refused while SMRAM is
  // open, so it has to be closed first, and after the lock a new open is refused. A refused step
  // leaves both state flags as they were.
  struct {
    const char *what;
    EFI_STATUS (*call)(EFI_SMM_ACCESS2_PROTOCOL *);
    EFI_STATUS status;
    BOOLEAN open, locked;
  } steps[] = {
      {"open", access->Open, EFI_SUCCESS, TRUE, FALSE},
      {"no lock while open", access->Lock, EFI_DEVICE_ERROR, TRUE, FALSE},
      {"close", access->Close, EFI_SUCCESS, FALSE, FALSE},
      {"lock", access->Lock, EFI_SUCCESS, FALSE, TRUE},
      {"no open once locked", access->Open, EFI_DEVICE_ERROR, FALSE, TRUE},
  };
  for (const auto &s : steps) {
    EXPECT_EQ(s.call(access), s.status) << s.what;
    EXPECT_EQ(access->OpenState, s.open) << s.what;
    EXPECT_EQ(access->LockState, s.locked) << s.what;
    EXPECT_EQ(smram.Accessible(), s.open == TRUE) << s.what << ": an open SMRAM is visible outside SMM";
    // An empty round trip through SMM. Leaving it has to restore the state set through the
    // protocol: always closing would undo the open step, and always leaving it open would expose a
    // closed SMRAM.
    smm.EnterSmm([] {});
    EXPECT_EQ(smram.Accessible(), s.open == TRUE) << s.what << ": leaving SMM keeps SMRAM as the chip has it";
  }
  ASSERT_EQ(access->GetCapabilities(access, &size, &d), EFI_SUCCESS);
  EXPECT_EQ(d.RegionState, EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED | EFI_CACHEABLE);
}

// Where the communication buffer lies. RunsIntoSmram starts 16 bytes below SMRAM, so the first 16
// bytes of the 24-byte header lie outside and the last 8 inside.
enum class Buf { Pool, None, InSmram, RunsIntoSmram };
// How the size is passed: by pointer to a normal variable, as a null pointer, or by a pointer into
// SMRAM. The last two ignore the number in the table.
enum class Size { Value, None, InSmram };
struct CommunicateCase {
  const char *what;
  Buf buffer;
  const EFI_GUID *guid;
  UINTN messageLength;
  Size sizeKind;
  UINTN size;
  EFI_STATUS status;
  int handled;
};
// The header takes 24 bytes. A message of 40 fills a size of 64 exactly, and 41 is one too many.
// In the wrapping case the length is 2^64 - 9, and adding 24 gives 15, so a check of the plain sum
// would take a huge message for a tiny one.
constexpr CommunicateCase kCommunicateCases[] = {
    {"a message to a handler", Buf::Pool, &kMessage, 40, Size::Value, 64, EFI_SUCCESS, 1},
    {"a message that exactly fills the buffer", Buf::Pool, &kMessage, 232, Size::Value, 256, EFI_SUCCESS, 1},
    {"no size: the header tells it", Buf::Pool, &kMessage, 16, Size::None, 0, EFI_SUCCESS, 1},
    {"an empty message", Buf::Pool, &kMessage, 0, Size::Value, 24, EFI_SUCCESS, 1},
    {"no buffer", Buf::None, &kMessage, 0, Size::Value, 64, EFI_INVALID_PARAMETER, 0},
    {"a size smaller than the header", Buf::Pool, &kMessage, 0, Size::Value, 23, EFI_INVALID_PARAMETER, 0},
    {"a message longer than the size", Buf::Pool, &kMessage, 41, Size::Value, 64, EFI_BAD_BUFFER_SIZE, 0},
    {"no size and a length that wraps", Buf::Pool, &kMessage, ~UINTN(0) - 8, Size::None, 0, EFI_BAD_BUFFER_SIZE, 0},
    {"a type nobody handles", Buf::Pool, &kUnheard, 8, Size::Value, 64, EFI_NOT_FOUND, 0},
    {"a buffer in SMRAM", Buf::InSmram, &kMessage, 8, Size::Value, 64, EFI_ACCESS_DENIED, 0},
    {"a header that runs into SMRAM", Buf::RunsIntoSmram, &kMessage, 8, Size::Value, 64, EFI_ACCESS_DENIED, 0},
    {"a size that lives in SMRAM", Buf::Pool, &kMessage, 8, Size::InSmram, 64, EFI_ACCESS_DENIED, 0},
};

TEST_F(SmmDxeTest, CommunicateChecksTheHeader) {
  auto *comm = dxe.Locate<EFI_SMM_COMMUNICATION_PROTOCOL>(kEfiSmmCommunicationProtocolGuid);
  ASSERT_NE(comm, nullptr);
  for (const auto &c : kCommunicateCases) {
    heard = Heard{};
    Header(*c.guid, c.messageLength);
    // Taken after the header is written, so that a later difference can come only from the call
    // itself.
    const std::vector<UINT8> before(buffer, buffer + 256);
    UINTN size = c.size;
    void *target = buffer;
    if (c.buffer == Buf::None) target = nullptr;
    // Addresses SMRAM or just below it: nothing is mapped below, so a read would fault.
    if (c.buffer == Buf::InSmram) target = reinterpret_cast<void *>(kSmramBase + 0x100);
    if (c.buffer == Buf::RunsIntoSmram) target = reinterpret_cast<void *>(kSmramBase - 16);
    // The core has to check where the size lies before it reads it. Reading first would fault,
    // because SMRAM is shut at that moment.
    UINTN *sizePointer = c.sizeKind == Size::None ? nullptr : c.sizeKind == Size::InSmram ? reinterpret_cast<UINTN *>(kSmramBase) : &size;
    const UINTN smis = smm.SmiCount();
    EXPECT_EQ(comm->Communicate(comm, target, sizePointer), c.status) << c.what;
    EXPECT_EQ(heard.calls, c.handled) << c.what;
    if (c.handled) {
      EXPECT_EQ(heard.buffer, buffer + 24) << c.what << ": the handler gets the buffer itself, not a copy";
      EXPECT_EQ(heard.size, c.messageLength) << c.what;
      EXPECT_TRUE(heard.inSmm) << c.what;
    } else if (c.status != EFI_NOT_FOUND) {
      // The unheard type is left out here, because learning that no handler exists takes a
      // dispatch. All other refusals come from the checks in front of it and must leave buffer,
      // size and SMI count alone.
      EXPECT_EQ(std::vector<UINT8>(buffer, buffer + 256), before) << c.what << ": a refused call changed the buffer";
      EXPECT_EQ(size, c.size) << c.what;
      EXPECT_EQ(smm.SmiCount(), smis) << c.what << ": refused before any SMI";
    }
    EXPECT_FALSE(smram.Accessible()) << c.what;
  }
}

TEST_F(SmmDxeTest, CommunicateReturnsTheReplyLength) {
  auto *comm2 = dxe.Locate<EFI_MM_COMMUNICATION2_PROTOCOL>(kEfiMmCommunication2ProtocolGuid);
  ASSERT_NE(comm2, nullptr);
  Header(kMessage, 100);
  heard.reply = 7;
  UINTN size = 200;
  // Before the virtual address change the physical and the virtual address of the buffer are the
  // same, so it is passed twice.
  ASSERT_EQ(comm2->Communicate(comm2, buffer, buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(MessageLength(), 7u);
  // The reply is shorter than the 100-byte request. The header then says 7, the returned size is
  // 24 + 7 = 31, and the last reply byte is at offset 30.
  EXPECT_EQ(size, 24u + 7u);
  EXPECT_EQ(buffer[24 + 6], 0xEE);
  EXPECT_EQ(comm2->Communicate(comm2, nullptr, buffer, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(comm2->Communicate(comm2, buffer, nullptr, &size), EFI_INVALID_PARAMETER);
}

TEST_F(SmmDxeTest, HandlerSeesTheBufferChangeUnderIt) {
  Header(kMessage, 16);
  const UINT32 declared = 4;
  std::memcpy(buffer + 24, &declared, sizeof declared);
  void *hookBuffer = nullptr;
  UINTN hookSize = 0;
  // Plays another processor that writes to the buffer while the handler runs. It replaces the
  // first field of the message, so a handler that checked the value 4 and read it again would go
  // on with 0x7FFFFFFF.
  smm.SetCommunicateRaceHook([&](void *commBuffer, UINTN commSize) {
    hookBuffer = commBuffer;
    hookSize = commSize;
    const UINT32 hostile = 0x7FFFFFFF;
    std::memcpy(static_cast<UINT8 *>(commBuffer) + 24, &hostile, sizeof hostile);
  });
  UINTN size = 64;
  ASSERT_EQ(smm.Communicate(buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(hookBuffer, buffer);
  // The hook gets the size the caller gave, not the 24 + 16 = 40 bytes the message really takes.
  EXPECT_EQ(hookSize, 64u);
  EXPECT_EQ(heard.before, 4u);
  EXPECT_EQ(heard.after, 0x7FFFFFFFu) << "a handler that reads the buffer twice sees two values";

  // Outside a communication the hook stays quiet.
  hookBuffer = nullptr;
  // The same two services run inside SMM but without a communication, so only the missing message
  // can keep the hook quiet.
  smm.EnterSmm([&] {
    void *p = nullptr;
    Smst()->SmmAllocatePool(EfiRuntimeServicesData, 8, &p);
    Smst()->SmmFreePool(p);
  });
  EXPECT_EQ(hookBuffer, nullptr);
}

struct Checked {
  EFI_PHYSICAL_ADDRESS buffer = 0;
  UINT64 length = 0;
  // What the check returns. Setting it before a call decides whether the core goes on to the
  // handler.
  EFI_STATUS answer = EFI_SUCCESS;
} checked;

TEST_F(SmmDxeTest, CoreAsksTheBufferCheckBeforeDispatch) {
  static SmmBufferCheck check{[](EFI_PHYSICAL_ADDRESS b, UINT64 l) -> EFI_STATUS {
                                checked.buffer = b;
                                checked.length = l;
                                return checked.answer;
                              },
                              nullptr, nullptr};
  checked = Checked{};
  Header(kMessage, 30);
  UINTN size = 128;
  // The refusal is set up before the check is installed, so the success that follows shows that it
  // was not consulted.
  checked.answer = EFI_ACCESS_DENIED;
  EXPECT_EQ(smm.Communicate(buffer, &size), EFI_SUCCESS) << "no check installed yet";
  EXPECT_EQ(heard.calls, 1);
  EFI_HANDLE h = nullptr;
  smm.EnterSmm([&] { ASSERT_EQ(Smst()->SmmInstallProtocolInterface(&h, &kSmmBufferCheckGuid, EFI_NATIVE_INTERFACE, &check), EFI_SUCCESS); });
  // The size goes both ways: a completed communication may have replaced it, so it is set again
  // before each call.
  size = 128;
  EXPECT_EQ(smm.Communicate(buffer, &size), EFI_ACCESS_DENIED);
  EXPECT_EQ(heard.calls, 1) << "a refused buffer reaches no handler";
  EXPECT_EQ(checked.buffer, reinterpret_cast<UINT64>(buffer));
  // The core passes the 54 bytes in use, not the 128 the caller offered.
  EXPECT_EQ(checked.length, 24u + 30u) << "the header and the message are checked";
  checked.answer = EFI_SUCCESS;
  size = 128;
  EXPECT_EQ(smm.Communicate(buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(heard.calls, 2);
  // A check taken out of the database is asked no more.
  smm.EnterSmm([&] { ASSERT_EQ(Smst()->SmmUninstallProtocolInterface(h, &kSmmBufferCheckGuid, &check), EFI_SUCCESS); });
  // The length goes back to 0 so that a call to the removed check would show. Its answer is again
  // a refusal, so it would also change the result.
  checked = Checked{};
  checked.answer = EFI_ACCESS_DENIED;
  size = 128;
  EXPECT_EQ(smm.Communicate(buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(checked.length, 0u);
  EXPECT_EQ(heard.calls, 3);
}

TEST_F(SmmDxeTest, DxePhasesBecomeSmmMarkers) {
  static std::vector<EFI_GUID> markers;
  markers.clear();
  auto record = [](const EFI_GUID *protocol, void *, EFI_HANDLE) -> EFI_STATUS {
    markers.push_back(*protocol);
    return EFI_SUCCESS;
  };
  const EFI_GUID smmMarkers[] = {kEfiSmmReadyToLockProtocolGuid, kEfiSmmEndOfDxeProtocolGuid, kEdkiiSmmReadyToBootProtocolGuid, kEdkiiSmmExitBootServicesProtocolGuid};
  smm.EnterSmm([&] {
    // Registered before any phase is signalled, since a marker installed earlier would not be
    // reported.
    for (const auto &g : smmMarkers) {
      void *r;
      ASSERT_EQ(Smst()->SmmRegisterProtocolNotify(&g, record, &r), EFI_SUCCESS);
    }
  });
  dxe.events.SignalGroup(kEfiEndOfDxeEventGroupGuid);
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers.back(), kEfiSmmEndOfDxeProtocolGuid);
  // The end of DXE gives a marker but does not lock, so the image below still loads.
  EXPECT_FALSE(smm.Locked());

  int image = 0;
  auto entry = [](EFI_HANDLE, EFI_SYSTEM_TABLE *) -> EFI_STATUS { return EFI_SUCCESS; };
  ASSERT_EQ(smm.RunInSmm(entry, &image, &dxe.st), EFI_SUCCESS);
  // The DXE side announces the lock by installing a protocol, while the other phases are event
  // groups, so the core has to listen in two ways.
  dxe.Signal(kEfiDxeSmmReadyToLockProtocolGuid);
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers.back(), kEfiSmmReadyToLockProtocolGuid);
  EXPECT_TRUE(smm.Locked());
  EXPECT_EQ(smm.RunInSmm(entry, &image, &dxe.st), EFI_ACCESS_DENIED);
  auto *access = dxe.Locate<EFI_SMM_ACCESS2_PROTOCOL>(kEfiSmmAccess2ProtocolGuid);
  EXPECT_EQ(access->LockState, TRUE) << "SMRAM is locked with SMM";
  dxe.Signal(kEfiDxeSmmReadyToLockProtocolGuid);
  EXPECT_EQ(markers.size(), 2u) << "locked once";

  dxe.events.SignalGroup(kEfiEventReadyToBootGuid);
  // The ready-to-boot event may be signalled more than once in a boot. The second time must not
  // add a marker.
  dxe.events.SignalGroup(kEfiEventReadyToBootGuid);
  ASSERT_EQ(markers.size(), 3u);
  EXPECT_EQ(markers.back(), kEdkiiSmmReadyToBootProtocolGuid);
  dxe.events.SignalGroup(kEfiEventExitBootServicesGuid);
  ASSERT_EQ(markers.size(), 4u);
  EXPECT_EQ(markers.back(), kEdkiiSmmExitBootServicesProtocolGuid);
  EXPECT_FALSE(smram.Accessible());
}

// After the virtual address change the operating system calls with the buffer's virtual address
// for itself and its physical one for SMM. SMM keeps its physical view even though the physical
// view of run-time memory is closed to everybody else.
TEST_F(SmmDxeTest, RunTimeCommunicateUsesThePhysicalAddressInSmm) {
  auto *comm2 = dxe.Locate<EFI_MM_COMMUNICATION2_PROTOCOL>(kEfiMmCommunication2ProtocolGuid);
  Header(kMessage, 8);
  // The map is copied and only the entries marked as run-time get a virtual address. Each is moved
  // by the same offset, so the other entries keep what they had.
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = arena.MemoryMap();
  std::vector<EFI_MEMORY_DESCRIPTOR> virtualMap;
  for (auto d : map) {
    if (d.Attribute & EFI_MEMORY_RUNTIME) d.VirtualStart = d.PhysicalStart + kVirtualOffset;
    virtualMap.push_back(d);
  }
  ASSERT_EQ(arena.SetVirtualAddressMap(virtualMap), EFI_SUCCESS);
  void *converted = comm2;
  // Converts the pointer variable in place, not the protocol behind it. This has to happen between
  // setting the map and completing it, because afterwards the physical view is closed.
  ASSERT_EQ(arena.ConvertPointer(0, &converted), EFI_SUCCESS);
  void *virtualBuffer = buffer;
  ASSERT_EQ(arena.ConvertPointer(0, &virtualBuffer), EFI_SUCCESS);
  arena.CompleteVirtualAddressMap();

  auto *runtimeComm = static_cast<EFI_MM_COMMUNICATION2_PROTOCOL *>(converted);
  UINTN size = 64;
  // The call goes through the converted protocol pointer, as an operating system would make it. It
  // passes the physical address for SMM first and the virtual address for the code outside SMM
  // second.
  ASSERT_EQ(runtimeComm->Communicate(runtimeComm, buffer, virtualBuffer, &size), EFI_SUCCESS);
  EXPECT_EQ(heard.calls, 1);
  EXPECT_EQ(heard.buffer, buffer + 24) << "SMM works on the physical address";
  // The handler has just used this address inside SMM, so a fault here shows that the access ended
  // with the SMI. The read happens in a child process.
  EXPECT_DEATH({ (void)*static_cast<volatile UINT8 *>(static_cast<void *>(buffer)); }, "") << "outside SMM the physical view is shut again";
}

}  // namespace
}  // namespace host::testing
