// The entry of SecurityEraseDxe and the running of the functions chosen at the last boot.
#include "lib/base_lib.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "storage/ahci_pass_thru.h"
#include "storage/ata_identify.h"
#include "storage/ata_security.h"
#include "storage/ata_storage_security.h"
#include "storage/security_erase/security_erase.h"
#include "storage/tcg/tcg_functions.h"
#include "support/path_walk.h"
#include "support/support.h"
#include "uefi/board_variables.h"
#include "uefi/event_groups.h"
#include "uefi/hob.h"
#include "uefi/protocol/disk_info.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/ide_controller_init.h"
#include "uefi/protocol/loaded_image.h"

namespace storage {

// One state for the whole driver: the entry, the ready-to-boot handler and the reset hook reach it
// through here.
SecurityEraseState &EraseState() {
  static SecurityEraseState state;
  return state;
}

// Frees the language list before the fields are overwritten, as its pointer would be lost
// otherwise. The record table is not released here; SecurityEraseEntry and FailEntry do that.
void ResetEraseState() {
  SecurityEraseState &s = EraseState();
  FreePool(s.languages);
  s = SecurityEraseState{};
}

namespace {

constexpr UINT8 kResetPort = 0x0E;  // full reset through the reset control register
constexpr UINT32 kSystemTableRevision20 = 0x00020000;

void ClearScreenBlack() {
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiGraphicsOutputProtocolGuid, nullptr, &interface)) || interface == nullptr) return;
  auto *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(interface);
  if (gop->Mode == nullptr || gop->Mode->Info == nullptr) return;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL black{};
  gop->Blt(gop, &black, EfiBltVideoFill, 0, 0, 0, 0, gop->Mode->Info->HorizontalResolution, gop->Mode->Info->VerticalResolution, 0);
}

// The device path of a handle as another driver installed it, with its bytes (bounded).
std::span<const UINT8> HandlePath(EFI_HANDLE handle) {
  // Returns a view of the other driver's bytes, not a copy. A missing or oversized path gives an
  // empty span; the enumeration then finds no SATA or NVMe node in it and skips the disk.
  void *path = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(handle, &kEfiDevicePathProtocolGuid, &path)) || path == nullptr) return {};
  UINTN size = 0;
  if (EFI_ERROR(support::DevicePathSizeBounded(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path), support::kMaxDevicePathBodySize + 4, &size))) return {};
  return {static_cast<const UINT8 *>(path), size};
}

// The protocol on the handle nearest the disk along its path.
void *InterfaceOnPath(std::span<const UINT8> path, const EFI_GUID &protocol, EFI_HANDLE *found = nullptr) {
  auto *remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(support::AsPath(path));
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&protocol, &remaining, &handle)) || handle == nullptr) return nullptr;
  if (found != nullptr) *found = handle;
  return support::HandleInterface(handle, protocol);
}

// A field of `size` bytes as text: up to its first NUL, trailing blanks removed.
void FieldText(const UINT8 *field, UINTN size, CHAR8 *out, UINTN outSize) {
  // One byte of out is kept for the NUL, so outSize must be at least 1. "ABC" followed by blanks
  // comes out as "ABC", while blanks inside the text stay.
  UINTN length = 0;
  while (length < size && length + 1 < outSize && field[length] != 0) {
    out[length] = static_cast<CHAR8>(field[length]);
    ++length;
  }
  while (length > 0 && out[length - 1] == ' ') --length;
  out[length] = 0;
}

