// StatusCodeRt as other drivers and the operating system meet it: handlers through the protocol,
// debug prints and assertions, reports that interrupt others, the change at ExitBootServices and
// at the virtual-address change, and start-up that fails.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "statuscode/tests/rt_fixture.h"
#include "uefi/event_groups.h"

namespace statuscode {
namespace {

using testing::DataBlock;
using testing::RtFixture;
using testing::StringData;

// Exercises the run-time router and debug service on a booted platform by registering recording
// handlers and comparing their calls with serial text, POST codes and driver state. The fixture
// boots the driver, a test registers Handler<N>, then reports or prints, and each delivery is
// appended to calls. onCall runs inside the handler, which is how tests create reports that
// interrupt others. Tests that end boot services through Exit() also set a flag that keeps the
// handler away from boot services.
struct Call {
  int handler;
  EFI_TPL tpl;
  UINT32 type, value;
  std::string text;  // the debug text of a debug block
  UINT32 errorLevel = 0;
};

struct RtTest : RtFixture {
  // Handlers are plain function pointers without a context argument, so they find the running test
  // through this static pointer.
  static inline RtTest *self = nullptr;
  std::vector<Call> calls;
  std::function<void(int, const Call &)> onCall;

  void SetUp() override {
    // Set before the fixture boots the driver, so a handler can never see a null test.
    self = this;
    RtFixture::SetUp();
    ASSERT_EQ(entryStatus, EFI_SUCCESS);
  }
  void TearDown() override {
    // The test body's lambdas capture its locals by reference, and those are gone by now. Clearing
    // the hook first keeps a report during teardown from calling into them.
    onCall = nullptr;
    RtFixture::TearDown();
    self = nullptr;
  }

  // Each N gives a function with its own address. The router tells handlers apart by address, and
  // the recorded N tells the test which one ran.
  template <int N>
  static EFI_STATUS EFIAPI Handler(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID *,
                                   const EFI_STATUS_CODE_DATA *data) {
    EFI_TPL tpl = 0;
    if (!self->exited) {
      // RaiseTPL returns the previous level, so raising to the top and restoring at once reads the
      // current TPL without lowering it. After ExitBootServices these services are gone and tpl
      // stays 0.
      tpl = self->Bs()->RaiseTPL(TPL_HIGH_LEVEL);
      self->Bs()->RestoreTPL(tpl);
    }
    Call c{N, tpl, type, value, {}};
    // The block is cast to DebugMessageBlock only after its header size and type both match. Other
    // data leaves text empty and errorLevel 0.
    if (data != nullptr && data->HeaderSize == 20 && data->Type == kEfiStatusCodeDataTypeDebugGuid) {
      const auto *block = reinterpret_cast<const DebugMessageBlock *>(data);
      c.text = block->Text;
      c.errorLevel = block->ErrorLevel;
    }
    // Recorded before onCall runs, so a nested report finds this call already in the list. onCall
    // gets a reference into the vector and must finish reading it before another call is recorded.
    self->calls.push_back(c);
    if (self->onCall) self->onCall(N, self->calls.back());
    return EFI_SUCCESS;
  }

