/*
 * Enrolls the configured keys once variables can be written. Attach runs Enroll at once when the
 * write protocol is already there; otherwise it registers an event, and OnWritable runs Enroll
 * when the protocol appears. Enroll writes the lists, notes each outcome in the log, and resets
 * the board only if PK was accepted.
 */
#include "host/board/secure_boot_setup.h"

#include <cstring>

#include "host/board/status_text.h"
#include "host/core/fatal.h"
#include "host/platform.h"
#include "uefi/protocol/variable_arch.h"
#include "uefi/variable.h"

namespace host {

namespace {

constexpr UINT32 kKeyAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                                  EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// The list behind a time-based descriptor that carries no signature.
std::vector<UINT8> UnsignedPayload(const std::vector<UINT8> &list) {
  // The certificate length covers its header alone, as no signature data follows, and the key list
  // comes straight after the descriptor. The time's fields after the seconds stay zero, as UEFI
  // asks of such a time stamp.
  EFI_VARIABLE_AUTHENTICATION_2 header{};
  header.TimeStamp = {2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  header.AuthInfo.Hdr = {sizeof(WIN_CERTIFICATE_UEFI_GUID), WIN_CERT_REVISION, WIN_CERT_TYPE_EFI_GUID};
  header.AuthInfo.CertType = kEfiCertTypePkcs7Guid;
  std::vector<UINT8> payload(sizeof(header));
  std::memcpy(payload.data(), &header, sizeof(header));
  payload.insert(payload.end(), list.begin(), list.end());
  return payload;
}

}  // namespace

void SecureBootSetup::Attach(HostPlatform &platform) {
  platform_ = &platform;
  // Log and event belong to one boot, so an earlier boot's are dropped before anything else is
  // decided.
  log_.clear();
  event_ = nullptr;
  if (keys_.Empty()) return;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  void *marker = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&kEfiVariableWriteArchProtocolGuid, nullptr, &marker))) {
    Enroll();
    return;
  }
  // The event carries this object as its context, so the object must outlive the wait.
  if (EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnWritable, this, &event_)) ||
      EFI_ERROR(bs->RegisterProtocolNotify(&kEfiVariableWriteArchProtocolGuid, event_, &registration_)))
    HostFatal("the board could not wait for the variable services");
}

void EFIAPI SecureBootSetup::OnWritable(EFI_EVENT event, void *context) {
  auto *setup = static_cast<SecureBootSetup *>(context);
  EFI_BOOT_SERVICES *bs = setup->platform_->BootServices();
  void *marker = nullptr;
  // A signal with no new instance behind it leaves the event in place for the next one.
  if (EFI_ERROR(bs->LocateProtocol(&kEfiVariableWriteArchProtocolGuid, setup->registration_, &marker))) return;
  // Closed before Enroll, which may reset the board, so that a further instance does not start a
  // second enrollment.
  bs->CloseEvent(event);
  setup->event_ = nullptr;
  setup->Enroll();
}

void SecureBootSetup::Enroll() {
  EFI_RUNTIME_SERVICES *rt = platform_->RuntimeServices();
  UINTN size = 0;
  // With no buffer, a PK that exists gives an error other than EFI_NOT_FOUND. Whatever that status
  // is, nothing is written, audit mode included.
  if (rt->GetVariable(u"PK", &kEfiGlobalVariableGuid, nullptr, &size, nullptr) != EFI_NOT_FOUND) {
    log_.push_back("PK already enrolled; the keys stay as they are");
    return;
  }
  // In UEFI's order: the databases and KEK append to what the board holds; PK goes last, since
  // it ends Setup mode.
  const struct {
    const char16_t *name;
    const EFI_GUID *guid;
    const std::vector<UINT8> *list;
    UINT32 attributes;
  } keys[] = {{u"db", &kEfiImageSecurityDatabaseGuid, &keys_.db, kKeyAttributes | EFI_VARIABLE_APPEND_WRITE},
              {u"dbx", &kEfiImageSecurityDatabaseGuid, &keys_.dbx, kKeyAttributes | EFI_VARIABLE_APPEND_WRITE},
              {u"dbt", &kEfiImageSecurityDatabaseGuid, &keys_.dbt, kKeyAttributes | EFI_VARIABLE_APPEND_WRITE},
              {u"KEK", &kEfiGlobalVariableGuid, &keys_.kek, kKeyAttributes | EFI_VARIABLE_APPEND_WRITE},
              {u"PK", &kEfiGlobalVariableGuid, &keys_.pk, kKeyAttributes}};
  bool pk = false;
  for (const auto &key : keys) {
    // An empty list is skipped without a log line. A refused write is logged, and the keys after
    // it are still tried.
    if (key.list->empty()) continue;
    const std::vector<UINT8> payload = UnsignedPayload(*key.list);
    const EFI_STATUS status = rt->SetVariable(key.name, key.guid, key.attributes, payload.size(), payload.data());
    const std::string who(key.name, key.name + std::char_traits<char16_t>::length(key.name));
    log_.push_back(EFI_ERROR(status) ? who + " was not enrolled: " + StatusText(status) : who + " enrolled");
    pk = pk || (key.list == &keys_.pk && !EFI_ERROR(status));
  }
  if (keys_.auditMode) {
    // Written without the non-volatile attribute, so the setting belongs to this boot; when no PK
    // was accepted, the return below keeps the board running with it.
    const UINT8 on = 1;
    const EFI_STATUS status =
        rt->SetVariable(u"AuditMode", &kEfiGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(on), &on);
    log_.push_back(EFI_ERROR(status) ? "audit mode was not set: " + StatusText(status) : "audit mode set");
  }
  if (!pk) return;
  // The keys take effect at the next start, as after an operator saves them in setup.
  log_.push_back("resetting so that Secure Boot starts");
  rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}

}  // namespace host
