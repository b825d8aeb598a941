/*
 * Runs ipmi_sim as a child process and carries the board's IPMI requests to it over loopback TCP.
 * Start writes the configuration and command files into a temporary directory, spawns the
 * simulator and waits for its console prompt; only then is the link connected to the serial port.
 * Each request leaves as an escaped frame, and its answer is picked out of the decoded stream by
 * sequence byte. ipmitool runs as a separate child against the LAN port. Destroying the peer ends
 * the simulator before its directory is removed.
 */
#include "host/bmc/ipmi_sim_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

extern char **environ;

namespace host {

// ---- The VM codec -----------------------------------------------------------------------------

namespace vm_codec {

namespace {
// Keeps the three marks out of a frame's content, so the receiver can split the stream without
// lengths. All three have bit 4 clear, which is why setting it can be undone: 0xA0 travels as 0xAA
// 0xB0.
void PutEscaped(std::vector<UINT8> &out, UINT8 byte) {
  if (byte == kMessageEnd || byte == kCommandEnd || byte == kEscape) {
    out.push_back(kEscape);
    out.push_back(static_cast<UINT8>(byte | 0x10));
  } else {
    out.push_back(byte);
  }
}
}  // namespace

// The sum runs over the plain bytes, before escaping. Sequence 0x01 with body 0x18 0x01 sums to
// 0x1A, so the checksum is 0xE6 and the frame is 01 18 01 E6 A0.
std::vector<UINT8> EncodeMessage(UINT8 sequence, std::span<const UINT8> body) {
  std::vector<UINT8> out;
  UINT8 sum = sequence;
  PutEscaped(out, sequence);
  for (UINT8 b : body) {
    sum = static_cast<UINT8>(sum + b);
    PutEscaped(out, b);
  }
  // The checksum can itself equal a mark: a sum of 0x60 gives 0xA0, so it is escaped like the
  // rest.
  PutEscaped(out, static_cast<UINT8>(-sum));
  out.push_back(kMessageEnd);
  return out;
}

std::vector<UINT8> EncodeCommand(std::span<const UINT8> command) {
  std::vector<UINT8> out;
  for (UINT8 b : command) PutEscaped(out, b);
  out.push_back(kCommandEnd);
  return out;
}

// The open frame and a pending escape are kept between calls, so a frame or even an escape pair
// may be split over two reads.
void Decoder::Feed(std::span<const UINT8> bytes) {
  for (UINT8 b : bytes) {
    // Marks are tested before the escape state because they cannot occur raw inside a frame; after
    // a damaged frame the decoder is back in step at the next mark.
    if (b == kMessageEnd || b == kCommandEnd) {
      // An escape left open at the end spoils the frame; it is dropped, as is an empty one.
      if (!escape_ && !current_.empty()) ready_.push_back({b == kCommandEnd, current_});
      current_.clear();
      escape_ = false;
    } else if (b == kEscape) {
      escape_ = true;
    } else {
      current_.push_back(escape_ ? static_cast<UINT8>(b & ~0x10) : b);
      escape_ = false;
    }
  }
}

// Hands out finished frames in order of arrival; empty means more bytes must be fed first.
std::optional<Frame> Decoder::Next() {
  if (ready_.empty()) return std::nullopt;
  Frame frame = std::move(ready_.front());
  ready_.erase(ready_.begin());
  return frame;
}

bool OpenMessage(const Frame &frame, UINT8 &sequence, std::vector<UINT8> &body) {
  // A message needs at least its sequence byte and checksum; with just those two the body is
  // empty. On failure the caller's sequence and body are left untouched.
  if (frame.command || frame.bytes.size() < 2) return false;
  UINT8 sum = 0;
  for (UINT8 b : frame.bytes) sum = static_cast<UINT8>(sum + b);
  if (sum != 0) return false;
  sequence = frame.bytes.front();
  body.assign(frame.bytes.begin() + 1, frame.bytes.end() - 1);
  return true;
}

}  // namespace vm_codec

// ---- The link -------------------------------------------------------------------------------

std::unique_ptr<IpmiSimLink> IpmiSimLink::Connect(UINT16 port, std::string &whyNot) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    whyNot = "no socket";
    return nullptr;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    whyNot = "ipmi_sim's serial interface on port " + std::to_string(port) + " does not accept connections";
    close(fd);
    return nullptr;
  }
  int one = 1;
  // Frames are small and each waits for an answer, so they must not be held back to be merged with
  // later data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // From here the link owns the descriptor, so the failure return below closes it through the
  // destructor.
  std::unique_ptr<IpmiSimLink> link(new IpmiSimLink(fd));
  const UINT8 version[] = {vm_codec::kCommandVersion, vm_codec::kProtocolVersion};
  const UINT8 capabilities[] = {vm_codec::kCommandCapabilities, 0x00};
  // Both control frames go out before any message; no reply to them is awaited here, and one that
  // comes is passed over by Respond.
  if (!link->SendAll(vm_codec::EncodeCommand(version)) || !link->SendAll(vm_codec::EncodeCommand(capabilities))) {
    whyNot = "ipmi_sim closed the serial connection";
    return nullptr;
  }
  return link;
}

