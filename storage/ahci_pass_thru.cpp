/*
 * Gives access to the ATA disks behind an AHCI controller through an ATA pass-thru protocol,
 * running one polled command at a time on slot 0. Starting copies a template instance, links it
 * into the list in State(), sets up command memory, probes the ports and installs the protocol
 * last; stopping, or a failed start, ends in Teardown. Command lists and FIS areas are either
 * those an earlier driver programmed (the shared form) or buffers of this driver's own. Protocol
 * calls find their instance through the list, and AhciPassThru turns a packet into a Request that
 * Transfer carries out.
 */
#include "storage/ahci_pass_thru.h"

#include <algorithm>

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/timer.h"
#include "lib/uefi_lib.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "storage/ata_identify.h"
#include "storage/storage_state.h"
#include "uefi/ahci.h"
#include "uefi/device_path.h"
#include "uefi/status_code.h"

namespace storage {

namespace {

using namespace ahci;

constexpr UINT64 kPollUs = 100;
constexpr UINT64 kLongPollUs = 1000000;
// Callers pass (kReadyPolls - 1) * 1000 as the timeout because WaitPort reads once more at the
// limit: reads at 0, 1, ... 15999 ms make 16000.
constexpr UINT64 kReadyPolls = 16000;  // of 1 ms
constexpr UINT64 kResetWaitUs = 10000000;
constexpr UINT64 kSharedFisReceiveUs = 300;
// The first bus address that a controller without 64-bit addressing cannot reach.
constexpr UINT64 kFourGb = 0x100000000ull;
constexpr EFI_STATUS_CODE_VALUE kAtaIdentifyFailed = 0x01070003;
constexpr EFI_STATUS_CODE_VALUE kAtaDeviceEnabled = 0x01070004;
constexpr UINT8 kIdentifyDevice = 0xEC, kIdentifyPacketDevice = 0xA1, kSecurityEraseUnit = 0xF4;

// The direction decides mapping, buffer and the header's write bit. PIO and DMA differ in Transfer
// only for data in, where the completion test is stricter.
enum class Phase { None, PioIn, PioOut, DmaIn, DmaOut };
bool PhaseIn(Phase p) { return p == Phase::PioIn || p == Phase::DmaIn; }
bool PhaseOut(Phase p) { return p == Phase::PioOut || p == Phase::DmaOut; }

// ---- Registers ------------------------------------------------------------------------------

UINT32 Read32(AhciPassThruInstance *in, UINT64 offset) {
  // A failed read yields all ones, the same as a read from a device that is gone.
  // InitializeController rejects that value for the implemented ports.
  UINT32 value = 0xFFFFFFFF;
  if (EFI_ERROR(in->PciIo->Mem.Read(in->PciIo, EfiPciIoWidthUint32, kBar5Index, offset, 1, &value))) return 0xFFFFFFFF;
  return value;
}

void Write32(AhciPassThruInstance *in, UINT64 offset, UINT32 value) { in->PciIo->Mem.Write(in->PciIo, EfiPciIoWidthUint32, kBar5Index, offset, 1, &value); }

UINT64 PortOffset(UINT16 port, UINT64 reg) { return kPortBase + kPortStride * port + reg; }
UINT32 PortRead(AhciPassThruInstance *in, UINT16 port, UINT64 reg) { return Read32(in, PortOffset(port, reg)); }
void PortWrite(AhciPassThruInstance *in, UINT16 port, UINT64 reg, UINT32 value) { Write32(in, PortOffset(port, reg), value); }
// Reads, changes and writes back, so use it on plain registers such as PxCMD. In PxSERR or PxIS,
// writing back the bits that were read would clear them.
void PortSet(AhciPassThruInstance *in, UINT16 port, UINT64 reg, UINT32 bits) { PortWrite(in, port, reg, PortRead(in, port, reg) | bits); }
void PortClear(AhciPassThruInstance *in, UINT16 port, UINT64 reg, UINT32 bits) { PortWrite(in, port, reg, PortRead(in, port, reg) & ~bits); }

// Until (register & mask) == value, polling every stepUs, for at most timeoutUs.
EFI_STATUS WaitPort(AhciPassThruInstance *in, UINT16 port, UINT64 reg, UINT32 mask, UINT32 value, UINT64 stepUs, UINT64 timeoutUs) {
  // The register is read before the time is checked, so a zero timeout still gets one look and
  // there is a last look at the limit. With a step of 500 and a timeout of 1000, the reads fall at
  // 0, 500 and 1000 us.
  for (UINT64 waited = 0;; waited += stepUs) {
    if ((PortRead(in, port, reg) & mask) == value) return EFI_SUCCESS;
    if (waited >= timeoutUs) return EFI_TIMEOUT;
    MicroSecondDelay(stepUs);
  }
}

// Writes PxSERR, PxIS and IS back with the values read.
void ClearPortStatus(AhciPassThruInstance *in, UINT16 port) {
  // These bits clear when written as one. The port's own registers go first, because a bit still
  // set in PxIS would raise the port's bit in IS again. IS covers the whole controller, so pending
  // bits of other ports are cleared along with it.
  PortWrite(in, port, kPxSerr, PortRead(in, port, kPxSerr));
  PortWrite(in, port, kPxIs, PortRead(in, port, kPxIs));
  Write32(in, kIs, Read32(in, kIs));
}

EFI_STATUS EnableFisReceive(AhciPassThruInstance *in, UINT16 port, UINT64 stepUs, UINT64 timeoutUs) {
  if (!(PortRead(in, port, kPxCmd) & kCmdFre)) PortSet(in, port, kPxCmd, kCmdFre);
  // Setting FRE only requests FIS reception; FR shows that it is running.
  return WaitPort(in, port, kPxCmd, kCmdFr, kCmdFr, stepUs, timeoutUs);
}

EFI_STATUS StopFisReceive(AhciPassThruInstance *in, UINT16 port, UINT64 stepUs, UINT64 timeoutUs) {
  if (PortRead(in, port, kPxCmd) & kCmdFre) PortClear(in, port, kPxCmd, kCmdFre);
  return WaitPort(in, port, kPxCmd, kCmdFr, 0, stepUs, timeoutUs);
}

EFI_STATUS StopCommandEngine(AhciPassThruInstance *in, UINT16 port, UINT64 timeoutUs) {
  const UINT32 cmd = PortRead(in, port, kPxCmd);
  // Nothing to do when the engine is neither started nor still running.
  if (!(cmd & (kCmdSt | kCmdCr))) return EFI_SUCCESS;
  if (cmd & kCmdSt) PortClear(in, port, kPxCmd, kCmdSt);
  // CR stays set after ST is cleared until the controller has really stopped, and until then it
  // may still use the command list and data memory.
  return WaitPort(in, port, kPxCmd, kCmdCr, 0, kPollUs, timeoutUs);
}

bool S64a(const AhciPassThruInstance *in) { return (in->Capabilities & kCapS64a) != 0; }
// The field holds the count minus one: 0x1F means 32 slots.
UINT32 Slots(const AhciPassThruInstance *in) { return ((in->Capabilities >> kCapNcsShift) & 0x1F) + 1; }

// ---- Firmware memory the controller works in -------------------------------------------------

volatile UINT8 *HostBytes(UINT64 address) { return reinterpret_cast<volatile UINT8 *>(address); }

UINT32 LoadU32(UINT64 address) {
  // Read byte by byte as little-endian, which needs no alignment. volatile forces a fresh load
  // each time, because the controller changes this memory while Transfer polls it.
  volatile UINT8 *p = HostBytes(address);
  return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24;
}

void StoreU32(UINT64 address, UINT32 value) {
  volatile UINT8 *p = HostBytes(address);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UINT8>(value >> (8 * i));
}

void ZeroBytes(UINT64 address, UINTN size) {
  volatile UINT8 *p = HostBytes(address);
  for (UINTN i = 0; i < size; ++i) p[i] = 0;
}

// Whether [address, address + size) lies in memory the memory map shows allocated to firmware
// data, so that an earlier driver's command list and FIS area may be written.
bool InAllocatedMemory(UINT64 address, UINT64 size) {
  // The last test refuses a range whose end would overflow 64 bits.
  if (size == 0 || address == 0 || size > ~UINT64{0} - address) return false;
  UINTN mapSize = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  // Called with size 0 just to learn the map's size and the descriptor stride, so
  // EFI_BUFFER_TOO_SMALL is the expected answer.
  EFI_STATUS status = gBS->GetMemoryMap(&mapSize, nullptr, &key, &descriptorSize, &version);
  if (status != EFI_BUFFER_TOO_SMALL || descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) return false;
  // Room for four more descriptors, because allocating the pool buffer can itself add entries to
  // the map.
  mapSize += 4 * descriptorSize;
  PoolPtr<UINT8> map(static_cast<UINT8 *>(AllocatePool(mapSize)));
  if (!map || EFI_ERROR(gBS->GetMemoryMap(&mapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.Get()), &key, &descriptorSize, &version))) return false;
  ByteReader reader(map.Get(), mapSize);
  // Steps by the size the firmware reports, which may be larger than the structure known here.
  for (UINTN at = 0; at + descriptorSize <= mapSize; at += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d;
    if (!reader.At(at, d)) break;
    const bool data = d.Type == EfiBootServicesData || d.Type == EfiRuntimeServicesData || d.Type == EfiLoaderData;
    const UINT64 length = d.NumberOfPages * 0x1000;
    // Written with subtractions so that no sum can overflow. The range must lie within one
    // descriptor: with a start of 0x1000, a length of 0x2000 and an address of 0x2800, 0x800 bytes
    // remain, so a size of 0x400 fits. A range that crosses into a neighbouring descriptor is
    // refused.
    if (data && address >= d.PhysicalStart && address - d.PhysicalStart <= length && size <= length - (address - d.PhysicalStart)) return true;
  }
  return false;
}

struct CommonBuffer {
  void *host = nullptr;
  UINT64 bus = 0;
  void *mapping = nullptr;
  UINTN pages = 0;
};

EFI_STATUS AllocateCommonBuffer(AhciPassThruInstance *in, UINTN bytes, CommonBuffer &out) {
  EFI_PCI_IO_PROTOCOL *pci = in->PciIo;
  const UINTN pages = (bytes + 0xFFF) / 0x1000;
  void *host = nullptr;
  // The dual address cycle attribute permits memory above 4 GB, so it is asked for only when the
  // controller can address it.
  EFI_STATUS status = pci->AllocateBuffer(pci, AllocateAnyPages, EfiBootServicesData, pages, &host,
                                          S64a(in) ? EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE : 0);
  if (EFI_ERROR(status) || host == nullptr) return EFI_OUT_OF_RESOURCES;
  ZeroMem(host, pages * 0x1000);
  UINTN mapped = pages * 0x1000;
  EFI_PHYSICAL_ADDRESS bus = 0;
  void *mapping = nullptr;
  status = pci->Map(pci, EfiPciIoOperationBusMasterCommonBuffer, host, &mapped, &bus, &mapping);
  // The controller works in this memory for as long as the instance lives, so a mapping that
  // covers only part of it is of no use.
  if (EFI_ERROR(status) || mapped < pages * 0x1000) {
    if (!EFI_ERROR(status)) pci->Unmap(pci, mapping);
    pci->FreeBuffer(pci, pages, host);
    return EFI_OUT_OF_RESOURCES;
  }
  // Checks the end as well as the start: one page at 0xFFFFF000 ends exactly at 4 GB and is
  // accepted, one page higher is not.
  if (!S64a(in) && (bus >= kFourGb || pages * 0x1000 > kFourGb - bus)) {
    pci->Unmap(pci, mapping);
    pci->FreeBuffer(pci, pages, host);
    return EFI_DEVICE_ERROR;
  }
  // Set on success only, so after an error the caller's structure is still empty and there is
  // nothing for it to free.
  out = {host, bus, mapping, pages};
  return EFI_SUCCESS;
}

// bytes must be the size given at allocation, since it is rounded to pages in the same way. The
// mapping goes before the memory under it. A null host returns at once, so teardown can pass a
// command table that was never allocated.
void FreeCommonBuffer(AhciPassThruInstance *in, void *host, void *mapping, UINTN bytes) {
  if (host == nullptr) return;
  if (mapping != nullptr) in->PciIo->Unmap(in->PciIo, mapping);
  in->PciIo->FreeBuffer(in->PciIo, (bytes + 0xFFF) / 0x1000, host);
}

// ---- One command on slot 0 -------------------------------------------------------------------

struct Request {
  UINT16 port = 0;
  UINT8 multiplierPort = 0;
  // Must be set, because Transfer reads it without a check. The status block may be null.
  const EFI_ATA_COMMAND_BLOCK *acb = nullptr;
  EFI_ATA_STATUS_BLOCK *asb = nullptr;
  Phase phase = Phase::None;
  void *buffer = nullptr;
  // Zero means no data: nothing is mapped and no PRD is built. Otherwise phase must name a
  // direction and buffer must hold this many bytes.
  UINT64 bytes = 0;
  UINT64 timeoutUs = 0;
  bool longWait = false;  // polls once a second after the first second
};

// Maps the data, builds the command table and header, starts the engine, issues slot 0 and polls
// until the command completes, fails or times out. Once issued, each of these ends stops the
// engine, unmaps the data and fills the status block. The byte count is given back on failure too.
EFI_STATUS Transfer(AhciPassThruInstance *in, const Request &r, UINT64 *transferred) {
  *transferred = 0;
  const UINT16 port = r.port;
  // The range test comes first because shifting by 32 or more is undefined.
  if (port >= kAhciMaxPorts || !(in->UsablePorts & (1u << port))) return EFI_INVALID_PARAMETER;
  // Slot 0 is ours only while nothing else is issued on the port (in the shared form another
  // driver's command could still be there).
  if (PortRead(in, port, kPxCi) != 0 || PortRead(in, port, kPxSact) != 0) return EFI_NOT_READY;
  EFI_PCI_IO_PROTOCOL *pci = in->PciIo;
  AhciTransferRecord &t = in->Transfer;

  void *mapping = nullptr;
  EFI_PHYSICAL_ADDRESS dataBus = 0;
  if (r.bytes != 0) {
    UINTN mapped = r.bytes;
    // Named from the bus's side: data coming in from the drive is a write to memory by the
    // controller.
    EFI_STATUS status =
        pci->Map(pci, PhaseIn(r.phase) ? EfiPciIoOperationBusMasterWrite : EfiPciIoOperationBusMasterRead, r.buffer, &mapped, &dataBus, &mapping);
    if (EFI_ERROR(status)) return status;
    // Map may cover less than was asked. The command is not split up, so a short mapping is an
    // error.
    if (mapped < r.bytes) {
      pci->Unmap(pci, mapping);
      return EFI_BAD_BUFFER_SIZE;
    }
    if (!S64a(in) && (dataBus >= kFourGb || r.bytes > kFourGb - dataBus)) {
      pci->Unmap(pci, mapping);
      return EFI_DEVICE_ERROR;
    }
  }

  // The command table: the register FIS, then the PRDs.
  const UINT64 table = t.CommandTableHost;
  // Rounds up, so one byte more than a full PRD needs a second one, and no data gives zero PRDs.
  const UINT32 prds = static_cast<UINT32>((r.bytes + kPrdMaxBytes - 1) / kPrdMaxBytes);
  ZeroBytes(table, kPrdTableOffset + UINT64(prds) * kPrdSize);
  const EFI_ATA_COMMAND_BLOCK &a = *r.acb;
  // The order is the register FIS byte layout. 0x80 marks it as carrying a command, and the low
  // four bits select the port multiplier port. The rest of the FIS stays zero from the clearing
  // above.
  const UINT8 fis[14] = {kFisRegisterH2d, static_cast<UINT8>(0x80 | (r.multiplierPort & 0x0F)), a.AtaCommand, a.AtaFeatures,
                         a.AtaSectorNumber, a.AtaCylinderLow, a.AtaCylinderHigh, static_cast<UINT8>(a.AtaDeviceHead | 0xE0),
                         a.AtaSectorNumberExp, a.AtaCylinderLowExp, a.AtaCylinderHighExp, a.AtaFeaturesExp,
                         a.AtaSectorCount, a.AtaSectorCountExp};
  for (UINTN i = 0; i < sizeof fis; ++i) HostBytes(table)[i] = fis[i];
  for (UINT32 i = 0; i < prds; ++i) {
    // All PRDs but the last cover kPrdMaxBytes. The length is stored minus one, so a 512-byte tail
    // is stored as 511, and only the last PRD carries the interrupt flag.
    const UINT64 offset = UINT64(i) * kPrdMaxBytes;
    const UINT64 length = std::min<UINT64>(r.bytes - offset, kPrdMaxBytes);
    const UINT64 entry = table + kPrdTableOffset + UINT64(i) * kPrdSize;
    const UINT64 address = dataBus + offset;
    StoreU32(entry, static_cast<UINT32>(address));
    StoreU32(entry + 4, static_cast<UINT32>(address >> 32));
    StoreU32(entry + 12, static_cast<UINT32>(length - 1) | (i + 1 == prds ? kPrdInterrupt : 0));
  }
  // Clears mode bits that an earlier user of the port may have left set.
  PortClear(in, port, kPxCmd, kCmdAtapi | kCmdDlae);
  const UINT64 header = t.CommandListHost[port];
  // This also zeroes the transferred-byte count at offset 4, so what the polling loop reads there
  // belongs to this command.
  ZeroBytes(header, kCommandHeaderSize);
  // One word holds the FIS length in dwords, the write direction, the multiplier port from bit 12
  // and the number of PRDs from bit 16.
  StoreU32(header, UINT32(kFisRegisterH2dDwords) | (PhaseOut(r.phase) ? kHeaderWrite : 0) | UINT32(r.multiplierPort & 0x0F) << 12 | prds << 16);
  StoreU32(header + 8, static_cast<UINT32>(t.CommandTableBus));
  StoreU32(header + 12, static_cast<UINT32>(t.CommandTableBus >> 32));

  // Start. The FIS type bytes are cleared first, so that only this command's FISes end it.
  const UINT64 fisArea = t.FisHost[port];
  // Old status has to go before the start, because the polling loop treats a fatal bit in PxIS as
  // this command's failure.
  ClearPortStatus(in, port);
  // FIS reception must be running before ST is set; without it the drive's answer could not be
  // stored.
  EFI_STATUS status = EnableFisReceive(in, port, kPollUs, kEngineWaitUs);
  if (EFI_ERROR(status)) {
    if (mapping != nullptr) pci->Unmap(pci, mapping);
    return EFI_DEVICE_ERROR;
  }
  const UINT32 cmd = PortRead(in, port, kPxCmd);
  // With link power management on, the link may be asleep, so it is asked to become active before
  // the command.
  if (cmd & kCmdAlpe) PortWrite(in, port, kPxCmd, (cmd & ~kCmdIccMask) | kCmdIccActive);
  // A busy or data-request status left behind by the drive would keep the engine from accepting a
  // command. Where the controller supports it, CLO clears that status, and this has to happen
  // while ST is still off.
  if ((PortRead(in, port, kPxTfd) & (kTfdBsy | kTfdDrq)) && (in->Capabilities & kCapSclo)) {
    PortSet(in, port, kPxCmd, kCmdClo);
    WaitPort(in, port, kPxCmd, kCmdClo, 0, kPollUs, kEngineWaitUs);
  }
  PortSet(in, port, kPxCmd, kCmdSt);
  HostBytes(fisArea + kPioSetupFisOffset)[0] = 0;
  HostBytes(fisArea + kD2hFisOffset)[0] = 0;
  PortWrite(in, port, kPxCi, 0);
  // Bit 0 issues slot 0, so the command table, the header and the cleared FIS bytes must all be in
  // place by now.
  PortWrite(in, port, kPxCi, 1);

  // Completion: a FIS of this command, then the drive's status and, for data in, every byte.
  status = EFI_TIMEOUT;
  UINT64 prdbc = 0;
  for (UINT64 waited = 0;;) {
    const UINT32 is = PortRead(in, port, kPxIs);
    const UINT32 tfd = PortRead(in, port, kPxTfd);
    const UINT32 ci = PortRead(in, port, kPxCi);
    const bool pioSetup = HostBytes(fisArea + kPioSetupFisOffset)[0] == kFisPioSetup;
    const bool d2h = HostBytes(fisArea + kD2hFisOffset)[0] == kFisRegisterD2h;
    prdbc = LoadU32(header + 4);
    // The task file error is masked out here because the test below handles it together with the
    // drive's own error bit.
    if (prdbc > r.bytes || (is & (kIsFatal & ~kIsTfes))) {
      // More bytes than asked for, or an HBA that stopped on a fatal error.
      status = EFI_DEVICE_ERROR;
      break;
    }
    // A PIO read announces its data with a PIO Setup FIS, but a command the drive rejects answers
    // with a D2H FIS, so either one counts. The other phases end with a D2H FIS.
    const bool arrived = r.phase == Phase::PioIn ? (pioSetup || d2h) : d2h;
    if ((arrived && (tfd & kTfdErr)) || (is & kIsTfes)) {
      status = EFI_DEVICE_ERROR;
      break;
    }
    // The PIO Setup FIS comes ahead of the data, so a PIO read is complete only when all bytes
    // have been counted: 512 for an IDENTIFY. In the other phases a shorter count is still a
    // success and is reported through transferred. The controller clears the slot's bit in PxCI
    // once it is done with the command.
    if (arrived && !(ci & 1) && (r.phase != Phase::PioIn || prdbc == r.bytes)) {
      status = EFI_SUCCESS;
      break;
    }
    // Checked after the completion tests, so a command that finishes during the last delay still
    // succeeds.
    if (waited >= r.timeoutUs) break;
    // For commands that can run for minutes: 100 us steps until one second has passed, then one
    // look a second. A finish after that can be noticed up to a second late.
    const UINT64 step = r.longWait && waited >= kLongPollUs ? kLongPollUs : kPollUs;
    MicroSecondDelay(step);
    waited += step;
  }

  // Stop, and hand the drive's registers back.
  StopCommandEngine(in, port, kEngineWaitUs);
  if (mapping != nullptr) pci->Unmap(pci, mapping);
  if (r.asb != nullptr) {
    ZeroMem(r.asb, sizeof *r.asb);
    // The status block is filled from the D2H FIS byte for byte. A PIO read can complete without
    // one, and then status and error come from the low two bytes of PxTFD.
    if (HostBytes(fisArea + kD2hFisOffset)[0] == kFisRegisterD2h) {
      auto *out = reinterpret_cast<UINT8 *>(r.asb);
      for (UINTN i = 0; i < sizeof *r.asb; ++i) out[i] = HostBytes(fisArea + kD2hFisOffset)[i];
    } else {
      const UINT32 tfd = PortRead(in, port, kPxTfd);
      r.asb->AtaStatus = static_cast<UINT8>(tfd);
      if (tfd & kTfdErr) r.asb->AtaError = static_cast<UINT8>(tfd >> 8);
    }
  }
  *transferred = std::min<UINT64>(prdbc, r.bytes);
  return status;
}

// IDENTIFY DEVICE or IDENTIFY PACKET DEVICE into a 512-byte buffer, 5 s.
EFI_STATUS Identify(AhciPassThruInstance *in, UINT16 port, UINT8 command, UINT8 *buffer) {
  // A one-sector PIO read, so Transfer reports success only after all 512 bytes have arrived. The
  // status block is filled but not looked at.
  EFI_ATA_COMMAND_BLOCK acb{};
  acb.AtaCommand = command;
  acb.AtaSectorCount = 1;
  EFI_ATA_STATUS_BLOCK asb{};
  Request r;
  r.port = port;
  r.acb = &acb;
  r.asb = &asb;
  r.phase = Phase::PioIn;
  r.buffer = buffer;
  r.bytes = kIdentifySize;
  r.timeoutUs = 5000000;
  UINT64 transferred = 0;
  return Transfer(in, r, &transferred);
}

// Both numbers must match exactly. Disks are recorded with multiplier port 0xFFFF, so callers have
// to pass that value, not 0.
AtaDeviceRecord *FindDevice(AhciPassThruInstance *in, UINT16 port, UINT16 multiplierPort) {
  for (AtaDeviceRecord *d = in->Devices; d != nullptr; d = d->Next)
    if (d->Port == port && d->PortMultiplierPort == multiplierPort) return d;
  return nullptr;
}

void FreeDevices(AhciPassThruInstance *in) {
  // Each record leaves the list before its memory is freed, so the list head stays valid
  // throughout.
  while (AtaDeviceRecord *d = in->Devices) {
    in->Devices = d->Next;
    FreePool(d->IdentifyData);
    d->Signature = 0;
    FreePool(d);
  }
}

// Records a disk, keeping the list in port order.
EFI_STATUS AddDevice(AhciPassThruInstance *in, UINT16 port, const UINT8 *identify) {
  auto *d = static_cast<AtaDeviceRecord *>(AllocateZeroPool(sizeof(AtaDeviceRecord)));
  if (d == nullptr) return EFI_OUT_OF_RESOURCES;
  // The record needs its own copy because ProbePort is handed the same buffer for every port.
  d->IdentifyData = static_cast<UINT8 *>(AllocateCopyPool(kIdentifySize, identify));
  if (d->IdentifyData == nullptr) {
    FreePool(d);
    return EFI_OUT_OF_RESOURCES;
  }
  d->Signature = kAtaDeviceSignature;
  d->Port = port;
  d->PortMultiplierPort = 0xFFFF;
  d->Type = kAhciDeviceTypeHardDisk;
  // Walks the links rather than the records, so inserting at the head needs no special case.
  // AhciGetNextPort depends on this order.
  AtaDeviceRecord **at = &in->Devices;
  while (*at != nullptr && (*at)->Port < port) at = &(*at)->Next;
  d->Next = *at;
  *at = d;
  return EFI_SUCCESS;
}

void ReportProgress(EFI_STATUS_CODE_VALUE value) { ReportStatusCodeEx(EFI_PROGRESS_CODE, value, 0, &kAhciPassThruCallerIdGuid, nullptr, nullptr, 0); }

// ---- Bring-up --------------------------------------------------------------------------------

UINT64 Join(const AhciPassThruInstance *in, UINT32 low, UINT32 high) { return S64a(in) ? (UINT64(high) << 32 | low) : low; }

// Zero means not programmed, and a low half of all ones is what a failed register read gives.
bool UsablePlatformAddress(UINT64 address) { return address != 0 && (address & 0xFFFFFFFFull) != 0xFFFFFFFF; }

// The shared form: every usable port with a list and FIS area that an earlier driver programmed
// into memory we may write; ports it left unprogrammed are not used. False when the programming
// cannot be taken (an upper half set on an HBA without 64-bit addressing, memory not allocated).
bool TakePlatformStructures(AhciPassThruInstance *in) {
  AhciTransferRecord &t = in->Transfer;
  // The whole list is checked, not just slot 0, because the controller was given all of it.
  const UINTN listSize = UINTN(Slots(in)) * kCommandHeaderSize;
  UINT32 usable = 0;
  for (UINT16 port = 0; port < kAhciMaxPorts; ++port) {
    if (!(in->UsablePorts & (1u << port))) continue;
    const AhciSavedPort &s = in->Saved[port];
    // Returning false may leave some ports' addresses already filled in. The caller then switches
    // to the own form, which sets them again for every port up to the highest usable one.
    if (!S64a(in) && (s.Clbu != 0 || s.Fbu != 0)) return false;
    const UINT64 list = Join(in, s.Clb, s.Clbu);
    const UINT64 fis = Join(in, s.Fb, s.Fbu);
    if (!UsablePlatformAddress(list) || !UsablePlatformAddress(fis)) continue;
    if (!InAllocatedMemory(list, listSize) || !InAllocatedMemory(fis, kReceivedFisSize)) return false;
    // As programmed, they are bus addresses; this platform has no translation between the two.
    t.CommandListHost[port] = t.CommandListBus[port] = list;
    t.FisHost[port] = t.FisBus[port] = fis;
    usable |= 1u << port;
  }
  // Replaced only once every port has been accepted, so on false the caller's set is unchanged.
  in->UsablePorts = usable;
  return true;
}

EFI_STATUS AllocateOwnStructures(AhciPassThruInstance *in, UINT16 highest) {
  AhciTransferRecord &t = in->Transfer;
  CommonBuffer fis, list;
  // One area for every port number up to the highest, gaps included, so that a port's area is
  // found by its number alone. Ports 0 and 5 need six areas.
  t.FisSize = kReceivedFisSize * (UINTN(highest) + 1);
  EFI_STATUS status = AllocateCommonBuffer(in, t.FisSize, fis);
  if (EFI_ERROR(status)) return status;
  t.CommandListSize = UINTN(Slots(in)) * kCommandHeaderSize;
  status = AllocateCommonBuffer(in, t.CommandListSize, list);
  if (EFI_ERROR(status)) {
    FreeCommonBuffer(in, fis.host, fis.mapping, t.FisSize);
    return status;
  }
  t.FisMapping = fis.mapping;
  t.CommandListMapping = list.mapping;
  for (UINT16 port = 0; port <= highest; ++port) {
    t.FisHost[port] = reinterpret_cast<UINT64>(fis.host) + kReceivedFisSize * port;
    t.FisBus[port] = fis.bus + kReceivedFisSize * port;
    // All ports share one command list. This works because Transfer runs one command at a time,
    // rewrites the header on each run and stops the engine afterwards.
    t.CommandListHost[port] = reinterpret_cast<UINT64>(list.host);
    t.CommandListBus[port] = list.bus;
  }
  return EFI_SUCCESS;
}

// Programs one port of the own form; false when FIS receive would not come on.
bool ProgramOwnPort(AhciPassThruInstance *in, UINT16 port) {
  const AhciTransferRecord &t = in->Transfer;
  in->IdeInit->NotifyPhase(in->IdeInit, EfiIdeBeforeChannelEnumeration, static_cast<UINT8>(port));
  // The FIS base must not change while the controller is receiving into it.
  StopFisReceive(in, port, 500, kEngineWaitUs);
  PortWrite(in, port, kPxFb, static_cast<UINT32>(t.FisBus[port]));
  PortWrite(in, port, kPxFbu, static_cast<UINT32>(t.FisBus[port] >> 32));
  PortWrite(in, port, kPxClb, static_cast<UINT32>(t.CommandListBus[port]));
  PortWrite(in, port, kPxClbu, static_cast<UINT32>(t.CommandListBus[port] >> 32));
  const UINT32 cmd = PortRead(in, port, kPxCmd);
  // Cold presence detection means the port can switch the drive's power, so it is turned on.
  if (cmd & kCmdCpd) PortSet(in, port, kPxCmd, kCmdPod);
  // With staggered spin-up a drive stays idle until its port asks for it.
  if (in->Capabilities & kCapSss) PortSet(in, port, kPxCmd, kCmdSud);
  PortSet(in, port, kPxSctl, 0x300);
  // Completion is found by polling, so the port raises no interrupts.
  PortWrite(in, port, kPxIe, 0);
  in->IdeInit->NotifyPhase(in->IdeInit, EfiIdeBusBeforeDevicePresenceDetection, static_cast<UINT8>(port));
  // Reception has to be on before probing, because the drive's signature arrives in its first FIS.
  return !EFI_ERROR(EnableFisReceive(in, port, 500, kEngineWaitUs));
}

bool Present(AhciPassThruInstance *in, UINT16 port) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // 1 means a device is detected without a working link yet, 3 that the link is up. Either
    // counts as present, and a second look 5 ms later catches a drive that was slow to show.
    const UINT32 det = PortRead(in, port, kPxSsts) & kSstsDetMask;
    if (det == 1 || det == 3) return true;
    if (attempt == 0) MicroSecondDelay(5000);
  }
  return false;
}

