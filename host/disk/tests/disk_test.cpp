// GPT images and simulated disks. Our tables are checked by sfdisk, and tables sfdisk wrote are
// read by our reader; a damaged table is refused; partition handles carry the paths and media a
// partition driver would publish, and their block devices stay inside their partitions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/core/crc32.h"
#include "host/disk/block_device.h"
#include "host/disk/device_paths.h"
#include "host/disk/gpt.h"
#include "host/disk/mbr.h"
#include "host/platform.h"
#include "uefi/protocol/loaded_image.h"
#include "host/testing/tool_runner.h"

namespace host {
namespace {

constexpr EFI_GUID kDisk = {0x5C1E8B2A, 0x7F34, 0x4D19, {0x9A, 0x0E, 0x61, 0xB3, 0xC8, 0x2D, 0x4F, 0x71}};
constexpr EFI_GUID kEsp = {0x1D4A7E03, 0x2B6C, 0x4F58, {0x8E, 0x91, 0x3A, 0x5C, 0x7D, 0x0F, 0xB2, 0x47}};
constexpr EFI_GUID kRoot = {0x8A0F3C55, 0x1E27, 0x4B9D, {0xA4, 0x6B, 0x0D, 0x92, 0x33, 0xE1, 0x7C, 0x58}};

std::string Sfdisk() {
  for (const char *path : {"/usr/sbin/sfdisk", "/sbin/sfdisk", "/usr/bin/sfdisk"})
    if (std::filesystem::exists(path)) return path;
  return {};
}

GptLayout TwoPartitions() {
  GptLayout layout;
  layout.blockCount = 16384;
  layout.diskGuid = kDisk;
  layout.partitions.push_back({kEfiSystemPartitionGuid, kEsp, 2048, 6143, 0, u"EFI system partition", 0});
  layout.partitions.push_back({kLinuxFilesystemGuid, kRoot, 6144, GptLastUsableLba(16384, 512), 0, u"root", 0});
  return layout;
}

class DiskFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Sfdisk().empty()) GTEST_SKIP() << "sfdisk is not installed (scripts/setup.sh installs fdisk)";
    file = std::filesystem::temp_directory_path() / ("gpt_" + std::to_string(::getpid()) + ".img");
  }
  void TearDown() override { std::filesystem::remove(file); }
  std::filesystem::path file;
};

TEST_F(DiskFileTest, SfdiskReadsOurTable) {
  const std::vector<UINT8> disk = BuildGptDisk(TwoPartitions());
  ASSERT_FALSE(disk.empty());
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(disk.data()), static_cast<std::streamsize>(disk.size()));
  const std::string json = host::testing::Shell(Sfdisk() + " --json " + file.string() + " 2>&1");
  for (const char *expected : {"\"label\": \"gpt\"", "\"id\": \"5C1E8B2A-7F34-4D19-9A0E-61B3C82D4F71\"", "\"start\": 2048,", "\"size\": 4096,",
                               "\"type\": \"C12A7328-F81F-11D2-BA4B-00A0C93EC93B\"", "\"uuid\": \"1D4A7E03-2B6C-4F58-8E91-3A5C7D0FB247\"",
                               "\"name\": \"EFI system partition\"", "\"uuid\": \"8A0F3C55-1E27-4B9D-A46B-0D9233E17C58\"", "\"name\": \"root\""})
    EXPECT_NE(json.find(expected), std::string::npos) << expected << " not in:\n" << json;
  // The backup header and array must agree with the primary ones.
  const std::string verify = host::testing::Shell(Sfdisk() + " --verify " + file.string() + " 2>&1");
  EXPECT_NE(verify.find("No errors detected"), std::string::npos) << verify;
}

