// The runner's default board read by independent tools: iasl disassembles the patched DSDT and
// the MCFG, lspci decodes every function's configuration space; each BAR lies inside its root
// bridge's window as the DSDT gives it, bridge windows hold their devices and the hot-plug padding,
// and nothing overlaps.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include <unistd.h>

#include "host/acpi/iasl.h"
#include "host/testing/tool_runner.h"
#include "uefi/base.h"

namespace {

struct Window {
  UINT64 base = 0, length = 0;
  bool Holds(UINT64 b, UINT64 l) const { return length != 0 && b >= base && b + l <= base + length; }
};

struct RootBridgeNames {
  UINT64 bus = 0, buses = 0;
  Window io, mem32, mem64;
  UINT64 uid = ~0ull;
};

class RunnerPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("pci_peers_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::string command = std::string(BOARDSIM) + " --flash " + (dir_ / "flash.img").string() + " --acpi " + (dir_ / "acpi").string() +
                                " --pci " + (dir_ / "pci.txt").string();
    run_ = host::testing::RunTool("(" + command + ") 2>&1");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::filesystem::path dir_;
  static host::testing::ToolRun run_;
};
std::filesystem::path RunnerPeers::dir_;
host::testing::ToolRun RunnerPeers::run_;

std::map<std::string, RootBridgeNames> ParseDsdt(const std::string &dsl) {
  std::map<std::string, RootBridgeNames> out;
  std::istringstream in(dsl);
  std::string line, device;
  // Every Device line starts a new scope; only the root bridges' are kept (the BMC's Device has a
  // _UID of its own).
  const std::regex deviceLine(R"(Device \((\w+)\))"), rootBridge(R"(PCI\d)"), nameLine(R"(Name \((\w+), (0x[0-9A-Fa-f]+|Zero|One)\))");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, deviceLine)) device = std::regex_match(m[1].str(), rootBridge) ? m[1].str() : std::string();
    if (device.empty() || !std::regex_search(line, m, nameLine)) continue;
    const std::string v = m[2];
    const UINT64 value = v == "Zero" ? 0 : v == "One" ? 1 : std::stoull(v, nullptr, 16);
    RootBridgeNames &r = out[device];
    const std::string n = m[1];
    if (n == "BRB") r.bus = value;
    if (n == "BRL") r.buses = value;
    if (n == "IOB") r.io.base = value;
    if (n == "IOL") r.io.length = value;
    if (n == "MBB") r.mem32.base = value;
    if (n == "MBL") r.mem32.length = value;
    if (n == "MAB") r.mem64.base = value;
    if (n == "MAL") r.mem64.length = value;
    if (n == "_UID") r.uid = value;
  }
  return out;
}

TEST_F(RunnerPeers, IaslReadsEveryRootBridgesNamesAndTheMcfg) {
  ASSERT_EQ(run_.exitCode, 0) << run_.output;
  if (!host::IaslAvailable()) GTEST_SKIP() << "iasl (acpica-tools) is not installed";
  const std::string dsl = host::IaslDisassemble((dir_ / "acpi" / "DSDT.dat").string());
  ASSERT_FALSE(dsl.empty());
  EXPECT_EQ(dsl.find("Incorrect checksum"), std::string::npos) << "iasl found the DSDT's checksum wrong";
  const auto names = ParseDsdt(dsl);
  ASSERT_EQ(names.size(), 4u);
  UINT64 uid = 0;
  for (const auto &[device, r] : names) {
    EXPECT_EQ(r.uid, uid) << device;
    EXPECT_EQ(r.bus, uid * 0x40) << device;
    EXPECT_EQ(r.buses, 0x40u) << device;
    ++uid;
  }
  EXPECT_NE(dsl.find("Name (PEBS, 0xE0000000)"), std::string::npos);
  const std::string mcfg = host::IaslDisassemble((dir_ / "acpi" / "MCFG.dat").string());
  EXPECT_NE(mcfg.find("Base Address : 00000000E0000000"), std::string::npos) << mcfg;
  EXPECT_NE(mcfg.find("End Bus Number : FF"), std::string::npos);
  EXPECT_EQ(mcfg.find("Incorrect checksum"), std::string::npos);
}

