// HddSmartDxe: the records the bus drivers' calls give each disk, the members against the drive
// model and against a scripted device, the status check with its warning (now, or deferred until
// all drivers are connected), the F1 wait, and the drive model's SMART sectors against a table in
// smartctl -A form, the ACS-3 layout and its checksum.
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "storage/hdd_smart/hdd_smart.h"
#include "storage/tests/page_fixture.h"
#include "support/support.h"
#include "uefi/board_variables.h"
#include "uefi/protocol/bds.h"
#include "uefi/storage_forms.h"

namespace storage::testing {
namespace {

// The helpers build on Boot from the shared fixture. Each test starts HddSmartEntry itself or
// through BootWithSmart, since the warnings it checks depend on the options, Setup bytes and
// console as they stand when the entry runs.
class HddSmartTest : public PageBoardTest {
 protected:
  // The flag has to be set before a board is created, because Boot creates one from the options
  // only when none exists. HddSmartEntry comes after Boot, which creates the image it takes and
  // resets the driver's state.
  void BootWithSmart() {
    options.smartBusDrivers = true;
    if (!board) board = std::make_unique<host::BootBoard>(options);
    Boot();
    ASSERT_EQ(HddSmartEntry(image, platform->SystemTable()), EFI_SUCCESS);
  }
  // Gives null when the handle carries no SMART record, which the tests use to see that an
  // uninstall took effect. The cast is unchecked and rests on the GUID alone.
  QelHddSmart *SmartOf(EFI_HANDLE handle) { return static_cast<QelHddSmart *>(support::HandleInterface(handle, kQelHddSmartGuid)); }
  // Each printed text gets a closing '|', so an expected string shows where one print ends and the
  // next begins. Characters are narrowed to one byte, which suits ASCII texts only.
  std::string Shown() {
    std::string out;
    for (const std::u16string &text : board->PostManager()->Printed()) out += std::string(text.begin(), text.end()) + "|";
    return out;
  }
  // The arrival of the protocol is the signal, so a null interface is enough. It is taken away
  // again, and each call starts from a null handle, so a test can signal more than once.
  void SignalAllDriversConnected() {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kQelBdsAllDriversConnectedGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
    gBS->UninstallProtocolInterface(handle, &kQelBdsAllDriversConnectedGuid, nullptr);
  }
};

TEST_F(HddSmartTest, TheBusDriversGiveEachHardDiskASmartRecord) {
  BootWithSmart();
  QelHddSmart *smart = SmartOf(board->Sata()->Disk(0).Handle());
  ASSERT_NE(smart, nullptr) << Joined(board->SmartDrivers()->Log());
  EXPECT_EQ(smart->Revision, 1);
  EXPECT_EQ(smart->Signature, kQelHddSmartSignature);
  EXPECT_EQ(smart->BusType, kQelSmartBusAta);
  EXPECT_EQ(smart->ShortSelfTestMinutes, 2);
  EXPECT_EQ(smart->ExtendedSelfTestMinutes, 308) << "byte 373 is 0xFF: bytes 375-376 give it";
  EXPECT_EQ(board->SmartDrivers()->AtaDevices()[0]->Smart, smart);
  // A second install finds it there; the uninstall takes it away.
  QelHddSmartInit *init = &SmartState().init;
  EXPECT_EQ(init->InstallSmartProtocol(board->SmartDrivers()->AtaDevices()[0], kQelSmartBusAta), EFI_ALREADY_STARTED);
  EXPECT_EQ(init->UninstallSmartProtocol(board->SmartDrivers()->AtaDevices()[0], kQelSmartBusAta), EFI_SUCCESS);
  EXPECT_EQ(SmartOf(board->Sata()->Disk(0).Handle()), nullptr);
  // Uninstalling when the record is already gone still succeeds, unlike the second install above.
  EXPECT_EQ(init->UninstallSmartProtocol(board->SmartDrivers()->AtaDevices()[0], kQelSmartBusAta), EFI_SUCCESS);
  // InitAndCheckSmart turned autosave on (the drive was enabled already: no ENABLE sent).
  const auto &commands = board->Drive(0).Commands();
  // 0xB0 is the ATA command code that all SMART subcommands share, so this shows that a SMART
  // command went out but not which one.
  EXPECT_NE(std::find(commands.begin(), commands.end(), 0xB0), commands.end());
}

TEST_F(HddSmartTest, ASelfTestMovesOnTheClockAndCanBeAborted) {
  BootWithSmart();
  QelHddSmart *smart = SmartOf(board->Sata()->Disk(0).Handle());
  ASSERT_NE(smart, nullptr);
  UINT16 minutes = 0;
  // TRUE asks for the extended test, so the minutes returned are the 308 of the record and not the
  // 2 of the short test.
  ASSERT_EQ(smart->RunSelfTest(smart, TRUE, &minutes), EFI_SUCCESS);
  EXPECT_EQ(minutes, 308);
  UINT8 percent = 0;
  ASSERT_EQ(smart->GetSelfTestProgress(smart, &percent), EFI_SUCCESS);
  EXPECT_EQ(percent, 10) << "nine tenths left just after the start";
  // The clock counts nanoseconds: 308 minutes times 60 times 10^9, of which seven tenths pass.
  // Three tenths are then left, which reads as 70 percent. The ull suffix keeps the product out of
  // 32-bit arithmetic.
  platform->Clock().Advance(308ull * 60 * 1000000000 * 7 / 10);
  ASSERT_EQ(smart->GetSelfTestProgress(smart, &percent), EFI_SUCCESS);
  EXPECT_EQ(percent, 70);
  ASSERT_EQ(smart->AbortSelfTest(smart), EFI_SUCCESS);
  EXPECT_EQ(smart->GetSelfTestProgress(smart, &percent), EFI_DEVICE_ERROR) << "status 0x10: aborted";
  // 255 stands for no valid percentage and comes together with the error status.
  EXPECT_EQ(percent, 255);
  // The minutes pointer is required here. The NVMe test makes the same call and gets
  // EFI_UNSUPPORTED instead.
  EXPECT_EQ(smart->RunSelfTest(smart, FALSE, nullptr), EFI_INVALID_PARAMETER);
}

// A device whose READ DATA and commands the test writes: the progress byte, and what is sent.
struct ScriptedDevice {
  // This must stay the first member: the callbacks receive a pointer to the record and cast it
  // back to the whole ScriptedDevice.
  QelSmartAtaDevice record{};
  UINT8 data[512] = {};
  // Both callbacks append here, so the list holds the subcommands of data and non-data commands in
  // the order they were sent.
  std::vector<UINT8> features;
  static EFI_STATUS EFIAPI NonData(QelSmartAtaDevice *d, const QelAtaCommand *c) {
    reinterpret_cast<ScriptedDevice *>(d)->features.push_back(c->Features);
    return EFI_SUCCESS;
  }
  // Answers every read with the same sector, whatever the subcommand. At most 512 bytes are
  // copied, so a longer request leaves the rest of the caller's buffer as it was.
  static EFI_STATUS EFIAPI In(QelSmartAtaDevice *d, const QelAtaCommand *c, void *buffer, UINT32 length) {
    auto *self = reinterpret_cast<ScriptedDevice *>(d);
    self->features.push_back(c->Features);
    std::memcpy(buffer, self->data, std::min<UINT32>(length, 512));
    return EFI_SUCCESS;
  }
};

TEST_F(HddSmartTest, ProgressAndRefusedSubcommandsOnAScriptedDevice) {
  Boot();
  ASSERT_EQ(HddSmartEntry(image, platform->SystemTable()), EFI_SUCCESS);
  auto device = std::make_unique<ScriptedDevice>();
  EFI_HANDLE handle = nullptr;
  // Installing on a null handle creates a new one, which is all the record needs as its disk. The
  // device path interface itself is null.
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  device->record.DiskHandle = handle;
  device->record.NonDataCommand = ScriptedDevice::NonData;
  device->record.PioDataIn = ScriptedDevice::In;
  // IDENTIFY is held as bytes with the low byte of a word first, so word n starts at byte 2n: word
  // 82 is byte 164, and its bit 0 is the lowest bit there.
  device->record.Identify[164] = 0x01;  // word 82 bit 0: SMART
  device->record.Identify[168] = 0x02;  // word 84 bit 1: self-test
  device->record.Identify[170] = 0x01;  // word 85 bit 0: enabled
  // 0xFF in byte 373 sends the reader to the 16-bit value in bytes 375 and 376, low byte first:
  // 0x34 + 0x01 * 256 = 52 + 256 = 308. The sector is filled before the install because the record
  // holds the minutes as a field.
  device->data[373] = 0xFF;
  device->data[375] = 0x34;
  device->data[376] = 0x01;
  ASSERT_EQ(InstallSmartProtocol(&device->record, kQelSmartBusAta), EFI_SUCCESS);
  QelHddSmart *smart = device->record.Smart;
  EXPECT_EQ(smart->ExtendedSelfTestMinutes, 308);
  // The high four bits are the test's state and the low four the tenths left. 0xF3 is running with
  // three tenths left, so 70. 0x00 is finished and 0xF0 has nothing left, so both give 100. States
  // 2 and 1 give 255 whatever the low bits say, as 0x21 shows.
  const std::pair<UINT8, int> progress[] = {{0xF3, 70}, {0x00, 100}, {0xF0, 100}, {0x21, 255}, {0x10, 255}};
  for (const auto &[status, expected] : progress) {
    // The record is installed once and only the sector changes, so this also shows that progress
    // is read from the device on each call.
    device->data[363] = status;
    UINT8 percent = 0;
    const EFI_STATUS result = smart->GetSelfTestProgress(smart, &percent);
    EXPECT_EQ(percent, expected) << std::hex << +status;
    // The unary plus promotes the byte to int, so a failure prints a number and not a character.
    EXPECT_EQ(result, expected == 255 ? EFI_DEVICE_ERROR : EFI_SUCCESS) << std::hex << +status;
  }
  // ENABLE OPERATIONS on an enabled disk is refused with nothing sent; once DISABLE went out,
  // only ENABLE is taken, and the record follows the commands rather than the IDENTIFY copy.
  device->features.clear();
  EXPECT_EQ(smart->SendSmartSubcommand(smart, kSmartEnable, 0, 0), EFI_UNSUPPORTED);
  EXPECT_TRUE(device->features.empty());
  EXPECT_EQ(smart->SendSmartSubcommand(smart, kSmartDisable, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(smart->SendSmartSubcommand(smart, kSmartAutosave, 0xF1, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(smart->SendSmartSubcommand(smart, kSmartEnable, 0, 0), EFI_SUCCESS);
  // The list holds just the two accepted commands, which proves that the refused autosave between
  // them never reached the device.
  EXPECT_EQ(device->features, (std::vector<UINT8>{kSmartDisable, kSmartEnable}));
  device->features.clear();
  SetSetupByte(kSetupSmartSelfCheck, 1);
  // NonData reports success for every command, so the error cannot come from the transport. A
  // command that went through is not enough for a verdict on the disk.
  EXPECT_EQ(InitAndCheckSmart(&device->record, kQelSmartBusAta), EFI_DEVICE_ERROR) << "no FIS area: the check fails, nothing shown";
  EXPECT_EQ(device->features, (std::vector<UINT8>{kSmartAutosave, kSmartReturnStatus})) << "no second ENABLE for a stale IDENTIFY";
  // The buffer is null though one sector is asked for. The next call has a buffer but a count of
  // 0, and both are refused as parameters.
  EXPECT_EQ(smart->ReadSmartLog(smart, kSmartReadLog, nullptr, 6, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smart->WriteSmartLog(smart, 0xD6, device->data, 0x80, 0), EFI_INVALID_PARAMETER) << "no sector to write";
  // The same record was accepted above as an ATA device, so it is the bus type 7 that is refused.
  EXPECT_EQ(InstallSmartProtocol(&device->record, 7), EFI_INVALID_PARAMETER);
}

TEST_F(HddSmartTest, ABadSataDiskIsShownAtOnceAndWaitsForF1WhenSetupAsks) {
  options.smartFailing = {"0"};
  options.smartBusDrivers = true;
  // The board is built here, after the options, because Boot would otherwise only create one with
  // whatever the options hold at that moment.
  board = std::make_unique<host::BootBoard>(options);
  Boot();
  // Setup can be written only once Boot has made the platform, and must be written before
  // HddSmartEntry, from which the check runs.
  SetSetupByte(kSetupSmartSelfCheck, 1);
  SetSetupByte(kSetupWaitForF1, 1);
  // The keys are queued ahead since nothing can press them during the wait. The 'x' must be read
  // without ending it; scan code 0x0B is F1 in UEFI.
  platform->Console().PushKey({0, u'x'});
  platform->Console().PushKey({0x0B, 0});
  ASSERT_EQ(HddSmartEntry(image, platform->SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Shown(), "\rSATA0 : Micron 5300 MTFDDAK480TDS|S.M.A.R.T Status Bad, Backup and Replace.|Press F1 to Resume...|");
  EXPECT_EQ(platform->Console().PendingKeys(), 0u) << "the wait read up to F1";
  EXPECT_EQ(board->PostManager()->Row(), 7u);
  // The scan at all-drivers-connected leaves the disk its bus driver covered alone.
  platform->Console().PushKey({0x0B, 0});
  SignalAllDriversConnected();
  EXPECT_EQ(Shown(), "\rSATA0 : Micron 5300 MTFDDAK480TDS|S.M.A.R.T Status Bad, Backup and Replace.|Press F1 to Resume...|");
}

TEST_F(HddSmartTest, NoCheckWithoutTheSetupSwitchAndNoWaitWithoutByte3) {
  options.smartFailing = {"0"};
  options.smartBusDrivers = true;
  board = std::make_unique<host::BootBoard>(options);
  Boot();
  ASSERT_EQ(HddSmartEntry(image, platform->SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Shown(), "") << "Setup byte 130 is 0";
  // EndBoot does not reset the SMART state, and Boot does so only after the old platform is gone,
  // so it is cleared here first. The second Boot keeps the board and with it the failing disk.
  ResetSmartState();
  Boot();
  SetSetupByte(kSetupSmartSelfCheck, 1);
  ASSERT_EQ(HddSmartEntry(image, platform->SystemTable()), EFI_SUCCESS);
  // Only the self-check byte was set, so the text stops before the F1 prompt. No key is queued, so
  // a wait would find nothing to read.
  EXPECT_EQ(Shown(), "\rSATA0 : Micron 5300 MTFDDAK480TDS|S.M.A.R.T Status Bad, Backup and Replace.|");
}

// Without a console input device the warning waits for all drivers to be connected, from its
// own copy of the name: the bus driver's record may be gone by then.
TEST_F(HddSmartTest, WithoutConsoleInputTheWarningIsDeferredFromItsOwnCopy) {
  options.smartFailing = {"0"};
  options.smartBusDrivers = true;
  board = std::make_unique<host::BootBoard>(options);
  Boot();
  SetSetupByte(kSetupSmartSelfCheck, 1);
  void *in = nullptr;
  EFI_HANDLE consoleHandle = nullptr;
  // Uninstalling needs both the interface and the handle that carries it. LocateProtocol gives the
  // first and LocateHandleBuffer the second, and the ASSERT on the uninstall confirms that the two
  // belong together.
  ASSERT_EQ(gBS->LocateProtocol(&kEfiSimpleTextInProtocolGuid, nullptr, &in), EFI_SUCCESS);
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &kEfiSimpleTextInProtocolGuid, nullptr, &count, &handles), EFI_SUCCESS);
  consoleHandle = handles[0];
  gBS->FreePool(handles);
  ASSERT_EQ(gBS->UninstallProtocolInterface(consoleHandle, &kEfiSimpleTextInProtocolGuid, in), EFI_SUCCESS);
  ASSERT_EQ(HddSmartEntry(image, platform->SystemTable()), EFI_SUCCESS);
  // The bad status is already known here, but nothing may be printed yet.
  EXPECT_EQ(Shown(), "");
  QelSmartAtaDevice *device = board->SmartDrivers()->AtaDevices()[0];
  const CHAR16 *name = device->Name;
  device->Name = u"GONE";  // the bus driver's text changes under it
  SignalAllDriversConnected();
  // The name is put back before the checks, so the device is left as the bus driver set it.
  device->Name = name;
  EXPECT_EQ(Shown(), "\rSATA0 : Micron 5300 MTFDDAK480TDS|S.M.A.R.T Status Bad, Backup and Replace.|");
  // A second signal must add nothing: the deferred warning is used up once shown.
  SignalAllDriversConnected();
  EXPECT_EQ(Shown(), "\rSATA0 : Micron 5300 MTFDDAK480TDS|S.M.A.R.T Status Bad, Backup and Replace.|") << "once";
}

// NVMe: only the critical warning's bits 0 to 4 count; a log of 0 dwords is refused.
TEST_F(HddSmartTest, NvmeCriticalWarningBitsAndTheLogCount) {
  // 0x20 is bit 5, just outside the range that counts, so the disk passes. 0x10 is bit 4, the
  // highest that counts, and 0x01 the lowest.
  for (const auto &[warning, bad] : std::vector<std::pair<UINT8, bool>>{{0x20, false}, {0x01, true}, {0x10, true}, {0x00, false}}) {
    options.bootDevices = true;
    options.smartBusDrivers = true;
    board = std::make_unique<host::BootBoard>(options);
    Boot();
    board->Nvme()->Faults().criticalWarning = warning;
    ASSERT_EQ(HddSmartEntry(image, platform->SystemTable()), EFI_SUCCESS);
    QelHddSmart *smart = SmartOf(board->Nvme()->Disk(0).Handle());
    ASSERT_NE(smart, nullptr);
    // It starts at 9, which is neither verdict, so a call that succeeded without writing the
    // result would fail the check below.
    UINT8 result = 9;
    ASSERT_EQ(smart->CheckSmartStatus(smart, &result), EFI_SUCCESS);
    EXPECT_EQ(result, bad ? 1 : 0) << std::hex << +warning;
    UINT8 log[512] = {};
    EXPECT_EQ(smart->ReadSmartLog(smart, 2, log, 2, 0), EFI_INVALID_PARAMETER) << "Count 0";
    // The count is in dwords: 128 * 4 = 512 bytes, exactly the size of the buffer. Byte 0 of the
    // log is the critical warning itself.
    EXPECT_EQ(smart->ReadSmartLog(smart, 2, log, 2, 128), EFI_SUCCESS);
    EXPECT_EQ(log[0], warning);
    EXPECT_EQ(smart->ReadSmartLog(smart, 0xD5, log, 2, 1), EFI_UNSUPPORTED);
    EXPECT_EQ(smart->RunSelfTest(smart, FALSE, nullptr), EFI_UNSUPPORTED);
    // Clears the driver's records while their board still exists, since the next pass replaces the
    // board before Boot resets anything.
    ResetSmartState();
  }
}

// At all-drivers-connected: NVMe controllers no bus driver covers are scanned; the board's is
// marked as covered.
TEST_F(HddSmartTest, TheScanSkipsCoveredControllersAndDisks) {
  options.bootDevices = true;
  // With the bus drivers off, nothing is marked as covered before the signal, so both failing
  // disks are left for the scan.
  options.smartBusDrivers = false;
  options.smartFailing = {"0", "nvme"};
  board = std::make_unique<host::BootBoard>(options);
  Boot();
  SetSetupByte(kSetupSmartSelfCheck, 1);
  ASSERT_EQ(HddSmartEntry(image, platform->SystemTable()), EFI_SUCCESS);
  SignalAllDriversConnected();
  // No bus driver called in: both disks are found by the scan.
  const std::string shown = Shown();
  EXPECT_NE(shown.find("\rSATA0 : Micron 5300 MTFDDAK480TDS"), std::string::npos) << shown;
  // The name follows the line start directly: an NVMe disk is shown without a port name. Searching
  // for each text separately leaves the order of the two disks open.
  EXPECT_NE(shown.find("\n\rSamsung SSD 980 PRO 1TB"), std::string::npos) << shown;
}

// The remainder keeps the number between 0 and 7 for any port: 9 gives 1, 64 gives 0, and 65535 =
// 8 * 8191 + 7 gives 7.
TEST(SmartPortNames, PortsTakeTheirNumberModuloEight) {
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(SmartPortName(0))), u"SATA0");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(SmartPortName(9))), u"SATA1");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(SmartPortName(64))), u"SATA0");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(SmartPortName(0xFFFF))), u"SATA7");
}