TEST_F(DiskFileTest, WeReadSfdisksTable) {
  std::filesystem::resize_file((std::ofstream(file), file), 16384 * 512);
  const std::string script =
      "label: gpt\\nlabel-id: 5C1E8B2A-7F34-4D19-9A0E-61B3C82D4F71\\n"
      "start=2048, size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=1D4A7E03-2B6C-4F58-8E91-3A5C7D0FB247, name=ESP\\n"
      "start=8192, size=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=8A0F3C55-1E27-4B9D-A46B-0D9233E17C58\\n";
  host::testing::Shell("printf '" + script + "' | " + Sfdisk() + " -q --no-reread --no-tell-kernel " + file.string() + " 2>&1");
  std::vector<UINT8> disk(std::filesystem::file_size(file));
  std::ifstream(file, std::ios::binary).read(reinterpret_cast<char *>(disk.data()), static_cast<std::streamsize>(disk.size()));
  EFI_GUID guid{};
  std::vector<GptPartition> parts;
  ASSERT_EQ(ReadGpt(disk, 512, &guid, &parts), EFI_SUCCESS);
  EXPECT_EQ(guid, kDisk);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].type, kEfiSystemPartitionGuid);
  EXPECT_EQ(parts[0].unique, kEsp);
  EXPECT_EQ(parts[0].firstLba, 2048u);
  EXPECT_EQ(parts[0].lastLba, 6143u);
  EXPECT_EQ(parts[0].name, u"ESP");
  EXPECT_EQ(parts[0].number, 1u);
  EXPECT_EQ(parts[1].unique, kRoot);
  EXPECT_EQ(parts[1].firstLba, 8192u);
  EXPECT_EQ(parts[1].number, 2u);
}

MbrLayout Stick() {
  MbrLayout layout;
  layout.blockCount = 8192;
  layout.diskSignature = 0x2A5C6B7D;
  layout.partitions.push_back({kMbrTypeFat32Lba, 2048, 4096, true, 0});
  layout.partitions.push_back({kMbrTypeLinux, 6144, 2048, false, 0});
  return layout;
}

TEST_F(DiskFileTest, SfdiskReadsOurMbr) {
  const std::vector<UINT8> disk = BuildMbrDisk(Stick());
  ASSERT_FALSE(disk.empty());
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(disk.data()), static_cast<std::streamsize>(disk.size()));
  const std::string dump = host::testing::Shell(Sfdisk() + " -d " + file.string() + " 2>&1");
  for (const char *expected : {"label: dos", "label-id: 0x2a5c6b7d", "start=        2048, size=        4096, type=c, bootable",
                               "start=        6144, size=        2048, type=83"})
    EXPECT_NE(dump.find(expected), std::string::npos) << expected << " not in:\n" << dump;
}

TEST_F(DiskFileTest, WeReadSfdisksMbr) {
  std::filesystem::resize_file((std::ofstream(file), file), 8192 * 512);
  const std::string script = "label: dos\nlabel-id: 0x12345678\nstart=2048, size=1024, type=ef\nstart=4096, size=2048, type=83, bootable\n";
  host::testing::Shell("printf '" + script + "' | " + Sfdisk() + " -q --no-reread --no-tell-kernel " + file.string() + " 2>&1");
  std::vector<UINT8> disk(std::filesystem::file_size(file));
  std::ifstream(file, std::ios::binary).read(reinterpret_cast<char *>(disk.data()), static_cast<std::streamsize>(disk.size()));
  UINT32 signature = 0;
  std::vector<MbrPartition> parts;
  ASSERT_EQ(ReadMbr(disk, 512, &signature, &parts), EFI_SUCCESS);
  EXPECT_EQ(signature, 0x12345678u);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].type, kMbrTypeEfiSystem);
  EXPECT_EQ(parts[0].firstLba, 2048u);
  EXPECT_EQ(parts[0].blockCount, 1024u);
  EXPECT_EQ(parts[0].number, 1u);
  EXPECT_TRUE(parts[1].bootable);
  EXPECT_EQ(parts[1].number, 2u);
}

