/*
 * Carries out key operations on a KMIP server, using settings read from firmware variables. Each
 * operation goes through KmipBackend::Call, which fetches the settings anew, builds a request of
 * one batch item, tries the addresses in order over a fresh TLS connection and unpacks the
 * response. The public methods then turn the payload, or its absence, into an EFI status. Failure
 * texts are passed down by reference and end in error_. Private key bytes and response bytes are
 * overwritten at several points along the way, so changes to the control flow must keep those
 * steps reachable.
 */
#include "host/kms/kmip_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "uefi/storage_keys.h"

namespace host {

namespace {

using kmip::Item;
namespace tag = kmip::tag;

// Bounds the length a server may announce, since the response buffer is sized from it.
constexpr size_t kMaxMessage = 64 * 1024;

// Reports the oldest entry in OpenSSL's error queue and drops the rest, so that a later failure
// does not report a leftover from this one.
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "no further detail";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return text;
}

// An address field of HvxKMSConfig as ASCII: it ends at its first zero character inside its field.
std::optional<std::string> AddressText(const std::vector<UINT8> &config, size_t offset, size_t chars) {
  // Characters are 16-bit little-endian: the bytes 31 00 30 00 give "10".
  std::string text;
  for (size_t i = 0; i < chars; ++i) {
    const UINT16 c = static_cast<UINT16>(config[offset + 2 * i] | (config[offset + 2 * i + 1] << 8));
    if (c == 0) break;
    if (c > 0x7F) return std::nullopt;
    text.push_back(static_cast<char>(c));
    // The last slot must hold the terminator, so a field of N characters carries an address of at
    // most N - 1; a field filled to its end is rejected.
    if (i + 1 == chars) return std::nullopt;
  }
  in_addr parsed{};
  // inet_pton accepts dotted-decimal IPv4 and nothing else, so a host name or an incomplete
  // address gives nullopt.
  if (text.empty() || ::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
  return text;
}

// The first call passes no buffer and learns the size from EFI_BUFFER_TOO_SMALL; any other answer,
// such as a missing variable, counts as a failure.
bool ReadVariable(EFI_RUNTIME_SERVICES *rt, const char16_t *name, const EFI_GUID &guid, std::vector<UINT8> &out) {
  UINTN size = 0;
  UINT32 attributes = 0;
  if (rt->GetVariable(reinterpret_cast<const CHAR16 *>(name), &guid, &attributes, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return false;
  out.assign(size, 0);
  if (EFI_ERROR(rt->GetVariable(reinterpret_cast<const CHAR16 *>(name), &guid, &attributes, &size, out.data()))) return false;
  // The second call reports the size it really delivered, which may be smaller than the first
  // answer.
  out.resize(size);
  return true;
}

// One TLS 1.2 connection to the server; everything it holds goes with it.
class TlsConnection {
 public:
  // Also cleans up after an Open that stopped halfway, hence the checks. The shutdown has to come
  // before the close because it still writes to the socket, and SSL_free does not close a
  // descriptor given through SSL_set_fd.
  ~TlsConnection() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Loads the credentials before touching the network, so a bad certificate or key is reported
  // without a connection attempt. A failed step returns at once and leaves what was acquired to
  // the destructor. Call it once per object: a second call would overwrite the handles of the
  // first.
  bool Open(const KmipSettings &settings, const std::string &address, std::string &error) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return (error = "TLS: " + OpenSslError()), false;
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    // The d2i functions advance the pointer they are given, so p is a scratch copy that is set
    // again for each blob.
    const UINT8 *p = settings.caCertificate.data();
    X509 *ca = d2i_X509(nullptr, &p, static_cast<long>(settings.caCertificate.size()));
    if (ca == nullptr) return (error = "KmsCACertificate is not a DER certificate"), false;
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    // The store holds its own reference to the certificate, so this one can be dropped; the same
    // goes for the client certificate and key below.
    X509_free(ca);
    p = settings.clientCertificate.data();
    X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(settings.clientCertificate.size()));
    if (cert == nullptr) return (error = "KmsClientCertificate is not a DER certificate"), false;
    const int used = SSL_CTX_use_certificate(ctx_, cert);
    X509_free(cert);
    if (used != 1) return (error = "the client certificate: " + OpenSslError()), false;
    p = settings.clientKey.data();
    // The key type is worked out from the DER itself, so RSA and EC keys both load here.
    EVP_PKEY *key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(settings.clientKey.size()));
    if (key == nullptr) return (error = "KmsClientPrivateKey is not a DER private key"), false;
    const int keyUsed = SSL_CTX_use_PrivateKey(ctx_, key);
    EVP_PKEY_free(key);
    // The comparison is with the certificate already in the context, so the certificate has to be
    // loaded first.
    if (keyUsed != 1 || SSL_CTX_check_private_key(ctx_) != 1) return (error = "the client key does not match its certificate"), false;
    // Makes the handshake fail unless the server's chain verifies. No default trust paths are
    // loaded, so the CA added above is the sole root.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return (error = std::string("socket: ") + std::strerror(errno)), false;
    // Ten seconds for a blocking receive or send, so that a silent server cannot hang the boot.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(settings.port);
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&target), sizeof(target)) != 0)
      return (error = "connect to " + address + ":" + std::to_string(settings.port) + ": " + std::strerror(errno)), false;
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) return (error = "TLS: " + OpenSslError()), false;
    // The server's certificate must name the address the board was told to use.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), address.c_str());
    SSL_set_fd(ssl_, fd_);
    // Peer verification runs inside this call, so the trust store and the expected address have to
    // be set before it.
    if (SSL_connect(ssl_) != 1) return (error = "TLS handshake with " + address + ": " + OpenSslError()), false;
    return true;
  }

  bool Exchange(const std::vector<UINT8> &request, std::vector<UINT8> &response, std::string &error) {
    // Partial writes are not enabled, so a blocking SSL_write returns the full count or an error;
    // any other count means the request was not sent.
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
      return (error = "the request could not be sent"), false;
    // A message starts with a 3-byte tag, a 1-byte type and a 4-byte big-endian length that does
    // not count these eight bytes. Length bytes 00 00 01 20 mean 288 more bytes, 296 in total.
    UINT8 header[8];
    if (!ReadAll(header, sizeof(header))) return (error = "no response"), false;
    const size_t length = (size_t(header[4]) << 24) | (size_t(header[5]) << 16) | (size_t(header[6]) << 8) | header[7];
    if (length > kMaxMessage) return (error = "a response of " + std::to_string(length) + " bytes"), false;
    // The header stays at the front because the decoder expects the complete message.
    response.assign(header, header + sizeof(header));
    response.resize(sizeof(header) + length);
    if (!ReadAll(response.data() + sizeof(header), length)) return (error = "a response cut short"), false;
    return true;
  }

 private:
  // SSL_read may return less than asked for, for example one record's worth, so it is repeated
  // until size bytes have arrived. A closed connection, an error or a timeout gives false.
  bool ReadAll(UINT8 *data, size_t size) {
    while (size > 0) {
      const int n = SSL_read(ssl_, data, static_cast<int>(size));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  SSL_CTX *ctx_ = nullptr;
  SSL *ssl_ = nullptr;
  int fd_ = -1;
};

}  // namespace

