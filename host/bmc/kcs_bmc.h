// The BMC's side of the KCS system interface: the data and command/status register pair the
// firmware polls (0xCA2/0xCA3 on this board, or a memory-mapped pair), with IBF, OBF, the state
// bits and the control codes handled as a BMC's KCS state machine does. Whole requests go to a
// BmcResponder (the board's BMC model, or the bridge to ipmi_sim) and its answer is handed out a
// byte at a time.
//
// Tests script how the BMC misbehaves, one transaction at a time: slow or stuck registers, no
// answer, errors in the middle of a transfer, raw replies of any length, an abort it refuses.
// Time is the board's virtual clock: a slow BMC keeps IBF set (or OBF clear) until the clock has
// moved on, so the firmware's polling is what makes it progress.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "host/core/clock.h"
#include "host/io/io_bus.h"
#include "uefi/base.h"

namespace host {

// Answers one request on the wire (NetFn/LUN byte, command byte, data) with the whole response
// (NetFn/LUN byte, command byte, completion code, data), or with nothing: a BMC that stays silent.
class BmcResponder {
 public:
  virtual ~BmcResponder() = default;
  virtual std::optional<std::vector<UINT8>> Respond(std::span<const UINT8> request) = 0;
};

namespace kcs {
inline constexpr UINT64 kDataPort = 0xCA2;
inline constexpr UINT64 kCommandStatusPort = 0xCA3;
inline constexpr UINT8 kObf = 0x01;
inline constexpr UINT8 kIbf = 0x02;
inline constexpr UINT8 kCommandData = 0x08;  // the last write went to the command register
enum class State : UINT8 { Idle = 0, Read = 1, Write = 2, Error = 3 };
inline constexpr UINT8 kGetStatusAbort = 0x60;
inline constexpr UINT8 kWriteStart = 0x61;
inline constexpr UINT8 kWriteEnd = 0x62;
inline constexpr UINT8 kRead = 0x68;
// The status byte a GET_STATUS/ABORT hands back.
inline constexpr UINT8 kNoError = 0x00;
inline constexpr UINT8 kAbortedByCommand = 0x01;
inline constexpr UINT8 kIllegalControlCode = 0x02;
inline constexpr UINT8 kLengthError = 0x06;
inline constexpr UINT8 kUnspecifiedError = 0xFF;
}  // namespace kcs

// One transaction's misbehaviour. Counts are of bytes already taken in that phase.
struct KcsScript {
  UINT64 latencyUs = 0;                        // every write is taken (IBF cleared) only this late
  UINT64 responseDelayUs = 0;                  // the first response byte comes this late
  std::optional<UINT32> errorAfterWriteBytes{};  // ERROR state once this many request bytes are in
  std::optional<UINT32> idleAfterWriteBytes{};   // back to IDLE (the BMC restarted) instead
  std::optional<UINT32> stuckAfterWriteBytes{};  // IBF never clears again (the BMC hung)
  bool noResponse = false;                     // the request is taken, OBF never comes
  std::optional<UINT32> errorAfterReadBytes{};   // ERROR instead of the next response byte
  std::optional<UINT32> stuckAfterReadBytes{};   // READ state, but OBF never comes again
  std::optional<std::vector<UINT8>> reply{};   // these bytes instead of the responder's answer
  // A BMC that answers late: this request's reply comes only after the firmware has moved on,
  // ahead of the next request's own reply (OBF never comes in this transaction).
  bool lateAnswer = false;
  // Whole replies offered ahead of this transaction's own (answers to requests long gone); each
  // is read to its end, the interface goes IDLE, then the next one starts in READ.
  std::vector<std::vector<UINT8>> earlierReplies{};
  enum class Abort { Normal, Refused, Silent } abort = Abort::Normal;
  // Refused: the BMC stays in ERROR however often it is asked; Silent: IBF never clears.
};

struct KcsExchange {
  std::vector<UINT8> request;             // as the firmware wrote it
  std::optional<std::vector<UINT8>> reply;  // as the BMC offered it (nothing when silent)
  UINT32 bytesRead = 0;                   // reply bytes the firmware took (earlier replies included)
  bool aborted = false;                   // ended by GET_STATUS/ABORT
  UINT32 earlierReplies = 0;              // replies to other requests offered ahead of this one's
};

class KcsBmc : public IoDevice {
 public:
  KcsBmc(Clock &clock, BmcResponder &responder);