TEST(MbrReader, RefusesTablesThatDoNotFitTheDisk) {
  struct Case {
    const char *name;
    void (*damage)(std::vector<UINT8> &disk);
    EFI_STATUS status;
    size_t partitions;
  };
  const Case cases[] = {
      {"as built", [](std::vector<UINT8> &) {}, EFI_SUCCESS, 2},
      {"no 55 AA", [](std::vector<UINT8> &d) { d[511] = 0; }, EFI_NOT_FOUND, 0},
      {"a protective MBR is the GPT's", [](std::vector<UINT8> &d) { d[446 + 4] = kMbrTypeGptProtective; }, EFI_NOT_FOUND, 0},
      {"an entry running past the disk", [](std::vector<UINT8> &d) { d[446 + 16 + 12 + 1] = 0x40; }, EFI_VOLUME_CORRUPTED, 0},
      {"an entry starting at the table", [](std::vector<UINT8> &d) { std::memset(d.data() + 446 + 8, 0, 4); }, EFI_VOLUME_CORRUPTED, 0},
      {"an extended partition is left out", [](std::vector<UINT8> &d) { d[446 + 16 + 4] = 0x0F; }, EFI_SUCCESS, 1},
      {"an empty slot is left out", [](std::vector<UINT8> &d) { d[446 + 4] = 0; }, EFI_SUCCESS, 1},
  };
  for (const auto &c : cases) {
    std::vector<UINT8> disk = BuildMbrDisk(Stick());
    c.damage(disk);
    std::vector<MbrPartition> parts;
    EXPECT_EQ(ReadMbr(disk, 512, nullptr, &parts), c.status) << c.name;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(parts.size(), c.partitions) << c.name;
    }
  }
  MbrLayout tooMany = Stick();
  tooMany.partitions.resize(5, {kMbrTypeLinux, 100, 1, false, 0});
  EXPECT_TRUE(BuildMbrDisk(tooMany).empty());
  MbrLayout outside = Stick();
  outside.partitions[1].blockCount = 4096;
  EXPECT_TRUE(BuildMbrDisk(outside).empty());
}

// The primary header at LBA 1, with its CRC made right again after a change.
void Rehash(std::vector<UINT8> &disk) {
  std::memset(disk.data() + 512 + 16, 0, 4);
  const UINT32 crc = Crc32({disk.data() + 512, 92});
  std::memcpy(disk.data() + 512 + 16, &crc, 4);
}

struct DamageCase {
  const char *name;
  void (*damage)(std::vector<UINT8> &disk);
  EFI_STATUS status;
};

TEST(GptReader, RefusesDamagedTables) {
  const DamageCase cases[] = {
      {"no signature", [](std::vector<UINT8> &d) { d[512] = 'X'; }, EFI_NOT_FOUND},
      {"header CRC", [](std::vector<UINT8> &d) { d[512 + 40] ^= 1; }, EFI_VOLUME_CORRUPTED},
      {"entry array CRC", [](std::vector<UINT8> &d) { d[1024 + 40] ^= 1; }, EFI_VOLUME_CORRUPTED},
      {"header larger than a block",
       [](std::vector<UINT8> &d) {
         d[512 + 12] = 0x04;
         d[512 + 13] = 0x02;
         Rehash(d);
       },
       EFI_VOLUME_CORRUPTED},
      {"huge entry count",
       [](std::vector<UINT8> &d) {
         std::memset(d.data() + 512 + 80, 0xFF, 4);
         Rehash(d);
       },
       EFI_VOLUME_CORRUPTED},
      {"entry array past the disk",
       [](std::vector<UINT8> &d) {
         const UINT64 lba = 16383;
         std::memcpy(d.data() + 512 + 72, &lba, 8);
         Rehash(d);
       },
       EFI_VOLUME_CORRUPTED},
      {"entry size below 128",
       [](std::vector<UINT8> &d) {
         d[512 + 84] = 64;
         Rehash(d);
       },
       EFI_VOLUME_CORRUPTED},
  };
  for (const auto &c : cases) {
    std::vector<UINT8> disk = BuildGptDisk(TwoPartitions());
    c.damage(disk);
    std::vector<GptPartition> parts;
    EXPECT_EQ(ReadGpt(disk, 512, nullptr, &parts), c.status) << c.name;
  }
  EXPECT_TRUE(BuildGptDisk({512, 100, kDisk, 128, {{kEsp, kEsp, 1, 50, 0, u"", 0}}}).empty()) << "a partition over the table was laid out";
}

