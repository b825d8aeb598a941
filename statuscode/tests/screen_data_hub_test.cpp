// The boot-time outputs that lean on other drivers' protocols: the checkpoint in the screen corner
// (console control, console output, the post manager, the `Setup` colours) until ready-to-boot,
// and the data-hub log. The protocols themselves are outside this system; the fakes here record
// what the router asks of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/vars/variable_service.h"
#include "statuscode/tables.h"
#include "statuscode/tests/rt_fixture.h"
#include "uefi/board_variables.h"
#include "uefi/event_groups.h"

namespace statuscode {
namespace {

using testing::DataBlock;
using testing::RtFixture;

// Checks the screen and data-hub outputs by installing fake protocols and reading back what the
// router asked of them. Fakes holds the protocol structs and their logs; its functions are plain
// pointers without captures and reach the logs through the static `current`. BootOutputs does not
// boot by itself, so a test chooses which protocols exist before the driver starts and which
// arrive later through Install. Tests then report codes, signal ready-to-boot or leave boot
// services, and compare the logged text, positions, colours and record bytes.
struct Draw {
  std::u16string text;
  UINTN x, y, mode;
  QelBltPixel foreground, background;
};

struct CursorMove {
  UINTN column, row;
};

struct Logged {
  EFI_GUID record, producer;
  UINT64 recordClass;
  // A copy, because the router gives the record's pool back after logging and the pointer it
  // passed would dangle.
  std::vector<UINT8> bytes;
};

struct Fakes {
  static inline Fakes *current = nullptr;
  // Read on every GetMode call, so a test can switch between text and graphics after the driver
  // has started.
  EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenText;
  EFI_STATUS getModeStatus = EFI_SUCCESS;
  EfiConsoleControl consoleControl{
      [](EfiConsoleControl *, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode, BOOLEAN *, BOOLEAN *) {
        *mode = current->mode;
        // The mode is filled in even when the status is an error, so code that ignored the status
        // would go on to draw.
        return current->getModeStatus;
      },
      nullptr, nullptr};
  // Members without a function stay null, so a call that the fake does not provide for crashes
  // instead of passing unnoticed.
  QelPostManager postManager{};
  std::vector<Draw> draws;
  EfiDataHub hub{};
  std::vector<Logged> logged;

  // A console output of 100 x 31 characters that records where text goes.
  SIMPLE_TEXT_OUTPUT_MODE conMode{1, 0, 0x0F, 5, 3, 1};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL conOut{};
  std::vector<CursorMove> moves;
  std::vector<std::pair<CursorMove, std::u16string>> printed;

  Fakes() {
    current = this;
    postManager.DrawString = [](const CHAR16 *text, UINTN x, UINTN y, UINTN mode, QelBltPixel fg, QelBltPixel bg) {
      current->draws.push_back({text, x, y, mode, fg, bg});
      return EFI_SUCCESS;
    };
    hub.LogData = [](EfiDataHub *, const EFI_GUID *record, const EFI_GUID *producer, UINT64 recordClass, const void *raw, UINT32 size) {
      const auto *bytes = static_cast<const UINT8 *>(raw);
      current->logged.push_back({*record, *producer, recordClass, std::vector<UINT8>(bytes, bytes + size)});
      return EFI_SUCCESS;
    };
    conOut.Mode = &conMode;
    conOut.QueryMode = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns, UINTN *rows) {
      // Mode 0 is the one conMode names as current; asking about another one yields no size.
      if (mode != 0) return EFI_UNSUPPORTED;
      *columns = 100;
      *rows = 31;
      return EFI_SUCCESS;
    };
    conOut.SetCursorPosition = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row) {
      current->moves.push_back({column, row});
      // The position is kept in Mode, where OutputString picks it up to log the place of the text.
      self->Mode->CursorColumn = INT32(column);
      self->Mode->CursorRow = INT32(row);
      return EFI_SUCCESS;
    };
    conOut.OutputString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text) {
      // Printing does not move the cursor here, so a cursor back at its old place was put there by
      // an explicit SetCursorPosition.
      current->printed.push_back({{UINTN(self->Mode->CursorColumn), UINTN(self->Mode->CursorRow)}, text});
      return EFI_SUCCESS;
    };
  }
  ~Fakes() { current = nullptr; }
};