  EfiRscHandler *Rsc() { return Locate<EfiRscHandler>(kEfiRscHandlerGuid); }
  QelDebugService *Debug() { return Locate<QelDebugService>(kQelDebugServiceGuid); }
  // Tests use this instead of the fixture's function alone, because Handler would otherwise go on
  // calling RaiseTPL after boot services have ended.
  void Exit() {
    ExitBootServices();
    exited = true;
  }
  // Keeps delivery order, so comparing the result checks the sequence as well as the contents.
  std::vector<UINT32> Values(int handler) {
    std::vector<UINT32> values;
    for (const auto &c : calls)
      if (c.handler == handler) values.push_back(c.value);
    return values;
  }
  bool exited = false;
};

// The service takes a va_list, so this wrapper turns ordinary variadic arguments into one.
void PrintArgs(QelDebugService *debug, UINTN level, const CHAR8 *format, ...) {
  va_list marker;
  va_start(marker, format);
  debug->Print(level, format, marker);
  va_end(marker);
}

void PrintModuleArgs(QelDebugService *debug, UINTN level, const CHAR8 *module, const CHAR8 *format, ...) {
  va_list marker;
  va_start(marker, format);
  debug->PrintWithModule(level, module, format, marker);
  va_end(marker);
}

// ---- The protocols --------------------------------------------------------------------------

TEST_F(RtTest, ProtocolsAndTheirBlocks) {
  auto *debug = Debug();
  ASSERT_NE(debug, nullptr);
  EXPECT_EQ(debug->Revision, 0x10001u);
  EXPECT_NE(Rsc(), nullptr);
  StatusCodeRt &s = State();
  // The router's two protocols share a handle; the debug service has its own.
  void *interface = nullptr;
  EXPECT_EQ(Bs()->HandleProtocol(s.routerHandle, &kEfiRscHandlerGuid, &interface), EFI_SUCCESS);
  EXPECT_EQ(Bs()->HandleProtocol(s.routerHandle, &kEfiStatusCodeRuntimeGuid, &interface), EFI_SUCCESS);
  EXPECT_NE(s.debugHandle, s.routerHandle);
  // The lookup covers the full size of each structure, so a block that ran past its run-time
  // region would fail too.
  for (const auto &[pointer, size] : {std::pair<void *, UINTN>{s.debug.block, sizeof(DebugMessageBlock)},
                                      std::pair<void *, UINTN>{s.router.table, sizeof(RscHandlerTable)}}) {
    EFI_MEMORY_TYPE type{};
    ASSERT_TRUE(platform->Memory().TypeOf(UINT64(UINTN(pointer)), size, &type));
    EXPECT_EQ(type, EfiRuntimeServicesData) << "run-time pool, so the OS can report through it";
  }
  EXPECT_EQ(s.debug.block->Header.HeaderSize, 20);
  // Size counts the bytes after the header: 2148 plus the 20-byte header gives a block of 2168
  // bytes.
  EXPECT_EQ(s.debug.block->Header.Size, 2148);
  EXPECT_EQ(s.debug.block->Header.Type, kEfiStatusCodeDataTypeDebugGuid);
  EXPECT_EQ(s.router.table->Capacity, 15u);
}

TEST_F(RtTest, CallbackHandlerReportedToFromNotifyRunsLaterInOrder) {
  ASSERT_EQ(Rsc()->Register(Handler<0>, TPL_CALLBACK), EFI_SUCCESS);
  ASSERT_EQ(Rsc()->Register(Handler<1>, TPL_HIGH_LEVEL), EFI_SUCCESS);
  // NOTIFY is above CALLBACK, so reports for handler 0 wait in its queue until AtTpl lowers the
  // level again. Handler 1 accepts any level and is called straight away.
  AtTpl(TPL_NOTIFY, [&] {
    Report(EFI_PROGRESS_CODE, 0x03041000);
    Report(EFI_PROGRESS_CODE, 0x03108000);
    EXPECT_EQ(Values(0), std::vector<UINT32>{});
    EXPECT_EQ(Values(1), (std::vector<UINT32>{0x03041000, 0x03108000}));
  });
  EXPECT_EQ(Values(0), (std::vector<UINT32>{0x03041000, 0x03108000}));
  // The queued handler runs at its registered level, while the direct one runs at the reporter's
  // level, NOTIFY, and not at the HIGH_LEVEL it registered with.
  for (const auto &c : calls) EXPECT_EQ(c.tpl, c.handler == 0 ? TPL_CALLBACK : TPL_NOTIFY);
  // The callback alone identifies a registration, so asking for a different TPL does not create a
  // second one.
  EXPECT_EQ(Rsc()->Register(Handler<0>, TPL_NOTIFY), EFI_ALREADY_STARTED);
  EXPECT_EQ(Rsc()->Unregister(Handler<0>), EFI_SUCCESS);
  EXPECT_EQ(Rsc()->Unregister(Handler<0>), EFI_NOT_FOUND);
}

TEST_F(RtTest, NestedReportFromAHandlerReachesOnlyTheOutputs) {
  ASSERT_EQ(Rsc()->Register(Handler<0>, TPL_HIGH_LEVEL), EFI_SUCCESS);
  onCall = [&](int, const Call &c) {
    // Reacting to the outer value alone keeps the nested report from starting another one.
    if (c.value == 0x03051002) {
      EXPECT_EQ(Report(EFI_ERROR_CODE, 0x03051001), EFI_SUCCESS) << "ReportStatusCode never fails";
    }
  };
  Devices().post.ClearLog();
  Report(EFI_ERROR_CODE, 0x03051002);
  EXPECT_EQ(Values(0), std::vector<UINT32>{0x03051002}) << "the nested report reached no handler";
  // Handlers run before the outputs, so the nested report is printed in full before the outer
  // report's text. The POST codes follow the same order, 0xD8 for the nested value and then 0xD9.
  EXPECT_EQ(Serial(), "ERROR: Invalid password\r\nERROR: Boot option loading failed\r\n");
  EXPECT_EQ(Devices().post.Codes(), (std::vector<UINT8>{0xD8, 0xD9}));
}

// ---- Debug prints and assertions ------------------------------------------------------------

TEST_F(RtTest, DebugServiceMembers) {
  ASSERT_EQ(Rsc()->Register(Handler<0>, TPL_HIGH_LEVEL), EFI_SUCCESS);
  auto *debug = Debug();
  // Drops the checkpoints written while booting, so the empty log at the end speaks for the prints
  // alone.
  Devices().post.ClearLog();
  PrintArgs(debug, 0x40, "plain %d\n", 1);
  PrintModuleArgs(debug, 0x40, "Drv", "with module %a\n", "x");
  // A message that is just a newline gets no module prefix, which shows as the bare line break in
  // the expected serial text.
  PrintModuleArgs(debug, 0x40, "Drv", "\n");
  // A base list is an array of 64-bit slots read in format order. %x takes 0x2A and prints 2a, and
  // %a takes the second slot as a string pointer.
  UINT64 arguments[] = {0x2A, UINT64(UINTN("y"))};
  debug->PrintWithModuleBaseList(0x80000000, "Ipmi", "base list %x %a\n", arguments);
  debug->Assert("Store.c", 88, "Size > 0");
  debug->AssertWithModule("Var", "Store.c", 89, nullptr);
  EXPECT_EQ(Serial(),
            "plain 1\r\n[Drv]: with module x\r\n\r\n[Ipmi]: base list 2a y\r\nASSERT Store.c(88): Size > 0\r\n"
            "[Var]: ASSERT Store.c(89): <null string>\r\n");
  ASSERT_EQ(calls.size(), 6u);
  for (const auto &c : calls) {
    EXPECT_EQ(c.type, EFI_DEBUG_CODE);
    EXPECT_EQ(c.value, kDebugMessageValue);
  }
  // Handlers receive the text with a plain \n. The \r is added on the way to the serial port.
  EXPECT_EQ(calls[1].text, "[Drv]: with module x\n");
  EXPECT_EQ(calls[0].errorLevel, 0x40u);
  EXPECT_EQ(calls[3].errorLevel, 0x80000000u);
  EXPECT_EQ(calls[4].errorLevel, kAssertErrorLevel);
  EXPECT_TRUE(Devices().post.Log().empty()) << "prints make no checkpoint";
}

TEST_F(RtTest, PrintInterruptedByAReportKeepsItsText) {
  ASSERT_EQ(Rsc()->Register(Handler<0>, TPL_HIGH_LEVEL), EFI_SUCCESS);
  onCall = [&](int, const Call &c) {
    // The nested report has an error type, so it cannot meet this condition again. It prints first
    // because the handler runs before the outer text goes to serial, and the outer text must
    // survive it.
    if (c.type == EFI_DEBUG_CODE) Report(EFI_ERROR_CODE, 0x03051003);
  };
  PrintArgs(Debug(), 0x40, "loading option %d\n", 3);
  EXPECT_EQ(Serial(), "ERROR: Boot option failed\r\nloading option 3\r\n");
}

TEST_F(RtTest, AssertionDuringAPrintIsDeliveredAndAPrintDuringAPrintIsDropped) {
  ASSERT_EQ(Rsc()->Register(Handler<0>, TPL_HIGH_LEVEL), EFI_SUCCESS);
  onCall = [&](int, const Call &c) {
    // The text check limits the nesting to the outer message. Inside it the ordinary print is
    // dropped, but the assertion still gets through to serial.
    if (c.text != "outer\n") return;
    PrintArgs(Debug(), 0x40, "inner\n");
    Debug()->Assert("A.c", 1, "nested");
  };
  PrintArgs(Debug(), 0x40, "outer\n");
  EXPECT_EQ(Serial(), "ASSERT A.c(1): nested\r\nouter\r\n");
  // All three markers must be back at zero, or later messages would be treated as nested although
  // nothing is in progress.
  EXPECT_EQ(State().debug.printBusy, 0);
  EXPECT_EQ(State().debug.assertBusy, 0);
  EXPECT_EQ(State().debug.blockBusy, 0);
}

TEST_F(RtTest, PrintFromAQueuedHandlerArrivesWhole) {
  // A print's block is 2168 bytes: a CALLBACK handler's queue holds it as a copy.
  ASSERT_EQ(Rsc()->Register(Handler<0>, TPL_CALLBACK), EFI_SUCCESS);
  // Both prints are made before the handler can run. They use the same text block, so the second
  // overwrites the first and only copies in the queue can keep both texts.
  AtTpl(TPL_NOTIFY, [&] {
    PrintArgs(Debug(), 0x40, "first\n");
    PrintArgs(Debug(), 0x40, "second\n");
  });
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "first\n");
  EXPECT_EQ(calls[1].text, "second\n");
  // One block of 2168 bytes stays below 3584, which is 7/8 of 4096. Two take 4336 bytes and pass
  // it, so the buffer doubles.
  EXPECT_EQ(State().router.table->Entries[0].BufferSize, 8192u) << "two blocks pass 7/8 of 4096";
}

// ---- ExitBootServices and the virtual-address change ----------------------------------------

TEST_F(RtTest, AfterExitBootServicesOnlyCheckpointsAndSerialRemain) {
  ASSERT_EQ(Rsc()->Register(Handler<0>, TPL_CALLBACK), EFI_SUCCESS);
  Report(EFI_PROGRESS_CODE, 0);
  Exit();
  const StatusCodeRt &s = State();
  EXPECT_TRUE(s.router.afterExitBootServices);
  // The surviving output moves to the front of its list and a null entry ends the list, so the
  // later slots must be cleared.
  EXPECT_EQ(s.lists.simple[0], CheckpointLookup);
  EXPECT_EQ(s.lists.simple[1], nullptr);
  EXPECT_EQ(s.lists.full[0], nullptr);
  EXPECT_EQ(s.lists.checkpoint[0], PostCodeOutput);
  EXPECT_EQ(s.lists.checkpoint[1], nullptr);
  Devices().pit.ClearBeeps();
  // Beeps and waits would advance the simulated clock, so an unchanged time proves that the report
  // did not block.
  const UINT64 before = platform->Clock().NowNs();
  Report(EFI_ERROR_CODE, 0x03041000);
  EXPECT_EQ(platform->Clock().NowNs(), before) << "no beeps, no second's wait";
  EXPECT_TRUE(Devices().pit.Beeps().empty());
  EXPECT_EQ(Devices().post.Log().back().value, 0xB20200D3u);
  EXPECT_EQ(Serial(), "ERROR: Some Architectural Protocols are not available\r\n");
  // The handler registered for CALLBACK and would have been queued earlier. The 0 comes from the
  // report before Exit, the second value from the one after it.
  EXPECT_EQ(Values(0), (std::vector<UINT32>{0, 0x03041000})) << "called directly";
  // Registration still works, without queues.
  auto &rsc = State().rscHandler;
  EXPECT_EQ(rsc.Register(Handler<1>, TPL_CALLBACK), EFI_SUCCESS);
  // A queue needs pool memory and an event, and neither can be created after boot services end, so
  // the entry has no buffer.
  EXPECT_EQ(State().router.table->Entries[1].BufferStart, nullptr);
}

// Holds the addresses of the pointer variables passed for conversion, not the values in them, so
// it still identifies a slot after its contents have changed.
std::set<UINT64> gConverted;
EFI_STATUS(EFIAPI *gRealConvert)(UINTN, void **) = nullptr;
// Forwards to the real service, so the pointers really move while the test takes note of them.
EFI_STATUS EFIAPI RecordingConvert(UINTN disposition, void **address) {
  gConverted.insert(UINT64(UINTN(address)));
  return gRealConvert(disposition, address);
}

TEST_F(RtTest, VirtualAddressChangeConvertsEveryPointer) {
  ASSERT_EQ(Rsc()->Register(Handler<0>, TPL_CALLBACK), EFI_SUCCESS);
  ASSERT_EQ(Rsc()->Register(Handler<1>, TPL_HIGH_LEVEL), EFI_SUCCESS);
  // Leaves entry 0 free below the used entry 1, so the test can tell a loop that skips free
  // entries from one that stops at the first.
  ASSERT_EQ(Rsc()->Unregister(Handler<0>), EFI_SUCCESS);
  StatusCodeRt &s = State();
  // The physical addresses are saved now because the driver's own pointers are rewritten by the
  // change.
  const UINT64 table = UINT64(UINTN(s.router.table)), block = UINT64(UINTN(s.debug.block));
  const UINT64 st = UINT64(UINTN(s.st)), rt = UINT64(UINTN(s.rt));
  gConverted.clear();
  gRealConvert = platform->RuntimeServices()->ConvertPointer;
  // The recorder must be in place before the address change, as the driver converts its pointers
  // during that call.
  platform->RuntimeServices()->ConvertPointer = RecordingConvert;
  Exit();
  SetVirtualAddressMap();
  auto slot = [](const void *p) { return UINT64(UINTN(p)); };
  const std::vector<std::pair<const char *, UINT64>> expected = {
      {"simple list", slot(&s.lists.simple[0])},      {"text list", slot(&s.lists.text[0])},
      {"checkpoint list", slot(&s.lists.checkpoint[0])}, {"print", slot(&s.debugService.Print)},
      {"assert", slot(&s.debugService.Assert)},        {"print with module", slot(&s.debugService.PrintWithModule)},
      {"base-list print", slot(&s.debugService.PrintWithModuleBaseList)},
      {"assert with module", slot(&s.debugService.AssertWithModule)},
      {"text block", slot(&s.debug.block)},            {"system table", slot(&s.st)},
      {"run-time services", slot(&s.rt)},              {"table", slot(&s.router.table)},
  };
  // Looking up each slot by name makes a failure say which pointer was left out.
  for (const auto &[what, address] : expected) EXPECT_TRUE(gConverted.count(address)) << what;
  // Revision sits among the function pointers, so a conversion loop over the structure has to step
  // over it.
  EXPECT_FALSE(gConverted.count(slot(&s.debugService.Revision))) << "slot 3 is data";
  // Data pointers now point into the virtual view.
  EXPECT_EQ(UINT64(UINTN(s.router.table)), table + host::kVirtualOffset);
  EXPECT_EQ(UINT64(UINTN(s.debug.block)), block + host::kVirtualOffset);
  EXPECT_EQ(UINT64(UINTN(s.st)), st + host::kVirtualOffset);
  EXPECT_EQ(UINT64(UINTN(s.rt)), rt + host::kVirtualOffset);
  // Entries are converted through the table's physical address, before the table pointer moves.
  auto callbackSlot = [&](UINTN i) { return table + offsetof(RscHandlerTable, Entries) + i * sizeof(RscEntry) + offsetof(RscEntry, Callback); };
  EXPECT_TRUE(gConverted.count(callbackSlot(1))) << "the used entry's callback";
  EXPECT_FALSE(gConverted.count(callbackSlot(0))) << "a free entry has nothing to convert";
  // The operating system reports through what it located before the switch; the physical view
  // is closed now, so anything left unconverted would fault here.
  s.statusCode.ReportStatusCode(EFI_ERROR_CODE, 0x0300000A, 0, nullptr, nullptr);
  UINT64 arguments[] = {7};
  s.debugService.PrintWithModuleBaseList(0x40, "Os", "run time %d\n", arguments);
  EXPECT_EQ(Serial(), "ERROR: Bad Date/Time\r\n[Os]: run time 7\r\n");
  // Entry 1 still receives both the report and the print, so its converted callback works. The
  // handler leaves the TPL alone because Exit() set the flag.
  EXPECT_EQ(Values(1), (std::vector<UINT32>{0x0300000A, kDebugMessageValue}));
}

// ---- Start-up -------------------------------------------------------------------------------

TEST_F(RtTest, UartThatNeverBecomesReadySilencesSerialForGood) {
  testing::FixedPort stuck(0x00);
  // This second boot replaces the one from SetUp. The callback maps the stuck port before the
  // driver starts, so the driver meets it during its own initialization.
  Boot([&](host::HostPlatform &p) { p.Io().MapPorts(0x3FD, 1, &stuck); });
  ASSERT_EQ(entryStatus, EFI_SUCCESS);
  EXPECT_FALSE(State().serialEnabled);
  // The real UART answers again from here on. Continued silence therefore comes from serialEnabled
  // staying false and not from the port.
  platform->Io().Unmap(&stuck);
  Devices().post.ClearLog();
  Report(EFI_ERROR_CODE, 0x03051001);
  PrintArgs(Debug(), 0x40, "hello\n");
  EXPECT_EQ(Serial(), "");
  EXPECT_EQ(Devices().post.Codes(), std::vector<UINT8>{0xD8}) << "POST codes go on";
}

struct EntryFailureCase {
  const char *name;
  UINTN goodAllocations;  // pool allocations that succeed before the failing one
  bool debugServiceInstalled;
};

TEST_F(RtTest, FailedStartLeavesNothingBehind) {
  // The text block is the entry's first allocation, the handler table its last.
  const EntryFailureCase cases[] = {{"text block", 0, false}, {"handler table", 1, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier platform is destroyed before the next one boots, so no protocols or allocations
    // from it can affect the checks.
    platform.reset();
    UINTN events = 0;
    Boot([&](host::HostPlatform &p) {
      // Counted before the driver's entry runs, which gives the baseline that the count must
      // return to after the failure.
      events = p.Events().EventCount();
      // With a value of 1 the text block is allocated and the handler table then fails, so the
      // entry has to free the block again. With 0 there is nothing to free yet.
      p.Memory().InjectAllocationFailure(c.goodAllocations, 1);
    });
    EXPECT_EQ(entryStatus, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Locate<QelDebugService>(kQelDebugServiceGuid), nullptr);
    EXPECT_EQ(Locate<EfiStatusCodeRuntime>(kEfiStatusCodeRuntimeGuid), nullptr);
    EXPECT_EQ(platform->Events().EventCount(), events) << "every event the entry made is closed";
    EXPECT_EQ(platform->Memory().OutstandingFor(image).pools, 0u) << "nothing stays allocated";
  }
}

}  // namespace
}  // namespace statuscode
