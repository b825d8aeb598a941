// The ACPI table service against iasl: what it publishes must disassemble with correct checksums,
// the roots must list exactly the installed tables, and the FADT must follow the FACS and DSDT.
#include "host/acpi/acpi_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/acpi/iasl.h"
#include "host/memory/address_map.h"

namespace host {
namespace {

using Bytes = std::vector<UINT8>;

// Builds a table with the common 36-byte header and a body in which each byte holds its own
// offset, cut to 8 bits, so byte 40 is 40. The checksum at byte 9 stays 0, which leaves the
// service to fill it in. The length must cover at least the header fields written here.
Bytes Table(const char *signature, UINT32 length, UINT8 revision = 1) {
  Bytes t(length, 0);
  std::memcpy(t.data(), signature, 4);
  std::memcpy(t.data() + 4, &length, 4);
  t[8] = revision;
  std::memcpy(t.data() + 10, "QELVAR", 6);
  std::memcpy(t.data() + 16, "TESTTABL", 8);
  for (UINT32 i = 36; i < length; ++i) t[i] = static_cast<UINT8>(i);
  return t;
}

// The FACS does not use the common header: it has no checksum, and its version sits at byte 32.
// Writing only byte 4 is enough for the 32-bit little-endian length, since 64 fits in one byte and
// the rest are 0.
Bytes Facs() {
  Bytes t(64, 0);
  std::memcpy(t.data(), "FACS", 4);
  t[4] = 64;
  t[32] = 2;  // version
  return t;
}

// Adds the bytes modulo 256; a table with a correct checksum gives 0, as 0xFF + 0x01 does.
UINT8 Sum(const Bytes &b) {
  UINT8 s = 0;
  for (UINT8 v : b) s = static_cast<UINT8>(s + v);
  return s;
}

// An SSDT that iasl compiles itself, so the service is fed real AML.
Bytes CompiledSsdt(const std::string &dir) {
  const std::string asl = dir + "/probe.asl";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before iasl opens it.
  std::ofstream(asl) << "DefinitionBlock (\"\", \"SSDT\", 2, \"QELVAR\", \"PROBE\", 1) { Name (QPRB, 0x1234) }\n";
  // The prefix given with -p makes the output probe.aml. A failed compile returns an empty table,
  // which the caller has to check for.
  if (std::system(("cd '" + dir + "' && iasl -p probe probe.asl >/dev/null 2>&1").c_str()) != 0) return {};
  std::ifstream in(dir + "/probe.aml", std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the 8-byte addresses that follow the 36-byte header: an XSDT of 52 bytes holds (52 - 36) /
// 8 = 2. Offset 36 is not a multiple of 8, hence the memcpy instead of a pointer cast.
std::vector<UINT64> XsdtEntries(const Bytes &xsdt) {
  std::vector<UINT64> entries;
  for (size_t at = 36; at + 8 <= xsdt.size(); at += 8) {
    UINT64 v;
    std::memcpy(&v, xsdt.data() + at, 8);
    entries.push_back(v);
  }
  return entries;
}

// The RSDT holds 4-byte addresses. They are widened to 64 bits so that they can be compared with
// the same list as the XSDT's, which works only while the tables lie below 4 GiB.
std::vector<UINT64> RsdtEntries(const Bytes &rsdt) {
  std::vector<UINT64> entries;
  for (size_t at = 36; at + 4 <= rsdt.size(); at += 4) {
    UINT32 v;
    std::memcpy(&v, rsdt.data() + at, 4);
    entries.push_back(v);
  }
  return entries;
}

// Gives each test its own arena and table service, so keys and tables do not carry over. The arena
// is declared first because the service is built on it and must be destroyed before it.
class AcpiTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so without iasl even the tests that
    // never call it are skipped.
    if (!IaslAvailable()) GTEST_SKIP() << "iasl is not installed (scripts/setup.sh installs acpica-tools)";
  }
  // Installs through the protocol, as a driver would, and returns the key. A failure is reported
  // but does not stop the test.
  UINTN Install(const Bytes &t) {
    UINTN key = 0;
    EXPECT_EQ(acpi.Protocol()->InstallAcpiTable(acpi.Protocol(), t.data(), t.size(), &key), EFI_SUCCESS);
    return key;
  }

  PhysicalMemory arena{kArenaBase, 64ull << 20, "arena"};
  AcpiTableService acpi{arena};
};

// Installs one handmade and one compiled table, then checks the published copies three ways: by
// iasl, by summing the root pointer and by following its address to the XSDT.
TEST_F(AcpiTablesTest, PublishedTablesDisassembleWithCorrectChecksums) {
  const std::string dir = FreshDirectory("checksums");
  const Bytes ssdt = CompiledSsdt(dir);
  ASSERT_FALSE(ssdt.empty()) << "iasl could not compile the probe SSDT";
  Bytes mine = Table("UEFI", 72);
  mine[9] = 0x5A;  // whatever the caller left there is replaced
  const Bytes callerCopy = mine;
  Install(mine);
  Install(ssdt);
  EXPECT_EQ(mine, callerCopy) << "the caller's buffer must not be written";

  const auto files = acpi.Dump(dir);
  // The two tables installed above and the three roots: RSDP, RSDT and XSDT.
  ASSERT_EQ(files.size(), 5u);
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    if (file.ends_with("RSDP.dat")) continue;  // iasl reads tables only; the root pointer is summed below
    const std::string dsl = IaslDisassemble(file);
    ASSERT_FALSE(dsl.empty()) << "iasl could not disassemble it";
    EXPECT_EQ(dsl.find("Incorrect checksum"), std::string::npos) << dsl;
  }
  EXPECT_NE(IaslDisassemble(dir + "/SSDT.dat").find("QPRB"), std::string::npos) << "the AML body must survive the copy";
  const Bytes rsdp = acpi.RsdpBytes();
  EXPECT_EQ(Sum(Bytes(rsdp.begin(), rsdp.begin() + 20)), 0) << "the first 20 bytes sum to 0";
  EXPECT_EQ(Sum(rsdp), 0) << "all 36 bytes sum to 0";
  UINT64 xsdt = 0;
  std::memcpy(&xsdt, rsdp.data() + 24, 8);
  // The XSDT address at byte 24 of the RSDP is used as a real pointer, so this shows that it leads
  // to the very bytes the service reports.
  EXPECT_EQ(Bytes(reinterpret_cast<const UINT8 *>(xsdt), reinterpret_cast<const UINT8 *>(xsdt) + acpi.XsdtBytes().size()), acpi.XsdtBytes());
}

// Both roots must name the same tables in the same order, and must be rebuilt with new checksums
// when a table is withdrawn.
TEST_F(AcpiTablesTest, RootsListExactlyTheInstalledTables) {
  const UINTN first = Install(Table("UEFI", 72));
  const UINTN second = Install(Table("SSDT", 40, 2));
  const auto tables = acpi.Tables();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(XsdtEntries(acpi.XsdtBytes()), (std::vector<UINT64>{tables[0].address, tables[1].address}));
  EXPECT_EQ(RsdtEntries(acpi.RsdtBytes()), (std::vector<UINT64>{tables[0].address, tables[1].address}));

  EXPECT_EQ(acpi.Protocol()->UninstallAcpiTable(acpi.Protocol(), first), EFI_SUCCESS);
  EXPECT_EQ(XsdtEntries(acpi.XsdtBytes()), (std::vector<UINT64>{tables[1].address}));
  EXPECT_EQ(RsdtEntries(acpi.RsdtBytes()), (std::vector<UINT64>{tables[1].address}));
  EXPECT_EQ(Sum(acpi.XsdtBytes()), 0);
  EXPECT_EQ(Sum(acpi.RsdtBytes()), 0);
  EXPECT_EQ(acpi.Protocol()->UninstallAcpiTable(acpi.Protocol(), first), EFI_NOT_FOUND) << "a key is never reused";
  EXPECT_FALSE(acpi.Find(AcpiSignature('U', 'E', 'F', 'I')));
  EXPECT_TRUE(acpi.Find(AcpiSignature('S', 'S', 'D', 'T')));
  EXPECT_EQ(acpi.Protocol()->UninstallAcpiTable(acpi.Protocol(), second), EFI_SUCCESS);
  EXPECT_TRUE(XsdtEntries(acpi.XsdtBytes()).empty());
}

// The FADT goes in first, so its pointers can only be right if the service patches it when the
// FACS and DSDT arrive later, and again when the DSDT leaves.
TEST_F(AcpiTablesTest, FadtFollowsFacsAndDsdt) {
  const std::string dir = FreshDirectory("fadt");
  Install(Table("FACP", 276, 6));
  Install(Facs());
  const UINTN dsdtKey = Install(Table("DSDT", 36, 2));
  const auto fadt = acpi.Find(kAcpiFadtSignature);
  const auto facs = acpi.Find(kAcpiFacsSignature);
  const auto dsdt = acpi.Find(kAcpiDsdtSignature);
  ASSERT_TRUE(fadt && facs && dsdt);
  UINT64 xDsdt = 0, xFacs = 0;
  std::memcpy(&xDsdt, fadt->bytes.data() + kFadtXDsdtOffset, 8);
  std::memcpy(&xFacs, fadt->bytes.data() + kFadtXFirmwareCtrlOffset, 8);
  EXPECT_EQ(xDsdt, dsdt->address);
  EXPECT_EQ(xFacs, facs->address);
  EXPECT_EQ(XsdtEntries(acpi.XsdtBytes()), (std::vector<UINT64>{fadt->address})) << "only the FADT is listed; the FACS and DSDT hang off it";

  acpi.Dump(dir);
  const std::string text = IaslDisassemble(dir + "/FACP.dat");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find("Incorrect checksum"), std::string::npos) << text;
  char expected[32];
  // iasl prints a 64-bit field as 16 upper-case hex digits, so 0x1234 would be looked for as
  // 0000000000001234.
  std::snprintf(expected, sizeof expected, "%016llX", static_cast<unsigned long long>(dsdt->address));
  EXPECT_NE(text.find(expected), std::string::npos) << "iasl must read the DSDT address " << expected << "\n" << text;

