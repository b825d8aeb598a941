// The key-server probe the BMC asks for: the certificates and settings are checked, then a test
// key is created, fetched and deleted on the server; the outcome is a text for the BMC's side.
#include "boot/storagekeys/kestrune.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/variable.h"

namespace storagekeys {

namespace {

// Answers a request, left in a UEFI variable, to test the key server. ProbeKmsServer reads and
// deletes the request, then RunProbe moves from stored settings to live calls. Up to key creation
// the first failed check ends the run, so no test key is made until the certificates,
// configuration, address, port, protocol and service status have passed. The text it returns is
// widened to 16-bit characters and stored in a second variable before the report protocol is
// called.
constexpr CHAR16 kProbeRequestName[] = u"KmsServerProbe_from_OOB";
constexpr CHAR16 kProbeResultName[] = u"KmsServerProbeResult_for_OOB";
constexpr UINTN kProbeAttempts = 5;
constexpr UINTN kProbeResultChars = 199;

// Asked with size 0 and no buffer, a variable that holds data answers EFI_BUFFER_TOO_SMALL, so
// that error counts as present.
bool VariableExists(const CHAR16 *name, const EFI_GUID &guid) {
  UINTN size = 0;
  UINT32 attributes = 0;
  const EFI_STATUS status = gRT->GetVariable(name, &guid, &attributes, &size, nullptr);
  return status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL;
}

EFI_STATUS ProbeCall(EFI_KMS_PROTOCOL *kms, EFI_KMS_KEY_CALL member, EFI_KMS_KEY_DESCRIPTOR &d) {
  EFI_STATUS status = EFI_DEVICE_ERROR;
  for (UINTN i = 0; i < kProbeAttempts; ++i) {
    // Preset to an error on each attempt, so a call that returns EFI_SUCCESS without setting the
    // key's status counts as failed and is repeated.
    d.KeyStatus = EFI_NOT_FOUND;
    UINT16 count = 1;
    status = member(kms, nullptr, &count, &d, nullptr, nullptr);
    if (!EFI_ERROR(status) && !EFI_ERROR(d.KeyStatus)) return EFI_SUCCESS;
    // The call went through but the key did not: its status is kept, so running out of attempts
    // cannot return success.
    if (!EFI_ERROR(status)) status = d.KeyStatus;
  }
  return status;
}

// Runs the checks in order; the first that fails gives the text.
const CHAR8 *RunProbe() {
  if (!VariableExists(u"KmsCACertificate", kKmsCaCertificateGuid)) return probe::kNoCaCert;
  if (!VariableExists(u"KmsClientCertificate", kKmsClientCertificateGuid)) return probe::kNoClientCert;
  if (!VariableExists(u"KmsClientPrivateKey", kKmsClientPrivateKeyGuid)) return probe::kNoPrivateKey;
  UINT8 config[kHvxKmsConfigSize] = {};
  UINTN size = sizeof(config);
  UINT32 attributes = 0;
  // A longer variable fails the read and a shorter one shows in size, so the offsets below apply
  // to a complete record.
  if (EFI_ERROR(gRT->GetVariable(u"HvxKMSConfig", &kHvxKmsConfigGuid, &attributes, &size, config)) || size != kHvxKmsConfigSize) return probe::kNoConfig;
  const std::span<const UINT8> record(config, sizeof(config));
  const bool first = ValidKmsAddress(record.subspan(kHvxKmsConfigFirstAddress, kHvxKmsConfigFirstAddressChars * 2), kHvxKmsConfigFirstAddressChars);
  const bool second = ValidKmsAddress(record.subspan(kHvxKmsConfigSecondAddress, kHvxKmsConfigSecondAddressChars * 2), kHvxKmsConfigSecondAddressChars);
  if (!first && !second) return probe::kBadAddress;
  if (ReadUnaligned16(config + kHvxKmsConfigPort) == 0) return probe::kBadPort;
  EFI_KMS_PROTOCOL *kms = LocateKms();
  if (kms == nullptr) return probe::kNoProtocol;
  bool reachable = false;
  for (UINTN i = 0; i < kProbeAttempts && !reachable; ++i) reachable = !EFI_ERROR(kms->GetServiceStatus(kms));
  if (!reachable) return probe::kNotConnectable;

  // The probe's own descriptor: the value in a buffer of ours, the identifier the server's.
  UINT8 value[kEfiKmsGeneric256Size] = {};
  EFI_KMS_KEY_DESCRIPTOR d{};
  CopyGuid(&d.KeyFormat, &kEfiKmsFormatGeneric256Guid);
  d.KeyValue = value;
  const CHAR8 *result = probe::kWorks;
  if (EFI_ERROR(ProbeCall(kms, kms->CreateKey, d)) || d.KeyIdentifier == nullptr || d.KeyIdentifierSize == 0) {
    result = probe::kCreateFailed;
  } else {
    // Fetch and delete both use the identifier that the create call left in the descriptor.
    if (EFI_ERROR(ProbeCall(kms, kms->GetKey, d))) result = probe::kGetFailed;
    // A test key that was made is deleted whatever the fetch gave.
    if (EFI_ERROR(ProbeCall(kms, kms->DeleteKey, d)) && result == probe::kWorks) result = probe::kDeleteFailed;
  }
  // KeyValue may now point to a buffer from the KMS, which is freed here; value is on the stack
  // and must not be.
  if (d.KeyValue != nullptr && d.KeyValue != value) WipeAndFree(d.KeyValue, kEfiKmsGeneric256Size);
  FreePool(d.KeyIdentifier);
  Wipe(value, sizeof(value));
  return result;
}

}  // namespace

bool ValidKmsAddress(std::span<const UINT8> field, UINTN maxChars) {
  const ByteReader in(field);
  UINTN length = 0, dots = 0;
  for (;; ++length) {
    // The text must end inside its own field.
    if (length >= maxChars) return false;
    UINT16 c = 0;
    if (!in.U16(length * 2, c)) return false;
    if (c == 0) break;
    if (c == u'.')
      ++dots;
    else if (c < u'0' || c > u'9')
      return false;
  }
  return length >= 7 && dots == 3;
}

EFI_STATUS ProbeKmsServer() {
  UINT8 request = 0;
  UINTN size = sizeof(request);
  UINT32 attributes = 0;
  if (EFI_ERROR(gRT->GetVariable(kProbeRequestName, &kKmsServerProbeGuid, &attributes, &size, &request)) || size != 1 || request == 0) return EFI_SUCCESS;
  // Deleted before the probe runs, so one request gives one probe even if the boot does not get
  // past it.
  gRT->SetVariable(kProbeRequestName, &kKmsServerProbeGuid, attributes, 0, nullptr);
  const CHAR8 *text = RunProbe();
  CHAR16 result[kKmsProbeResultSize / 2] = {};
  for (UINTN i = 0; i < kProbeResultChars && text[i] != 0; ++i) result[i] = static_cast<UINT8>(text[i]);
  gRT->SetVariable(kProbeResultName, &kKmsServerProbeGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, kKmsProbeResultSize, result);
  void *report = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kKmsProbeReportGuid, nullptr, &report))) return EFI_NOT_FOUND;
  return static_cast<KmsProbeReport *>(report)->Report();
}

}  // namespace storagekeys
