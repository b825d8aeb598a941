// Ports on 127.0.0.1 for the real peers a test starts (swtpm, pykmip-server): a port the kernel
// hands out whose neighbour above is free too, for peers that take two (a command and a control
// port). Another process may still take it before the peer binds it: the peer's start then fails
// and the test is skipped with a message.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace host::testing {

inline bool PortFree(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
  ::close(fd);
  return free;
}

// 0 when none was found.
inline uint16_t FreePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0;
    const uint16_t port = ntohs(a.sin_port);
    ::close(fd);
    if (bound && port != 0 && port < 65000 && PortFree(port) && PortFree(static_cast<uint16_t>(port + 1))) return port;
  }
  return 0;
}

}  // namespace host::testing
