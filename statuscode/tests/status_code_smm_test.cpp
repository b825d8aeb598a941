// StatusCodeSmm inside the host's SMM core: its nine-entry handler table, direct delivery, the
// POST-code and serial outputs with the SMM error texts, the debug service, and no use of the
// DXE tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/devices/board_devices.h"
#include "host/devices/cpu.h"
#include "host/io/platform_protocol_impl.h"
#include "lib/uefi_lib.h"
#include "host/memory/address_map.h"
#include "host/memory/physical_memory.h"
#include "host/smm/smm_core.h"
#include "statuscode/status_code_smm.h"

namespace statuscode {
namespace {

// Runs the SMM router inside a hand-built SMM core and checks its handler table, outputs and debug
// service. SetUp clears the global state and calls the entry point in SMM. Tests then find the
// protocols through Locate, enter SMM to call them, and compare the recorded calls in seen with
// the UART text and POST logs. Handlers reach the current test through a static pointer, so one
// fixture is active at a time.
struct Seen {
  int handler;
  UINT32 type, value;
  std::string text;  // debug text of a debug block
};

struct SmmRouterTest : ::testing::Test {
  SmmRouterTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // Members are constructed in declaration order. The memories, bus and clock come first because
  // the devices, the platform protocol and the SMM core are built from them.
  host::PhysicalMemory arena{host::kArenaBase, 64ull << 20, "arena"};
  host::PhysicalMemory smram{host::kSmramBase, host::kSmramSize, "smram"};
  host::IoBus bus;
  host::Clock clock;
  host::CmosState cmos;
  host::CpuModel cpu{clock};
  // The UART as DXE left it.
  host::BoardDevices devices{bus, clock, cmos, {.uartState = host::Uart16550::State::Programmed}};
  host::PlatformProtocolImpl platform{bus, cpu, clock};
  host::SmmCore smm{smram, &arena, bus, clock};
  // A system table with no services at all: SMM code must never call through it.
  EFI_SYSTEM_TABLE dxeTable{};

  // The callbacks carry no context, so this is how they find the vector to record in.
  static inline SmmRouterTest *self = nullptr;
  std::vector<Seen> seen;
  std::function<void(int)> onCall;

  void SetUp() override {
    self = this;
    gPlatform = platform.Table();
    // With the DXE globals null, code that reached for a boot or run-time service would fail at
    // once and not quietly succeed.
    gBS = nullptr;
    gRT = nullptr;
    gST = nullptr;
    // The driver's state outlives a single test, so it is reset before the entry runs. Otherwise
    // handlers and counts from the previous test would carry over.
    SmmState() = StatusCodeSmm{};
    ASSERT_EQ(smm.EnterSmm([&] { return StatusCodeSmmEntry(nullptr, &dxeTable, smm.Smst()); }), EFI_SUCCESS);
  }
  void TearDown() override {
    // The table belongs to this fixture and is destroyed with it, so the global pointer must not
    // outlive it.
    gPlatform = nullptr;
    self = nullptr;
  }

  template <int N>
  static EFI_STATUS EFIAPI Handler(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID *,
                                   const EFI_STATUS_CODE_DATA *data) {
    Seen s{N, type, value, {}};
    // The block is read as debug text only when its type GUID matches, and other reports leave
    // text empty.
    if (data != nullptr && data->Type == kEfiStatusCodeDataTypeDebugGuid)
      s.text = reinterpret_cast<const DebugMessageBlock *>(data)->Text;
    // Recorded before onCall, so a hook can use seen.size() to tell which delivery it is in.
    self->seen.push_back(s);
    if (self->onCall) self->onCall(N);
    return EFI_SUCCESS;
  }

