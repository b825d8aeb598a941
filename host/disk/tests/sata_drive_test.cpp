// The SATA drive model: hdparm decodes its IDENTIFY in every security state the way the model
// means it; the security commands move it between the states as the standard has them; COMRESET
// keeps or drops the state by SSP; the non-volatile record survives a round trip and refuses
// damage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "host/disk/sata_drive.h"
#include "host/testing/tool_runner.h"

namespace host {
namespace {

constexpr UINT8 kSetPassword = 0xF1, kUnlock = 0xF2, kErasePrepare = 0xF3, kEraseUnit = 0xF4, kFreezeLock = 0xF5, kDisablePassword = 0xF6;

std::vector<UINT8> Block(const std::string &password, UINT16 word0 = 0, UINT16 revision = 0) {
  std::vector<UINT8> block(512, 0);
  block[0] = static_cast<UINT8>(word0);
  block[1] = static_cast<UINT8>(word0 >> 8);
  std::memcpy(block.data() + 2, password.data(), std::min<size_t>(password.size(), 32));
  block[34] = static_cast<UINT8>(revision);
  block[35] = static_cast<UINT8>(revision >> 8);
  return block;
}

// A command through both steps, as the HBA runs it; true when it ended without ERR.
bool Send(SataDrive &drive, UINT8 opcode, const std::vector<UINT8> &block = {}, UINT8 features = 0, UINT8 count = 0, UINT64 now = 1000000000) {
  AtaTaskFile t;
  t.command = opcode;
  t.features = features;
  t.count = count;
  drive.Plan(t, now);
  const AtaCompletion c = drive.Complete(t, block, now);
  drive.Advance(c.doneNs);
  return (c.status & ata::kStatusErr) == 0;
}

SataDrive PoweredDrive(SataDriveConfig config = {}) {
  SataDrive drive(config);
  drive.PowerOn(0);
  return drive;
}

// ---- hdparm ---------------------------------------------------------------------------------

std::string Hdparm() {
  for (const char *path : {"/usr/sbin/hdparm", "/sbin/hdparm", "/usr/bin/hdparm"})
    if (std::filesystem::exists(path)) return path;
  return {};
}

// hdparm -I of the drive's IDENTIFY, fed as the hex words --Istdin reads.
std::string Decode(const SataDrive &drive) {
  const std::vector<UINT8> id = drive.Identify();
  const std::string file = (std::filesystem::temp_directory_path() / ("identify_" + std::to_string(::getpid()) + ".txt")).string();
  {
    std::ofstream out(file);
    for (size_t w = 0; w < 256; ++w) {
      char word[8];
      std::snprintf(word, sizeof word, "%04x", id[w * 2] | id[w * 2 + 1] << 8);
      out << word << ((w % 8 == 7) ? "\n" : " ");
    }
  }
  const std::string text = testing::Shell(Hdparm() + " --Istdin < " + file + " 2>&1");
  std::filesystem::remove(file);
  return text;
}

class HdparmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Hdparm().empty()) GTEST_SKIP() << "hdparm is not installed (scripts/setup.sh installs it)";
  }
};

struct SecurityCase {
  const char *name;
  std::function<void(SataDrive &)> prepare;
  int state;
  // The lines of hdparm's Security section that must appear.
  std::vector<std::string> lines;
};