IpmiSimLink::~IpmiSimLink() {
  if (fd_ >= 0) close(fd_);
}

bool IpmiSimLink::SendAll(const std::vector<UINT8> &bytes) {
  UINTN sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into a failed call instead of a SIGPIPE that would end the process.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<UINTN>(n);
  }
  return true;
}

std::optional<std::vector<UINT8>> IpmiSimLink::Respond(std::span<const UINT8> request) {
  if (fd_ < 0) return std::nullopt;
  // The byte wraps from 255 to 0, so a late answer could be mistaken for a current one only after
  // 256 further requests.
  const UINT8 sequence = ++sequence_;
  if (!SendAll(vm_codec::EncodeMessage(sequence, request))) return std::nullopt;
  // One deadline covers the whole exchange; frames that are passed over do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerWaitMs);
  for (;;) {
    // Frames already decoded are used up before the socket is read, since one recv can bring
    // several and poll would not report those again.
    while (auto frame = decoder_.Next()) {
      UINT8 got = 0;
      std::vector<UINT8> body;
      // Control frames (attention and the like) and answers to requests given up on are passed
      // over.
      if (vm_codec::OpenMessage(*frame, got, body) && got == sequence) return body;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both count as silence.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    UINT8 buffer[512];
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    // Zero bytes means that ipmi_sim closed the connection.
    if (n <= 0) return std::nullopt;
    decoder_.Feed(std::span<const UINT8>(buffer, static_cast<UINTN>(n)));
  }
}

// ---- The simulator process ----------------------------------------------------------------------

namespace {

// Binds to port 0 so the kernel picks a free number, reads it back and closes the socket so that
// ipmi_sim can bind it. The type matters because TCP and UDP ports are separate; 0 reports
// failure.
UINT16 FreePort(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  UINT16 port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

bool OnPath(const std::string &program) {
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  // Empty PATH entries are skipped, and a fixed list stands in when PATH is unset.
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

std::string RandomPassword() {
  std::random_device random;
  std::string out;
  // Sixteen hex digits fill the 16 bytes an IPMI 1.5 password may have and need no quoting in the
  // configuration file.
  for (int i = 0; i < 16; i++) out += "0123456789abcdef"[random() & 15];
  return out;
}

std::string Hex(UINT32 value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%x", value);
  return text;
}

// ipmi_sim asks this for the chassis settings it does not keep itself; it is called as
// `<script> <state file> get <name>...` or `<script> <state file> set <name> <value>...`.
constexpr const char *kChassisControl = R"SH(#!/bin/sh
state="$1"; op="$2"; shift 2
case "$op" in
get)
  for name in "$@"; do
    case "$name" in
      boot) printf 'boot:%s\n' "$(cat "$state" 2>/dev/null || echo none)";;
      power) echo "power:1";;
      *) echo "$name:0";;
    esac
  done;;
set)
  while [ $# -ge 2 ]; do
    [ "$1" = boot ] && printf '%s\n' "$2" > "$state"
    shift 2
  done;;
esac
exit 0
)SH";

bool WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