std::optional<KmipSettings> ReadKmipSettings(EFI_RUNTIME_SERVICES *runtime, std::string &why) {
  KmipSettings s;
  std::vector<UINT8> config;
  // The exact size check is what allows the fixed offsets below to be read without further bounds
  // checks.
  if (!ReadVariable(runtime, u"HvxKMSConfig", kHvxKmsConfigGuid, config) || config.size() != kHvxKmsConfigSize)
    return (why = "no HvxKMSConfig of 904 bytes"), std::nullopt;
  for (const auto &[offset, chars] : {std::pair{kHvxKmsConfigFirstAddress, kHvxKmsConfigFirstAddressChars},
                                      std::pair{kHvxKmsConfigSecondAddress, kHvxKmsConfigSecondAddressChars}})
    if (auto text = AddressText(config, offset, chars)) s.addresses.push_back(*text);
  // A field without a usable address is skipped, so one good address is enough; reading fails here
  // when neither field gave one.
  if (s.addresses.empty()) return (why = "no valid server address"), std::nullopt;
  // The port is stored little-endian: the bytes 40 16 give 0x1640, which is 5696. Open converts it
  // to network order.
  s.port = static_cast<UINT16>(config[kHvxKmsConfigPort] | (config[kHvxKmsConfigPort + 1] << 8));
  if (s.port == 0) return (why = "no server port"), std::nullopt;
  if (!ReadVariable(runtime, u"KmsCACertificate", kKmsCaCertificateGuid, s.caCertificate)) return (why = "no KmsCACertificate"), std::nullopt;
  if (!ReadVariable(runtime, u"KmsClientCertificate", kKmsClientCertificateGuid, s.clientCertificate))
    return (why = "no KmsClientCertificate"), std::nullopt;
  if (!ReadVariable(runtime, u"KmsClientPrivateKey", kKmsClientPrivateKeyGuid, s.clientKey)) return (why = "no KmsClientPrivateKey"), std::nullopt;
  return s;
}

