/*
 * Drives an AHCI controller through PCI I/O and offers its ATA drives through the ATA pass-thru
 * protocol. Start has to run first: it gives each implemented port one page shared with the
 * controller and turns on FIS receive. A port without a page is treated as absent by the entry
 * points. PassThruCall checks a request and hands it to Run, which builds a single command in slot
 * 0, polls until it ends and stops the engine again, so calls are synchronous and a port has one
 * command at a time.
 */
#include "host/disk/ahci_platform_driver.h"

#include <algorithm>
#include <cstring>

#include "uefi/device_path.h"

namespace host {

using namespace ahci;

namespace {

// One page per port: the received-FIS area, the command list, then one command table whose PRDs
// fill the rest of the page.
constexpr UINT64 kFisOffset = 0, kListOffset = 0x400, kTableOffset = 0x800;
// 0x80 bytes of the table come before its PRDs, leaving 0x780 / 16 = 120 entries, or 480 MB at 4
// MB each.
constexpr UINT32 kPrdCapacity = (0x1000 - kTableOffset - 0x80) / 16;
constexpr UINT64 kDefaultTimeoutUs = 30000000;

}  // namespace

AhciPlatformDriver::AhciPlatformDriver(EFI_BOOT_SERVICES *bootServices, PciIoDevice &function, const AhciHbaConfig &config)
    : bs_(bootServices), function_(function), config_(config) {
  // The initialiser is positional, so the functions must stay in the order of the protocol's
  // members.
  wrapper_.protocol = {&mode_, PassThruCall, GetNextPort, GetNextDevice, BuildDevicePath, GetDevice, ResetPort, ResetDevice};
  wrapper_.owner = this;
}

AhciPlatformDriver::~AhciPlatformDriver() = default;

UINT32 AhciPlatformDriver::Reg(UINT64 offset) {
  // The status of the read is not looked at; a read that stores nothing yields all ones, as from a
  // device that does not answer.
  UINT32 value = 0xFFFFFFFF;
  function_.Protocol()->Mem.Read(function_.Protocol(), EfiPciIoWidthUint32, 5, offset, 1, &value);
  return value;
}

void AhciPlatformDriver::SetReg(UINT64 offset, UINT32 value) {
  function_.Protocol()->Mem.Write(function_.Protocol(), EfiPciIoWidthUint32, 5, offset, 1, &value);
}

// The register is read before the time is checked, so a timeout of 0 still reads once. A timeout
// of 25 reads at 0, 10, 20 and 30 microseconds.
bool AhciPlatformDriver::WaitPort(UINT16 port, UINT64 reg, UINT32 mask, UINT32 value, UINT64 timeoutUs) {
  for (UINT64 waited = 0;; waited += 10) {
    if ((PortReg(port, reg) & mask) == value) return true;
    if (waited >= timeoutUs) return false;
    bs_->Stall(10);
  }
}

EFI_STATUS AhciPlatformDriver::Start(ProtocolDb &db) {
  EFI_PCI_IO_PROTOCOL *pci = function_.Protocol();
  // Memory decoding and bus mastering must be on before the registers are used and the controller
  // fetches from memory.
  EFI_STATUS status = pci->Attributes(pci, EfiPciIoAttributeOperationEnable,
                                      EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr);
  if (EFI_ERROR(status)) return status;
  SetReg(kGhc, Reg(kGhc) | 0x80000000u);
  const UINT32 implemented = Reg(kPi);
  // Indexed by port number. Ports missing from PI keep a null page, which the later checks rely
  // on.
  ports_.assign(32, PortMemory{});
  for (UINT16 port = 0; port < 32; ++port) {
    if (!(implemented & (1u << port))) continue;
    PortMemory &m = ports_[port];
    status = pci->AllocateBuffer(pci, AllocateAnyPages, EfiBootServicesData, 1, &m.page, 0);
    if (EFI_ERROR(status)) return status;
    std::memset(m.page, 0, 0x1000);
    UINTN bytes = 0x1000;
    status = pci->Map(pci, EfiPciIoOperationBusMasterCommonBuffer, m.page, &bytes, &m.bus, &m.mapping);
    // The controller uses the whole page, so a mapping that covers less is no good.
    if (EFI_ERROR(status) || bytes != 0x1000) return EFI_OUT_OF_RESOURCES;
    // The controller gets bus addresses, while this driver reaches the same page through m.page.
    // The offsets meet AHCI's alignment: 256 bytes for the FIS area, 1 KB for the list, 128 bytes
    // for the table.
    m.fisArea = m.bus + kFisOffset;
    m.commandList = m.bus + kListOffset;
    m.commandTable = m.bus + kTableOffset;
    SetPortReg(port, kPxClb, static_cast<UINT32>(m.commandList));
    SetPortReg(port, kPxClbu, static_cast<UINT32>(m.commandList >> 32));
    SetPortReg(port, kPxFb, static_cast<UINT32>(m.fisArea));
    SetPortReg(port, kPxFbu, static_cast<UINT32>(m.fisArea >> 32));
    // FIS receive goes on only after PxFB is set, since the controller may post the drive's first
    // FIS right away. A port whose FR does not follow does not fail Start.
    SetPortReg(port, kPxCmd, PortReg(port, kPxCmd) | kCmdFre | kCmdSud | kCmdPod);
    WaitPort(port, kPxCmd, kCmdFr, kCmdFr, 500000);
  }
  // The protocol goes on the controller's existing handle, next to its PCI I/O protocol.
  EFI_HANDLE handle = function_.Handle();
  return db.InstallProtocolInterface(&handle, &kEfiAtaPassThruProtocolGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol);
}

bool AhciPlatformDriver::HasDevice(UINT16 port) {
  if (port >= ports_.size() || ports_[port].page == nullptr) return false;
  // DET 3 means a device with the link up. ATAPI drives are left out, and so is a drive whose
  // signature has not arrived yet.
  return (PortReg(port, kPxSsts) & 0xF) == 3 && PortReg(port, kPxSig) == kSignatureAta;
}

std::vector<UINT8> AhciPlatformDriver::Identify(UINT16 port) {
  // The drive may still be coming up after power-on.
  if (port >= ports_.size() || ports_[port].page == nullptr) return {};
  // The signature that HasDevice needs comes with the end of BSY, so the wait must precede
  // PassThruCall. A port whose PxTFD stays at 0x7F keeps DRQ set and returns empty after 10
  // seconds.
  if (!WaitPort(port, kPxTfd, ata::kStatusBsy | ata::kStatusDrq, 0, 10000000)) return {};
  // Firmware memory, which the controller reaches whatever its addressing.
  void *pool = nullptr;
  if (EFI_ERROR(bs_->AllocatePool(EfiBootServicesData, 512, &pool))) return {};
  std::memset(pool, 0, 512);
  EFI_ATA_STATUS_BLOCK asb{};
  EFI_ATA_COMMAND_BLOCK acb{};
  acb.AtaCommand = 0xEC;
  acb.AtaDeviceHead = 0xE0;
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
  packet.Asb = &asb;
  packet.Acb = &acb;
  // In units of 100 ns, so 5 seconds.
  packet.Timeout = 50000000;
  packet.InDataBuffer = pool;
  packet.InTransferLength = 512;
  packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN;
  packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES;
  const EFI_STATUS status = PassThruCall(&wrapper_.protocol, port, 0xFFFF, &packet, nullptr);
  // Copied before the pool is freed and before the status is checked, so the buffer is released on
  // failure as well.
  std::vector<UINT8> data(static_cast<UINT8 *>(pool), static_cast<UINT8 *>(pool) + 512);
  bs_->FreePool(pool);
  if (EFI_ERROR(status)) return {};
  return data;
}

EFI_STATUS AhciPlatformDriver::Run(UINT16 port, EFI_ATA_PASS_THRU_COMMAND_PACKET *packet) {
  EFI_PCI_IO_PROTOCOL *pci = function_.Protocol();
  PortMemory &m = ports_[port];
  auto *page = static_cast<UINT8 *>(m.page);
  // The transfer lengths alone decide the direction; the packet's Protocol is not consulted here.
  // Two zero lengths make a command without data.
  const bool in = packet->InTransferLength != 0;
  const bool out = packet->OutTransferLength != 0;
  if (in && out) return EFI_INVALID_PARAMETER;
  UINT32 length = in ? packet->InTransferLength : packet->OutTransferLength;
  void *buffer = in ? packet->InDataBuffer : packet->OutDataBuffer;
  // Without the bytes flag the length counts 512-byte sectors: 8 becomes 4096.
  if ((packet->Length & EFI_ATA_PASS_THRU_LENGTH_BYTES) == 0) length *= 512;
  if (length != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (length > UINT64(kPrdCapacity) * 0x400000) return EFI_BAD_BUFFER_SIZE;

  void *mapping = nullptr;
  EFI_PHYSICAL_ADDRESS dataBus = 0;
  if (length != 0) {
    UINTN bytes = length;
    // The names are from the device's side: a bus master write stores into memory, which is data
    // in.
    const EFI_STATUS status = pci->Map(pci, in ? EfiPciIoOperationBusMasterWrite : EfiPciIoOperationBusMasterRead, buffer, &bytes, &dataBus, &mapping);
    if (EFI_ERROR(status)) return status;
    // The PRDs below assume one contiguous bus range for the whole buffer, so a shorter mapping is
    // undone and refused.
    if (bytes != length) {
      pci->Unmap(pci, mapping);
      return EFI_BAD_BUFFER_SIZE;
    }
  }
  std::memset(page + kTableOffset, 0, 0x800);
  UINT8 *fis = page + kTableOffset;
  const EFI_ATA_COMMAND_BLOCK &acb = *packet->Acb;
  fis[0] = 0x27;
  // The C bit marks the FIS as a command; the controller refuses it otherwise.
  fis[1] = 0x80;
  fis[2] = acb.AtaCommand;
  fis[3] = acb.AtaFeatures;
  fis[4] = acb.AtaSectorNumber;
  fis[5] = acb.AtaCylinderLow;
  fis[6] = acb.AtaCylinderHigh;
  fis[7] = static_cast<UINT8>(acb.AtaDeviceHead | 0xE0);
  fis[8] = acb.AtaSectorNumberExp;
  fis[9] = acb.AtaCylinderLowExp;
  fis[10] = acb.AtaCylinderHighExp;
  fis[11] = acb.AtaFeaturesExp;
  fis[12] = acb.AtaSectorCount;
  fis[13] = acb.AtaSectorCountExp;
  UINT32 prds = 0;
  for (UINT64 done = 0; done < length; ++prds) {
    // A PRD holds at most 4 MB: 10 MB becomes 4, 4 and 2 MB, with the counts stored minus one.
    const UINT32 chunk = static_cast<UINT32>(std::min<UINT64>(length - done, 0x400000));
    UINT8 *prd = fis + 0x80 + prds * 16;
    const UINT64 address = dataBus + done;
    std::memcpy(prd, &address, 8);
    const UINT32 dbc = chunk - 1;
    std::memcpy(prd + 12, &dbc, 4);
    done += chunk;
  }
  // This also zeroes the transferred-byte count, so the value read back later belongs to this
  // command.
  std::memset(page + kListOffset, 0, 32);
  // 5 is the command FIS length in dwords (20 bytes) and 0x40 marks a write; a write with 3 PRDs
  // gives 0x00030045.
  const UINT32 dw0 = 5 | (out ? 0x40u : 0) | prds << 16;
  std::memcpy(page + kListOffset, &dw0, 4);
  std::memcpy(page + kListOffset + 8, &m.commandTable, 8);
  // Clearing the type bytes keeps a FIS from an earlier command from being taken for this one's
  // when the status block is filled.
  page[kFisOffset + 0x20] = 0;
  page[kFisOffset + 0x40] = 0;

  // Writing back what was read clears it. An old error bit left in PxIS would end the poll below
  // at once.
  SetPortReg(port, kPxIs, PortReg(port, kPxIs));
  SetPortReg(port, kPxSerr, PortReg(port, kPxSerr));
  // ST has to be set before PxCI, because the controller ignores issued slots while it is clear.
  SetPortReg(port, kPxCmd, PortReg(port, kPxCmd) | kCmdSt);
  WaitPort(port, kPxCmd, kCmdCr, kCmdCr, 500000);
  SetPortReg(port, kPxCi, 1);
  // Packet timeouts are in 100 ns units, so dividing by 10 gives microseconds, with a floor of one
  // polling step. Zero becomes 30 s * 120, one hour.
  const UINT64 timeoutUs = packet->Timeout == 0 ? kDefaultTimeoutUs * 120 : std::max<UINT64>(packet->Timeout / 10, 10);
  EFI_STATUS status = EFI_TIMEOUT;
  for (UINT64 waited = 0; waited <= timeoutUs; waited += 10) {
    const UINT32 is = PortReg(port, kPxIs);
    // Checked ahead of PxCI because a failed command stays issued; waiting on PxCI alone would
    // last until the timeout.
    if (is & (kIsTfes | kIsHbfs | kIsIfs | kIsOfs)) {
      status = EFI_DEVICE_ERROR;
      break;
    }
    if ((PortReg(port, kPxCi) & 1) == 0) {
      status = EFI_SUCCESS;
      break;
    }
    bs_->Stall(10);
  }
  UINT32 transferred = 0;
  std::memcpy(&transferred, page + kListOffset + 4, 4);
  // Clearing ST drops a slot left by an error or timeout and readies the port for the next
  // command. CR is given time to fall before the buffer is unmapped, so that the controller is
  // done with it.
  SetPortReg(port, kPxCmd, PortReg(port, kPxCmd) & ~kCmdSt);
  WaitPort(port, kPxCmd, kCmdCr, 0, 500000);
  if (mapping != nullptr) pci->Unmap(pci, mapping);
  if (packet->Asb != nullptr) {
    std::memset(packet->Asb, 0, sizeof *packet->Asb);
    // The status block has the layout of this FIS, so it can be copied whole. A PIO read normally
    // ends without one, and then status and error come from PxTFD.
    if (page[kFisOffset + 0x40] == 0x34) {
      std::memcpy(packet->Asb, page + kFisOffset + 0x40, sizeof *packet->Asb);
    } else {
      const UINT32 tfd = PortReg(port, kPxTfd);
      packet->Asb->AtaStatus = static_cast<UINT8>(tfd);
      packet->Asb->AtaError = static_cast<UINT8>(tfd >> 8);
    }
  }
  // The count goes back in the caller's unit, after a failure too: 4096 bytes are reported as 8
  // when the length was in sectors.
  if (in) packet->InTransferLength = (packet->Length & EFI_ATA_PASS_THRU_LENGTH_BYTES) ? transferred : transferred / 512;
  if (out) packet->OutTransferLength = (packet->Length & EFI_ATA_PASS_THRU_LENGTH_BYTES) ? transferred : transferred / 512;
  if (status == EFI_SUCCESS && (PortReg(port, kPxTfd) & ata::kStatusErr)) status = EFI_DEVICE_ERROR;
  return status;
}

// The event is ignored, so the call returns only when the command has ended. HasDevice also
// guarantees Run a port with a page.
EFI_STATUS EFIAPI AhciPlatformDriver::PassThruCall(EFI_ATA_PASS_THRU_PROTOCOL *self, UINT16 port, UINT16 pmp, EFI_ATA_PASS_THRU_COMMAND_PACKET *packet,
                                                   EFI_EVENT) {
  AhciPlatformDriver *d = Of(self);
  if (packet == nullptr || packet->Acb == nullptr) return EFI_INVALID_PARAMETER;
  if ((pmp != 0xFFFF && pmp != 0) || !d->HasDevice(port)) return EFI_INVALID_PARAMETER;
  switch (packet->Protocol) {
    case EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA:
    case EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN:
    case EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT:
    case EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN:
    case EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_OUT:
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  return d->Run(port, packet);
}

EFI_STATUS EFIAPI AhciPlatformDriver::GetNextPort(EFI_ATA_PASS_THRU_PROTOCOL *self, UINT16 *port) {
  AhciPlatformDriver *d = Of(self);
  if (port == nullptr) return EFI_INVALID_PARAMETER;
  // The caller must pass 0xFFFF or the port returned last. That position is shared by all callers,
  // so two interleaved scans disturb each other. With drives on ports 0 and 2 a scan gives 0, 2,
  // then EFI_NOT_FOUND.
  if (*port != 0xFFFF && *port != d->lastPort_) return EFI_INVALID_PARAMETER;
  for (UINT32 p = *port == 0xFFFF ? 0 : UINT32(*port) + 1; p < d->ports_.size(); ++p)
    if (d->HasDevice(static_cast<UINT16>(p))) {
      *port = d->lastPort_ = static_cast<UINT16>(p);
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI AhciPlatformDriver::GetNextDevice(EFI_ATA_PASS_THRU_PROTOCOL *self, UINT16 port, UINT16 *pmp) {
  if (pmp == nullptr) return EFI_INVALID_PARAMETER;
  if (!Of(self)->HasDevice(port)) return EFI_NOT_FOUND;
  // A directly attached drive is reported as 0xFFFF, the same value that starts a scan, so the
  // caller has to stop after one success.
  if (*pmp != 0xFFFF) return EFI_NOT_FOUND;
  *pmp = 0xFFFF;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AhciPlatformDriver::BuildDevicePath(EFI_ATA_PASS_THRU_PROTOCOL *self, UINT16 port, UINT16 pmp, EFI_DEVICE_PATH_PROTOCOL **path) {
  AhciPlatformDriver *d = Of(self);
  if (path == nullptr) return EFI_INVALID_PARAMETER;
  if (!d->HasDevice(port)) return EFI_NOT_FOUND;
  void *block = nullptr;
  // The node comes from pool and is handed to the caller. It is a single node with no end node
  // after it.
  if (EFI_ERROR(d->bs_->AllocatePool(EfiBootServicesData, sizeof(SATA_DEVICE_PATH), &block))) return EFI_OUT_OF_RESOURCES;
  SATA_DEVICE_PATH node{{MESSAGING_DEVICE_PATH, MSG_SATA_DP, {sizeof(SATA_DEVICE_PATH), 0}}, port, pmp, 0};
  std::memcpy(block, &node, sizeof node);
  *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(block);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AhciPlatformDriver::GetDevice(EFI_ATA_PASS_THRU_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, UINT16 *port, UINT16 *pmp) {
  if (path == nullptr || port == nullptr || pmp == nullptr) return EFI_INVALID_PARAMETER;
  // The length is checked before the copy below reads a full SATA node. Only this first node is
  // examined.
  if (path->Type != MESSAGING_DEVICE_PATH || path->SubType != MSG_SATA_DP || path->Length[0] != sizeof(SATA_DEVICE_PATH) || path->Length[1] != 0)
    return EFI_UNSUPPORTED;
  SATA_DEVICE_PATH node;
  std::memcpy(&node, path, sizeof node);
  if (!Of(self)->HasDevice(node.HBAPortNumber)) return EFI_NOT_FOUND;
  *port = node.HBAPortNumber;
  *pmp = node.PortMultiplierPortNumber;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AhciPlatformDriver::ResetPort(EFI_ATA_PASS_THRU_PROTOCOL *self, UINT16 port) {
  AhciPlatformDriver *d = Of(self);
  // Needs only a port with memory, not a detected drive, so it can be used to bring up a link that
  // is down.
  if (port >= d->ports_.size() || d->ports_[port].page == nullptr) return EFI_INVALID_PARAMETER;
  d->SetPortReg(port, kPxSctl, (d->PortReg(port, kPxSctl) & ~0xFu) | 1);
  // DET has to stay at 1 for at least a millisecond for COMRESET to be sent; only the return to 0
  // lets the link come up.
  d->bs_->Stall(5000);
  d->SetPortReg(port, kPxSctl, d->PortReg(port, kPxSctl) & ~0xFu);
  if (!d->WaitPort(port, kPxSsts, 0xF, 3, 1000000)) return EFI_DEVICE_ERROR;
  // The link coming back leaves its exchange bit in PxSERR, so the clearing waits until the link
  // is up.
  d->SetPortReg(port, kPxSerr, d->PortReg(port, kPxSerr));
  return d->WaitPort(port, kPxTfd, ata::kStatusBsy | ata::kStatusDrq, 0, 10000000) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI AhciPlatformDriver::ResetDevice(EFI_ATA_PASS_THRU_PROTOCOL *self, UINT16 port, UINT16) {
  return Of(self)->HasDevice(port) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// The pointer is for the CPU and refers to the live area, which later commands overwrite. It is
// null for ports Start gave no page.
UINT8 *AhciPlatformDriver::FisHost(UINT16 port) const {
  if (port >= ports_.size() || ports_[port].page == nullptr) return nullptr;
  return static_cast<UINT8 *>(ports_[port].page) + kFisOffset;
}

}  // namespace host