void ProbePort(AhciPassThruInstance *in, UINT16 port, UINT8 *identify) {
  if (!Present(in, port)) {
    // An empty port is not left asking for spin-up.
    PortClear(in, port, kPxCmd, kCmdSud);
    return;
  }
  PortWrite(in, port, kPxSerr, PortRead(in, port, kPxSerr));
  // A drive still spinning up stays busy, so this can take about 16 s for one port. A drive that
  // is not ready by then is skipped without a report.
  if (EFI_ERROR(WaitPort(in, port, kPxTfd, kTfdBsy | kTfdDrq, 0, 1000, (kReadyPolls - 1) * 1000))) return;
  // The upper half alone tells the kinds apart: an ATA disk signs with 0x00000101, which leaves 0.
  // Signatures that are neither disk nor optical drive are skipped below.
  const UINT32 signature = PortRead(in, port, kPxSig) & 0xFFFF0000u;
  if (signature == (kSignatureAtapi & 0xFFFF0000u)) {
    // Optical drives have no security to manage: identified, not recorded.
    Identify(in, port, kIdentifyPacketDevice, identify);
    return;
  }
  if (signature != 0) return;
  // The buffer may still hold the previous port's data.
  ZeroMem(identify, kIdentifySize);
  if (EFI_ERROR(Identify(in, port, kIdentifyDevice, identify))) {
    ReportProgress(kAtaIdentifyFailed);
    return;
  }
  // The IDE controller protocol works out the modes from the data submitted here, so this call
  // must come before CalculateMode.
  in->IdeInit->SubmitData(in->IdeInit, static_cast<UINT8>(port), 0, reinterpret_cast<EFI_IDENTIFY_DATA *>(identify));
  EFI_ATA_COLLECTIVE_MODE *modes = nullptr;
  if (EFI_ERROR(in->IdeInit->CalculateMode(in->IdeInit, static_cast<UINT8>(port), 0, &modes))) return;
  // The modes themselves are not used; a drive for which none can be calculated is simply not
  // recorded.
  FreePool(modes);
  if (!EFI_ERROR(AddDevice(in, port, identify))) ReportProgress(kAtaDeviceEnabled);
}