// The batch count is fixed at 1 to match the single batch item, and ReadKmipResponse expects the
// same count back.
std::vector<UINT8> BuildKmipRequest(UINT32 operation, std::vector<Item> payload) {
  Item header = Item::Struct(tag::kRequestHeader, {Item::Struct(tag::kProtocolVersion, {Item::Int(tag::kProtocolVersionMajor, 1),
                                                                                         Item::Int(tag::kProtocolVersionMinor, 1)}),
                                                    Item::Int(tag::kBatchCount, 1)});
  Item batch = Item::Struct(tag::kBatchItem, {Item::Enum(tag::kOperation, operation), Item::Struct(tag::kRequestPayload, std::move(payload))});
  return kmip::Encode(Item::Struct(tag::kRequestMessage, {std::move(header), std::move(batch)}));
}

// Checks the envelope from the outside in and stops at the first mismatch, with the reason in why.
// Find returns null for an absent member, so each level is tested before the next is looked up.
std::optional<Item> ReadKmipResponse(std::span<const UINT8> bytes, UINT32 operation, std::string &why) {
  auto message = kmip::Decode(bytes);
  if (!message || message->tag != tag::kResponseMessage || message->type != kmip::Type::Structure) return (why = "not a KMIP response"), std::nullopt;
  const Item *header = message->Find(tag::kResponseHeader);
  const Item *count = header != nullptr ? header->Find(tag::kBatchCount) : nullptr;
  if (count == nullptr || count->number != 1) return (why = "a response without one batch item"), std::nullopt;
  const Item *item = message->Find(tag::kBatchItem);
  if (item == nullptr) return (why = "a response without its batch item"), std::nullopt;
  const Item *op = item->Find(tag::kOperation);
  // A response that leaves the operation out is accepted; one that names a different operation is
  // not.
  if (op != nullptr && op->number != operation) return (why = "a response to another operation"), std::nullopt;
  const Item *status = item->Find(tag::kResultStatus);
  if (status == nullptr) return (why = "a response without a result"), std::nullopt;
  if (status->number != kmip::kResultSuccess) {
    const Item *message = item->Find(tag::kResultMessage);
    why = "the server refused: " + (message != nullptr ? message->AsText() : std::string("status ") + std::to_string(status->number));
    return std::nullopt;
  }
  const Item *payload = item->Find(tag::kResponsePayload);
  // A success without a payload gives an empty structure, so callers can take nullopt to mean
  // failure.
  return payload != nullptr ? *payload : Item::Struct(tag::kResponsePayload, {});
}