TEST_F(RunnerPeers, LspciShowsEveryBarInsideItsRootBridgesWindowWithoutOverlaps) {
  ASSERT_EQ(run_.exitCode, 0) << run_.output;
  if (!host::IaslAvailable()) GTEST_SKIP() << "iasl (acpica-tools) is not installed";
  const auto names = ParseDsdt(host::IaslDisassemble((dir_ / "acpi" / "DSDT.dat").string()));
  const host::testing::ToolRun lspci = host::testing::RunTool("lspci -F " + (dir_ / "pci.txt").string() + " -vv 2>&1");
  ASSERT_EQ(lspci.exitCode, 0) << "lspci (pciutils) is needed for this check\n" << lspci.output;
  std::istringstream in(lspci.output);
  std::string line;
  const std::regex functionLine(R"(^([0-9a-f]{2}):([0-9a-f]{2})\.([0-7]) )"), memLine(R"(Memory at ([0-9a-f]+) \((32|64)-bit)"), ioLine(R"(I/O ports at ([0-9a-f]+))"), windowLine(R"((I/O|Memory|Prefetchable memory) behind bridge: ([0-9a-f]+)-([0-9a-f]+))");
  struct Bar {
    std::string where;
    bool io;
    UINT64 base, length;
  };
  std::vector<Bar> bars, windows;
  UINT64 bus = 0;
  std::string where;
  std::smatch m;
  int barsSeen = 0;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, functionLine)) {
      bus = std::stoull(m[1], nullptr, 16);
      where = line.substr(0, 7);
      continue;
    }
    const RootBridgeNames *rb = nullptr;
    for (const auto &[d, r] : names)
      if (bus >= r.bus && bus < r.bus + r.buses) rb = &r;
    ASSERT_NE(rb, nullptr) << "bus " << bus << " belongs to no root bridge";
    if (std::regex_search(line, m, memLine)) {
      // A dump holds no BAR sizes: the start must lie in a window, and no two BARs share one.
      const UINT64 base = std::stoull(m[1], nullptr, 16);
      EXPECT_TRUE(rb->mem32.Holds(base, 1) || rb->mem64.Holds(base, 1)) << where << " " << line;
      bars.push_back({where, false, base, 1});
      ++barsSeen;
    } else if (std::regex_search(line, m, ioLine)) {
      const UINT64 base = std::stoull(m[1], nullptr, 16);
      EXPECT_TRUE(rb->io.Holds(base, 1)) << where << " " << line;
      bars.push_back({where, true, base, 1});
      ++barsSeen;
    } else if (std::regex_search(line, m, windowLine)) {
      const UINT64 base = std::stoull(m[2], nullptr, 16), limit = std::stoull(m[3], nullptr, 16);
      const bool io = m[1] == "I/O";
      EXPECT_TRUE(io ? rb->io.Holds(base, limit - base + 1) : (rb->mem32.Holds(base, limit - base + 1) || rb->mem64.Holds(base, limit - base + 1)))
          << where << " " << line;
      windows.push_back({where, io, base, limit - base + 1});
    }
  }
  EXPECT_GE(barsSeen, 9) << lspci.output;
  for (size_t i = 0; i < bars.size(); ++i) {
    for (size_t j = i + 1; j < bars.size(); ++j) {
      if (bars[i].io != bars[j].io) continue;
      EXPECT_TRUE(bars[i].base + bars[i].length <= bars[j].base || bars[j].base + bars[j].length <= bars[i].base)
          << bars[i].where << " and " << bars[j].where << " overlap";
    }
  }
  // Every BAR behind a bridge lies in one of that bridge's windows: the windows as lspci shows
  // them hold the devices whose buses the bridge forwards (checked through the addresses).
  for (const Bar &b : bars) {
    bool inWindow = false;
    for (const Bar &w : windows)
      if (w.io == b.io && b.base >= w.base && b.base + b.length <= w.base + w.length) inWindow = true;
    const bool onRootBus = b.where.rfind("00:", 0) == 0 || b.where.rfind("40:", 0) == 0 || b.where.rfind("80:", 0) == 0 || b.where.rfind("c0:", 0) == 0;
    EXPECT_TRUE(inWindow || onRootBus) << b.where << " is behind a bridge but in none of the windows";
  }
  // Windows of bridges side by side never overlap; a bridge below another (the BMC's bridge behind
  // its root port) has its windows inside its parent's.
  auto inside = [](const Bar &a, const Bar &b) { return a.base >= b.base && a.base + a.length <= b.base + b.length; };
  for (size_t i = 0; i < windows.size(); ++i) {
    for (size_t j = i + 1; j < windows.size(); ++j) {
      if (windows[i].io != windows[j].io) continue;
      EXPECT_TRUE(windows[i].base + windows[i].length <= windows[j].base || windows[j].base + windows[j].length <= windows[i].base ||
                  inside(windows[i], windows[j]) || inside(windows[j], windows[i]))
          << windows[i].where << " and " << windows[j].where << " overlap";
    }
  }
  // The hot-plug port's windows hold the card and the padding Setup's defaults ask for.
  const size_t port = lspci.output.find("40:01.1 ");
  ASSERT_NE(port, std::string::npos) << lspci.output;
  EXPECT_TRUE(std::regex_search(lspci.output.substr(port, lspci.output.find("\n\n", port) - port),
                                std::regex(R"(Memory behind bridge: [0-9a-f]+-[0-9a-f]+ \[size=17M\])")))
      << lspci.output;
  EXPECT_NE(lspci.output.find("secondary=41, subordinate=42"), std::string::npos) << "one bus of padding";
}

