// Arbitrary register and FIS values as the HBA posts them at the end of a command, in place of the
// drive's answer, against the private pass-thru's completion path. Whatever the HBA claims
// (PRDBC, FIS types, PxIS, PxTFD, PxCI), the pass-thru gives a status, reports no more bytes than
// were asked for, writes nothing past the caller's buffer, and leaves the port working for the
// next command.
//
// Input: a flags byte (bit 0 a PIO Setup FIS, bit 1 a register FIS, bit 2 PxCI cleared), the two
// 20-byte FISes, PxTFD, PxIS, PRDBC and the bytes written through the PRDs (32 bits each), the
// delay in microseconds (16 bits), the protocol (an index into the five the pass-thru takes) and
// the length in bytes (16 bits, at most 8 KiB).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/disk/storage_controllers.h"
#include "host/platform.h"
#include "lib/base_lib.h"
#include "lib/uefi_lib.h"
#include "storage/ahci_pass_thru.h"
#include "uefi/ahci.h"

namespace {

constexpr UINT8 kProtocols[] = {EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN, EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT, EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA,
                                EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_OUT};
constexpr UINT32 kMaxLength = 8192, kCanary = 64;

struct Board {
  std::unique_ptr<host::SataDrive> drive;
  std::unique_ptr<host::SataController> controller;
  std::unique_ptr<host::HostPlatform> platform;
  EFI_ATA_PASS_THRU_PROTOCOL *passThru = nullptr;
  UINT8 *buffer = nullptr;
  EFI_ATA_STATUS_BLOCK *asb = nullptr;
};

Board &TheBoard() {
  static Board *board = [] {
    auto *b = new Board;
    b->drive = std::make_unique<host::SataDrive>(host::SataDriveConfig{});
    b->controller = std::make_unique<host::SataController>(host::PciPlace{5, 0, 0, 0x1022, 0x7901, 0x010601, {0x7F, 0xFF, 4, 0}, {}});
    host::HostPlatformOptions options;
    options.board = [b](host::HostPlatform &p) {
      b->drive->PowerOn(p.Clock().NowNs());
      b->controller->AddDrive(0, b->drive.get());
      host::SataController::Options o;
      o.platformDriver = false;
      if (EFI_ERROR(b->controller->Install(p, o))) std::abort();
    };
    b->platform = std::make_unique<host::HostPlatform>(options);
    EFI_HANDLE image = b->platform->CreateTestImage("AhciCompletionFuzz");
    b->platform->Memory().SetOwner(image);
    if (EFI_ERROR(PlatformLibInit(image, b->platform->SystemTable()))) std::abort();
    if (EFI_ERROR(storage::StartPrivateAhciPassThru(image, b->controller->Pci().Handle()))) std::abort();
    void *interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(b->controller->Pci().Handle(), &kEfiAtaPassThruProtocolGuid2, &interface))) std::abort();
    b->passThru = static_cast<EFI_ATA_PASS_THRU_PROTOCOL *>(interface);
    void *block = nullptr;
    if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, kMaxLength + kCanary, &block))) std::abort();
    b->buffer = static_cast<UINT8 *>(block);
    if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, sizeof(EFI_ATA_STATUS_BLOCK), &block))) std::abort();
    b->asb = static_cast<EFI_ATA_STATUS_BLOCK *>(block);
    return b;
  }();
  return *board;
}

EFI_STATUS Identify(Board &b) {
  EFI_ATA_COMMAND_BLOCK acb{};
  acb.AtaCommand = 0xEC;
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{b.asb, &acb, 50000000, b.buffer, nullptr, 512, 0, EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN,
                                          EFI_ATA_PASS_THRU_LENGTH_BYTES};
  return b.passThru->PassThru(b.passThru, 0, 0xFFFF, &packet, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ByteReader in(data, size);
  UINT8 flags = 0, protocolIndex = 0;
  host::AhciHbaFaults::Replay r;
  std::array<UINT8, 20> pio{}, d2h{};
  UINT16 delayUs = 0, length = 0;
  if (!in.Read(flags) || !in.ReadBytes(pio.data(), pio.size()) || !in.ReadBytes(d2h.data(), d2h.size()) || !in.Read(r.tfd) || !in.Read(r.portIs) ||
      !in.Read(r.prdbc) || !in.Read(r.dataBytes) || !in.Read(delayUs) || !in.Read(protocolIndex) || !in.Read(length))
    return 0;
  if (flags & 1) r.pioSetup = pio;
  if (flags & 2) r.d2h = d2h;
  r.clearCi = (flags & 4) != 0;
  r.delayNs = UINT64(delayUs) * 1000;
  const UINT8 protocol = kProtocols[protocolIndex % sizeof kProtocols];
  const UINT32 bytes = length % (kMaxLength + 1);

  Board &b = TheBoard();
  std::memset(b.buffer, 0x5A, kMaxLength + kCanary);
  EFI_ATA_COMMAND_BLOCK acb{};
  acb.AtaCommand = 0x25;
  const bool dataIn = protocol == EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN || protocol == EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN;
  const bool dataOut = protocol == EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT || protocol == EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_OUT;
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{b.asb, &acb, 20000, dataIn ? b.buffer : nullptr, dataOut ? b.buffer : nullptr, dataIn ? bytes : 0,
                                          dataOut ? bytes : 0, protocol, EFI_ATA_PASS_THRU_LENGTH_BYTES};
  b.controller->Hba().Faults().replay = r;
  b.passThru->PassThru(b.passThru, 0, 0xFFFF, &packet, nullptr);
  b.controller->Hba().Faults().replay.reset();
  if (packet.InTransferLength > bytes || packet.OutTransferLength > bytes) std::abort();
  for (UINT32 i = bytes; i < kMaxLength + kCanary; ++i)
    if (b.buffer[i] != 0x5A) std::abort();
  // Whatever the HBA did, the next command goes through.
  if (EFI_ERROR(Identify(b))) std::abort();
  return 0;
}