// Fills the record from the disk's IDENTIFY data and hands that data back, since the enumeration
// needs it again for the password bits. On false the record may be partly filled; the caller wipes
// it.
bool KeepSata(SecurityDeviceRecord &r, std::span<const UINT8> path, const support::PathNode &sata, UINT8 **identifyOut) {
  r.AtaPassThru = static_cast<EFI_ATA_PASS_THRU_PROTOCOL *>(InterfaceOnPath(path, kEfiAtaPassThruProtocolGuid2));
  if (r.AtaPassThru == nullptr || sata.Length() < sizeof(SATA_DEVICE_PATH)) return false;
  r.SataPort = ReadUnaligned16(sata.Data() + 4);
  UINT8 *identify = AtaIdentifyDevice(r.AtaPassThru, r.SataPort);
  const AtaIdentify id(identify);
  // Words 0 and 49 both zero are taken as an answer without real data, and the disk is dropped.
  if (identify == nullptr || (id.Word(0) == 0 && id.Word(49) == 0)) return false;
  r.AtaSecuritySupported = id.SecuritySupported() ? 1 : 0;
  id.Model(r.ModelName, sizeof(r.ModelName));
  id.Serial(r.SerialNumber, sizeof(r.SerialNumber));
  r.EraseTimeMinutes = static_cast<UINT16>(id.EraseTimeMinutes());
  *identifyOut = identify;
  return true;
}

// The namespace id sits at byte 4 of the node; a node under 8 bytes leaves it 0. The erase time is
// not set here and stays 0 from the zeroed record.
bool KeepNvme(SecurityDeviceRecord &r, std::span<const UINT8> path, const support::PathNode &nvme) {
  r.NvmePassThru = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(InterfaceOnPath(path, kEfiNvmExpressPassThruProtocolGuid));
  if (r.NvmePassThru == nullptr) return false;
  if (nvme.Length() >= 8) r.NamespaceId = ReadUnaligned32(nvme.Data() + 4);
  PoolPtr<UINT8> identify(NvmeIdentifyController(r.NvmePassThru));
  if (!identify) return false;
  FieldText(identify.Get() + kNvmeIdentifyModelOffset, kNvmeIdentifyModelSize, r.ModelName, sizeof(r.ModelName));
  FieldText(identify.Get() + kNvmeIdentifySerialOffset, kNvmeIdentifySerialSize, r.SerialNumber, sizeof(r.SerialNumber));
  const UINT8 *info = NvmeGetAtaSecurityInfo(r.NvmePassThru);
  // Bit 0 of byte 9 in the ATA security information reports support; no answer counts as
  // unsupported.
  r.AtaSecuritySupported = info != nullptr && (info[9] & 1) != 0 ? 1 : 0;
  return true;
}

}  // namespace

// Reads UseTcg, so the caller must have settled it first. With TCG, a nonzero MsidIsAdminPin
// counts as no password installed. An NVMe disk outside TCG gives 0, whatever its ATA security
// support.
UINT16 PasswordInstalledOf(const SecurityDeviceRecord &record, const UINT8 *identify) {
  if (record.UseTcg) return record.MsidIsAdminPin == 0 ? 1 : 0;
  if (record.Kind == kSecurityDeviceSata) return AtaIdentify(identify).SecurityEnabled() ? 1 : 0;
  return 0;
}

