// ipmi_sim's VM codec: framing, escapes and checksums, as the bridge speaks it.
#include <gtest/gtest.h>

#include "host/bmc/ipmi_sim_peer.h"

namespace host {
namespace {

using namespace vm_codec;

TEST(VmCodec, MessagesCarrySequenceBodyAndAChecksumWithTheMarksEscaped) {
  struct Case {
    const char *name;
    UINT8 sequence;
    std::vector<UINT8> body;
    std::vector<UINT8> wire;
  };
  const Case cases[] = {
      // 0x01 + 0x18 + 0x01 = 0x1A, so the checksum is 0xE6.
      {"Get Device ID", 0x01, {0x18, 0x01}, {0x01, 0x18, 0x01, 0xE6, 0xA0}},
      {"data holding every mark", 0x02, {0x18, 0xA0, 0xA1, 0xAA}, {0x02, 0x18, 0xAA, 0xB0, 0xAA, 0xB1, 0xAA, 0xBA, 0xFB, 0xA0}},
      {"a checksum that is a mark", 0x00, {0x60}, {0x00, 0x60, 0xAA, 0xB0, 0xA0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeMessage(c.sequence, c.body), c.wire);
    Decoder decoder;
    decoder.Feed(c.wire);
    auto frame = decoder.Next();
    ASSERT_TRUE(frame.has_value());
    UINT8 sequence = 0;
    std::vector<UINT8> body;
    ASSERT_TRUE(OpenMessage(*frame, sequence, body));
    EXPECT_EQ(sequence, c.sequence);
    EXPECT_EQ(body, c.body);
  }
}

TEST(VmCodec, TheDecoderSplitsAStreamFedByteByByteAndDropsBadFrames) {
  const std::vector<UINT8> stream = {
      0xFF, 0x01, 0xA1,                    // version command, as ipmi_sim greets
      0x01, 0x1C, 0x01, 0x00, 0xE2, 0xA0,  // an answer: completion code 0
      0x02, 0x1C, 0x01, 0x00, 0x00, 0xA0,  // a bad checksum
      0xA0,                                // an empty frame
      0x03, 0x1C, 0xAA, 0xA0,              // an escape cut by the end mark
  };
  Decoder decoder;
  for (UINT8 b : stream) decoder.Feed(std::span<const UINT8>(&b, 1));
  auto command = decoder.Next();
  ASSERT_TRUE(command.has_value());
  EXPECT_TRUE(command->command);
  EXPECT_EQ(command->bytes, (std::vector<UINT8>{0xFF, 0x01}));
  UINT8 sequence = 0;
  std::vector<UINT8> body;
  EXPECT_FALSE(OpenMessage(*command, sequence, body)) << "a command is no message";
  auto answer = decoder.Next();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(OpenMessage(*answer, sequence, body));
  EXPECT_EQ(body, (std::vector<UINT8>{0x1C, 0x01, 0x00}));
  auto bad = decoder.Next();
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(OpenMessage(*bad, sequence, body));
  EXPECT_FALSE(decoder.Next().has_value()) << "the empty and the cut frame are dropped";
}

}  // namespace
}  // namespace host