// The next address is tried when connecting or exchanging fails. Once a server has answered, its
// answer is final, even a refusal, because another address would not make the request more
// acceptable. If no address works, error_ describes the last one tried.
std::optional<Item> KmipBackend::Call(UINT32 operation, std::vector<Item> payload) {
  auto settings = settings_(error_);
  if (!settings) return std::nullopt;
  const std::vector<UINT8> request = BuildKmipRequest(operation, std::move(payload));
  std::optional<Item> result;
  for (const std::string &address : settings->addresses) {
    TlsConnection connection;
    std::vector<UINT8> response;
    if (!connection.Open(*settings, address, error_) || !connection.Exchange(request, response, error_)) continue;
    result = ReadKmipResponse(response, operation, error_);
    // A response to Get carries the key value, so the raw bytes are overwritten before the buffer
    // is released.
    OPENSSL_cleanse(response.data(), response.size());
    break;
  }
  OPENSSL_cleanse(settings->clientKey.data(), settings->clientKey.size());
  return result;
}

EFI_STATUS KmipBackend::Query() {
  // The arrival of a successful response is the whole test; the list of operations in it is not
  // examined.
  return Call(kmip::op::kQuery, {Item::Enum(tag::kQueryFunction, kmip::kQueryOperations)}) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS KmipBackend::Create(std::string &identifier, std::vector<UINT8> &key) {
  auto attribute = [](const char *name, Item value) {
    // Replaces whatever tag the value was built with, which is why the calls below pass 0.
    value.tag = tag::kAttributeValue;
    return Item::Struct(tag::kAttribute, {Item::Text(tag::kAttributeName, name), std::move(value)});
  };
  auto created = Call(kmip::op::kCreate, {Item::Enum(tag::kObjectType, kmip::kObjectSymmetricKey),
                                          Item::Struct(tag::kTemplateAttribute,
                                                       {attribute("Cryptographic Algorithm", Item::Enum(0, kmip::kAlgorithmAes)),
                                                        attribute("Cryptographic Length", Item::Int(0, 256)),
                                                        attribute("Cryptographic Usage Mask", Item::Int(0, kmip::kUsageEncrypt | kmip::kUsageDecrypt))})});
  if (!created) return EFI_DEVICE_ERROR;
  const Item *id = created->Find(tag::kUniqueIdentifier);
  if (id == nullptr || id->type != kmip::Type::TextString || id->bytes.empty()) return (error_ = "Create gave no identifier"), EFI_DEVICE_ERROR;
  identifier = id->AsText();
  // Create returns just an identifier, so the value is fetched by a second request on a new
  // connection. If that fails, identifier is already set and the status is the one from Get.
  return Get(identifier, key);
}

EFI_STATUS KmipBackend::Get(const std::string &identifier, std::vector<UINT8> &key) {
  auto got = Call(kmip::op::kGet, {Item::Text(tag::kUniqueIdentifier, identifier)});
  // Any failed call ends here, an unreachable server as well as an unknown identifier; error_
  // tells them apart.
  if (!got) return EFI_NOT_FOUND;
  const Item *symmetric = got->Find(tag::kSymmetricKey);
  const Item *block = symmetric != nullptr ? symmetric->Find(tag::kKeyBlock) : nullptr;
  const Item *value = block != nullptr ? block->Find(tag::kKeyValue) : nullptr;
  // The key value may be the byte string itself or a structure with the key material inside; both
  // lead to the same check.
  const Item *material = value != nullptr ? (value->type == kmip::Type::ByteString ? value : value->Find(tag::kKeyMaterial)) : nullptr;
  // 32 bytes are the 256 bits that Create asks for; a key of another length is refused, not cut or
  // padded.
  if (material == nullptr || material->type != kmip::Type::ByteString || material->bytes.size() != 32) {
    error_ = "Get gave no 256-bit key";
    return EFI_DEVICE_ERROR;
  }
  key = material->bytes;
  // Overwrites the copy inside the decoded payload once the caller has its own. The cast is valid
  // because got is not a const object.
  OPENSSL_cleanse(const_cast<UINT8 *>(material->bytes.data()), material->bytes.size());
  return EFI_SUCCESS;
}

EFI_STATUS KmipBackend::Destroy(const std::string &identifier) {
  return Call(kmip::op::kDestroy, {Item::Text(tag::kUniqueIdentifier, identifier)}) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace host