EFI_STATUS InitializeController(AhciPassThruInstance *in) {
  // Read first, since S64a, Slots and the port limit below all work from this saved copy.
  in->Capabilities = Read32(in, kCap);
  const UINT32 ghc = Read32(in, kGhc);
  // AHCI mode has to be on before the port registers are used.
  if (!(ghc & kGhcAe)) Write32(in, kGhc, ghc | kGhcAe);
  if (S64a(in) && EFI_ERROR(in->PciIo->Attributes(in->PciIo, EfiPciIoAttributeOperationEnable, EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE, nullptr)))
    in->Capabilities &= ~kCapS64a;  // without dual-address cycles the controller reaches 4 GB only
  in->Implemented = Read32(in, kPi);
  if (in->Implemented == 0 || in->Implemented == 0xFFFFFFFF) return EFI_DEVICE_ERROR;
  // At most NP + 1 implemented ports, lowest first.
  UINT32 usable = 0;
  // The field holds the count minus one. With a field of 1 and ports 0, 2 and 3 implemented, two
  // are allowed: 0 and 2 are used, 3 is left out and highest is 2.
  UINT32 allowed = (in->Capabilities & kCapNpMask) + 1;
  UINT16 highest = 0;
  for (UINT16 port = 0; port < kAhciMaxPorts && allowed > 0; ++port) {
    if (!(in->Implemented & (1u << port))) continue;
    usable |= 1u << port;
    highest = port;
    --allowed;
    AhciSavedPort &s = in->Saved[port];
    // Saved before any port is changed; Teardown puts the ports back from these values.
    s.Command = PortRead(in, port, kPxCmd);
    s.Clb = PortRead(in, port, kPxClb);
    s.Clbu = PortRead(in, port, kPxClbu);
    s.Fb = PortRead(in, port, kPxFb);
    s.Fbu = PortRead(in, port, kPxFbu);
  }
  in->UsablePorts = usable;
  // The search ends because at least one port is implemented and at least one is allowed, so
  // usable is not zero here.
  UINT16 lowest = 0;
  while (!(usable & (1u << lowest))) ++lowest;
  const UINT32 lowestFb = in->Saved[lowest].Fb;
  AhciTransferRecord &t = in->Transfer;
  t.OwnForm = 1;
  // The lowest port's FIS base stands for them all: zero or all ones means no earlier driver set
  // up the controller.
  if (lowestFb != 0 && lowestFb != 0xFFFFFFFF) {
    if (TakePlatformStructures(in))
      t.OwnForm = 0;
    else
      in->UsablePorts = usable;
  }

  CommonBuffer table;
  t.CommandTableSize = kAhciCommandTableSize;
  // Both forms use this one table for all ports, which again relies on one command at a time.
  EFI_STATUS status = AllocateCommonBuffer(in, kAhciCommandTableSize, table);
  if (EFI_ERROR(status)) return status;
  t.CommandTableHost = reinterpret_cast<UINT64>(table.host);
  t.CommandTableBus = table.bus;
  t.CommandTableMapping = table.mapping;
  if (t.OwnForm) {
    status = AllocateOwnStructures(in, highest);
    if (EFI_ERROR(status)) return status;
  }

  PoolPtr<UINT8> identify(static_cast<UINT8 *>(AllocateZeroPool(kIdentifySize)));
  if (!identify) return EFI_OUT_OF_RESOURCES;
  for (UINT16 port = 0; port < kAhciMaxPorts; ++port) {
    if (!(in->UsablePorts & (1u << port))) continue;
    // In the shared form reception should already be running, so it gets just two looks, at 0 and
    // 300 us. A port where it does not come on is skipped without failing the start.
    const bool receiving = t.OwnForm ? ProgramOwnPort(in, port) : !EFI_ERROR(EnableFisReceive(in, port, kSharedFisReceiveUs, kSharedFisReceiveUs));
    if (!receiving) continue;
    ProbePort(in, port, identify.Get());
  }
  // Finding no disk is still a success; the protocol then reports no ports.
  return EFI_SUCCESS;
}

