#include "host/tpm/swtpm_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

constexpr UINT32 kCmdInit = 0x00000002;
constexpr size_t kMaxResponse = 8192;

class Socket {
 public:
  explicit Socket(UINT16 port, std::string &error) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      error = std::string("socket: ") + std::strerror(errno);
      return;
    }
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
      error = "connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  bool Send(const UINT8 *data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool Receive(UINT8 *data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::recv(fd_, data, size, 0);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

UINT32 Be32(const UINT8 *p) { return (UINT32(p[0]) << 24) | (UINT32(p[1]) << 16) | (UINT32(p[2]) << 8) | p[3]; }

}  // namespace

bool SwtpmClient::Execute(std::span<const UINT8> command, std::vector<UINT8> &response) {
  response.clear();
  Socket socket(port_, error_);
  if (!socket.Ok()) return false;
  if (!socket.Send(command.data(), command.size())) return (error_ = "the command could not be sent"), false;
  UINT8 header[10];
  if (!socket.Receive(header, sizeof(header))) return (error_ = "no response"), false;
  const UINT32 size = Be32(header + 2);
  if (size < sizeof(header) || size > kMaxResponse) return (error_ = "a response of " + std::to_string(size) + " bytes"), false;
  response.assign(header, header + sizeof(header));
  response.resize(size);
  if (!socket.Receive(response.data() + sizeof(header), size - sizeof(header))) return (error_ = "a response cut short"), false;
  return true;
}

bool SwtpmClient::Reset() {
  Socket socket(static_cast<UINT16>(port_ + 1), error_);
  if (!socket.Ok()) return false;
  const UINT8 init[8] = {0, 0, 0, static_cast<UINT8>(kCmdInit), 0, 0, 0, 0};
  UINT8 result[4];
  if (!socket.Send(init, sizeof(init)) || !socket.Receive(result, sizeof(result))) return (error_ = "CMD_INIT got no answer"), false;
  if (Be32(result) != 0) return (error_ = "CMD_INIT answered " + std::to_string(Be32(result))), false;
  return true;
}

}  // namespace host
