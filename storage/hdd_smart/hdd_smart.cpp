/*
 * Checks disk health through S.M.A.R.T. on ATA and NVMe drives and warns the operator about a bad
 * one. The entry point publishes an init protocol through which bus drivers attach a QelHddSmart
 * to a disk, switch on and check the drive, and detach it again. Attached protocols live in
 * records on one shared list, and the members look themselves up there before they touch a device.
 * When the drivers are connected, a second pass queries NVMe and ATA drives straight through
 * pass-thru and skips those a driver already looks after.
 */
#include "storage/hdd_smart/hdd_smart.h"

#include "lib/base_lib.h"
#include "lib/hii_lib.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "storage/ata_identify.h"
#include "support/path_walk.h"
#include "support/support.h"
#include "uefi/board_variables.h"
#include "uefi/protocol/ata_pass_thru.h"
#include "uefi/protocol/bds.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/post_manager.h"
#include "uefi/storage_forms.h"

namespace storage {

// The state is a function-local static, built on first use, so the entry point, the members and
// the event callback share one list without depending on initialisation order.
HddSmartState &SmartState() {
  static HddSmartState state;
  return state;
}

void ResetSmartState() { SmartState() = HddSmartState{}; }

namespace {

constexpr UINT64 kOneSecond = 10000000;   // in 100 ns units
constexpr UINT64 kFiveSeconds = 50000000;
constexpr UINT8 kF1 = 0x0B;
constexpr UINT32 kNvmeVersion12 = 0x10200;
constexpr EFI_GUID kSmartPackageListGuid = {0x6C2E8A41, 0x1F57, 0x4B93, {0x8D, 0x0A, 0x5E, 0x71, 0xC3, 0x94, 0xB2, 0x6F}};

QelSmartAtaDevice *Ata(void *device) { return static_cast<QelSmartAtaDevice *>(device); }
QelSmartNvmeDevice *Nvme(void *device) { return static_cast<QelSmartNvmeDevice *>(device); }

// Compares addresses only and never reads through the argument, so a null, foreign or already
// uninstalled protocol pointer simply gives null. The members rely on this as their check of This.
SmartRecord *RecordOf(QelHddSmart *smart) {
  for (SmartRecord *r = SmartState().records; r != nullptr; r = r->Next)
    if (&r->Protocol == smart) return r;
  return nullptr;
}

// A `Setup` byte; an unreadable `Setup` counts as set.
bool SetupByteSet(UINTN offset) {
  UINT8 setup[kSetupVariableSize];
  UINTN size = sizeof(setup);
  // A variable of another size counts as set too, because offsets into it would not mean the same
  // thing. The caller must pass an offset below kSetupVariableSize.
  if (EFI_ERROR(gRT->GetVariable(u"Setup", &kSetupVariableGuid, nullptr, &size, setup)) || size != kSetupVariableSize) return true;
  return setup[offset] != 0;
}

// Asks for both the system table's console and a text input protocol in the database, since the
// key wait later reads through gST->ConIn.
bool ConsoleInputPresent() {
  void *in = nullptr;
  return gST != nullptr && gST->ConIn != nullptr && !EFI_ERROR(gBS->LocateProtocol(&kEfiSimpleTextInProtocolGuid, nullptr, &in));
}

EFI_STATUS AtaNonData(QelSmartAtaDevice *device, UINT8 feature, UINT8 count, UINT8 lbaLow) {
  if (device->NonDataCommand == nullptr) return EFI_UNSUPPORTED;
  // 0x4F and 0xC2 in the middle and high LBA bytes are the signature the ATA standard requires
  // with a SMART command; a drive rejects the command without them. The timeout is 30 * 10000000
  // units of 100 ns, which is 30 seconds.
  const QelAtaCommand command{kSmartCommand, feature, count, lbaLow, 0x4F, 0xC2, 0, kOneSecond * 30};
  return device->NonDataCommand(device, &command);
}

// The same command frame as for non-data commands, but with a data phase. Count is in 512-byte
// sectors and length in bytes, so the caller has to keep the two in step.
EFI_STATUS AtaDataIn(QelSmartAtaDevice *device, UINT8 feature, UINT8 count, UINT8 lbaLow, void *buffer, UINT32 length) {
  if (device->PioDataIn == nullptr) return EFI_UNSUPPORTED;
  const QelAtaCommand command{kSmartCommand, feature, count, lbaLow, 0x4F, 0xC2, 0, kOneSecond * 30};
  return device->PioDataIn(device, &command, buffer, length);
}

// Get Log Page of `dwords` dwords through the pass-thru, for `namespaceId`.
EFI_STATUS NvmeLogPage(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *passThru, UINT32 namespaceId, UINT8 log, UINT32 dwords, void *buffer) {
  if (passThru == nullptr || dwords == 0) return EFI_INVALID_PARAMETER;
  EFI_NVM_EXPRESS_COMMAND command{};
  EFI_NVM_EXPRESS_COMPLETION completion{};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
  command.Cdw0.Opcode = kNvmeGetLogPage;
  // The command itself addresses the broadcast namespace, which asks for the log of the whole
  // controller; namespaceId goes only to the pass-thru call.
  command.Nsid = 0xFFFFFFFF;
  // The dword count is zero-based and sits in the upper half: 128 dwords give 127 << 16, or
  // 0x7F0000, with the log number in the low byte. A count of 0 would wrap around, hence the check
  // at the top.
  command.Cdw10 = (dwords - 1) << 16 | log;
  command.Flags = CDW10_VALID;
  // The version is laid out as major, minor, tertiary, so 0x10200 is 1.2.0 and the comparison is
  // strict: 1.2 itself leaves these dwords unmarked, 1.3 (0x10300) marks them. Their values stay
  // zero either way.
  if (passThru->Mode != nullptr && passThru->Mode->NvmeVersion > kNvmeVersion12) command.Flags |= CDW11_VALID | CDW12_VALID | CDW13_VALID;
  packet.CommandTimeout = kFiveSeconds;
  packet.TransferBuffer = buffer;
  packet.TransferLength = dwords * 4;
  packet.QueueType = NVME_ADMIN_QUEUE;
  packet.NvmeCmd = &command;
  packet.NvmeCompletion = &completion;
  const EFI_STATUS status = passThru->PassThru(passThru, namespaceId, &packet, nullptr);
  if (EFI_ERROR(status)) return status;
  // Bit 16 of DW3 is the phase tag and the status field starts at bit 17. Shifting by 17 drops the
  // tag, so 0x00010000 counts as success and 0x00020000 as a device error.
  return (completion.DW3 >> 17) != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

void ReportBadDisk() {
  ReportStatusCodeEx(EFI_ERROR_CODE | EFI_ERROR_MAJOR, kSmartBadStatusCode, 0, &kHddSmartCallerIdGuid, nullptr, nullptr, 0);
}

// Cuts the name to outChars - 1 characters and always terminates it; a null name gives an empty
// string. outChars must be at least 1.
void CopyName(CHAR16 *out, UINTN outChars, const CHAR16 *name) {
  UINTN i = 0;
  for (; name != nullptr && i + 1 < outChars && name[i] != 0; ++i) out[i] = name[i];
  out[i] = 0;
}

void EFIAPI ShowDeferredWarning(EFI_EVENT event, void *context) {
  auto *warning = static_cast<DeferredSmartWarning *>(context);
  // Closed before the warning is shown, so a further signal cannot run this again on a block that
  // is about to be freed.
  gBS->CloseEvent(event);
  ShowSmartWarning(warning->Form, warning->Name, warning->Port);
  // The callback owns the block once registration has succeeded. It goes last because the name
  // being shown lies inside it.
  FreePool(warning);
}

void WarnNowOrLater(SmartWarningForm form, const CHAR16 *name, UINT16 port) {
  if (ConsoleInputPresent()) {
    ShowSmartWarning(form, name, port);
    return;
  }
  // Without a keyboard the operator could not acknowledge the warning, so it is put off. If memory
  // runs out it is dropped silently; the status code has been reported by then.
  auto *warning = static_cast<DeferredSmartWarning *>(AllocateZeroPool(sizeof(DeferredSmartWarning)));
  if (warning == nullptr) return;
  warning->Form = form;
  warning->Port = port;
  // Copied, not referenced: the device that owns the name may be gone when the event fires.
  CopyName(warning->Name, 64, name);
  // Shown when all drivers are connected, from this copy.
  void *registration = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ShowDeferredWarning, warning, &warning->Event))) {
    FreePool(warning);
    return;
  }
  // If registration fails the callback will never run, so the event and the block are released
  // here instead.
  if (EFI_ERROR(gBS->RegisterProtocolNotify(&kQelBdsAllDriversConnectedGuid, warning->Event, &registration))) {
    gBS->CloseEvent(warning->Event);
    FreePool(warning);
  }
}

}  // namespace