TEST(GptReader, SkipsEntriesOutsideTheUsableRange) {
  GptLayout layout = TwoPartitions();
  std::vector<UINT8> disk = BuildGptDisk(layout);
  // Entry 2 now ends past the last usable block; the array CRC and the header are made right.
  const UINT64 end = 16383;
  std::memcpy(disk.data() + 1024 + 128 + 40, &end, 8);
  const UINT32 arrayCrc = Crc32({disk.data() + 1024, 128 * 128});
  std::memcpy(disk.data() + 512 + 88, &arrayCrc, 4);
  Rehash(disk);
  std::vector<GptPartition> parts;
  ASSERT_EQ(ReadGpt(disk, 512, nullptr, &parts), EFI_SUCCESS);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].unique, kEsp);
}

class SimulatedDiskTest : public ::testing::Test {
 protected:
  HostPlatform platform;
  std::vector<UINT8> diskPath = DevicePathBuilder().PciRoot(0).Pci(0x17, 0).Nvme(1).Build();
};

TEST_F(SimulatedDiskTest, PartitionHandlesCarryTheirPathAndMedia) {
  SimulatedDisk disk(BuildGptDisk(TwoPartitions()), {diskPath, 512, false, false, 1, {}});
  ASSERT_EQ(disk.Install(platform.Protocols()), EFI_SUCCESS);
  ASSERT_EQ(disk.PublishPartitions(platform.Protocols()), EFI_SUCCESS);
  ASSERT_EQ(disk.PartitionCount(), 2u);
  const std::vector<UINT8> expected = DevicePathBuilder().Append(diskPath).HardDrive(1, 2048, 4096, kEsp).Build();
  EXPECT_EQ(disk.PartitionPath(0), expected);
  auto *path = static_cast<const UINT8 *>(platform.Protocols().Interface(disk.PartitionHandle(0), kEfiDevicePathProtocolGuid));
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::memcmp(path, expected.data(), expected.size()), 0);

  auto *whole = static_cast<EFI_BLOCK_IO_PROTOCOL *>(platform.Protocols().Interface(disk.Handle(), kEfiBlockIoProtocolGuid));
  auto *esp = static_cast<EFI_BLOCK_IO_PROTOCOL *>(platform.Protocols().Interface(disk.PartitionHandle(0), kEfiBlockIoProtocolGuid));
  ASSERT_NE(whole, nullptr);
  ASSERT_NE(esp, nullptr);
  EXPECT_FALSE(whole->Media->LogicalPartition);
  EXPECT_TRUE(esp->Media->LogicalPartition);
  EXPECT_EQ(whole->Media->LastBlock, 16383u);
  EXPECT_EQ(esp->Media->LastBlock, 4095u);

  // The partition's block 0 is the disk's block 2048.
  disk.Bytes()[2048 * 512 + 7] = 0x5A;
  std::vector<UINT8> block(512);
  ASSERT_EQ(esp->ReadBlocks(esp, 1, 0, block.size(), block.data()), EFI_SUCCESS);
  EXPECT_EQ(block[7], 0x5A);
}

struct AccessCase {
  const char *name;
  UINT32 mediaId;
  EFI_LBA lba;
  UINTN size;
  EFI_STATUS status;
};

