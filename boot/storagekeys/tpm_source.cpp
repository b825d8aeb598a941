// The TPM key source: one drive password, made by the firmware, lives in NV index 0x01BFFFF1 and
// unlocks every drive (zero-padded to 32 bytes). The index is read- and write-locked once the
// drives are unlocked, until the TPM's next Startup(CLEAR). The password can be exported to
// TPMAuth.bin on a USB key and imported from one.
#include "boot/storagekeys/kestrune.h"
#include "lib/base_lib.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "support/support.h"

namespace storagekeys {

namespace {

constexpr CHAR16 kTpmConfigName[] = u"HvxHddTpmConfig";
constexpr UINTN kNvReadBuffer = 1026;
constexpr UINTN kRdRandRetries = 10;

[[noreturn]] void Fatal(const CHAR16 *text) { KestruneFatalError(text::kFatalErrorTitle, text, 0); }

// Byte `index` of HvxHddTpmConfig := value, the attributes and the other bytes as they are.
EFI_STATUS SetConfigByte(UINTN index, UINT8 value) {
  UINT8 buffer[8] = {};
  UINTN size = sizeof(buffer);
  UINT32 attributes = 0;
  EFI_STATUS status = gRT->GetVariable(kTpmConfigName, &kHvxHddTpmConfigGuid, &attributes, &size, buffer);
  if (EFI_ERROR(status)) return status;
  if (index >= size) return EFI_NOT_FOUND;
  buffer[index] = value;
  return gRT->SetVariable(kTpmConfigName, &kHvxHddTpmConfigGuid, attributes, size, buffer);
}

// Random words for the password: the TPM's generator, or the processor's without a TPM.
EFI_STATUS RandomWords(UINT32 *words, UINTN count) {
  if (LocateTcg2() != nullptr && !EFI_ERROR(Tpm2GetRandom(reinterpret_cast<UINT8 *>(words), count * sizeof(UINT32)))) return EFI_SUCCESS;
  for (UINTN i = 0; i < count; i += 2) {
    UINT64 value = 0;
    bool got = false;
    for (UINTN attempt = 0; attempt < kRdRandRetries && !got; ++attempt) got = AsmRdRand64(&value);
    if (!got) {
      Wipe(words, count * sizeof(UINT32));
      return EFI_DEVICE_ERROR;
    }
    words[i] = static_cast<UINT32>(value);
    if (i + 1 < count) words[i + 1] = static_cast<UINT32>(value >> 32);
    Wipe(&value, sizeof(value));
  }
  return EFI_SUCCESS;
}

void EFIAPI OnVolumeForExportOrImport(EFI_EVENT, void *) {
  TpmState &tpm = State().tpm;
  const bool exporting = tpm.volumeExport;
  // The file work runs at the application level, as a file system expects; the notification's
  // own level is put back before it returns.
  const EFI_TPL called = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(TPL_APPLICATION);
  for (;;) {
    EFI_HANDLE handle = NextNotifiedHandle(tpm.volumeRegistration);
    if (handle == nullptr) break;
    if (exporting)
      ExportTpmAuthFile(handle);
    else
      ImportTpmAuthFile(handle);
  }
  gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(called);
}

void WatchVolumes(bool exporting) {
  TpmState &tpm = State().tpm;
  if (tpm.volumeEvent != nullptr) return;
  tpm.volumeExport = exporting;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnVolumeForExportOrImport, nullptr, &tpm.volumeEvent))) return;
  if (EFI_ERROR(gBS->RegisterProtocolNotify(&kEfiSimpleFileSystemProtocolGuid, tpm.volumeEvent, &tpm.volumeRegistration))) {
    gBS->CloseEvent(tpm.volumeEvent);
    tpm.volumeEvent = nullptr;
  }
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *UsbFileSystem(EFI_HANDLE volume) {
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(support::HandleInterface(volume, kEfiSimpleFileSystemProtocolGuid));
  return fs != nullptr && IsUsbVolume(volume) ? fs : nullptr;
}

}  // namespace

// ---- The password ---------------------------------------------------------------------------