// Every port as it was before the start, every buffer and mapping given back, the attributes
// restored; then the instance itself goes.
void Teardown(AhciPassThruInstance *in) {
  // Unlinked first, so no protocol call can find the instance while it is being taken apart.
  for (AhciPassThruInstance **at = &State().ahciInstances; *at != nullptr; at = &(*at)->NextInstance)
    if (*at == in) {
      *at = in->NextInstance;
      break;
    }
  AhciTransferRecord &t = in->Transfer;
  for (UINT16 port = 0; port < kAhciMaxPorts; ++port) {
    // The ports this instance worked on; the others it never touched.
    if (!(in->UsablePorts & (1u << port))) continue;
    const AhciSavedPort &s = in->Saved[port];
    // The order matters: engine off, then FIS reception, and only then may the base addresses
    // change.
    StopCommandEngine(in, port, kEngineWaitUs);
    StopFisReceive(in, port, kPollUs, kEngineWaitUs);
    // In the shared form the base registers were not written, so there is nothing to put back.
    if (t.OwnForm) {
      PortWrite(in, port, kPxClb, s.Clb);
      PortWrite(in, port, kPxClbu, s.Clbu);
      PortWrite(in, port, kPxFb, s.Fb);
      PortWrite(in, port, kPxFbu, s.Fbu);
    }
    // The start bits are held back so that reception can be running before the engine starts, as
    // the next two lines arrange. CLO and the link state field trigger actions rather than hold
    // settings, so they are not replayed.
    PortWrite(in, port, kPxCmd, s.Command & ~(kCmdSt | kCmdFre | kCmdClo | kCmdIccMask));
    if (s.Command & kCmdFre) EnableFisReceive(in, port, kPollUs, kEngineWaitUs);
    if (s.Command & kCmdSt) PortSet(in, port, kPxCmd, kCmdSt);
  }
  FreeDevices(in);
  FreeCommonBuffer(in, reinterpret_cast<void *>(t.CommandTableHost), t.CommandTableMapping, t.CommandTableSize);
  // In the shared form this memory belongs to the earlier driver and must not be freed. In the own
  // form, port 0's addresses are the starts of the two buffers even if port 0 is not implemented.
  if (t.OwnForm && t.FisSize != 0) {
    FreeCommonBuffer(in, reinterpret_cast<void *>(t.FisHost[0]), t.FisMapping, t.FisSize);
    FreeCommonBuffer(in, reinterpret_cast<void *>(t.CommandListHost[0]), t.CommandListMapping, t.CommandListSize);
  }
  // Comes after the register writes above, which need the device's memory decoding still enabled.
  in->PciIo->Attributes(in->PciIo, EfiPciIoAttributeOperationSet, in->OriginalAttributes, nullptr);
  in->Signature = 0;
  FreePool(in);
}

