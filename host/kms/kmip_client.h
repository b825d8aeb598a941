// The platform's KMIP client: KMIP 1.1 over TLS 1.2 (OpenSSL) to the key server HvxKMSConfig
// names (the first address that is valid, then the second), with the three certificate variables
// as they are stored (DER): the CA that signed the server's certificate, which must also name the
// server's address; the client's certificate and its private key. GetServiceStatus is a Query of
// the operations, CreateKey a Create of an AES-256 key followed by a Get of its value, GetKey a
// Get, DeleteKey a Destroy. One TLS connection per operation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/kms/kmip_ttlv.h"
#include "host/kms/kms_backend.h"
#include "uefi/system_table.h"

namespace host {

struct KmipSettings {
  std::vector<std::string> addresses;  // IPv4 texts, in the order tried
  UINT16 port = 0;
  std::vector<UINT8> caCertificate, clientCertificate, clientKey;  // DER
};

// The settings from the board's variables; nullopt (and why) when they are missing or unusable.
std::optional<KmipSettings> ReadKmipSettings(EFI_RUNTIME_SERVICES *runtime, std::string &why);

class KmipBackend : public KmsBackend {
 public:
  // `settings` is asked at every operation (the variables may change between boots).
  explicit KmipBackend(std::function<std::optional<KmipSettings>(std::string &why)> settings) : settings_(std::move(settings)) {}

  EFI_STATUS Query() override;
  EFI_STATUS Create(std::string &identifier, std::vector<UINT8> &key) override;
  EFI_STATUS Get(const std::string &identifier, std::vector<UINT8> &key) override;
  EFI_STATUS Destroy(const std::string &identifier) override;
  std::string LastError() const override { return error_; }

 private:
  // One request with one batch item; the response's payload when the item succeeded.
  std::optional<kmip::Item> Call(UINT32 operation, std::vector<kmip::Item> payload);
  std::function<std::optional<KmipSettings>(std::string &why)> settings_;
  std::string error_;
};

// A request message of one batch item, KMIP 1.1.
std::vector<UINT8> BuildKmipRequest(UINT32 operation, std::vector<kmip::Item> payload);
// The payload of a one-item response for `operation`: nullopt and why when the message does not
// hold together or the item did not succeed.
std::optional<kmip::Item> ReadKmipResponse(std::span<const UINT8> bytes, UINT32 operation, std::string &why);

}  // namespace host
