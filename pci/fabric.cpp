// The chip's data fabric: each root bridge's resources placed in the window the fabric services
// report for it, the check that MMIO below 4 GB starts above the top of memory (else the boot
// configuration moves the MMIO base down and the machine resets), and the fabric's I/O and bus
// routing registers of 0:18.0 with their resume records.
#include "lib/base_lib.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "pci/host_bridge.h"
#include "support/support.h"
#include "uefi/event_groups.h"
#include "uefi/hob.h"
#include "uefi/board_variables.h"

namespace pci {

namespace {

using Descriptor = EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR;

constexpr UINT32 kMsrTopOfMemory = 0xC001001A;
constexpr EFI_BOOT_MODE kBootModeFlashUpdate = 0x20;
constexpr UINT32 kFabricDevice = 0x18;
// A bus entry is one 4-byte register. An I/O entry takes 8 bytes, the base first and its limit 4
// above it.
constexpr UINT32 kRegConfig = 0x80, kRegBus = 0xA0, kRegIoBase = 0xC0;
// Register slots of a root bridge by its position in its host bridge: two bus-routing registers
// and two I/O base/limit pairs each, so that no root bridge overwrites another's routing.
constexpr UINT32 kBusSlotsPerRootBridge = 2, kIoSlotsPerRootBridge = 2;
// The last 4-byte register in a 256-byte configuration space; an I/O pair whose limit would lie
// beyond it is not written.
constexpr UINT32 kLastRoutingRegister = 0xFC;

// Matches by pointer, so the position is the order in which the host bridge's list holds its root
// bridges. That order picks the register slots in AllocateResourcesFabric.
UINT64 RootBridgePosition(const QEL_ROOT_BRIDGE_PRIVATE *rb) {
  for (UINT64 i = 0; i < rb->HostBridge->RootBridges.Count; ++i)
    if (RootBridgeAt(rb->HostBridge, i) == rb) return i;
  // A root bridge missing from the list gets the first one's position, and with it the first one's
  // slots.
  return 0;
}

// The root bridge of the same host bridge whose buses include bus 0: 0:18.0 is reached through it.
QEL_ROOT_BRIDGE_PRIVATE *BusZeroRootBridge(const QEL_ROOT_BRIDGE_PRIVATE *rb) {
  for (UINT64 i = 0; i < rb->HostBridge->RootBridges.Count; ++i) {
    QEL_ROOT_BRIDGE_PRIVATE *c = RootBridgeAt(rb->HostBridge, i);
    UINT32 base = 0, limit = 0;
    // A root bridge that is hidden or has no readable bus range is passed over, as configuration
    // cycles to 0:18.0 are sent through its Io protocol.
    if (!c->Hidden && GetRootBridgeBusRange(c, &base, &limit) == EFI_SUCCESS && base == 0) return c;
  }
  return nullptr;
}

void EFIAPI RouteCheck(EFI_EVENT, void *);

// Turns the SMM route on once both the ready marker and the communication protocol are found. It
// can run repeatedly: until both are there it changes nothing, and afterwards it returns at once.
void RouteCheckNow() {
  PciHostBridgeState &s = State();
  if (s.routeReady) return;
  void *ready = nullptr, *communication = nullptr;
  if (gBS->LocateProtocol(&kQelPciSmmBootScriptReadyGuid, nullptr, &ready) != EFI_SUCCESS) return;
  if (gBS->LocateProtocol(&kEfiSmmCommunicationProtocolGuid, nullptr, &communication) != EFI_SUCCESS || communication == nullptr) return;
  s.smmCommunication = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(communication);
  s.routeReady = true;
  // The notification has done its work, so its event is closed. Clearing the pointer keeps it from
  // being closed twice.
  if (s.routeEvent != nullptr) {
    gBS->CloseEvent(s.routeEvent);
    s.routeEvent = nullptr;
  }
}

void EFIAPI RouteCheck(EFI_EVENT, void *) { RouteCheckNow(); }

void EFIAPI RouteReadyToBoot(EFI_EVENT event, void *) {
  PciHostBridgeState &s = State();
  // Where the route had been ready, its notify event is already closed, so nothing sets this flag
  // again and later fabric writes are recorded through the S3 save state protocol.
  s.routeReady = false;
  // Tells SMM that recording is over; nothing it receives later is a resume record.
  SmmBootScriptWrite(kQelPciSmmBootScriptClose, 0, 0, 0, nullptr);
  gBS->CloseEvent(event);
  s.routeReadyToBoot = nullptr;
}

}  // namespace

// Sends one record to SMM by reference: the record goes into a buffer kept for all calls, and the
// message carries only that buffer's address. Each call overwrites the last record, so SMM has to
// take what it needs during Communicate.
EFI_STATUS SmmBootScriptWrite(UINT16 opCode, UINT32 width, UINT64 address, UINT64 count, const void *value) {
  PciHostBridgeState &s = State();
  if (s.recordBuffer == nullptr) {
    if (EFI_ERROR(AllocatePoolOfType(EfiRuntimeServicesData, kQelPciSmmRecordBufferSize, reinterpret_cast<void **>(&s.recordBuffer)))) return EFI_OUT_OF_RESOURCES;
    if (EFI_ERROR(AllocatePoolOfType(EfiRuntimeServicesData, 32, reinterpret_cast<void **>(&s.message)))) return EFI_OUT_OF_RESOURCES;
  }
  // The whole buffer is cleared, not just the record's bytes, so nothing of an earlier record
  // stays behind.
  ZeroMem(s.recordBuffer, kQelPciSmmRecordBufferSize);
  QEL_PCI_SMM_BOOT_SCRIPT_RECORD record{};
  record.OpCode = opCode;
  record.Width = width;
  record.Address = address;
  // Only these three write opcodes carry a count and a value. For others, such as the close
  // opcode, both stay zero.
  if (opCode == EFI_BOOT_SCRIPT_IO_WRITE_OPCODE || opCode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE || opCode == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) {
    record.Count = count;
    // At most the 8-byte holder travels, however much the caller names.
    UINT64 bytes = (UINT64(1) << (width & 3)) * count;
    // Width 2 with count 1 copies 4 bytes; width 2 with count 3 would be 12 and is cut to 8.
    // Testing count by itself also catches a count so large that the product wraps to a small
    // number.
    if (bytes > 8 || count > 8) bytes = 8;
    if (value != nullptr) CopyMem(&record.Value, value, bytes);
  }
  CopyMem(s.recordBuffer, &record, sizeof(record));
  EFI_SMM_COMMUNICATE_HEADER header{};
  header.HeaderGuid = kQelPciSmmBootScriptHeaderGuid;
  header.MessageLength = 8;
  CopyMem(s.message, &header, sizeof(header));
  WriteUnaligned64(s.message + sizeof(header), reinterpret_cast<UINTN>(s.recordBuffer));
  // With no communication protocol found yet, the record is dropped and the call still reports
  // success. Callers therefore ask PciSmmBootScriptRoute first.
  if (s.smmCommunication == nullptr) return EFI_SUCCESS;
  UINTN size = 32;
  return s.smmCommunication->Communicate(s.smmCommunication, s.message, &size);
}

// Tells whether resume records go to SMM. The first call sets up the events, and routeStarted, set
// before anything else, keeps later calls from registering them again.
BOOLEAN PciSmmBootScriptRoute() {
  PciHostBridgeState &s = State();
  if (!s.routeStarted) {
    s.routeStarted = true;
    if (gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RouteCheck, nullptr, &s.routeEvent) == EFI_SUCCESS) {
      gBS->RegisterProtocolNotify(&kQelPciSmmBootScriptReadyGuid, s.routeEvent, &s.routeRegistration);
      gBS->SignalEvent(s.routeEvent);
    }
    // The direct check gives the right answer to this very call even if the event could not be
    // created or its notification is held back by the current task priority. If the signal already
    // ran the check, this returns at once.
    RouteCheckNow();
    gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RouteReadyToBoot, nullptr, &kEfiEventReadyToBootGuid, &s.routeReadyToBoot);
  }
  return s.routeReady;
}