TEST_F(HdparmTest, ReadsTheSecuritySectionInEveryState) {
  const SecurityCase cases[] = {
      {"SEC1", [](SataDrive &) {}, 1, {"\tsupported", "\tnot\tenabled", "\tnot\tlocked", "\tnot\tfrozen", "\tnot\texpired: security count"}},
      {"SEC2", [](SataDrive &d) { ASSERT_TRUE(Send(d, kFreezeLock)); }, 2, {"\tnot\tenabled", "\tnot\tlocked", "\t\tfrozen"}},
      {"SEC4",
       [](SataDrive &d) {
         d.PresetUserPassword("secret");
         d.PowerOn(0);
       },
       4,
       {"\t\tenabled", "\t\tlocked", "\tnot\tfrozen", "\tSecurity level high"}},
      {"SEC5", [](SataDrive &d) { ASSERT_TRUE(Send(d, kSetPassword, Block("secret"))); }, 5, {"\t\tenabled", "\tnot\tlocked", "\tnot\tfrozen"}},
      {"SEC6",
       [](SataDrive &d) {
         ASSERT_TRUE(Send(d, kSetPassword, Block("secret")));
         ASSERT_TRUE(Send(d, kFreezeLock));
       },
       6,
       {"\t\tenabled", "\tnot\tlocked", "\t\tfrozen"}},
      {"expired",
       [](SataDrive &d) {
         d.PresetUserPassword("secret");
         d.PowerOn(0);
         for (int i = 0; i < 5; ++i) EXPECT_FALSE(Send(d, kUnlock, Block("wrong")));
       },
       4,
       {"\t\tlocked", "\t\texpired: security count"}},
      {"maximum level", [](SataDrive &d) { ASSERT_TRUE(Send(d, kSetPassword, Block("secret", 0x0100))); }, 5, {"\tSecurity level maximum"}},
  };
  for (const SecurityCase &c : cases) {
    SataDrive drive = PoweredDrive();
    c.prepare(drive);
    EXPECT_EQ(drive.SecurityState(), c.state) << c.name;
    const std::string text = Decode(drive);
    for (const std::string &line : c.lines) EXPECT_NE(text.find(line + "\n"), std::string::npos) << c.name << ": no \"" << line << "\" in\n" << text;
    EXPECT_NE(text.find("Checksum: correct"), std::string::npos) << c.name << "\n" << text;
  }
}

TEST_F(HdparmTest, ReadsEraseTimesMasterRevisionSspAndIdentity) {
  struct TimeCase {
    UINT16 normal, enhanced;
    const char *line;
  };
  const TimeCase times[] = {{0x8010, 0x0003, "32min for SECURITY ERASE UNIT. 6min for ENHANCED SECURITY ERASE UNIT."},
                            {0x0110, 0x8101, "32min for SECURITY ERASE UNIT. 514min for ENHANCED SECURITY ERASE UNIT."}};
  for (const TimeCase &t : times) {
    SataDriveConfig config;
    config.eraseTimeWord = t.normal;
    config.enhancedEraseTimeWord = t.enhanced;
    const std::string text = Decode(PoweredDrive(config));
    EXPECT_NE(text.find(t.line), std::string::npos) << std::hex << t.normal << "\n" << text;
    EXPECT_NE(text.find("\t\tsupported: enhanced erase"), std::string::npos) << text;
  }

  SataDriveConfig config;
  config.serial = "QELSERIAL42";
  config.model = "Qelvarin Test Drive";
  config.sectors = 1000000;
  SataDrive drive = PoweredDrive(config);
  ASSERT_TRUE(Send(drive, kSetPassword, Block("master", 0x0001, 0x1234)));
  std::string text = Decode(drive);
  EXPECT_NE(text.find("Master password revision code = 4660"), std::string::npos) << text;
  EXPECT_NE(text.find("Model Number:       Qelvarin Test Drive"), std::string::npos) << text;
  EXPECT_NE(text.find("Serial Number:      QELSERIAL42"), std::string::npos) << text;
  EXPECT_NE(text.find("LBA48  user addressable sectors:     1000000"), std::string::npos) << text;
  EXPECT_NE(text.find("\t   *\tSoftware settings preservation"), std::string::npos) << text;
  // A master password leaves the drive without a user password.
  EXPECT_NE(text.find("\tnot\tenabled"), std::string::npos) << text;
  ASSERT_TRUE(Send(drive, 0xEF, {}, 0x90, 6));
  text = Decode(drive);
  EXPECT_NE(text.find("\t    \tSoftware settings preservation"), std::string::npos) << "SSP disabled:\n" << text;

  SataDriveConfig big;
  big.logicalSectorSize = 4096;
  big.sectors = 2048;
  text = Decode(PoweredDrive(big));
  EXPECT_NE(text.find("Logical  Sector size:                  4096 bytes"), std::string::npos) << text;
}

// ---- The security states --------------------------------------------------------------------

struct Step {
  UINT8 opcode;
  std::vector<UINT8> block;
  bool ok;
  int state;
};

