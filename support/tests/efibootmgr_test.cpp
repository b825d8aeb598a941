// Device paths built by our appends, read back by an independent parser: a boot option whose file
// path list comes from DevicePathAppendNode / DevicePathAppendInstance and whose list length is
// our DevicePathSize is laid out in an efivarfs directory, and efibootmgr must print the path we
// meant and find the optional data right after the whole list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/memory_lib.h"
#include "support/support.h"
#include "support/tests/fixture.h"
#include "uefi/variable.h"
#include "host/testing/tool_runner.h"

namespace support {
namespace {

// Appends the value's bytes as they lie in memory, which gives the little-endian layout of UEFI
// data on a little-endian host. Callers name T where the width matters: Put<UINT32>(body, 1) adds
// four bytes, 01 00 00 00. T must be trivially copyable and without padding.
template <typename T>
void Put(std::vector<UINT8> &out, const T &value) {
  const auto *p = reinterpret_cast<const UINT8 *>(&value);
  out.insert(out.end(), p, p + sizeof(value));
}

// The length covers the 4-byte header as well as the body and is stored low byte first. The file
// node has 21 characters and a terminator, 44 bytes, so its length is 48: 0x30, 0x00. A body above
// 0xFFFB bytes would not fit the field.
std::vector<UINT8> Node(UINT8 type, UINT8 subType, const std::vector<UINT8> &body) {
  std::vector<UINT8> node = {type, subType, static_cast<UINT8>(4 + body.size()), static_cast<UINT8>((4 + body.size()) >> 8)};
  node.insert(node.end(), body.begin(), body.end());
  return node;
}

// Widens each char to 16 bits, which is right for ASCII text. The terminator is part of the
// output, as the description and the file path node both need one.
std::vector<UINT8> Ucs2(const char *text) {
  std::vector<UINT8> out;
  for (const char *c = text; *c != '\0'; ++c) Put<UINT16>(out, static_cast<UINT16>(*c));
  Put<UINT16>(out, 0);
  return out;
}

// A view, not a copy: the vector must outlive the pointer. No END follows the bytes, so the result
// suits a call that takes one node, not one that walks a path.
const EFI_DEVICE_PATH_PROTOCOL *AsNode(const std::vector<UINT8> &bytes) { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data()); }

class EfibootmgrTest : public testing::SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    // Skipping leaves SetUp before dir is set, but TearDown still runs; its check for an empty dir
    // relies on that.
    if (host::testing::Shell("command -v efibootmgr").empty()) GTEST_SKIP() << "efibootmgr is not installed (scripts/setup.sh installs it)";
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir = std::filesystem::temp_directory_path() / ("support_efivars_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    std::vector<UINT8> body;
    Put<UINT32>(body, EISA_PNP_ID(0x0A03));
    Put<UINT32>(body, 0);
    acpi = Node(ACPI_DEVICE_PATH, ACPI_DP, body);
    // The function comes before the device in a PCI node, so these bytes print as Pci(0x1f,0x0).
    pci = Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x00, 0x1F});
    body.clear();
    Put<UINT16>(body, 2);
    Put<UINT16>(body, 0xFFFF);
    Put<UINT16>(body, 0);
    sata = Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, body);
    body.clear();
    Put<UINT32>(body, 1);
    Put<UINT64>(body, 0x800);
    Put<UINT64>(body, 0x100000);
    // The first three fields are integers, stored low byte first but printed as numbers; the last
    // eight bytes print in stored order. Hence 12345678-1234-5678-9abc-def012345678.
    const EFI_GUID signature = {0x12345678, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
    Put(body, signature);
    body.push_back(MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
    body.push_back(SIGNATURE_TYPE_GUID);
    hardDrive = Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, body);
    file = Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Ucs2("\\EFI\\BOOT\\BOOTX64.EFI"));
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
    SupportTest::TearDown();
  }

  // Boot0001 = {ACTIVE, DevicePathSize(path), "Test", path, "OPT"}, BootOrder = {1}.
  std::string ShowAsBootOption(const EFI_DEVICE_PATH_PROTOCOL *path) {
    const UINTN pathSize = DevicePathSize(path);
    std::vector<UINT8> option;
    // A file in efivarfs starts with the variable's 4-byte attributes; the data follows. The load
    // option itself begins with the next field.
    Put<UINT32>(option, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    Put<UINT32>(option, LOAD_OPTION_ACTIVE);
    // The reader finds the optional data through this length. Were it too small, the tail of the
    // path would be taken for optional data; were it too large, OPT would be taken for path bytes.
    Put<UINT16>(option, static_cast<UINT16>(pathSize));
    const auto description = Ucs2("Test");
    option.insert(option.end(), description.begin(), description.end());
    const auto *bytes = reinterpret_cast<const UINT8 *>(path);
    option.insert(option.end(), bytes, bytes + pathSize);
    option.insert(option.end(), {'O', 'P', 'T'});
    Write("Boot0001", option);
    std::vector<UINT8> order;
    Put<UINT32>(order, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    Put<UINT16>(order, 1);
    Write("BootOrder", order);
    // EFIVARFS_PATH points the tool at the test directory instead of the machine's own variables.
    // Error output is merged in so that a failure shows up in the returned text.
    const std::string out = host::testing::Shell("EFIVARFS_PATH=" + dir.string() + "/ efibootmgr -v 2>&1");
    const size_t at = out.find("Boot0001* Test\t");
    if (at == std::string::npos) return "<no Boot0001 in: " + out + ">";
    // The marker "Boot0001* Test\t" is 15 characters long, so the result is the rest of that line:
    // the path text with the optional data after it.
    return out.substr(at + 15, out.find('\n', at) - at - 15);
  }

  void Write(const char *name, const std::vector<UINT8> &contents) {
    // The suffix is the EFI global variable GUID, as efivarfs names its files name-GUID. The
    // stream is a temporary, so the file is closed by the end of the statement, before the tool
    // reads it.
    std::ofstream(dir / (std::string(name) + "-8be4df61-93ca-11d2-aa0d-00e098032b8c"), std::ios::binary)
        .write(reinterpret_cast<const char *>(contents.data()), static_cast<std::streamsize>(contents.size()));
  }

  std::filesystem::path dir;
  std::vector<UINT8> acpi, pci, sata, hardDrive, file;
};

constexpr char kFullPath[] =
    "PciRoot(0x0)/Pci(0x1f,0x0)/Sata(2,65535,0)/HD(1,GPT,12345678-1234-5678-9abc-def012345678,0x800,0x100000)/"
    "File(\\EFI\\BOOT\\BOOTX64.EFI)";

TEST_F(EfibootmgrTest, PathBuiltNodeByNodeReadsBack) {
  EFI_DEVICE_PATH_PROTOCOL *path = DevicePathAppendNode(nullptr, AsNode(acpi));
  for (const auto *node : {&pci, &sata, &hardDrive, &file}) {
    // Each append returns a new block and leaves its input alone, so the shorter path is freed
    // once the longer one exists.
    EFI_DEVICE_PATH_PROTOCOL *longer = DevicePathAppendNode(path, AsNode(*node));
    FreePool(path);
    path = longer;
  }
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(ShowAsBootOption(path), std::string(kFullPath) + "OPT");
  FreePool(path);
}

TEST_F(EfibootmgrTest, SecondInstanceIsCountedInTheListLength) {
  // efibootmgr shows the first instance; the optional data only lands right after the list when
  // our size counted the second one too.
  EFI_DEVICE_PATH_PROTOCOL *first = DevicePathAppendNode(nullptr, AsNode(acpi));
  EFI_DEVICE_PATH_PROTOCOL *second = DevicePathAppendNode(first, AsNode(pci));
  EFI_DEVICE_PATH_PROTOCOL *both = DevicePathAppendInstance(first, second);
  ASSERT_NE(both, nullptr);
  // The first path is 12 + 4 bytes, the second 12 + 6 + 4; the joined one keeps both, with the
  // first END turned into an instance end, 38 in all.
  EXPECT_EQ(DevicePathSize(both), 12u + 4 + 12 + 6 + 4);
  EXPECT_EQ(ShowAsBootOption(both), "PciRoot(0x0)OPT");
  FreePool(first);
  FreePool(second);
  FreePool(both);
}

}  // namespace
}  // namespace support