TEST_F(SimulatedDiskTest, BlockAccessStaysInsideThePartition) {
  SimulatedDisk disk(BuildGptDisk(TwoPartitions()), {diskPath, 512, false, false, 1, {}});
  ASSERT_EQ(disk.Install(platform.Protocols()), EFI_SUCCESS);
  ASSERT_EQ(disk.PublishPartitions(platform.Protocols()), EFI_SUCCESS);
  auto *esp = static_cast<EFI_BLOCK_IO_PROTOCOL *>(platform.Protocols().Interface(disk.PartitionHandle(0), kEfiBlockIoProtocolGuid));
  auto *diskIo = static_cast<EFI_DISK_IO_PROTOCOL *>(platform.Protocols().Interface(disk.PartitionHandle(0), kEfiDiskIoProtocolGuid));
  std::vector<UINT8> buffer(4096);
  const AccessCase cases[] = {
      {"last block", 1, 4095, 512, EFI_SUCCESS},
      {"one block past the end", 1, 4095, 1024, EFI_INVALID_PARAMETER},
      {"start past the end", 1, 4096, 512, EFI_INVALID_PARAMETER},
      {"lba that overflows", 1, ~0ull >> 8, 512, EFI_INVALID_PARAMETER},
      {"partial block", 1, 0, 100, EFI_BAD_BUFFER_SIZE},
      {"old media", 2, 0, 512, EFI_MEDIA_CHANGED},
  };
  for (const auto &c : cases) EXPECT_EQ(esp->ReadBlocks(esp, c.mediaId, c.lba, c.size, buffer.data()), c.status) << c.name;
  EXPECT_EQ(diskIo->ReadDisk(diskIo, 1, 4096 * 512 - 8, 8, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(diskIo->ReadDisk(diskIo, 1, 4096 * 512 - 8, 9, buffer.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(diskIo->ReadDisk(diskIo, 1, ~0ull - 2, 8, buffer.data()), EFI_INVALID_PARAMETER);
}

TEST_F(SimulatedDiskTest, AnMbrDisksPartitionsAreNamedByTheDiskSignature) {
  SimulatedDisk disk(BuildMbrDisk(Stick()), {diskPath, 512, true, false, 1, {}});
  ASSERT_EQ(disk.Install(platform.Protocols()), EFI_SUCCESS);
  ASSERT_EQ(disk.PublishPartitions(platform.Protocols()), EFI_SUCCESS);
  EXPECT_TRUE(disk.IsMbr());
  ASSERT_EQ(disk.PartitionCount(), 2u);
  EXPECT_EQ(disk.PartitionPath(1), DevicePathBuilder().Append(diskPath).HardDriveMbr(2, 6144, 2048, 0x2A5C6B7D).Build());
  auto *second = static_cast<EFI_BLOCK_IO_PROTOCOL *>(platform.Protocols().Interface(disk.PartitionHandle(1), kEfiBlockIoProtocolGuid));
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->Media->LogicalPartition);
  EXPECT_TRUE(second->Media->RemovableMedia);
  EXPECT_EQ(second->Media->LastBlock, 2047u);
  // A disk with neither table has no partitions.
  SimulatedDisk blank(std::vector<UINT8>(8192 * 512, 0), {DevicePathBuilder().PciRoot(0).Pci(0x17, 1).Build(), 512, false, false, 1, {}});
  ASSERT_EQ(blank.Install(platform.Protocols()), EFI_SUCCESS);
  EXPECT_EQ(blank.PublishPartitions(platform.Protocols()), EFI_NOT_FOUND);
  EXPECT_EQ(blank.PartitionCount(), 0u);
}

TEST_F(SimulatedDiskTest, ReadOnlyMediaRefusesWrites) {
  SimulatedDisk disk(BuildGptDisk(TwoPartitions()), {diskPath, 512, true, true, 1, {}});
  ASSERT_EQ(disk.Install(platform.Protocols()), EFI_SUCCESS);
  auto *whole = static_cast<EFI_BLOCK_IO_PROTOCOL *>(platform.Protocols().Interface(disk.Handle(), kEfiBlockIoProtocolGuid));
  std::vector<UINT8> block(512, 0xEE);
  EXPECT_TRUE(whole->Media->RemovableMedia);
  EXPECT_EQ(whole->WriteBlocks(whole, 1, 10, block.size(), block.data()), EFI_WRITE_PROTECTED);
  EXPECT_EQ(disk.Bytes()[10 * 512], 0);
}

}  // namespace
}  // namespace host
