// The BMC as the operating system finds it: the SPMI table (deferred until the ACPI table service
// comes, then installed once), the DSDT's four Names at the end of DXE, and the IPMI SMBIOS records
// (types 38, 42 and 45) in the board's SMBIOS store.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "host/acpi/board_tables.h"
#include "host/acpi/iasl.h"
#include "ipmi/tests/startup_fixture.h"
#include "lib/acpi_aml.h"
#include "lib/uefi_lib.h"
#include "lib/base_lib.h"
#include "uefi/acpi.h"
#include "uefi/event_groups.h"
#include "uefi/smbios.h"

namespace ipmi_test {
namespace {

// The version byte keeps major in its low half and minor in its high half, while the revision is a
// 16-bit BCD number with major in the high byte. For 0x51, major 1 becomes 0x0100 and minor 5
// stays in the upper half of the low byte, which gives 0x0150.
TEST(IpmiSpecRevision, TheVersionByteReadsAsMajorAndMinor) {
  struct Case {
    UINT8 version;
    UINT16 revision;
  };
  // 0x10 and 0x99 would catch a conversion that swaps the halves or drops one: 0x10 has only a
  // minor part and gives 0x0010, and 0x99 fills both and gives 0x0990.
  constexpr Case kCases[] = {{0x02, 0x0200}, {0x51, 0x0150}, {0x10, 0x0010}, {0x00, 0x0000}, {0x99, 0x0990}};
  for (const Case &c : kCases) EXPECT_EQ(ipmi::IpmiSpecRevisionFromVersion(c.version), c.revision) << std::hex << +c.version;
}

class AcpiTest : public StartupTest {
 protected:
  EFI_ACPI_SDT_PROTOCOL *Sdt() { return Protocol<EFI_ACPI_SDT_PROTOCOL>(kEfiAcpiSdtProtocolGuid); }
  // The installed tables with this signature.
  std::vector<std::vector<UINT8>> Tables(UINT32 signature) {
    std::vector<std::vector<UINT8>> out;
    // GetAcpiTable goes by index and has no count to ask for, so the walk ends at the first index
    // it refuses.
    for (UINTN i = 0;; ++i) {
      EFI_ACPI_SDT_HEADER *t = nullptr;
      EFI_ACPI_TABLE_VERSION v = 0;
      UINTN key = 0;
      if (Sdt()->GetAcpiTable(i, &t, &v, &key) != EFI_SUCCESS) break;
      // The bytes are copied, not referenced, so a result taken before the driver patches a table
      // can be compared with one taken after.
      if (t->Signature == signature) out.emplace_back(reinterpret_cast<UINT8 *>(t), reinterpret_cast<UINT8 *>(t) + t->Length);
    }
    return out;
  }
  // The integer a DSDT Name holds.
  UINT64 NameValue(const std::vector<UINT8> &dsdt, const char *name) {
    // The offset found counts from the start of the AML body, behind the 36-byte ACPI header, and
    // points at the encoded value. The table must be at least 36 bytes long, or the size
    // subtraction wraps.
    UINTN at = 0;
    std::span<const UINT8> body(dsdt.data() + 36, dsdt.size() - 36);
    if (FindAmlNameObject(body, MakeAmlNameSeg(name), &at) != EFI_SUCCESS) return ~0ull;
    // AML encodes 0 and 1 as single opcodes, 0x0A comes before one byte and 0x0B before a
    // little-endian word. A missing name or any other encoding gives all ones, which no test here
    // expects, so either one fails the comparison.
    switch (body[at]) {
      case 0x00: return 0;
      case 0x01: return 1;
      case 0x0A: return body[at + 1];
      case 0x0B: return ReadUnaligned16(&body[at + 1]);
      default: return ~0ull;
    }
  }
  void EndOfDxe() { Platform().Events().SignalGroup(kEfiEndOfDxeEventGroupGuid); }
};

TEST_F(AcpiTest, TheSpmiTableDescribesTheKcsInterfaceOnce) {
  BootAndStart();
  const auto spmi = Tables(kAcpiSpmiSignature);
  ASSERT_EQ(spmi.size(), 1u);
  const std::vector<UINT8> &t = spmi[0];
  ASSERT_EQ(t.size(), 65u);
  // The header's checksum byte makes all 65 bytes add up to 0 modulo 256.
  EXPECT_EQ(CalculateSum8(t.data(), t.size()), 0);
  EXPECT_EQ(t[8], 5);
  EXPECT_EQ(std::string(t.begin() + 10, t.begin() + 16), "HAVROX");
  EXPECT_EQ(std::string(t.begin() + 16, t.begin() + 24), "HVXQ--MB");
  EXPECT_EQ(std::string(t.begin() + 28, t.begin() + 32), "QEL.");
  EXPECT_EQ(t[36], 1) << "KCS";
  EXPECT_EQ(t[37], 1);
  EXPECT_EQ(ReadUnaligned16(&t[38]), 0x0200);
  // This is the generic address structure for the port in the next check: I/O space, 8 bits wide,
  // bit offset 0, byte access.
  EXPECT_EQ(std::vector<UINT8>(t.begin() + 48, t.begin() + 52), (std::vector<UINT8>{1, 8, 0, 1}));
  EXPECT_EQ(ReadUnaligned64(&t[52]), 0xCA2u);
  // More changes of the tables bring no second one.
  Platform().BootServices()->InstallConfigurationTable(&kEfiAcpi20TableGuid, Protocol(kEfiAcpi20TableGuid));
  EXPECT_EQ(Tables(kAcpiSpmiSignature).size(), 1u);
}

TEST_F(AcpiTest, WithoutTheTableServiceTheSpmiTableWaitsForIt) {
  Boot();
  // The ACPI table service goes away before the driver starts, and comes back later.
  EFI_HANDLE handles[4] = {};
  // LocateHandle takes and returns this size in bytes, not in handles.
  UINTN size = sizeof(handles);
  ASSERT_EQ(Platform().BootServices()->LocateHandle(ByProtocol, &kEfiAcpiTableProtocolGuid, nullptr, &size, handles), EFI_SUCCESS);
  // The interface pointer is kept because the very same service is installed again further down.
  void *service = Protocol(kEfiAcpiTableProtocolGuid);
  ASSERT_EQ(Platform().BootServices()->UninstallProtocolInterface(handles[0], &kEfiAcpiTableProtocolGuid, service), EFI_SUCCESS);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_TRUE(Tables(kAcpiSpmiSignature).empty());
  Install(kEfiAcpiTableProtocolGuid, service);
  EXPECT_TRUE(Tables(kAcpiSpmiSignature).empty()) << "installing the service alone changes no table";
  // The service announces a change of its tables: the work is done, once.
  void *rsdp = nullptr;
  // The table's current pointer is looked up so that it can be installed again unchanged.
  // Installing a configuration table signals the event group of its GUID even when the pointer is
  // the same, and that signal is what the driver waits for.
  for (UINTN i = 0; i < gST->NumberOfTableEntries; ++i)
    if (gST->ConfigurationTable[i].VendorGuid == kEfiAcpi20TableGuid) rsdp = gST->ConfigurationTable[i].VendorTable;
  ASSERT_EQ(Platform().BootServices()->InstallConfigurationTable(&kEfiAcpi20TableGuid, rsdp), EFI_SUCCESS);
  EXPECT_EQ(Tables(kAcpiSpmiSignature).size(), 1u);
  Platform().BootServices()->InstallConfigurationTable(&kEfiAcpi20TableGuid, rsdp);
  EXPECT_EQ(Tables(kAcpiSpmiSignature).size(), 1u);
}

TEST_F(AcpiTest, WithoutAnIdentityTheSpecificationRevisionIsZero) {
  Boot();
  // Get Device ID now answers with a completion code alone and no identity data. The handler has
  // to be in place before Start, when the driver asks.
  Bmc().Handle(0x06, 0x01, [](const host::BmcExchange &) { return std::vector<UINT8>{0xC0}; });
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const auto spmi = Tables(kAcpiSpmiSignature);
  ASSERT_EQ(spmi.size(), 1u);
  EXPECT_EQ(ReadUnaligned16(&spmi[0][38]), 0);
  EndOfDxe();
  // The name holds 0x0100 until the end of DXE, so 0 here shows that the unknown revision was
  // written and not skipped.
  EXPECT_EQ(NameValue(Tables(kAcpiDsdtSignature)[0], "SRVV"), 0u);
}

TEST_F(AcpiTest, TheEndOfDxeWritesTheBmcsNamesAndTheChecksum) {
  struct Case {
    UINT8 version;
    UINT64 srvv;
  };
  // Each round runs on a fresh session. The iasl checks after the loop read the session of the
  // last round, so 0x51 has to stay last for them to find 0x0150.
  for (const Case c : {Case{0x02, 0x0200}, Case{0x51, 0x0150}}) {
    SCOPED_TRACE(c.version);
    Fresh();
    Boot();
    Bmc().identity.ipmiVersion = c.version;
    ASSERT_EQ(Start(), EFI_SUCCESS);
    std::vector<UINT8> before = Tables(kAcpiDsdtSignature)[0];
    EXPECT_EQ(NameValue(before, "SRVV"), 0x0100u) << "the placeholder until the end of DXE";
    EXPECT_EQ(NameValue(before, "KCSD"), 0u);
    EndOfDxe();
    const std::vector<UINT8> dsdt = Tables(kAcpiDsdtSignature)[0];
    EXPECT_EQ(NameValue(dsdt, "SRVV"), c.srvv);
    EXPECT_EQ(NameValue(dsdt, "KCSD"), 1u);
    EXPECT_EQ(NameValue(dsdt, "BTID"), 0u);
    EXPECT_EQ(NameValue(dsdt, "SSIS"), 0u);
    EXPECT_EQ(CalculateSum8(dsdt.data(), dsdt.size()), 0) << "the checksum is right again at once";
    size_t changed = 0;
    for (size_t i = 0; i < dsdt.size(); ++i) changed += dsdt[i] != before[i];
    // An upper bound: two bytes for the revision word, one for KCSD and one for the checksum.
    // Going from 0x0100 to 0x0200 changes just one byte of the word.
    EXPECT_LE(changed, 4u) << "the two integers and the checksum";
  }
  // iasl reads the names and finds the checksum right.
  if (!host::IaslAvailable()) GTEST_SKIP() << "iasl (acpica-tools) is not installed";
  const std::string dir = host::FreshDirectory("ipmi_dsdt");
  session->DumpAcpiTables(dir);
  const std::string dsl = host::IaslDisassemble(dir + "/DSDT.dat");
  EXPECT_NE(dsl.find("Name (SRVV, 0x0150)"), std::string::npos) << dsl;
  EXPECT_NE(dsl.find("Name (KCSD, One)"), std::string::npos);
  EXPECT_NE(dsl.find("Name (BTID, Zero)"), std::string::npos);
  // iasl notes a bad checksum in its output, so the text must be absent. These checks don't stop
  // the test on failure, so the directory is removed either way.
  EXPECT_EQ(dsl.find("Incorrect checksum"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST_F(AcpiTest, OnlyTheChosenReadyInterfaceGetsItsName) {
  // BT chosen (no back-end): only the revision is written.
  std::vector<UINT8> dsdt(host::BoardDsdtAml().begin(), host::BoardDsdtAml().end());
  ASSERT_GT(dsdt.size(), 36u);
  Boot();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The instance is a copy, as the DSDT bytes are, so choosing another interface here leaves the
  // running driver and the installed table alone.
  ipmi::IpmiTransportInstance instance = *D().instance;
  instance.SelectedInterface = kIpmiInterfaceBt;
  // The names are patched in the body only; the header, and with it the checksum, stays outside
  // the span.
  ipmi::PatchIpmiNames(std::span<UINT8>(dsdt).subspan(36), instance, 0x0200);
  EXPECT_EQ(NameValue(dsdt, "SRVV"), 0x0200u);
  EXPECT_EQ(NameValue(dsdt, "KCSD"), 0u);
  EXPECT_EQ(NameValue(dsdt, "BTID"), 0u) << "no BT back-end is ready";
}

// ---- SMBIOS ---------------------------------------------------------------------------------

class SmbiosRecordsTest : public StartupTest {
 protected:
  SmbiosRecordsTest() { boardOptions.images = {"SmbiosCoreDxe"}; }
  EFI_SMBIOS_PROTOCOL *Smbios() { return Protocol<EFI_SMBIOS_PROTOCOL>(kEfiSmbiosProtocolGuid); }
  // Every record of a type: its handle and its bytes (formatted area and strings).
  struct Record {
    UINT16 handle;
    std::vector<UINT8> formatted;
    std::vector<std::string> strings;
  };
  std::vector<Record> Records(UINT8 type) {
    std::vector<Record> out;
    // This reserved handle asks GetNext for the first match. Each call then stores the handle it
    // found, from which the next call goes on.
    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    for (;;) {
      EFI_SMBIOS_TYPE t = type;
      EFI_SMBIOS_TABLE_HEADER *r = nullptr;
      if (Smbios()->GetNext(Smbios(), &handle, &t, &r, nullptr) != EFI_SUCCESS) break;
      const auto *bytes = reinterpret_cast<const UINT8 *>(r);
      Record rec{handle, std::vector<UINT8>(bytes, bytes + r->Length), {}};
      // The string set follows the formatted area and ends with an empty string. A record without
      // strings has a zero byte right there, so the loop never runs.
      for (const char *s = reinterpret_cast<const char *>(bytes + r->Length); *s != 0; s += std::strlen(s) + 1) rec.strings.emplace_back(s);
      out.push_back(rec);
    }
    return out;
  }
  // Add receives no length and finds the record's end by its closing zero bytes, so the caller
  // must supply both of them. The reserved handle lets the store assign a free one, which is
  // returned.
  EFI_SMBIOS_HANDLE AddRecord(std::vector<UINT8> record) {
    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    EXPECT_EQ(Smbios()->Add(Smbios(), nullptr, &handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(record.data())), EFI_SUCCESS);
    return handle;
  }
};

TEST_F(SmbiosRecordsTest, TheBmcIsDescribedByThreeRecords) {
  BootAndStart();
  const auto ipmi = Records(SMBIOS_TYPE_IPMI_DEVICE_INFORMATION);
  ASSERT_EQ(ipmi.size(), 1u);
  const std::vector<UINT8> type38 = {38, 18, 0, 0, 0x01, 0x20, 0x20, 0xFF, 0xA3, 0x0C, 0, 0, 0, 0, 0, 0, 0x00, 0x00};
  // The first four bytes are left out because they hold the handle, which the store assigns. The
  // address reads 0xCA3, not 0xCA2, because bit 0 set marks an I/O port.
  EXPECT_EQ(std::vector<UINT8>(ipmi[0].formatted.begin() + 4, ipmi[0].formatted.end()), std::vector<UINT8>(type38.begin() + 4, type38.end()));
  EXPECT_TRUE(ipmi[0].strings.empty());

  const auto firmware = Records(SMBIOS_TYPE_FIRMWARE_INVENTORY_INFORMATION);
  ASSERT_EQ(firmware.size(), 1u);
  const std::vector<UINT8> &f = firmware[0].formatted;
  // 24 fixed bytes plus 2 for each associated handle: one handle makes 26.
  ASSERT_EQ(f.size(), 26u);
  // Bytes 4, 5 and 10 are string numbers counted from 1, so they select "BMC Firmware", "2.15" and
  // "7c2a" in the set checked below.
  EXPECT_EQ(f[4], 1);
  EXPECT_EQ(f[5], 2);
  EXPECT_EQ(f[6], 1) << "major.minor";
  EXPECT_EQ(f[10], 3);
  EXPECT_EQ(ReadUnaligned64(&f[12]), ~0ull);
  EXPECT_EQ(f[22], 4);
  EXPECT_EQ(f[23], 1);
  EXPECT_EQ(ReadUnaligned16(&f[24]), ipmi[0].handle) << "the firmware belongs to the IPMI device";
  EXPECT_EQ(firmware[0].strings, (std::vector<std::string>{"BMC Firmware", "2.15", "7c2a"}));

  const auto host = Records(SMBIOS_TYPE_MANAGEMENT_CONTROLLER_HOST_INTERFACE);
  ASSERT_EQ(host.size(), 1u);
  // Two length-prefixed parts: interface type 2 with 4 data bytes, then one protocol, type 2,
  // again with 4. A wrong length would make a reader look for the protocol in the wrong place.
  const std::vector<UINT8> type42 = {2, 4, 0xFF, 0, 0, 0, 1, 2, 4, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::vector<UINT8>(host[0].formatted.begin() + 4, host[0].formatted.end()), type42);
}

TEST_F(SmbiosRecordsTest, AnIpmiRecordOfAnotherDriverIsRewrittenInPlace) {
  struct Case {
    const char *what;
    UINT8 length;
  };
  // The address fills bytes 8 to 15, so it just fits in the 16-byte record. Bytes 16 and 17 exist
  // only in the full one; written to the short one, they would overwrite the "b" and "m" of its
  // string.
  for (const Case c : {Case{"a full record", 18}, Case{"an older, shorter record", 16}}) {
    SCOPED_TRACE(c.what);
    Fresh();
    Boot();
    std::vector<UINT8> other(c.length, 0);
    other[0] = 38;
    other[1] = c.length;
    other[4] = 3;  // BT
    other[5] = 0x15;
    other[6] = 0x42;
    other[8] = 0xE5;
    // A string of its own, right after its formatted area: a write past that area would land on it.
    const std::vector<std::string> strings = {"bmc"};
    for (char ch : std::string("bmc")) other.push_back(static_cast<UINT8>(ch));
    other.push_back(0);
    other.push_back(0);
    const EFI_SMBIOS_HANDLE handle = AddRecord(other);
    // What follows the record in the table must stay as it is.
    const std::vector<UINT8> oem = {11, 5, 0, 0, 1, 'k', 'e', 'e', 'p', 0, 0};
    AddRecord(oem);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    const auto ipmi = Records(SMBIOS_TYPE_IPMI_DEVICE_INFORMATION);
    ASSERT_EQ(ipmi.size(), 1u) << "no second IPMI record";
    EXPECT_EQ(ipmi[0].handle, handle);
    const std::vector<UINT8> &r = ipmi[0].formatted;
    ASSERT_EQ(r.size(), c.length);
    EXPECT_EQ(r[4], 1);
    EXPECT_EQ(r[5], 0x20);
    EXPECT_EQ(r[6], 0x20);
    EXPECT_EQ(r[7], 0xFF);
    EXPECT_EQ(ReadUnaligned64(&r[8]), 0xCA3u);
    EXPECT_EQ(ipmi[0].strings, strings) << "the string set stays as it was";
    bool kept = false;
    // The board may have type 11 records of its own, so any one of them holding just this string
    // will do.
    for (const auto &o : Records(11)) kept = kept || o.strings == std::vector<std::string>{"keep"};
    EXPECT_TRUE(kept);
    const auto firmware = Records(SMBIOS_TYPE_FIRMWARE_INVENTORY_INFORMATION);
    ASSERT_EQ(firmware.size(), 1u);
    // The firmware record must refer to the record that was already there, under the handle it got
    // before the driver started.
    EXPECT_EQ(ReadUnaligned16(&firmware[0].formatted[24]), handle);
  }
}

TEST_F(SmbiosRecordsTest, WithoutAnIdentityTheFirmwareRecordOnlyNamesItself) {
  Boot();
  Bmc().Handle(0x06, 0x01, [](const host::BmcExchange &) { return std::vector<UINT8>{0xC0}; });
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const auto firmware = Records(SMBIOS_TYPE_FIRMWARE_INVENTORY_INFORMATION);
  ASSERT_EQ(firmware.size(), 1u);
  EXPECT_EQ(firmware[0].strings, std::vector<std::string>{"BMC Firmware"});
  // String number 0 means no string, so the fields for version and byte 10 point at nothing while
  // the name stays string 1.
  EXPECT_EQ(firmware[0].formatted[5], 0);
  EXPECT_EQ(firmware[0].formatted[6], 0);
  EXPECT_EQ(firmware[0].formatted[10], 0);
  const auto ipmi = Records(SMBIOS_TYPE_IPMI_DEVICE_INFORMATION);
  ASSERT_EQ(ipmi.size(), 1u);
  EXPECT_EQ(ipmi[0].formatted[5], 0) << "no revision without an identity";
}

class LateSmbiosTest : public SmbiosRecordsTest {
 protected:
  // Without the dispatch before Start, the SMBIOS driver among the board's images has not run yet
  // when the IPMI driver starts.
  LateSmbiosTest() { dispatchBeforeStart = false; }
};

TEST_F(LateSmbiosTest, TheRecordsWaitForTheSmbiosStore) {
  Boot();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Smbios(), nullptr);
  // The store comes later in the dispatch.
  ASSERT_EQ(Platform().Dispatch(), EFI_SUCCESS);
  // Records calls through this protocol, so the test must stop here if the store did not come.
  ASSERT_NE(Smbios(), nullptr);
  // Nothing but the dispatch ran since Start, so the store's arrival alone must set off the work,
  // and just once for each type.
  EXPECT_EQ(Records(SMBIOS_TYPE_IPMI_DEVICE_INFORMATION).size(), 1u);
  EXPECT_EQ(Records(SMBIOS_TYPE_FIRMWARE_INVENTORY_INFORMATION).size(), 1u);
  EXPECT_EQ(Records(SMBIOS_TYPE_MANAGEMENT_CONTROLLER_HOST_INTERFACE).size(), 1u);
}

}  // namespace
}  // namespace ipmi_test
