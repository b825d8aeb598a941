/*
 * Answers raw IPMI requests from in-memory state. Respond splits a request into network function,
 * LUN and command, takes the answer from a scripted override or from the model, logs the exchange
 * and puts the response header in front. The model's own answers go through Answer to one function
 * per network function, and these read and change the public state that tests also set. Answers
 * inside the model start with the completion code; the two header bytes exist only on the wire.
 */
#include "host/bmc/bmc_model.h"

#include <algorithm>

namespace host {

namespace {

constexpr UINT8 kNetFnChassis = 0x00;
constexpr UINT8 kNetFnApp = 0x06;
constexpr UINT8 kNetFnStorage = 0x0A;
constexpr UINT8 kNetFnTransport = 0x0C;
constexpr UINT8 kNetFnOem = 0x30;

constexpr UINT8 kLanParameterRevision = 0x11;
constexpr UINT8 kBootParameterVersion = 0x01;

// An answer made of the completion code alone, used for errors and for commands that return no
// data.
std::vector<UINT8> Code(UINT8 completionCode) { return {completionCode}; }

// Reads a little-endian value: bytes 0x34, 0x12 give 0x1234. The length is not checked here, so
// callers test the size first.
UINT16 Le16(std::span<const UINT8> data, UINTN at) { return static_cast<UINT16>(data[at] | data[at + 1] << 8); }
UINT32 Le32(std::span<const UINT8> data, UINTN at) {
  // The top byte is widened before its shift; as an int, a value of 0x80 or more would be shifted
  // into the sign bit.
  return static_cast<UINT32>(data[at] | data[at + 1] << 8 | data[at + 2] << 16) | static_cast<UINT32>(data[at + 3]) << 24;
}

}  // namespace

// The keys put in bootParameters are also the list of supported boot options: reading or writing a
// parameter not in the map answers kParameterNotSupported, and a write never adds one.
BmcModel::BmcModel() {
  bootParameters[0] = {0x00};
  bootParameters[1] = {0x00};
  bootParameters[2] = {0x00};
  bootParameters[3] = {0x00};
  // Parameter 4 needs both bytes from the start, because SetBootOption reads the old acknowledge
  // byte at index 1.
  bootParameters[4] = {0x00, 0x00};
  bootParameters[5] = {0x00, 0x00, 0x00, 0x00, 0x00};
  // LAN keys are channel, then parameter. Channel 1 starts with an IP address, its source, a MAC
  // address and a subnet mask.
  lanParameters[{1, 3}] = {192, 0, 2, 10};
  lanParameters[{1, 4}] = {0x01};
  lanParameters[{1, 5}] = {0x02, 0x51, 0x4D, 0x00, 0x20, 0x01};
  lanParameters[{1, 6}] = {255, 255, 255, 0};
}

// Replaces any failure still pending for the command. With times at 0 the entry is stored but
// never used, since Respond asks for a count above zero.
void BmcModel::FailNext(UINT8 netFn, UINT8 command, UINT8 completionCode, UINT32 times) {
  failures_[{netFn, command}] = {completionCode, times};
}

// Returns copies in the order the requests came, including those that got no answer, whose
// response is empty.
std::vector<BmcExchange> BmcModel::Sent(UINT8 netFn, UINT8 command) const {
  std::vector<BmcExchange> out;
  for (const auto &e : log_)
    if (e.netFn == netFn && e.command == command) out.push_back(e);
  return out;
}

// Picks one answer in a fixed order: answerAll, a pending FailNext, a test's handler, then the
// model. An override thus also keeps the model's state from changing.
std::optional<std::vector<UINT8>> BmcModel::Respond(std::span<const UINT8> request) {
  // Without a command byte there is nothing to dispatch, so this is answered at once and not
  // logged. Setting bit 2 turns the request's network function into the response's: 0x18 becomes
  // 0x1C.
  if (request.size() < 2) return std::vector<UINT8>{static_cast<UINT8>((request.empty() ? 0 : request[0]) | 0x04), 0x00, ipmi_cc::kRequestDataLengthInvalid};
  // The first byte holds the network function in its upper six bits and the LUN in the lower two:
  // 0x18 is function 0x06, LUN 0.
  BmcExchange exchange{static_cast<UINT8>(request[0] >> 2), static_cast<UINT8>(request[0] & 3), request[1],
                       std::vector<UINT8>(request.begin() + 2, request.end()), {}};
  std::optional<std::vector<UINT8>> answer;
  auto failure = failures_.find({exchange.netFn, exchange.command});
  auto handler = handlers_.find({exchange.netFn, exchange.command});
  // Checked first, so requests answered this way do not use up FailNext counts.
  if (answerAll) {
    answer = Code(*answerAll);
  } else if (failure != failures_.end() && failure->second.second > 0) {
    answer = Code(failure->second.first);
    if (--failure->second.second == 0) failures_.erase(failure);
  } else if (handler != handlers_.end() && handler->second) {
    // The handler may return nothing, which stands for a BMC that stays silent.
    answer = handler->second(exchange);
  } else {
    answer = Answer(exchange);
  }
  if (answer) exchange.response = *answer;
  // Logged before the silent case returns, so a test can still see a request that went unanswered.
  log_.push_back(exchange);
  if (!answer) return std::nullopt;
  // Responses use the odd network function next to the request's: 0x06 becomes 0x07, which with
  // LUN 0 is sent as 0x1C.
  std::vector<UINT8> wire{static_cast<UINT8>(((exchange.netFn | 1) << 2) | exchange.lun), exchange.command};
  wire.insert(wire.end(), answer->begin(), answer->end());
  return wire;
}

// Neither scripted failures nor handlers are consulted here, and nothing is logged. A handler can
// therefore call it through ModelAnswer without looping back into itself, but the command's
// effects on the state still happen.
std::vector<UINT8> BmcModel::Answer(const BmcExchange &request) {
  switch (request.netFn) {
    case kNetFnApp: return App(request);
    case kNetFnChassis: return Chassis(request);
    case kNetFnStorage: return Storage(request);
    case kNetFnTransport: return Transport(request);
    case kNetFnOem: return Oem(request);
    default: return Code(ipmi_cc::kInvalidCommand);
  }
}

std::vector<UINT8> BmcModel::App(const BmcExchange &request) {
  const auto &data = request.data;
  switch (request.command) {
    case 0x01: {  // Get Device ID
      const BmcIdentity &id = identity;
      // The completion code and six single bytes come first, then the 3, 2 and 4 byte arrays, 16
      // bytes in all.
      std::vector<UINT8> out{ipmi_cc::kOk, id.deviceId, id.deviceRevision, id.firmwareMajor, id.firmwareMinor, id.ipmiVersion, id.additionalSupport};
      out.insert(out.end(), id.manufacturerId.begin(), id.manufacturerId.end());
      out.insert(out.end(), id.productId.begin(), id.productId.end());
      out.insert(out.end(), id.auxFirmware.begin(), id.auxFirmware.end());
      return out;
    }
    case 0x04:  // Get Self Test Results
      return {ipmi_cc::kOk, selfTest[0], selfTest[1]};
    case 0x57:  // Get System Interface Capabilities
      if (data.size() != 1) return Code(ipmi_cc::kRequestDataLengthInvalid);
      if (data[0] != 0x01) return Code(ipmi_cc::kInvalidDataField);  // this BMC has only KCS
      return {ipmi_cc::kOk, 0x00, 0x00, kcsInputMaxMessage};
    default:
      return Code(ipmi_cc::kInvalidCommand);
  }
}

std::vector<UINT8> BmcModel::Chassis(const BmcExchange &request) {
  switch (request.command) {
    case 0x01: return {ipmi_cc::kOk, 0x01, 0x00, 0x00};  // Get Chassis Status: powered on
    // Chassis Control is checked for length and acknowledged but changes nothing; the status above
    // goes on reporting power on.
    case 0x02: return request.data.size() == 1 ? Code(ipmi_cc::kOk) : Code(ipmi_cc::kRequestDataLengthInvalid);
    case 0x08: return SetBootOption(request.data);
    case 0x09: return GetBootOption(request.data);
    default: return Code(ipmi_cc::kInvalidCommand);
  }
}

// The answer is the completion code, the version, the parameter number and then the stored bytes.
// The request's second and third bytes must be present but are not looked at.
std::vector<UINT8> BmcModel::GetBootOption(std::span<const UINT8> data) {
  if (data.size() != 3) return Code(ipmi_cc::kRequestDataLengthInvalid);
  // Bit 7 is not part of the parameter number, so 0x85 selects parameter 5.
  const UINT8 parameter = data[0] & 0x7F;
  auto it = bootParameters.find(parameter);
  if (it == bootParameters.end()) return Code(ipmi_cc::kParameterNotSupported);
  std::vector<UINT8> out{ipmi_cc::kOk, kBootParameterVersion, parameter};
  out.insert(out.end(), it->second.begin(), it->second.end());
  if (parameter == 0 && setInProgressReads > 0) {
    setInProgressReads--;
    // Index 3 is the first data byte after the three leading ones, so parameter 0 must hold at
    // least one byte. Only the answer is altered: the stored value shows again once the count runs
    // out.
    out[3] = static_cast<UINT8>((out[3] & ~3u) | 1);
  }
  return out;
}

std::vector<UINT8> BmcModel::SetBootOption(std::span<const UINT8> data) {
  if (data.empty()) return Code(ipmi_cc::kRequestDataLengthInvalid);
  const UINT8 parameter = data[0] & 0x7F;
  std::span<const UINT8> value = data.subspan(1);
  auto it = bootParameters.find(parameter);
  if (it == bootParameters.end()) return Code(ipmi_cc::kParameterNotSupported);
  switch (parameter) {
    case 0:
      if (value.size() != 1) return Code(ipmi_cc::kRequestDataLengthInvalid);
      // Only the two set-in-progress bits are kept.
      it->second = {static_cast<UINT8>(value[0] & 3)};
      return Code(ipmi_cc::kOk);
    case 4: {  // only the bits the write mask names change
      if (value.size() != 2) return Code(ipmi_cc::kRequestDataLengthInvalid);
      const UINT8 mask = value[0];
      // With 0x02 stored, mask 0x01 and data 0x01 give (0x02 & ~0x01) | 0x01 = 0x03.
      it->second = {mask, static_cast<UINT8>((it->second[1] & ~mask) | (value[1] & mask))};
      return Code(ipmi_cc::kOk);
    }
    case 5:
      if (value.size() != 5) return Code(ipmi_cc::kRequestDataLengthInvalid);
      it->second.assign(value.begin(), value.end());
      return Code(ipmi_cc::kOk);
    default:
      // The other parameters take any length but zero, and the new value replaces the old one
      // whole.
      if (value.empty()) return Code(ipmi_cc::kRequestDataLengthInvalid);
      it->second.assign(value.begin(), value.end());
      return Code(ipmi_cc::kOk);
  }
}

std::vector<UINT8> BmcModel::Storage(const BmcExchange &request) {
  const auto &data = request.data;
  switch (request.command) {
    case 0x10: {  // Get FRU Inventory Area Info
      if (data.size() != 1) return Code(ipmi_cc::kRequestDataLengthInvalid);
      auto it = fru.find(data[0]);
      if (it == fru.end()) return Code(ipmi_cc::kDataNotPresent);
      const UINTN size = it->second.size();
      // The size goes low byte first, so 256 is sent as 0x00, 0x01. The final 0 says that the
      // device is accessed by bytes.
      return {ipmi_cc::kOk, static_cast<UINT8>(size), static_cast<UINT8>(size >> 8), 0x00};
    }
    case 0x11: {  // Read FRU Data
      if (data.size() != 4) return Code(ipmi_cc::kRequestDataLengthInvalid);
      // Reads and writes draw on the same busy count, and it is tested before the device is looked
      // up, so a request for an unknown device uses one up too.
      if (fruBusyAnswers > 0) {
        fruBusyAnswers--;
        return Code(ipmi_cc::kFruBusy);
      }
      auto it = fru.find(data[0]);
      if (it == fru.end()) return Code(ipmi_cc::kDataNotPresent);
      const UINTN offset = Le16(data, 1), count = data[3];
      if (count > fruMaxRead) return Code(0xCA);  // cannot return that many bytes
      // An offset equal to the size is refused as well, so the subtraction below leaves at least
      // one byte.
      if (offset >= it->second.size()) return Code(ipmi_cc::kParameterOutOfRange);
      // A short read at the end is not an error: 32 bytes asked for at offset 90 of a 100-byte
      // area return 10.
      const UINTN n = std::min({count, it->second.size() - offset, static_cast<UINTN>(fruSendAtMost)});
      std::vector<UINT8> out{ipmi_cc::kOk, fruCountSaid.value_or(static_cast<UINT8>(n))};
      out.insert(out.end(), it->second.begin() + static_cast<std::ptrdiff_t>(offset), it->second.begin() + static_cast<std::ptrdiff_t>(offset + n));
      return out;
    }
    case 0x12: {  // Write FRU Data
      // Device id, two offset bytes and at least one byte to write.
      if (data.size() < 4) return Code(ipmi_cc::kRequestDataLengthInvalid);
      if (fruBusyAnswers > 0) {
        fruBusyAnswers--;
        return Code(ipmi_cc::kFruBusy);
      }
      auto it = fru.find(data[0]);
      if (it == fru.end()) return Code(ipmi_cc::kDataNotPresent);
      if (fruWriteProtected) return Code(ipmi_cc::kWriteProtected);
      const UINTN offset = Le16(data, 1), n = data.size() - 3;
      // Comparing with the space left avoids a sum and keeps the area's size fixed: in 64 bytes, 4
      // at offset 60 fit and 5 are refused.
      if (offset > it->second.size() || n > it->second.size() - offset) return Code(ipmi_cc::kParameterOutOfRange);
      std::copy(data.begin() + 3, data.end(), it->second.begin() + static_cast<std::ptrdiff_t>(offset));
      return {ipmi_cc::kOk, static_cast<UINT8>(n)};
    }
    default:
      return Code(ipmi_cc::kInvalidCommand);
  }
}

std::vector<UINT8> BmcModel::Transport(const BmcExchange &request) {
  const auto &data = request.data;
  switch (request.command) {
    case 0x01: {  // Set LAN Configuration Parameters
      if (data.size() < 3) return Code(ipmi_cc::kRequestDataLengthInvalid);
      // Unlike boot options, a LAN parameter that does not exist yet is created by writing it. The
      // channel is the low four bits of the first byte.
      lanParameters[{static_cast<UINT8>(data[0] & 0x0F), data[1]}].assign(data.begin() + 2, data.end());
      return Code(ipmi_cc::kOk);
    }
    case 0x02: {  // Get LAN Configuration Parameters
      if (data.size() != 4) return Code(ipmi_cc::kRequestDataLengthInvalid);
      // Bit 7 asks for the revision only, so this succeeds even for a parameter that was never
      // set.
      if (data[0] & 0x80) return {ipmi_cc::kOk, kLanParameterRevision};
      auto it = lanParameters.find({static_cast<UINT8>(data[0] & 0x0F), data[1]});
      if (it == lanParameters.end()) return Code(ipmi_cc::kParameterNotSupported);
      std::vector<UINT8> out{ipmi_cc::kOk, kLanParameterRevision};
      out.insert(out.end(), it->second.begin(), it->second.end());
      return out;
    }
    default:
      return Code(ipmi_cc::kInvalidCommand);
  }
}

// Command 0xA0 always goes to the transfer code, so an oemReplyData entry for it has no effect.
// Any other command succeeds; an entry of 3 makes a 4-byte answer, the completion code and three
// zeros.
std::vector<UINT8> BmcModel::Oem(const BmcExchange &request) {
  if (request.command == 0xA0) return BootSettingsTransfer(request.data);
  std::vector<UINT8> out{ipmi_cc::kOk};
  auto it = oemReplyData.find(request.command);
  if (it != oemReplyData.end()) out.resize(1 + it->second, 0);
  return out;
}

// A transfer starts with sub-function 0x01, which hands out an id that the size, data and end
// messages must repeat. The state byte behind 0x15 stands apart and needs no id.
std::vector<UINT8> BmcModel::BootSettingsTransfer(std::span<const UINT8> data) {
  if (data.empty()) return Code(ipmi_cc::kRequestDataLengthInvalid);
  const UINT8 sub = data[0];
  if (sub == 0x15) {  // a byte of BMC state: {0x15, 0} reads it, {0x15, 1, b} writes it
    // A read is three bytes long like a write; its last byte is not looked at.
    if (data.size() == 3 && data[1] == 0x00) return {ipmi_cc::kOk, bootSettingsByte};
    if (data.size() == 3 && data[1] == 0x01) {
      bootSettingsByte = data[2];
      return Code(ipmi_cc::kOk);
    }
    return Code(ipmi_cc::kInvalidDataField);
  }
  if (sub == 0x01) {
    if (data.size() != 1) return Code(ipmi_cc::kRequestDataLengthInvalid);
    // Each start takes a new id, so messages still carrying the previous one are refused below.
    // The first start returns 0x0101, and it also drops the image received so far.
    transferId_++;
    transferSize_ = 0;
    bootSettingsImage.clear();
    bootSettingsComplete = false;
    return {ipmi_cc::kOk, static_cast<UINT8>(transferId_), static_cast<UINT8>(transferId_ >> 8)};
  }
  if (data.size() < 3 || Le16(data, 1) != transferId_) return Code(ipmi_cc::kInvalidDataField);
  switch (sub) {
    case 0x02:
      if (data.size() != 7) return Code(ipmi_cc::kRequestDataLengthInvalid);
      transferSize_ = Le32(data, 3);
      if (transferSize_ > 4096) return Code(ipmi_cc::kParameterOutOfRange);
      // Starting from zeros means that ranges no data message covers read back as 0.
      bootSettingsImage.assign(transferSize_, 0);
      return Code(ipmi_cc::kOk);
    case 0x03: {
      if (data.size() < 7) return Code(ipmi_cc::kRequestDataLengthInvalid);
      const UINT32 offset = Le32(data, 3);
      // Seven bytes come before the data: sub-function, two of id and four of offset. A 23-byte
      // message thus carries 16.
      const UINTN n = data.size() - 7;
      if (offset > transferSize_ || n > transferSize_ - offset) return Code(ipmi_cc::kParameterOutOfRange);
      std::copy(data.begin() + 7, data.end(), bootSettingsImage.begin() + offset);
      return Code(ipmi_cc::kOk);
    }
    case 0x04:
      if (data.size() != 4) return Code(ipmi_cc::kRequestDataLengthInvalid);
      // Records that the end message came, not that data was sent for the whole image.
      bootSettingsComplete = true;
      return Code(ipmi_cc::kOk);
    default:
      return Code(ipmi_cc::kInvalidDataField);
  }
}

}  // namespace host
