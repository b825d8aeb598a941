// The NVRAM area: its headers, which of the two areas is current, the hand-off block, the
// defaults file inside a firmware volume, and the whole area checked by an independent parser.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "variables/tests/engine_fixture.h"
#include "host/testing/tool_runner.h"

using namespace variables;
using namespace nvramtest;

struct CurrentAreaCase {
  UINT8 main, backup;
  Area expected;
};

// Stored States F8 (valid), F0 (current), FC (being rebuilt), E0 (superseded), FF (no header).
constexpr CurrentAreaCase kCurrentArea[] = {
    {0xF8, 0xF8, Area::Main},   {0xF8, 0xF0, Area::Main},   {0xF8, 0xFC, Area::Main},   {0xF8, 0xE0, Area::Main},
    {0xF8, 0xFF, Area::Main},   {0xF0, 0xF8, Area::Backup}, {0xF0, 0xF0, Area::Main},   {0xF0, 0xFC, Area::Main},
    {0xF0, 0xE0, Area::Main},   {0xF0, 0xFF, Area::Main},   {0xFC, 0xF8, Area::Backup}, {0xFC, 0xF0, Area::Backup},
    {0xFC, 0xFC, Area::Main},   {0xFC, 0xE0, Area::Backup}, {0xFC, 0xFF, Area::Main},   {0xE0, 0xF8, Area::Backup},
    {0xE0, 0xF0, Area::Backup}, {0xE0, 0xFC, Area::Main},   {0xE0, 0xE0, Area::Main},   {0xE0, 0xFF, Area::Main},
    {0xFF, 0xF8, Area::Backup}, {0xFF, 0xF0, Area::Backup}, {0xFF, 0xFC, Area::Main},   {0xFF, 0xE0, Area::Backup},
    {0xFF, 0xFF, Area::Main},
};

TEST(NvramArea, ChoosesCurrentByState) {
  for (const auto &c : kCurrentArea)
    EXPECT_EQ(ChooseCurrentArea(c.main, c.backup), c.expected) << std::hex << +c.main << "/" << +c.backup;
}

namespace {

Bytes FreshArea(UINT64 size, UINT8 state = kStateCurrent) {
  Bytes area(size, 0xFF);
  MakeFreshAreaHeader(area, size, state);
  return area;
}

}  // namespace