// Built once and copied for each controller. PassThru.Mode stays null here because it has to point
// into the copy; StartPrivateAhciPassThru sets it.
const AhciPassThruInstance kTemplate = [] {
  AhciPassThruInstance t{};
  t.Signature = kAhciPassThruSignature;
  t.Mode = {EFI_ATA_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_ATA_PASS_THRU_ATTRIBUTES_LOGICAL | EFI_ATA_PASS_THRU_ATTRIBUTES_NONBLOCKIO, 8};
  t.PassThru = {nullptr, AhciPassThru, AhciGetNextPort, AhciGetNextDevice, AhciBuildDevicePath, AhciGetDevice, AhciResetPort, AhciResetDevice};
  t.LastPort = 0xFFFF;
  t.LastPortMultiplierPort = 0;  // no walk yet
  return t;
}();

// A null buffer passes; whether one is needed is checked later, against the length.
bool Aligned(const void *p, UINT32 alignment) { return p == nullptr || alignment <= 1 || reinterpret_cast<UINT64>(p) % alignment == 0; }

}  // namespace

// Bounds a command whose caller set no timeout. A security erase takes the longer of the drive's
// two estimates, plus half again and a margin: 60 minutes become 90 minutes plus kEraseMarginUs. A
// drive that gives no estimate gets a fixed bound.
UINT64 ZeroTimeoutBoundUs(UINT8 command, const UINT8 *identify) {
  if (command != kSecurityEraseUnit) return kUntimedCommandUs;
  const AtaIdentify id(identify);
  const UINT64 minutes = std::max(id.EraseTimeMinutes(), id.EnhancedEraseTimeMinutes());
  if (minutes == 0) return kEraseWithoutEstimateUs;
  return minutes * 60 * 1000000 * 3 / 2 + kEraseMarginUs;
}