  // Returns the lambda's result out of SMM. A failed lookup is noted by EXPECT and yields null, so
  // callers that go on to use the pointer depend on the protocol being there.
  template <typename T>
  T *Locate(const EFI_GUID &guid) {
    return smm.EnterSmm([&] {
      void *interface = nullptr;
      EXPECT_EQ(smm.Smst()->SmmLocateProtocol(&guid, nullptr, &interface), EFI_SUCCESS);
      return static_cast<T *>(interface);
    });
  }
  // Looks the protocol up afresh and then makes the report in a separate entry into SMM. The
  // protocol pointer is passed back as the first argument, as the interface requires.
  EFI_STATUS Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) {
    auto *protocol = Locate<EfiSmmStatusCode>(kEfiSmmStatusCodeGuid);
    return smm.EnterSmm([&] { return protocol->ReportStatusCode(protocol, type, value, 0, nullptr, nullptr); });
  }
};

using H = EFI_SMM_RSC_HANDLER_CALLBACK;
// Ten distinct handlers, one more than the table holds, so the last one can show what happens when
// it is full.
constexpr H kHandlers[] = {SmmRouterTest::Handler<0>, SmmRouterTest::Handler<1>, SmmRouterTest::Handler<2>,
                           SmmRouterTest::Handler<3>, SmmRouterTest::Handler<4>, SmmRouterTest::Handler<5>,
                           SmmRouterTest::Handler<6>, SmmRouterTest::Handler<7>, SmmRouterTest::Handler<8>,
                           SmmRouterTest::Handler<9>};

TEST_F(SmmRouterTest, ProtocolsAreInTheSmmDatabase) {
  EXPECT_NE(Locate<EfiSmmStatusCode>(kEfiSmmStatusCodeGuid), nullptr);
  auto *debug = Locate<QelSmmDebugService>(kQelSmmDebugServiceGuid);
  ASSERT_NE(debug, nullptr);
  EXPECT_EQ(debug->Revision, 0x10001u);
  // The block is in SMRAM, so its header is read from inside SMM.
  smm.EnterSmm([&] { EXPECT_EQ(SmmState().debug.block->Header.Size, 2148); });
  EXPECT_TRUE(smram.Contains(UINT64(UINTN(SmmState().debug.block)), sizeof(DebugMessageBlock))) << "the block lives in SMRAM";
  smm.EnterSmm([&] {
    void *interface = nullptr;
    EXPECT_EQ(smm.Smst()->SmmHandleProtocol(SmmState().handle, &kEfiSmmRscHandlerGuid, &interface), EFI_SUCCESS);
    EXPECT_EQ(smm.Smst()->SmmHandleProtocol(SmmState().handle, &kEfiSmmStatusCodeGuid, &interface), EFI_SUCCESS)
        << "both on one handle";
  });
}

// One call and its outcome. entry is the table index holding the handler afterwards, or -1 when it
// is in none, and a handler of -1 stands for a null callback.
struct SmmRegistrationStep {
  bool unregister;
  int handler;
  EFI_STATUS status;
  int entry;
};

TEST_F(SmmRouterTest, RegistrationTable) {
  auto *rsc = Locate<EfiSmmRscHandler>(kEfiSmmRscHandlerGuid);
  std::vector<SmmRegistrationStep> steps;
  // Nine registrations fill entries 0 to 8 in order, which the later steps build on.
  for (int i = 0; i < 9; ++i) steps.push_back({false, i, EFI_SUCCESS, i});
  // Removing handlers 1 and 6 leaves two gaps. Handler 9 then takes entry 6 and handler 1 takes
  // entry 1, so the highest free entry is used first. Reordering the rows would change the
  // expected entries.
  const SmmRegistrationStep rest[] = {
      {false, 9, EFI_OUT_OF_RESOURCES, -1}, {false, 0, EFI_ALREADY_STARTED, 0}, {true, 1, EFI_SUCCESS, -1},
      {true, 6, EFI_SUCCESS, -1},           {false, 8, EFI_ALREADY_STARTED, 8}, {false, 9, EFI_SUCCESS, 6},
      {false, 1, EFI_SUCCESS, 1},           {true, 1, EFI_SUCCESS, -1},         {true, 1, EFI_NOT_FOUND, -1},
      {false, -1, EFI_INVALID_PARAMETER, -1}, {true, -1, EFI_INVALID_PARAMETER, -1},
  };
  steps.insert(steps.end(), std::begin(rest), std::end(rest));
  for (UINTN n = 0; n < steps.size(); ++n) {
    const auto &s = steps[n];
    const H callback = s.handler < 0 ? nullptr : kHandlers[s.handler];
    const EFI_STATUS status = smm.EnterSmm([&] { return s.unregister ? rsc->Unregister(callback) : rsc->Register(callback); });
    EXPECT_EQ(status, s.status) << "step " << n;
    // Count grows to 9 during the first nine steps and stays there, even after an unregister. It
    // tells how many entries have ever been used, not how many are occupied now.
    EXPECT_EQ(SmmState().table.Count, n < 9 ? n + 1 : 9u) << "step " << n;
    int holder = -1;
    // A null callback is not searched for, so those steps keep the holder at -1.
    for (UINT32 i = 0; i < 9; ++i)
      if (callback != nullptr && SmmState().table.Callbacks[i] == callback) holder = int(i);
    EXPECT_EQ(holder, s.entry) << "step " << n;
  }
}

TEST_F(SmmRouterTest, NoHandlerEverRegisteredStillShowsTheCheckpoint) {
  // The routing step alone reports that there is no handler, but the protocol call below still
  // succeeds and writes the checkpoint.
  EXPECT_EQ(SmmRouteToHandlers(SmmState(), EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(Report(EFI_PROGRESS_CODE, 0x03041000), EFI_SUCCESS);
  ASSERT_FALSE(devices.post.Log().empty());
  // The port 80 value carries the code 0x60 in its low byte, and the mirror reports just that
  // code.
  EXPECT_EQ(devices.post.Log().back().value, 0xB2020060u);
  EXPECT_EQ(devices.postMirror.Log().back().Code(), 0x60);
  EXPECT_TRUE(devices.pit.Beeps().empty()) << "no beeps in SMM";
  EXPECT_EQ(devices.uart.Output(), "");
}

struct SmmOutputCase {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  UINT32 port80;  // 0: nothing written
  bool mirrored;
  const char *serial;
};
// An error without a known text is printed as its parts: 0x03130006 splits into class 3000000,
// subclass 130000 and operation 6. The type matters too, as 0x03041000 gives a checkpoint and text
// as an error but nothing as a debug code.
constexpr SmmOutputCase kSmmOutputs[] = {
    {EFI_ERROR_CODE, 0x00051003, 0, false, "ERROR: Uncorrectable memory error\r\n"},
    {EFI_ERROR_CODE, 0x03130006, 0, false, "ERROR: Class:3000000; Subclass:130000; Operation: 6\r\n"},
    {EFI_ERROR_CODE, 0x03041000, 0xB20200D3, true, "ERROR: Class:3000000; Subclass:40000; Operation: 1000\r\n"},
    {EFI_PROGRESS_CODE, 0x03111004, 0xB20200B0, false, ""},
    {EFI_PROGRESS_CODE, 0x03051004, 0xB20200B1, false, ""},
    {EFI_DEBUG_CODE, 0x03041000, 0, false, ""},
};

TEST_F(SmmRouterTest, OutputsTable) {
  std::vector<UINT32> hooked;
  // The hook is a lambda without captures, so it reaches the local vector through this static
  // pointer.
  static std::vector<UINT32> *hookLog;
  hookLog = &hooked;
  SmmState().postCodeHook = [](UINT32 value) { hookLog->push_back(value); };
  for (const auto &c : kSmmOutputs) {
    // All logs are emptied for each row, so an output that writes nothing cannot pass on the
    // previous row's value.
    devices.post.ClearLog();
    devices.postMirror.ClearLog();
    devices.uart.ClearOutput();
    hooked.clear();
    bus.StartRecording();
    Report(c.type, c.value);
    const auto accesses = bus.StopRecording();
    EXPECT_EQ(devices.uart.Output(), c.serial) << std::hex << c.value;
    // An empty log is read as 0, which matches the table's mark for nothing written.
    EXPECT_EQ(devices.post.Log().empty() ? 0u : devices.post.Log().back().value, c.port80) << std::hex << c.value;
    EXPECT_EQ(hooked, c.port80 ? std::vector<UINT32>{c.port80} : std::vector<UINT32>{}) << "the chip's capture gets the same value";
    EXPECT_EQ(!devices.postMirror.Log().empty(), c.mirrored) << std::hex << c.value;
    // Writes to the ports just above the data port would reprogram the UART. The data port at
    // 0x3F8 is left out of the range because the text itself goes there.
    for (const auto &a : accesses)
      EXPECT_FALSE(a.write && a.space == host::IoAccess::Space::Port && a.address >= 0x3F9 && a.address <= 0x3FC)
          << "the UART is used as DXE left it";
  }
}

TEST_F(SmmRouterTest, HandlersAreCalledDirectlyAndNestedReportsReachOnlyTheOutputs) {
  auto *rsc = Locate<EfiSmmRscHandler>(kEfiSmmRscHandlerGuid);
  smm.EnterSmm([&] {
    rsc->Register(kHandlers[0]);
    rsc->Register(kHandlers[1]);
  });
  onCall = [&](int handler) {
    // Only the very first delivery sends a nested report, so handler 1 and later calls cannot
    // start another.
    if (handler != 0 || seen.size() != 1) return;
    // The handler is already running in SMM, so this lookup enters SMM a second time from within.
    auto *status = Locate<EfiSmmStatusCode>(kEfiSmmStatusCodeGuid);
    status->ReportStatusCode(status, EFI_ERROR_CODE, 0x0001100C, 0, nullptr, nullptr);
  };
  Report(EFI_ERROR_CODE, 0x00051002);
  ASSERT_EQ(seen.size(), 2u) << "the nested report reached no handler";
  EXPECT_EQ(seen[0].handler, 0);
  EXPECT_EQ(seen[1].handler, 1);
  EXPECT_EQ(seen[1].value, 0x00051002u);
  // The nested text comes first because the outputs run after the handlers, and handler 0 reports
  // before the outer report gets that far.
  EXPECT_EQ(devices.uart.Output(), "ERROR: Uncorrectable CPU ECC error\r\nERROR: Correctable memory error\r\n");
}

TEST_F(SmmRouterTest, DebugServiceDeliversToHandlersAndSerial) {
  auto *rsc = Locate<EfiSmmRscHandler>(kEfiSmmRscHandlerGuid);
  smm.EnterSmm([&] { rsc->Register(kHandlers[0]); });
  auto *debug = Locate<QelSmmDebugService>(kQelSmmDebugServiceGuid);
  smm.EnterSmm([&] {
    // The format has one conversion, so the base list needs a single 64-bit slot.
    UINT64 arguments[] = {3};
    debug->PrintWithModuleBaseList(0x40, "VarSmm", "reclaim %d\n", arguments);
    debug->AssertWithModule("VarSmm", "Store.c", 12, "Size != 0");
  });
  // Serial gets \r\n line ends, while the handler texts checked below keep the plain \n. Both
  // carry the module prefix, so it is added before delivery.
  EXPECT_EQ(devices.uart.Output(), "[VarSmm]: reclaim 3\r\n[VarSmm]: ASSERT Store.c(12): Size != 0\r\n");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, EFI_DEBUG_CODE);
  EXPECT_EQ(seen[0].value, kDebugMessageValue);
  EXPECT_EQ(seen[0].text, "[VarSmm]: reclaim 3\n");
  EXPECT_EQ(seen[1].text, "[VarSmm]: ASSERT Store.c(12): Size != 0\n");
}

}  // namespace
}  // namespace statuscode