TEST(SataDriveSecurity, CommandsMoveTheDriveThroughTheStates) {
  struct Sequence {
    const char *name;
    bool password;  // a user password "secret" is set before power-on
    bool maximum;
    std::vector<Step> steps;
  };
  const Sequence sequences[] = {
      {"set, freeze, refuse changes", false, false,
       {{kSetPassword, Block("secret"), true, 5}, {kFreezeLock, {}, true, 6}, {kDisablePassword, Block("secret"), false, 6},
        {kSetPassword, Block("other"), false, 6}, {kErasePrepare, {}, false, 6}}},
      {"locked until the right password", true, false,
       {{kSetPassword, Block("other"), false, 4}, {kDisablePassword, Block("secret"), false, 4}, {kFreezeLock, {}, false, 4},
        {kUnlock, Block("wrong"), false, 4}, {kUnlock, Block("secret"), true, 5}, {kDisablePassword, Block("secret"), true, 1}}},
      {"the master password unlocks at high level", true, false, {{kUnlock, Block(std::string(32, ' '), 0x0001), true, 5}}},
      {"but not at maximum level", true, true,
       {{kUnlock, Block(std::string(32, ' '), 0x0001), false, 4}, {kUnlock, Block("secret"), true, 5},
        {kDisablePassword, Block(std::string(32, ' '), 0x0001), false, 5}}},
      {"five attempts, then expired", true, false,
       {{kUnlock, Block("a"), false, 4}, {kUnlock, Block("b"), false, 4}, {kUnlock, Block("c"), false, 4}, {kUnlock, Block("d"), false, 4},
        {kUnlock, Block("e"), false, 4}, {kUnlock, Block("secret"), false, 4}}},
      {"erase unit only right after prepare", true, false,
       {{kEraseUnit, Block("secret"), false, 4}, {kErasePrepare, {}, true, 4}, {0xEC, {}, true, 4}, {kEraseUnit, Block("secret"), false, 4},
        {kErasePrepare, {}, true, 4}, {kEraseUnit, Block("wrong"), false, 4}, {kErasePrepare, {}, true, 4}, {kEraseUnit, Block("secret"), true, 1}}},
      {"the master password erases at maximum level", true, true,
       {{kErasePrepare, {}, true, 4}, {kEraseUnit, Block(std::string(32, ' '), 0x0001), true, 1}}},
      {"no erase without a user password", false, false, {{kErasePrepare, {}, true, 1}, {kEraseUnit, Block(""), false, 1}}},
  };
  for (const Sequence &s : sequences) {
    SataDrive drive{SataDriveConfig{}};
    if (s.password) drive.PresetUserPassword("secret", s.maximum);
    drive.PowerOn(0);
    int index = 0;
    for (const Step &step : s.steps) {
      EXPECT_EQ(Send(drive, step.opcode, step.block), step.ok) << s.name << ", step " << index;
      EXPECT_EQ(drive.SecurityState(), step.state) << s.name << ", step " << index;
      ++index;
    }
  }
}

TEST(SataDriveSecurity, AnEraseTakesItsTimeAndErasesTheMedia) {
  SataDriveConfig config;
  config.sectors = 64;
  config.eraseTimeWord = 0x0002;  // 4 minutes
  SataDrive drive(config, std::vector<UINT8>(64 * 512, 0x77));
  drive.PresetUserPassword("secret");
  drive.PowerOn(0);
  AtaTaskFile prepare;
  prepare.command = kErasePrepare;
  drive.Complete(prepare, {}, 0);
  AtaTaskFile erase;
  erase.command = kEraseUnit;
  const AtaCompletion done = drive.Complete(erase, Block("secret"), 1000);
  EXPECT_EQ(done.doneNs, 1000 + 4ull * 60 * 1000000000) << "word 89: 2 units of 2 minutes";
  EXPECT_TRUE(drive.Erasing());
  EXPECT_EQ(drive.MediaAccess(0, 512, false), EFI_DEVICE_ERROR);
  drive.Advance(done.doneNs - 1);
  EXPECT_EQ(drive.Media()[0], 0x77);
  drive.Advance(done.doneNs);
  EXPECT_FALSE(drive.Erasing());
  EXPECT_EQ(drive.Media()[100], 0x00);
  EXPECT_EQ(drive.SecurityState(), 1);
  EXPECT_TRUE(drive.Erased());

  // Enhanced: its own time and pattern; cut short by power, nothing changes.
  SataDrive second(config, std::vector<UINT8>(64 * 512, 0x77));
  second.PresetUserPassword("secret");
  second.PowerOn(0);
  second.Complete(prepare, {}, 0);
  const AtaCompletion enhanced = second.Complete(erase, Block("secret", 0x0002), 0);
  EXPECT_EQ(enhanced.doneNs, 2ull * 60 * 1000000000);
  second.PowerOn(10);
  second.Advance(enhanced.doneNs);
  EXPECT_EQ(second.Media()[0], 0x77);
  EXPECT_EQ(second.SecurityState(), 4);
}

