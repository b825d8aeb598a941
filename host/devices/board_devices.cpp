#include "host/devices/board_devices.h"

namespace host {
namespace {

constexpr UINT16 kAmd = 0x1022;

}  // namespace

BoardDevices::BoardDevices(IoBus &bus, Clock &clock, CmosState &cmosState, const BoardDevicesConfig &config)
    : uart(config.uartState),
      post(clock),
      postMirror(clock),
      cmos(cmosState, clock),
      pit(clock),
      acpiMmio(board::kAcpiMmioSize),
      hpet(clock, config.hpetRunning),
      espi(board::kEspiSize),
      pmIndex(acpiMmio.Registers(), board::kAcpiMmioPm),
      bus_(bus) {
  uart.SetDecoded(config.uartDecoded);
  // The SMI source at 0x2B2 bits 7:6 is routed to SMI by the chip's earlier set-up.
  acpiMmio.Registers().Poke(0x2B2, 1, 0x40);
  AddDefaultPciFunctions();

  // Wide windows first: anything mapped later in them shadows them.
  bus.MapMmio(PciConfigSpace::kEcamBase, PciConfigSpace::kEcamSize, &pci.Ecam());
  bus.MapMmio(board::kEspiBase, board::kEspiSize, &espi);
  bus.MapMmio(Hpet::kBase, Hpet::kSize, &hpet);
  bus.MapMmio(board::kAcpiMmioBase, board::kAcpiMmioSize, &acpiMmio);
  bus.MapMmio(PostCodePorts::kMirror, PostCodePorts::kMirrorSize, &postMirror);

  bus.MapPorts(PicPair::kMasterPort, PicPair::kPorts, &pic.master);
  bus.MapPorts(PicPair::kSlavePort, PicPair::kPorts, &pic.slave);
  bus.MapPorts(PitSpeaker::kTimerPort, PitSpeaker::kTimerPorts, &pit.TimerPorts());
  bus.MapPorts(PitSpeaker::kControlPort, 1, &pit.ControlPort());
  bus.MapPorts(CmosRtc::kPort, CmosRtc::kPorts, &cmos);
  bus.MapPorts(PostCodePorts::kPort, PostCodePorts::kPorts, &post);
  bus.MapPorts(Uart16550::kCom1, Uart16550::kPorts, &uart);
  bus.MapPorts(board::kPciIrqIndexPort, 2, &pciIrqIndex);
  bus.MapPorts(board::kPmIndexPort, 2, &pmIndex);
  bus.MapPorts(board::kCd8IndexPort, 2, &cd8Index);
  bus.MapPorts(PciConfigSpace::kPortBase, PciConfigSpace::kPorts, &pci.PortPair());
  bus.MapPorts(ResetControl::kPort, 1, &resetControl);
}

BoardDevices::~BoardDevices() {
  for (IoDevice *d : std::initializer_list<IoDevice *>{
           &pci.Ecam(), &espi, &hpet, &acpiMmio, &postMirror, &pic.master, &pic.slave, &pit.TimerPorts(),
           &pit.ControlPort(), &cmos, &post, &uart, &pciIrqIndex, &pmIndex, &cd8Index, &pci.PortPair(), &resetControl})
    bus_.Unmap(d);
}

void BoardDevices::AddDefaultPciFunctions() {
  // Root complex. 0xB8/0xBC are the index/data pair into the chip's system management network,
  // which SMI handlers use and must leave as they found it.
  PciFunction &root = pci.Add(0, 0, 0, {.vendorId = kAmd, .deviceId = 0x1480, .classCode = 0x060000});
  root.DefineWritable(0x60, 8);
  root.DefineWritable(0xB8, 8);

  PciFunction &smbus =
      pci.Add(0, 0x14, 0, {.vendorId = kAmd, .deviceId = 0x790B, .classCode = 0x0C0500, .revision = 0x61});
  smbus.DefineWritable(0x40, 0xC0);

  // LPC bridge. 0x44 is the I/O port decode enable; bits 6 and 7 decode the serial ports at
  // 0x3F8 and 0x2F8, on as the chip comes out of reset.
  PciFunction &lpc =
      pci.Add(0, 0x14, 3, {.vendorId = kAmd, .deviceId = 0x790E, .classCode = 0x060100, .revision = 0x51});
  lpc.Poke(0x44, 4, 0x000000C0);
  lpc.DefineWritable(0x40, 0xC0);

  // Data fabric, functions 0-7. Function 0 routes buses (0xA0 on, one register per range),
  // I/O (base/limit pairs from 0xC0) and VGA (0x80) to the I/O hub; the earlier boot phase routed
  // all buses and all I/O to root bridge 0.
  for (UINT8 fn = 0; fn < 8; ++fn) {
    PciFunction &df = pci.Add(0, 0x18, fn,
                              {.vendorId = kAmd, .deviceId = static_cast<UINT16>(0x1650 + fn), .classCode = 0x060000});
    df.DefineWritable(0x40, 0x1000 - 0x40);
  }
  PciFunction &df0 = *pci.Find(0, 0x18, 0);
  constexpr UINT32 kReadWrite = 0x3;
  df0.Poke(0xA0, 4, 0xFF000000u | UINT32{board::kIomsFabricId} << 4 | kReadWrite);
  df0.Poke(0xC0, 4, kReadWrite);
  df0.Poke(0xC4, 4, 0x00FFF000u | board::kIomsFabricId);
}

}  // namespace host
