// The two legacy 8259 interrupt controllers (master at 0x20/0x21, slave at 0xA0/0xA1). No
// interrupt is ever raised on the host board; what the model keeps is what firmware saves and
// restores: the masks and the initialisation sequence (ICW1 to ICW4) with its vector bases.
#pragma once

#include "host/io/io_bus.h"
#include "uefi/base.h"

namespace host {

class Pic8259 : public IoDevice {
 public:
  // As the board leaves it before DXE: initialised at the given vector base, lines masked.
  Pic8259(UINT8 vectorBase, UINT8 mask) : vectorBase_(vectorBase), imr_(mask) {}

  UINT64 Read(UINT64 offset, UINT32 width) override;
  void Write(UINT64 offset, UINT32 width, UINT64 value) override;
  bool Claims(UINT64, UINT32 width) override { return width == 1; }

  UINT8 Mask() const { return imr_; }
  UINT8 VectorBase() const { return vectorBase_; }
  UINT8 Icw1() const { return icw1_; }
  UINT8 Icw3() const { return icw3_; }
  UINT8 Icw4() const { return icw4_; }
  // False between ICW1 and the last word of its sequence.
  bool Initialised() const { return step_ == Step::Ready; }
  UINT8 LastOcw2() const { return ocw2_; }

 private:
  enum class Step : UINT8 { Ready, Icw2, Icw3, Icw4 };
  Step step_ = Step::Ready;
  UINT8 vectorBase_;
  UINT8 imr_;
  UINT8 icw1_ = 0x11, icw3_ = 0, icw4_ = 0x01, ocw2_ = 0;
  bool readIsr_ = false;
};

struct PicPair {
  static constexpr UINT64 kMasterPort = 0x20, kSlavePort = 0xA0, kPorts = 2;
  Pic8259 master{0x08, 0xFB};  // all lines masked but the cascade
  Pic8259 slave{0x70, 0xFF};
};

}  // namespace host
