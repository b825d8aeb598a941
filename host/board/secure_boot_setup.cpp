#include "host/board/secure_boot_setup.h"

#include <cstring>

#include "host/core/fatal.h"
#include "host/platform.h"
#include "uefi/protocol/variable_arch.h"
#include "uefi/variable.h"

namespace host {

namespace {

constexpr UINT32 kDatabaseAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                                       EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;

std::string StatusText(EFI_STATUS status) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(status));
  return text;
}

}  // namespace

void SecureBootSetup::Attach(HostPlatform &platform) {
  platform_ = &platform;
  log_.clear();
  event_ = nullptr;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  void *marker = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&kEfiVariableWriteArchProtocolGuid, nullptr, &marker))) {
    Apply();
    return;
  }
  if (EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnWritable, this, &event_)) ||
      EFI_ERROR(bs->RegisterProtocolNotify(&kEfiVariableWriteArchProtocolGuid, event_, &registration_)))
    HostFatal("the board could not wait for the variable services");
}

void EFIAPI SecureBootSetup::OnWritable(EFI_EVENT event, void *context) {
  auto *setup = static_cast<SecureBootSetup *>(context);
  EFI_BOOT_SERVICES *bs = setup->platform_->BootServices();
  void *marker = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&kEfiVariableWriteArchProtocolGuid, setup->registration_, &marker))) return;
  bs->CloseEvent(event);
  setup->event_ = nullptr;
  setup->Apply();
}

void SecureBootSetup::Apply() {
  EFI_RUNTIME_SERVICES *rt = platform_->RuntimeServices();
  if (!enrolled_) {
    enrolled_ = true;
    const std::pair<const char16_t *, const std::vector<UINT8> *> databases[] = {{u"db", &config_.db}, {u"dbx", &config_.dbx}, {u"dbt", &config_.dbt}};
    for (const auto &[name, value] : databases) {
      if (value->empty()) continue;
      // An append, so that enrolling into a database that already exists adds to it.
      EFI_VARIABLE_AUTHENTICATION_2 header{};
      header.TimeStamp = {2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
      header.AuthInfo.Hdr = {sizeof(WIN_CERTIFICATE_UEFI_GUID), WIN_CERT_REVISION, WIN_CERT_TYPE_EFI_GUID};
      header.AuthInfo.CertType = kEfiCertTypePkcs7Guid;
      std::vector<UINT8> payload(sizeof(header));
      std::memcpy(payload.data(), &header, sizeof(header));
      payload.insert(payload.end(), value->begin(), value->end());
      const EFI_STATUS status = rt->SetVariable(name, &kEfiImageSecurityDatabaseGuid, kDatabaseAttributes, payload.size(), payload.data());
      std::string who(name, name + std::char_traits<char16_t>::length(name));
      log_.push_back(EFI_ERROR(status) ? who + " was not enrolled: " + StatusText(status) : who + " enrolled");
    }
  }
  UINTN size = 0;
  if (rt->GetVariable(u"SecureBoot", &kEfiGlobalVariableGuid, nullptr, &size, nullptr) != EFI_NOT_FOUND) return;
  const UINT8 flag = config_.enabled ? 1 : 0;
  const EFI_STATUS status =
      rt->SetVariable(u"SecureBoot", &kEfiGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(flag), &flag);
  if (EFI_ERROR(status)) log_.push_back("SecureBoot could not be published: " + StatusText(status));
}

}  // namespace host
