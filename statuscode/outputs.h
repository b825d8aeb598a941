// The board outputs of status codes that both routers drive: the POST-code port and its MMIO
// mirror, the speaker on timer channel 2, and COM1.
#pragma once

#include <string_view>

#include "uefi/base.h"
#include "uefi/status_code.h"

namespace statuscode {

inline constexpr UINT16 kPostCodePort = 0x80;
inline constexpr UINT64 kPostCodeMirror = 0xFED40F80;
inline constexpr UINT32 kPostCodeSignature = 0xB2020000;

// Port 0x80 takes 0xB2020000 | code; the MMIO mirror takes the byte, except for 0xB0 and 0xB1.
void WritePostCode(UINT8 code);

// ---- Beeps ----------------------------------------------------------------------------------

// Frequencies in hundredths of a hertz, durations in microseconds.
struct BeepTone {
  UINT32 frequency;
  UINT32 duration;
  UINT32 pause;
};
inline constexpr BeepTone kTableBeep = {58732, 400000, 100000};
inline constexpr BeepTone kValueBeep = {209304, 40000, 100000};
inline constexpr UINT32 kErrorBeepPause = 1000000;

// The timer-2 divisor of a frequency: 1193182 Hz / frequency, rounded.
constexpr UINT16 BeepDivisor(UINT32 frequency) { return UINT16((119318200u + frequency / 2) / frequency); }

// One tone of `duration` microseconds on the speaker.
void Beep(UINT32 frequency, UINT32 duration);
// `count` tones, each followed by its pause.
void BeepTimes(UINTN count, const BeepTone &tone);

// `BeepByTable` (Type, Value): the table's count of 587.32 Hz beeps; an error report then waits
// a further second, beeps or not.
void BeepByTableFor(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value);
// `BeepByValue`: a value whose bits 8-15 are 0x81 asks for (bits 0-7) short 2093.04 Hz beeps.
void BeepByValueFor(EFI_STATUS_CODE_VALUE value);

// ---- COM1 -----------------------------------------------------------------------------------

inline constexpr UINT16 kCom1 = 0x3F8;
inline constexpr UINTN kSerialPollLimit = 65536;
inline constexpr UINTN kSerialFifoDepth = 16;

// `SerialPortInit`: the chip set's enables, then the UART unless it is already set up at 115200
// 8N1 with FIFOs. False when the transmitter never became ready: serial text stays off.
bool SerialPortInit();

// Waits for the transmitter before each burst of up to 16 bytes; a transmitter that stalls ends
// the write and 0 is returned. Returns the length otherwise. Length 0 only waits.
UINTN SerialWrite(const UINT8 *bytes, UINTN length);

// Sends text with every lone LF made CR LF.
void SerialSendText(std::string_view text);

}  // namespace statuscode