// Compares addresses against the list without reading through the caller's pointer, so another
// driver's protocol gives null instead of being taken for an instance.
AhciPassThruInstance *AhciInstanceFromPassThru(EFI_ATA_PASS_THRU_PROTOCOL *passThru) {
  if (passThru == nullptr) return nullptr;
  for (AhciPassThruInstance *in = State().ahciInstances; in != nullptr; in = in->NextInstance)
    if (&in->PassThru == passThru) return in->Signature == kAhciPassThruSignature ? in : nullptr;
  return nullptr;
}

EFI_STATUS StartPrivateAhciPassThru(EFI_HANDLE imageHandle, EFI_HANDLE controller) {
  EFI_IDE_CONTROLLER_INIT_PROTOCOL *ideInit = nullptr;
  EFI_PCI_IO_PROTOCOL *pci = nullptr;
  EFI_STATUS status = gBS->OpenProtocol(controller, &kEfiIdeControllerInitProtocolGuid, reinterpret_cast<void **>(&ideInit), imageHandle, controller,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status)) return status;
  status = gBS->OpenProtocol(controller, &kEfiPciIoProtocolGuid, reinterpret_cast<void **>(&pci), imageHandle, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status)) return status;
  UINT64 original = 0, supported = 0;
  // The original attributes are read before anything is enabled, so that every later exit can
  // restore them.
  if (EFI_ERROR(pci->Attributes(pci, EfiPciIoAttributeOperationGet, 0, &original)) ||
      EFI_ERROR(pci->Attributes(pci, EfiPciIoAttributeOperationSupported, 0, &supported)))
    return EFI_UNSUPPORTED;
  constexpr UINT64 kDecoding = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
  // Asks only for the decoding bits the device supports, since requesting others would fail.
  if (EFI_ERROR(pci->Attributes(pci, EfiPciIoAttributeOperationEnable, supported & kDecoding, nullptr))) return EFI_UNSUPPORTED;

  auto *in = static_cast<AhciPassThruInstance *>(AllocateCopyPool(sizeof(AhciPassThruInstance), &kTemplate));
  if (in == nullptr) {
    pci->Attributes(pci, EfiPciIoAttributeOperationSet, original, nullptr);
    return EFI_OUT_OF_RESOURCES;
  }
  // Points at this copy's own Mode, so the instance must not be moved afterwards.
  in->PassThru.Mode = &in->Mode;
  in->Controller = controller;
  in->PciIo = pci;
  in->IdeInit = ideInit;
  in->OriginalAttributes = original;

  UINT8 classCode[3] = {};
  UINT16 vendor = 0;
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  // Three bytes from offset 9: programming interface, sub-class, base class. Index 1 is therefore
  // the sub-class.
  bool accepted = !EFI_ERROR(pci->Pci.Read(pci, EfiPciIoWidthUint8, 9, 3, classCode)) && !EFI_ERROR(pci->Pci.Read(pci, EfiPciIoWidthUint16, 0, 1, &vendor)) &&
                  !EFI_ERROR(pci->GetLocation(pci, &segment, &bus, &device, &function));
  // The sub-class alone decides: SATA in AHCI mode, or RAID on Intel's own bus 0.
  accepted = accepted && (classCode[1] == 0x06 || (classCode[1] == 0x04 && vendor == 0x8086 && bus == 0));
  if (!accepted) {
    in->Signature = 0;
    FreePool(in);
    pci->Attributes(pci, EfiPciIoAttributeOperationSet, original, nullptr);
    return EFI_UNSUPPORTED;
  }
  in->ControllerMode = kAhciMode;
  // Linked before the set-up, because Teardown handles a failure from here on and takes the
  // instance out of the list again.
  in->NextInstance = State().ahciInstances;
  State().ahciInstances = in;
  // The protocol goes onto the handle only after this succeeds, so a caller cannot reach a
  // half-built instance.
  status = InitializeController(in);
  if (!EFI_ERROR(status))
    status = gBS->InstallProtocolInterface(&controller, &kEfiAtaPassThruProtocolGuid2, EFI_NATIVE_INTERFACE, &in->PassThru);
  // Whatever went wrong, the caller sees EFI_UNSUPPORTED and a controller that has been through
  // Teardown.
  if (EFI_ERROR(status)) {
    Teardown(in);
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS StopPrivateAhciPassThru(EFI_HANDLE imageHandle, EFI_HANDLE controller) {
  (void)imageHandle;
  EFI_ATA_PASS_THRU_PROTOCOL *passThru = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(controller, &kEfiAtaPassThruProtocolGuid2, reinterpret_cast<void **>(&passThru)))) return EFI_NOT_FOUND;
  // The handle may carry another driver's protocol under the same GUID; only one that belongs to a
  // listed instance is stopped.
  AhciPassThruInstance *in = AhciInstanceFromPassThru(passThru);
  if (in == nullptr) return EFI_NOT_FOUND;
  // Uninstalled before the teardown. If the firmware refuses because the protocol is in use, the
  // instance stays whole and working.
  const EFI_STATUS status = gBS->UninstallProtocolInterface(controller, &kEfiAtaPassThruProtocolGuid2, passThru);
  if (EFI_ERROR(status)) return status;
  Teardown(in);
  return EFI_SUCCESS;
}