EFI_STATUS GenerateDrivePassword(UINT8 *buffer, UINTN *length) {
  if (buffer == nullptr || length == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 words[kGeneratedPasswordLength] = {};
  const EFI_STATUS status = RandomWords(words, kGeneratedPasswordLength);
  if (EFI_ERROR(status)) return status;
  for (UINTN i = 0; i < kGeneratedPasswordLength; ++i) {
    const UINT32 v = words[i] & 0x7FFFFFFF;
    buffer[i] = static_cast<UINT8>((i % 2) == 0 ? '1' + v % 10 : 'A' + v % 26);
  }
  Wipe(words, sizeof(words));
  *length = kGeneratedPasswordLength;
  return EFI_SUCCESS;
}

namespace {

// The password and a zero byte after it: the index's other bytes read back as a TPM leaves them
// (0xFF on every TPM 2.0 we know), and the read-back stops at the first zero.
EFI_STATUS WritePassword(const UINT8 *password, UINTN length) {
  if (password == nullptr || length == 0 || length > kKestrunePasswordSize) return EFI_INVALID_PARAMETER;
  UINT8 bytes[kKestrunePasswordSize + 1] = {};
  CopyMem(bytes, password, length);
  const EFI_STATUS status = Tpm2NvWrite(bytes, static_cast<UINT16>(length + 1));
  Wipe(bytes, sizeof(bytes));
  return status;
}

}  // namespace

EFI_STATUS StoreTpmDriveKey(const UINT8 *password, UINTN length) {
  if (password == nullptr || length == 0 || length > kKestrunePasswordSize) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = Tpm2NvDefineSpace();
  if (EFI_ERROR(status)) return status;
  return WritePassword(password, length);
}

EFI_STATUS ReadTpmDriveKey(KestrunePasswordBuffer &buffer) {
  PoolPtr<UINT8> data(static_cast<UINT8 *>(AllocateZeroPool(kNvReadBuffer)));
  if (!data) return EFI_OUT_OF_RESOURCES;
  UINTN got = 0;
  const EFI_STATUS status = Tpm2NvRead(data.Get(), kNvReadBuffer, &got);
  if (!EFI_ERROR(status)) {
    UINTN length = 0;
    while (length < got && length < kKestrunePasswordSize && data.Get()[length] != 0) ++length;
    Wipe(&buffer, sizeof(buffer));
    CopyMem(buffer.Password, data.Get(), length);
    buffer.Length = static_cast<UINT32>(length);
  }
  Wipe(data.Get(), kNvReadBuffer);
  return status;
}

void LoadTpmDriveKey() {
  TpmState &tpm = State().tpm;
  Wipe(&tpm.password, sizeof(tpm.password));
  if (LocateTcg2() == nullptr) return;
  if (tpm.mode == kKeyModeOn) {
    const EFI_STATUS read = Tpm2NvRead(nullptr, 0, nullptr);
    if (read == EFI_NOT_FOUND || read == EFI_NOT_READY) {
      UINT8 password[kGeneratedPasswordLength] = {};
      UINTN length = 0;
      if (EFI_ERROR(GenerateDrivePassword(password, &length))) Fatal(text::kGeneratePassword);
      // An index that exists but was never written is a store cut short before any drive took
      // its password: it gets a new one rather than stopping every boot.
      const EFI_STATUS stored = read == EFI_NOT_FOUND ? StoreTpmDriveKey(password, length) : WritePassword(password, length);
      Wipe(password, sizeof(password));
      if (EFI_ERROR(stored)) Fatal(text::kStorePassword);
    } else if (EFI_ERROR(read)) {
      Fatal(text::kTpmNotNormal);
    }
  } else if (tpm.mode == kKeyModeDisable) {
    const EFI_STATUS read = Tpm2NvRead(nullptr, 0, nullptr);
    // No index, or one never written: there is no password to take the drives back from.
    if (read == EFI_NOT_FOUND || read == EFI_NOT_READY) return;
    if (EFI_ERROR(read)) Fatal(text::kTpmNotNormal);
  } else {
    return;
  }
  if (EFI_ERROR(ReadTpmDriveKey(tpm.password))) Fatal(text::kGetTpmPassword);
}

// ---- Export and import ----------------------------------------------------------------------

void ExportTpmAuthFile(EFI_HANDLE volume) {
  TpmState &tpm = State().tpm;
  if (tpm.exportRequest == 0 || tpm.password.Length == 0) return;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = UsbFileSystem(volume);
  if (fs == nullptr) return;
  // An older export on this key is replaced by the password the TPM holds now.
  EFI_FILE_PROTOCOL *root = nullptr;
  if (EFI_ERROR(fs->OpenVolume(fs, &root))) return;
  EFI_FILE_PROTOCOL *file = nullptr;
  if (!EFI_ERROR(root->Open(root, &file, kTpmAuthFileName, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
    if (EFI_ERROR(file->Delete(file))) {
      root->Close(root);
      return;
    }
  }
  root->Close(root);
  UINT8 *encoded = nullptr;
  UINTN encodedSize = 0;
  if (EFI_ERROR(SystemHashEncode(tpm.password.Password, tpm.password.Length, &encoded, &encodedSize))) return;
  const EFI_STATUS status = CreateVolumeFile(fs, kTpmAuthFileName, encoded, encodedSize);
  WipeAndFree(encoded, encodedSize);
  if (EFI_ERROR(status)) return;
  SetConfigByte(1, 0);
  tpm.exportRequest = 0;
}

void ImportTpmAuthFile(EFI_HANDLE volume) {
  TpmState &tpm = State().tpm;
  if (tpm.importRequest == 0 || tpm.password.Length != 0) return;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = UsbFileSystem(volume);
  if (fs == nullptr) return;
  UINT8 *content = nullptr;
  UINTN contentSize = 0;
  if (EFI_ERROR(ReadVolumeFile(fs, kTpmAuthFileName, kKeyFileReadLimit, &content, &contentSize))) return;
  UINT8 *password = nullptr;
  UINTN length = 0;
  const EFI_STATUS decoded = SystemHashDecode(content, contentSize, &password, &length);
  WipeAndFree(content, kKeyFileReadLimit);
  if (EFI_ERROR(decoded)) return;
  // The TPM reads the password back up to its first zero byte, so one with a zero inside (or
  // none at all, or more than the password buffer holds) would unlock nothing later.
  bool usable = length >= 1 && length <= kKestrunePasswordSize;
  for (UINTN i = 0; usable && i < length; ++i) usable = password[i] != 0;
  if (!usable) {
    WipeAndFree(password, length);
    return;
  }
  // A TPM that holds a drive password already keeps it: the drives may be locked with it.
  const EFI_STATUS existing = Tpm2NvRead(nullptr, 0, nullptr);
  if (existing != EFI_NOT_FOUND) {
    WipeAndFree(password, length);
    SetConfigByte(2, 0);
    tpm.importRequest = 0;
    KestruneFatalError(text::kFatalErrorTitle, text::kTpmHasKey, 0);
  }
  const EFI_STATUS stored = StoreTpmDriveKey(password, length);
  WipeAndFree(password, length);
  if (EFI_ERROR(stored)) return;
  SetConfigByte(2, 0);
  tpm.importRequest = 0;
  SetConfigByte(0, kKeyModeOn);
  tpm.mode = kKeyModeOn;
  KestruneFatalError(text::kResetTitle, text::kImportDone, 5);
}

// ---- Steps ----------------------------------------------------------------------------------

EFI_STATUS TpmConfigurationStep() {
  TpmState &tpm = State().tpm;
  UINT8 values[3] = {tpm.mode, tpm.exportRequest, tpm.importRequest};
  ReadSourceConfiguration(Source::Tpm, kTpmConfigName, kHvxHddTpmConfigGuid, values, sizeof(values));
  tpm.mode = values[0];
  tpm.exportRequest = values[1];
  tpm.importRequest = values[2];
  if (tpm.mode != kKeyModeOff) {
    if (LocateTcg2() == nullptr) return EFI_NOT_FOUND;
    LoadTpmDriveKey();
    if (tpm.exportRequest != 0) {
      if (tpm.password.Length == 0) {
        SetConfigByte(1, 0);
        tpm.exportRequest = 0;
        KestruneFatalError(text::kFatalErrorTitle, text::kNoTpmKey, 0);
      }
      support::ProtocolHandles volumes(kEfiSimpleFileSystemProtocolGuid);
      for (EFI_HANDLE volume : volumes) ExportTpmAuthFile(volume);
      if (tpm.exportRequest != 0) WatchVolumes(true);
    }
    InstallModeKey(kHvxTpmModeKeyGuid, tpm.password, tpm.modeKeyHandle);
    ResetSystemHook(Source::Tpm);
  } else if (tpm.importRequest != 0) {
    support::ProtocolHandles volumes(kEfiSimpleFileSystemProtocolGuid);
    for (EFI_HANDLE volume : volumes) ImportTpmAuthFile(volume);
    WatchVolumes(false);
  }
  return EFI_SUCCESS;
}

EFI_STATUS TpmScanStep() {
  if (State().tpm.mode == kKeyModeOff) return EFI_SUCCESS;
  return ScanForDrives(Source::Tpm);
}

// The drive work of the TPM and USB sources: the same rule, the same fatal stops.
EFI_STATUS PasswordDrivesStep(SourceState &source, const KestrunePasswordBuffer &password) {
  ClaimDrives(source.drives);
  ProbeKestruneDrives(source.drives);
  EFI_STATUS result = EFI_SUCCESS;
  for (KestruneDrive *d = FirstDrive(source.drives); d != nullptr; d = NextDrive(source.drives, d)) {
    if (!d->TcgUsable) continue;
    if (password.Length == 0) {
      result = EFI_NOT_FOUND;
      continue;
    }
    DriveKeyFromSecret(password.Password, password.Length, d->Key);
    const BOOLEAN enabled = DriveLockingEnabled(d);
    if (source.mode == kKeyModeOn) {
      ApplyFailure failure = ApplyFailure::None;
      result = ApplyDriveKey(d, enabled, &failure);
      if (failure == ApplyFailure::TakeOwnership) KestruneFatalError(text::kFatalErrorTitle, text::kSetNvmePassword, 0);
      if (failure == ApplyFailure::Unlock) KestruneFatalError(text::kFatalErrorTitle, text::kUnlockNvme, 0);
    } else if (source.mode == kKeyModeDisable && enabled) {
      result = DisableDriveLock(d);
      if (EFI_ERROR(result)) KestruneFatalError(text::kFatalErrorTitle, text::kDisableNvme, 0);
    }
  }
  return result;
}

EFI_STATUS TpmDrivesStep() {
  TpmState &tpm = State().tpm;
  if (tpm.mode == kKeyModeOff) return EFI_SUCCESS;
  if (!DriveStepsEnabled(tpm.kestruneConfig)) return EFI_UNSUPPORTED;
  if (LocateTcg2() == nullptr) return EFI_NOT_FOUND;
  if (tpm.password.Length == 0) return EFI_SUCCESS;
  return PasswordDrivesStep(tpm, tpm.password);
}

EFI_STATUS TpmCleanUpStep() {
  ReleaseDrives(State().tpm.drives);
  return EFI_SUCCESS;
}

EFI_STATUS TpmOneShotStep() {
  TpmState &tpm = State().tpm;
  if (tpm.mode == kKeyModeOff || LocateTcg2() == nullptr) return EFI_SUCCESS;
  const EFI_STATUS read = Tpm2NvRead(nullptr, 0, nullptr);
  // A disable request also takes away an index that was defined but never written.
  if (EFI_ERROR(read) && !(tpm.mode == kKeyModeDisable && read == EFI_NOT_READY)) return EFI_SUCCESS;
  if (tpm.mode == kKeyModeOn) {
    const EFI_STATUS readLock = Tpm2NvReadLock();
    const EFI_STATUS writeLock = Tpm2NvWriteLock();
    // Locked, the index answers NV_LOCKED until the next Startup(CLEAR); anything else means the
    // password stays readable for whatever runs next, which is reported.
    const EFI_STATUS again = Tpm2NvRead(nullptr, 0, nullptr);
    if (EFI_ERROR(readLock) || EFI_ERROR(writeLock) || again != EFI_ACCESS_DENIED)
      ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, kErrorTpmIndexLock);
    return EFI_ERROR(readLock) ? readLock : writeLock;
  }
  if (tpm.mode == kKeyModeDisable) {
    Tpm2NvUndefineSpace();
    const EFI_STATUS status = SetConfigByte(0, kKeyModeOff);
    tpm.mode = kKeyModeOff;
    return status;
  }
  return EFI_SUCCESS;
}

}  // namespace storagekeys
