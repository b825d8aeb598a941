/*
 * Drives the POST-code port, the speaker and COM1 by direct register access, keeping its state in
 * the hardware and not in memory. The table and value beeps both go through BeepTimes to Beep,
 * which waits in place for the length of the tone. SerialSendText cuts text into runs and passes
 * them to SerialWrite, which polls the transmitter before each burst. SerialPortInit must have
 * succeeded before serial text is sent.
 */
#include "statuscode/outputs.h"

#include "lib/io.h"
#include "lib/timer.h"
#include "statuscode/tables.h"

namespace statuscode {

namespace {

constexpr UINT16 kPitChannel1 = 0x41;
constexpr UINT16 kPitChannel2 = 0x42;
constexpr UINT16 kPitControl = 0x43;
constexpr UINT16 kSpeakerGate = 0x61;
constexpr UINT8 kSpeakerOn = 0x03;

constexpr UINT16 kUartData = kCom1 + 0;         // also divisor latch low
constexpr UINT16 kUartIer = kCom1 + 1;          // also divisor latch high
constexpr UINT16 kUartFifo = kCom1 + 2;         // FCR on write, IIR on read
constexpr UINT16 kUartLineControl = kCom1 + 3;
constexpr UINT16 kUartModemControl = kCom1 + 4;
constexpr UINT16 kUartLineStatus = kCom1 + 5;
constexpr UINT16 kUartModemStatus = kCom1 + 6;  // reads 0xFF when nothing decodes COM1
constexpr UINT8 kDlab = 0x80;
constexpr UINT8 kTransmitterIdle = 0x60;  // THR empty and transmitter empty
constexpr UINT8 kFifosEnabled = 0xC0;

constexpr UINT64 kFchMiscEnable = 0xFEC20040;

// Gives up after 65536 polls, so a UART that never becomes idle cannot hang the caller.
bool WaitForTransmitter() {
  for (UINTN poll = 0; poll < kSerialPollLimit; ++poll) {
    if ((IoRead8(kUartLineStatus) & kTransmitterIdle) == kTransmitterIdle) return true;
    CpuPause();
  }
  return false;
}

bool UartAlreadySetUp() {
  const UINT8 lineControl = IoRead8(kUartLineControl);
  // The mask leaves out the break and divisor-latch bits; 0x03 is 8 data bits, no parity and one
  // stop bit.
  if ((lineControl & 0x3F) != 0x03) return false;
  // With this bit set, the data and interrupt-enable ports show the divisor instead. It is cleared
  // again before the divisor is judged, so each return below leaves the ports in normal use.
  IoWrite8(kUartLineControl, lineControl | kDlab);
  const UINT16 divisor = UINT16(IoRead8(kUartData) | (UINT16(IoRead8(kUartIer)) << 8));
  IoWrite8(kUartLineControl, lineControl & UINT8(~kDlab));
  if (divisor != 1) return false;
  return (IoRead8(kUartFifo) & kFifosEnabled) == kFifosEnabled;
}

}  // namespace

void WritePostCode(UINT8 code) {
  // Code 0x42 goes out as 0xB2020042.
  IoWrite32(kPostCodePort, kPostCodeSignature | code);
  // The mirror register is the chip's own port-80 capture and already holds these two.
  if (code != 0xB0 && code != 0xB1) MmioWrite8(kPostCodeMirror, code);
}

void Beep(UINT32 frequency, UINT32 duration) {
  // A frequency of 0 would divide by zero in BeepDivisor.
  if (frequency == 0) return;
  const UINT16 divisor = BeepDivisor(frequency);
  IoWrite8(kPitControl, 0x54);  // channel 1, LSB only, mode 2
  IoWrite8(kPitChannel1, 0x12);
  IoWrite8(kPitControl, 0xB6);  // channel 2, LSB then MSB, square wave
  // The control byte above makes the channel expect the low byte first. For 587.32 Hz the divisor
  // is 2032 (0x07F0), so 0xF0 is written and then 0x07.
  IoWrite8(kPitChannel2, UINT8(divisor));
  IoWrite8(kPitChannel2, UINT8(divisor >> 8));
  IoWrite8(kSpeakerGate, IoRead8(kSpeakerGate) | kSpeakerOn);
  MicroSecondDelay(duration);
  IoWrite8(kSpeakerGate, IoRead8(kSpeakerGate) & UINT8(~kSpeakerOn));
}

void BeepTimes(UINTN count, const BeepTone &tone) {
  for (UINTN i = 0; i < count; ++i) {
    Beep(tone.frequency, tone.duration);
    MicroSecondDelay(tone.pause);
  }
}

void BeepByTableFor(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) {
  const CheckpointRow *table = BeepTableFor(type);
  if (table == nullptr) return;
  BeepTimes(LookupCode(table, value), kTableBeep);
  // The mask drops the severity bits, which would otherwise keep an error report from matching.
  if ((type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE) MicroSecondDelay(kErrorBeepPause);
}

void BeepByValueFor(EFI_STATUS_CODE_VALUE value) {
  // Value 0x8103 gives three beeps, and 0x8100 gives none.
  if (((value >> 8) & 0xFF) != 0x81) return;
  BeepTimes(value & 0xFF, kValueBeep);
}

bool SerialPortInit() {
  if (IoRead8(kUartModemStatus) == 0xFF) MmioWrite32(kFchMiscEnable, 4);
  // The LPC bridge's decode register, when the configuration window reaches it.
  const UINT64 reg = PciEcamAddress(0, 0x14, 3, 0x44);
  // Adding the register's four bytes makes the test cover its end as well as its start.
  if (reg - kPciExpressBaseAddress + sizeof(UINT32) <= PciExpressWindowSize()) PciWrite32(reg, PciRead32(reg) & ~UINT32(0xC0));
  if (UartAlreadySetUp()) return true;
  // Bytes still leaving at the old settings must be out before the divisor changes.
  if (!WaitForTransmitter()) return false;
  // Opens the divisor latch for the next two writes: high byte 0 and low byte 1 give 115200 baud.
  // Writing 0x03 then closes it and selects the 8N1 format.
  IoWrite8(kUartLineControl, kDlab);
  IoWrite8(kUartIer, 0);
  IoWrite8(kUartData, 1);
  IoWrite8(kUartLineControl, 0x03);
  IoWrite8(kUartFifo, 0x00);
  IoWrite8(kUartFifo, 0x01);
  IoWrite8(kUartIer, 0);
  IoWrite8(kUartModemControl, 0);
  return true;
}

UINTN SerialWrite(const UINT8 *bytes, UINTN length) {
  if (bytes == nullptr) return 0;
  if (length == 0) {
    WaitForTransmitter();
    return 0;
  }
  for (UINTN sent = 0; sent < length;) {
    // A stall gives 0 even if earlier bursts went out, so 0 does not mean that nothing was sent.
    if (!WaitForTransmitter()) return 0;
    // The transmit FIFO holds 16 bytes once the transmitter is idle.
    for (UINTN burst = 0; burst < kSerialFifoDepth && sent < length; ++burst) IoWrite8(kUartData, bytes[sent++]);
  }
  return length;
}

void SerialSendText(std::string_view text) {
  static constexpr UINT8 kCrLf[] = {'\r', '\n'};
  UINTN runStart = 0;
  for (UINTN i = 0; i < text.size(); ++i) {
    // For "a\nb" this sends "a", then CR LF, then "b". An LF that already follows a CR stays
    // inside its run.
    if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) continue;
    // An empty run must be skipped: SerialWrite returns 0 for length 0, which would look like a
    // stall and end the text.
    if (i > runStart && SerialWrite(reinterpret_cast<const UINT8 *>(text.data()) + runStart, i - runStart) == 0) return;
    if (SerialWrite(kCrLf, sizeof(kCrLf)) == 0) return;
    runStart = i + 1;
  }
  if (runStart < text.size()) SerialWrite(reinterpret_cast<const UINT8 *>(text.data()) + runStart, text.size() - runStart);
}

}  // namespace statuscode