// ---- The members -----------------------------------------------------------------------------

EFI_STATUS EFIAPI AhciPassThru(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 PortMultiplierPort, EFI_ATA_PASS_THRU_COMMAND_PACKET *Packet,
                               EFI_EVENT) {
  AhciPassThruInstance *in = AhciInstanceFromPassThru(This);
  if (in == nullptr || Packet == nullptr || Packet->Acb == nullptr) return EFI_INVALID_PARAMETER;
  if (in->ControllerMode != kAhciMode) return EFI_DEVICE_ERROR;
  const UINT32 align = in->Mode.IoAlign;
  if (!Aligned(Packet->InDataBuffer, align) || !Aligned(Packet->OutDataBuffer, align) || !Aligned(Packet->Asb, align)) return EFI_INVALID_PARAMETER;
  // Only drives recorded during the start accept commands, so an empty port or an optical drive
  // ends here.
  AtaDeviceRecord *device = FindDevice(in, Port, PortMultiplierPort);
  if (device == nullptr) return EFI_INVALID_PARAMETER;

  const AtaIdentify identify(device->IdentifyData);
  const bool inBytes = (Packet->Length & EFI_ATA_PASS_THRU_LENGTH_BYTES) != 0;
  UINT32 blockSize = 512;
  const EFI_STATUS sizeStatus = identify.LogicalSectorSize(&blockSize);
  // The sector size is needed only when lengths are counted in sectors, so a byte-counted packet
  // goes on without it.
  if (!inBytes && EFI_ERROR(sizeStatus)) return EFI_DEVICE_ERROR;
  const UINT64 unit = inBytes ? 1 : blockSize;
  const UINT64 inLength = UINT64(Packet->InTransferLength) * unit;
  const UINT64 outLength = UINT64(Packet->OutTransferLength) * unit;
  // Both directions are checked in bytes against the largest transfer the drive accepts. With 8
  // sectors of 512 bytes the limit is 4096. The 32-bit test keeps the result within the packet's
  // length fields.
  const UINT64 limit = UINT64(identify.MaxSectorCount()) * blockSize;
  if (inLength > limit || outLength > limit || inLength > 0xFFFFFFFFull || outLength > 0xFFFFFFFFull) return EFI_BAD_BUFFER_SIZE;

  Request r;
  r.port = Port;
  // 0xFFFF means no port multiplier, which the FIS expresses as port 0.
  r.multiplierPort = PortMultiplierPort == 0xFFFF ? 0 : static_cast<UINT8>(PortMultiplierPort);
  r.acb = Packet->Acb;
  r.asb = Packet->Asb;
  switch (Packet->Protocol) {
    case EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA: r.phase = Phase::None; break;
    case EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN: r.phase = Phase::PioIn; break;
    case EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT: r.phase = Phase::PioOut; break;
    case EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN: r.phase = Phase::DmaIn; break;
    case EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_OUT: r.phase = Phase::DmaOut; break;
    default: return EFI_UNSUPPORTED;
  }
  // Only the length of the protocol's own direction counts. A non-data command keeps zero bytes
  // even if the packet gives lengths.
  if (PhaseIn(r.phase)) {
    r.buffer = Packet->InDataBuffer;
    r.bytes = inLength;
  } else if (PhaseOut(r.phase)) {
    r.buffer = Packet->OutDataBuffer;
    r.bytes = outLength;
  }
  if (r.bytes != 0 && r.buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Packet->Timeout != 0) {
    // Packet timeouts are in units of 100 ns and are rounded up, so a timeout of 1 becomes 1 us
    // instead of 0.
    r.timeoutUs = (Packet->Timeout + 9) / 10;
  } else {
    r.timeoutUs = ZeroTimeoutBoundUs(Packet->Acb->AtaCommand, device->IdentifyData);
    r.longWait = true;
  }
  UINT64 transferred = 0;
  const EFI_STATUS status = Transfer(in, r, &transferred);
  // Reported in the caller's unit even when the command failed. A partly transferred sector is not
  // counted: 1000 bytes of 512-byte sectors give 1.
  if (PhaseIn(r.phase)) Packet->InTransferLength = static_cast<UINT32>(transferred / unit);
  if (PhaseOut(r.phase)) Packet->OutTransferLength = static_cast<UINT32>(transferred / unit);
  return status;
}

