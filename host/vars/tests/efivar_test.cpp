// The operating system's view, checked with efivar: after ExitBootServices the OS walks the
// variables through the run-time calls and lays them out as efivarfs does (a file "Name-GUID"
// holding the 4-byte attributes and the data); efivar must list and print exactly what the service
// holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "host/vars/variable_service.h"
#include "uefi/variable.h"
#include "host/testing/tool_runner.h"

namespace host {
namespace {

constexpr EFI_GUID kVendor = {0x3B1E2F4A, 0x55C6, 0x4D7E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};

// Lower-case hex with the last eight bytes split two and six, as efivarfs names its files. The
// text takes 36 characters and a terminator, so 40 bytes hold it.
std::string GuidText(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Keeps the low byte of each character, which is enough for the ASCII names used here.
std::string Narrow(const CHAR16 *s) {
  std::string out;
  for (; *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// What the OS side does with the run-time services: walk, read, write efivarfs files.
UINTN ExportAsOs(VariableService &service, const std::filesystem::path &dir) {
  UINTN count = 0;
  CHAR16 name[128] = {};
  EFI_GUID guid{};
  for (;;) {
    // The call writes the name's size back into nameSize, so the full buffer size has to be given
    // again each round, while name and guid stay as the key for the next variable.
    UINTN nameSize = sizeof name;
    EFI_STATUS status = service.GetNextVariableName(&nameSize, name, &guid);
    if (status == EFI_NOT_FOUND) break;
    EXPECT_EQ(status, EFI_SUCCESS);
    // EXPECT_EQ only records a failure; without this break an error that repeats would keep the
    // loop running forever.
    if (EFI_ERROR(status)) break;
    UINT32 attributes = 0;
    UINTN size = 0;
    // Size 0 with no buffer makes the service report the size, which then sets the length of data.
    EXPECT_EQ(service.GetVariable(name, &guid, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    std::string data(size, '\0');
    EXPECT_EQ(service.GetVariable(name, &guid, &attributes, &size, data.data()), EFI_SUCCESS);
    std::ofstream out(dir / (Narrow(name) + "-" + GuidText(guid)), std::ios::binary);
    // The attributes lead the file as a raw UINT32, in the machine's own byte order.
    out.write(reinterpret_cast<const char *>(&attributes), 4);
    out << data;
    ++count;
  }
  return count;
}

TEST(Efivar, SeesWhatTheServiceHoldsAfterExitBootServices) {
  if (host::testing::Shell("command -v efivar").empty()) GTEST_SKIP() << "efivar is not installed (scripts/setup.sh installs it)";
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("efivars_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  VariableStore store;
  VariableService service(store);
  const UINT32 nbr = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  // Sizes are given by hand because the values hold zero bytes, which would end a C string.
  ASSERT_EQ(service.SetVariable(u"Timeout", &kEfiGlobalVariableGuid, nbr, 2, "\x05\x00"), EFI_SUCCESS);
  ASSERT_EQ(service.SetVariable(u"BootOrder", &kEfiGlobalVariableGuid, nbr, 4, "\x01\x00\x00\x00"), EFI_SUCCESS);
  ASSERT_EQ(service.SetVariable(u"VendorState", &kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 3, "abc"),
            EFI_SUCCESS);
  // Without run-time access this one has to vanish at ExitBootServices, so the export below counts
  // three variables and not four.
  ASSERT_EQ(service.SetVariable(u"BootOnly", &kVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, "x"), EFI_SUCCESS);
  // The two bytes join the existing BootOrder, which becomes 01 00 00 00 02 00, so the number of
  // variables stays the same.
  ASSERT_EQ(service.SetVariable(u"BootOrder", &kEfiGlobalVariableGuid, nbr | EFI_VARIABLE_APPEND_WRITE, 2, "\x02\x00"), EFI_SUCCESS);
  service.ExitBootServices();
  EXPECT_EQ(ExportAsOs(service, dir), 3u);

  const std::string env = "EFIVARFS_PATH=" + dir.string() + "/ ";
  std::string listed = host::testing::Shell(env + "efivar -l");
  std::set<std::string> lines;
  // Puts the lines in a set, since the order in which efivar lists the variables is not part of
  // the check.
  for (size_t start = 0, end; (end = listed.find('\n', start)) != std::string::npos; start = end + 1)
    lines.insert(listed.substr(start, end - start));
  const std::string global = GuidText(kEfiGlobalVariableGuid);
  EXPECT_EQ(lines, (std::set<std::string>{global + "-Timeout", global + "-BootOrder", GuidText(kVendor) + "-VendorState"})) << listed;

  std::string order = host::testing::Shell(env + "efivar -p -n " + global + "-BootOrder");
  EXPECT_NE(order.find("Name: \"BootOrder\""), std::string::npos) << order;
  EXPECT_NE(order.find("Non-Volatile"), std::string::npos) << order;
  EXPECT_NE(order.find("Runtime Service Access"), std::string::npos) << order;
  EXPECT_NE(order.find("01 00 00 00 02 00"), std::string::npos) << "the appended bytes follow the first ones\n" << order;

  std::string vendor = host::testing::Shell(env + "efivar -p -n " + GuidText(kVendor) + "-VendorState");
  EXPECT_EQ(vendor.find("Non-Volatile"), std::string::npos) << "a volatile variable\n" << vendor;
  EXPECT_NE(vendor.find("Boot Service Access"), std::string::npos) << vendor;
  EXPECT_NE(vendor.find("61 62 63"), std::string::npos) << vendor;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace host