struct BootOutputs : RtFixture {
  Fakes fakes;
  host::VariableStore store;
  std::unique_ptr<host::VariableService> variables;
  UINTN readyToBootBefore = 0;  // the platform's own members of the group
  // The group already has members before the driver starts; subtracting them leaves the events the
  // driver added.
  UINTN ReadyToBootEvents() { return platform->Events().GroupSize(kEfiEventReadyToBootGuid) - readyToBootBefore; }

  // Replaces the fixture's automatic boot, which would start the driver before the fakes are
  // installed.
  void SetUp() override {}

  void Install(host::HostPlatform &p, const EFI_GUID &guid, void *interface) {
    // A null handle makes InstallProtocolInterface create a new one, so each fake sits on a handle
    // of its own.
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(p.BootServices()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
  }
  // Console control and the post manager present from the start, the fake console as ConOut.
  void BootWithScreen(bool consoleControl = true, bool postManager = true) {
    // All of this runs before the driver's entry point, so the driver finds the protocols and the
    // console at start.
    Boot([&](host::HostPlatform &p) {
      p.SystemTable()->ConOut = &fakes.conOut;
      variables = std::make_unique<host::VariableService>(store);
      ASSERT_EQ(variables->Install(p.SystemTable()), EFI_SUCCESS);
      if (postManager) Install(p, kQelPostManagerGuid, &fakes.postManager);
      if (consoleControl) Install(p, kEfiConsoleControlGuid, &fakes.consoleControl);
      // Taken before the entry point runs; any later and the driver's own event would be counted
      // as the platform's.
      readyToBootBefore = p.Events().GroupSize(kEfiEventReadyToBootGuid);
    });
    ASSERT_EQ(entryStatus, EFI_SUCCESS);
  }
  // Writes the `Setup` variable with the foreground index at offset 8, the background index at 9
  // and zeros elsewhere. A second call replaces the first value.
  void SetColours(UINT8 foreground, UINT8 background) {
    std::vector<UINT8> setup(3892, 0);
    setup[8] = foreground;
    setup[9] = background;
    ASSERT_EQ(variables->SetVariable(u"Setup", &kSetupVariableGuid, 7, setup.size(), setup.data()), EFI_SUCCESS);
  }
  void TearDown() override {
    // The platform goes first, while the variable service installed in its system table still
    // exists.
    RtFixture::TearDown();
    variables.reset();
  }
};

// Compares the three colour channels only; nothing else in a pixel can make two colours differ
// here.
bool SamePixel(const QelBltPixel &a, const QelBltPixel &b) { return a.Blue == b.Blue && a.Green == b.Green && a.Red == b.Red; }

// ---- Screen ---------------------------------------------------------------------------------

TEST_F(BootOutputs, TextModeCornerAndCursorPutBack) {
  BootWithScreen();
  Report(EFI_PROGRESS_CODE, 0x03041000);
  // Of 100 columns and 31 rows the text takes column 100 - 3 = 97 and row 31 - 1 = 30. It is the
  // low byte of the port value 0xB2020060 as two hex digits.
  ASSERT_EQ(fakes.printed.size(), 1u);
  EXPECT_EQ(fakes.printed[0].first.column, 97u) << "three from the right";
  EXPECT_EQ(fakes.printed[0].first.row, 30u) << "the last row";
  EXPECT_EQ(fakes.printed[0].second, u"60");
  // The starting position from conMode, column 5 and row 3: drawing a checkpoint must not shift
  // whatever else is printing.
  EXPECT_EQ(fakes.conMode.CursorColumn, 5);
  EXPECT_EQ(fakes.conMode.CursorRow, 3);
  EXPECT_TRUE(fakes.draws.empty());
  Report(EFI_PROGRESS_CODE, 0x01020003);
  EXPECT_EQ(fakes.printed.size(), 1u) << "no checkpoint, nothing drawn";
}

TEST_F(BootOutputs, GraphicsModeUsesTheSetupColoursReadOnce) {
  BootWithScreen();
  fakes.mode = EfiConsoleControlScreenGraphics;
  // Written after the driver has started but before its first drawing, which is when the colours
  // are read.
  SetColours(4, 1);
  Report(EFI_ERROR_CODE, 0x03051003);
  // Changed between the two drawings; the second must still use palette entry 4 from the first
  // read.
  SetColours(2, 3);
  Report(EFI_PROGRESS_CODE, 0x02010000);
  ASSERT_EQ(fakes.draws.size(), 2u);
  EXPECT_EQ(fakes.draws[0].text, u"DA");
  EXPECT_EQ(fakes.draws[0].x, 0u);
  EXPECT_EQ(fakes.draws[0].y, 0u);
  EXPECT_EQ(fakes.draws[0].mode, 4u);
  EXPECT_TRUE(SamePixel(fakes.draws[0].foreground, kPalette[4]));
  EXPECT_TRUE(SamePixel(fakes.draws[0].background, kPalette[1]));
  EXPECT_EQ(fakes.draws[1].text, u"92");
  EXPECT_TRUE(SamePixel(fakes.draws[1].foreground, kPalette[4])) << "read once";
  EXPECT_TRUE(fakes.printed.empty());
}

TEST_F(BootOutputs, ColoursOutsideThePaletteOrWithoutSetupStayDefault) {
  BootWithScreen();
  fakes.mode = EfiConsoleControlScreenGraphics;
  // A failed read must not count as the one read, or the background set below would never be
  // picked up.
  Report(EFI_PROGRESS_CODE, 0x03041000);  // no Setup yet: white on black, and asked again later
  // The two indices are judged separately: 16 lies outside the palette and leaves the foreground
  // at entry 15, while the background still takes entry 2.
  SetColours(16, 2);
  Report(EFI_PROGRESS_CODE, 0x03041000);
  ASSERT_EQ(fakes.draws.size(), 2u);
  EXPECT_TRUE(SamePixel(fakes.draws[0].foreground, kPalette[15]));
  EXPECT_TRUE(SamePixel(fakes.draws[0].background, kPalette[0]));
  EXPECT_TRUE(SamePixel(fakes.draws[1].foreground, kPalette[15])) << "index 16 keeps the default";
  EXPECT_TRUE(SamePixel(fakes.draws[1].background, kPalette[2]));
}

TEST_F(BootOutputs, NothingDrawnWithoutEveryPiece) {
  struct Case {
    const char *name;
    bool consoleControl, postManager;
    EFI_STATUS getMode;
  };
  for (const Case c : {Case{"no console control", false, true, EFI_SUCCESS}, Case{"no post manager", true, false, EFI_SUCCESS},
                       Case{"GetMode fails", true, true, EFI_DEVICE_ERROR}}) {
    SCOPED_TRACE(c.name);
    fakes.printed.clear();
    // Has to be set before the report, since GetMode is asked when a checkpoint is to be drawn.
    fakes.getModeStatus = c.getMode;
    // Boots a new platform for each case, so protocols installed for the previous one are gone.
    BootWithScreen(c.consoleControl, c.postManager);
    Report(EFI_PROGRESS_CODE, 0x03041000);
    // The mode is text in all three cases, so even the console path, which draws through ConOut,
    // needs the post manager.
    EXPECT_TRUE(fakes.printed.empty());
    EXPECT_EQ(Devices().post.Log().back().value, 0xB2020060u) << "the port still shows it";
  }
}

TEST_F(BootOutputs, CodesReportedAboveNotifyShowTheLastOne) {
  BootWithScreen();
  AtTpl(TPL_HIGH_LEVEL, [&] {
    Report(EFI_PROGRESS_CODE, 0x03041000);
    // Both codes come before drawing can run. The second, 0x61, replaces 0x60, and a single
    // drawing follows once the level drops.
    Report(EFI_PROGRESS_CODE, 0x03108000);
    EXPECT_TRUE(fakes.printed.empty()) << "drawing waits for its event";
  });
  ASSERT_EQ(fakes.printed.size(), 1u);
  EXPECT_EQ(fakes.printed[0].second, u"61");
}

TEST_F(BootOutputs, ReadyToBootEndsTheScreenOutputOnce) {
  BootWithScreen();
  EXPECT_EQ(ReadyToBootEvents(), 1u);
  // Counted before the signal, so the difference below covers exactly what the ready-to-boot
  // handler closes: itself and the drawing event.
  const UINTN events = platform->Events().EventCount();
  platform->Events().SignalGroup(kEfiEventReadyToBootGuid);
  EXPECT_EQ(ReadyToBootEvents(), 0u) << "the event closed itself";
  EXPECT_EQ(platform->Events().EventCount(), events - 2) << "and the drawing event";
  // A second signal must find nothing of the driver's left to run, and the report after it must
  // not try to signal the closed drawing event.
  platform->Events().SignalGroup(kEfiEventReadyToBootGuid);
  Report(EFI_PROGRESS_CODE, 0x03041000);
  EXPECT_TRUE(fakes.printed.empty());
}

TEST_F(BootOutputs, ConsoleControlArrivingLaterMakesNoSecondReadyToBootEvent) {
  // Only console control is missing. The ready-to-boot event exists already at this point, so the
  // later arrival must not create another.
  BootWithScreen(false);
  EXPECT_EQ(ReadyToBootEvents(), 1u);
  // Installing the protocol signals the event the driver registered for it, so no report is needed
  // to pick it up.
  Install(*platform, kEfiConsoleControlGuid, &fakes.consoleControl);
  EXPECT_EQ(ReadyToBootEvents(), 1u);
  EXPECT_EQ(State().screen.registrationEvent, nullptr) << "the wait ends once console control is held";
  Report(EFI_PROGRESS_CODE, 0x03041000);
  EXPECT_EQ(fakes.printed.size(), 1u);
  platform->Events().SignalGroup(kEfiEventReadyToBootGuid);
  EXPECT_EQ(ReadyToBootEvents(), 0u);
}

TEST_F(BootOutputs, NoScreenAfterExitBootServices) {
  BootWithScreen();
  // Draws nothing itself, but makes Report look up the router protocol and keep the pointer;
  // LocateProtocol is a boot service and is gone after the next line.
  Report(EFI_PROGRESS_CODE, 0);
  ExitBootServices();
  Report(EFI_PROGRESS_CODE, 0x03041000);
  EXPECT_TRUE(fakes.printed.empty());
}

// ---- Data hub -------------------------------------------------------------------------------

struct HubCase {
  const char *name;
  EFI_STATUS_CODE_TYPE type;
  bool logged;
  // Compared only when the record is logged; for the skipped types the 0 has no meaning.
  UINT64 recordClass;
};

TEST_F(BootOutputs, DataHubRecords) {
  // The hub is there from the start, but there is no console control, post manager or variable
  // service: logging depends on none of them.
  Boot([&](host::HostPlatform &p) { Install(p, kEfiDataHubGuid, &fakes.hub); });
  // The error row adds a severity to show that those bits do not change the class, while the
  // record keeps the type in full.
  const HubCase cases[] = {
      {"progress", EFI_PROGRESS_CODE, true, EFI_DATA_RECORD_CLASS_PROGRESS_CODE},
      {"error", EFI_ERROR_CODE | EFI_ERROR_MAJOR, true, EFI_DATA_RECORD_CLASS_ERROR},
      {"type 0", 0, true, 0},
      {"debug", EFI_DEBUG_CODE, false, 0},
      {"type 4", 4, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fakes.logged.clear();
    Report(c.type, 0x01020003);
    ASSERT_EQ(fakes.logged.size(), c.logged ? 1u : 0u);
    if (!c.logged) continue;
    const Logged &l = fakes.logged[0];
    EXPECT_EQ(l.record, kStatusCodeRecordGuid);
    EXPECT_EQ(l.producer, kEfiStatusCodeRuntimeGuid);
    EXPECT_EQ(l.recordClass, c.recordClass);
    // Type, value and instance take 12 bytes, the caller GUID 16 and the data header 20: 12 + 16 +
    // 20 = 48.
    ASSERT_EQ(l.bytes.size(), 48u);
    UINT32 head[3];
    std::memcpy(head, l.bytes.data(), sizeof(head));
    EXPECT_EQ(head[0], c.type);
    EXPECT_EQ(head[1], 0x01020003u);
    EFI_GUID caller;
    std::memcpy(&caller, l.bytes.data() + 12, sizeof(caller));
    // A report without a caller is logged under the default GUID, unlike a handler's queue, which
    // stores zeros.
    EXPECT_EQ(caller, kStatusCodeDefaultCallerGuid);
    EXPECT_EQ(std::vector<UINT8>(l.bytes.begin() + 28, l.bytes.end()), std::vector<UINT8>(20, 0));
  }
  // With a caller and a data block: 28 bytes, then the block as given.
  fakes.logged.clear();
  const EFI_GUID caller = {0xCA11E400, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // A 24-byte header and 16 bytes of payload. The hub gets the long header unchanged, whereas a
  // handler's queue would cut it to 20.
  const DataBlock data = DataBlock({9, 9, 9, {9}}, 40, 24).Text(24, "payload");
  // Called directly because Report passes neither caller nor instance; the loop above has already
  // filled in `router`.
  router->ReportStatusCode(EFI_PROGRESS_CODE, 0x03041000, 5, &caller, data.Get());
  ASSERT_EQ(fakes.logged.size(), 1u);
  ASSERT_EQ(fakes.logged[0].bytes.size(), 28u + 40u);
  EXPECT_EQ(std::memcmp(fakes.logged[0].bytes.data() + 12, &caller, 16), 0);
  EXPECT_EQ(std::vector<UINT8>(fakes.logged[0].bytes.begin() + 28, fakes.logged[0].bytes.end()), data.bytes);
  EXPECT_EQ(platform->Memory().OutstandingFor(image).pools, 2u) << "the record's pool was given back (block and table stay)";
}

TEST_F(BootOutputs, DataHubArrivingLaterAndItsEnd) {
  Boot();
  // Comes before the hub exists and must be lost, not kept until the hub arrives.
  Report(EFI_PROGRESS_CODE, 1);
  Install(*platform, kEfiDataHubGuid, &fakes.hub);
  EXPECT_EQ(State().dataHub.registrationEvent, nullptr);
  Report(EFI_PROGRESS_CODE, 2);
  // The record needs a pool, so this report is dropped for the hub rather than put off until the
  // level falls.
  AtTpl(TPL_HIGH_LEVEL, [&] { Report(EFI_PROGRESS_CODE, 3); });  // no pool to be had up there
  ExitBootServices();
  Report(EFI_PROGRESS_CODE, 4);
  // Of the four reports only the second meets all conditions: hub present, pool available, boot
  // services still running.
  ASSERT_EQ(fakes.logged.size(), 1u);
  UINT32 value;
  // The value follows the 4-byte type at the start of the record.
  std::memcpy(&value, fakes.logged[0].bytes.data() + 4, 4);
  EXPECT_EQ(value, 2u);
}

}  // namespace
}  // namespace statuscode