TEST(NvramArea, HeaderBounds) {
  struct Case {
    const char *what;
    UINT16 extOffset;
    UINT32 extSize;
    bool valid;
    UINT32 headerSize;
  } cases[] = {
      {"no extended header", 0, 0, true, 96},
      {"extended header at 72", 72, 20, true, 72 + 24 + 24},
      {"extended header at 212, 160 bytes", 212, 160, true, 376 + 24},
      {"extended header offset 71", 71, 20, false, 0},
      {"extended header offset 213", 213, 20, false, 0},
      {"extended header size 19", 72, 19, false, 0},
      {"extended header size 161", 72, 161, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes area = FreshArea(0x1000);
    StoreU16(area.data() + 52, c.extOffset);
    if (c.extOffset) StoreU32(area.data() + c.extOffset + 16, c.extSize);
    AreaHeader h;
    ASSERT_EQ(ParseAreaHeader(area, area.size(), h), c.valid);
    if (c.valid) {
      EXPECT_EQ(h.headerSize, c.headerSize);
    }
  }
  Bytes area = FreshArea(0x1000);
  AreaHeader h;
  EXPECT_FALSE(ParseAreaHeader(area, 0x2000, h)) << "FvLength must be the area size";
  area[40] = 'x';
  EXPECT_FALSE(ParseAreaHeader(area, 0x1000, h)) << "signature";
  area = FreshArea(0x1000);
  StoreU16(area.data() + 48, 0x50);
  EXPECT_FALSE(ParseAreaHeader(area, 0x1000, h)) << "header length";
  area = FreshArea(0x1000);
  EXPECT_FALSE(ParseAreaHeader(std::span<const UINT8>(area.data(), 90), 0x1000, h)) << "State outside the bytes read";
}

TEST(NvramArea, HobData) {
  Bytes hob(28, 0);
  NvramHobData out;
  EXPECT_EQ(ParseNvramHobData(hob, out), EFI_INVALID_PARAMETER) << "zero address";
  StoreU64(hob.data(), 0xFF000000);
  EXPECT_EQ(ParseNvramHobData(hob, out), EFI_INVALID_PARAMETER) << "zero size";
  StoreU64(hob.data() + 8, 0xFF040000);
  StoreU32(hob.data() + 16, 0x40000);
  StoreU32(hob.data() + 24, kNvramModeManufacturing | kNvramModeMemoryOnly);
  ASSERT_EQ(ParseNvramHobData(hob, out), EFI_SUCCESS);
  EXPECT_EQ(out.mainAddress, 0xFF000000u);
  EXPECT_EQ(out.backupAddress, 0xFF040000u);
  EXPECT_EQ(out.areaSize, 0x40000u);
  EXPECT_EQ(out.modeFlags, 0x09u);
  EXPECT_EQ(ParseNvramHobData(std::span<const UINT8>(hob.data(), 27), out), EFI_INVALID_PARAMETER) << "short";
}

namespace {

// A firmware volume with a pad file and NvramDefaultsFile holding a raw section.
Bytes VolumeWithDefaults(const Bytes &raw, bool bigSectionHeader = false) {
  Bytes fv(72, 0);
  StoreU64(fv.data() + 32, 0);  // set below
  StoreU32(fv.data() + 40, kFvSignature);
  StoreU16(fv.data() + 48, 72);
  auto file = [&](const EFI_GUID &name, const Bytes &body) {
    while (fv.size() % 8) fv.push_back(0xFF);
    Bytes header(24, 0);
    std::memcpy(header.data(), &name, 16);
    header[18] = 0x01;
    StoreU24(header.data() + 20, UINT32(24 + body.size()));
    header[23] = 0xF8;
    fv.insert(fv.end(), header.begin(), header.end());
    fv.insert(fv.end(), body.begin(), body.end());
  };
  file(kVendorA, Bytes(13, 0x11));
  Bytes sections = {8, 0, 0, 0x15, 'a', 'b', 'c', 'd'};  // a user-interface section first
  Bytes header(bigSectionHeader ? 8 : 4);
  if (bigSectionHeader) {
    StoreU24(header.data(), 0xFFFFFF);
    StoreU32(header.data() + 4, UINT32(8 + raw.size()));
  } else {
    StoreU24(header.data(), UINT32(4 + raw.size()));
  }
  header[3] = kSectionTypeRaw;
  sections.insert(sections.end(), header.begin(), header.end());
  sections.insert(sections.end(), raw.begin(), raw.end());
  file(kNvramDefaultsFileGuid, sections);
  while (fv.size() % 8) fv.push_back(0xFF);
  fv.resize(fv.size() + 64, 0xFF);
  StoreU64(fv.data() + 32, fv.size());
  return fv;
}

}  // namespace

TEST(NvramArea, FindsDefaultsFileInVolume) {
  const Bytes raw = {1, 2, 3, 4, 5, 6, 7};
  for (bool big : {false, true}) {
    const Bytes fv = VolumeWithDefaults(raw, big);
    std::span<const UINT8> found;
    ASSERT_EQ(FindDefaultsImage(fv, found), EFI_SUCCESS);
    EXPECT_EQ(Bytes(found.begin(), found.end()), raw);
  }
  // A file size that runs past the volume is damage, not a file.
  Bytes fv = VolumeWithDefaults(raw);
  StoreU24(fv.data() + 72 + 20, 0xFFFFF0);
  std::span<const UINT8> found;
  EXPECT_EQ(FindDefaultsImage(fv, found), EFI_VOLUME_CORRUPTED);
  Bytes empty = FreshArea(0x200);
  EXPECT_EQ(FindDefaultsImage(empty, found), EFI_NOT_FOUND);
}

// ---- The area as an independent firmware parser reads it ------------------------------------------

namespace {

std::string ReadFile(const std::filesystem::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(NvramArea, UefiExtractReadsTheAreaWeWrite) {
  ASSERT_EQ(std::system("command -v UEFIExtract > /dev/null"), 0) << "UEFIExtract (uefitool-cli) is needed";
  Harness h(0x4000);
  ASSERT_EQ(h.Load(), kNvarFormatted);
  ASSERT_EQ(h.Set("BootOrder", kEfiGlobalVariableGuid, kNvBsRt, {1, 0}), EFI_SUCCESS);
  ASSERT_EQ(h.Set("BootOrder", kEfiGlobalVariableGuid, kNvBsRt, {2, 0, 1, 0}), EFI_SUCCESS);
  ASSERT_EQ(h.Set("Scratch", kVendorB, kNvBs, {9}), EFI_SUCCESS);
  ASSERT_EQ(h.Delete("Scratch", kVendorB), EFI_SUCCESS);
  std::u16string wide = u"Caf\u00e9\u0150";
  ASSERT_EQ(SetVariableCore(h.engine, wide.c_str(), &kVendorA, kNvBs, 2, "ok"), EFI_SUCCESS);

  const auto dir = std::filesystem::path(testing::TempDir()) / ("nvram_uefiextract_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto image = dir / "area.bin";
  const bool backupCurrent = h.engine.flashAccess.currentArea == h.BackupArea();
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(h.AreaBytes(backupCurrent)), h.areaSize);
  host::testing::RunTool("cd '" + dir.string() + "' && UEFIExtract area.bin report 2>&1; UEFIExtract area.bin 2>&1");
  const std::string report = ReadFile(dir / "area.bin.report.txt");
  ASSERT_FALSE(report.empty()) << "no report";

  EXPECT_NE(report.find("Volume          | FFSv2"), std::string::npos) << report;
  EXPECT_NE(report.find("CEF5B9A3-476D-497F-9FDC-E98143E0422C | NVAR store"), std::string::npos) << report;
  EXPECT_NE(report.find("| Link                  |"), std::string::npos) << "BootOrder's first record links on";
  EXPECT_NE(report.find("8BE4DF61-93CA-11D2-AA0D-00E098032B8C | BootOrder"), std::string::npos) << report;
  EXPECT_NE(report.find("| Data                  |"), std::string::npos) << "the data-only update";
  EXPECT_NE(report.find("NVAR entry      | Invalid"), std::string::npos) << "the deleted variable";
  EXPECT_NE(report.find("11111111-2222-3333-4444-555555555555 | Caf"), std::string::npos) << "the UCS-2 name";

  const auto volume = dir / "area.bin.dump" / "0 8C8CE578-8A3D-4F1C-9935-896185C32DD3";
  const std::string fvInfo = ReadFile(volume / "info.txt");
  EXPECT_NE(fvInfo.find("Erase polarity: 1"), std::string::npos) << fvInfo;
  EXPECT_NE(fvInfo.find(", valid"), std::string::npos) << "FV header checksum: " << fvInfo;
  const std::string fileInfo = ReadFile(volume / "0 NVAR store" / "info.txt");
  EXPECT_NE(fileInfo.find("State: F0h"), std::string::npos) << fileInfo;
  EXPECT_NE(fileInfo.find("Header checksum: "), std::string::npos) << fileInfo;
  EXPECT_EQ(fileInfo.find("invalid"), std::string::npos) << fileInfo;
  std::filesystem::remove_all(dir);
}

// ---- Areas made by another encoder ------------------------------------------------------------------

namespace {

Bytes Seed(const std::string &name) {
  std::ifstream in(std::string(FW_SOURCE_DIR) + "/variables/fuzz/corpus/area/" + name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Loads a seed (mode, options, main area, backup area, defaults file) into a 2048-byte area pair.
void LoadSeed(Harness &h, const std::string &name, EFI_STATUS expected = EFI_SUCCESS) {
  const Bytes seed = Seed(name);
  ASSERT_GE(seed.size(), 2u + 2 * h.areaSize) << name;
  h.flash.Restore(Bytes(seed.begin() + 2, seed.begin() + 2 + 2 * h.areaSize));
  h.platform->defaultsFile.assign(seed.begin() + 2 + 2 * h.areaSize, seed.end());
  ASSERT_EQ(h.Load(seed[0]), expected) << name;
}

}  // namespace

TEST(NvramArea, ReadsAreasMadeByAnotherEncoder) {
  // The seeds come from variables/fuzz/make_corpus.py, which encodes records on its own.
  Harness h(2048, 512);
  LoadSeed(h, "records");
  std::vector<std::string> names;
  for (const auto &n : h.Names()) names.push_back(n.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Timeout", "BootOrder", "Wide\x50", "Inline", "HwErrRec0001"}));
  EXPECT_EQ(h.Get("BootOrder", kEfiGlobalVariableGuid), (Bytes{2, 0, 1, 0})) << "the data-only update";
  EXPECT_EQ(h.Get("Deleted", kVendorA), std::nullopt);
  UINT32 attributes = 0;
  EXPECT_EQ(h.Get("Inline", kVendorA, &attributes), Text("in"));
  EXPECT_EQ(attributes, kNvBsRt);
  EXPECT_EQ(h.Get("HwErrRec0001", kVendorA, &attributes), Text("err"));
  EXPECT_EQ(attributes, 0x0Fu);
  std::u16string wide = u"Wide\u0150";
  UINTN size = 8;
  UINT8 buffer[8];
  EXPECT_EQ(GetVariable(h.engine, wide.c_str(), &kVendorA, nullptr, &size, buffer), EFI_SUCCESS);

  LoadSeed(h, "auth_chain");
  EXPECT_EQ(h.Get("db", kEfiImageSecurityDatabaseGuid, &attributes), Text("two"));
  EXPECT_EQ(attributes, 0x27u);
  VariableLocation where;
  ASSERT_EQ(FindVariable(h.engine, NameOf(u"db"), kEfiImageSecurityDatabaseGuid, false, where), EFI_SUCCESS);
  NvarAuthFields auth;
  VariableAuthFields(h.Main(), where.first, where.last, auth);
  EXPECT_EQ(auth.kind, kNvarExtTimeBased);
  EXPECT_EQ(auth.count, 6u) << "the count of the chain's last record";
  EXPECT_EQ(auth.digest[31], 31) << "the digest of its first";

  LoadSeed(h, "half_written");
  EXPECT_EQ(h.Get("Half", kVendorA), std::nullopt);
  EXPECT_FALSE(TailIsClean(h.Main()));
  EXPECT_EQ(h.Set("After", kVendorA, kNvBsRt, {1}), EFI_SUCCESS) << "the unclean tail is reclaimed";
  EXPECT_EQ(h.Get("Timeout", kEfiGlobalVariableGuid), (Bytes{5, 0}));

  LoadSeed(h, "pair_rebuilding");
  EXPECT_EQ(h.engine.flashAccess.currentArea, h.BackupArea()) << "a main area still being rebuilt loses";
  EXPECT_EQ(h.Names().size(), 5u);

  LoadSeed(h, "unmarked", kNvarPromoted);
  LoadSeed(h, "ext_header");
  EXPECT_EQ(h.Main().HeaderSize, 144u + 24);
  EXPECT_EQ(h.Names().size(), 5u);

  LoadSeed(h, "defaults_file");
  EXPECT_EQ(h.Get("Timeout", kEfiGlobalVariableGuid), (Bytes{3, 0})) << "a variable with a default falls back to it";
  EXPECT_TRUE(h.Get("StdDefaults", kNvramDefaultsVendorGuid).has_value());
}
