// A swtpm process of a test's own: a TPM 2.0 on two free neighbouring TCP ports of 127.0.0.1
// (commands, and control on the next), its state in a folder of the test's. Started with the test
// and stopped by its process id when the test ends; Ready() is false (with the reason) when swtpm
// cannot start, for the test to skip.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace host::testing {

class SwtpmProcess {
 public:
  explicit SwtpmProcess(const std::filesystem::path &stateDir) {
    std::filesystem::create_directories(stateDir);
    if (std::system("command -v swtpm > /dev/null 2>&1") != 0) {
      why_ = "swtpm is not installed (scripts/setup.sh installs it)";
      return;
    }
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      // tpm2-tools' swtpm TCTI takes the control port as the one after the command port.
      command_ = FreePort();
      control_ = static_cast<unsigned short>(command_ + 1);
      if (command_ == 0 || control_ == 0 || !Free(control_)) continue;
      const std::string server = "type=tcp,port=" + std::to_string(command_) + ",bindaddr=127.0.0.1";
      const std::string ctrl = "type=tcp,port=" + std::to_string(control_) + ",bindaddr=127.0.0.1";
      const std::string state = "dir=" + stateDir.string();
      const pid_t pid = fork();
      if (pid == 0) {
        execlp("swtpm", "swtpm", "socket", "--tpm2", "--server", server.c_str(), "--ctrl", ctrl.c_str(), "--tpmstate", state.c_str(), "--flags",
               "not-need-init", static_cast<char *>(nullptr));
        _exit(127);
      }
      if (pid < 0) break;
      // Ready once both ports take connections.
      for (int i = 0; i < 100; ++i) {
        if (Accepts(command_) && Accepts(control_)) {
          pid_ = pid;
          break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ <= 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
    if (pid_ <= 0) why_ = "swtpm did not start";
  }
  ~SwtpmProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  SwtpmProcess(const SwtpmProcess &) = delete;
  SwtpmProcess &operator=(const SwtpmProcess &) = delete;

  bool Ready() const { return pid_ > 0; }
  const std::string &Why() const { return why_; }
  unsigned short CommandPort() const { return command_; }
  unsigned short ControlPort() const { return control_; }
  // The TCTI tpm2-tools take to reach it.
  std::string Tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(command_); }

 private:
  static unsigned short FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    unsigned short port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
      port = ntohs(address.sin_port);
    close(fd);
    return port;
  }
  // Whether a loopback socket can bind the port (it is free) or connect to it (it is served).
  static bool Loopback(unsigned short port, bool connectTo) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const auto *to = reinterpret_cast<sockaddr *>(&address);
    const bool ok = (connectTo ? connect(fd, to, sizeof(address)) : bind(fd, to, sizeof(address))) == 0;
    close(fd);
    return ok;
  }
  static bool Free(unsigned short port) { return Loopback(port, false); }
  static bool Accepts(unsigned short port) { return Loopback(port, true); }
  pid_t pid_ = -1;
  unsigned short command_ = 0, control_ = 0;
  std::string why_;
};

}  // namespace host::testing