// Returns a pool array with one slot for each disk info handle; the kept disks fill its first
// KeptCount slots and the rest stay kSecurityDeviceNone. FreeSecurityDevices takes HandleCount,
// not KeptCount. With no handles or no memory the result is null and both counts are 0.
SecurityDeviceRecord *EnumerateSecurityDevices(UINT16 *KeptCount, UINTN *HandleCount) {
  *KeptCount = 0;
  *HandleCount = 0;
  support::ProtocolHandles disks(kEfiDiskInfoProtocolGuid);
  if (disks.Count() == 0) return nullptr;
  auto *records = static_cast<SecurityDeviceRecord *>(AllocateZeroPool(disks.Count() * sizeof(SecurityDeviceRecord)));
  if (records == nullptr) return nullptr;
  *HandleCount = disks.Count();
  // Zero would read as kSecurityDeviceSata, so unused slots need their kind set.
  for (UINTN i = 0; i < disks.Count(); ++i) records[i].Kind = kSecurityDeviceNone;
  UINT16 kept = 0;
  for (EFI_HANDLE disk : disks) {
    if (kept == kMaxKeptDisks) break;
    // kept moves on only at the end of the loop body, so the slot of a rejected disk is reused by
    // the next one.
    SecurityDeviceRecord &r = records[kept];
    const std::span<const UINT8> path = HandlePath(disk);
    support::PathWalker walker(path);
    support::PathNode node, sata, nvme;
    bool isSata = false, isNvme = false;
    while (!isSata && !isNvme && walker.Next(node)) {
      if (node.Is(MESSAGING_DEVICE_PATH, MSG_SATA_DP)) isSata = (sata = node, true);
      if (node.Is(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP)) isNvme = (nvme = node, true);
    }
    if (!isSata && !isNvme) continue;
    r.PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(InterfaceOnPath(path, kEfiPciIoProtocolGuid));
    if (r.PciIo == nullptr) continue;
    // The record is packed: its fields are filled from aligned locals.
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    r.PciIo->GetLocation(r.PciIo, &segment, &bus, &device, &function);
    r.Segment = segment;
    r.Bus = bus;
    r.Device = device;
    r.Function = function;
    r.Kind = isSata ? kSecurityDeviceSata : kSecurityDeviceNvme;
    r.SataPort = 0xFFFF;
    UINT8 *identify = nullptr;
    // A half-filled record is zeroed and marked as none before the slot goes to the next disk.
    if (isSata ? !KeepSata(r, path, sata, &identify) : !KeepNvme(r, path, nvme)) {
      ZeroMem(&r, sizeof(r));
      r.Kind = kSecurityDeviceNone;
      continue;
    }
    // The TCG transport, when the disk has one that answers.
    EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *transport = nullptr;
    // The two kinds publish the transport under different GUIDs. An NVMe disk is first asked
    // whether it supports security protocol 1, which TCG uses.
    if (isSata) {
      transport = static_cast<EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *>(support::HandleInterface(disk, kEfiStorageSecurityCommandProtocolGuid2));
    } else if (NvmeSecurityProtocolSupported(r.NvmePassThru, 1)) {
      transport = static_cast<EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *>(support::HandleInterface(disk, kEfiStorageSecurityCommandProtocolGuid));
    }
    if (transport != nullptr) {
      r.StorageSecurity = transport;
      // A failed probe may leave copies in the record; they are released and the transport is
      // dropped, so the disk goes on with UseTcg at 0.
      if (!EFI_ERROR(TcgProbeRecord(&r))) {
        r.TcgSupported = 1;
        r.UseTcg = 1;
      } else {
        TcgFreeRecordCopies(&r);
        r.StorageSecurity = nullptr;
      }
      // Its ATA user password in force: ATA security it is.
      const AtaIdentify id(identify);
      // Bit 0 of word 128 means security is supported and bit 1 that it is enabled, so 0x0003
      // switches the disk to the ATA functions while TcgSupported stays 1. isSata is tested before
      // the bits because an NVMe disk has no IDENTIFY data here.
      if (isSata && r.TcgSupported && id.Bit(128, 0) && id.Bit(128, 1)) {
        r.AtaPasswordEnabled = 1;
        r.UseTcg = 0;
      }
    }
    // Must follow the choice of UseTcg above, which decides where the answer comes from.
    r.PasswordInstalled = PasswordInstalledOf(r, identify);
    ++kept;
  }
  *KeptCount = kept;
  return records;
}

// count is the number of slots allocated. The copies each record points to go first, since zeroing
// the array loses their pointers. Null is accepted.
void FreeSecurityDevices(SecurityDeviceRecord *records, UINTN count) {
  if (records == nullptr) return;
  for (UINTN i = 0; i < count; ++i) TcgFreeRecordCopies(&records[i]);
  ZeroMem(records, count * sizeof(SecurityDeviceRecord));
  FreePool(records);
}