const CHAR16 *SmartPortName(UINT16 Port) {
  static const CHAR16 *const kNames[8] = {u"SATA0", u"SATA1", u"SATA2", u"SATA3", u"SATA4", u"SATA5", u"SATA6", u"SATA7"};
  // The modulo keeps the index inside the table, so ports repeat after eight: port 9 is shown as
  // SATA1.
  return kNames[Port % 8];
}

// Takes the self-test times out of the 512-byte SMART data. An extended time of 0xFF means it does
// not fit a byte and stands as a 16-bit word at 375: bytes 0x2C 0x01 there give 300 minutes, while
// 0x5A at 373 gives 90 directly.
void SelfTestMinutesFromData(const UINT8 *data, UINT16 *shortMinutes, UINT16 *extendedMinutes) {
  *shortMinutes = data[372];
  *extendedMinutes = data[373] == 0xFF ? ReadUnaligned16(data + 375) : data[373];
}

void ShowSmartWarning(SmartWarningForm Form, const CHAR16 *Name, UINT16 Port) {
  void *interface = nullptr;
  // With no post manager or no console output there is nowhere to draw, so the function returns
  // without waiting for a key.
  if (EFI_ERROR(gBS->LocateProtocol(&kQelPostManagerGuid, nullptr, &interface)) || interface == nullptr || gST->ConOut == nullptr) return;
  auto *post = static_cast<QelPostManager *>(interface);
  CHAR16 line[128];
  // The two ATA forms name the port in front of the drive; the NVMe forms have no port and ignore
  // that argument.
  if (Form == SmartWarningForm::AtaDevice || Form == SmartWarningForm::AtaScan)
    UnicodeSPrint(line, sizeof(line), u"\r%s : %s", SmartPortName(Port), Name != nullptr ? Name : u"");
  else
    UnicodeSPrint(line, sizeof(line), u"\n\r%s", Name != nullptr ? Name : u"");
  post->SetCursor(0, 7);
  post->PrepareScreen();
  post->DisplayString(line);
  post->DisplayString(u"S.M.A.R.T Status Bad, Backup and Replace.");
  // The wait needs both the Setup choice and a keyboard; with no input device the loop below could
  // not be ended by a key.
  if (!SetupByteSet(kSetupWaitForF1) || !ConsoleInputPresent()) return;
  post->DisplayString(u"Press F1 to Resume...");
  // As long as it takes: the operator has to see the warning.
  for (;;) {
    EFI_INPUT_KEY key{};
    const EFI_STATUS status = gST->ConIn->ReadKeyStroke(gST->ConIn, &key);
    // A console that reports a hardware error would never deliver F1, so the wait ends. Other
    // errors, such as no key pending, just lead to another poll.
    if (status == EFI_DEVICE_ERROR) return;
    if (!EFI_ERROR(status) && key.ScanCode == kF1) return;
    // 50000 microseconds, so the keyboard is polled about twenty times a second.
    gBS->Stall(50000);
  }
}

