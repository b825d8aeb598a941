// The shared FRU reader against a scripted BMC (its answers chosen per request) and the FRU format's
// decoders over hand-made areas.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "smbios/fru_format.h"
#include "smbios/fru_reader.h"

namespace smbios {
namespace {

// The BMC's FRU bytes and a script of answers that replace the normal one, request by request:
// an entry is the whole answer (completion code first) or empty for "answer normally".
struct ScriptedBmc {
  std::vector<UINT8> image;
  std::deque<std::vector<UINT8>> script;
  std::vector<std::vector<UINT8>> requests;
  EFI_STATUS transportStatus = EFI_SUCCESS;
};
ScriptedBmc *gBmc = nullptr;

EFI_STATUS ScriptedSend(UINT8 netFunction, UINT8 command, UINT8 *data, UINT8 dataSize, UINT8 *response, UINT8 *responseSize) {
  ScriptedBmc &bmc = *gBmc;
  bmc.requests.emplace_back(data, data + dataSize);
  if (EFI_ERROR(bmc.transportStatus)) return bmc.transportStatus;
  std::vector<UINT8> answer;
  if (!bmc.script.empty()) {
    answer = bmc.script.front();
    bmc.script.pop_front();
  }
  if (answer.empty()) {
    if (netFunction != kIpmiNetFnStorage) return EFI_DEVICE_ERROR;
    const UINTN offset = data[1] | data[2] << 8;
    if (command == kIpmiReadFruData) {
      const UINTN n = std::min<UINTN>(data[3], bmc.image.size() - std::min(offset, bmc.image.size()));
      answer = {0x00, static_cast<UINT8>(n)};
      answer.insert(answer.end(), bmc.image.begin() + offset, bmc.image.begin() + offset + n);
    } else {
      const UINTN n = dataSize - 3u;
      if (offset + n > bmc.image.size()) bmc.image.resize(offset + n);
      std::copy(data + 3, data + dataSize, bmc.image.begin() + offset);
      answer = {0x00, static_cast<UINT8>(n)};
    }
  }
  const UINTN n = std::min<UINTN>(*responseSize, answer.size());
  std::copy_n(answer.begin(), n, response);
  *responseSize = static_cast<UINT8>(n);
  return EFI_SUCCESS;
}

class FruReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (UINTN i = 0; i < 100; ++i) bmc.image.push_back(static_cast<UINT8>(i * 7 + 1));
    gBmc = &bmc;
  }
  void TearDown() override { gBmc = nullptr; }
  ScriptedBmc bmc;
};

const std::vector<UINT8> kBusy{kFruCcBusy};
const std::vector<UINT8> kNormal{};

TEST_F(FruReaderTest, ReadsInChunksOfSixteenFromTheAskedOffset) {
  std::vector<UINT8> out(40);
  UINTN got = 0;
  ASSERT_EQ(ReadFruData(ScriptedSend, 1, 10, out.size(), out.data(), &got, kFruBusyPerChunk), EFI_SUCCESS);
  EXPECT_EQ(got, 40u);
  EXPECT_EQ(out, std::vector<UINT8>(bmc.image.begin() + 10, bmc.image.begin() + 50));
  ASSERT_EQ(bmc.requests.size(), 3u);
  EXPECT_EQ(bmc.requests[0], (std::vector<UINT8>{1, 10, 0, 16}));
  EXPECT_EQ(bmc.requests[2], (std::vector<UINT8>{1, 42, 0, 8}));
}