  EXPECT_EQ(acpi.UninstallAcpiTable(dsdtKey), EFI_SUCCESS);
  // The FADT is looked up again so that the check sees its state after the removal.
  std::memcpy(&xDsdt, acpi.Find(kAcpiFadtSignature)->bytes.data() + kFadtXDsdtOffset, 8);
  EXPECT_EQ(xDsdt, 0u) << "the FADT must not point at a withdrawn DSDT";
  EXPECT_EQ(Sum(acpi.Find(kAcpiFadtSignature)->bytes), 0);
}

TEST_F(AcpiTablesTest, RefusesMalformedRequests) {
  const Bytes good = Table("SSDT", 40);
  Bytes longer = good;
  // Four zero bytes are added while the header still says 40, so a size of 44 disagrees with the
  // table's own length.
  longer.resize(44);
  UINTN key = 0;
  // Each case breaks one argument of an otherwise valid request, and none may leave a table
  // behind.
  struct Case {
    const char *what;
    const void *buffer;
    UINTN size;
    UINTN *key;
    EFI_STATUS expected;
  } cases[] = {
      {"null buffer", nullptr, 40, &key, EFI_INVALID_PARAMETER},
      {"null key", good.data(), 40, nullptr, EFI_INVALID_PARAMETER},
      {"shorter than a header", good.data(), 20, &key, EFI_INVALID_PARAMETER},
      {"size beyond the table's length", longer.data(), 44, &key, EFI_INVALID_PARAMETER},
      {"size short of the table's length", good.data(), 39, &key, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) EXPECT_EQ(acpi.Protocol()->InstallAcpiTable(acpi.Protocol(), c.buffer, c.size, c.key), c.expected) << c.what;
  EXPECT_TRUE(acpi.Tables().empty());

  Install(Table("FACP", 276, 6));
  const Bytes fadt = Table("FACP", 276, 6);
  EXPECT_EQ(acpi.InstallAcpiTable(fadt.data(), fadt.size(), &key), EFI_ACCESS_DENIED) << "a second FADT";
  EXPECT_EQ(acpi.Tables().size(), 1u);
}

TEST_F(AcpiTablesTest, FullRootsRefuseOneMore) {
  const Bytes t = Table("SSDT", 40);
  UINTN key = 0;
  // The same bytes are installed again and again: unlike the FADT, an SSDT may appear more than
  // once, so only the entry limit can stop the loop.
  for (UINTN i = 0; i < AcpiTableService::kMaxEntries; ++i) ASSERT_EQ(acpi.InstallAcpiTable(t.data(), t.size(), &key), EFI_SUCCESS) << i;
  EXPECT_EQ(acpi.InstallAcpiTable(t.data(), t.size(), &key), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(XsdtEntries(acpi.XsdtBytes()).size(), AcpiTableService::kMaxEntries);
}

}  // namespace
}  // namespace host
