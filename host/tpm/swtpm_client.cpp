/*
 * Talks to swtpm over TCP and builds and reads the TPM 2.0 messages for it. Submit sends a
 * finished command on the command port and takes a reply whose length comes from its own header;
 * Reset goes through Control on the control port. Both open a connection through Connect and close
 * it before returning, and failures leave a text in error_. The command builders share one path:
 * Header, then the parameters in big-endian order, then Finish.
 */
#include "host/tpm/swtpm_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

constexpr UINT32 kCmdInit = 0x00000002;
// Bounds the memory that a reply's size field can make Submit reserve.
constexpr UINTN kMaxResponse = 4096;
constexpr UINT16 kTagNoSessions = 0x8001, kTagSessions = 0x8002;
constexpr UINT32 kCcStartup = 0x00000144, kCcPcrExtend = 0x00000182, kCcGetCapability = 0x0000017A;
constexpr UINT32 kRsPw = 0x40000009;
constexpr UINT32 kCapPcrs = 0x00000005;

void Be16(std::vector<UINT8> &out, UINT16 v) { out.insert(out.end(), {UINT8(v >> 8), UINT8(v)}); }
void Be32(std::vector<UINT8> &out, UINT32 v) { out.insert(out.end(), {UINT8(v >> 24), UINT8(v >> 16), UINT8(v >> 8), UINT8(v)}); }
UINT32 Get32(const UINT8 *p) { return UINT32(p[0]) << 24 | UINT32(p[1]) << 16 | UINT32(p[2]) << 8 | p[3]; }

// The header's size field, once the command is whole.
std::vector<UINT8> Finish(std::vector<UINT8> command) {
  // Bytes 2 to 5 hold the length of the whole command, header included: a startup command is 10 +
  // 2 bytes, so they become 00 00 00 0C.
  const UINT32 size = static_cast<UINT32>(command.size());
  command[2] = UINT8(size >> 24);
  command[3] = UINT8(size >> 16);
  command[4] = UINT8(size >> 8);
  command[5] = UINT8(size);
  return command;
}

std::vector<UINT8> Header(UINT16 tag, UINT32 code) {
  std::vector<UINT8> out;
  Be16(out, tag);
  // A place for the size, which is not known until Finish.
  Be32(out, 0);
  Be32(out, code);
  return out;
}

bool SendAll(int fd, const UINT8 *data, size_t size) {
  while (size != 0) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, UINT8 *data, size_t size) {
  while (size != 0) {
    const ssize_t n = recv(fd, data, size, 0);
    // Zero means the other side closed before all the bytes came, which is as much a failure as an
    // error or a timeout.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SwtpmClient::SwtpmClient(std::string host, UINT16 commandPort, UINT16 controlPort)
    : host_(std::move(host)), commandPort_(commandPort), controlPort_(controlPort) {}

// Gives a connected socket that the caller must close, or -1.
int SwtpmClient::Connect(UINT16 port, std::string *error) {
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host_.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    if (error) *error = "cannot resolve " + host_;
    return -1;
  }
  int fd = -1;
  // A name may resolve to several addresses, IPv6 and IPv4 among them; they are tried in turn
  // until one connects.
  for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0) {
      // A TPM that stops answering fails the command instead of stopping the board.
      timeval timeout{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    }
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0 && error) *error = "cannot connect to " + host_ + ":" + std::to_string(port) + ": " + std::strerror(errno);
  return fd;
}

// Takes just the four-byte result code from the reply. On failure reply is left as it was, and
// error may be null.
bool SwtpmClient::Control(UINT32 command, std::span<const UINT8> payload, std::vector<UINT8> *reply, std::string *error) {
  const int fd = Connect(controlPort_, error);
  if (fd < 0) return false;
  std::vector<UINT8> message;
  Be32(message, command);
  message.insert(message.end(), payload.begin(), payload.end());
  UINT8 result[4];
  const bool ok = SendAll(fd, message.data(), message.size()) && ReceiveAll(fd, result, sizeof(result));
  close(fd);
  if (!ok) {
    if (error) *error = "swtpm's control channel did not answer";
    return false;
  }
  reply->assign(result, result + sizeof(result));
  return true;
}

bool SwtpmClient::Reset() {
  std::vector<UINT8> reply;
  const UINT8 flags[4] = {0, 0, 0, 0};
  error_.clear();
  if (!Control(kCmdInit, flags, &reply, &error_)) return false;
  // An answer is not yet success: the result code must be 0 as well.
  if (Get32(reply.data()) != 0) {
    error_ = "swtpm refused CMD_INIT";
    return false;
  }
  return true;
}