TEST_F(FruReaderTest, BusyAnswersFollowTheCallersRule) {
  struct Case {
    const char *name;
    FruBusyRule rule;
    std::deque<std::vector<UINT8>> script;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"three busy then data: per chunk", kFruBusyPerChunk, {kBusy, kBusy, kBusy}, EFI_SUCCESS},
      {"four busy: per chunk", kFruBusyPerChunk, {kBusy, kBusy, kBusy, kBusy}, EFI_NOT_READY},
      {"three busy then data: whole read", kFruBusyWholeRead, {kBusy, kBusy, kBusy}, EFI_SUCCESS},
      {"two busy in each of two chunks: per chunk", kFruBusyPerChunk, {kBusy, kBusy, kNormal, kBusy, kBusy}, EFI_SUCCESS},
      {"two busy in each of two chunks: whole read", kFruBusyWholeRead, {kBusy, kBusy, kNormal, kBusy, kBusy}, EFI_NOT_READY},
      {"timeout status of the instance", FruBusyRule{3, true, 0, EFI_TIMEOUT}, {kBusy, kBusy, kBusy, kBusy}, EFI_TIMEOUT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bmc.script = c.script;
    bmc.requests.clear();
    std::vector<UINT8> out(32);
    UINTN got = 99;
    FruBusyRule rule = c.rule;
    rule.stallUs = 0;
    EXPECT_EQ(ReadFruData(ScriptedSend, 0, 0, out.size(), out.data(), &got, rule), c.expected);
    EXPECT_EQ(got, c.expected == EFI_SUCCESS ? 32u : 0u);
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(out, std::vector<UINT8>(bmc.image.begin(), bmc.image.begin() + 32));
    }
  }
}