// Reads the whole variable, lets change edit the copy once and writes it back with the attributes
// it had, so the other bytes keep their values. If the variable is missing or has another size,
// change is not called and an error is returned.
EFI_STATUS UpdateSetupBytes(void (*change)(UINT8 *setup, void *context), void *context) {
  UINT8 setup[kSetupVariableSize];
  UINTN size = sizeof(setup);
  UINT32 attributes = 0;
  EFI_STATUS status = gRT->GetVariable(u"Setup", &kSetupVariableGuid, &attributes, &size, setup);
  if (EFI_ERROR(status)) return status;
  // A longer variable already fails in GetVariable because the buffer is too small; this catches a
  // shorter one, whose tail in setup would be uninitialised.
  if (size != kSetupVariableSize) return EFI_BAD_BUFFER_SIZE;
  change(setup, context);
  return gRT->SetVariable(u"Setup", &kSetupVariableGuid, attributes, kSetupVariableSize, setup);
}

// With 0 kept disks the no-disk byte becomes 1, with 3 it becomes 0. The ready-to-boot byte is
// cleared here until OnReadyToBoot sets it.
void InitSecuritySetupFlags(UINT16 KeptCount) {
  // The lambda has to convert to a plain function pointer and so cannot capture; the count travels
  // through context.
  UpdateSetupBytes(
      [](UINT8 *setup, void *context) {
        setup[kSetupEraseNoDisk] = *static_cast<UINT16 *>(context) == 0 ? 1 : 0;
        setup[kSetupEraseReadyToBoot] = 0;
      },
      &KeptCount);
}

// Stores the low byte of the status, without the error bit: EFI_NO_MEDIA is kept as 0x0C, success
// as 0. The second byte marks the slot's status as new. A slot out of range is ignored, since it
// would address other Setup bytes.
void RecordEraseStatus(EFI_STATUS Status, UINTN Slot) {
  if (Slot >= kSecurityEraseSlots) return;
  struct Change {
    UINT8 status;
    UINTN slot;
  } change{static_cast<UINT8>(Status & 0xFF), Slot};
  UpdateSetupBytes(
      [](UINT8 *setup, void *context) {
        const auto *c = static_cast<Change *>(context);
        setup[kSetupEraseStatus + c->slot] = c->status;
        setup[kSetupEraseStatusNew + c->slot] = 1;
      },
      &change);
}

// Closing its own event makes this run once; the handle in the shared state is cleared with it, so
// no closed event is left there.
void EFIAPI OnReadyToBoot(EFI_EVENT Event, void *) {
  gBS->CloseEvent(Event);
  if (EraseState().readyToBoot == Event) EraseState().readyToBoot = nullptr;
  UpdateSetupBytes([](UINT8 *setup, void *) { setup[kSetupEraseReadyToBoot] = 1; }, nullptr);
}

// Starts or stops the private pass-thru on each handle that carries the IDE controller init
// protocol. SecurityEraseEntry starts it before enumerating the disks, and Teardown stops it on
// the way out.
void ControlPrivateAtaPassThru(BOOLEAN Start, EFI_HANDLE ImageHandle) {
  support::ProtocolHandles controllers(kEfiIdeControllerInitProtocolGuid);
  for (EFI_HANDLE controller : controllers) {
    if (Start) {
      StartPrivateAhciPassThru(ImageHandle, controller);
    } else {
      StopPrivateAhciPassThru(ImageHandle, controller);
    }
  }
}