  // The register pair: data at offset 0, command/status at statusOffset (1 for the port pair;
  // a memory-mapped pair may space them wider).
  void MapPorts(IoBus &bus, UINT64 dataPort = kcs::kDataPort);
  void MapMmio(IoBus &bus, UINT64 base, UINT64 statusOffset);
  void SetResponder(BmcResponder &responder) { responder_ = &responder; }
  // Called with each request once its reply is known (or known to be missing), as the BMC takes it.
  void SetObserver(std::function<void(const KcsExchange &)> observer) { observer_ = std::move(observer); }

  UINT64 Read(UINT64 offset, UINT32 width) override;
  void Write(UINT64 offset, UINT32 width, UINT64 value) override;
  bool Claims(UINT64 offset, UINT32 width) override { return width == 1 && (offset == 0 || offset == statusOffset_); }

  // Scripts: each WRITE_START takes the next queued script, or the standing one when the queue is
  // empty.
  void ScriptNext(KcsScript script) { queue_.push_back(std::move(script)); }
  void SetStandingScript(KcsScript script) { standing_ = std::move(script); }
  void ClearScripts() {
    queue_.clear();
    standing_ = {};
  }
  // A request longer than this ends in ERROR with a length error.
  void SetMaxRequest(UINTN bytes) { maxRequest_ = bytes; }

  // Host side.
  UINT8 Status();
  kcs::State CurrentState() const { return state_; }
  const std::vector<KcsExchange> &Exchanges() const { return exchanges_; }
  void ClearExchanges() { exchanges_.clear(); }
  UINT32 Aborts() const { return aborts_; }
  UINT32 ProtocolErrors() const { return protocolErrors_; }
  // A hung BMC (stuck IBF) comes back: IDLE, registers clear, scripts dropped.
  void Recover();

 private:
  void Service();
  void TakeCommand(UINT8 code);
  void TakeData(UINT8 byte);
  void EnterError(UINT8 code);
  void Offer(UINT8 byte, UINT64 delayUs = 0);
  bool WriteFaults();
  void Answer();
  void StartReply(std::vector<UINT8> reply, UINT64 delayUs);
  UINT64 NowUs() const { return clock_.NowUs(); }

  Clock &clock_;
  BmcResponder *responder_;
  UINT64 statusOffset_ = 1;
  UINTN maxRequest_ = 4096 + 2;

  kcs::State state_ = kcs::State::Idle;
  bool ibf_ = false, obf_ = false, commandLast_ = false;
  UINT8 dataIn_ = 0, dataOut_ = 0;
  bool pendingInput_ = false, stuck_ = false;
  UINT64 inputReadyUs_ = 0;
  bool outputPending_ = false;
  UINT64 outputReadyUs_ = 0;
  UINT8 pendingOutput_ = 0;

  bool lastByteNext_ = false;
  bool abortPending_ = false;
  bool readingStatus_ = false;  // the byte out is the status of an abort, not a reply byte
  UINT8 errorCode_ = kcs::kNoError;
  std::vector<UINT8> request_;
  std::vector<UINT8> reply_;
  UINTN replyOffset_ = 0;
  std::deque<std::vector<UINT8>> nextReplies_;  // to hand out after the one in progress
  std::deque<std::vector<UINT8>> lateReplies_;  // held for the next transaction
  std::function<void(const KcsExchange &)> observer_;
  KcsScript script_;
  std::deque<KcsScript> queue_;
  KcsScript standing_;
  std::vector<KcsExchange> exchanges_;
  UINT32 aborts_ = 0, protocolErrors_ = 0;
};

}  // namespace host
