// The board's default hardware, created together and mapped onto one I/O bus: COM1, the POST
// port and its MMIO mirror, CMOS and RTC, reset control, the timer and speaker, PCI configuration
// with the root complex, the FCH SMBus and LPC functions and the data fabric, the interrupt
// controllers, the chip's ACPI MMIO block, the HPET and the chip's index/data register pairs.
// The CMOS contents are not part of it: the runner owns a CmosState and hands it to each boot.
// The bus and the clock must outlive the devices: going away, they unmap themselves and bring the
// CmosState's clock up to date.
#pragma once

#include <array>

#include "host/core/clock.h"
#include "host/devices/cmos_rtc.h"
#include "host/devices/hpet.h"
#include "host/devices/pci_config.h"
#include "host/devices/pic_8259.h"
#include "host/devices/pit_speaker.h"
#include "host/devices/post_code.h"
#include "host/devices/register_file.h"
#include "host/devices/reset_control.h"
#include "host/devices/uart_16550.h"
#include "host/io/io_bus.h"

namespace host {

namespace board {
inline constexpr UINT64 kAcpiMmioBase = 0xFED80000;  // the FCH's ACPI MMIO block (SMI control at +0x200)
inline constexpr UINT64 kAcpiMmioSize = 0x2000;
inline constexpr UINT64 kAcpiMmioPm = 0x300;         // the PM registers, also behind 0xCD6/0xCD7
inline constexpr UINT64 kEspiBase = 0xFEC20000;      // the FCH's eSPI registers (decode enables at +0x40)
inline constexpr UINT64 kEspiSize = 0x100;
inline constexpr UINT64 kPmIndexPort = 0xCD6;
inline constexpr UINT64 kCd8IndexPort = 0xCD8;
inline constexpr UINT64 kPciIrqIndexPort = 0xC00;
// The fabric ID of the I/O hub behind root bridge 0, as the data fabric's routing registers name
// it.
inline constexpr UINT8 kIomsFabricId = 0x18;
}  // namespace board

struct BoardDevicesConfig {
  Uart16550::State uartState = Uart16550::State::PowerOn;
  bool uartDecoded = true;  // false: no legacy UART is decoded and COM1's ports read 0xFF
  bool hpetRunning = true;
};

class BoardDevices {
 public:
  BoardDevices(IoBus &bus, Clock &clock, CmosState &cmos, const BoardDevicesConfig &config = {});
  ~BoardDevices();
  BoardDevices(const BoardDevices &) = delete;
  BoardDevices &operator=(const BoardDevices &) = delete;

  Uart16550 uart;
  PostLatch post;
  PostLatch postMirror;
  CmosRtc cmos;
  ResetControl resetControl;
  PitSpeaker pit;
  PciConfigSpace pci;
  PicPair pic;
  RegisterFile acpiMmio;
  Hpet hpet;
  RegisterFile espi;
  IndexDataPair pmIndex;
  IndexDataPair cd8Index;
  IndexDataPair pciIrqIndex;

  // The default PCI functions, for tests to inspect.
  PciFunction &RootComplex() { return *pci.Find(0, 0, 0); }
  PciFunction &Smbus() { return *pci.Find(0, 0x14, 0); }
  PciFunction &Lpc() { return *pci.Find(0, 0x14, 3); }
  PciFunction &DataFabric(UINT8 function = 0) { return *pci.Find(0, 0x18, function); }

 private:
  void AddDefaultPciFunctions();
  IoBus &bus_;
};

}  // namespace host
