// The text block a report or a debug print formats into.
#pragma once

#include <span>

#include "statuscode/rsc_router.h"
#include "uefi/protocol/status_code.h"

namespace statuscode {

// Header 20/2148 with the debug data type; error level, arguments and text zero.
void InitDebugMessageBlock(DebugMessageBlock &block);

// The router's own block while nothing else holds it; otherwise a block on the stack. A report
// or print that interrupts another (from a notification, a handler or an assertion inside a print)
// therefore never writes over the text of the one it interrupted, and nothing is allocated.
class TextBlock {
 public:
  TextBlock(DebugMessageBlock *shared, UINT16 &busy) : busy_(&busy) {
    if (shared != nullptr && TryTakeBusy(busy)) {
      block_ = shared;
      owned_ = true;
      block_->ErrorLevel = 0;
    } else {
      InitDebugMessageBlock(local_);
      block_ = &local_;
    }
    block_->Text[0] = 0;
  }
  ~TextBlock() {
    if (owned_) ReleaseBusy(*busy_);
  }
  TextBlock(const TextBlock &) = delete;
  TextBlock &operator=(const TextBlock &) = delete;

  DebugMessageBlock &Block() { return *block_; }
  std::span<CHAR8> Text() { return block_->Text; }

 private:
  UINT16 *busy_;
  DebugMessageBlock *block_ = nullptr;
  bool owned_ = false;
  DebugMessageBlock local_;
};

}  // namespace statuscode

namespace statuscode {

// What a router keeps to deliver the debug-print service's texts.
struct DebugChannel {
  DebugMessageBlock *block = nullptr;
  UINT16 blockBusy = 0;
  UINT16 printBusy = 0;
  UINT16 assertBusy = 0;
};

// A print is dropped while another print or an assertion is being delivered. `format` fills the
// text; `deliver` hands the finished block (error level set) to the router and the text outputs.
template <typename Format, typename Deliver>
void DeliverPrint(DebugChannel &channel, UINTN errorLevel, Format format, Deliver deliver) {
  if (__atomic_load_n(&channel.assertBusy, __ATOMIC_ACQUIRE) == 1 || !TryTakeBusy(channel.printBusy)) return;
  {
    TextBlock text(channel.block, channel.blockBusy);
    format(text.Text());
    text.Block().ErrorLevel = UINT32(errorLevel);
    deliver(text.Block());
  }
  ReleaseBusy(channel.printBusy);
}

// An assertion is dropped only while another assertion is being delivered; one that arrives
// during a print gets its own block.
template <typename Format, typename Deliver>
void DeliverAssert(DebugChannel &channel, Format format, Deliver deliver) {
  if (!TryTakeBusy(channel.assertBusy)) return;
  {
    TextBlock text(channel.block, channel.blockBusy);
    format(text.Text());
    text.Block().ErrorLevel = kAssertErrorLevel;
    deliver(text.Block());
  }
  ReleaseBusy(channel.assertBusy);
}

}  // namespace statuscode