// Bad is cleared first and is 0 on failure as well, so a caller must look at the returned status
// before it takes 0 to mean healthy.
EFI_STATUS CheckSmartStatus(void *Device, UINT32 BusType, UINT8 *Bad) {
  if (Device == nullptr || Bad == nullptr) return EFI_INVALID_PARAMETER;
  *Bad = 0;
  if (BusType == kQelSmartBusAta) {
    QelSmartAtaDevice *ata = Ata(Device);
    const EFI_STATUS status = AtaNonData(ata, kSmartReturnStatus, 0, 0);
    if (EFI_ERROR(status)) return status;
    if (ata->ReceivedFis == nullptr) return EFI_DEVICE_ERROR;
    // The device-to-host register FIS lies at offset 0x40 of the AHCI received-FIS area, and 0x34
    // is its type byte. Any other type means there are no registers to judge.
    const UINT8 *fis = ata->ReceivedFis + 0x40;
    if (fis[0] != 0x34) return EFI_DEVICE_ERROR;
    *Bad = fis[5] != 0x4F || fis[6] != 0xC2 ? 1 : 0;
    return EFI_SUCCESS;
  }
  if (BusType == kQelSmartBusNvme) {
    UINT8 log[512];
    // 128 dwords fill the 512-byte buffer exactly. The first byte holds the critical warning bits;
    // the mask 0x1F keeps bits 0 to 4, so 0x04 counts as bad and 0x20 alone does not.
    if (EFI_ERROR(NvmeLogPage(Nvme(Device)->PassThru, 0, kNvmeSmartLog, 128, log))) return EFI_DEVICE_ERROR;
    *Bad = (log[0] & 0x1F) != 0 ? 1 : 0;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// Everything that can fail on the drive side happens before the record is allocated, so those
// early returns have nothing to undo.
EFI_STATUS EFIAPI InstallSmartProtocol(void *Device, UINT32 BusType) {
  if (Device == nullptr || (BusType != kQelSmartBusAta && BusType != kQelSmartBusNvme)) return EFI_INVALID_PARAMETER;
  const bool ata = BusType == kQelSmartBusAta;
  EFI_HANDLE handle = ata ? Ata(Device)->DiskHandle : Nvme(Device)->NamespaceHandle;
  // A null handle must be refused: InstallProtocolInterface would create a fresh handle for it,
  // and the protocol would not sit on the disk.
  if (handle == nullptr) return EFI_NOT_FOUND;
  if (support::HandleInterface(handle, kQelHddSmartGuid) != nullptr) return EFI_ALREADY_STARTED;
  UINT16 shortMinutes = 0, extendedMinutes = 0;
  BOOLEAN enabled = TRUE;
  if (ata) {
    QelSmartAtaDevice *device = Ata(Device);
    if (device->DeviceType != kQelAtaDeviceHardDisk) return EFI_UNSUPPORTED;
    // IDENTIFY word 82 bit 0 says SMART is supported, word 84 bit 1 that self-tests are, and word
    // 85 bit 0 that SMART is switched on now.
    const AtaIdentify identify(std::span<const UINT8>(device->Identify, sizeof(device->Identify)));
    enabled = identify.Bit(85, 0) ? TRUE : FALSE;
    // The times are read only from drives that have self-tests; for others, and for NVMe, both
    // stay 0. A failed read ends the installation.
    if (identify.Bit(82, 0) && identify.Bit(84, 1)) {
      UINT8 data[512];
      const EFI_STATUS status = AtaDataIn(device, kSmartReadData, 1, 0, data, sizeof(data));
      if (EFI_ERROR(status)) return status;
      SelfTestMinutesFromData(data, &shortMinutes, &extendedMinutes);
    }
  }
  auto *record = static_cast<SmartRecord *>(AllocateZeroPool(sizeof(SmartRecord)));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  // The Device member differs by bus: for ATA it is the device structure, for NVMe the pass-thru
  // protocol. Each member has to check BusType before it casts.
  record->Protocol = {1,
                      kQelHddSmartSignature,
                      SmartRunSelfTest,
                      SmartGetSelfTestProgress,
                      SmartCheckStatus,
                      SmartSendSubcommand,
                      SmartReadLog,
                      SmartWriteLog,
                      SmartAbortSelfTest,
                      SmartReadData,
                      ata ? Device : static_cast<void *>(Nvme(Device)->PassThru),
                      shortMinutes,
                      extendedMinutes,
                      BusType};
  record->SmartEnabled = enabled;
  const EFI_STATUS status = gBS->InstallProtocolInterface(&handle, &kQelHddSmartGuid, EFI_NATIVE_INTERFACE, &record->Protocol);
  if (EFI_ERROR(status)) {
    FreePool(record);
    return status;
  }
  // Linked only after the install succeeded, so the list never holds a record that has been freed
  // on the error path above.
  record->Next = SmartState().records;
  SmartState().records = record;
  if (ata)
    Ata(Device)->Smart = &record->Protocol;
  else
    Nvme(Device)->Smart = &record->Protocol;
  return EFI_SUCCESS;
}

// Nothing to remove counts as success, so a second call for the same device is harmless: the first
// one cleared the field and no record is found.
EFI_STATUS EFIAPI UninstallSmartProtocol(void *Device, UINT32 BusType) {
  if (Device == nullptr) return EFI_SUCCESS;
  const bool ata = BusType == kQelSmartBusAta;
  if (!ata && BusType != kQelSmartBusNvme) return EFI_SUCCESS;
  EFI_HANDLE handle = ata ? Ata(Device)->DiskHandle : Nvme(Device)->NamespaceHandle;
  // A reference, so that clearing it at the end changes the device's own member, not a local copy.
  QelHddSmart *&field = ata ? Ata(Device)->Smart : Nvme(Device)->Smart;
  SmartRecord *record = RecordOf(field);
  if (handle == nullptr || record == nullptr) return EFI_SUCCESS;
  const EFI_STATUS status = gBS->UninstallProtocolInterface(handle, &kQelHddSmartGuid, &record->Protocol);
  // If the firmware refuses because the protocol is still in use, the record stays linked and
  // allocated, and its users can go on calling it.
  if (EFI_ERROR(status)) return status;
  // Walks the links instead of the records, so removing the head needs no special case.
  for (SmartRecord **at = &SmartState().records; *at != nullptr; at = &(*at)->Next)
    if (*at == record) {
      *at = record->Next;
      break;
    }
  FreePool(record);
  field = nullptr;
  return EFI_SUCCESS;
}

// The order matters: SMART is switched on, then autosave, then the health is read. The first two
// happen whatever Setup says; the Setup byte governs only the check and the warning.
EFI_STATUS EFIAPI InitAndCheckSmart(void *Device, UINT32 BusType) {
  if (Device == nullptr) return EFI_INVALID_PARAMETER;
  if (BusType == kQelSmartBusAta) {
    QelSmartAtaDevice *device = Ata(Device);
    if (device->DeviceType != kQelAtaDeviceHardDisk) return EFI_SUCCESS;
    const AtaIdentify identify(std::span<const UINT8>(device->Identify, sizeof(device->Identify)));
    if (identify.Bit(82, 0)) {
      SmartRecord *record = RecordOf(device->Smart);
      // The record is preferred because it follows later enable and disable commands, while the
      // IDENTIFY data is a snapshot from when it was read.
      const bool enabled = record != nullptr ? record->SmartEnabled != 0 : identify.Bit(85, 0);
      bool autosave = true;
      if (!enabled) {
        const EFI_STATUS status = AtaNonData(device, kSmartEnable, 0, 0);
        if (EFI_ERROR(status)) return status;
        if (record != nullptr) record->SmartEnabled = TRUE;
        autosave = status == EFI_SUCCESS;  // a warning goes straight to the check
      }
      if (autosave) {
        // Count 0xF1 turns attribute autosave on; the same subcommand with 0 would turn it off.
        const EFI_STATUS status = AtaNonData(device, kSmartAutosave, 0xF1, 0);
        if (EFI_ERROR(status)) return status;
      }
    }
  } else if (BusType != kQelSmartBusNvme) {
    return EFI_UNSUPPORTED;
  }
  if (!SetupByteSet(kSetupSmartSelfCheck)) return EFI_SUCCESS;
  UINT8 bad = 0;
  const EFI_STATUS status = CheckSmartStatus(Device, BusType, &bad);
  if (EFI_ERROR(status)) return status;
  if (bad) {
    ReportBadDisk();
    if (BusType == kQelSmartBusAta)
      WarnNowOrLater(SmartWarningForm::AtaDevice, Ata(Device)->Name, Ata(Device)->Port);
    else
      WarnNowOrLater(SmartWarningForm::NvmeDevice, Nvme(Device)->Name, 0);
  }
  return EFI_SUCCESS;
}

// ---- The members ----------------------------------------------------------------------------

EFI_STATUS EFIAPI SmartCheckStatus(QelHddSmart *This, UINT8 *Bad) {
  if (RecordOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  // A bus type that is neither of the two leaves the device null, and CheckSmartStatus then
  // answers with an invalid parameter.
  void *device = This->BusType == kQelSmartBusAta ? This->Device : nullptr;
  if (This->BusType == kQelSmartBusNvme) {
    // The record holds the pass-thru itself.
    QelSmartNvmeDevice nvme{nullptr, static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(This->Device), nullptr, nullptr};
    return CheckSmartStatus(&nvme, kQelSmartBusNvme, Bad);
  }
  return CheckSmartStatus(device, This->BusType, Bad);
}

EFI_STATUS EFIAPI SmartRunSelfTest(QelHddSmart *This, BOOLEAN Extended, UINT16 *Minutes) {
  if (RecordOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  if (This->BusType == kQelSmartBusNvme) return EFI_UNSUPPORTED;
  if (Minutes == nullptr) return EFI_INVALID_PARAMETER;
  // The low LBA byte selects the test: 1 is the short one, 2 the extended one, both run by the
  // drive in the background. The minutes are filled in even if the command fails, so the status
  // decides.
  const EFI_STATUS status = AtaNonData(Ata(This->Device), kSmartOfflineImmediate, 0, Extended ? 2 : 1);
  *Minutes = Extended ? This->ExtendedSelfTestMinutes : This->ShortSelfTestMinutes;
  return status;
}

// Reads the SMART data afresh on each call; 255 in Percent marks a failed test or a failed read,
// together with EFI_DEVICE_ERROR.
EFI_STATUS EFIAPI SmartGetSelfTestProgress(QelHddSmart *This, UINT8 *Percent) {
  if (RecordOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  if (This->BusType == kQelSmartBusNvme) return EFI_UNSUPPORTED;
  if (Percent == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 data[512];
  if (EFI_ERROR(AtaDataIn(Ata(This->Device), kSmartReadData, 1, 0, data, sizeof(data)))) {
    *Percent = 255;
    return EFI_DEVICE_ERROR;
  }
  const UINT8 status = data[363];
  // The high four bits are the test's result: 0 is finished without error or never run, 0xF is in
  // progress. Other values are an aborted or failed test.
  if ((status >> 4) != 0 && (status >> 4) != 0xF) {
    *Percent = 255;
    return EFI_DEVICE_ERROR;
  }
  // The low four bits count the remaining tenths: 0xF3 leaves 3, so 70 percent is done, and 0x00
  // gives 100. Values above 10 are held at 0, which keeps the subtraction from going negative.
  const UINT8 left = status & 0xF;
  *Percent = left > 10 ? 0 : static_cast<UINT8>(100 - 10 * left);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmartSendSubcommand(QelHddSmart *This, UINT8 Subcommand, UINT8 Count, UINT64 LbaLow) {
  SmartRecord *record = RecordOf(This);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  if (This->BusType == kQelSmartBusNvme) return EFI_UNSUPPORTED;
  // Enable is accepted only while SMART is off, and the other subcommands only while it is on, so
  // a repeated enable gives EFI_UNSUPPORTED without reaching the drive.
  if (Subcommand == kSmartEnable ? record->SmartEnabled != 0 : record->SmartEnabled == 0) return EFI_UNSUPPORTED;
  // Count and LbaLow reach the drive only for the subcommand that uses them, and are sent as 0
  // otherwise. LbaLow is cut to its low byte: 0x102 becomes 2.
  const UINT8 count = Subcommand == kSmartAutosave ? Count : 0;
  const UINT8 lbaLow = Subcommand == kSmartOfflineImmediate ? static_cast<UINT8>(LbaLow) : 0;
  const EFI_STATUS status = AtaNonData(Ata(This->Device), Subcommand, count, lbaLow);
  // The flag follows only commands that went through, so it keeps matching the drive after a
  // failure.
  if (!EFI_ERROR(status) && Subcommand == kSmartEnable) record->SmartEnabled = TRUE;
  if (!EFI_ERROR(status) && Subcommand == kSmartDisable) record->SmartEnabled = FALSE;
  return status;
}

// Buffer size depends on the path: NVMe needs Count * 4 bytes, an ATA log read Count * 512 with 0
// taken as one sector, and other ATA subcommands 512 bytes whatever Count says.
EFI_STATUS EFIAPI SmartReadLog(QelHddSmart *This, UINT8 Subcommand, void *Buffer, UINT64 LogAddress, UINT8 Count) {
  if (RecordOf(This) == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (This->BusType == kQelSmartBusNvme) {
    if (Subcommand != kNvmeSmartLog) return EFI_UNSUPPORTED;
    // Count dwords: 0 would ask the drive for the largest page (256 KiB) into the caller's buffer.
    if (Count == 0 || LogAddress > 0xFF) return EFI_INVALID_PARAMETER;
    return NvmeLogPage(static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(This->Device), 0, static_cast<UINT8>(LogAddress), Count, Buffer);
  }
  if (Subcommand == kSmartReadLog) {
    const UINT8 sectors = Count == 0 ? 1 : Count;
    return AtaDataIn(Ata(This->Device), kSmartReadLog, sectors, static_cast<UINT8>(LogAddress), Buffer, sectors * 512u);
  }
  return AtaDataIn(Ata(This->Device), Subcommand, 1, static_cast<UINT8>(LogAddress), Buffer, 512);
}

EFI_STATUS EFIAPI SmartWriteLog(QelHddSmart *This, UINT8 Subcommand, void *Buffer, UINT64 LogAddress, UINT8 Count) {
  if (RecordOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  if (This->BusType == kQelSmartBusNvme) return EFI_UNSUPPORTED;
  // A count of 0 would have the drive take one sector from a buffer of none.
  if (Buffer == nullptr || Count == 0) return EFI_INVALID_PARAMETER;
  QelSmartAtaDevice *device = Ata(This->Device);
  if (device->PioDataOut == nullptr) return EFI_UNSUPPORTED;
  const QelAtaCommand command{kSmartCommand, Subcommand, Count, static_cast<UINT8>(LogAddress), 0x4F, 0xC2, 0, kOneSecond * 30};
  // The buffer must hold Count whole sectors; the largest Count, 255, sends 130560 bytes.
  return device->PioDataOut(device, &command, Buffer, Count * 512u);
}

EFI_STATUS EFIAPI SmartAbortSelfTest(QelHddSmart *This) {
  if (RecordOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  if (This->BusType == kQelSmartBusNvme) return EFI_UNSUPPORTED;
  // 0x7F in the low LBA byte, where a test number would otherwise go, tells the drive to abort the
  // running self-test.
  return AtaNonData(Ata(This->Device), kSmartOfflineImmediate, 0, 0x7F);
}

// On success the caller owns the 512-byte block and frees it with FreePool. On failure it is freed
// here and Data is left untouched. NVMe gives the health log, ATA the SMART data.
EFI_STATUS EFIAPI SmartReadData(QelHddSmart *This, UINT8 **Data) {
  if (RecordOf(This) == nullptr || Data == nullptr) return EFI_INVALID_PARAMETER;
  auto *data = static_cast<UINT8 *>(AllocateZeroPool(512));
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  const EFI_STATUS status = This->BusType == kQelSmartBusNvme
                                ? NvmeLogPage(static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(This->Device), 0, kNvmeSmartLog, 128, data)
                                : AtaDataIn(Ata(This->Device), kSmartReadData, 1, 0, data, 512);
  if (EFI_ERROR(status)) {
    FreePool(data);
    return status;
  }
  *Data = data;
  return EFI_SUCCESS;
}

// ---- All drivers connected ------------------------------------------------------------------

namespace {

// Returns a view of the path stored on the handle, not a copy, so it must not outlive that
// protocol. A missing path, or one with no end within 0x10000 bytes, gives an empty view.
std::span<const UINT8> PathOf(EFI_HANDLE handle) {
  void *path = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(handle, &kEfiDevicePathProtocolGuid, &path)) || path == nullptr) return {};
  UINTN size = 0;
  if (EFI_ERROR(support::DevicePathSizeBounded(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path), 0x10000, &size))) return {};
  return {static_cast<const UINT8 *>(path), size};
}

// A disk some bus driver already gave a QelHddSmart: its path is the controller's and the device's.
bool Covered(std::span<const UINT8> controllerPath, EFI_ATA_PASS_THRU_PROTOCOL *passThru, UINT16 port, UINT16 pmp) {
  EFI_DEVICE_PATH_PROTOCOL *node = nullptr;
  // When a path cannot be built the disk counts as not covered: checking it twice is better than
  // leaving it out.
  if (EFI_ERROR(passThru->BuildDevicePath(passThru, port, pmp, &node)) || node == nullptr) return false;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> full(support::DevicePathAppendNode(support::AsPath(controllerPath), node));
  // BuildDevicePath allocates the node for its caller; it is no longer needed once it has been
  // appended to the new path.
  FreePool(node);
  if (!full) return false;
  const UINTN size = support::DevicePathSize(full.Get());
  support::ProtocolHandles smart(kQelHddSmartGuid);
  for (EFI_HANDLE handle : smart) {
    const std::span<const UINT8> path = PathOf(handle);
    if (path.size() == size && CompareMem(path.data(), full.Get(), size) == 0) return true;
  }
  return false;
}

void ScanNvme() {
  support::ProtocolHandles controllers(kEfiNvmExpressPassThruProtocolGuid);
  for (EFI_HANDLE controller : controllers) {
    if (support::HandleInterface(controller, kQelNvmeControllerGuid) != nullptr) continue;  // its driver checks those
    auto *passThru = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(support::HandleInterface(controller, kEfiNvmExpressPassThruProtocolGuid));
    if (passThru == nullptr) continue;
    // 0xFFFFFFFF asks GetNextNamespace for the first namespace, and each call replaces it with the
    // next. The limit of 1024 ends the loop even if a driver never reports the end.
    UINT32 namespaceId = 0xFFFFFFFF;
    for (UINTN guard = 0; guard < 1024 && !EFI_ERROR(passThru->GetNextNamespace(passThru, &namespaceId)); ++guard) {
      CHAR16 name[41] = {};
      PoolPtr<UINT8> identify(static_cast<UINT8 *>(AllocateZeroPool(4096)));
      if (identify) {
        EFI_NVM_EXPRESS_COMMAND command{};
        EFI_NVM_EXPRESS_COMPLETION completion{};
        EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
        // Opcode 0x06 is Identify, and 1 in Cdw10 selects the controller structure, whose model
        // number takes 40 bytes from offset 24. If this fails the name stays empty, but the health
        // is still read.
        command.Cdw0.Opcode = 0x06;
        command.Cdw10 = 1;
        command.Flags = CDW10_VALID;
        packet = {kFiveSeconds, identify.Get(), 4096, nullptr, 0, NVME_ADMIN_QUEUE, &command, &completion};
        if (!EFI_ERROR(passThru->PassThru(passThru, 0, &packet, nullptr))) {
          UINTN length = 0;
          // The model is padded with blanks, which the next loop trims. At most 40 characters are
          // taken, so the last element of the zeroed array stays as terminator.
          for (; length < 40 && identify.Get()[24 + length] != 0; ++length) name[length] = identify.Get()[24 + length];
          while (length > 0 && name[length - 1] == u' ') name[--length] = 0;
        }
      }
      UINT8 log[512];
      if (EFI_ERROR(NvmeLogPage(passThru, namespaceId, kNvmeSmartLog, 128, log)) || (log[0] & 0x1F) == 0) continue;
      ReportBadDisk();
      // This runs after the drivers are connected, so nothing is deferred: without console input
      // the status code is the only report.
      if (ConsoleInputPresent()) ShowSmartWarning(SmartWarningForm::NvmeScan, name, 0);
    }
  }
}

void ScanAta() {
  support::ProtocolHandles controllers(kEfiAtaPassThruProtocolGuid);
  for (EFI_HANDLE controller : controllers) {
    auto *passThru = static_cast<EFI_ATA_PASS_THRU_PROTOCOL *>(support::HandleInterface(controller, kEfiAtaPassThruProtocolGuid));
    if (passThru == nullptr) continue;
    const std::span<const UINT8> controllerPath = PathOf(controller);
    // 0xFFFF asks for the first port, and likewise below for the first device on a port. Both
    // loops have a fixed limit, so a driver that never signals the end cannot hang the boot.
    UINT16 port = 0xFFFF;
    for (UINTN ports = 0; ports < 64 && !EFI_ERROR(passThru->GetNextPort(passThru, &port)); ++ports) {
      UINT16 pmp = 0xFFFF;
      for (UINTN devices = 0; devices < 16 && !EFI_ERROR(passThru->GetNextDevice(passThru, port, &pmp)); ++devices) {
        if (Covered(controllerPath, passThru, port, pmp)) continue;
        alignas(8) EFI_ATA_STATUS_BLOCK asb{};
        EFI_ATA_COMMAND_BLOCK acb{};
        acb.AtaCommand = kSmartCommand;
        acb.AtaFeatures = kSmartReturnStatus;
        acb.AtaCylinderLow = 0x4F;
        acb.AtaCylinderHigh = 0xC2;
        EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
        packet.Asb = &asb;
        packet.Acb = &acb;
        packet.Timeout = kOneSecond;
        packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA;
        if (EFI_ERROR(passThru->PassThru(passThru, port, pmp, &packet, nullptr))) continue;
        // A healthy drive returns the signature unchanged; one past its thresholds returns other
        // values. The registers are judged here, before the IDENTIFY command below reuses the same
        // status block.
        if (asb.AtaCylinderLow == 0x4F && asb.AtaCylinderHigh == 0xC2) continue;
        CHAR16 name[41] = {};
        // The model is fetched only for a disk already found bad. If this fails, the warning still
        // appears, with an empty name.
        PoolPtr<UINT8> identify(static_cast<UINT8 *>(AllocateZeroPool(512)));
        if (identify) {
          EFI_ATA_COMMAND_BLOCK id{};
          id.AtaCommand = 0xEC;
          EFI_ATA_PASS_THRU_COMMAND_PACKET read{};
          read.Asb = &asb;
          read.Acb = &id;
          read.Timeout = kOneSecond;
          read.InDataBuffer = identify.Get();
          read.InTransferLength = 512;
          read.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN;
          read.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES;
          if (!EFI_ERROR(passThru->PassThru(passThru, port, pmp, &read, nullptr))) {
            CHAR8 model[41];
            AtaIdentify(std::span<const UINT8>(identify.Get(), 512)).Model(model, sizeof(model));
            // Going through UINT8 prevents sign extension where char is signed: 0xE9 becomes
            // 0x00E9 and not 0xFFE9.
            for (UINTN i = 0; model[i] != 0; ++i) name[i] = static_cast<UINT8>(model[i]);
          }
        }
        ReportBadDisk();
        if (ConsoleInputPresent()) ShowSmartWarning(SmartWarningForm::AtaScan, name, port);
      }
    }
  }
}

}  // namespace

void EFIAPI CheckSmartOnAllDisks(EFI_EVENT Event, void *) {
  // Once: the signal is raised once per boot, but nothing is scanned twice.
  gBS->CloseEvent(Event);
  // The handle is invalid once closed, so the shared state must not keep it.
  if (SmartState().allConnected == Event) SmartState().allConnected = nullptr;
  if (!SetupByteSet(kSetupSmartSelfCheck)) return;
  ScanNvme();
  ScanAta();
}

EFI_STATUS EFIAPI HddSmartEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  HddSmartState &s = SmartState();
  // The warning's texts, in the image's own package list (no driver handle: no forms).
  const CHAR16 *const strings[] = {u"English", u"S.M.A.R.T Status Bad, Backup and Replace.", u"Press F1 to Resume..."};
  const HiiLanguageStrings languages[] = {{"en-US", strings, 3}};
  PoolPtr<EFI_HII_PACKAGE_LIST_HEADER> list(HiiBuildPackageList(&kSmartPackageListGuid, nullptr, languages, 1));
  void *database = nullptr;
  // The texts are optional: without an HII database, or if the list cannot be built, the entry
  // point carries on and the checks still work.
  if (list && !EFI_ERROR(gBS->LocateProtocol(&kEfiHiiDatabaseProtocolGuid, nullptr, &database)) && database != nullptr) {
    auto *hii = static_cast<EFI_HII_DATABASE_PROTOCOL *>(database);
    EFI_HII_HANDLE handle = nullptr;
    hii->NewPackageList(hii, list.Get(), nullptr, &handle);
  }
  (void)ImageHandle;
  // The interface lives in the static state, not on the stack, because other drivers keep calling
  // through it after the entry point has returned.
  s.init = {InstallSmartProtocol, UninstallSmartProtocol, InitAndCheckSmart, 0};
  EFI_STATUS status = gBS->InstallProtocolInterface(&s.initHandle, &kQelHddSmartInitGuid, EFI_NATIVE_INTERFACE, &s.init);
  if (EFI_ERROR(status)) return status;
  status = support::RegisterProtocolNotifyEvent(&kQelBdsAllDriversConnectedGuid, CheckSmartOnAllDisks, &s.allConnected, &s.allConnectedRegistration);
  if (EFI_ERROR(status)) {
    // If the scan cannot be registered the init protocol is withdrawn again, since a driver whose
    // entry point fails is unloaded and the function pointers would then lead into freed memory.
    gBS->UninstallProtocolInterface(s.initHandle, &kQelHddSmartInitGuid, &s.init);
    s.initHandle = nullptr;
  }
  return status;
}

}  // namespace storage