TEST(SataDriveSecurity, ComresetKeepsTheStateOnlyWithSsp) {
  for (const bool ssp : {true, false}) {
    SataDrive drive = PoweredDrive();
    ASSERT_TRUE(Send(drive, kSetPassword, Block("secret")));
    ASSERT_TRUE(Send(drive, kFreezeLock));
    if (!ssp) {
      ASSERT_TRUE(Send(drive, 0xEF, {}, 0x90, 6));
    }
    drive.HardwareReset(0);
    EXPECT_EQ(drive.SecurityState(), ssp ? 6 : 4) << "SSP " << ssp;
    EXPECT_TRUE(drive.Busy(0)) << "the drive comes up after a COMRESET";
  }
  // An expired count stays expired across COMRESET, until power-on.
  SataDrive drive{SataDriveConfig{}};
  drive.PresetUserPassword("secret");
  drive.PowerOn(0);
  for (int i = 0; i < 5; ++i) Send(drive, kUnlock, Block("x"));
  drive.HardwareReset(0);
  EXPECT_TRUE(drive.Expired());
  drive.PowerOn(0);
  EXPECT_FALSE(drive.Expired());
  EXPECT_TRUE(Send(drive, kUnlock, Block("secret")));
}

TEST(SataDriveSecurity, LockedMediaRefusesReadsAndTheFaultsShowOnDemand) {
  SataDrive drive{SataDriveConfig{}};
  drive.PresetUserPassword("secret");
  drive.PowerOn(0);
  EXPECT_EQ(drive.MediaAccess(0, 512, false), EFI_DEVICE_ERROR);
  AtaTaskFile read;
  read.command = 0x25;
  read.count = 1;
  EXPECT_TRUE(drive.Plan(read, 0).refused);
  ASSERT_TRUE(Send(drive, kUnlock, Block("secret")));
  EXPECT_EQ(drive.MediaAccess(0, 512, false), EFI_SUCCESS);
  EXPECT_EQ(drive.Plan(read, 0).bytes, 512u);

  drive.Faults().abortCommand = 0xEC;
  EXPECT_FALSE(Send(drive, 0xEC));
  drive.Faults().busyForever = true;
  EXPECT_TRUE(drive.Busy(~UINT64{0}));
  // Without a TPer, no trusted command.
  EXPECT_FALSE(Send(drive, 0x5C, {}, 1, 1));
  EXPECT_EQ(drive.Identify()[96] & 1, 0) << "word 48 bit 0";
}

TEST(SataDriveState, TheRecordRoundTripsAndRefusesDamage) {
  SataDrive drive = PoweredDrive();
  ASSERT_TRUE(Send(drive, kSetPassword, Block("secret", 0x0100)));
  ASSERT_TRUE(Send(drive, kSetPassword, Block("master", 0x0001, 0x0042)));
  const std::vector<UINT8> record = drive.SaveState();

  SataDrive copy{SataDriveConfig{}};
  ASSERT_TRUE(copy.LoadState(record));
  copy.PowerOn(0);
  EXPECT_EQ(copy.SecurityState(), 4);
  EXPECT_TRUE(copy.MaximumLevel());
  EXPECT_TRUE(Send(copy, kUnlock, Block("secret")));
  const std::vector<UINT8> id = copy.Identify();
  EXPECT_EQ(id[184] | id[185] << 8, 0x0042) << "word 92";

  SataDrive untouched{SataDriveConfig{}};
  std::vector<UINT8> damaged = record;
  damaged[0] ^= 1;
  EXPECT_FALSE(untouched.LoadState(damaged));
  std::vector<UINT8> shorter(record.begin(), record.end() - 1);
  EXPECT_FALSE(untouched.LoadState(shorter));
  damaged = record;
  damaged[8] = 2;  // the enabled flag is 0 or 1
  EXPECT_FALSE(untouched.LoadState(damaged));
  untouched.PowerOn(0);
  EXPECT_EQ(untouched.SecurityState(), 1) << "a refused record changes nothing";
}

}  // namespace
}  // namespace host