// The model's sectors read the way smartctl -A prints them, against the committed table.
std::string SmartctlTable(const std::vector<UINT8> &data, const std::vector<UINT8> &thresholds) {
  static const std::pair<int, const char *> kNames[] = {{1, "Raw_Read_Error_Rate"},  {5, "Reallocated_Sector_Ct"}, {9, "Power_On_Hours"},
                                                        {12, "Power_Cycle_Count"},   {194, "Temperature_Celsius"}, {197, "Current_Pending_Sector"}};
  std::ostringstream out;
  out << "ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED RAW_VALUE\n";
  // The sector has room for 30 attributes of 12 bytes each from byte 2 on, so the second starts at
  // byte 14 and the last ends at byte 361.
  for (size_t i = 0; i < 30; ++i) {
    const UINT8 *a = data.data() + 2 + 12 * i;
    // An id of 0 marks an empty slot. It is skipped and does not end the table, so gaps between
    // attributes are allowed.
    if (a[0] == 0) continue;
    const char *name = "Unknown_Attribute";
    for (const auto &[id, text] : kNames)
      if (id == a[0]) name = text;
    const UINT16 flags = static_cast<UINT16>(a[1] | a[2] << 8);
    UINT64 raw = 0;
    // The raw value is six bytes, lowest first. Each is widened before the shift, which reaches 40
    // bits for the last one and would not fit an int.
    for (int b = 0; b < 6; ++b) raw |= UINT64{a[5 + b]} << (8 * b);
    UINT8 threshold = 0;
    // Thresholds are matched by id and not by slot, so the two sectors may order their attributes
    // differently. Without a match the threshold stays 0.
    for (size_t t = 0; t < 30; ++t)
      if (thresholds[2 + 12 * t] == a[0]) threshold = thresholds[3 + 12 * t];
    const bool prefail = (flags & 1) != 0;
    // A value equal to its threshold already fails: 10 against 10 is FAILING_NOW, 11 is not. A
    // threshold of 0 never fails, nor does an attribute without the pre-fail bit.
    const bool failing = prefail && threshold != 0 && a[3] <= threshold;
    char line[160];
    // The result is compared with the committed file character by character, so the column widths
    // and padding here are part of the expected text.
    std::snprintf(line, sizeof(line), "%3d %-24s0x%04x   %03d   %03d   %03d    %-10s%-9s%-12s%llu\n", a[0], name, flags, a[3], a[4], threshold,
                  prefail ? "Pre-fail" : "Old_age", (flags & 2) ? "Always" : "Offline", failing ? "FAILING_NOW" : "    -", static_cast<unsigned long long>(raw));
    out << line;
  }
  return out.str();
}