std::unique_ptr<IpmiSimPeer> IpmiSimPeer::Start(const IpmiSimIdentity &identity, const IpmiSimOptions &options, std::string &whyNot) {
  if (!OnPath("ipmi_sim")) {
    whyNot = "ipmi_sim is not installed (Debian package openipmi)";
    return nullptr;
  }
  // mkdtemp writes the chosen name over the X's, so this must be a writable array. The directory
  // it makes is open to its owner only.
  char dirTemplate[] = "/tmp/qel-ipmisim.XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    whyNot = "no temporary directory";
    return nullptr;
  }
  // The peer takes over the directory at once, so each later failure return removes it, and ends
  // the process if one was started.
  std::unique_ptr<IpmiSimPeer> peer(new IpmiSimPeer());
  peer->dir_ = dirTemplate;
  peer->password_ = RandomPassword();
  // The serial interface is TCP and the LAN channel UDP, so each port is looked for in its own
  // protocol.
  peer->serialPort_ = FreePort(SOCK_STREAM);
  peer->lanPort_ = FreePort(SOCK_DGRAM);
  if (peer->serialPort_ == 0 || peer->lanPort_ == 0) {
    whyNot = "no free loopback port";
    return nullptr;
  }
  const std::string &dir = peer->dir_;
  std::filesystem::create_directory(dir + "/state");
  std::ostringstream conf;
  conf << "name \"qelbmc\"\n";
  if (!options.module.empty()) {
    // Checked here so the caller gets a plain reason before ipmi_sim is started.
    if (access(options.module.c_str(), R_OK) != 0) {
      whyNot = "the module " + options.module + " cannot be read";
      return nullptr;
    }
    conf << "loadlib \"" << options.module << "\" \"\"\n";
  }
  // Address 0x20 must match the one in the command file below. The user and password written here
  // are what Ipmitool logs in with.
  conf << "set_working_mc 0x20\n"
       << "  chassis_control \"" << dir << "/chassis_control.sh " << dir << "/boot_device\"\n"
       << "  startlan 1\n"
       << "    addr 127.0.0.1 " << peer->lanPort_ << "\n"
       << "    priv_limit admin\n"
       << "    allowed_auths_callback md5\n"
       << "    allowed_auths_user md5\n"
       << "    allowed_auths_operator md5\n"
       << "    allowed_auths_admin md5\n"
       << "  endlan\n"
       << "  serial kcs 127.0.0.1 " << peer->serialPort_ << " codec VM\n"
       << "  user 2 true \"admin\" \"" << peer->password_ << "\" admin 4 md5\n";
  std::ostringstream commands;
  // The controller must exist before FRU data can be attached to it, and it is enabled last, once
  // its inventory is complete.
  commands << "mc_setbmc 0x20\n"
           << "mc_add 0x20 " << Hex(identity.deviceId) << " no-device-sdrs " << Hex(identity.deviceRevision) << " "
           << Hex(identity.firmwareMajor) << " " << Hex(identity.firmwareMinor) << " " << Hex(identity.deviceSupport) << " "
           << Hex(identity.manufacturerId) << " " << Hex(identity.productId) << "\n";
  for (const auto &[id, image] : options.fruImages) {
    // The runner's own copy in its own folder: no path of the caller's reaches the command line.
    const std::string path = dir + "/fru" + std::to_string(id) + ".bin";
    // IPMI reports a FRU area's size in 16 bits, so an image has to hold between 1 and 65535
    // bytes.
    if (image.empty() || image.size() > 0xFFFF ||
        !WriteFile(path, std::string(reinterpret_cast<const char *>(image.data()), image.size()))) {
      whyNot = "cannot lay down FRU device " + std::to_string(id);
      return nullptr;
    }
    commands << "mc_add_fru_data 0x20 " << Hex(id) << " " << image.size() << " file 0 \"" << path << "\"\n";
  }
  commands << "mc_enable 0x20\n";
  // The script needs its execute bit because ipmi_sim runs it as a command.
  if (!WriteFile(dir + "/lan.conf", conf.str()) || !WriteFile(dir + "/commands", commands.str()) ||
      !WriteFile(dir + "/chassis_control.sh", kChassisControl) || chmod((dir + "/chassis_control.sh").c_str(), 0755) != 0) {
    whyNot = "cannot write ipmi_sim's configuration";
    return nullptr;
  }

  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the copies made by dup2 onto 0, 1
  // and 2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  const std::string confPath = dir + "/lan.conf", commandPath = dir + "/commands", statePath = dir + "/state";
  const char *argv[] = {"ipmi_sim", "-c", confPath.c_str(), "-f", commandPath.c_str(), "-s", statePath.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "ipmi_sim", &actions, nullptr, const_cast<char *const *>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here; if the parent kept the write end of the output pipe, reading
  // would never report that ipmi_sim had ended.
  close(in[0]);
  close(out[1]);
  // Stored before the result is checked, so that the destructor closes both pipes when the spawn
  // failed.
  peer->console_ = in[1];
  peer->output_ = out[0];
  if (rc != 0) {
    whyNot = "ipmi_sim does not start";
    return nullptr;
  }
  // Set only after a successful spawn, as Stop signals and waits for any pid above 0.
  peer->pid_ = pid;
  // ipmi_sim binds its interfaces while it reads the configuration, runs the command file, then
  // prompts on its console: the prompt is the sign that it listens.
  std::string seen;
  if (!peer->WaitForPrompt(10000, seen)) {
    whyNot = "ipmi_sim did not come up: " + seen;
    return nullptr;
  }
  // The prompt can appear even though an interface failed to open, so the startup output is
  // searched as well.
  if (seen.find("Unable") != std::string::npos) {
    whyNot = "ipmi_sim could not open its interfaces: " + seen;
    return nullptr;
  }
  return peer;
}