// The chip's fixed MMIO (IOAPIC, HPET, the ACPI registers and the flash above them) belongs to no
// root bridge: neither a root bridge's window as the OS reads it from the DSDT, nor a BAR or a
// bridge's window as lspci reads the functions, reaches it.
TEST_F(RunnerPeers, NothingOfPciReachesTheChipsMmio) {
  ASSERT_EQ(run_.exitCode, 0) << run_.output;
  if (!host::IaslAvailable()) GTEST_SKIP() << "iasl (acpica-tools) is not installed";
  constexpr UINT64 kChipMmio = 0xFEC00000;
  const auto names = ParseDsdt(host::IaslDisassemble((dir_ / "acpi" / "DSDT.dat").string()));
  ASSERT_EQ(names.size(), 4u);
  for (const auto &[device, r] : names) {
    if (r.mem32.length == 0) continue;
    EXPECT_LE(r.mem32.base + r.mem32.length, kChipMmio) << device << std::hex << " window " << r.mem32.base << " + " << r.mem32.length;
  }
  const host::testing::ToolRun lspci = host::testing::RunTool("lspci -F " + (dir_ / "pci.txt").string() + " -vv 2>&1");
  ASSERT_EQ(lspci.exitCode, 0) << "lspci (pciutils) is needed for this check\n" << lspci.output;
  const std::regex memLine(R"(Memory at ([0-9a-f]+) \((32|64)-bit)"), windowLine(R"((Memory|Prefetchable memory) behind bridge: ([0-9a-f]+)-([0-9a-f]+))");
  std::istringstream in(lspci.output);
  std::string line;
  std::smatch m;
  int seen = 0;
  while (std::getline(in, line)) {
    UINT64 base = 0, limit = 0;
    if (std::regex_search(line, m, memLine)) base = limit = std::stoull(m[1], nullptr, 16);
    else if (std::regex_search(line, m, windowLine)) base = std::stoull(m[2], nullptr, 16), limit = std::stoull(m[3], nullptr, 16);
    else continue;
    ++seen;
    EXPECT_TRUE(limit < kChipMmio || base > 0xFFFFFFFFull) << line;
  }
  EXPECT_GE(seen, 9) << lspci.output;
}

}  // namespace
