// The file-map file system as a UEFI file protocol user sees it, and the core's loader that finds an
// image through a device path's file nodes.
#include <gtest/gtest.h>

#include <cstring>

#include "host/pe/pe_writer.h"
#include "host/disk/device_paths.h"
#include "host/fs/file_loader.h"
#include "host/fs/file_map_fs.h"
#include "host/platform.h"
#include "uefi/protocol/loaded_image.h"

namespace host {
namespace {

// Each test starts with an open root over two files and must close the other handles it opens,
// because TearDown counts what is left.
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The length of 1000 is what the chunk, seek and size checks below count on.
    fs.AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", std::vector<UINT8>(1000, 0xAB));
    fs.AddFile(u"\\EFI\\tool\\notes.txt", {'h', 'e', 'l', 'l', 'o'});
    ASSERT_EQ(fs.Protocol()->OpenVolume(fs.Protocol(), &root), EFI_SUCCESS);
  }
  void TearDown() override {
    // root is still null if OpenVolume failed in SetUp. It has to be closed before the count, or
    // it would be counted itself.
    if (root != nullptr) root->Close(root);
    EXPECT_EQ(fs.OpenCount(), 0u) << "a file handle was left open";
  }
  // Returns null when a failure is expected, so those callers can ignore the result. It uses
  // EXPECT because ASSERT cannot be used in a function that returns a value; callers therefore
  // test the handle before using it.
  EFI_FILE_PROTOCOL *Open(EFI_FILE_PROTOCOL *from, const char16_t *name, EFI_STATUS expected = EFI_SUCCESS, UINT64 mode = EFI_FILE_MODE_READ) {
    EFI_FILE_PROTOCOL *file = nullptr;
    EXPECT_EQ(from->Open(from, &file, name, mode, 0), expected) << std::string(name, name + std::char_traits<char16_t>::length(name));
    return expected == EFI_SUCCESS ? file : nullptr;
  }
  // Asks twice, as firmware code does: first with no buffer to learn the size, then with a buffer
  // of exactly that size.
  std::vector<UINT8> Info(EFI_FILE_PROTOCOL *file) {
    UINTN size = 0;
    EXPECT_EQ(file->GetInfo(file, &kEfiFileInfoGuid, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<UINT8> info(size);
    EXPECT_EQ(file->GetInfo(file, &kEfiFileInfoGuid, &size, info.data()), EFI_SUCCESS);
    return info;
  }

  FileMapFileSystem fs;
  EFI_FILE_PROTOCOL *root = nullptr;
};

TEST_F(FileSystemTest, OpensByAbsoluteAndRelativeNamesWithoutRegardToCase) {
  // Covers exact case, other case, no leading separator, "." and ".." inside a path, a trailing
  // separator on a directory, and the root itself.
  const char16_t *found[] = {u"\\EFI\\BOOT\\BOOTX64.EFI", u"\\efi\\boot\\bootx64.efi", u"EFI\\BOOT\\BOOTX64.EFI", u"\\EFI\\.\\tool\\..\\BOOT\\BOOTX64.EFI",
                             u"\\EFI\\BOOT\\", u"\\"};
  for (const char16_t *name : found) {
    EFI_FILE_PROTOCOL *file = Open(root, name);
    if (file != nullptr) file->Close(file);
  }
  // In turn: a missing file, a step above the root, and a path that goes on below a file.
  for (const char16_t *name : {u"\\EFI\\BOOT\\BOOTIA32.EFI", u"\\..", u"\\EFI\\BOOT\\BOOTX64.EFI\\X"}) Open(root, name, EFI_NOT_FOUND);
  EFI_FILE_PROTOCOL *boot = Open(root, u"\\EFI\\BOOT");
  ASSERT_NE(boot, nullptr);
  EFI_FILE_PROTOCOL *file = Open(boot, u"BOOTX64.EFI");
  ASSERT_NE(file, nullptr);
  Open(file, u"X", EFI_INVALID_PARAMETER);  // a file is no directory to open from
  file->Close(file);
  // ".." is resolved against the directory the open starts from, so from BOOT this reaches EFI and
  // then tool.
  EFI_FILE_PROTOCOL *up = Open(boot, u"..\\tool\\notes.txt");
  ASSERT_NE(up, nullptr);
  up->Close(up);
  boot->Close(boot);
}

TEST_F(FileSystemTest, WritingIsRefused) {
  Open(root, u"\\EFI\\BOOT\\BOOTX64.EFI", EFI_WRITE_PROTECTED, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
  Open(root, u"\\new.txt", EFI_WRITE_PROTECTED, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE);
  // Writing without reading is an invalid mode in itself, so the error differs from the two
  // well-formed requests above.
  Open(root, u"\\EFI\\BOOT\\BOOTX64.EFI", EFI_INVALID_PARAMETER, EFI_FILE_MODE_WRITE);
  EFI_FILE_PROTOCOL *file = Open(root, u"\\EFI\\tool\\notes.txt");
  ASSERT_NE(file, nullptr);
  UINTN size = 1;
  // This handle was opened for reading only, and the refusal comes from the handle's mode.
  EXPECT_EQ(file->Write(file, &size, "x"), EFI_ACCESS_DENIED);
  file->Close(file);
}

// Follows the position through 1000 bytes: 600, then the remaining 400, then nothing.
TEST_F(FileSystemTest, ReadsInChunksAndKeepsItsPosition) {
  EFI_FILE_PROTOCOL *file = Open(root, u"\\EFI\\BOOT\\BOOTX64.EFI");
  ASSERT_NE(file, nullptr);
  std::vector<UINT8> buffer(600);
  UINTN size = buffer.size();
  ASSERT_EQ(file->Read(file, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(size, 600u);
  UINT64 position = 0;
  ASSERT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 600u);
  // Read replaces size with the count it delivered, so it must be set again before each call.
  size = buffer.size();
  ASSERT_EQ(file->Read(file, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(size, 400u);
  size = buffer.size();
  ASSERT_EQ(file->Read(file, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(size, 0u) << "reading at the end gives nothing";
  // Ten bytes lie between 990 and the end, so a request for 600 is cut to 10.
  ASSERT_EQ(file->SetPosition(file, 990), EFI_SUCCESS);
  size = buffer.size();
  ASSERT_EQ(file->Read(file, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(size, 10u);
  // All ones asks for the end of the file, which reads back as its length.
  ASSERT_EQ(file->SetPosition(file, ~UINT64{0}), EFI_SUCCESS);
  ASSERT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 1000u);
  // Moving past the end is allowed; only the read that follows fails.
  ASSERT_EQ(file->SetPosition(file, 2000), EFI_SUCCESS);
  size = buffer.size();
  EXPECT_EQ(file->Read(file, &size, buffer.data()), EFI_DEVICE_ERROR) << "a read past the end of the file";

  const std::vector<UINT8> info = Info(file);
  EFI_FILE_INFO head;
  std::memcpy(&head, info.data(), sizeof(head));
  EXPECT_EQ(head.Size, info.size());
  EXPECT_EQ(head.FileSize, 1000u);
  EXPECT_EQ(head.Attribute & EFI_FILE_DIRECTORY, 0u);
  // The terminated name starts directly behind the fixed part of the record.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(info.data() + sizeof(head))), u"BOOTX64.EFI");
  file->Close(file);
}

TEST_F(FileSystemTest, DirectoriesListTheirEntries) {
  EFI_FILE_PROTOCOL *efi = Open(root, u"\\EFI");
  ASSERT_NE(efi, nullptr);
  UINT64 position = 0;
  // A directory has no byte position to report.
  EXPECT_EQ(efi->GetPosition(efi, &position), EFI_UNSUPPORTED);
  std::vector<std::u16string> names;
  // The second pass shows that the rewind at the end of the first gives the full listing again.
  for (int pass = 0; pass < 2; ++pass) {
    names.clear();
    for (;;) {
      std::vector<UINT8> buffer(200);
      // Ten bytes are too few for a record, so the first Read reports the needed size without
      // using up the entry, and the second Read fetches that same entry.
      UINTN size = 10;
      const EFI_STATUS first = efi->Read(efi, &size, buffer.data());
      if (first == EFI_SUCCESS && size == 0) break;  // the end of the listing
      ASSERT_EQ(first, EFI_BUFFER_TOO_SMALL);
      // Guards the next Read, which is told it may fill size bytes of this buffer.
      ASSERT_LE(size, buffer.size());
      ASSERT_EQ(efi->Read(efi, &size, buffer.data()), EFI_SUCCESS);
      EFI_FILE_INFO head;
      std::memcpy(&head, buffer.data(), sizeof(head));
      EXPECT_NE(head.Attribute & EFI_FILE_DIRECTORY, 0u);
      names.emplace_back(reinterpret_cast<const char16_t *>(buffer.data() + sizeof(head)));
    }
    // Names come back spelled as they were added, although lookup ignores case.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"BOOT", u"tool"}));
    ASSERT_EQ(efi->SetPosition(efi, 0), EFI_SUCCESS);  // the listing starts again
  }
  EXPECT_EQ(efi->SetPosition(efi, 1), EFI_UNSUPPORTED);
  efi->Close(efi);
}

class FileLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pe.Install();
    InstallFileSystemLoader(platform.Core(), pe);
    // The name ties this function to the image built for probe.efi below; runs counts how often it
    // was started.
    pe.Register("Probe", [this](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
      ++runs;
      return EFI_SUCCESS;
    });
    fs.AddFile(u"\\EFI\\probe.efi", pe::BuildHostProgramPe("Probe"));
    fs.AddFile(u"\\EFI\\junk.efi", {'n', 'o', 't', ' ', 'P', 'E'});
    // volume is null here and receives a new handle. The file system goes on that same handle
    // next, so the order of the two installs matters.
    ASSERT_EQ(platform.Protocols().InstallProtocolInterface(&volume, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, volumePath.data()), EFI_SUCCESS);
    ASSERT_EQ(fs.Install(platform.Protocols(), volume), EFI_SUCCESS);
  }
  // There is no source buffer, so the image can only come from what the path leads to.
  EFI_STATUS Load(const std::vector<UINT8> &path, EFI_HANDLE *handle) {
    return platform.BootServices()->LoadImage(TRUE, parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(path.data())), nullptr, 0,
                                              handle);
  }

  // platform is declared first because pe and parent are initialised from it, and members are
  // destroyed in reverse order.
  HostPlatform platform;
  pe::PeLoader pe{platform.Images()};
  FileMapFileSystem fs;
  // The installed device path interface points into this vector, so it must not change after
  // SetUp. The cases also use it as their prefix.
  std::vector<UINT8> volumePath = DevicePathBuilder().PciRoot(0).Pci(1, 0).Usb(2).Build();
  EFI_HANDLE volume = nullptr;
  EFI_HANDLE parent = platform.CreateTestImage("Parent");
  int runs = 0;
};

struct LoadCase {
  const char *name;
  std::vector<UINT8> path;
  EFI_STATUS status;
};

TEST_F(FileLoaderTest, LoadsWhatTheFileNodesName) {
  // The node holds three characters, "\EF", and ends without a zero, so a reader that trusted the
  // string would run past the node.
  const std::vector<UINT8> unterminated =
      DevicePathBuilder().Append(volumePath).Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'\\', 0, 'E', 0, 'F', 0}).Build();
  const LoadCase cases[] = {
      {"one file node", DevicePathBuilder().Append(volumePath).File(u"\\EFI\\probe.efi").Build(), EFI_SUCCESS},
      {"a directory node and a file node", DevicePathBuilder().Append(volumePath).File(u"\\EFI").File(u"probe.efi").Build(), EFI_SUCCESS},
      {"no file node", volumePath, EFI_NOT_FOUND},
      {"a missing file", DevicePathBuilder().Append(volumePath).File(u"\\EFI\\gone.efi").Build(), EFI_NOT_FOUND},
      {"a directory", DevicePathBuilder().Append(volumePath).File(u"\\EFI").Build(), EFI_NOT_FOUND},
      {"a name not terminated inside its node", unterminated, EFI_NOT_FOUND},
      {"a node other than a file after the volume", DevicePathBuilder().Append(volumePath).Usb(1).File(u"\\EFI\\probe.efi").Build(), EFI_NOT_FOUND},
      {"a file that is no image", DevicePathBuilder().Append(volumePath).File(u"\\EFI\\junk.efi").Build(), EFI_LOAD_ERROR},
      {"a path to no file system", DevicePathBuilder().PciRoot(1).File(u"\\EFI\\probe.efi").Build(), EFI_NOT_FOUND},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(Load(c.path, &handle), c.status);
    // Checked for failing loads too: the loader must close what it opened on each of these paths.
    EXPECT_EQ(fs.OpenCount(), 0u);
    if (c.status != EFI_SUCCESS) continue;
    auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(platform.Protocols().Interface(handle, kEfiLoadedImageProtocolGuid));
    ASSERT_NE(loaded, nullptr);
    // The image must be tied to the handle that carries the file system, not just be loaded.
    EXPECT_EQ(loaded->DeviceHandle, volume);
    EXPECT_EQ(platform.BootServices()->StartImage(handle, nullptr, nullptr), EFI_SUCCESS);
  }
  // Two cases load, by one file node and by two, and each is started once.
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace host