bool IpmiSimPeer::WaitForPrompt(int waitMs, std::string &seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    // The whole collected text is searched each time, so a prompt split over two reads is still
    // found. What was read stays in seen for the caller's error message.
    if (seen.find("> ") != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{output_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[512];
    ssize_t n = read(output_, buffer, sizeof(buffer));
    if (n <= 0) return false;  // it ended
    seen.append(buffer, static_cast<UINTN>(n));
  }
}

// Safe to call in any state, as each handle is tested first and reset afterwards.
void IpmiSimPeer::Stop() {
  if (pid_ > 0) {
    if (console_ >= 0) {
      const char quit[] = "quit\n";
      (void)!write(console_, quit, sizeof(quit) - 1);
    }
    // It leaves on "quit"; one that lingers is ended by its own pid. The pid's descriptor turns
    // readable when the process has ended.
    int exited = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    // The first round sends nothing and gives "quit" three seconds to work; SIGTERM and then
    // SIGKILL follow, each with the same wait.
    for (int signal : {0, SIGTERM, SIGKILL}) {
      if (signal != 0) kill(pid_, signal);
      // Without a pid descriptor there is no timed wait, so the process is killed right away.
      if (exited < 0) {
        kill(pid_, SIGKILL);
        break;
      }
      pollfd p{exited, POLLIN, 0};
      if (poll(&p, 1, 3000) > 0) break;
    }
    if (exited >= 0) close(exited);
    int status = 0;
    // Collects the exit status; until then the ended child would remain as a zombie.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (console_ >= 0) close(console_);
  if (output_ >= 0) close(output_);
  console_ = output_ = -1;
}

IpmiSimPeer::~IpmiSimPeer() {
  // The simulator must be gone first, since it could still write into the directory being removed.
  // The error_code form keeps a failed removal from throwing out of the destructor.
  Stop();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

int IpmiSimPeer::Ipmitool(const std::vector<std::string> &args, std::string &output) const {
  output.clear();
  if (!OnPath("ipmitool")) {
    output = "ipmitool is not installed";
    // 127 is what a shell returns for a command it cannot find; -1 below stands for a failed start
    // or an end by signal.
    return 127;
  }
  const std::string port = std::to_string(lanPort_);
  // -E takes the password from the environment; -N 1 and -R 3 set a one-second timeout and three
  // retries.
  std::vector<std::string> all = {"ipmitool", "-I", "lan", "-H", "127.0.0.1", "-p", port, "-U", "admin", "-E", "-N", "1", "-R", "3"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // The pointers refer into the strings of all, which must not change until the spawn is done; env
  // and envp are bound in the same way.
  for (auto &a : all) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // The password goes through the environment, never the command line.
  std::vector<std::string> env;
  // An inherited IPMI_PASSWORD is left out, so that the peer's own is the only one ipmitool can
  // find.
  for (char **e = environ; *e != nullptr; e++)
    if (std::string(*e).rfind("IPMI_PASSWORD=", 0) != 0) env.emplace_back(*e);
  env.push_back("IPMI_PASSWORD=" + password_);
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With an empty standard input ipmitool cannot stop to wait for someone to type.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "ipmitool", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The read loop ends only when every write end is closed, the parent's included.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  char buffer[512];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0) output.append(buffer, static_cast<UINTN>(n));
  close(out[0]);
  int status = 0;
  // Waiting comes after the output is drained; the other way round, a child blocked on a full pipe
  // would never exit.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string IpmiSimPeer::BootDevice() const {
  std::ifstream in(dir_ + "/boot_device");
  std::string device;
  // The file appears once the chassis script has stored a boot device, so a missing or empty one
  // reads as "none".
  if (!(in >> device)) return "none";
  return device;
}

IpmiSimBmc StartIpmiSimBmc(const IpmiSimIdentity &identity, std::string &whyNot, const IpmiSimOptions &options) {
  IpmiSimBmc bmc;
  bmc.peer = IpmiSimPeer::Start(identity, options, whyNot);
  if (bmc.peer) bmc.link = IpmiSimLink::Connect(bmc.peer->SerialPort(), whyNot);
  // The caller gets both or neither: if the link fails, the simulator just started is ended again.
  // On success the link, declared after the peer, is destroyed first and closes its connection
  // before the simulator stops.
  if (!bmc.link) bmc.peer.reset();
  return bmc;
}

}  // namespace host
