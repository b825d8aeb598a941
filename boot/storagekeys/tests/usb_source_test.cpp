// The USB-key source: the key file is created on the first USB volume without one and unlocks the
// drive at later boots; the first readable file wins; long, short, huge and undecodable files; a
// write-protected key; a volume that is not on a USB device.
#include <algorithm>
#include <filesystem>

#include "boot/storagekeys/tests/keys_fixture.h"
#include "host/fs/folder_fs.h"
#include "host/disk/device_paths.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/loaded_image.h"

namespace storagekeys::testing {
namespace {

class UsbSourceTest : public KeysTest {
 protected:
  // Decodes the key file with the firmware's own decoder and copies the text out before freeing
  // the pool buffer. A file that does not decode gives an empty string.
  std::string Decoded(const std::string &folder) {
    std::vector<UINT8> file = ReadHostFile(folder + "/USBAuth.bin");
    UINT8 *out = nullptr;
    UINTN size = 0;
    if (EFI_ERROR(SystemHashDecode(file.data(), file.size(), &out, &size))) return {};
    std::string text(reinterpret_cast<char *>(out), size);
    FreePool(out);
    return text;
  }
};

TEST_F(UsbSourceTest, TheFirstBootWritesTheKeyFileAndLaterBootsUnlockWithIt) {
  const std::string key = TempFolder("key");
  NewBoard({.usbKey = key});
  SetModes(0, {}, {}, {1});
  ASSERT_FALSE(RunKeySteps());
  const std::string password = Decoded(key);
  // Stops the test here if the file did not decode, since an empty password would make the
  // comparisons below meaningless.
  ASSERT_EQ(password.size(), 16u);
  // Decoded alone would miss an encoder and a decoder that share the same mistake, so the raw
  // bytes are compared too.
  EXPECT_EQ(ReadHostFile(key + "/USBAuth.bin"), ReferenceEncode(Bytes(password)));
  EXPECT_EQ(Tper().SidPin(), KeyOf(password));
  EXPECT_TRUE(board->UsbKey()->Present());

  Boot();
  // The range has to be locked again after the restart, or the unlock check below would pass
  // without any unlock.
  ASSERT_TRUE(Tper().GlobalRange().readLocked);
  ASSERT_FALSE(RunKeySteps());
  EXPECT_FALSE(Tper().GlobalRange().readLocked);
  EXPECT_EQ(Decoded(key), password);  // the file is read, not written again
}

TEST_F(UsbSourceTest, TheFirstVolumeWithAReadableFileGivesThePassword) {
  const std::string first = TempFolder("first"), second = TempFolder("second");
  // The two passwords differ, so the SID PIN tells which volume was read.
  WriteHostFile(first + "/USBAuth.bin", ReferenceEncode(Bytes("FIRST-KEY-PASSWORD")));
  WriteHostFile(second + "/USBAuth.bin", ReferenceEncode(Bytes("SECOND-KEY-PASSWORD")));
  NewBoard();
  AddSecondUsbKey(first);
  AddSecondUsbKey(second);
  SetModes(0, {}, {}, {1});
  ASSERT_FALSE(RunKeySteps());
  EXPECT_EQ(Tper().SidPin(), KeyOf("FIRST-KEY-PASSWORD"));
}

TEST_F(UsbSourceTest, KeyFilesOfEverySizeAreReadWithinTheirBounds) {
  struct Case {
    std::vector<UINT8> file;
    bool usable;
    std::string password;  // of the drive key, when usable
  };
  const std::string long120(120, 'L');
  // Far longer than any password: the drive key must still come from the first 100 characters, as
  // with the 120-character file.
  std::vector<UINT8> huge = ReferenceEncode(std::vector<UINT8>(35000, 'H'));  // 1 + 35000 k bytes
  const Case kCases[] = {
      {{}, false, ""},
      {{0x00}, false, ""},
      {{0x00, 0x01}, false, ""},  // k = 2: one carrier short of a byte
      {ReferenceEncode(Bytes(long120)), true, std::string(100, 'L')},
      {huge, true, std::string(100, 'H')},
  };
  for (const Case &c : kCases) {
    // File sizes differ between the cases (0, 1, 2 and so on), so each one gets a folder of its
    // own.
    const std::string key = TempFolder("key" + std::to_string(c.file.size()));
    WriteHostFile(key + "/USBAuth.bin", c.file);
    NewBoard();
    AddSecondUsbKey(key);
    SetModes(0, {}, {}, {1});
    ASSERT_FALSE(RunKeySteps());
    if (c.usable) {
      EXPECT_EQ(Tper().SidPin(), KeyOf(c.password)) << c.file.size();
    } else {
      // An undecodable file is never replaced: no password, the drive is not touched.
      EXPECT_FALSE(Tper().Owned()) << c.file.size();
      EXPECT_EQ(ReadHostFile(key + "/USBAuth.bin"), c.file);
    }
  }
}

TEST_F(UsbSourceTest, AWriteProtectedKeyAloneLeavesNoPasswordAndNoDriveWork) {
  const std::string key = TempFolder("key");
  NewBoard({.usbKey = key, .usbKeyReadOnly = true});
  SetModes(0, {}, {}, {1});
  ASSERT_FALSE(RunKeySteps());
  // With no stored file there must be no owned drive either: a password that was not saved could
  // not unlock it at the next boot.
  EXPECT_FALSE(std::filesystem::exists(key + "/USBAuth.bin"));
  EXPECT_FALSE(Tper().Owned());
}

TEST_F(UsbSourceTest, AFileThatCannotBeWrittenWholeIsTakenAwayAndTheNextVolumeGetsTheKey) {
  const std::string first = TempFolder("first"), second = TempFolder("second");
  NewBoard({.usbKey = first});
  AddSecondUsbKey(second);
  // A file cut short by this fault would not decode, and an undecodable file is never replaced, so
  // it must not stay on the key.
  board->UsbKey()->Files().faults.write = EFI_VOLUME_FULL;
  board->UsbKey()->Files().faults.writeBefore = 3;
  SetModes(0, {}, {}, {1});
  ASSERT_FALSE(RunKeySteps());
  // The second key was listed first (present before the controller was connected); the fault is on
  // the first key, which then has no file either way.
  EXPECT_TRUE(std::filesystem::exists(second + "/USBAuth.bin"));
  EXPECT_FALSE(std::filesystem::exists(first + "/USBAuth.bin"));
  EXPECT_EQ(Tper().SidPin(), KeyOf(Decoded(second)));
}

TEST_F(UsbSourceTest, AVolumeThatIsNotOnAUsbDeviceIsNotUsed) {
  const std::string folder = TempFolder("sata");
  // The file itself is valid, so only the device path can rule this volume out.
  WriteHostFile(folder + "/USBAuth.bin", ReferenceEncode(Bytes("NOT-ON-USB")));
  NewBoard();
  host::FolderFileSystem files(folder);
  std::vector<UINT8> path = host::DevicePathBuilder().PciRoot(0).Pci(0x08, 0x02).Pci(0, 0).Sata(4, 0xFFFF, 0).Build();
  EFI_HANDLE handle = nullptr;
  // The null handle makes this call create a new one; the file system is then installed on the
  // same handle.
  ASSERT_EQ(platform->Core().Protocols().InstallProtocolInterface(&handle, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, path.data()), EFI_SUCCESS);
  ASSERT_EQ(files.Install(platform->Core().Protocols(), handle), EFI_SUCCESS);
  SetModes(0, {}, {}, {1});
  ASSERT_FALSE(RunKeySteps());
  EXPECT_FALSE(Tper().Owned());
  // The file system object is local to the test, so its protocol is removed before the object goes
  // away.
  platform->Core().Protocols().UninstallProtocolInterface(handle, &kEfiSimpleFileSystemProtocolGuid, files.Protocol());
}

TEST_F(UsbSourceTest, DisableGivesTheDriveBackAndKeepsTheFile) {
  const std::string key = TempFolder("key");
  NewBoard({.usbKey = key});
  SetModes(0, {}, {}, {1});
  ASSERT_FALSE(RunKeySteps());
  const std::vector<UINT8> file = ReadHostFile(key + "/USBAuth.bin");
  Boot();
  SetModes(0, {}, {}, {2});
  ASSERT_FALSE(RunKeySteps());
  // The SID PIN is back at the MSID, the drive's default credential, so the drive no longer
  // depends on the key file.
  EXPECT_EQ(Tper().SidPin(), Tper().Config().msid);
  EXPECT_EQ(ReadHostFile(key + "/USBAuth.bin"), file);
  EXPECT_EQ(GetVariable(u"HvxHddUSBConfig", kHvxHddUsbConfigGuid).value()[0], 0);
}

TEST_F(UsbSourceTest, TheModeKeyIsPublishedUntilReadyToBootAndZeroedThen) {
  const std::string key = TempFolder("key");
  NewBoard({.usbKey = key});
  SetModes(0, {}, {}, {1});
  ASSERT_FALSE(RunKeySteps());
  void *interface = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&kHvxUsbModeKeyGuid, nullptr, &interface), EFI_SUCCESS);
  // The pointer is kept because the protocol can no longer be located after the event, while the
  // memory still has to be inspected.
  auto *buffer = static_cast<KestrunePasswordBuffer *>(interface);
  EXPECT_EQ(buffer->Length, 16u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer->Password), 16), Decoded(key));
  EFI_EVENT event = nullptr;
  // Signalling one event of a group notifies the whole group, so this empty event is enough to set
  // off the firmware's ReadyToBoot handler.
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void *) {}, nullptr, &kEfiEventReadyToBootGuid, &event), EFI_SUCCESS);
  gBS->SignalEvent(event);
  gBS->CloseEvent(event);
  EXPECT_NE(gBS->LocateProtocol(&kHvxUsbModeKeyGuid, nullptr, &interface), EFI_SUCCESS);
  const UINT8 *bytes = reinterpret_cast<const UINT8 *>(buffer);
  // The whole structure is checked, so Length must be cleared along with the password.
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(KestrunePasswordBuffer), [](UINT8 b) { return b == 0; }));
}

}  // namespace
}  // namespace storagekeys::testing
