// The board's BMC model: its answers to the commands the firmware sends, and the state they keep.
#include <gtest/gtest.h>

#include "host/bmc/bmc_model.h"

namespace host {
namespace {

// Sends one request and returns the answer from its completion code on. The NetFn sits above the
// two LUN bits, so NetFn 0x06 goes out as 0x18 and its answer must start with 0x1C, the odd
// response NetFn. Both header bytes are checked here and then cut off; an absent answer or one
// without a completion code gives an empty vector.
std::vector<UINT8> Ask(BmcModel &bmc, UINT8 netFn, UINT8 command, std::vector<UINT8> data = {}) {
  std::vector<UINT8> request{static_cast<UINT8>(netFn << 2), command};
  request.insert(request.end(), data.begin(), data.end());
  auto wire = bmc.Respond(request);
  EXPECT_TRUE(wire.has_value());
  if (!wire || wire->size() < 3) return {};
  EXPECT_EQ((*wire)[0], (netFn + 1) << 2) << "the response NetFn";
  EXPECT_EQ((*wire)[1], command);
  return std::vector<UINT8>(wire->begin() + 2, wire->end());
}

TEST(BmcModel, AnswersTheStandardCommands) {
  BmcModel bmc;
  struct Case {
    const char *name;
    UINT8 netFn, command;
    std::vector<UINT8> data;
    std::vector<UINT8> answer;
  };
  // All the cases share one model, and each answer starts with its completion code. In the LAN
  // case 0x81 the top bit asks for the parameter revision alone, so the answer stops after 0x11.
  const Case cases[] = {
      {"self test", 0x06, 0x04, {}, {0x00, 0x55, 0x00}},
      {"KCS capabilities", 0x06, 0x57, {0x01}, {0x00, 0x00, 0x00, 0xFF}},
      {"SSIF capabilities", 0x06, 0x57, {0x00}, {0xCC}},
      {"capabilities without data", 0x06, 0x57, {}, {0xC7}},
      {"boot flags", 0x00, 0x09, {0x05, 0x00, 0x00}, {0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"boot parameter 9", 0x00, 0x09, {0x09, 0x00, 0x00}, {0x80}},
      {"BMC MAC address", 0x0C, 0x02, {0x01, 0x05, 0x00, 0x00}, {0x00, 0x11, 0x02, 0x51, 0x4D, 0x00, 0x20, 0x01}},
      {"LAN parameter revision only", 0x0C, 0x02, {0x81, 0x05, 0x00, 0x00}, {0x00, 0x11}},
      {"absent FRU", 0x0A, 0x10, {0x03}, {0xCB}},
      {"OEM command", 0x30, 0x97, {0x00, 0x00}, {0x00}},
      {"unknown NetFn", 0x2C, 0x00, {}, {0xC1}},
  };
  for (const auto &c : cases) EXPECT_EQ(Ask(bmc, c.netFn, c.command, c.data), c.answer) << c.name;
  EXPECT_EQ(Ask(bmc, 0x06, 0x01).size(), 16u) << "Get Device ID: completion code and 15 bytes";
  // Refused requests are logged too: eleven cases and the Get Device ID make twelve entries.
  EXPECT_EQ(bmc.Log().size(), std::size(cases) + 1);
}

TEST(BmcModel, BootOptionsKeepWhatIsSetAndAcknowledgeOnlyMaskedBits) {
  BmcModel bmc;
  EXPECT_EQ(Ask(bmc, 0x00, 0x08, {0x05, 0x80, 0x04, 0x00, 0x00, 0x00}), std::vector<UINT8>{0x00});
  // A read gives the completion code, the parameter version 0x01, the selector 0x05 and then the
  // five bytes just set.
  EXPECT_EQ(Ask(bmc, 0x00, 0x09, {0x05, 0x00, 0x00}), (std::vector<UINT8>{0x00, 0x01, 0x05, 0x80, 0x04, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Ask(bmc, 0x00, 0x08, {0x05, 0x80}), std::vector<UINT8>{0xC7}) << "boot flags are five bytes";
  // Parameter 4 holds a mask and the acknowledge bits. Writing mask 0x01 with data 0x00 clears bit
  // 0 alone, so 0x1F becomes 0x1E, and the mask is read back as written.
  bmc.bootParameters[4] = {0x00, 0x1F};
  EXPECT_EQ(Ask(bmc, 0x00, 0x08, {0x04, 0x01, 0x00}), std::vector<UINT8>{0x00});
  EXPECT_EQ(Ask(bmc, 0x00, 0x09, {0x04, 0x00, 0x00}), (std::vector<UINT8>{0x00, 0x01, 0x04, 0x01, 0x1E}));
  // The counter covers one read: the first data byte, at index 3, is 1 once and then 0 again.
  bmc.setInProgressReads = 1;
  EXPECT_EQ(Ask(bmc, 0x00, 0x09, {0x00, 0x00, 0x00})[3], 0x01);
  EXPECT_EQ(Ask(bmc, 0x00, 0x09, {0x00, 0x00, 0x00})[3], 0x00);
}

TEST(BmcModel, FruReadsAndWritesStayInsideTheDevice) {
  BmcModel bmc;
  bmc.fru[1] = std::vector<UINT8>(40);
  for (UINT8 i = 0; i < 40; i++) bmc.fru[1][i] = i;
  // The size comes low byte first: 40, 0.
  EXPECT_EQ(Ask(bmc, 0x0A, 0x10, {0x01}), (std::vector<UINT8>{0x00, 40, 0, 0x00}));
  EXPECT_EQ(Ask(bmc, 0x0A, 0x11, {0x01, 36, 0, 16}), (std::vector<UINT8>{0x00, 4, 36, 37, 38, 39})) << "cut at the end";
  EXPECT_EQ(Ask(bmc, 0x0A, 0x11, {0x01, 40, 0, 1}), std::vector<UINT8>{0xC9});
  // Two bytes at offset 38 end exactly at 40 and fit. At offset 39 they would end at 41, and the
  // write is refused whole: byte 39 keeps 0xBB instead of taking 0xAA.
  EXPECT_EQ(Ask(bmc, 0x0A, 0x12, {0x01, 38, 0, 0xAA, 0xBB}), (std::vector<UINT8>{0x00, 2}));
  EXPECT_EQ(Ask(bmc, 0x0A, 0x12, {0x01, 39, 0, 0xAA, 0xBB}), std::vector<UINT8>{0xC9});
  EXPECT_EQ(bmc.fru[1][39], 0xBB);
  // Each busy answer uses up one count, so the third read gets the data.
  bmc.fruBusyAnswers = 2;
  EXPECT_EQ(Ask(bmc, 0x0A, 0x11, {0x01, 0, 0, 1}), std::vector<UINT8>{0x81});
  EXPECT_EQ(Ask(bmc, 0x0A, 0x11, {0x01, 0, 0, 1}), std::vector<UINT8>{0x81});
  EXPECT_EQ(Ask(bmc, 0x0A, 0x11, {0x01, 0, 0, 1}), (std::vector<UINT8>{0x00, 1, 0}));
  bmc.fruWriteProtected = true;
  EXPECT_EQ(Ask(bmc, 0x0A, 0x12, {0x01, 0, 0, 0x01}), std::vector<UINT8>{0x80});
}

TEST(BmcModel, TheBootSettingsImageArrivesInChunksUnderItsTransferId) {
  BmcModel bmc;
  auto start = Ask(bmc, 0x30, 0xA0, {0x01});
  ASSERT_EQ(start.size(), 3u);
  const UINT8 id0 = start[1], id1 = start[2];
  EXPECT_EQ(Ask(bmc, 0x30, 0xA0, {0x02, id0, id1, 4, 0, 0, 0}), std::vector<UINT8>{0x00});
  // The chunks arrive out of order: "BS" goes to offset 2 before "ZR" goes to offset 0, and each
  // lands at the offset it names.
  EXPECT_EQ(Ask(bmc, 0x30, 0xA0, {0x03, id0, id1, 2, 0, 0, 0, 'B', 'S'}), std::vector<UINT8>{0x00});
  EXPECT_EQ(Ask(bmc, 0x30, 0xA0, {0x03, id0, id1, 0, 0, 0, 0, 'Z', 'R'}), std::vector<UINT8>{0x00});
  EXPECT_EQ(Ask(bmc, 0x30, 0xA0, {0x03, id0, id1, 3, 0, 0, 0, 'X', 'X'}), std::vector<UINT8>{0xC9}) << "past the size";
  EXPECT_EQ(Ask(bmc, 0x30, 0xA0, {0x03, static_cast<UINT8>(id0 + 1), id1, 0, 0, 0, 0, 'X'}), std::vector<UINT8>{0xCC});
  // All four bytes are in by now, but the image counts as complete only after subcommand 0x04.
  EXPECT_FALSE(bmc.bootSettingsComplete);
  EXPECT_EQ(Ask(bmc, 0x30, 0xA0, {0x04, id0, id1, 0x12}), std::vector<UINT8>{0x00});
  EXPECT_TRUE(bmc.bootSettingsComplete);
  EXPECT_EQ(bmc.bootSettingsImage, (std::vector<UINT8>{'Z', 'R', 'B', 'S'}));
}

TEST(BmcModel, ScriptedAnswersComeBeforeTheModelsOwn) {
  BmcModel bmc;
  bmc.FailNext(0x06, 0x01, 0xC0, 2);
  EXPECT_EQ(Ask(bmc, 0x06, 0x01), std::vector<UINT8>{0xC0});
  EXPECT_EQ(Ask(bmc, 0x06, 0x01), std::vector<UINT8>{0xC0});
  EXPECT_EQ(Ask(bmc, 0x06, 0x01).size(), 16u);
  bmc.Handle(0x06, 0x04, [](const BmcExchange &) { return std::nullopt; });
  // Respond is called directly because Ask expects an answer. 0x18 is NetFn 0x06 shifted past the
  // LUN.
  EXPECT_FALSE(bmc.Respond(std::vector<UINT8>{0x18, 0x04}).has_value()) << "a handler may stay silent";
  bmc.answerAll = 0xC0;
  EXPECT_EQ(Ask(bmc, 0x0A, 0x10, {0x01}), std::vector<UINT8>{0xC0});
}

}  // namespace
}  // namespace host
