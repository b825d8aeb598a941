// One report through the whole run-time router on the board: what port 0x80 and its MMIO mirror
// receive, the beeps the speaker sounds (frequency, length, pause after) and the text on COM1.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "statuscode/tests/rt_fixture.h"

namespace statuscode {
namespace {

using testing::DataBlock;
using testing::RtFixture;
using testing::StringData;

// Runs a table of reports through one booted router and compares what each output device recorded
// with the row. Cases() builds the rows; the test clears the device logs, notes the platform
// clock, calls Report and reads back port, mirror, beeps, serial text and elapsed time. The
// platform boots once for the whole table, so rows share router and device state, and the clearing
// keeps one row's output out of the next.
struct Tone {
  double hz;
  UINT64 ms, pauseMs;
};

struct PipelineCase {
  const char *name;
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  std::optional<DataBlock> data;
  // Empty means the port must stay silent; a value means exactly one write, because the test also
  // limits the log to one entry.
  std::optional<UINT32> port80;
  std::optional<UINT8> mirror;
  std::vector<Tone> tones;
  UINT64 ms;  // how long the report took
  std::string serial;
};

// What timer channel 2 makes of the two beep frequencies.
const double kTableHz = 1193182.0 / 2032;
// 1193182 / 570 is about 2093.3 Hz, and 1193182 / 2032 above is about 587.2 Hz; the test allows
// 0.01 Hz either way.
const double kValueHz = 1193182.0 / 570;
const Tone kLong = {kTableHz, 400, 100};
const Tone kShort = {kValueHz, 40, 100};

std::vector<Tone> Times(int n, Tone tone) { return std::vector<Tone>(UINTN(n), tone); }

// The data blocks store the address of these arrays, not their text, so the arrays have to outlive
// the rows.
const CHAR16 kWideAb[] = u"AB";
const CHAR8 kTwoLines[] = "first\nsecond\r\n";
const CHAR8 kName[] = "Pci";

// A row's time is the sum of its waits: 500 ms for a long beep, 140 for a short one, 1000 more for
// an error type. Four long beeps on an error give 4 * 500 + 1000 = 3000.
std::vector<PipelineCase> Cases() {
  // Text() copies no terminator; the zero-filled block supplies it. In the assertion row "Boot.c"
  // fills offsets 60 to 65, the zero at 66 ends it, and "Status" starts at 67.
  std::vector<PipelineCase> cases = {
      {"progress 0x03041000", EFI_PROGRESS_CODE, 0x03041000, {}, 0xB2020060, 0x60, {}, 0, ""},
      {"error 0x03041000", EFI_ERROR_CODE, 0x03041000, {}, 0xB20200D3, 0xD3, Times(4, kLong), 4 * 500 + 1000,
       "ERROR: Some Architectural Protocols are not available\r\n"},
      {"progress 0x03111004: port only", EFI_PROGRESS_CODE, 0x03111004, {}, 0xB20200B0, {}, {}, 0, ""},
      {"progress 0x03051004: port only", EFI_PROGRESS_CODE, 0x03051004, {}, 0xB20200B1, {}, {}, 0, ""},
      {"error 0x03130006", EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x03130006, {}, {}, {}, {}, 1000, "ERROR: CPU exception 6(Invalid opcode)\r\n"},
      {"error 0x030D0015", EFI_ERROR_CODE, 0x030D0015, {}, {}, {}, {}, 1000, "ERROR: CPU exception 15(Unknown)\r\n"},
      {"error without a row", EFI_ERROR_CODE, 0x01020003, {}, {}, {}, {}, 1000, "ERROR: Class:1000000; Subclass:20000; Operation: 3\r\n"},
      {"error 0x03051001", EFI_ERROR_CODE, 0x03051001, {}, 0xB20200D8, 0xD8, Times(1, kLong), 500 + 1000, "ERROR: Invalid password\r\n"},
      {"error 0x00051008", EFI_ERROR_CODE, 0x00051008, {}, 0xB20200DB, 0xDB, Times(6, kLong), 6 * 500 + 1000, "ERROR: Flash update failed\r\n"},
      {"error 0x02010009", EFI_ERROR_CODE, 0x02010009, {}, 0xB20200D4, 0xD4, Times(8, kLong), 8 * 500 + 1000,
       "ERROR: PCI resource allocation failure(out of resources)\r\n"},
      {"progress 0x00008103", EFI_PROGRESS_CODE, 0x00008103, {}, {}, {}, Times(3, kShort), 3 * 140, ""},
      {"error 0x00008102: both beep kinds", EFI_ERROR_CODE, 0x00008102, {}, {}, {}, Times(2, kShort), 1000 + 2 * 140,
       "ERROR: Class:0; Subclass:0; Operation: 8102\r\n"},
      {"UCS-2 string", EFI_PROGRESS_CODE, 0x01010000, StringData(EfiStringUnicode, kWideAb), 0xB2020098, 0x98, {}, 0, "AB"},
      {"two lines", EFI_PROGRESS_CODE, 0, StringData(EfiStringAscii, kTwoLines), {}, {}, {}, 0, "first\r\nsecond\r\n"},
      {"string on an error", EFI_ERROR_CODE, 0x01030003, StringData(EfiStringAscii, kTwoLines), 0xB20200D6, 0xD6, Times(5, kLong),
       5 * 500 + 1000, "first\r\nsecond\r\n"},
      {"debug type, no output but its text", EFI_DEBUG_CODE, 0x03041000,
       DataBlock(kEfiStatusCodeDataTypeDebugGuid, 140).At(24, UINT64(UINTN(kName))).Text(120, "%a up\n"), {}, {}, {}, 0,
       "Pci up\r\n"},
      {"assertion as specific data", EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, 0x00010007,
       DataBlock(kEfiStatusCodeSpecificDataGuid, 80).At(40, UINT32(311)).Text(60, "Boot.c").Text(67, "Status"), {}, {}, {}, 1000,
       "ASSERT in Boot.c on 311: Status\r\n"},
  };
  return cases;
}

struct ReportPipeline : RtFixture {};

TEST_F(ReportPipeline, OneReportEveryOutput) {
  ASSERT_EQ(entryStatus, EFI_SUCCESS);
  for (const auto &c : Cases()) {
    SCOPED_TRACE(c.name);
    auto &d = Devices();
    d.post.ClearLog();
    d.postMirror.ClearLog();
    d.pit.ClearBeeps();
    d.uart.ClearOutput();
    const UINT64 start = platform->Clock().NowNs();
    EXPECT_EQ(Report(c.type, c.value, c.data ? c.data->Get() : nullptr), EFI_SUCCESS);
    const UINT64 end = platform->Clock().NowNs();

    EXPECT_EQ(d.post.Log().empty() ? std::optional<UINT32>() : d.post.Log().back().value, c.port80);
    EXPECT_LE(d.post.Log().size(), 1u);
    EXPECT_EQ(d.postMirror.Log().empty() ? std::optional<UINT8>() : d.postMirror.Log().back().Code(), c.mirror);
    const auto &beeps = d.pit.Beeps();
    // Has to stop the test on a mismatch, because the loop below uses the beep index on the row's
    // tones as well.
    ASSERT_EQ(beeps.size(), c.tones.size());
    for (UINTN i = 0; i < beeps.size(); ++i) {
      const UINT64 stop = beeps[i].startNs + beeps[i].durationNs;
      // A long beep starting at 0 stops at 400 ms and the next starts at 500, which leaves a pause
      // of 100. The last beep has no successor, so the end of the report stands in.
      const UINT64 next = i + 1 < beeps.size() ? beeps[i + 1].startNs : end;
      EXPECT_NEAR(beeps[i].frequencyHz, c.tones[i].hz, 0.01) << "beep " << i;
      EXPECT_EQ(beeps[i].durationNs / 1000000, c.tones[i].ms) << "beep " << i;
      // The last beep's pause shows in the report's length (an error adds its second there).
      if (i + 1 < beeps.size()) {
        EXPECT_EQ((next - stop) / 1000000, c.tones[i].pauseMs) << "beep " << i;
      }
    }
    EXPECT_EQ((end - start) / 1000000, c.ms);
    EXPECT_EQ(Serial(), c.serial);
  }
}

}  // namespace
}  // namespace statuscode