TEST_F(FruReaderTest, UntrustedAnswersNeverDeliverMoreThanTheyCarry) {
  struct Case {
    const char *name;
    std::vector<UINT8> answer;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"count 0 ends the read, never loops", {0x00, 0x00}, EFI_DEVICE_ERROR},
      {"code 0 without a count", {0x00}, EFI_DEVICE_ERROR},
      {"another completion code delivers nothing", {0xCB, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, EFI_DEVICE_ERROR},
      {"write-protected on a read is just an error", {0x80, 1, 0}, EFI_DEVICE_ERROR},
      {"a device with nothing left answers count 0", {}, EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bmc.script = {c.answer};
    bmc.requests.clear();
    if (c.answer.empty()) bmc.image.clear();
    std::vector<UINT8> out(8, 0xEE);
    UINTN got = 99;
    EXPECT_EQ(ReadFruData(ScriptedSend, 0, 0, out.size(), out.data(), &got, kFruBusyWholeRead), c.expected);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(bmc.requests.size(), 1u);
  }
}

TEST_F(FruReaderTest, ShortAndOverstatedCountsTakeOnlyTheBytesSent) {
  // The first answer says 16 but carries 3 bytes; the second says 200 for 16 asked.
  bmc.script = {{0x00, 16, 0xA1, 0xA2, 0xA3}, kNormal};
  std::vector<UINT8> out(10, 0);
  UINTN got = 0;
  ASSERT_EQ(ReadFruData(ScriptedSend, 0, 0, out.size(), out.data(), &got, kFruBusyWholeRead), EFI_SUCCESS);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(out[0], 0xA1);
  EXPECT_EQ(out[2], 0xA3);
  // The next request continues at offset 3.
  ASSERT_EQ(bmc.requests.size(), 2u);
  EXPECT_EQ(bmc.requests[1], (std::vector<UINT8>{0, 3, 0, 7}));
  EXPECT_EQ(out[3], bmc.image[3]);
}

TEST_F(FruReaderTest, TransportFailuresAndBadRequestsEndTheRead) {
  std::vector<UINT8> out(4);
  UINTN got = 5;
  bmc.transportStatus = EFI_TIMEOUT;
  EXPECT_EQ(ReadFruData(ScriptedSend, 0, 0, 4, out.data(), &got, kFruBusyPerChunk), EFI_TIMEOUT);
  EXPECT_EQ(got, 0u);
  bmc.transportStatus = EFI_SUCCESS;
  EXPECT_EQ(ReadFruData(ScriptedSend, 0, 0xFFFE, 4, out.data(), &got, kFruBusyPerChunk), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadFruData(ScriptedSend, 0, 0, 4, nullptr, &got, kFruBusyPerChunk), EFI_INVALID_PARAMETER);
  bmc.requests.clear();
  EXPECT_EQ(ReadFruData(ScriptedSend, 0, 0, 0, nullptr, &got, kFruBusyPerChunk), EFI_SUCCESS);
  EXPECT_TRUE(bmc.requests.empty());
}

TEST_F(FruReaderTest, WritesChunkAndReportWriteProtection) {
  std::vector<UINT8> data(20, 0x5A);
  UINTN written = 0;
  ASSERT_EQ(WriteFruData(ScriptedSend, 0, 4, data.size(), data.data(), &written, kFruBusyPerChunk), EFI_SUCCESS);
  EXPECT_EQ(written, 20u);
  EXPECT_EQ(bmc.image[4], 0x5A);
  EXPECT_EQ(bmc.image[23], 0x5A);
  ASSERT_EQ(bmc.requests.size(), 2u);
  EXPECT_EQ(bmc.requests[1].size(), 3u + 4u);
  bmc.script = {kNormal, {kFruCcWriteProtected}};
  EXPECT_EQ(WriteFruData(ScriptedSend, 0, 0, data.size(), data.data(), &written, kFruBusyPerChunk), EFI_WRITE_PROTECTED);
  EXPECT_EQ(written, 16u);
}

// ---- The format ---------------------------------------------------------------------------

std::string Text(const FruText &t) { return std::string(t.text, t.length); }

TEST(FruFormatTest, FieldEncodingsDecode) {
  struct Case {
    const char *name;
    UINT8 type;
    std::vector<UINT8> data;
    EFI_STATUS status;
    std::string text;
  };
  const Case cases[] = {
      // "IPMI" packed: I=0x29 P=0x30 M=0x2D I=0x29.
      {"6-bit, three bytes give four", kFruType6BitAscii, {0x29, 0xDC, 0xA6}, EFI_SUCCESS, "IPMI"},
      {"6-bit, remainder of one", kFruType6BitAscii, {0x29, 0xDC, 0xA6, 0x21}, EFI_SUCCESS, "IPMIA"},
      {"6-bit, remainder of two", kFruType6BitAscii, {0x29, 0xDC, 0xA6, 0x21, 0x00}, EFI_SUCCESS, "IPMIA "},
      {"8-bit text", kFruType8BitAscii, {'H', 'a', 'v', 'r', 'o', 'x'}, EFI_SUCCESS, "Havrox"},
      {"8-bit text stops at a zero", kFruType8BitAscii, {'A', 0, 'B'}, EFI_SUCCESS, "A"},
      {"empty", kFruType8BitAscii, {}, EFI_SUCCESS, ""},
      {"BCD plus is not decoded", kFruTypeBcdPlus, {0x12, 0x34}, EFI_UNSUPPORTED, ""},
      {"binary is not decoded", kFruTypeBinary, {0x12}, EFI_UNSUPPORTED, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FruText t;
    DecodeFruField(c.type, c.data, &t);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(Text(t), c.text);
  }
  // The longest 6-bit field fills the whole text buffer and no more.
  FruText t;
  DecodeFruField(kFruType6BitAscii, std::vector<UINT8>(63, 0xFF), &t);
  EXPECT_EQ(t.length, kFruMaxFieldText);
}

TEST(FruFormatTest, FieldsStayInsideTheirAreaAndStopAtTheEndMarker) {
  // {C3 "abc"} {C0} {C2 "de"} C1 {C2 "zz"}
  const std::vector<UINT8> area{0x01, 0x02, 0x00, 0xC3, 'a', 'b', 'c', 0xC0, 0xC2, 'd', 'e', 0xC1, 0xC2, 'z', 'z'};
  FruText t;
  EXPECT_EQ(FruAreaField(area, 3, 0, &t), EFI_SUCCESS);
  EXPECT_EQ(Text(t), "abc");
  EXPECT_EQ(FruAreaField(area, 3, 1, &t), EFI_SUCCESS);
  EXPECT_EQ(t.length, 0u);
  EXPECT_EQ(FruAreaField(area, 3, 2, &t), EFI_SUCCESS);
  EXPECT_EQ(Text(t), "de");
  EXPECT_EQ(FruAreaField(area, 3, 3, &t), EFI_NOT_FOUND);  // after 0xC1 nothing is read
  // A field whose length runs past the area is no field, nor is anything after it.
  const std::vector<UINT8> over{0x01, 0x01, 0x00, 0xC2, 'o', 'k', 0xDF, 'x'};
  EXPECT_EQ(FruAreaField(over, 3, 0, &t), EFI_SUCCESS);
  EXPECT_EQ(FruAreaField(over, 3, 1, &t), EFI_NOT_FOUND);
  EXPECT_EQ(t.status, EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(FruAreaField(over, 3, 2, &t), EFI_NOT_FOUND);
  EXPECT_EQ(FruAreaField(over, 30, 0, &t), EFI_NOT_FOUND);
}

TEST(FruFormatTest, CommonHeaderNeedsItsChecksum) {
  std::vector<UINT8> header{0x01, 0x00, 0x01, 0x02, 0x05, 0x09, 0x00, 0x00};
  header[7] = static_cast<UINT8>(0x100 - (0x01 + 0x01 + 0x02 + 0x05 + 0x09));
  FruCommonHeader h{};
  ASSERT_TRUE(ParseFruCommonHeader(header, &h));
  EXPECT_EQ(h.chassisArea, 8u);
  EXPECT_EQ(h.boardArea, 16u);
  EXPECT_EQ(h.productArea, 40u);
  EXPECT_EQ(h.multiRecordArea, 72u);
  header[3]++;
  EXPECT_FALSE(ParseFruCommonHeader(header, &h));
  EXPECT_FALSE(ParseFruCommonHeader(std::span(header).first(7), &h));
}

// A multi-record entry with its checksums.
std::vector<UINT8> Record(UINT8 type, bool last, std::vector<UINT8> data) {
  UINT8 sum = 0;
  for (UINT8 b : data) sum = static_cast<UINT8>(sum + b);
  std::vector<UINT8> r{type, static_cast<UINT8>(0x02 | (last ? 0x80 : 0)), static_cast<UINT8>(data.size()), static_cast<UINT8>(0x100 - sum), 0};
  r[4] = static_cast<UINT8>(0x100 - ((r[0] + r[1] + r[2] + r[3]) & 0xFF));
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

TEST(FruFormatTest, MultiRecordWalkFindsTheSystemUuidWithinTheBytesRead) {
  std::vector<UINT8> uuidRecord{7};
  for (UINT8 i = 0; i < 16; ++i) uuidRecord.push_back(static_cast<UINT8>(0x10 + i));
  std::vector<UINT8> list = Record(0x00, false, std::vector<UINT8>(24, 0x11));  // a power-supply record
  auto other = Record(0x03, false, {0x05, 1, 2});                               // management access, another sub-type
  list.insert(list.end(), other.begin(), other.end());
  auto uuid = Record(0x03, true, uuidRecord);
  list.insert(list.end(), uuid.begin(), uuid.end());
  UINT8 found[16] = {};
  ASSERT_TRUE(FindFruSystemUuid(list, found));
  EXPECT_EQ(found[0], 0x10);
  EXPECT_EQ(found[15], 0x1F);
  // Cut short, a bad record checksum, an end-of-list before it: no UUID.
  EXPECT_FALSE(FindFruSystemUuid(std::span(list).first(list.size() - 1), found));
  auto bad = list;
  bad.back() ^= 1;
  EXPECT_FALSE(FindFruSystemUuid(bad, found));
  auto ended = Record(0x00, true, {1});
  ended.insert(ended.end(), uuid.begin(), uuid.end());
  EXPECT_FALSE(FindFruSystemUuid(ended, found));
  // An endless list of empty records stops at the cap.
  std::vector<UINT8> endless;
  for (UINTN i = 0; i < kFruMaxRecords + 1; ++i) {
    auto r = Record(0x01, false, {});
    endless.insert(endless.end(), r.begin(), r.end());
  }
  endless.insert(endless.end(), uuid.begin(), uuid.end());
  EXPECT_FALSE(FindFruSystemUuid(endless, found));
}

}  // namespace
}  // namespace smbios
