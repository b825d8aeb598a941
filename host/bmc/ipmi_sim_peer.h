// A BMC that no one here wrote: OpenIPMI's ipmi_sim, run on loopback, behind the board's KCS
// registers.
//
// ipmi_sim offers its system interface as a "serial" interface over TCP; with the VM codec (the
// one it carries for virtual machines) each IPMI message travels as one frame:
//   sequence byte, NetFn/LUN byte, command byte, data ..., checksum, 0xA0
// where the checksum makes the frame's bytes add up to zero and the bytes 0xA0, 0xA1 and 0xAA
// inside a frame are sent as 0xAA followed by the byte with bit 4 set. Frames that end in 0xA1
// instead are control commands (version, capabilities, attention) and carry no sequence byte or
// checksum. The answer to a message is a frame with the same sequence byte whose body is the
// IPMI response (NetFn/LUN, command, completion code, data). The interface is declared in
// ipmi_sim's configuration as `serial kcs <address> <port> codec VM`, so ipmi_sim reports KCS as
// the channel's interface.
//
// IpmiSimLink is the board's end of that connection: the KCS model hands it each request the
// firmware wrote and feeds the answer back through the registers. IpmiSimPeer starts ipmi_sim in
// a directory of its own with that interface and a LAN channel (IPMI 1.5 sessions over UDP on
// 127.0.0.1), so ipmitool can reach the same BMC, and a chassis-control script that keeps the
// boot device ipmitool sets.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/bmc/kcs_bmc.h"

namespace host {

namespace vm_codec {
inline constexpr UINT8 kMessageEnd = 0xA0;
inline constexpr UINT8 kCommandEnd = 0xA1;
inline constexpr UINT8 kEscape = 0xAA;
inline constexpr UINT8 kCommandVersion = 0xFF;
inline constexpr UINT8 kCommandCapabilities = 0x08;
inline constexpr UINT8 kProtocolVersion = 1;

// One message frame: sequence, body, checksum, end mark.
std::vector<UINT8> EncodeMessage(UINT8 sequence, std::span<const UINT8> body);
// One control frame: the command and its data, end mark.
std::vector<UINT8> EncodeCommand(std::span<const UINT8> command);

struct Frame {
  bool command;               // ended by 0xA1
  std::vector<UINT8> bytes;   // unescaped; a message keeps its sequence byte and checksum
};

// Splits a byte stream into frames, across as many Feed calls as it arrives in.
class Decoder {
 public:
  void Feed(std::span<const UINT8> bytes);
  std::optional<Frame> Next();

 private:
  std::vector<UINT8> current_;
  bool escape_ = false;
  std::vector<Frame> ready_;
};

// A message frame's sequence byte and body, when its checksum holds.
bool OpenMessage(const Frame &frame, UINT8 &sequence, std::vector<UINT8> &body);
}  // namespace vm_codec

class IpmiSimLink : public BmcResponder {
 public:
  // Connects to ipmi_sim's serial interface on 127.0.0.1 and says which codec version it speaks.
  static std::unique_ptr<IpmiSimLink> Connect(UINT16 port, std::string &whyNot);
  ~IpmiSimLink() override;
  IpmiSimLink(const IpmiSimLink &) = delete;
  IpmiSimLink &operator=(const IpmiSimLink &) = delete;

  // Silence (no answer within the wait, or the connection gone) is an empty optional; the
  // firmware then sees a BMC that never sets OBF.
  std::optional<std::vector<UINT8>> Respond(std::span<const UINT8> request) override;

  // How long a request may wait for ipmi_sim, in real milliseconds.
  int answerWaitMs = 5000;

 private:
  explicit IpmiSimLink(int fd) : fd_(fd) {}
  bool SendAll(const std::vector<UINT8> &bytes);
  int fd_;
  UINT8 sequence_ = 0;
  vm_codec::Decoder decoder_;
};

struct IpmiSimIdentity {
  UINT8 deviceId = 0x21;
  UINT8 deviceRevision = 0x03;
  UINT8 firmwareMajor = 0x02;
  UINT8 firmwareMinor = 0x15;
  UINT8 deviceSupport = 0x9F;
  UINT32 manufacturerId = 0x007C2A;
  UINT16 productId = 0x0C01;
};

struct IpmiSimOptions {
  // A shared object ipmi_sim loads at start (`loadlib`), such as the boot-options module of
  // host/bmc/ipmi_sim_module; empty: none.
  std::string module;
  // FRU devices by id: each image is written to ipmi_sim's own folder and added to the BMC
  // (mc_add_fru_data ... file 0 "PATH").
  std::map<UINT8, std::vector<UINT8>> fruImages;
};

class IpmiSimPeer {
 public:
  // Starts ipmi_sim; nullptr with the reason when it is not installed or does not come up.
  static std::unique_ptr<IpmiSimPeer> Start(const IpmiSimIdentity &identity, std::string &whyNot) { return Start(identity, {}, whyNot); }
  static std::unique_ptr<IpmiSimPeer> Start(const IpmiSimIdentity &identity, const IpmiSimOptions &options, std::string &whyNot);
  ~IpmiSimPeer();
  IpmiSimPeer(const IpmiSimPeer &) = delete;
  IpmiSimPeer &operator=(const IpmiSimPeer &) = delete;

  UINT16 SerialPort() const { return serialPort_; }
  UINT16 LanPort() const { return lanPort_; }
  // Runs ipmitool over the LAN channel with the given arguments (after the connection options);
  // its exit status, with stdout and stderr in output.
  int Ipmitool(const std::vector<std::string> &args, std::string &output) const;
  // The boot device ipmitool last set ("none", "pxe", "default", "cdrom", "bios").
  std::string BootDevice() const;

 private:
  IpmiSimPeer() = default;
  bool WaitForPrompt(int waitMs, std::string &seen);
  void Stop();

  std::string dir_;
  std::string password_;
  int pid_ = -1;
  int console_ = -1;  // ipmi_sim's standard input
  int output_ = -1;   // its standard output and error
  UINT16 serialPort_ = 0, lanPort_ = 0;
};

// An ipmi_sim started for the caller with the board's end of its serial interface connected: what
// a KCS interface is pointed at (kcs.SetResponder(*link)). Both empty, with the reason, when it
// cannot start.
struct IpmiSimBmc {
  std::unique_ptr<IpmiSimPeer> peer;
  std::unique_ptr<IpmiSimLink> link;
};
IpmiSimBmc StartIpmiSimBmc(const IpmiSimIdentity &identity, std::string &whyNot, const IpmiSimOptions &options = {});

}  // namespace host
