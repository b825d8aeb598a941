/*
 * Drives the SMM core through its system table, its port-triggered software SMIs and its phase
 * signals, and checks what handlers and callers observe. Most work happens in lambdas passed to
 * smm.EnterSmm, because SMRAM, where the table and the dispatch protocol live, can be read only
 * while SMM is entered. Handlers are plain functions without captures, so they report through the
 * globals seen, sw and notified, which have to be reset before a test relies on them.
 * SmmCoreTest::SetUp resets seen, SwSmiTest::SetUp also resets sw, and the tests that use notified
 * reset it themselves. A software SMI starts as a write to the command port and ends in SwHandler
 * and the root handlers.
 */
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/core/reset.h"
#include "host/smm/tests/smm_fixture.h"

namespace host::testing {
namespace {

// The two types differ only in their last byte, so a lookup that compared less than the whole GUID
// would mix them up and run the decoy handlers below.
constexpr EFI_GUID kTypeA = {0x6A1B2C3D, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
constexpr EFI_GUID kTypeB = {0x6A1B2C3D, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}};
constexpr EFI_GUID kLateProtocol = {0x7B2C3D4E, 0x2222, 0x4333, {0x94, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x01}};

// What the test handlers saw; handlers are plain functions, as in a driver.
struct Seen {
  std::vector<int> order;
  // A handler whose index lies past the end answers EFI_SUCCESS, so an empty vector makes them all
  // succeed.
  std::vector<EFI_STATUS> answers;  // what handler i returns
  // The three pointers of the latest call are kept for address comparison only. They may refer to
  // locals of the test that are gone by the time somebody looks.
  const void *context = nullptr;
  void *buffer = nullptr;
  UINTN *size = nullptr;
  bool inSmm = false;
  bool smramOpen = false;
  // One-shot request: the next handler to run unregisters this handle and clears the field.
  EFI_HANDLE unregisterInside = nullptr;
  std::vector<std::string> notes;
} seen;

template <int I>
EFI_STATUS EFIAPI Handler(EFI_HANDLE, const void *context, void *buffer, UINTN *size) {
  seen.order.push_back(I);
  seen.context = context;
  seen.buffer = buffer;
  seen.size = size;
  seen.inSmm = SmmCore::Current()->InSmm();
  // This runs while SmiManage is still walking its handlers, which is how a test changes the
  // handler list mid-walk. Without the reset, the next handler would try to unregister the same
  // handle again.
  if (seen.unregisterInside) {
    SmmCore::Current()->Smst()->SmiHandlerUnRegister(seen.unregisterInside);
    seen.unregisterInside = nullptr;
  }
  return I < static_cast<int>(seen.answers.size()) ? seen.answers[I] : EFI_SUCCESS;
}

class SmmCoreTest : public SmmTest {
 protected:
  // The handlers share one global for the whole program, so whatever an earlier test recorded must
  // go before the next one starts.
  void SetUp() override { seen = Seen{}; }
};

TEST_F(SmmCoreTest, SystemTableSitsInSmramWithItsHeaderRight) {
  smm.EnterSmm([&] {
    const EFI_SMM_SYSTEM_TABLE2 *t = Smst();
    EXPECT_TRUE(smram.Contains(reinterpret_cast<UINT64>(t), sizeof *t));
    EXPECT_EQ(t->Hdr.Signature, SMM_SMST_SIGNATURE);
    EXPECT_EQ(t->Hdr.Revision, EFI_SMM_SYSTEM_TABLE_REVISION);
    EXPECT_EQ(t->Hdr.HeaderSize, sizeof *t);
    // The CRC is defined over the header with its CRC field as zero. Zeroing a copy leaves the
    // live table untouched while the expected value is computed.
    EFI_SMM_SYSTEM_TABLE2 copy = *t;
    copy.Hdr.CRC32 = 0;
    EXPECT_EQ(t->Hdr.CRC32, crc32(0, reinterpret_cast<const Bytef *>(&copy), sizeof copy)) << "zlib disagrees with the header CRC";
    EXPECT_EQ(t->NumberOfCpus, 1u);
    EXPECT_EQ(t->CurrentlyExecutingCpu, 0u);
    EXPECT_EQ(t->CpuSaveStateSize[0], 0x200u);
    EXPECT_TRUE(smram.Contains(reinterpret_cast<UINT64>(t->CpuSaveState[0]), t->CpuSaveStateSize[0])) << "the save state lives in SMRAM";
    EXPECT_EQ(std::u16string(t->SmmFirmwareVendor), u"Qelvarin");
  });
}

TEST_F(SmmCoreTest, ConfigurationTableAddReplaceDeleteKeepsTheCrc) {
  // Only the addresses of these two matter, to tell which table an entry points to.
  int tableA = 0, tableB = 0;
  smm.EnterSmm([&] {
    EFI_SMM_SYSTEM_TABLE2 *t = Smst();
    // The entry count and the pointer to the entries are part of the bytes covered, so each change
    // to the configuration table makes the old CRC stale.
    auto crcRight = [&] {
      EFI_SMM_SYSTEM_TABLE2 copy = *t;
      copy.Hdr.CRC32 = 0;
      return t->Hdr.CRC32 == crc32(0, reinterpret_cast<const Bytef *>(&copy), sizeof copy);
    };
    // The steps build on each other and cannot be reordered. The count goes 1, 2, stays 2 when A
    // is replaced, drops to 1 on the delete, and the two failing calls leave it at 1 with a CRC
    // that still matches.
    struct {
      const char *what;
      const EFI_GUID *guid;
      void *table;
      EFI_STATUS status;
      UINTN entries;
    } steps[] = {
        {"add A", &kTypeA, &tableA, EFI_SUCCESS, 1}, {"add B", &kTypeB, &tableB, EFI_SUCCESS, 2},  {"replace A", &kTypeA, &tableB, EFI_SUCCESS, 2},
        {"delete A", &kTypeA, nullptr, EFI_SUCCESS, 1}, {"delete A again", &kTypeA, nullptr, EFI_NOT_FOUND, 1}, {"no GUID", nullptr, &tableA, EFI_INVALID_PARAMETER, 1},
    };
    for (const auto &s : steps) {
      EXPECT_EQ(t->SmmInstallConfigurationTable(t, s.guid, s.table, 8), s.status) << s.what;
      EXPECT_EQ(t->NumberOfTableEntries, s.entries) << s.what;
      EXPECT_TRUE(crcRight()) << s.what;
    }
    ASSERT_EQ(t->NumberOfTableEntries, 1u);
    // B was the second entry. Finding it in slot 0 shows that deleting A closed the gap instead of
    // leaving a hole.
    EXPECT_EQ(t->SmmConfigurationTable[0].VendorGuid, kTypeB);
    EXPECT_EQ(t->SmmConfigurationTable[0].VendorTable, &tableB);
    EXPECT_TRUE(smram.Contains(reinterpret_cast<UINT64>(t->SmmConfigurationTable), sizeof(EFI_CONFIGURATION_TABLE)));
  });
}

TEST_F(SmmCoreTest, SmramIsClosedOutsideSmm) {
  EXPECT_FALSE(smm.InSmm());
  EXPECT_FALSE(smram.Accessible());
  smm.EnterSmm([&] {
    EXPECT_TRUE(smm.InSmm());
    EXPECT_TRUE(smram.Accessible());
    // The inner call runs its body at once and returns to the outer one. If it closed SMRAM on its
    // way out, the rest of the outer body would fault on its next table access.
    smm.EnterSmm([&] { EXPECT_TRUE(smm.InSmm()) << "SMIs do not nest: inner entry is the same SMI"; });
    EXPECT_TRUE(smram.Accessible()) << "an inner entry must not close SMRAM under the outer one";
  });
  EXPECT_FALSE(smram.Accessible());
  // A DXE read of the table, or of any SMRAM pointer that leaked out, faults at once.
  EFI_SMM_SYSTEM_TABLE2 *leaked = Smst();
  // The volatile read cannot be optimized away, and the death test performs it in a child process,
  // so the fault does not end the test run.
  EXPECT_DEATH({ (void)*reinterpret_cast<volatile UINT64 *>(&leaked->Hdr.Signature); }, "");
}

TEST_F(SmmCoreTest, EntryHooksSeeSmramShutOnTheWayOut) {
  std::vector<std::string> events;
  // The enter hook runs after SMRAM opens and the leave hook after it closes. The nested entry
  // below adds no events of its own.
  smm.SetEntryHooks([&] { events.push_back(smram.Accessible() ? "enter, SMRAM open" : "enter, SMRAM shut"); },
                    [&] { events.push_back(smram.Accessible() ? "leave, SMRAM open" : "leave, SMRAM shut"); });
  smm.EnterSmm([&] { smm.EnterSmm([] {}); });
  EXPECT_EQ(events, (std::vector<std::string>{"enter, SMRAM open", "leave, SMRAM shut"})) << "one entry, however nested; DXE timers run with SMRAM shut";
}

TEST_F(SmmCoreTest, SmramStaysClosedWhenAResetUnwindsOutOfSmm) {
  // The reset is a C++ exception, so EnterSmm has to close SMRAM and clear its in-SMM state during
  // unwinding, not only on a normal return.
  EXPECT_THROW(smm.EnterSmm([&] {
    EXPECT_TRUE(smram.Accessible());
    RaiseReset(ResetCause::ResetPort, EfiResetCold, EFI_SUCCESS, "reset inside SMM");
  }),
               ResetException);
  EXPECT_FALSE(smm.InSmm());
  EXPECT_FALSE(smram.Accessible());

  // The same from a software-SMI handler, thrown through the dispatcher.
  static bool reached;
  // A static local can be used by a lambda without a capture, and only such a lambda converts to a
  // handler pointer. It is set here because the initial value would not come back if the test ran
  // twice in one process.
  reached = false;
  auto resetting = [](EFI_HANDLE, const void *, void *, UINTN *) -> EFI_STATUS {
    reached = true;
    RaiseReset(ResetCause::ResetSystem, EfiResetWarm, EFI_SUCCESS, "handler resets");
  };
  smm.EnterSmm([&] {
    EFI_HANDLE h;
    // The null type makes this a root handler, so the software SMI below reaches it although
    // nothing was registered for value 0x10. A failing ASSERT inside the lambda leaves only the
    // lambda, not the test.
    ASSERT_EQ(Smst()->SmiHandlerRegister(resetting, nullptr, &h), EFI_SUCCESS);
  });
  EXPECT_THROW(smm.SoftwareSmi(0x10, 0), ResetException);
  EXPECT_TRUE(reached);
  EXPECT_FALSE(smm.InSmm());
  EXPECT_FALSE(smram.Accessible());
}

struct ManageCase {
  const char *what;
  // True registers and manages the handlers with a null type, false with kTypeA.
  bool root;
  // One handler is registered per answer, in this order, so the length must not exceed the two
  // entries of functions.
  std::vector<EFI_STATUS> answers;
  EFI_STATUS result;
  // Indices of the handlers expected to run, in registration order. A walk that stops early leaves
  // the later ones out.
  std::vector<int> ran;
};

TEST_F(SmmCoreTest, SmiManageCombinesHandlerAnswers) {
  // For a GUID type, EFI_SUCCESS and EFI_INTERRUPT_PENDING end the walk, and other answers pass on
  // to the next handler. So unsupported then success runs 0 and 1 and yields success, while
  // success first runs only 0. For root handlers the walk goes to the end, and pending then
  // success gives success. When no answer counts as handled or pending, the result is
  // EFI_NOT_FOUND.
  const ManageCase cases[] = {
      {"GUID: success ends the walk", false, {EFI_SUCCESS, EFI_SUCCESS}, EFI_SUCCESS, {0}},
      {"GUID: a refusal lets the next one try", false, {EFI_UNSUPPORTED, EFI_SUCCESS}, EFI_SUCCESS, {0, 1}},
      {"GUID: interrupt pending ends the walk", false, {EFI_INTERRUPT_PENDING, EFI_SUCCESS}, EFI_INTERRUPT_PENDING, {0}},
      {"GUID: all still pending", false, {EFI_WARN_INTERRUPT_SOURCE_PENDING, EFI_WARN_INTERRUPT_SOURCE_PENDING}, EFI_WARN_INTERRUPT_SOURCE_PENDING, {0, 1}},
      {"GUID: quiesced counts as handled", false, {EFI_WARN_INTERRUPT_SOURCE_QUIESCED, EFI_WARN_INTERRUPT_SOURCE_PENDING}, EFI_SUCCESS, {0, 1}},
      {"GUID: nobody handled it", false, {EFI_UNSUPPORTED, EFI_NOT_FOUND}, EFI_NOT_FOUND, {0, 1}},
      {"GUID: no handlers", false, {}, EFI_NOT_FOUND, {}},
      {"root: success does not stop the others", true, {EFI_SUCCESS, EFI_SUCCESS}, EFI_SUCCESS, {0, 1}},
      {"root: pending and pending-warning", true, {EFI_INTERRUPT_PENDING, EFI_WARN_INTERRUPT_SOURCE_PENDING}, EFI_INTERRUPT_PENDING, {0, 1}},
      {"root: a success outweighs a pending source", true, {EFI_INTERRUPT_PENDING, EFI_SUCCESS}, EFI_SUCCESS, {0, 1}},
      {"root: none handled", true, {EFI_ABORTED}, EFI_NOT_FOUND, {0}},
  };
  using Fn = EFI_SMM_HANDLER_ENTRY_POINT2;
  const Fn functions[] = {Handler<0>, Handler<1>};
  for (const auto &c : cases) {
    // The order list only grows, so without a reset each case would also see the calls of the
    // cases before it.
    seen = Seen{};
    seen.answers = c.answers;
    smm.EnterSmm([&] {
      std::vector<EFI_HANDLE> handles;
      // Decoys: a handler of another type, and a root handler when a GUID type is managed (or a
      // GUID handler when the root is), must never run.
      EFI_HANDLE decoy1, decoy2;
      // The decoys are registered first and would answer EFI_SUCCESS, as their indices lie past
      // the answers. One that ran by mistake would show in the order and could also turn a
      // not-found result into success.
      ASSERT_EQ(Smst()->SmiHandlerRegister(Handler<7>, &kTypeB, &decoy1), EFI_SUCCESS);
      ASSERT_EQ(Smst()->SmiHandlerRegister(Handler<8>, c.root ? &kTypeA : nullptr, &decoy2), EFI_SUCCESS);
      for (size_t i = 0; i < c.answers.size(); ++i) {
        EFI_HANDLE h;
        ASSERT_EQ(Smst()->SmiHandlerRegister(functions[i], c.root ? nullptr : &kTypeA, &h), EFI_SUCCESS);
        handles.push_back(h);
      }
      UINT8 buffer[4] = {};
      UINTN size = sizeof buffer;
      const int context = 0;
      // Context, buffer and size must arrive as the very pointers passed here, so a handler can
      // write its reply and the new size straight back to the caller.
      EXPECT_EQ(Smst()->SmiManage(c.root ? nullptr : &kTypeA, &context, buffer, &size), c.result) << c.what;
      EXPECT_EQ(seen.order, c.ran) << c.what;
      // When no handler runs, the recorded pointers are still null from the reset, and there is
      // nothing to compare.
      if (!c.ran.empty()) {
        EXPECT_EQ(seen.context, &context) << c.what;
        EXPECT_EQ(seen.buffer, buffer) << c.what;
        EXPECT_EQ(seen.size, &size) << c.what;
      }
      // Handlers stay registered after EnterSmm returns. One left over would take part in the next
      // case that manages the same type.
      for (EFI_HANDLE h : handles) EXPECT_EQ(Smst()->SmiHandlerUnRegister(h), EFI_SUCCESS);
      EXPECT_EQ(Smst()->SmiHandlerUnRegister(decoy1), EFI_SUCCESS);
      EXPECT_EQ(Smst()->SmiHandlerUnRegister(decoy2), EFI_SUCCESS);
    });
  }
}

TEST_F(SmmCoreTest, HandlerRegistrationRules) {
  smm.EnterSmm([&] {
    EFI_HANDLE a, b;
    EXPECT_EQ(Smst()->SmiHandlerRegister(nullptr, &kTypeA, &a), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Smst()->SmiHandlerRegister(Handler<0>, &kTypeA, nullptr), EFI_INVALID_PARAMETER);
    ASSERT_EQ(Smst()->SmiHandlerRegister(Handler<0>, &kTypeA, &a), EFI_SUCCESS);
    ASSERT_EQ(Smst()->SmiHandlerRegister(Handler<1>, &kTypeA, &b), EFI_SUCCESS);
    EXPECT_NE(a, b);
    EXPECT_EQ(Smst()->SmiHandlerUnRegister(nullptr), EFI_INVALID_PARAMETER);
    // The address of a local is a valid, non-null pointer, but it was not handed out by
    // SmiHandlerRegister. The core has to tell the two apart and not treat the memory behind it as
    // a handler record.
    EXPECT_EQ(Smst()->SmiHandlerUnRegister(&a), EFI_INVALID_PARAMETER) << "a pointer is not a dispatch handle";

    // A handler that unregisters the one after it, mid-walk: the walk goes on safely without it.
    seen.answers = {EFI_WARN_INTERRUPT_SOURCE_QUIESCED, EFI_SUCCESS};
    seen.unregisterInside = b;
    EXPECT_EQ(Smst()->SmiManage(&kTypeA, nullptr, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(seen.order, std::vector<int>{0});
    EXPECT_EQ(Smst()->SmiHandlerUnRegister(b), EFI_INVALID_PARAMETER) << "already gone";
    EXPECT_EQ(Smst()->SmiHandlerUnRegister(a), EFI_SUCCESS);
    EXPECT_EQ(Smst()->SmiManage(&kTypeA, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  });
}

// ---- Software SMIs ---------------------------------------------------------------------------

struct SwSeen {
  UINTN registered = 0;
  UINT8 command = 0, data = 0;
  UINTN contextSize = 0;
  bool contextInSmram = false, bufferInSmram = false;
  int calls = 0, rootCalls = 0;
} sw;

// The context is the value the handler was registered for, and the buffer holds what was written
// to the two ports. Both have these types only when the software dispatcher makes the call, so the
// function cannot serve as an ordinary root or GUID handler.
EFI_STATUS EFIAPI SwHandler(EFI_HANDLE, const void *context, void *buffer, UINTN *size) {
  ++sw.calls;
  SmmCore *core = SmmCore::Current();
  sw.registered = static_cast<const EFI_SMM_SW_REGISTER_CONTEXT *>(context)->SwSmiInputValue;
  sw.contextInSmram = core->Smram().Contains(reinterpret_cast<UINT64>(context), sizeof(EFI_SMM_SW_REGISTER_CONTEXT));
  sw.bufferInSmram = core->Smram().Contains(reinterpret_cast<UINT64>(buffer), sizeof(EFI_SMM_SW_CONTEXT));
  const auto *swContext = static_cast<const EFI_SMM_SW_CONTEXT *>(buffer);
  sw.command = swContext->CommandPort;
  sw.data = swContext->DataPort;
  sw.contextSize = *size;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RootCounter(EFI_HANDLE, const void *, void *, UINTN *) {
  ++sw.rootCalls;
  // Counts the SMI without claiming it: a pending answer does not mark the source as handled.
  return EFI_WARN_INTERRUPT_SOURCE_PENDING;
}

class SwSmiTest : public SmmCoreTest {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base version, so it has to be called here, or seen would keep
    // the records of an earlier test.
    SmmCoreTest::SetUp();
    sw = SwSeen{};
    smm.EnterSmm([&] {
      ASSERT_EQ(Smst()->SmmLocateProtocol(&kEfiSmmSwDispatch2ProtocolGuid, nullptr, reinterpret_cast<void **>(&dispatch)), EFI_SUCCESS);
      EFI_HANDLE root;
      ASSERT_EQ(Smst()->SmiHandlerRegister(RootCounter, nullptr, &root), EFI_SUCCESS);
    });
  }
  // EnterSmm passes the lambda's result through, so callers get the status although the
  // registration itself has to happen inside SMM.
  EFI_STATUS Register(UINTN value, EFI_HANDLE *handle, UINTN *assigned = nullptr) {
    return smm.EnterSmm([&] {
      // This context dies when the lambda returns. The handler is later given one that lies in
      // SMRAM, so the core cannot be holding on to this address.
      EFI_SMM_SW_REGISTER_CONTEXT context{value};
      EFI_STATUS status = dispatch->Register(dispatch, SwHandler, &context, handle);
      // The core writes the chosen value back into the context, which is how a caller that asked
      // for any free value learns which one it got.
      if (assigned) *assigned = context.SwSmiInputValue;
      return status;
    });
  }
  // Points into SMRAM, so it may be passed around anywhere but must be dereferenced only inside
  // EnterSmm.
  EFI_SMM_SW_DISPATCH2_PROTOCOL *dispatch = nullptr;
};

TEST_F(SwSmiTest, PortWriteReachesTheHandlerForItsValue) {
  EFI_HANDLE handle;
  ASSERT_EQ(Register(0x42, &handle), EFI_SUCCESS);
  EXPECT_TRUE(smram.Contains(reinterpret_cast<UINT64>(dispatch), sizeof *dispatch));
  smm.EnterSmm([&] { EXPECT_EQ(dispatch->MaximumSwiValue, 0xFFu); });

  // Compared as a difference, so the check does not depend on what the fixture did before.
  const UINTN smisBefore = smm.SmiCount();
  // The data byte is latched first and waits for the command byte. Written the other way round,
  // the SMI would run before the new data was in place.
  io.IoWrite(1, SmmCore::kSwSmiDataPort, 0x99);
  EXPECT_EQ(sw.calls, 0) << "the data port alone raises no SMI";
  io.IoWrite(1, SmmCore::kSwSmiCommandPort, 0x42);
  EXPECT_EQ(sw.calls, 1);
  EXPECT_EQ(sw.registered, 0x42u);
  EXPECT_EQ(sw.command, 0x42);
  EXPECT_EQ(sw.data, 0x99);
  EXPECT_EQ(sw.contextSize, sizeof(EFI_SMM_SW_CONTEXT));
  EXPECT_TRUE(sw.contextInSmram) << "handlers check that their context lies in SMRAM";
  EXPECT_TRUE(sw.bufferInSmram);
  EXPECT_EQ(sw.rootCalls, 1) << "root handlers run on every SMI";
  EXPECT_EQ(smm.SmiCount(), smisBefore + 1);
  EXPECT_FALSE(smram.Accessible());

  io.IoWrite(1, SmmCore::kSwSmiCommandPort, 0x43);
  EXPECT_EQ(sw.calls, 1) << "another value is not this handler's";
  EXPECT_EQ(sw.rootCalls, 2);

  // The ports are adjacent and the bus is little-endian: the low byte 0x42 goes to the command
  // port and raises the SMI, and the high byte 0x55 goes to the data port. The handler already
  // sees 0x55, so both bytes are stored before the dispatch.
  io.IoWrite(2, SmmCore::kSwSmiCommandPort, 0x5542);  // one 16-bit write sets data and command
  EXPECT_EQ(sw.calls, 2);
  EXPECT_EQ(sw.data, 0x55);
  EXPECT_EQ(io.IoRead(1, SmmCore::kSwSmiCommandPort), 0x42u);
  EXPECT_EQ(io.IoRead(1, SmmCore::kSwSmiDataPort), 0x55u);

  ASSERT_EQ(smm.EnterSmm([&] { return dispatch->UnRegister(dispatch, handle); }), EFI_SUCCESS);
  io.IoWrite(1, SmmCore::kSwSmiCommandPort, 0x42);
  EXPECT_EQ(sw.calls, 2);
  // A handle is good for one removal. The second attempt must be refused, not taken for a handler
  // that still exists.
  EXPECT_EQ(smm.EnterSmm([&] { return dispatch->UnRegister(dispatch, handle); }), EFI_INVALID_PARAMETER);
}

TEST_F(SwSmiTest, RegistrationRules) {
  EFI_HANDLE h1, h2, h3;
  UINTN assigned = 0;
  ASSERT_EQ(Register(0x50, &h1), EFI_SUCCESS);
  EXPECT_EQ(Register(0x50, &h2), EFI_INVALID_PARAMETER) << "a value has one handler";
  EXPECT_EQ(Register(0x100, &h2), EFI_INVALID_PARAMETER) << "above MaximumSwiValue";
  // All bits set asks the core to pick a free value. It must avoid 0x50, which is taken, and stay
  // within a byte, since the command port carries only eight bits.
  ASSERT_EQ(Register(~UINTN(0), &h3, &assigned), EFI_SUCCESS);
  EXPECT_NE(assigned, 0x50u);
  EXPECT_LE(assigned, 0xFFu);
  io.IoWrite(1, SmmCore::kSwSmiCommandPort, static_cast<UINT8>(assigned));
  EXPECT_EQ(sw.calls, 1);
  // The handler's context must show the assigned value and not the all-ones request.
  EXPECT_EQ(sw.registered, assigned);
  smm.EnterSmm([&] {
    // The value 0x60 is free and in range, so each refusal below can come only from the null
    // argument.
    EFI_SMM_SW_REGISTER_CONTEXT context{0x60};
    EFI_HANDLE h;
    EXPECT_EQ(dispatch->Register(dispatch, nullptr, &context, &h), EFI_INVALID_PARAMETER);
    EXPECT_EQ(dispatch->Register(dispatch, SwHandler, nullptr, &h), EFI_INVALID_PARAMETER);
    EXPECT_EQ(dispatch->Register(dispatch, SwHandler, &context, nullptr), EFI_INVALID_PARAMETER);
  });
}

TEST_F(SwSmiTest, SmiRaisedInsideSmmWaitsForTheCurrentOne) {
  EFI_HANDLE handle;
  ASSERT_EQ(Register(0x42, &handle), EFI_SUCCESS);
  smm.EnterSmm([&] {
    // The write returns with the SMI merely noted. It is served when the outermost entry ends, so
    // code inside SMM must not expect the handler's effect on the next line.
    io.IoWrite(1, SmmCore::kSwSmiCommandPort, 0x42);
    EXPECT_EQ(sw.calls, 0) << "SMIs do not nest";
  });
  EXPECT_EQ(sw.calls, 1) << "the pending SMI is served once SMM is left";
  EXPECT_EQ(sw.command, 0x42);

  // Raised by a handler: served after the SMI that raised it, with its own value.
  static IoBus *bus;
  bus = &io;
  auto raising = [](EFI_HANDLE, const void *, void *, UINTN *) -> EFI_STATUS {
    bus->IoWrite(1, SmmCore::kSwSmiCommandPort, 0x42);
    return EFI_SUCCESS;
  };
  smm.EnterSmm([&] {
    EFI_SMM_SW_REGISTER_CONTEXT context{0x21};
    EFI_HANDLE h;
    ASSERT_EQ(dispatch->Register(dispatch, raising, &context, &h), EFI_SUCCESS);
  });
  // One port write gives two SMIs: 0x21 runs the raising handler, whose own write of 0x42 is
  // served afterwards and takes sw.calls from 1 to 2.
  const UINTN smis = smm.SmiCount();
  io.IoWrite(1, SmmCore::kSwSmiCommandPort, 0x21);
  EXPECT_EQ(sw.calls, 2);
  EXPECT_EQ(smm.SmiCount(), smis + 2) << "two SMIs, one after the other";
}

TEST_F(SwSmiTest, PlatformHookBracketsEveryDispatch) {
  // The hook functions have no captures either, so their log is static and has to be cleared at
  // the start.
  static std::vector<std::string> events;
  events.clear();
  // The argument is true before a dispatch and false after it, so one SMI logs save and then
  // restore.
  static SmmCorePlatformHookProtocol hook{[](BOOLEAN save) -> EFI_STATUS {
    events.push_back(save ? "save" : "restore");
    return EFI_SUCCESS;
  }};
  static SmmCorePlatformHookProtocol other{[](BOOLEAN save) -> EFI_STATUS {
    events.push_back(save ? "other save" : "other restore");
    return EFI_SUCCESS;
  }};
  EFI_HANDLE handle;
  ASSERT_EQ(Register(0x42, &handle), EFI_SUCCESS);
  io.IoWrite(1, SmmCore::kSwSmiCommandPort, 0x42);
  EXPECT_TRUE(events.empty()) << "no hook yet";
  EFI_HANDLE h = nullptr;
  smm.EnterSmm([&] { ASSERT_EQ(Smst()->SmmInstallProtocolInterface(&h, &kSmmCorePlatformHookProtocolGuid, EFI_NATIVE_INTERFACE, &hook), EFI_SUCCESS); });
  io.IoWrite(1, SmmCore::kSwSmiCommandPort, 0x42);
  EXPECT_EQ(events, (std::vector<std::string>{"save", "restore"}));
  EXPECT_EQ(sw.calls, 2);
  // The hook the SMIs call follows the database: another in its place, then none.
  events.clear();
  smm.EnterSmm([&] {
    ASSERT_EQ(Smst()->SmmUninstallProtocolInterface(h, &kSmmCorePlatformHookProtocolGuid, &hook), EFI_SUCCESS);
    // Removing the last protocol from a handle destroys the handle. A null value asks the next
    // install for a new one, whereas the old value would be stale.
    h = nullptr;
    ASSERT_EQ(Smst()->SmmInstallProtocolInterface(&h, &kSmmCorePlatformHookProtocolGuid, EFI_NATIVE_INTERFACE, &other), EFI_SUCCESS);
  });
  io.IoWrite(1, SmmCore::kSwSmiCommandPort, 0x42);
  smm.EnterSmm([&] { ASSERT_EQ(Smst()->SmmUninstallProtocolInterface(h, &kSmmCorePlatformHookProtocolGuid, &other), EFI_SUCCESS); });
  // Marks the moment the hook is removed. The next SMI still reaches SwHandler, giving four calls
  // for four writes, but must add nothing behind this entry.
  events.push_back("gone");
  io.IoWrite(1, SmmCore::kSwSmiCommandPort, 0x42);
  EXPECT_EQ(events, (std::vector<std::string>{"other save", "other restore", "gone"}));
  EXPECT_EQ(sw.calls, 4);
}

// ---- Protocols and phases --------------------------------------------------------------------

struct NotifySeen {
  std::vector<std::pair<EFI_GUID, void *>> calls;
  // Starts true and is combined with each call, so a single notification outside SMM turns it
  // false for good. It proves nothing without a call, so the tests check the list as well.
  bool inSmm = true;
} notified;

EFI_STATUS EFIAPI RecordNotify(const EFI_GUID *protocol, void *interface, EFI_HANDLE) {
  notified.calls.emplace_back(*protocol, interface);
  notified.inSmm = notified.inSmm && SmmCore::Current()->InSmm();
  return EFI_SUCCESS;
}

TEST_F(SmmCoreTest, ProtocolNotifyCallsForLaterInstallsOnly) {
  // The fixture does not reset this global, so each test that uses it has to.
  notified = NotifySeen{};
  int early = 1, late1 = 2, late2 = 3;
  smm.EnterSmm([&] {
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(Smst()->SmmInstallProtocolInterface(&h, &kLateProtocol, EFI_NATIVE_INTERFACE, &early), EFI_SUCCESS);
    void *registration = nullptr;
    EXPECT_EQ(Smst()->SmmRegisterProtocolNotify(nullptr, RecordNotify, &registration), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Smst()->SmmRegisterProtocolNotify(&kLateProtocol, RecordNotify, nullptr), EFI_INVALID_PARAMETER);
    ASSERT_EQ(Smst()->SmmRegisterProtocolNotify(&kLateProtocol, RecordNotify, &registration), EFI_SUCCESS);
    EXPECT_TRUE(notified.calls.empty()) << "an instance installed before the registration is not reported";

    // Two handles are needed because one handle can carry a given protocol only once.
    EFI_HANDLE h1 = nullptr, h2 = nullptr;
    ASSERT_EQ(Smst()->SmmInstallProtocolInterface(&h1, &kLateProtocol, EFI_NATIVE_INTERFACE, &late1), EFI_SUCCESS);
    ASSERT_EQ(notified.calls.size(), 1u) << "called directly, during the install";
    EXPECT_EQ(notified.calls[0].first, kLateProtocol);
    EXPECT_EQ(notified.calls[0].second, &late1);
    void *found = nullptr;
    // A lookup with the registration as its key returns the instance that triggered the
    // notification. The first instance of the protocol is the early one, so returning that would
    // show the key was ignored.
    ASSERT_EQ(Smst()->SmmLocateProtocol(&kLateProtocol, registration, &found), EFI_SUCCESS);
    EXPECT_EQ(found, &late1) << "the registration hands out the new instance";

    ASSERT_EQ(Smst()->SmmRegisterProtocolNotify(&kLateProtocol, nullptr, &registration), EFI_SUCCESS) << "a null function cancels";
    ASSERT_EQ(Smst()->SmmInstallProtocolInterface(&h2, &kLateProtocol, EFI_NATIVE_INTERFACE, &late2), EFI_SUCCESS);
    EXPECT_EQ(notified.calls.size(), 1u);
  });
  EXPECT_TRUE(notified.inSmm);
}

TEST_F(SmmCoreTest, PhaseMarkersReachSmmDriversOnce) {
  struct Marker {
    const char *what;
    const EFI_GUID *guid;
    void (SmmCore::*signal)();
  };
  const Marker markers[] = {{"ready to lock", &kEfiSmmReadyToLockProtocolGuid, &SmmCore::SignalReadyToLock},
                            {"end of DXE", &kEfiSmmEndOfDxeProtocolGuid, &SmmCore::SignalEndOfDxe},
                            {"ready to boot", &kEdkiiSmmReadyToBootProtocolGuid, &SmmCore::SignalReadyToBoot},
                            {"exit boot services", &kEdkiiSmmExitBootServicesProtocolGuid, &SmmCore::SignalExitBootServices}};
  notified = NotifySeen{};
  // All four registrations come before the first signal, since a notification reports only later
  // installs and would never fire for a marker that is already present.
  smm.EnterSmm([&] {
    for (const auto &m : markers) {
      void *registration = nullptr;
      ASSERT_EQ(Smst()->SmmRegisterProtocolNotify(m.guid, RecordNotify, &registration), EFI_SUCCESS) << m.what;
    }
  });
  for (const auto &m : markers) {
    // Each signal is sent twice, yet the list may grow by just one entry.
    const size_t before = notified.calls.size();
    (smm.*m.signal)();
    (smm.*m.signal)();
    ASSERT_EQ(notified.calls.size(), before + 1) << m.what << ": the marker is installed once";
    EXPECT_EQ(notified.calls.back().first, *m.guid) << m.what;
    EXPECT_EQ(notified.calls.back().second, nullptr) << m.what << ": a marker has no interface";
    EXPECT_TRUE(smm.Database().HasProtocol(*m.guid)) << m.what << ": markers stay installed";
  }
  EXPECT_TRUE(notified.inSmm) << "SMM drivers hear of the phases inside SMM";
  EXPECT_FALSE(smram.Accessible());
}

// The status tells which check failed: EFI_LOAD_ERROR when not run inside SMM, EFI_ABORTED when
// boot-services memory was accepted or the handle was null. The pool and the pages are not freed,
// so the caller can find them charged to the image.
EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *) {
  SmmCore *core = SmmCore::Current();
  if (!core->InSmm()) return EFI_LOAD_ERROR;
  void *keep = nullptr;
  EFI_STATUS status = core->Smst()->SmmAllocatePool(EfiRuntimeServicesData, 100, &keep);
  if (EFI_ERROR(status)) return status;
  EFI_PHYSICAL_ADDRESS pages;
  status = core->Smst()->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 2, &pages);
  if (EFI_ERROR(status)) return status;
  if (core->Smst()->SmmAllocatePool(EfiBootServicesData, 8, &keep) != EFI_INVALID_PARAMETER) return EFI_ABORTED;
  return imageHandle != nullptr ? EFI_SUCCESS : EFI_ABORTED;
}

TEST_F(SmmCoreTest, SmmImagesRunInsideSmmUntilTheLock) {
  // Only the address is used, as image handle and as owner of the allocations.
  int image = 0;
  EXPECT_EQ(smm.RunInSmm(ImageEntry, &image, nullptr), EFI_SUCCESS);
  const auto usage = smram.OutstandingFor(&image);
  EXPECT_EQ(usage.pools, 1u) << "the image's SMRAM pool is charged to it";
  EXPECT_EQ(usage.poolBytes, 100u);
  EXPECT_EQ(usage.pages, 2u);
  EXPECT_EQ(smram.Owner(), nullptr) << "the owner goes back after the entry";
  EXPECT_FALSE(smram.Accessible());
  EXPECT_EQ(smm.RunInSmm(nullptr, &image, nullptr), EFI_INVALID_PARAMETER);

  smm.SignalReadyToLock();
  EXPECT_TRUE(smm.Locked());
  // The same arguments worked before the lock, so only the lock can be the reason for the refusal.
  EXPECT_EQ(smm.RunInSmm(ImageEntry, &image, nullptr), EFI_ACCESS_DENIED) << "no SMM image loads after the lock";
}

TEST_F(SmmCoreTest, OneProcessorToStart) {
  static int ran;
  ran = 0;
  // Adds instead of assigning, so a procedure run twice would give 10 and not 5.
  auto procedure = [](void *argument) { ran += *static_cast<int *>(argument); };
  int argument = 5;
  smm.EnterSmm([&] {
    EXPECT_EQ(Smst()->SmmStartupThisAp(procedure, 0, &argument), EFI_SUCCESS);
    EXPECT_EQ(ran, 5) << "processor 0 runs the procedure at once";
    EXPECT_EQ(Smst()->SmmStartupThisAp(procedure, 1, &argument), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Smst()->SmmStartupThisAp(nullptr, 0, &argument), EFI_INVALID_PARAMETER);
  });
  EXPECT_EQ(ran, 5);
}

// A port device that remembers what it was given and answers with a pattern.
class ProbeDevice : public IoDevice {
 public:
  // Returns the top width bytes of the pattern, mixed with the offset. A one-byte read at offset 1
  // gives 0x11 ^ 1 = 0x10, and an eight-byte read at 0x10 gives 0x1122334455667798. The width must
  // be 1 to 8, since 0 would shift by 64 bits.
  UINT64 Read(UINT64 offset, UINT32 width) override { return 0x1122334455667788ull >> (8 * (8 - width)) ^ offset; }
  void Write(UINT64 offset, UINT32 width, UINT64 value) override { writes.push_back({offset, width, value}); }
  struct W {
    UINT64 offset;
    UINT32 width;
    UINT64 value;
    // Needed to compare whole vectors of writes with ==.
    bool operator==(const W &) const = default;
  };
  std::vector<W> writes;
};

TEST_F(SmmCoreTest, SmmIoReachesPortsMmioAndMemory) {
  ProbeDevice ports, mmio;
  io.MapPorts(0x500, 0x10, &ports);
  io.MapMmio(0xFED00000, 0x1000, &mmio);
  smm.EnterSmm([&] {
    EFI_SMM_CPU_IO2_PROTOCOL *cpuIo = &Smst()->SmmIo;
    UINT16 words[2] = {0xAAAA, 0xBBBB};
    // A count of 2 writes to two successive ports, two bytes apart. The device sees offsets from
    // its base 0x500, so ports 0x504 and 0x506 arrive as 4 and 6.
    ASSERT_EQ(cpuIo->Io.Write(cpuIo, SMM_IO_UINT16, 0x504, 2, words), EFI_SUCCESS);
    EXPECT_EQ(ports.writes, (std::vector<ProbeDevice::W>{{4, 2, 0xAAAA}, {6, 2, 0xBBBB}}));
    UINT8 byte = 0;
    ASSERT_EQ(cpuIo->Io.Read(cpuIo, SMM_IO_UINT8, 0x501, 1, &byte), EFI_SUCCESS);
    EXPECT_EQ(byte, ports.Read(1, 1));
    UINT64 q = 0;
    EXPECT_EQ(cpuIo->Io.Read(cpuIo, SMM_IO_UINT64, 0x500, 1, &q), EFI_INVALID_PARAMETER) << "no 64-bit port cycles";
    // Four bytes from 0xFFFE would end at 0x10002, beyond the 0x10000 ports. The width is valid,
    // so the answer is unsupported and not invalid.
    EXPECT_EQ(cpuIo->Io.Read(cpuIo, SMM_IO_UINT32, 0xFFFE, 1, &q), EFI_UNSUPPORTED) << "past the port space";
    EXPECT_EQ(cpuIo->Io.Read(cpuIo, SMM_IO_UINT8, 0x500, 1, nullptr), EFI_INVALID_PARAMETER);
    // The four widths are numbered 0 to 3, so 4 is the first value that is not one.
    EXPECT_EQ(cpuIo->Io.Read(cpuIo, static_cast<EFI_SMM_IO_WIDTH>(4), 0x500, 1, &q), EFI_INVALID_PARAMETER);

    ASSERT_EQ(cpuIo->Mem.Read(cpuIo, SMM_IO_UINT64, 0xFED00010, 1, &q), EFI_SUCCESS);
    EXPECT_EQ(q, mmio.Read(0x10, 8));
    UINT32 dword = 0x12345678;
    ASSERT_EQ(cpuIo->Mem.Write(cpuIo, SMM_IO_UINT32, 0xFED00020, 1, &dword), EFI_SUCCESS);
    EXPECT_EQ(mmio.writes, (std::vector<ProbeDevice::W>{{0x20, 4, 0x12345678}}));

    // Memory the board has is memory, not a device.
    void *pool = nullptr;
    ASSERT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, 8, &pool), EFI_SUCCESS);
    UINT64 value = 0xCAFEF00DD00DFEEDull, back = 0;
    ASSERT_EQ(cpuIo->Mem.Write(cpuIo, SMM_IO_UINT64, reinterpret_cast<UINT64>(pool), 1, &value), EFI_SUCCESS);
    // Two 32-bit reads fill the eight bytes of back in address order, so they must add up to the
    // one 64-bit value written.
    ASSERT_EQ(cpuIo->Mem.Read(cpuIo, SMM_IO_UINT32, reinterpret_cast<UINT64>(pool), 2, &back), EFI_SUCCESS);
    EXPECT_EQ(back, value);
    Smst()->SmmFreePool(pool);
  });
}

TEST_F(SmmCoreTest, PeriodicSmiFollowsTheVirtualClock) {
  static int bodies;
  bodies = 0;
  static bool bodyInSmm;
  bodyInSmm = true;
  smm.EnterSmm([&] {
    EFI_HANDLE h;
    ASSERT_EQ(Smst()->SmiHandlerRegister(RootCounter, nullptr, &h), EFI_SUCCESS);
  });
  // SmmCoreTest does not reset this global, and the root count is compared with the number of
  // timer bodies at the end.
  sw = SwSeen{};
  smm.SetPeriodicSmi(100, [] {
    ++bodies;
    bodyInSmm = bodyInSmm && SmmCore::Current()->InSmm();
  });
  struct {
    UINT64 advanceUs;
    // With a 100 us period the clock reads 99, 100, 150, 199, 200, 550 and 600 us. The jump to 550
    // passes 300, 400 and 500 but gives a single SMI, so lost periods are not made up. The next
    // one comes at 600 and not 650, so the timer keeps to multiples of the period.
    int bodies;
  } steps[] = {{99, 0}, {1, 1}, {50, 1}, {49, 1}, {1, 2}, {350, 3}, {50, 4}};
  for (const auto &s : steps) {
    // The clock takes nanoseconds. Moving it does not raise an SMI by itself: the core looks at
    // the time when ClockAdvanced is called.
    clock.Advance(s.advanceUs * 1000);
    smm.ClockAdvanced();
    EXPECT_EQ(bodies, s.bodies) << "at " << clock.NowUs() << " us";
  }
  EXPECT_EQ(sw.rootCalls, bodies) << "root handlers run on each timer SMI";
  EXPECT_TRUE(bodyInSmm);
  // A period of 0 switches the timer off. The step that follows is 1000 us, enough for ten
  // periods, and must run no body.
  smm.SetPeriodicSmi(0);
  clock.Advance(1000000);
  smm.ClockAdvanced();
  EXPECT_EQ(bodies, 4);
}

TEST_F(SmmCoreTest, SmmServicesOutsideSmmStopTheHost) {
  smm.EnterSmm([&] {});
  // SMRAM is opened by hand so that the call gets past the page protection and reaches the core's
  // own check, whose message is matched. This happens in the child process and leaves the parent's
  // SMRAM shut.
  EXPECT_DEATH({ smram.SetAccessible(true); Smst()->SmmAllocatePool(EfiRuntimeServicesData, 8, nullptr); }, "called outside SMM");
}

}  // namespace
}  // namespace host::testing