// Fails with EFI_UNSUPPORTED when no visible root bridge of the same host bridge covers bus 0, and
// then leaves the value untouched.
EFI_STATUS ReadFabricRegister(QEL_ROOT_BRIDGE_PRIVATE *rb, UINT32 reg, UINT32 *value) {
  QEL_ROOT_BRIDGE_PRIVATE *via = BusZeroRootBridge(rb);
  if (via == nullptr) return EFI_UNSUPPORTED;
  return via->Io.Pci.Read(&via->Io, EfiPciWidthUint32, EfiPciAddress(0, kFabricDevice, 0, reg), 1, value);
}

// Writes the register first and then records the same value for resume, either through SMM or
// through saveState. The status returned after a good write is that of the recording. saveState
// must be valid whenever the SMM route is not ready.
EFI_STATUS WriteFabricRegister(QEL_ROOT_BRIDGE_PRIVATE *rb, UINT32 reg, UINT32 value, const EFI_S3_SAVE_STATE_PROTOCOL *saveState) {
  QEL_ROOT_BRIDGE_PRIVATE *via = BusZeroRootBridge(rb);
  if (via == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS status = via->Io.Pci.Write(&via->Io, EfiPciWidthUint32, EfiPciAddress(0, kFabricDevice, 0, reg), 1, &value);
  // A write that did not happen has nothing to replay.
  if (EFI_ERROR(status)) return status;
  // The boot script encodes a PCI address differently from the root bridge Io protocol, so the
  // address is built anew rather than shared with the write above.
  const UINT64 address = EfiBootScriptPciAddress(0, kFabricDevice, 0, reg);
  if (PciSmmBootScriptRoute()) return SmmBootScriptWrite(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthUint32, address, 1, &value);
  return saveState->Write(saveState, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthUint32, address, UINTN(1), &value);
}

// Finds the root bridge's number in the fabric by matching its board bus against the bus base the
// topology reports, then hands that number and the available windows to PlaceDescriptors.
EFI_STATUS ReadFabricApertures(QEL_ROOT_BRIDGE_PRIVATE *rb) {
  AMD_FABRIC_TOPOLOGY_SERVICES2 *topology = nullptr;
  AMD_FABRIC_RESOURCE_MANAGER_SERVICES *manager = nullptr;
  if (gBS->LocateProtocol(&kAmdFabricTopologyServices2Guid, nullptr, reinterpret_cast<void **>(&topology)) != EFI_SUCCESS || topology == nullptr)
    return EFI_NOT_FOUND;
  UINTN processors = 0, dies = 0, total = 0;
  if (EFI_ERROR(topology->GetSystemInfo(topology, &processors, &dies, &total))) return EFI_NOT_FOUND;
  UINTN index = 0;
  bool found = false;
  // The counts come from outside: the walk stops at the windows the resource table can hold.
  for (UINTN socket = 0; socket < processors && !found && index < kMaxFabricRootBridges; ++socket) {
    UINTN socketDies = 0, socketRbs = 0;
    if (EFI_ERROR(topology->GetProcessorInfo(topology, socket, &socketDies, &socketRbs))) break;
    for (UINTN die = 0; die < socketDies && !found && index < kMaxFabricRootBridges; ++die) {
      UINTN rbs = 0;
      if (EFI_ERROR(topology->GetDieInfo(topology, socket, die, &rbs))) break;
      // The index runs on across dies and sockets: with four root bridges on each die, the second
      // one of the second die has index 5. The break on a match skips the increment, so the index
      // stays on the match.
      for (UINTN r = 0; r < rbs && index < kMaxFabricRootBridges; ++r, ++index) {
        UINTN fabricId = 0, busBase = 0, busLimit = 0;
        // An entry that cannot be read still uses up its index, which keeps the later ones in step
        // with the resource table.
        if (EFI_ERROR(topology->GetRootBridgeInfo(topology, socket, die, r, &fabricId, &busBase, &busLimit))) continue;
        if (busBase == rb->BoardEntry->Bus) {
          found = true;
          break;
        }
      }
    }
  }
  if (!found) return EFI_NOT_FOUND;
  if (gBS->LocateProtocol(&kAmdFabricResourceManagerServicesGuid, nullptr, reinterpret_cast<void **>(&manager)) != EFI_SUCCESS || manager == nullptr)
    return EFI_NOT_FOUND;
  FABRIC_RESOURCE_FOR_EACH_RB windows{};
  EFI_STATUS status = manager->FabricGetAvailableResource(&windows);
  if (EFI_ERROR(status)) return status;
  // A window whose end wraps past the top of the address space is emptied before placement sees
  // it. A base of 0xFFFFFFFFFFFFF000 with size 0x2000 ends at 0x1000, below its base.
  for (auto &w : windows.Below4G)
    for (auto &x : w)
      if (x.Base + x.Size < x.Base) x = {};
  for (auto &w : windows.Above4G)
    for (auto &x : w)
      if (x.Base + x.Size < x.Base) x = {};
  for (auto &x : windows.PrimaryRbBelow4G)
    if (x.Base + x.Size < x.Base) x = {};
  return PlaceDescriptors(rb, Placement::Fabric, &windows, index);
}

EFI_STATUS AllocateResourcesFabric(QEL_HOST_BRIDGE_PRIVATE *host, QEL_ROOT_BRIDGE_PRIVATE *rb) {
  void *topology = nullptr;
  // A board without the chip's fabric services is placed by the GCD path.
  if (gBS->LocateProtocol(&kAmdFabricTopologyServices2Guid, nullptr, &topology) != EFI_SUCCESS) return EFI_UNSUPPORTED;
  ReadFabricApertures(rb);
  // Only the low 32 bits count, as the value is compared with MMIO addresses below 4 GB.
  const UINT64 tom = AsmReadMsr64(kMsrTopOfMemory) & 0xFFFFFFFFull;
  DXE_SERVICES *ds = nullptr;
  if (EFI_ERROR(support::GetDxeServicesTable(&ds))) return EFI_NOT_AVAILABLE_YET;
  // A becomes the lowest MMIO base at or above 1 MB that an image has allocated; 0xFFFFFFFF means
  // none was found.
  UINT64 a = 0xFFFFFFFF;
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
  if (ds->GetMemorySpaceMap(&count, &map) == EFI_SUCCESS) {
    for (UINTN i = 0; i < count; ++i)
      if (map[i].GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo && map[i].BaseAddress >= 0x100000 && map[i].ImageHandle != nullptr &&
          map[i].BaseAddress < a)
        a = map[i].BaseAddress;
    FreePool(map);
  }
  UINT64 b = a;
  for (UINT64 i = 0; i < rb->Descriptors.Count; ++i) {
    const auto *d = static_cast<const Descriptor *>(rb->Descriptors.Items[i]);
    // Only 32-bit memory requests still without an address matter here; a placed one has a nonzero
    // minimum.
    if (d->ResType != ACPI_ADDRESS_SPACE_TYPE_MEM || d->AddrSpaceGranularity != 32 || d->AddrRangeMin != 0) continue;
    // A request larger than everything below A can never fit below 4 GB; it stays in QelOutOfRes.
    if (d->AddrLen > a) continue;
    // In a request AddrRangeMax is the alignment mask. With A at 0xE0000000, a length of 0x2000000
    // and mask 0x1FFFFFF, C is 0xDE000000. B ends as the lowest such start.
    const UINT64 c = (a - d->AddrLen) & ~d->AddrRangeMax;
    if (c < b) b = c;
  }
  UINT8 above4G = State().above4GDecode;
  UINT8 setup[kSetupVariableSize];
  UINTN size = sizeof(setup);
  // The stored setup choice replaces the default only if the variable has exactly the expected
  // size.
  if (gRT->GetVariable(u"Setup", &kSetupVariableGuid, nullptr, &size, setup) == EFI_SUCCESS && size == sizeof(setup))
    above4G = setup[kSetupAbove4GDecode];
  UINT32 eax = 0, ebx = 0, ecx = 0, edx = 0;
  AsmCpuid(0x80000001, &eax, &ebx, &ecx, &edx);
  // The mask leaves out stepping and base model, so family and extended model decide. Rounding
  // goes down to 256 MB: 0xDE000000 becomes 0xD0000000.
  if (above4G == 1 || (eax & 0x0FFF0F00) != 0x00660F00) b &= 0xF0000000ull;
  const UINT32 bootMode = support::GetBootMode();
  if (b < 0xFFFFFFFF && bootMode != kBootModeFlashUpdate && b < tom) {
    AMD_APOB_COMMON_SERVICE *apob = nullptr;
    EFI_STATUS status = gBS->LocateProtocol(&kAmdApobCommonServiceGuid, nullptr, reinterpret_cast<void **>(&apob));
    if (EFI_ERROR(status)) return status;
    BOOLEAN flag = FALSE;
    apob->ApobGetApcbUpdatedFlag(&flag);
    // A flag already set ends the allocation here, so this path does not change the configuration
    // and reset once more.
    if (flag == 1) return EFI_OUT_OF_RESOURCES;
    AMD_APCB_DXE_SERVICE *apcb = nullptr;
    status = gBS->LocateProtocol(&kAmdApcbDxeServiceGuid, nullptr, reinterpret_cast<void **>(&apcb));
    if (EFI_ERROR(status)) return status;
    UINT32 instance = 1;
    // The token counts in 16 MB units, so 0xD0000000 is stored as 0xD0.
    UINT64 value = b >> 24;
    status = apcb->SetTokenValue(kApcbTypeMmioBelow4GBase, &instance, &value);
    if (EFI_ERROR(status)) return status;
    status = apcb->FlushData();
    if (EFI_ERROR(status)) return status;
    // Reached only after the token was set and flushed; a failure of either returns its status
    // without a reset.
    gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  }
  EFI_S3_SAVE_STATE_PROTOCOL *saveState = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&kEfiS3SaveStateProtocolGuid, nullptr, reinterpret_cast<void **>(&saveState));
  if (EFI_ERROR(status)) return status;
  // Read before the loop, because for the first root bridge this is its own limit register, which
  // the loop rewrites.
  UINT32 c4 = 0;
  // F is the fabric's own destination id; a fabric that cannot be read routes to 0.
  const UINT8 f = ReadFabricRegister(rb, kRegIoBase + 4, &c4) == EFI_SUCCESS ? UINT8(c4) : 0;
  const UINT64 position = RootBridgePosition(rb);
  // Position 1 gets I/O registers 0xD0 to 0xDF and bus registers 0xA8 to 0xAF.
  UINT32 ioIndex = kRegIoBase + UINT32(position) * 8 * kIoSlotsPerRootBridge, busIndex = kRegBus + UINT32(position) * 4 * kBusSlotsPerRootBridge;
  const UINT32 ioEnd = ioIndex + 8 * kIoSlotsPerRootBridge, busEnd = busIndex + 4 * kBusSlotsPerRootBridge;
  for (UINT64 i = 0; i < rb->Descriptors.Count; ++i) {
    const auto *d = static_cast<const Descriptor *>(rb->Descriptors.Items[i]);
    if (d->ResType == ACPI_ADDRESS_SPACE_TYPE_IO) {
      if (ioIndex >= ioEnd || ioIndex + 4 > kLastRoutingRegister) continue;
      // The limit comes from the whole I/O aperture, the base from this descriptor. An aperture
      // ending at 0x3FFF with F 0 gives 0x3000; a descriptor at 0x1000 with VGA I/O gives base
      // 0x1013.
      const UINT32 limit = UINT32(rb->Apertures[kApertureIo].Limit & 0xFFF000) | f;
      const UINT32 base = (UINT32(d->AddrRangeMin) & ~0xFFCu) | 3 | ((rb->Supports & EFI_PCI_ATTRIBUTE_VGA_IO) ? 0x10 : 0);
      // The limit goes first so that the new base is never paired with the old limit; the resume
      // records keep the same order.
      WriteFabricRegister(rb, ioIndex + 4, limit, saveState);
      WriteFabricRegister(rb, ioIndex, base, saveState);
      ioIndex += 8;
    } else if (d->ResType == ACPI_ADDRESS_SPACE_TYPE_BUS) {
      if (busIndex >= busEnd) continue;
      // Buses 0x80 to 0xFF with F 1 give 0xFF800013.
      const UINT32 value = UINT32(f) << 4 | UINT32(d->AddrRangeMax & 0xFF) << 24 | UINT32(d->AddrRangeMin & 0xFF) << 16 | 3;
      WriteFabricRegister(rb, busIndex, value, saveState);
      busIndex += 4;
    }
  }
  // Done once per host bridge, when its last root bridge comes through. The id replaces bits 4 to
  // 11 and bit 0 is set: id 5 over 0xFF0 gives 0x51.
  if (host->RootBridges.Count > 0 && RootBridgeAt(host, host->RootBridges.Count - 1) == rb) {
    UINT32 c = 0, x = 0;
    if (ReadFabricRegister(rb, kRegIoBase + 4, &c) == EFI_SUCCESS && ReadFabricRegister(rb, kRegConfig, &x) == EFI_SUCCESS)
      WriteFabricRegister(rb, kRegConfig, (x & ~0xFF0u) | (c & 0xFF) << 4 | 1, saveState);
  }
  return EFI_SUCCESS;
}

}  // namespace pci
