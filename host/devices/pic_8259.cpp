/*
 * Offset 0 takes command words and offset 1 data words, which step_ routes to the initialisation
 * sequence or, once that is done, to the mask.
 */
#include "host/devices/pic_8259.h"

namespace host {

UINT64 Pic8259::Read(UINT64 offset, UINT32) {
  if (offset == 1) return imr_;
  return 0;  // nothing is ever requested or in service
}

void Pic8259::Write(UINT64 offset, UINT32, UINT64 value) {
  const UINT8 v = static_cast<UINT8>(value);
  if (offset == 0) {
    if (v & 0x10) {  // ICW1 starts over and clears the mask
      icw1_ = v;
      imr_ = 0;
      readIsr_ = false;
      step_ = Step::Icw2;
    } else if (v & 0x08) {  // OCW3
      if (v & 0x02) readIsr_ = v & 0x01;
    } else {
      ocw2_ = v;
    }
    return;
  }
  switch (step_) {
    case Step::Icw2:
      vectorBase_ = v & 0xF8;
      // ICW1 bit 1 skips ICW3 and bit 0 asks for ICW4: 0x11 expects all of them, 0x12 ends after
      // ICW2.
      step_ = !(icw1_ & 0x02) ? Step::Icw3 : (icw1_ & 0x01) ? Step::Icw4 : Step::Ready;
      break;
    case Step::Icw3:
      icw3_ = v;
      step_ = (icw1_ & 0x01) ? Step::Icw4 : Step::Ready;
      break;
    case Step::Icw4:
      icw4_ = v;
      step_ = Step::Ready;
      break;
    case Step::Ready:
      imr_ = v;
      break;
  }
}

}  // namespace host