TEST(SataDriveSmart, TheSectorsFollowTheLayoutAndTheCommittedTables) {
  for (bool failing : {false, true}) {
    host::SataDriveConfig config;
    config.smartFailing = failing;
    host::SataDrive drive(config);
    const std::vector<UINT8> data = drive.SmartData(0), thresholds = drive.SmartThresholds();
    ASSERT_EQ(data.size(), 512u);
    UINT8 sum = 0, thresholdSum = 0;
    // The sums are cut back to eight bits at each step, so they wrap modulo 256 as the checksum
    // needs.
    for (size_t i = 0; i < 512; ++i) sum = static_cast<UINT8>(sum + data[i]), thresholdSum = static_cast<UINT8>(thresholdSum + thresholds[i]);
    EXPECT_EQ(sum, 0) << "the checksum in byte 511 makes the sector sum to 0";
    EXPECT_EQ(thresholdSum, 0);
    EXPECT_EQ(data[0] | data[1] << 8, 0x0010) << "revision";
    EXPECT_EQ(data[373], 0xFF);
    EXPECT_EQ(data[375] | data[376] << 8, 308);
    // A file that cannot be opened reads as an empty string, which fails the comparison because
    // the table has at least its heading line.
    std::ifstream in(std::string(FW_SOURCE_DIR) + (failing ? "/storage/tests/smart/failing.txt" : "/storage/tests/smart/healthy.txt"));
    const std::string committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(SmartctlTable(data, thresholds), committed);
    EXPECT_EQ(drive.SmartThresholdExceeded(), failing);
  }
}

}  // namespace
}  // namespace storage::testing
