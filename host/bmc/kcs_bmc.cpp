/*
 * Emulates a BMC behind a data register and a command/status register, driven by register accesses
 * and a virtual clock. A write latches one byte, and Service later passes it to TakeCommand or
 * TakeData, which move the state machine and fill the output register through Offer. Nothing runs
 * in the background: due work is done only when a register is read or written or Status is called.
 * The final request byte leads to Answer, which lines up the replies, and StartReply puts out the
 * first byte of each. The script picked at WRITE_START steers faults and delays until the next one
 * is picked.
 */
#include "host/bmc/kcs_bmc.h"

namespace host {

using kcs::State;

KcsBmc::KcsBmc(Clock &clock, BmcResponder &responder) : clock_(clock), responder_(&responder) {}

void KcsBmc::MapPorts(IoBus &bus, UINT64 dataPort) {
  statusOffset_ = 1;
  bus.MapPorts(dataPort, 2, this);
}

// The window ends at the status register, so a statusOffset of 4 maps 5 bytes. Both mapping calls
// set the same statusOffset_, so the latest one decides which offset is decoded as status.
void KcsBmc::MapMmio(IoBus &bus, UINT64 base, UINT64 statusOffset) {
  statusOffset_ = statusOffset;
  bus.MapMmio(base, statusOffset + 1, this);
}

UINT8 KcsBmc::Status() {
  // Due work runs first so that a poll sees IBF and OBF as of now. READ with a byte waiting and a
  // data write last gives 0x41.
  Service();
  return static_cast<UINT8>((static_cast<UINT8>(state_) << 6) | (commandLast_ ? kcs::kCommandData : 0) |
                            (ibf_ ? kcs::kIbf : 0) | (obf_ ? kcs::kObf : 0));
}

UINT64 KcsBmc::Read(UINT64 offset, UINT32 width) {
  if (width != 1) return ~0ull;
  if (offset == statusOffset_) return Status();
  Service();
  // Only real reply bytes count: the closing 0x00 is read in IDLE, and an abort's status byte has
  // readingStatus_ set.
  if (obf_ && state_ == State::Read && !readingStatus_ && !exchanges_.empty()) exchanges_.back().bytesRead++;
  const bool took = obf_;
  obf_ = false;
  // Saved before a queued reply starts, because StartReply may overwrite dataOut_ and set OBF
  // again at once.
  const UINT8 byte = dataOut_;
  // The end of one reply taken: the next queued one starts in READ.
  if (took && state_ == State::Idle && !readingStatus_ && !nextReplies_.empty()) {
    std::vector<UINT8> next = std::move(nextReplies_.front());
    nextReplies_.pop_front();
    // READ must be set before StartReply, which moves an empty reply straight to IDLE.
    state_ = State::Read;
    StartReply(std::move(next), script_.responseDelayUs);
  }
  return byte;
}

void KcsBmc::Write(UINT64 offset, UINT32 width, UINT64 value) {
  if (width != 1) return;
  const bool command = offset == statusOffset_;
  const UINT8 byte = static_cast<UINT8>(value);
  // The script of a transaction governs it from its first write on, latency included.
  if (command && byte == kcs::kWriteStart && !stuck_) {
    script_ = queue_.empty() ? standing_ : std::move(queue_.front());
    if (!queue_.empty()) queue_.pop_front();
  }
  // A write while IBF is still set replaces the byte the BMC has not taken yet, as the
  // hardware's input register does.
  dataIn_ = byte;
  commandLast_ = command;
  ibf_ = true;
  pendingInput_ = true;
  inputReadyUs_ = NowUs() + script_.latencyUs;
  Service();
}

void KcsBmc::Service() {
  // Input goes before output, so a WRITE_START or abort that is due now cancels a delayed byte
  // before it can appear. With zero latency the byte is taken within the Write call itself.
  if (pendingInput_ && !stuck_ && NowUs() >= inputReadyUs_) {
    pendingInput_ = false;
    if (commandLast_) {
      TakeCommand(dataIn_);
    } else {
      TakeData(dataIn_);
    }
    // A handler that has just set stuck_ leaves IBF set, and the firmware sees a hang.
    if (!stuck_) ibf_ = false;
  }
  if (outputPending_ && NowUs() >= outputReadyUs_) {
    outputPending_ = false;
    dataOut_ = pendingOutput_;
    obf_ = true;
  }
}

void KcsBmc::Offer(UINT8 byte, UINT64 delayUs) {
  if (delayUs == 0) {
    dataOut_ = byte;
    obf_ = true;
    return;
  }
  outputPending_ = true;
  pendingOutput_ = byte;
  outputReadyUs_ = NowUs() + delayUs;
}

// errorCode_ is kept for the next GET_STATUS/ABORT to report. A byte already in the output
// register stays readable; only a delayed one is dropped.
void KcsBmc::EnterError(UINT8 code) {
  state_ = State::Error;
  errorCode_ = code;
  protocolErrors_++;
  lastByteNext_ = false;
  outputPending_ = false;
}

void KcsBmc::TakeCommand(UINT8 code) {
  switch (code) {
    case kcs::kGetStatusAbort:
      aborts_++;
      if (!exchanges_.empty() && (state_ != State::Idle || abortPending_)) exchanges_.back().aborted = true;
      if (script_.abort == KcsScript::Abort::Silent) {
        stuck_ = true;
        return;
      }
      outputPending_ = false;
      lastByteNext_ = false;
      readingStatus_ = false;
      nextReplies_.clear();
      if (script_.abort == KcsScript::Abort::Refused) {
        state_ = State::Error;
        abortPending_ = false;
        return;
      }
      // An abort in ERROR keeps the code that caused it, so a length error is still reported as
      // 0x06, while one that interrupts a transfer reports 0x01.
      if (state_ == State::Write || state_ == State::Read) errorCode_ = kcs::kAbortedByCommand;
      else if (state_ == State::Idle) errorCode_ = kcs::kNoError;
      state_ = State::Write;
      abortPending_ = true;
      return;
    case kcs::kWriteStart:
      state_ = State::Write;
      abortPending_ = false;
      readingStatus_ = false;
      lastByteNext_ = false;
      outputPending_ = false;
      errorCode_ = kcs::kNoError;
      request_.clear();
      reply_.clear();
      replyOffset_ = 0;
      nextReplies_.clear();
      exchanges_.push_back({});
      // Checked with zero bytes taken, so a script count of 0 strikes before any data arrives.
      WriteFaults();
      return;
    case kcs::kWriteEnd:
      if (state_ != State::Write || abortPending_) {
        EnterError(kcs::kIllegalControlCode);
        return;
      }
      lastByteNext_ = true;
      return;
    default:
      EnterError(kcs::kIllegalControlCode);
      return;
  }
}

bool KcsBmc::WriteFaults() {
  const UINT32 taken = static_cast<UINT32>(request_.size());
  // An unset optional never equals a count. With a value of 3, the third byte is stored and then
  // the state changes.
  if (script_.errorAfterWriteBytes == taken) {
    EnterError(kcs::kUnspecifiedError);
    return true;
  }
  if (script_.idleAfterWriteBytes == taken) {
    state_ = State::Idle;
    lastByteNext_ = false;
    return true;
  }
  return false;
}

void KcsBmc::TakeData(UINT8 byte) {
  if (abortPending_) {
    // The byte after GET_STATUS/ABORT asks for the status; it is handed out in the READ state.
    abortPending_ = false;
    state_ = State::Read;
    readingStatus_ = true;
    Offer(errorCode_);
    return;
  }
  switch (state_) {
    case State::Write: {
      // The byte that hits the limit is not stored: with a value of 2, the third byte stays in the
      // input register with IBF set.
      if (script_.stuckAfterWriteBytes && request_.size() >= *script_.stuckAfterWriteBytes) {
        stuck_ = true;
        return;
      }
      if (request_.size() >= maxRequest_) {
        EnterError(kcs::kLengthError);
        return;
      }
      request_.push_back(byte);
      if (!exchanges_.empty()) exchanges_.back().request = request_;
      if (WriteFaults()) return;
      if (lastByteNext_) {
        lastByteNext_ = false;
        state_ = State::Read;
        Answer();
      }
      return;
    }
    case State::Read:
      if (byte != kcs::kRead) {
        EnterError(kcs::kIllegalControlCode);
        return;
      }
      if (readingStatus_) {
        readingStatus_ = false;
        state_ = State::Idle;
        Offer(0x00);
        return;
      }
      if (script_.errorAfterReadBytes == replyOffset_) {
        EnterError(kcs::kUnspecifiedError);
        return;
      }
      // The READ byte is taken and IBF clears, but no output follows. replyOffset_ counts bytes
      // already offered, so a value of 3 stops after the third.
      if (script_.stuckAfterReadBytes == replyOffset_) return;
      if (replyOffset_ < reply_.size()) {
        Offer(reply_[replyOffset_++]);
        return;
      }
      state_ = State::Idle;
      Offer(0x00);
      return;
    case State::Idle:
    case State::Error:
      // Data outside a transfer: the BMC stops in ERROR until the firmware aborts.
      EnterError(kcs::kUnspecifiedError);
      return;
  }
}

void KcsBmc::Answer() {
  std::optional<std::vector<UINT8>> reply = script_.reply ? script_.reply : responder_->Respond(request_);
  if (script_.noResponse) reply.reset();
  if (!exchanges_.empty()) exchanges_.back().reply = reply;
  // The observer runs before the queue is built, so it sees earlierReplies as 0, and it sees a
  // late answer as this request's reply.
  if (observer_ && !exchanges_.empty()) observer_(exchanges_.back());
  if (script_.lateAnswer) {
    if (reply) lateReplies_.push_back(std::move(*reply));
    return;
  }
  // What is owed from before goes out first: the replies this request was scripted to follow,
  // then the late ones, then its own.
  std::deque<std::vector<UINT8>> queue(script_.earlierReplies.begin(), script_.earlierReplies.end());
  for (auto &late : lateReplies_) queue.push_back(std::move(late));
  lateReplies_.clear();
  if (!exchanges_.empty()) exchanges_.back().earlierReplies = static_cast<UINT32>(queue.size());
  if (reply) queue.push_back(std::move(*reply));
  // With nothing to send, the state stays READ and OBF never comes.
  if (queue.empty()) return;
  if (script_.errorAfterReadBytes == 0u) {
    EnterError(kcs::kUnspecifiedError);
    return;
  }
  if (script_.stuckAfterReadBytes == 0u) return;
  std::vector<UINT8> first = std::move(queue.front());
  queue.pop_front();
  nextReplies_ = std::move(queue);
  StartReply(std::move(first), script_.responseDelayUs);
}

void KcsBmc::StartReply(std::vector<UINT8> reply, UINT64 delayUs) {
  reply_ = std::move(reply);
  replyOffset_ = 0;
  if (reply_.empty()) {
    state_ = State::Idle;
    Offer(0x00, delayUs);
    return;
  }
  // The first byte goes out unasked and each later one needs a READ. A one-byte reply therefore
  // takes one READ, which moves to IDLE and offers the closing 0x00.
  Offer(reply_[replyOffset_++], delayUs);
}

// The recorded exchanges and the abort and protocol error counters survive, so a test can still
// check what happened before the hang.
void KcsBmc::Recover() {
  stuck_ = false;
  pendingInput_ = false;
  outputPending_ = false;
  ibf_ = obf_ = false;
  abortPending_ = readingStatus_ = lastByteNext_ = false;
  state_ = State::Idle;
  nextReplies_.clear();
  lateReplies_.clear();
  ClearScripts();
  script_ = {};
}

}  // namespace host