EFI_STATUS SwtpmClient::Submit(std::span<const UINT8> command, std::vector<UINT8> *response) {
  if (response == nullptr) return EFI_INVALID_PARAMETER;
  // Cleared first, so a failed call never leaves an older reply behind. A TPM that cannot be
  // reached gives EFI_NOT_READY; trouble after connecting gives EFI_DEVICE_ERROR.
  response->clear();
  const int fd = Connect(commandPort_, &error_);
  if (fd < 0) return EFI_NOT_READY;
  EFI_STATUS status = EFI_DEVICE_ERROR;
  UINT8 header[10];
  if (!SendAll(fd, command.data(), command.size())) {
    error_ = "the command could not be sent";
  } else if (!ReceiveAll(fd, header, sizeof(header))) {
    error_ = "no response";
  } else if (const UINT32 size = Get32(header + 2); size < sizeof(header) || size > kMaxResponse) {
    error_ = "a response of " + std::to_string(size) + " bytes";
  } else {
    // The size counts the header already received, and the check above keeps the subtraction from
    // wrapping: a size of 12 leaves 2 bytes to read, a size of 10 none.
    response->assign(header, header + sizeof(header));
    response->resize(size);
    if (ReceiveAll(fd, response->data() + sizeof(header), size - sizeof(header))) {
      status = EFI_SUCCESS;
    } else {
      error_ = "a response cut short";
      response->clear();
    }
  }
  close(fd);
  return status;
}

bool SwtpmClient::Execute(std::span<const UINT8> command, std::vector<UINT8> &response) { return !EFI_ERROR(Submit(command, &response)); }

// The code follows the tag (2 bytes) and the size (4), hence offset 6.
UINT32 SwtpmClient::ResponseCode(std::span<const UINT8> response) { return response.size() < 10 ? 0xFFFFFFFFu : Get32(response.data() + 6); }

std::vector<UINT8> Tpm2StartupCommand(UINT16 startupType) {
  std::vector<UINT8> out = Header(kTagNoSessions, kCcStartup);
  Be16(out, startupType);
  return Finish(std::move(out));
}

std::vector<UINT8> Tpm2PcrExtendCommand(UINT32 pcr, const std::vector<TpmDigest> &digests) {
  std::vector<UINT8> out = Header(kTagSessions, kCcPcrExtend);
  Be32(out, pcr);
  // 4 + 2 + 1 + 2 = 9 bytes of session, which must match the four fields written next.
  Be32(out, 9);  // the password session: handle, empty nonce, no attributes, empty password
  Be32(out, kRsPw);
  Be16(out, 0);
  out.push_back(0);
  Be16(out, 0);
  Be32(out, static_cast<UINT32>(digests.size()));
  // No digest length is sent: the TPM derives it from the algorithm, so bytes must have exactly
  // that size. One SHA-256 digest makes the command 10 + 4 + 4 + 9 + 4 + 2 + 32 = 65 bytes.
  for (const TpmDigest &d : digests) {
    Be16(out, d.algorithm);
    out.insert(out.end(), d.bytes.begin(), d.bytes.end());
  }
  return Finish(std::move(out));
}

std::vector<UINT8> Tpm2GetPcrBanksCommand() {
  std::vector<UINT8> out = Header(kTagNoSessions, kCcGetCapability);
  Be32(out, kCapPcrs);
  Be32(out, 0);
  Be32(out, 1);
  return Finish(std::move(out));
}

std::vector<UINT16> ParsePcrBanks(std::span<const UINT8> r) {
  std::vector<UINT16> banks;
  // header (10), moreData (1), capability (4), count (4), then the selections.
  if (r.size() < 19 || SwtpmClient::ResponseCode(r) != 0 || Get32(r.data() + 11) != kCapPcrs) return {};
  const UINT32 count = Get32(r.data() + 15);
  size_t at = 19;
  // The count comes from the reply, so at most 16 selections are read. The checks inside keep `at`
  // within the reply, so r.size() - at cannot wrap.
  for (UINT32 i = 0; i < count && i < 16; ++i) {
    if (r.size() - at < 3) return {};
    const UINT16 hash = static_cast<UINT16>(r[at] << 8 | r[at + 1]);
    const UINT8 sizeOfSelect = r[at + 2];
    at += 3;
    if (r.size() - at < sizeOfSelect) return {};
    bool any = false;
    // A bank listed with no PCR selected is not allocated and is skipped: 00 0B 03 FF FF FF adds
    // 0x000B, 00 04 03 00 00 00 adds nothing.
    for (UINT8 k = 0; k < sizeOfSelect; ++k) any = any || r[at + k] != 0;
    if (any) banks.push_back(hash);
    at += sizeOfSelect;
  }
  return banks;
}

}  // namespace host