// Returns a pool copy of the stored choices, which the caller wipes and frees, or null when there
// is nothing to act on. The first GetVariable passes a size of 0 to learn the length; with a
// variable present it answers EFI_BUFFER_TOO_SMALL.
HvxSecurityEraseSetupVar *ReadStoredEraseVariable() {
  UINTN size = 0;
  if (gRT->GetVariable(kSecurityEraseVariableName, &kSecurityEraseFormsetGuid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return nullptr;
  // Only a variable of exactly its size is acted on: a shorter one would be read past its end, a
  // longer one is not ours.
  if (size != sizeof(HvxSecurityEraseSetupVar)) return nullptr;
  auto *bytes = static_cast<UINT8 *>(AllocateZeroPool(sizeof(HvxSecurityEraseSetupVar)));
  auto *stored = static_cast<HvxSecurityEraseSetupVar *>(AllocateZeroPool(sizeof(HvxSecurityEraseSetupVar)));
  const bool read = bytes != nullptr && stored != nullptr &&
                    !EFI_ERROR(gRT->GetVariable(kSecurityEraseVariableName, &kSecurityEraseFormsetGuid, nullptr, &size, bytes)) &&
                    StoredEraseVariableFrom(bytes, size, stored);
  // The buffer held passwords, so it is zeroed before it goes back to the pool; the failure branch
  // below does the same with stored.
  if (bytes != nullptr) ZeroMem(bytes, sizeof(HvxSecurityEraseSetupVar));
  FreePool(bytes);
  if (!read && stored != nullptr) {
    ZeroMem(stored, sizeof(*stored));
    FreePool(stored);
    stored = nullptr;
  }
  return stored;
}

// out is written only when the size is exact; otherwise it is left alone.
BOOLEAN StoredEraseVariableFrom(const UINT8 *data, UINTN size, HvxSecurityEraseSetupVar *out) {
  if (data == nullptr || out == nullptr || size != sizeof(HvxSecurityEraseSetupVar)) return FALSE;
  CopyMem(out, data, sizeof(*out));
  return TRUE;
}

// Slot and record share an index, so a choice does not follow its disk to another position in the
// enumeration.
BOOLEAN StoredSlotMatches(const SecurityDeviceRecord &record, const HvxSecurityEraseSetupVar &stored, UINTN slot) {
  if (slot >= kSecurityEraseSlots || record.Kind == kSecurityDeviceNone) return FALSE;
  CHAR16 serial[kSecurityEraseSerialChars] = {};
  // The cast through UINT8 stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  // SecurityEraseEntry widens the serial number the same way when it stores it.
  for (UINTN c = 0; c + 1 < kSecurityEraseSerialChars && record.SerialNumber[c] != 0; ++c) serial[c] = static_cast<UINT8>(record.SerialNumber[c]);
  const UINTN length = StrLen(serial);
  // The NUL is compared too, so "S12" does not match a stored "S123".
  return CompareMem(serial, stored.SerialNumber[slot], (length + 1) * sizeof(CHAR16)) == 0;
}

// The stored field may lack a NUL. At most chars - 1 characters are copied and the rest is zeroed,
// so out is terminated whenever chars is at least 1: with chars at 4, "ABCD" gives "ABC".
void CopyStoredField(CHAR16 *out, const CHAR16 *field, UINTN chars) {
  UINTN i = 0;
  for (; i + 1 < chars && field[i] != 0; ++i) out[i] = field[i];
  for (UINTN j = i; j < chars; ++j) out[j] = 0;
}

// Picks the TCG, ATA or NVMe function for one choice. Both password fields must be NUL-terminated,
// as RunPendingSecurityFunctions makes them with CopyStoredField. A set on a disk that has a
// password, or a change on one that has none, returns kSkippedFunctionStatus without calling a
// security function.
EFI_STATUS DispatchSecurityFunction(SecurityDeviceRecord *record, UINT8 function, const CHAR16 *password, const CHAR16 *newPassword) {
  if (record->Kind != kSecurityDeviceSata && record->Kind != kSecurityDeviceNvme) return EFI_NO_MEDIA;
  // Without this check a value that no case handles would fall through the switch and be reported
  // as EFI_SUCCESS.
  if (function == kFunctionNone || function > kFunctionClearPassword) return EFI_INVALID_PARAMETER;
  const bool sata = record->Kind == kSecurityDeviceSata;
  const bool installed = record->PasswordInstalled != 0;
  static const CHAR8 kEmpty[] = "";
  EFI_STATUS status = EFI_SUCCESS;
  if (record->UseTcg) {
    UINT8 *pass = TcgPasswordFromField(password);
    UINT8 *fresh = TcgPasswordFromField(newPassword);
    // A null buffer from the conversion is passed on as an empty password.
    const auto *p = pass != nullptr ? reinterpret_cast<const CHAR8 *>(pass) : kEmpty;
    const auto *n = fresh != nullptr ? reinterpret_cast<const CHAR8 *>(fresh) : kEmpty;
    // The PSID goes as typed, the low byte of each character.
    CHAR8 psid[kSecurityErasePasswordChars] = {};
    for (UINTN i = 0; i + 1 < kSecurityErasePasswordChars && password[i] != 0; ++i) psid[i] = static_cast<CHAR8>(password[i]);
    switch (function) {
      case kFunctionSetPassword: status = installed ? kSkippedFunctionStatus : TcgSetPassword(record, p); break;
      case kFunctionErasePassword: status = TcgEraseWithPassword(record, p); break;
      // An empty PSID gets its own status here and does not reach the drive.
      case kFunctionErasePsid: status = psid[0] == 0 ? kEmptyPsidStatus : TcgPsidRevert(record, psid); break;
      case kFunctionEraseNoPassword: status = TcgEraseWithPassword(record, kEmpty); break;
      // The new password comes first in this call, then the current one; the ATA branch keeps the
      // same order.
      case kFunctionChangePassword: status = installed ? TcgChangePassword(record, n, p) : kSkippedFunctionStatus; break;
      case kFunctionClearPassword: status = TcgClearPassword(record, p, AsciiStrLen(p)); break;
    }
    // The cases set status instead of returning, so this cleanup runs after each of them.
    ZeroMem(psid, sizeof(psid));
    FreePasswordBuffer(pass);
    FreePasswordBuffer(fresh);
    return status;
  }
  // Outside TCG the passwords are converted into fixed arrays on the stack, which are zeroed
  // before the function returns.
  UINT8 pass[kSecurityErasePasswordChars], fresh[kSecurityErasePasswordChars];
  AtaPasswordFromField(password, pass);
  AtaPasswordFromField(newPassword, fresh);
  const auto *p = reinterpret_cast<const CHAR8 *>(pass);
  switch (function) {
    case kFunctionSetPassword:
      // An NVMe record has no AtaPassThru pointer, so setting a password there is unsupported.
      status = installed ? kSkippedFunctionStatus : record->AtaPassThru == nullptr ? EFI_UNSUPPORTED : AtaSetPassword(record, p);
      break;
    case kFunctionErasePassword:
      // EFI_NO_MEDIA here reports a mismatch with the password state: this erase needs a password
      // installed, and kFunctionEraseNoPassword below needs none.
      status = !installed ? EFI_NO_MEDIA : sata ? AtaSecurityErase(record, p) : NvmeSecureErase(record, p);
      break;
    case kFunctionErasePsid: status = kSkippedFunctionStatus; break;
    case kFunctionEraseNoPassword:
      status = installed ? EFI_NO_MEDIA : sata ? AtaSecurityErase(record, kEmpty) : NvmeSecureErase(record, kEmpty);
      break;
    case kFunctionChangePassword:
      status = installed ? AtaChangePassword(record, reinterpret_cast<const CHAR8 *>(fresh), p) : kSkippedFunctionStatus;
      break;
    case kFunctionClearPassword: status = AtaClearPassword(record, p, AsciiStrLen(p)); break;
  }
  ZeroMem(pass, sizeof(pass));
  ZeroMem(fresh, sizeof(fresh));
  return status;
}

// Slots run in index order, and each status is recorded before the next slot starts. The result
// tells whether a function was tried, not whether it succeeded; SecurityEraseEntry resets the
// machine on TRUE.
BOOLEAN RunPendingSecurityFunctions(SecurityDeviceRecord *Records, UINT16 KeptCount, const HvxSecurityEraseSetupVar *Stored) {
  if (Records == nullptr || Stored == nullptr) return FALSE;
  BOOLEAN ran = FALSE;
  for (UINTN i = 0; i < KeptCount && i < kSecurityEraseSlots; ++i) {
    SecurityDeviceRecord &record = Records[i];
    // The slot runs only for the very disk its choice was made for.
    if (!StoredSlotMatches(record, *Stored, i)) continue;
    const UINT8 function = Stored->SecurityFunction[i];
    if (function == kFunctionNone) continue;

    ClearScreenBlack();
    ConOutPrint("\n");
    ConOutPrint(function == kFunctionSetPassword      ? "Security Function:   Set Password\n"
                : function == kFunctionChangePassword ? "Security Function:   Change Password\n"
                : function == kFunctionClearPassword  ? "Security Function:   Clear Password\n"
                                                      : "Security Function:   Security Erase\n");
    ConOutPrint("Storage:             %a \n", record.ModelName);
    CHAR16 password[kSecurityErasePasswordChars], newPassword[kSecurityErasePasswordChars];
    // The copies give each field a NUL, which DispatchSecurityFunction relies on.
    CopyStoredField(password, Stored->Password[i], kSecurityErasePasswordChars);
    CopyStoredField(newPassword, Stored->NewPassword[i], kSecurityErasePasswordChars);
    // Tells ResetInsideFunction which slot to record if the function resets the machine. Outside a
    // function the value is all ones, which fails the range check there.
    EraseState().runningSlot = i;
    const EFI_STATUS status = DispatchSecurityFunction(&record, function, password, newPassword);
    EraseState().runningSlot = ~UINTN{0};
    ZeroMem(password, sizeof(password));
    ZeroMem(newPassword, sizeof(newPassword));
    ConOutPrint("Erase Status:        %r \n", status);
    RecordEraseStatus(status, i);
    ran = TRUE;
  }
  return ran;
}

namespace {

// A reset inside a function (an Enterprise drive whose band tries are used up): the choice was
// wiped before anything ran, so the slot's status is all that is left to record.
void ResetInsideFunction(void *, const SecurityDeviceRecord *) {
  const UINTN slot = EraseState().runningSlot;
  if (slot < kSecurityEraseSlots) RecordEraseStatus(kResetInFunctionStatus, slot);
  IoWrite8(0xCF9, kResetPort);
}

// Undoes the two transport steps of SecurityEraseEntry in reverse order.
void Teardown() {
  RemoveAtaStorageSecurity();
  ControlPrivateAtaPassThru(FALSE, EraseState().image);
}

// Common way out of a failed start: releases the records and the page, stops the private pass-thru
// and returns the status it was given. With no records FreeSecurityDevices does nothing.
EFI_STATUS FailEntry(EFI_STATUS status) {
  SecurityEraseState &s = EraseState();
  FreeSecurityDevices(s.records, s.handleCount);
  s.records = nullptr;
  RemovePublishedHiiPackages();
  HiiUninstallImagePackageList(s.image);
  s.hiiHandle = nullptr;
  Teardown();
  return status;
}

}  // namespace

// Brings up the transports, lists the disks, publishes the page, replaces the stored choices with
// a fresh image and then runs what had been stored. In recovery mode it leaves at once, with
// nothing set up.
EFI_STATUS EFIAPI SecurityEraseEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (support::GetBootMode() == BOOT_IN_RECOVERY_MODE) return EFI_SUCCESS;
  SecurityEraseState &s = EraseState();
  s.image = ImageHandle;
  // The hooks are set before the enumeration, whose probe is the first use of the TCG functions
  // here.
  TcgFunctions().coldReset = ResetInsideFunction;
  TcgFunctions().ataSecurityErase = AtaSecurityErase;
  TcgFunctions().ataClearPassword = AtaClearPassword;

  ControlPrivateAtaPassThru(TRUE, ImageHandle);
  InstallAtaStorageSecurity();
  s.records = EnumerateSecurityDevices(&s.keptCount, &s.handleCount);
  // Written before the checks below, so Setup learns that there is no disk even when the start
  // then fails.
  InitSecuritySetupFlags(s.keptCount);

  // Tests handles, not kept disks: with handles but no disk kept, the page is still built.
  if (s.handleCount == 0) return FailEntry(EFI_INVALID_PARAMETER);
  s.forms[0] = {kSecurityEraseFormsetGuid, {nullptr, nullptr, nullptr}, kSecurityEraseClass, nullptr, nullptr, nullptr};
  if (EFI_ERROR(HiiInstallImagePackageList(ImageHandle, BuildSecurityErasePackageList())) ||
      EFI_ERROR(PublishImageHiiPackages(ImageHandle, s.forms, 1)) || s.forms[0].HiiHandle == nullptr)
    return FailEntry(EFI_INVALID_PARAMETER);
  s.hiiHandle = s.forms[0].HiiHandle;

  // Without the image nothing can be wiped, so nothing runs: the choices wait for the next boot.
  auto *image = static_cast<HvxSecurityEraseSetupVar *>(AllocateZeroPool(sizeof(HvxSecurityEraseSetupVar)));
  if (image == nullptr) return FailEntry(EFI_OUT_OF_RESOURCES);
  BuildSecurityEraseForm(image, s.hiiHandle, &s.keptCount, s.records);
  // Every kept disk's serial number goes into the image, page or not.
  for (UINTN k = 0; k < s.keptCount; ++k)
    for (UINTN c = 0; c + 1 < kSecurityEraseSerialChars && s.records[k].SerialNumber[c] != 0; ++c)
      image->SerialNumber[k][c] = static_cast<UINT8>(s.records[k].SerialNumber[c]);

  // The choices are read, then wiped, then run: a reset inside a function (or a power loss) can
  // never run them a second time.
  HvxSecurityEraseSetupVar *stored = ReadStoredEraseVariable();
  // Writing the fresh image over the variable is the wipe; the serial numbers in it are what
  // StoredSlotMatches compares at the next boot.
  EFI_STATUS wiped = gRT->SetVariable(kSecurityEraseVariableName, &kSecurityEraseFormsetGuid, kSecurityEraseVariableAttributes, sizeof(*image), image);
  // SetVariable refuses to change the attributes of an existing variable, but a size of 0 deletes
  // it, so the second try can create it anew.
  if (EFI_ERROR(wiped)) {
    // One left with other attributes goes first.
    gRT->SetVariable(kSecurityEraseVariableName, &kSecurityEraseFormsetGuid, 0, 0, nullptr);
    wiped = gRT->SetVariable(kSecurityEraseVariableName, &kSecurityEraseFormsetGuid, kSecurityEraseVariableAttributes, sizeof(*image), image);
  }
  ZeroMem(image, sizeof(*image));
  FreePool(image);
  // Choices that could not be wiped would run again at every boot: they do not run at all.
  const BOOLEAN ran = !EFI_ERROR(wiped) && RunPendingSecurityFunctions(s.records, s.keptCount, stored);
  if (stored != nullptr) {
    ZeroMem(stored, sizeof(*stored));
    FreePool(stored);
  }
  // The records hold pointers to the pass-thru, so they are released before Teardown stops it.
  FreeSecurityDevices(s.records, s.handleCount);
  s.records = nullptr;
  if (ran) {
    // The statuses are already in Setup and so outlast the reset. The dead loop keeps the driver
    // from returning while the reset takes effect.
    IoWrite8(0xCF9, kResetPort);
    CpuDeadLoop();
  }
  // CreateEventEx exists from system table revision 2.0 on.
  if (SystemTable->Hdr.Revision >= kSystemTableRevision20)
    gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &kEfiEventReadyToBootGuid, &s.readyToBoot);
  // The page stays published; just the private pass-thru and the ATA storage security are taken
  // down.
  Teardown();
  return EFI_SUCCESS;
}

}  // namespace storage
