// SMM variable communication end to end: the front end's senders, MM Communicate on the host SMM
// core with the real buffer check, ServeVariableRequest and the store engine behind it. Malformed
// messages are written straight into the communication buffer, as a hostile caller would.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "host/acpi/acpi_tables.h"
#include "host/core/clock.h"
#include "host/io/io_bus.h"
#include "host/memory/address_map.h"
#include "host/smm/smm_core.h"
#include "smm/smm_core_services.h"
#include "smm/tests/dxe_standin.h"
#include "variables/nvram_mailbox.h"
#include "variables/smm_comm_sender.h"
#include "variables/smm_variable_handler.h"
#include "variables/store_engine.h"
#include "variables/tests/engine_fixture.h"

namespace {

using namespace variables;
using nvramtest::Bytes;
using nvramtest::kVendorA;

// The SMM instance's services over the store engine, counting what reaches it.
struct Backend {
  // Set by SetUp to the fixture's engine. The callbacks ignore their context argument and reach
  // the engine through this pointer, so it has to be set before the first request is served.
  NvramEngine *engine = nullptr;
  // calls rises with each get, next, set, query, lock and property request. The exit and
  // end-of-DXE steps have counters of their own and leave calls alone, so a test interested in
  // those two has to look at exits and endOfDxe.
  int calls = 0, locks = 0, propertySets = 0, endOfDxe = 0, exits = 0;
  // lastName and lastData are copies and not pointers, because the memory a callback is handed may
  // be reused or freed by the time the test looks.
  std::u16string lastName;
  Bytes lastData;
  // comm.backend points at this member, so the object has to outlive the requests served through
  // it. A namespace-scope instance does that.
  SmmVariableBackend table{};
  std::function<void()> duringSet;  // what another processor does while SMM writes
  const void *setName = nullptr;      // where the name and the data SetVariable got lie
  const void *setData = nullptr;
};
// One shared instance, since the table holds plain function pointers that cannot capture a
// fixture. SetUp replaces it, so counts and hooks do not carry over from one test to the next.
Backend gBackend;

// Records the name, then lets the real engine answer. Status, size and attributes that a sender
// sees are therefore the engine's own, and tests can compare them with a direct call.
EFI_STATUS EFIAPI BeGet(void *, const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data) {
  ++gBackend.calls;
  gBackend.lastName = name;
  return GetVariable(*gBackend.engine, name, guid, attributes, dataSize, data);
}
EFI_STATUS EFIAPI BeNext(void *, UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  ++gBackend.calls;
  return GetNextVariableName(*gBackend.engine, nameSize, name, guid);
}
EFI_STATUS EFIAPI BeSet(void *, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data) {
  ++gBackend.calls;
  // Runs before anything is recorded or stored. If name or data pointed into the communication
  // buffer, what the hook writes there would show up in lastName, lastData and the store.
  if (gBackend.duringSet) gBackend.duringSet();
  gBackend.setName = name;
  gBackend.setData = data;
  gBackend.lastName = name;
  // With dataSize 0 the range is empty and lastData ends up empty, which is what the deletion case
  // compares against.
  gBackend.lastData.assign(static_cast<const UINT8 *>(data), static_cast<const UINT8 *>(data) + dataSize);
  return SetVariableCore(*gBackend.engine, name, guid, attributes, dataSize, data);
}
EFI_STATUS EFIAPI BeQuery(void *, UINT32 attributes, UINT64 *a, UINT64 *b, UINT64 *c) {
  ++gBackend.calls;
  return QueryVariableInfoCore(*gBackend.engine, attributes, a, b, c);
}
// Success without touching the engine: a lock is judged by the counter and lastName, and a later
// write to the same name still works.
EFI_STATUS EFIAPI BeLock(void *, const CHAR16 *name, const EFI_GUID *) {
  ++gBackend.calls;
  ++gBackend.locks;
  gBackend.lastName = name;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BePropSet(void *, const CHAR16 *name, const EFI_GUID *, const VarCheckVariableProperty *) {
  ++gBackend.calls;
  ++gBackend.propertySets;
  gBackend.lastName = name;
  return EFI_SUCCESS;
}
// Answers with fixed values, whatever the name. A caller that starts from a zeroed property and
// reads back MaxSize 99 and the read-only bit must have got them from here, through the whole
// round trip.
EFI_STATUS EFIAPI BePropGet(void *, const CHAR16 *, const EFI_GUID *, VarCheckVariableProperty *property) {
  ++gBackend.calls;
  *property = VarCheckVariableProperty{kVarCheckVariablePropertyRevision, kVarCheckVariablePropertyReadOnly, 7, 1, 99};
  return EFI_SUCCESS;
}
// Moves the engine itself on as well as counting, so a test can follow the request as far as
// engine.atRuntime.
void EFIAPI BeExit(void *) {
  ++gBackend.exits;
  NvramExitBootServices(*gBackend.engine);
}
void EFIAPI BeEndOfDxe(void *) { ++gBackend.endOfDxe; }

// The handler's state as the SMM instance keeps it, served the way its SMI handler serves it.
SmmVariableComm gComm;
// Returns EFI_SUCCESS whatever became of the request. The outcome travels in the message, where
// the status takes the place of the function code. Without a size pointer nothing is served.
EFI_STATUS EFIAPI Handler(EFI_HANDLE, const void *, void *commBuffer, UINTN *commBufferSize) {
  if (commBufferSize != nullptr) ServeVariableRequest(gComm, commBuffer, *commBufferSize);
  return EFI_SUCCESS;
}

class SmmCommTest : public ::testing::Test {
 public:
  // The members are already constructed when this body runs, so the reset wipes what an earlier
  // test left without undoing anything SetUp does later.
  SmmCommTest() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    smm::State() = smm::SmmCoreServices{};
    gComm = SmmVariableComm{};
  }
  // The body of a destructor runs before the members are destroyed, so the shared state lets go of
  // its pointers while the SMM core and its memory still exist.
  ~SmmCommTest() override {
    smm::State() = smm::SmmCoreServices{};
    gComm = SmmVariableComm{};
  }

  // Runs a callable inside SMM and hands its result back unchanged, so a status can be asserted
  // outside. Calls to the SMM system table and direct calls of Handler in these tests go through
  // here.
  template <typename F>
  decltype(auto) InSmm(F &&f) {
    return core.EnterSmm(std::forward<F>(f));
  }

  // The order matters: the engine is loaded before the backend points at it, the SMM core is
  // connected and its services started before the handler registers, and the communication buffer
  // is sized before the ready callback, which refuses a sender without a buffer. A failed ASSERT
  // ends the setup, and googletest then skips the test body.
  void SetUp() override {
    ASSERT_FALSE(EFI_ERROR(harness.Load()));
    gBackend = Backend{};
    gBackend.engine = &harness.engine;
    // The leading null is the context each callback ignores. The rest is positional, so it has to
    // follow the order of the members in SmmVariableBackend.
    gBackend.table = SmmVariableBackend{nullptr, BeGet, BeNext, BeSet, BeQuery, BeLock, BePropSet, BePropGet, BeExit, BeEndOfDxe};
    ASSERT_EQ(core.ConnectDxe(dxe.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(acpi.Publish(dxe.BootServices()), EFI_SUCCESS);
    ASSERT_EQ(InSmm([&] { return smm::SmmCoreServicesStart(dxe.SystemTable(), core.Smst()); }), EFI_SUCCESS);
    // What the SMM instance's entry does for the handler.
    ASSERT_EQ(InSmm([&] {
                SmmVariableComm &comm = gComm;
                comm.backend = &gBackend.table;
                comm.smst = core.Smst();
                void *check = nullptr;
                // The handler and the SMM core use the same real check. If the lookup fails, its
                // status is returned and the handler is not registered, so no test runs with a
                // null check by accident.
                EFI_STATUS s = core.Smst()->SmmLocateProtocol(&kSmmBufferCheckGuid, nullptr, &check);
                comm.bufferCheck = static_cast<SmmBufferCheck *>(check);
                EFI_HANDLE handle = nullptr;
                return EFI_ERROR(s) ? s : core.Smst()->SmiHandlerRegister(Handler, &kNvramSmmCommGuid, &handle);
              }),
              EFI_SUCCESS);
    // What the front end's start does: size the buffer from the stores, then SMM's call back.
    UINT64 a, b, nvMax = 0, vMax = 0;
    // 0x07 is non-volatile, boot-service and runtime access; 0x06 is the same without
    // non-volatile. The two queries thus give the largest variable of the main store and of the
    // volatile store. Only the third result is used, a and b are just places to write to.
    ASSERT_EQ(QueryVariableInfoCore(harness.engine, 0x07, &a, &b, &nvMax), EFI_SUCCESS);
    ASSERT_EQ(QueryVariableInfoCore(harness.engine, 0x06, &a, &b, &vMax), EFI_SUCCESS);
    ASSERT_EQ(InitVariableCommBuffer(sender, dxe.BootServices(), nvMax, vMax), EFI_SUCCESS);
    // Empty hooks are enough here. This call makes the sender ready to communicate, which is why a
    // second one in a test is answered with EFI_ALREADY_STARTED.
    ASSERT_EQ(SmmReadyCallbackCore(sender, dxe.BootServices(), SmmReadyHooks{}), EFI_SUCCESS);
  }

  // Start of the message, just behind the communicate header. Offsets given to Put64 and Get64,
  // and the lengths the builders return, count from here and leave the header out.
  UINT8 *M() { return sender.buffer + kCommHeaderSize; }
  // memcpy keeps this valid at an offset that is not a multiple of 8.
  void Put64(UINTN at, UINT64 v) { std::memcpy(M() + at, &v, 8); }
  UINT64 Get64(UINTN at) {
    UINT64 v;
    std::memcpy(&v, M() + at, 8);
    return v;
  }
  // The stores as SMM would change them: the engine's images.
  Bytes Stores() {
    // Main store first, volatile store behind it, so a single comparison notices a changed byte in
    // either.
    Bytes image(harness.engine.mainImage, harness.engine.mainImage + harness.engine.mainSize);
    image.insert(image.end(), harness.engine.volatileImage, harness.engine.volatileImage + kVolatileStoreSize);
    return image;
  }

  // A function-0/2 message: code, GUID, attributes, NameSize, DataSize, name, data.
  UINTN VarMessage(UINT64 code, const std::u16string &name, UINT64 nameSize, UINT64 dataSize, const Bytes &data, UINTN extra = 0) {
    // Clears what an earlier message or its answer left behind. Bytes counted by extra but not
    // written below therefore read as zero, as long as the message stays within these 256 bytes.
    std::memset(M(), 0, 256);
    Put64(0, code);
    std::memcpy(M() + kVarGuidOffset, &kVendorA, 16);
    Put64(kVarAttributesOffset, 0x07);
    // Both sizes are written as the caller states them and are not derived from name or data. That
    // is what lets a case declare 1000 bytes of name and send 12.
    Put64(kVarNameSizeOffset, nameSize);
    Put64(kVarDataSizeOffset, dataSize);
    std::memcpy(M() + kVarNameOffset, name.data(), name.size() * 2);
    // The data goes behind the bytes of name really written, not behind the declared NameSize.
    // Empty data is skipped because its pointer may be null.
    if (!data.empty()) std::memcpy(M() + kVarNameOffset + name.size() * 2, data.data(), data.size());
    // The length that fits the bytes written: 48 for the fixed fields, 12 for kNameZ and 4 bytes
    // of data make 64. A get has no data to send, so it passes its output room as extra; cases add
    // or subtract 1 to miss the exact length.
    return kVarNameOffset + name.size() * 2 + data.size() + extra;
  }
  // A function-1/4 message: code, NameSize, GUID, name.
  UINTN NameMessage(UINT64 code, const std::u16string &name, UINT64 nameSize, UINTN extra = 0) {
    std::memset(M(), 0, 256);
    Put64(0, code);
    // As in VarMessage, the declared size is independent of the name copied below.
    Put64(kNextNameSizeOffset, nameSize);
    std::memcpy(M() + kNextGuidOffset, &kVendorA, 16);
    std::memcpy(M() + kNextNameOffset, name.data(), name.size() * 2);
    return kNextNameOffset + name.size() * 2 + extra;
  }
  // A function-7/8 message: code, GUID, NameSize, property, name.
  UINTN PropMessage(UINT64 code, const std::u16string &name, UINT64 nameSize, UINTN extra = 0) {
    // Leaves the property itself zeroed; the cases using this builder are about the name and the
    // length.
    std::memset(M(), 0, 256);
    Put64(0, code);
    std::memcpy(M() + kPropGuidOffset, &kVendorA, 16);
    Put64(kPropNameSizeOffset, nameSize);
    std::memcpy(M() + kPropNameOffset, name.data(), name.size() * 2);
    // The name starts at 56, behind the property, so kNameZ gives 56 + 12 = 68.
    return kPropNameOffset + name.size() * 2 + extra;
  }

  // The order of these members is also their order of construction. core, dxe and acpi are built
  // on the arena, and core on smram, io and clock too, so those must come first; destruction in
  // reverse order keeps them alive until their users are gone.
  nvramtest::Harness harness;
  host::PhysicalMemory arena{host::kArenaBase, 64ull << 20, "arena"};
  host::PhysicalMemory smram{host::kSmramBase, host::kSmramSize, "smram"};
  host::IoBus io;
  host::Clock clock;
  host::SmmCore core{smram, &arena, io, clock};
  smmtest::DxeStandin dxe{arena};
  host::AcpiTableService acpi{arena};
  VariableCommSender sender;
};

const std::u16string kName = u"Probe";  // without the terminator
// The explicit length keeps the terminator as a sixth character. Built from the literal alone, the
// string would stop at the first zero and hold five.
const std::u16string kNameZ(u"Probe\0", 6);
// Six characters of two bytes, terminator included, which is how NameSize counts.
constexpr UINT64 kNameSize = 12;

TEST_F(SmmCommTest, SendersReachTheStoreThroughMmCommunicate) {
  const Bytes data = {1, 2, 3, 4, 5};
  // Taken before the first request, so the later comparison shows that an SMI was really raised
  // and the engine was not reached some other way.
  const UINTN smis = core.SmiCount();
  EXPECT_EQ(SendSetVariable(sender, u"Probe", &kVendorA, 0x07, data.size(), data.data()), EFI_SUCCESS);
  EXPECT_GT(core.SmiCount(), smis) << "the write went through an SMI";
  EXPECT_EQ(harness.Get("Probe", kVendorA), data) << "the store engine holds it";

  UINT8 out[16] = {};
  UINTN size = sizeof out;
  UINT32 attributes = 0;
  EXPECT_EQ(SendGetVariable(sender, u"Probe", &kVendorA, &attributes, &size, out), EFI_SUCCESS);
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(attributes, 0x07u);
  EXPECT_EQ(Bytes(out, out + size), data);

  // A size of 0 with no data pointer asks only for the size needed.
  size = 0;
  EXPECT_EQ(SendGetVariable(sender, u"Probe", &kVendorA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, data.size()) << "the size comes back with buffer-too-small";
  size = 0;
  EXPECT_EQ(GetVariable(harness.engine, u"Probe", &kVendorA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL) << "as the engine answers itself";

  std::vector<std::u16string> names;
  // An empty name starts the enumeration. Each answer is left in name and guid and is the input of
  // the next call, so neither may be reset inside the loop.
  CHAR16 name[64] = {};
  EFI_GUID guid{};
  for (;;) {
    // Has to be set again each round, because the call replaces it with the size of the name
    // found. After "Probe" it would be 12, too small a room for a longer name.
    UINTN nameSize = sizeof name;
    const EFI_STATUS status = SendGetNextVariableName(sender, &nameSize, name, &guid);
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(nameSize, (std::u16string(name).size() + 1) * 2);
    names.push_back(name);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), u"Probe"), names.end());

  UINT64 maximumStorage = 0, remaining = 0, maximumVariable = 0;
  EXPECT_EQ(SendQueryVariableInfo(sender, 0x07, &maximumStorage, &remaining, &maximumVariable), EFI_SUCCESS);
  // The expected values come from asking the engine directly, so the test does not depend on the
  // sizes of the stores.
  UINT64 m2, r2, v2;
  ASSERT_EQ(QueryVariableInfoCore(harness.engine, 0x07, &m2, &r2, &v2), EFI_SUCCESS);
  EXPECT_EQ(maximumStorage, m2);
  EXPECT_EQ(remaining, r2);
  EXPECT_EQ(maximumVariable, v2);

  EXPECT_EQ(SendRequestToLock(sender, u"Probe", &kVendorA), EFI_SUCCESS);
  EXPECT_EQ(gBackend.lastName, u"Probe");
  // Starts with zeros so that the values checked after the get can only have come from the
  // backend. The set in between just counts and stores nothing.
  VarCheckVariableProperty property{kVarCheckVariablePropertyRevision, 0, 0, 0, 0};
  EXPECT_EQ(SendVariablePropertySet(sender, u"Probe", &kVendorA, &property), EFI_SUCCESS);
  EXPECT_EQ(SendVariablePropertyGet(sender, u"Probe", &kVendorA, &property), EFI_SUCCESS);
  EXPECT_EQ(property.MaxSize, 99u);
  EXPECT_EQ(property.Property, kVarCheckVariablePropertyReadOnly);

  // The first event leaves its mark in gComm.progressSeen, which the second one runs into.
  EXPECT_EQ(SendPlatformProgress(sender), EFI_SUCCESS);
  EXPECT_EQ(SendPlatformProgress(sender), EFI_ALREADY_STARTED) << "a second progress event";
  // Kept for last, since it switches the engine to runtime and the requests above are meant to run
  // before that.
  EXPECT_EQ(SendExitBootServices(sender), EFI_SUCCESS);
  EXPECT_EQ(gBackend.exits, 1);
  EXPECT_TRUE(harness.engine.atRuntime);
}

// One refused message: build writes it into the fixture's communication buffer and returns a
// length, and expected is the status ForwardToSmm must report.
struct Malformed {
  const char *what;
  std::function<UINTN(SmmCommTest &)> build;  // returns the MessageLength to send
  EFI_STATUS expected;
};

// Most cases bend one thing and keep the rest consistent, so the refusal can be traced to that one
// rule. The odd name size is an example: 11 bytes of name and 5 of data still add up to the 12 + 4
// that were sent, so the length matches and only the oddness is left to object to.
TEST_F(SmmCommTest, MalformedMessagesAreRefusedAndChangeNothing) {
  const Bytes data = {9, 9, 9, 9};
  // Gives the store a known value, so that a message which did get through would have something to
  // overwrite.
  ASSERT_EQ(SendSetVariable(sender, u"Probe", &kVendorA, 0x07, data.size(), data.data()), EFI_SUCCESS);
  // Some numbers: the wrapping data size is 2^64 - 6, which with the 12 bytes of name comes to 6
  // in 64 bits. A query is exactly 40 bytes, hence 39 and 41. Seven bytes cannot hold a function
  // code, so no status is written in its place and the sender reports EFI_NO_RESPONSE where the
  // other cases get EFI_INVALID_PARAMETER.
  const Malformed cases[] = {
      // GetVariable and SetVariable
      {"get: length one short", [](SmmCommTest &t) { return t.VarMessage(kCommGetVariable, kNameZ, kNameSize, 4, {}, 4) - 1; }, EFI_INVALID_PARAMETER},
      {"get: length one long", [](SmmCommTest &t) { return t.VarMessage(kCommGetVariable, kNameZ, kNameSize, 4, {}, 4) + 1; }, EFI_INVALID_PARAMETER},
      {"set: length one long", [](SmmCommTest &t) { return t.VarMessage(kCommSetVariable, kNameZ, kNameSize, 4, {1, 2, 3, 4}) + 1; }, EFI_INVALID_PARAMETER},
      {"set: length one short", [](SmmCommTest &t) { return t.VarMessage(kCommSetVariable, kNameZ, kNameSize, 4, {1, 2, 3, 4}) - 1; }, EFI_INVALID_PARAMETER},
      {"set: odd name size", [](SmmCommTest &t) { return t.VarMessage(kCommSetVariable, kNameZ, 11, 5, {1, 2, 3, 4}); }, EFI_INVALID_PARAMETER},
      {"set: unterminated name", [](SmmCommTest &t) { return t.VarMessage(kCommSetVariable, u"Probes", 12, 4, {1, 2, 3, 4}); }, EFI_INVALID_PARAMETER},
      {"set: name longer than the message", [](SmmCommTest &t) { return t.VarMessage(kCommSetVariable, kNameZ, 1000, 0, {}); }, EFI_INVALID_PARAMETER},
      {"set: name size 0", [](SmmCommTest &t) { return t.VarMessage(kCommSetVariable, u"", 0, 4, {1, 2, 3, 4}); }, EFI_INVALID_PARAMETER},
      {"set: data size wraps with the name", [](SmmCommTest &t) { return t.VarMessage(kCommSetVariable, kNameZ, kNameSize, ~UINT64(0) - 5, {1, 2, 3, 4}); }, EFI_INVALID_PARAMETER},
      {"get: tiny message", [](SmmCommTest &t) { return t.VarMessage(kCommGetVariable, u"", 0, 0, {}) - 40; }, EFI_INVALID_PARAMETER},
      {"get: header only", [](SmmCommTest &t) { return t.VarMessage(kCommGetVariable, u"", 0, 0, {}); }, EFI_INVALID_PARAMETER},
      // GetNextVariableName
      {"next: length one long", [](SmmCommTest &t) { return t.NameMessage(kCommGetNextVariableName, kNameZ, kNameSize, 1); }, EFI_INVALID_PARAMETER},
      {"next: length one short", [](SmmCommTest &t) { return t.NameMessage(kCommGetNextVariableName, kNameZ, kNameSize) - 1; }, EFI_INVALID_PARAMETER},
      {"next: odd name size", [](SmmCommTest &t) { return t.NameMessage(kCommGetNextVariableName, kNameZ, 11) - 1; }, EFI_INVALID_PARAMETER},
      {"next: unterminated name", [](SmmCommTest &t) { return t.NameMessage(kCommGetNextVariableName, u"Probes", 12); }, EFI_INVALID_PARAMETER},
      {"next: tiny message", [](SmmCommTest &t) { return t.NameMessage(kCommGetNextVariableName, u"", 0); }, EFI_INVALID_PARAMETER},
      {"next: name longer than the message", [](SmmCommTest &t) { return t.NameMessage(kCommGetNextVariableName, kNameZ, 500); }, EFI_INVALID_PARAMETER},
      // QueryVariableInfo
      {"query: length one short", [](SmmCommTest &t) { t.Put64(0, kCommQueryVariableInfo); t.Put64(8, 7); return UINTN(39); }, EFI_INVALID_PARAMETER},
      {"query: length one long", [](SmmCommTest &t) { t.Put64(0, kCommQueryVariableInfo); t.Put64(8, 7); return UINTN(41); }, EFI_INVALID_PARAMETER},
      // RequestToLock
      {"lock: length one long", [](SmmCommTest &t) { return t.NameMessage(kCommRequestToLock, kNameZ, kNameSize, 1); }, EFI_INVALID_PARAMETER},
      {"lock: odd name size", [](SmmCommTest &t) { return t.NameMessage(kCommRequestToLock, kNameZ, 11) - 1; }, EFI_INVALID_PARAMETER},
      {"lock: unterminated name", [](SmmCommTest &t) { return t.NameMessage(kCommRequestToLock, u"Probes", 12); }, EFI_INVALID_PARAMETER},
      {"lock: tiny message", [](SmmCommTest &t) { return t.NameMessage(kCommRequestToLock, u"", 0); }, EFI_INVALID_PARAMETER},
      // ExitBootServices and the progress event
      {"exit: a payload", [](SmmCommTest &t) { t.Put64(0, kCommExitBootServices); return UINTN(9); }, EFI_INVALID_PARAMETER},
      {"progress: a payload", [](SmmCommTest &t) { t.Put64(0, kCommPlatformProgress); return UINTN(16); }, EFI_INVALID_PARAMETER},
      {"too short for a function code", [](SmmCommTest &t) { t.Put64(0, kCommExitBootServices); return UINTN(7); }, EFI_NO_RESPONSE},
      // VariablePropertySet and Get
      {"property set: header only", [](SmmCommTest &t) { return t.PropMessage(kCommVariablePropertySet, u"", 2); }, EFI_INVALID_PARAMETER},
      {"property set: odd name size", [](SmmCommTest &t) { return t.PropMessage(kCommVariablePropertySet, kNameZ, 11); }, EFI_INVALID_PARAMETER},
      {"property set: name longer than the message", [](SmmCommTest &t) { return t.PropMessage(kCommVariablePropertySet, kNameZ, 14); }, EFI_INVALID_PARAMETER},
      {"property set: unterminated name", [](SmmCommTest &t) { return t.PropMessage(kCommVariablePropertySet, u"Probes", 12); }, EFI_INVALID_PARAMETER},
      {"property get: unterminated name", [](SmmCommTest &t) { return t.PropMessage(kCommVariablePropertyGet, u"Probes", 12); }, EFI_INVALID_PARAMETER},
      {"property get: odd name size", [](SmmCommTest &t) { return t.PropMessage(kCommVariablePropertyGet, kNameZ, 11); }, EFI_INVALID_PARAMETER},
      {"property get: tiny message", [](SmmCommTest &t) { return t.PropMessage(kCommVariablePropertyGet, u"", 0) - 8; }, EFI_INVALID_PARAMETER},
      // Codes nobody serves
      {"unknown code", [](SmmCommTest &t) { t.Put64(0, 0xC000000000000009ull); return UINTN(8); }, EFI_INVALID_PARAMETER},
      {"a code without the function prefix", [](SmmCommTest &t) { t.Put64(0, 2); return UINTN(64); }, EFI_INVALID_PARAMETER},
  };
  // Taken after the seeding write, which also raised the call count; hence the reset below.
  const Bytes before = Stores();
  gBackend.calls = 0;
  for (const Malformed &c : cases) {
    SCOPED_TRACE(c.what);
    // Each message is built afresh just before it is sent, because an answer overwrites the
    // function code of the previous one.
    const UINTN length = c.build(*this);
    EXPECT_EQ(ForwardToSmm(sender, length), c.expected);
    // Checked within the loop so that SCOPED_TRACE names the case that got through. The count is
    // not reset between cases.
    EXPECT_EQ(gBackend.calls, 0) << "nothing reaches the store";
  }
  // Compares the images byte for byte, which would also notice a stray write that a read of
  // "Probe" alone would miss.
  EXPECT_EQ(Stores(), before) << "SMM state unchanged";
  EXPECT_EQ(harness.Get("Probe", kVendorA), data);
}

// Uses the lengths the malformed cases miss by one: 48 + 12 + 4 = 64 for the set and for the get
// with 4 bytes of room.
TEST_F(SmmCommTest, WellFormedEdgesPass) {
  // The same builders with the exact lengths reach the store: the refusals above are not blanket.
  EXPECT_EQ(ForwardToSmm(sender, VarMessage(kCommSetVariable, kNameZ, kNameSize, 4, {1, 2, 3, 4})), EFI_SUCCESS);
  EXPECT_EQ(harness.Get("Probe", kVendorA), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(ForwardToSmm(sender, VarMessage(kCommGetVariable, kNameZ, kNameSize, 4, {}, 4)), EFI_SUCCESS);
  // DataSize goes both ways: the room on the way in, the size of the variable on the way out.
  EXPECT_EQ(Get64(kVarDataSizeOffset), 4u);
  // 48 + 12 = 60 bytes is a complete get with no room for data. The answer still carries the
  // needed size, 4, in DataSize.
  EXPECT_EQ(ForwardToSmm(sender, VarMessage(kCommGetVariable, kNameZ, kNameSize, 0, {})), EFI_BUFFER_TOO_SMALL) << "DataSize 0, no data area";
  EXPECT_EQ(Get64(kVarDataSizeOffset), 4u);
  // The message has 14 bytes from the name on and declares 12 of them. Property requests accept
  // that, while get, set, next and lock want the length to match exactly.
  EXPECT_EQ(ForwardToSmm(sender, PropMessage(kCommVariablePropertySet, kNameZ, kNameSize, 2)), EFI_SUCCESS)
      << "property set takes a name shorter than the rest of the message";
  // A name whose terminator comes early is still a name for enumeration.
  EXPECT_EQ(ForwardToSmm(sender, NameMessage(kCommGetNextVariableName, std::u16string(64, u'\0'), 128)), EFI_SUCCESS);
}

// Calls Handler directly, because a message sent through the communicate header starts at a fixed
// place behind it and could not be shifted by 3 bytes.
TEST_F(SmmCommTest, UnalignedBufferIsReadFromItsFirstAlignedWord) {
  // The handler as the core calls it, with a message that starts 3 bytes past an 8-byte boundary.
  UINT8 *base = M();
  // A filler unlike a code or a status, so a write in front of the aligned word would stand out.
  std::memset(base, 0x5C, 64);
  const UINT64 code = kCommPlatformProgress;
  std::memcpy(base + 8, &code, 8);
  // From base + 3 the next aligned word is base + 8. The 5 bytes in between are skipped and 8
  // remain, just enough for the function code.
  UINTN size = 5 + 8;
  InSmm([&] { return Handler(nullptr, nullptr, base + 3, &size); });
  UINT64 status;
  std::memcpy(&status, base + 8, 8);
  EXPECT_EQ(status, EFI_SUCCESS);
  for (int i = 3; i < 8; ++i) EXPECT_EQ(base[i], 0x5C) << "the bytes before the aligned word are not touched";

  // The first call replaced the code with its status, so it has to be put back.
  std::memcpy(base + 8, &code, 8);
  size = 5 + 7;  // fewer than 8 bytes from the aligned word on
  InSmm([&] { return Handler(nullptr, nullptr, base + 3, &size); });
  std::memcpy(&status, base + 8, 8);
  // Had the request been served again, a status would stand here instead of the code.
  EXPECT_EQ(status, code) << "too short: left as it was";
}

// The hook plays a second processor that rewrites the message while the handler is working on it.
// The outcome must follow from the message as it was when the handler copied it.
TEST_F(SmmCommTest, HandlerUsesItsCopiesWhenTheBufferChangesDuringTheCall) {
  const Bytes data = {0x11, 0x22, 0x33, 0x44};
  const UINTN length = VarMessage(kCommSetVariable, kNameZ, kNameSize, 4, data);
  int raced = 0;
  // The hook is called more than once during a request and counts its calls, so that the change
  // lands at one chosen moment.
  core.SetCommunicateRaceHook([&](void *buffer, UINTN) {
    // At the handler's second SMRAM service (its name is copied by then): a bigger size, another
    // name and other data.
    if (++raced != 2) return;
    // The hook is handed the whole communication buffer, header included, so the message offsets
    // need the header added.
    UINT8 *m = static_cast<UINT8 *>(buffer) + kCommHeaderSize;
    // Far more than the buffer holds: a handler reading either size again would run past its end.
    const UINT64 huge = 0x7FFFFFFF;
    std::memcpy(m + kVarNameSizeOffset, &huge, 8);
    std::memcpy(m + kVarDataSizeOffset, &huge, 8);
    // Ten bytes, the five letters without a terminator. The one behind "Probe" stays in place, so
    // "Other" is a valid name too and would be stored if the handler looked at the buffer again.
    std::memcpy(m + kVarNameOffset, u"Other", 10);
  });
  EXPECT_EQ(ForwardToSmm(sender, length), EFI_SUCCESS);
  // Without a second call of the hook the buffer was never changed, and the checks below would
  // prove nothing.
  EXPECT_GE(raced, 2);
  EXPECT_EQ(gBackend.lastName, u"Probe") << "the name checked is the name used";
  EXPECT_EQ(gBackend.lastData, data);
  EXPECT_EQ(harness.Get("Probe", kVendorA), data);
  EXPECT_FALSE(harness.Get("Other", kVendorA));

  // A read whose DataSize is inflated once the handler has its copy writes no more than it checked.
  const UINTN getLength = VarMessage(kCommGetVariable, kNameZ, kNameSize, 2, {}, 2);
  // Guard bytes behind the message, which ends at 48 + 12 + 2 = 62. They are written after
  // VarMessage, which clears the first 256 bytes.
  std::memset(M() + getLength, 0xEE, 32);
  raced = 0;
  core.SetCommunicateRaceHook([&](void *buffer, UINTN) {
    if (++raced != 1) return;
    const UINT64 huge = 0x1000;
    std::memcpy(static_cast<UINT8 *>(buffer) + kCommHeaderSize + kVarDataSizeOffset, &huge, 8);
  });
  // The variable holds 4 bytes and the message offers 2. With the inflated 0x1000 taken for the
  // room, the read would have succeeded and run into the guard bytes.
  EXPECT_EQ(ForwardToSmm(sender, getLength), EFI_BUFFER_TOO_SMALL);
  // The hook refers to the local raced, so it is removed before that goes out of scope.
  core.SetCommunicateRaceHook(nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(M()[getLength + i], 0xEE) << "written past the checked data area at " << i;
}

// The copies a write is served from, in the instance's scratch or in blocks of their own: what
// the caller writes into the buffer while SMM works on them reaches neither the check nor the store.
TEST_F(SmmCommTest, WritesAreServedFromTheirCopiesWhereverTheyAre) {
  // One layout of the handler's scratch, with the places where name and data are expected to lie
  // when SetVariable gets them.
  struct Case {
    const char *what;
    UINTN scratchSize;  // 0: no scratch
    size_t dataSize;
    bool nameInScratch, dataInScratch;  // the data 8-byte aligned behind the 12-byte name
  };
  // The 12 bytes of name are rounded up to 16 and the data follows there. A scratch of 216 bytes
  // thus takes 200 bytes of data and not 201. With no data there is nothing at offset 16, so
  // dataInScratch is false although the name is in the scratch.
  const Case cases[] = {
      {"no scratch", 0, 40, false, false},
      {"in the scratch", 0x100, 40, true, true},
      {"the scratch holds the name and the data exactly", 16 + 200, 200, true, true},
      {"one byte more than the scratch: the data in a block of its own", 16 + 200, 201, true, false},
      {"no data", 0x100, 0, true, false},
  };
  // A block from the SMM pool, which the cases lend to the handler whole or in part by way of
  // scratchSize.
  void *block = nullptr;
  ASSERT_EQ(InSmm([&] { return core.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 0x100, &block); }), EFI_SUCCESS);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    gComm.scratch = c.scratchSize ? static_cast<UINT8 *>(block) : nullptr;
    gComm.scratchSize = c.scratchSize;
    // The fill byte is the size itself, so 40, 200 or 201. None of these equals the 0xEE written
    // over the buffer during the call.
    const Bytes data(c.dataSize, UINT8(c.dataSize));
    // Written through the harness, past the SMI path. Each case starts from a value other than its
    // own, and the case without data has a variable to delete.
    ASSERT_EQ(harness.Set("Probe", kVendorA, 0x07, Bytes{9}), EFI_SUCCESS);
    const UINTN length = VarMessage(kCommSetVariable, kNameZ, kNameSize, c.dataSize, data);
    // Runs inside BeSet, when the handler has made its checks and the store has not yet read name
    // or data.
    gBackend.duringSet = [&] {
      std::memcpy(M() + kVarNameOffset, u"Other", 10);
      std::memset(M() + kVarNameOffset + kNameSize, 0xEE, c.dataSize);
    };
    EXPECT_EQ(ForwardToSmm(sender, length), EFI_SUCCESS);
    // The hook refers to this round's locals, so it must not outlive the round.
    gBackend.duringSet = nullptr;
    EXPECT_EQ(gBackend.lastName, u"Probe");
    // A copy in a block of its own lies at some other address, and so does the first case's, where
    // no scratch is set.
    EXPECT_EQ(gBackend.setName == block, c.nameInScratch);
    EXPECT_EQ(gBackend.setData == static_cast<UINT8 *>(block) + 16, c.dataInScratch);
    EXPECT_EQ(gBackend.lastData, data);
    // Writing no data deletes the variable, so nothing may be found under the name afterwards.
    EXPECT_EQ(harness.Get("Probe", kVendorA), c.dataSize != 0 ? std::optional<Bytes>(data) : std::nullopt);
    EXPECT_FALSE(harness.Get("Other", kVendorA));
    EXPECT_FALSE(gComm.scratchInUse) << "the scratch is given back";
  }
  // A name the handler refuses gives the scratch back as well.
  gComm.scratch = static_cast<UINT8 *>(block);
  // Room enough for name and data, so the refused request does take the scratch before its name is
  // turned down.
  gComm.scratchSize = 0x100;
  // Six characters and no terminator. NameSize 12 and the message length are both right, which
  // leaves the missing terminator as the reason for the refusal.
  const std::u16string unterminated(u"Probe!", 6);
  EXPECT_EQ(ForwardToSmm(sender, VarMessage(kCommSetVariable, unterminated, kNameSize, 2, {1, 2})), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(gComm.scratchInUse);
  // gComm lets go of the block before it is freed, so it is not left pointing at memory the pool
  // may hand out again.
  gComm.scratch = nullptr;
  gComm.scratchSize = 0;
  InSmm([&] { return core.Smst()->SmmFreePool(block); });
}

TEST_F(SmmCommTest, BuffersInSmramAreRefusedAndSmramIsUntouched) {
  // The handler reached directly (a core without its own check, or a buffer handed on by another
  // SMI handler) with a buffer in SMRAM, and one straddling its start.
  EFI_PHYSICAL_ADDRESS inSmram = 0;
  InSmm([&] { return core.Smst()->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &inSmram); });
  // Both messages are 64 bytes long. The second address has 16 of them below SMRAM and 48 inside,
  // so a check of the start address alone would let it pass.
  for (UINT64 address : {inSmram, UINT64(host::kSmramBase) - 16}) {
    SCOPED_TRACE(address);
    Bytes before;
    // Filling and comparing happen inside SMM as well, since the page lies in SMRAM.
    InSmm([&] {
      auto *p = reinterpret_cast<UINT8 *>(inSmram);
      std::memset(p, 0, 64);
      // A real function code, so that a handler which did serve the page would replace it with a
      // status and fail the comparison.
      const UINT64 code = kCommPlatformProgress;
      std::memcpy(p, &code, 8);
      before.assign(p, p + 64);
      UINTN size = 64;
      Handler(nullptr, nullptr, reinterpret_cast<void *>(address), &size);
      EXPECT_EQ(Bytes(p, p + 64), before);
    });
  }
  // Covers both addresses: a served progress event would have set this.
  EXPECT_FALSE(gComm.progressSeen);

  // Through MM Communicate the core refuses it before any handler runs.
  UINTN size = 64;
  // Here the refusal is the core's return value, whereas Handler gives back success even for a
  // buffer it leaves alone.
  EXPECT_EQ(core.Communicate(reinterpret_cast<void *>(inSmram), &size), EFI_ACCESS_DENIED);
}

TEST_F(SmmCommTest, BufferTheCheckRefusesComesBackUnanswered) {
  // After ready-to-lock a buffer in boot-services pool is not shared memory any more.
  core.SignalReadyToLock();
  // A copy of the working sender. Only its buffer is exchanged, so the refusal comes down to where
  // that buffer lies.
  VariableCommSender bsSender = sender;
  void *pool = nullptr;
  ASSERT_EQ(arena.AllocatePool(EfiBootServicesData, sender.bufferSize, &pool), EFI_SUCCESS);
  bsSender.buffer = static_cast<UINT8 *>(pool);
  // Both addresses have to name the new pool; left alone, the physical one would still point at
  // the old buffer.
  bsSender.bufferPhysical = pool;
  // The host's SMM core asks the same check before dispatching and answers access-denied itself;
  // either way no handler ran and the function code is still in place.
  EXPECT_EQ(SendPlatformProgress(bsSender), EFI_ACCESS_DENIED);
  UINT64 code;
  std::memcpy(&code, bsSender.buffer + kCommHeaderSize, 8);
  EXPECT_EQ(code, kCommPlatformProgress);
  EXPECT_FALSE(gComm.progressSeen);
}

// Follows what changes once the handler's readyToLock is set: locks and property sets are refused,
// while property gets and writes go on.
TEST_F(SmmCommTest, ReadyToLockShutsLocksAndProperties) {
  // Set directly in the handler's state. The sender's own flag stays clear, so the requests below
  // still travel to SMM and it is the handler that refuses them.
  gComm.readyToLock = true;
  EXPECT_EQ(SendRequestToLock(sender, u"Probe", &kVendorA), EFI_ACCESS_DENIED);
  VarCheckVariableProperty property{};
  EXPECT_EQ(SendVariablePropertySet(sender, u"Probe", &kVendorA, &property), EFI_ACCESS_DENIED);
  EXPECT_EQ(SendVariablePropertyGet(sender, u"Probe", &kVendorA, &property), EFI_SUCCESS);
  // The refusals come before the backend, so neither counter has moved.
  EXPECT_EQ(gBackend.locks + gBackend.propertySets, 0);
  const Bytes data = {1};
  EXPECT_EQ(SendSetVariable(sender, u"Probe", &kVendorA, 0x07, 1, data.data()), EFI_SUCCESS);
  // The same write again, to show that the end-of-DXE step is not repeated.
  EXPECT_EQ(SendSetVariable(sender, u"Probe", &kVendorA, 0x07, 1, data.data()), EFI_SUCCESS);
  EXPECT_EQ(gBackend.endOfDxe, 1) << "the end-of-DXE step runs once, before the first write";
  // Now the front end knows as well and answers for itself.
  sender.dxeSmmReadyToLock = true;
  EXPECT_EQ(SendVariablePropertySet(sender, u"Probe", &kVendorA, &property), EFI_ACCESS_DENIED) << "refused in the front end";
}

// Reaches the same handler by the other route, a software SMI that takes its message from the
// mailbox. The mailbox has to be opened before a message is run, and the command field carries the
// request in and the result out.
TEST_F(SmmCommTest, MailboxRunReachesTheVariableHandler) {
  smm::SmmCommMailbox *box = smm::State().mailbox.mailbox;
  auto *buffer = reinterpret_cast<UINT8 *>(smm::State().mailbox.buffer);
  ASSERT_NE(box, nullptr);
  core.SignalReadyToLock();  // the mailbox rule applies to the handler's own check
  // The open command takes the size of the buffer from the first 4 bytes of the caller block.
  std::memcpy(box->CallerBlock, &smm::kMailboxBufferSize, 4);
  box->Command = smm::kMailboxOpen;
  core.SoftwareSmi(smm::kMailboxSwSmi, 0);
  ASSERT_EQ(box->Command, smm::kMailboxSuccess);
  // The usual communicate layout: GUID at 0, message length at 16, message at 24. The length
  // counts the 8 bytes of function code and not the header.
  std::memcpy(buffer, &kNvramSmmCommGuid, 16);
  const UINT64 length = 8, code = kCommPlatformProgress;
  std::memcpy(buffer + 16, &length, 8);
  std::memcpy(buffer + 24, &code, 8);
  box->Command = smm::kMailboxRun;
  core.SoftwareSmi(smm::kMailboxSwSmi, 0);
  // Success here means that the mailbox ran the message. The handler's own answer is the status
  // read from the buffer below.
  EXPECT_EQ(box->Command, smm::kMailboxSuccess);
  UINT64 status;
  std::memcpy(&status, buffer + 24, 8);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_TRUE(gComm.progressSeen);
}

// ---- The front end's senders on their own -------------------------------------------------------

struct Recorder {
  // Stays 0 as long as the sender under test turns a request down by itself.
  int calls = 0;
  EFI_MM_COMMUNICATION2_PROTOCOL protocol{};
};
Recorder gRecorder;
// Claims success without writing an answer, which is how an SMI that nobody served looks to the
// sender.
EFI_STATUS EFIAPI RecordCommunicate(const EFI_MM_COMMUNICATION2_PROTOCOL *, void *, void *, UINTN *) {
  ++gRecorder.calls;
  return EFI_SUCCESS;  // and leaves the code in place
}

// Runs the senders without an SMM core. Each case must be refused with its own status before
// Communicate is called.
TEST(VariableCommSender, CapacityChecksStopRequestsBeforeTheyAreSent) {
  gRecorder = Recorder{};
  gRecorder.protocol.Communicate = RecordCommunicate;
  // 24 bytes of header and 120 of message. capacity below counts only the message, bufferSize
  // both.
  std::vector<UINT8> memory(24 + 120);
  VariableCommSender s;
  s.buffer = memory.data();
  s.bufferPhysical = memory.data();
  s.bufferSize = memory.size();
  s.capacity = 120;
  s.communication = &gRecorder.protocol;
  const EFI_GUID guid = kVendorA;
  // Behind the 48 bytes of a get or set, 82 makes 130, over the capacity of 120.
  const std::u16string longName(40, u'N');  // 82 bytes with the terminator
  // 48 + 72 is exactly 120, so in a set a single byte of data is one too many. Behind a property
  // it is 56 + 72 = 128.
  const std::u16string fits(35, u'F');      // 72 bytes: fits behind 48 but not behind 56
  // Even behind the shorter fixed part of next and lock, 32 bytes, this comes to 134.
  const std::u16string longest(50, u'L');   // 102 bytes: fits nowhere
  UINT8 data[200] = {};
  UINTN size = 0;
  UINT32 attributes = 0;
  VarCheckVariableProperty property{};
  struct Case {
    const char *what;
    std::function<EFI_STATUS()> send;
    EFI_STATUS expected;
  } cases[] = {
      {"get: a name that cannot be sent", [&] { size = 4; return SendGetVariable(s, longName.c_str(), &guid, &attributes, &size, data); }, EFI_NOT_FOUND},
      {"get: no size", [&] { return SendGetVariable(s, u"A", &guid, &attributes, nullptr, data); }, EFI_INVALID_PARAMETER},
      {"get: size without data", [&] { size = 4; return SendGetVariable(s, u"A", &guid, &attributes, &size, nullptr); }, EFI_INVALID_PARAMETER},
      {"set: name and data beyond the capacity", [&] { return SendSetVariable(s, fits.c_str(), &guid, 7, 1, data); }, EFI_OUT_OF_RESOURCES},
      {"set: name beyond the capacity", [&] { return SendSetVariable(s, longName.c_str(), &guid, 7, 0, nullptr); }, EFI_OUT_OF_RESOURCES},
      {"set: data without a buffer", [&] { return SendSetVariable(s, u"A", &guid, 7, 1, nullptr); }, EFI_INVALID_PARAMETER},
      {"next: room smaller than the name", [&] { size = 2; return SendGetNextVariableName(s, &size, const_cast<CHAR16 *>(u"AB"), const_cast<EFI_GUID *>(&guid)); }, EFI_INVALID_PARAMETER},
      {"next: a name not terminated within the capacity", [&] { size = 200; return SendGetNextVariableName(s, &size, const_cast<CHAR16 *>(longest.c_str()), const_cast<EFI_GUID *>(&guid)); }, EFI_NOT_FOUND},
      {"query: attributes 0", [&] { UINT64 a, b, c; return SendQueryVariableInfo(s, 0, &a, &b, &c); }, EFI_INVALID_PARAMETER},
      {"lock: name beyond the capacity", [&] { return SendRequestToLock(s, longest.c_str(), &guid); }, EFI_OUT_OF_RESOURCES},
      {"lock: no GUID", [&] { return SendRequestToLock(s, u"A", nullptr); }, EFI_INVALID_PARAMETER},
      {"property set: name beyond the capacity", [&] { return SendVariablePropertySet(s, fits.c_str(), &guid, &property); }, EFI_OUT_OF_RESOURCES},
      {"property set: empty name", [&] { return SendVariablePropertySet(s, u"", &guid, &property); }, EFI_INVALID_PARAMETER},
      {"property get: no property", [&] { return SendVariablePropertyGet(s, u"A", &guid, nullptr); }, EFI_INVALID_PARAMETER},
      {"a message above the capacity", [&] { return ForwardToSmm(s, 121); }, EFI_OUT_OF_RESOURCES},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.send(), c.expected) << c.what;
    // The count is not reset between cases, so the first request that slips out fails here under
    // its own name.
    EXPECT_EQ(gRecorder.calls, 0) << c.what << ": nothing is sent";
  }
  // Sent, but unanswered: the code is still there.
  EXPECT_EQ(SendExitBootServices(s), EFI_NO_RESPONSE);
  // The message did go out. The sender tells this from a served request by the function code still
  // standing where the status belongs.
  EXPECT_EQ(gRecorder.calls, 1);
  // A GetVariable asks for no more than fits behind its name.
  size = 1000;
  // The status does not matter here, only the DataSize that the sender put into the message.
  SendGetVariable(s, u"A", &guid, &attributes, &size, data);
  UINT64 asked;
  std::memcpy(&asked, memory.data() + 24 + kVarDataSizeOffset, 8);
  // The name "A" takes 4 bytes with its terminator, so of the 1000 bytes asked for 120 - 48 - 4 =
  // 68 remain.
  EXPECT_EQ(asked, 120u - 48 - 4);

  VariableCommSender none;
  EXPECT_EQ(SendGetVariable(none, u"A", &guid, &attributes, &size, data), EFI_UNSUPPORTED) << "no buffer";
  EXPECT_EQ(SendExitBootServices(none), EFI_UNSUPPORTED);
  s.communication = nullptr;
  EXPECT_EQ(ForwardToSmm(s, 8), EFI_UNSUPPORTED) << "before SMM called back";
}

// The larger of the two limits is doubled: 300 against 100 gives 600. A limit beyond 32 bits is
// refused in either position, and 0xFFFFFFFF is the last that passes, with a result that itself
// needs more than 32 bits.
TEST(VariableCommSender, BufferIsTwiceTheLargestVariable) {
  struct Case {
    UINT64 nv, vol;
    EFI_STATUS status;
    UINTN size;
  } cases[] = {{65509, 65000, EFI_SUCCESS, 131018}, {100, 300, EFI_SUCCESS, 600}, {0x100000000ull, 1, EFI_OUT_OF_RESOURCES, 0},
               {1, 0x100000000ull, EFI_OUT_OF_RESOURCES, 0}, {0xFFFFFFFF, 1, EFI_SUCCESS, 0x1FFFFFFFEull}};
  for (const Case &c : cases) {
    UINTN size = 0;
    EXPECT_EQ(VariableCommBufferSize(c.nv, c.vol, &size), c.status) << c.nv << "/" << c.vol;
    // On failure only the status is compared; the size is not part of what the test pins down.
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(size, c.size);
    }
  }
}

TEST_F(SmmCommTest, SmmReadyCallbackContract) {
  // SetUp has already made the successful call.
  EXPECT_EQ(SmmReadyCallbackCore(sender, dxe.BootServices(), SmmReadyHooks{}), EFI_ALREADY_STARTED);
  VariableCommSender fresh;
  EXPECT_EQ(SmmReadyCallbackCore(fresh, dxe.BootServices(), SmmReadyHooks{}), EFI_UNSUPPORTED) << "no buffer";
  // Borrows the fixture's buffer to get past the check for one, so that the missing protocol is
  // what stops the next call.
  fresh.buffer = sender.buffer;
  // Static because the hooks are plain function pointers: a lambda that captures could not be
  // converted to one. The value outlives the test, hence the reset below.
  static int hooks;
  hooks = 0;
  // The two hooks add 1 and 10, so the sum would tell which of them ran.
  SmmReadyHooks h{nullptr, [](void *) -> EFI_STATUS { hooks += 1; return EFI_SUCCESS; }, [](void *) { hooks += 10; }};
  dxe.RemoveProtocol(kEfiMmCommunication2ProtocolGuid);
  // With the protocol gone the callback must leave no trace: no hook has run and communication is
  // still null, so it can be called again later.
  EXPECT_EQ(SmmReadyCallbackCore(fresh, dxe.BootServices(), h), EFI_NOT_FOUND);
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(fresh.communication, nullptr);
}

// ---- NvramMailBox and the front end's engine state -------------------------------------------------

TEST_F(SmmCommTest, MailBoxAndFrontEndStoresAsSmmReadsThem) {
  FrontEndEngineState state{};
  // Describes the engine's main and volatile stores in the state block, which the reads below take
  // apart again.
  PublishFrontEndStores(state, harness.engine.stores[harness.engine.mainIndex], harness.engine.stores[harness.engine.volatileIndex]);
  NvramMailBox box{reinterpret_cast<UINT64>(&state), 0x1234, 0x5678, 0, 0, {}};
  NvramMailBoxInfo info;
  ASSERT_EQ(ReadNvramMailBox({reinterpret_cast<const UINT8 *>(&box), sizeof box}, info), EFI_SUCCESS);
  EXPECT_EQ(info.engineState, reinterpret_cast<UINT64>(&state));
  EXPECT_FALSE(info.flush);
  EXPECT_EQ(ReadNvramMailBox({reinterpret_cast<const UINT8 *>(&box), 31}, info), EFI_INVALID_PARAMETER) << "short";
  // SMM reads and writes the sync block with single loads and stores of its fields.
  box.SyncWord = 0x5676;
  EXPECT_EQ(ReadNvramMailBox({reinterpret_cast<const UINT8 *>(&box), sizeof box}, info), EFI_INVALID_PARAMETER) << "a misaligned sync word";
  box.SyncWord = 0;
  EXPECT_EQ(ReadNvramMailBox({reinterpret_cast<const UINT8 *>(&box), sizeof box}, info), EFI_INVALID_PARAMETER) << "no sync word";

  FrontEndStoreInfo stores;
  // No buffer check is passed here. The calls that expect EFI_ACCESS_DENIED pass the real one and
  // run inside SMM.
  ASSERT_EQ(ReadFrontEndStores(reinterpret_cast<UINT64>(&state), nullptr, stores), EFI_SUCCESS);
  const NvarStore &mainStore = harness.engine.stores[harness.engine.mainIndex];
  EXPECT_EQ(stores.mainBegin, reinterpret_cast<UINT64>(mainStore.Begin));
  EXPECT_EQ(stores.mainSize, mainStore.Size);
  EXPECT_EQ(stores.mainHeaderSize, mainStore.HeaderSize);
  EXPECT_EQ(stores.volatileSize, kVolatileStoreSize);

  // A front end whose descriptors name SMRAM, or nonsense, is refused.
  auto *check = static_cast<SmmBufferCheck *>(InSmm([&] {
    void *p = nullptr;
    core.Smst()->SmmLocateProtocol(&kSmmBufferCheckGuid, nullptr, &p);
    return p;
  }));
  // Each refusal starts from a copy of the good state and changes one field, so that field must be
  // the cause.
  FrontEndEngineState bad = state;
  bad.mainStore.Begin = host::kSmramBase;
  EXPECT_EQ(InSmm([&] { return ReadFrontEndStores(reinterpret_cast<UINT64>(&bad), check, stores); }), EFI_ACCESS_DENIED);
  bad = state;
  // Any start address other than 0 plus 2^64 - 1 ends one byte below the start.
  bad.volatileStore.Size = ~UINT64(0);
  EXPECT_EQ(ReadFrontEndStores(reinterpret_cast<UINT64>(&bad), nullptr, stores), EFI_INVALID_PARAMETER) << "wraps";
  bad = state;
  // A header as large as the store leaves no byte for variables.
  bad.mainStore.HeaderSize = static_cast<UINT32>(bad.mainStore.Size);
  EXPECT_EQ(ReadFrontEndStores(reinterpret_cast<UINT64>(&bad), nullptr, stores), EFI_INVALID_PARAMETER) << "header fills the store";
  // This time the state block's own address is the bad one, so it has to be refused before any
  // descriptor in it is read.
  EXPECT_EQ(InSmm([&] { return ReadFrontEndStores(host::kSmramBase + 0x100, check, stores); }), EFI_ACCESS_DENIED) << "state in SMRAM";
}

}  // namespace