EFI_STATUS EFIAPI AhciGetNextPort(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 *Port) {
  AhciPassThruInstance *in = AhciInstanceFromPassThru(This);
  if (in == nullptr || Port == nullptr) return EFI_INVALID_PARAMETER;
  // A walk goes on only from the port returned last; 0xFFFF starts a new one.
  if (*Port != 0xFFFF && *Port != in->LastPort) return EFI_INVALID_PARAMETER;
  for (AtaDeviceRecord *d = in->Devices; d != nullptr; d = d->Next) {
    if (d->Type != kAhciDeviceTypeHardDisk) continue;
    // The list is in port order, so the first larger number is the next port.
    if (*Port == 0xFFFF || d->Port > *Port) {
      *Port = in->LastPort = d->Port;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI AhciGetNextDevice(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 *PortMultiplierPort) {
  AhciPassThruInstance *in = AhciInstanceFromPassThru(This);
  if (in == nullptr || PortMultiplierPort == nullptr) return EFI_INVALID_PARAMETER;
  const UINT16 asked = *PortMultiplierPort;
  // 0xFFFF is both the start value and the number recorded for a disk, so LastPortMultiplierPort
  // tells the two uses apart. The first call finds 0 there and returns the disk; the second finds
  // 0xFFFF, looks for something larger and ends the walk.
  if (asked == 0xFFFF && in->LastPortMultiplierPort != 0xFFFF) {
    // A new walk: the port's first device.
    for (AtaDeviceRecord *d = in->Devices; d != nullptr; d = d->Next)
      if (d->Port == Port) {
        *PortMultiplierPort = in->LastPortMultiplierPort = d->PortMultiplierPort;
        return EFI_SUCCESS;
      }
    return EFI_NOT_FOUND;
  }
  if (asked != in->LastPortMultiplierPort) return EFI_INVALID_PARAMETER;
  for (AtaDeviceRecord *d = in->Devices; d != nullptr; d = d->Next)
    if (d->Port == Port && d->PortMultiplierPort > asked) {
      *PortMultiplierPort = in->LastPortMultiplierPort = d->PortMultiplierPort;
      return EFI_SUCCESS;
    }
  // Devices are recorded with port multiplier port 0xFFFF, so nothing follows the first; the
  // walk begins again with the next call.
  in->LastPortMultiplierPort = 0;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI AhciBuildDevicePath(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 PortMultiplierPort, EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  AhciPassThruInstance *in = AhciInstanceFromPassThru(This);
  if (in == nullptr || DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  if (FindDevice(in, Port, PortMultiplierPort) == nullptr) return EFI_NOT_FOUND;
  // One node without an end node. The caller receives a pool copy and has to free it.
  const SATA_DEVICE_PATH node{{MESSAGING_DEVICE_PATH, MSG_SATA_DP, {sizeof(SATA_DEVICE_PATH), 0}}, Port, PortMultiplierPort, 0};
  void *copy = AllocateCopyPool(sizeof node, &node);
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  *DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AhciGetDevice(EFI_ATA_PASS_THRU_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT16 *Port, UINT16 *PortMultiplierPort) {
  AhciPassThruInstance *in = AhciInstanceFromPassThru(This);
  if (in == nullptr || DevicePath == nullptr || Port == nullptr || PortMultiplierPort == nullptr) return EFI_INVALID_PARAMETER;
  // The length is two separate bytes, low byte first.
  const UINT16 length = static_cast<UINT16>(DevicePath->Length[0] | DevicePath->Length[1] << 8);
  if (DevicePath->Type != MESSAGING_DEVICE_PATH || (DevicePath->SubType != MSG_SATA_DP && DevicePath->SubType != MSG_ATAPI_DP) ||
      (length != 8 && length != 10))
    return EFI_UNSUPPORTED;
  // Read within the node's own length only.
  ByteReader node(DevicePath, length);
  // These stay zero if a read falls outside the node, and the lookup below then decides. The
  // caller's variables are written only after a record is found.
  UINT16 port = 0, multiplierPort = 0;
  if (DevicePath->SubType == MSG_SATA_DP) {
    node.U16(4, port);
    node.U16(6, multiplierPort);
  } else {
    UINT8 primary = 0, slave = 0;
    node.U8(4, primary);
    node.U8(5, slave);
    port = primary;
    multiplierPort = slave;
  }
  if (FindDevice(in, port, multiplierPort) == nullptr) return EFI_NOT_FOUND;
  *Port = port;
  *PortMultiplierPort = multiplierPort;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AhciResetPort(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port) {
  AhciPassThruInstance *in = AhciInstanceFromPassThru(This);
  if (in == nullptr) return EFI_INVALID_PARAMETER;
  // A port without a recorded disk is refused before any register is touched.
  if (FindDevice(in, Port, 0xFFFF) == nullptr) return EFI_UNSUPPORTED;
  StopCommandEngine(in, Port, kResetWaitUs);
  ClearPortStatus(in, Port);
  const UINT32 cmd = PortRead(in, Port, kPxCmd);
  // FIS reception may be turned off only while the command engine is stopped. If the engine did
  // not stop, reception is left running.
  if ((cmd & kCmdFr) && !(cmd & (kCmdCr | kCmdSt))) StopFisReceive(in, Port, kPollUs, kResetWaitUs);
  // Needed before the reset, because the drive reports its state in a FIS once the link is back.
  EnableFisReceive(in, Port, kPollUs, kResetWaitUs);
  // COMRESET.
  PortWrite(in, Port, kPxSctl, (PortRead(in, Port, kPxSctl) & ~kSctlDetMask) | 1);
  // The reset signal lasts as long as DET stays 1; clearing it below lets the link come up again.
  MicroSecondDelay(5000);
  PortWrite(in, Port, kPxSctl, PortRead(in, Port, kPxSctl) & ~kSctlDetMask);
  MicroSecondDelay(5000);
  // 3 means device present and link up. A link that does not return gives EFI_TIMEOUT, while a
  // drive that stays busy afterwards gives EFI_DEVICE_ERROR.
  EFI_STATUS status = WaitPort(in, Port, kPxSsts, kSstsDetMask, 3, kPollUs, kResetWaitUs);
  if (EFI_ERROR(status)) return status;
  // The reset itself leaves bits in PxSERR, and they would otherwise look like errors of the next
  // command.
  PortWrite(in, Port, kPxSerr, PortRead(in, Port, kPxSerr));
  if (EFI_ERROR(WaitPort(in, Port, kPxTfd, kTfdBsy | kTfdDrq, 0, 1000, (kReadyPolls - 1) * 1000))) return EFI_DEVICE_ERROR;
  PortWrite(in, Port, kPxIs, PortRead(in, Port, kPxIs));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AhciResetDevice(EFI_ATA_PASS_THRU_PROTOCOL *This, UINT16 Port, UINT16 PortMultiplierPort) {
  AhciPassThruInstance *in = AhciInstanceFromPassThru(This);
  if (in == nullptr || FindDevice(in, Port, PortMultiplierPort) == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

}  // namespace storage
