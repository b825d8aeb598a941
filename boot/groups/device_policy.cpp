// The board's device policies: steps 3, 42, 51 and 109, the slot check that the boot manager's own
// option-ROM policy consults, the execute flags of the legacy option ROMs, and the filter of the
// BMC's virtual USB network adapters.
#include "boot/groups/device_policy.h"

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/slot_location.h"
#include "boot/steps.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/redfish.h"
#include "uefi/protocol/usb_io.h"
#include "uefi/smbios.h"
#include "uefi/protocol/smbios.h"

namespace boot {

namespace {

// The USB ids the BMC gives its virtual network adapters (board data), ended by vendor 0xFFFF.
struct UsbId {
  UINT16 vendor, product;
};
inline constexpr UsbId BmcVirtualNicUsbIds[] = {{0x4E51, 0x0101}, {0x4E51, 0x0102}, {0x4E51, 0x0201}, {0xFFFF, 0}};

// The board's PCI devices that step 42 connects, ended by vendor 0; device 0xFFFF is any device.
struct PciId {
  UINT16 vendor, device;
};
inline constexpr PciId kListedPciDevices[] = {{0x1103, 0xFFFF}, {0, 0}};

// Step 109: at most 200 passes of 100 ms.
inline constexpr UINTN kRedfishPasses = 200;
inline constexpr UINTN kRedfishStallsPerPass = 100;

// SMBIOS slot record fields (type 9).
inline constexpr UINTN kSlotDataBusWidth = 0x06;
inline constexpr UINTN kSlotSegment = 0x0D;
inline constexpr UINTN kSlotBus = 0x0F;
// One byte holds both numbers, device in the upper five bits and function in the lower three: 0x1A
// is device 3, function 2.
inline constexpr UINTN kSlotDeviceFunction = 0x10;
inline constexpr UINTN kSlotRecordWithBus = 0x11;  // long enough for the bus fields
inline constexpr UINT8 kSlotWidthX8 = 0x0B;
inline constexpr UINT8 kSlotWidthX16 = 0x0D;
inline constexpr UINTN kMaxSlotRecords = 255;

// The tables, Setup bytes, counter and event all live in this one shared object, so the protocol
// callbacks, which get no context of their own, see the same data as the boot steps.
BoardDevicePolicy &Policy() { return State().boardPolicy; }

PCD_PROTOCOL *Pcd() {
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kPcdProtocolGuid, nullptr, &interface))) return nullptr;
  return static_cast<PCD_PROTOCOL *>(interface);
}

struct PciPlace {
  UINT8 bus = 0, device = 0, function = 0;
};

EFI_PCI_IO_PROTOCOL *PciIoOf(EFI_HANDLE handle) {
  return static_cast<EFI_PCI_IO_PROTOCOL *>(support::HandleInterface(handle, kEfiPciIoProtocolGuid));
}

// Accepts segment 0 only, and checks the ranges before the values are narrowed to bytes, so that
// bus 0x101 cannot pass for bus 1.
bool LocationOf(EFI_PCI_IO_PROTOCOL *io, PciPlace &place) {
  if (io == nullptr || io->GetLocation == nullptr) return false;
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  if (EFI_ERROR(io->GetLocation(io, &segment, &bus, &device, &function))) return false;
  if (segment != 0 || bus > 0xFF || device > 31 || function > 7) return false;
  place = {static_cast<UINT8>(bus), static_cast<UINT8>(device), static_cast<UINT8>(function)};
  return true;
}

bool ReadConfig32(EFI_PCI_IO_PROTOCOL *io, UINT32 offset, UINT32 &value) {
  value = 0xFFFFFFFF;
  return io->Pci.Read != nullptr && !EFI_ERROR(io->Pci.Read(io, EfiPciIoWidthUint32, offset, 1, &value));
}

// The dword at offset 0 holds the vendor in its low half and the device in its high half, so one
// read compares both. A failed read counts as not the BMC's VGA.
bool IsBmcVga(EFI_PCI_IO_PROTOCOL *io) {
  UINT32 id = 0;
  return ReadConfig32(io, 0, id) && id == kBmcVgaId;
}

// The NVMe test reads the class code of function 0 of device 0 on the device's bus, whatever the
// device's own number.
bool BusLeadsWithNvme(UINT8 bus) { return (PciRead32(PciEcamAddress(bus, 0, 0, 0x08)) >> 8) == 0x010802; }

// Finds the bus numbers behind one or more neighbouring root ports. The location packs bus, device
// and function as 8, 5 and 3 bits: 0x0018 is bus 0, device 3, function 0. With two ports, devices
// 3 and 4 are read; if they lead to buses 5 to 5 and 6 to 8, the range is 5 to 8.
BusRange RootPortRange(UINT32 location, UINT8 ports) {
  BusRange range;
  const UINT8 bus = static_cast<UINT8>(location >> 8);
  const UINT8 firstDevice = static_cast<UINT8>((location >> 3) & 0x1F);
  const UINT8 function = static_cast<UINT8>(location & 7);
  for (UINT8 port = 0; port < ports; ++port) {
    // The ports are the root port's neighbours on its own bus: never past device 31.
    const UINT32 device = firstDevice + port;
    if (device > 31) break;
    // Offsets 0x19 and 0x1A of a bridge hold its secondary and subordinate bus numbers. An absent
    // device reads as 0xFF, which is why that value is passed over below.
    const UINT8 secondary = PciRead8(PciEcamAddress(bus, device, function, 0x19));
    const UINT8 subordinate = PciRead8(PciEcamAddress(bus, device, function, 0x1A));
    if (!range.valid && secondary != 0xFF) {
      range.valid = true;
      range.secondary = secondary;
    }
    // The first port that answers fixes the start of the range, and each later one moves the end.
    if (range.valid && subordinate != 0xFF) range.subordinate = subordinate;
  }
  // With no usable end, the range shrinks to the single secondary bus.
  if (range.valid && range.subordinate == 0xFF) range.subordinate = range.secondary;
  return range;
}

// The ports of the position whose location an SMBIOS slot record names: 2 for x8, 4 for x16.
void ReadPortCounts(BoardDevicePolicy &p) {
  // One port is the default for positions that no slot record names. deviceLocation must be filled
  // before this call, since the records are matched against it.
  for (UINTN i = 0; i < kBoardDevicePositions; ++i) p.portCount[i] = 1;
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kQelSmbiosGuid, nullptr, &interface)) || interface == nullptr) return;
  auto *smbios = static_cast<QelSmbios *>(interface);
  if (smbios->CopyRecordByType == nullptr) return;
  // The instance is passed as a UINT8, so 255 is the last that can be asked for; the first failing
  // call ends the list.
  for (UINTN instance = 1; instance <= kMaxSlotRecords; ++instance) {
    void *copy = nullptr;
    UINT16 size = 0;
    if (EFI_ERROR(smbios->CopyRecordByType(SMBIOS_TYPE_SYSTEM_SLOTS, static_cast<UINT8>(instance), &copy, &size)) || copy == nullptr) break;
    // Takes ownership of the copy, so that it is freed on each way out of the pass, including the
    // continue statements.
    PoolPtr<void> owned(copy);
    const auto *r = static_cast<const UINT8 *>(copy);
    // A record too short for its bus fields (an old one, or one cut short) names no position.
    if (size < kSlotRecordWithBus || r[1] < kSlotRecordWithBus || r[1] > size) continue;
    const UINT8 width = r[kSlotDataBusWidth];
    const UINT8 ports = width == kSlotWidthX8 ? 2 : width == kSlotWidthX16 ? 4 : 1;
    const UINT32 segment = static_cast<UINT32>(r[kSlotSegment] | r[kSlotSegment + 1] << 8);
    // Rebuilds the packed form used for the PCD locations: segment 0, bus 0x17 and device-function
    // 0x10 give 0x1710. It then goes through the same translation, without which the comparison
    // with deviceLocation would not hold.
    const UINT32 value = segment << 16 | static_cast<UINT32>(r[kSlotBus]) << 8 | r[kSlotDeviceFunction];
    const UINT32 location = TranslateSlotLocation(value);
    if (!IsSlotLocation(location)) continue;
    for (UINTN i = 0; i < kBoardDevicePositions; ++i)
      if (p.deviceLocation[i] == location) p.portCount[i] = ports;
  }
}

// A device belongs to a slot when its bus lies behind the slot's root port and its function is the
// slot number modulo the divisor. Slots 0 to 3 use the first divisor, later ones the second: slot
// 5 with divisor 4 matches function 1. A zero divisor matches nothing and must be caught before
// the modulo.
bool SlotMatches(const BoardDevicePolicy &p, UINTN slot, const PciPlace &place) {
  if (!IsSlotLocation(p.slotLocation[slot]) || !p.slotRange[slot].valid) return false;
  const BusRange &range = p.slotRange[slot];
  if (place.bus < range.secondary || place.bus > range.subordinate) return false;
  const UINT8 divisor = p.slotDivisor[slot < 4 ? 0 : 1];
  return divisor != 0 && slot % divisor == place.function;
}

bool PositionUsable(const BoardDevicePolicy &p, UINTN index) { return IsSlotLocation(p.deviceLocation[index]) && p.deviceRange[index].valid; }

EFI_STATUS EFIAPI BoardCheckClassPolicy(QelOpromPolicy *, UINT8) { return EFI_SUCCESS; }
// Only an outright refusal is passed on. EFI_NOT_FOUND, a device the board has no policy for,
// becomes success so that its ROM is not blocked.
EFI_STATUS EFIAPI BoardCheckDevicePolicy(QelCsmOpromPolicy *, EFI_HANDLE handle) {
  return CheckSlotOpromPolicy(handle) == EFI_UNSUPPORTED ? EFI_UNSUPPORTED : EFI_SUCCESS;
}
void EFIAPI BoardProcessOpRom(void *) {}

// Several installations can be behind one signal, so the loop asks for the next new record under
// the registration until none is left. Stopping after one would leave later ROMs without their
// execute flag.
void EFIAPI OnOpromStartEnd(EFI_EVENT, void *) {
  BoardDevicePolicy &p = Policy();
  // Every record installed since the last notification, in order.
  for (;;) {
    void *interface = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&kQelOpromStartEndGuid, p.opromStartEndRegistration, &interface))) break;
    if (interface != nullptr) ApplySlotExecutePolicy(*static_cast<QelOpromRecord *>(interface));
  }
}

}  // namespace

// Gives 1 for an index out of range and while Setup has not been read. For a device position, 1
// makes CheckSlotOpromPolicy refuse but ApplySlotExecutePolicy execute; 2 does the reverse, 3
// allows both and 0 neither.
UINT8 DevicePositionPolicy(const BoardDevicePolicy &policy, UINTN index) {
  if (index >= kBoardDevicePositions) return 1;
  return policy.devicePolicySet ? policy.devicePolicy[index] : 1;
}

// Fills the tables once, on the first policy question. The bus ranges are read from the bridges at
// that moment and not refreshed, so the first call must come after the bus numbers are assigned.
void BuildSlotTables() {
  BoardDevicePolicy &p = Policy();
  if (p.tablesBuilt) return;
  p.tablesBuilt = true;
  PCD_PROTOCOL *pcd = Pcd();
  // A missing PCD protocol or getter reads as 0. The divisors are then 0 too, so SlotMatches
  // accepts no slot.
  auto get32 = [pcd](UINTN token) -> UINT32 { return pcd != nullptr && pcd->Get32 != nullptr ? pcd->Get32(token) : 0; };
  auto get8 = [pcd](UINTN token) -> UINT8 { return pcd != nullptr && pcd->Get8 != nullptr ? pcd->Get8(token) : 0; };
  p.slotDivisor[0] = get8(kPcdSlotDivisorLow);
  p.slotDivisor[1] = get8(kPcdSlotDivisorHigh);
  for (UINTN i = 0; i < kBoardSlots; ++i) {
    p.slotLocation[i] = TranslateSlotLocation(get32(kPcdSlotLocationFirst + i));
    if (IsSlotLocation(p.slotLocation[i])) p.slotRange[i] = RootPortRange(p.slotLocation[i], 1);
  }
  for (UINTN i = 0; i < kBoardDevicePositions; ++i) p.deviceLocation[i] = TranslateSlotLocation(get32(kPcdDeviceLocations[i]));
  // The order matters: locations first, then the port counts matched against them, and last the
  // ranges, which need both.
  ReadPortCounts(p);
  for (UINTN i = 0; i < kBoardDevicePositions; ++i)
    if (IsSlotLocation(p.deviceLocation[i])) p.deviceRange[i] = RootPortRange(p.deviceLocation[i], p.portCount[i]);
}

// EFI_SUCCESS allows the ROM, EFI_UNSUPPORTED refuses it, and EFI_NOT_FOUND means that no slot or
// position covers the device. A handle without PCI I/O is allowed, being outside this policy.
EFI_STATUS CheckSlotOpromPolicy(EFI_HANDLE pciHandle) {
  BuildSlotTables();
  BoardDevicePolicy &p = Policy();
  EFI_PCI_IO_PROTOCOL *io = PciIoOf(pciHandle);
  if (io == nullptr) return EFI_SUCCESS;
  PciPlace place;
  if (!LocationOf(io, place)) return EFI_NOT_FOUND;
  // Counts only devices whose location could be read. The count feeds the bus 4 test in the slot
  // loop, so moving this line changes answers.
  ++p.checkCalls;
  // The BMC's VGA is settled before any slot is tried. Mode 2 lets its ROM through here, whereas
  // ApplySlotExecutePolicy asks for mode 1; both also need the allowed flag.
  if (IsBmcVga(io)) return p.bmcVgaMode == 2 && p.bmcVgaRomAllowed != 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
  for (UINTN slot = 0; slot < kBoardSlots; ++slot) {
    if (!IsSlotLocation(p.slotLocation[slot])) continue;
    // Kept as the board has it: the answer for function 0 on bus 4 depends on how many devices
    // were asked about before it.
    if (place.bus == 4 && place.function == 0 && p.slotPolicy[slot] == 0 && p.checkCalls == 2) return EFI_UNSUPPORTED;
    // The first matching slot decides, and slots are tried before device positions. Only
    // kSlotPolicyAll passes here; the execute flag accepts values 1 to 3.
    if (SlotMatches(p, slot, place)) return p.slotPolicy[slot] == kSlotPolicyAll ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  for (UINTN i = 0; i < kBoardDevicePositions; ++i) {
    if (!PositionUsable(p, i)) continue;
    const BusRange &range = p.deviceRange[i];
    if (place.bus != range.secondary) continue;
    // A position counts only when its range is the device's bus alone: range 5 to 6 does not
    // answer for bus 5. Bus 1 is the exception, where a longer range such as 1 to 3 still does.
    if (place.bus == 1 ? range.subordinate < 1 : range.subordinate != place.bus) continue;
    if (DevicePositionPolicy(p, i) < 2) return EFI_UNSUPPORTED;
    if (p.nvmeOnBoardRomRefused != 0 && BusLeadsWithNvme(place.bus)) return EFI_UNSUPPORTED;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Sets the execute flag of one legacy ROM by the same order of tests: BMC VGA, slots, then
// positions. When nothing matches, Execute keeps the value the record came with.
void ApplySlotExecutePolicy(QelOpromRecord &record) {
  BuildSlotTables();
  BoardDevicePolicy &p = Policy();
  // The record comes from the legacy BIOS: its PCI I/O must be one the bus driver published.
  auto *io = static_cast<EFI_PCI_IO_PROTOCOL *>(record.PciIo);
  if (io == nullptr || support::ProtocolHandles(kEfiPciIoProtocolGuid).Find<EFI_PCI_IO_PROTOCOL>([io](EFI_HANDLE, EFI_PCI_IO_PROTOCOL *i) { return i == io; }) == nullptr)
    return;
  PciPlace place;
  if (!LocationOf(io, place)) return;
  if (IsBmcVga(io)) {
    record.Execute = p.bmcVgaMode == 1 && p.bmcVgaRomAllowed != 0 ? 1 : 0;
    return;
  }
  for (UINTN slot = 0; slot < kBoardSlots; ++slot) {
    if (!SlotMatches(p, slot, place)) continue;
    record.Execute = p.slotPolicy[slot] >= 1 && p.slotPolicy[slot] <= 3 ? 1 : 0;
    return;
  }
  for (UINTN i = 0; i < kBoardDevicePositions; ++i) {
    if (!PositionUsable(p, i)) continue;
    const BusRange &range = p.deviceRange[i];
    // Any bus within the range counts here, unlike in CheckSlotOpromPolicy, so devices behind a
    // further bridge are covered too.
    if (place.bus < range.secondary || place.bus > range.subordinate) continue;
    const UINT8 policy = DevicePositionPolicy(p, i);
    const bool nvmeRefused = p.nvmeOnBoardRomRefused != 0 && BusLeadsWithNvme(place.bus);
    // Policies 1 and 3 run the legacy ROM, unless ROMs on on-board NVMe are refused and the bus
    // leads with such a device.
    record.Execute = (policy == 1 || policy == 3) && !nvmeRefused ? 1 : 0;
    return;
  }
}

// Must run before the policy object's storage goes away: the event's callback works on the shared
// policy, and the installed protocols point into this structure. The fields are not cleared, so it
// is meant for one call per object.
void ReleaseBoardDevicePolicy(BoardDevicePolicy &policy) {
  if (gBS == nullptr) return;
  if (policy.opromStartEndEvent != nullptr) gBS->CloseEvent(policy.opromStartEndEvent);
  if (policy.policyHandle != nullptr)
    gBS->UninstallMultipleProtocolInterfaces(policy.policyHandle, &kQelOpromPolicyGuid, &policy.opromPolicy, &kQelCsmOpromPolicyGuid,
                                             &policy.csmOpromPolicy, nullptr);
}

// Step 3: the policy bytes from Setup, the board's own policy pair, and the execute flags of the
// legacy option ROMs as they start.
EFI_STATUS InitSlotOpromPolicy() {
  BoardDevicePolicy &p = Policy();
  // These defaults hold when the Setup variable is missing or too short; devicePolicySet stays
  // false then, and DevicePositionPolicy answers 1.
  for (UINT8 &b : p.slotPolicy) b = 1;
  p.devicePolicySet = false;
  UINTN size = 0;
  void *setup = nullptr;
  const EFI_STATUS read = support::ReadVariableAlloc(u"Setup", &kSetupVariableGuid, nullptr, &size, &setup);
  PoolPtr<void> owned(setup);
  if (!EFI_ERROR(read) && setup != nullptr && size > kSetupBmcVgaMode) {
    const auto *s = static_cast<const UINT8 *>(setup);
    // If the first slot's byte is kSlotPolicyAll it applies to all slots, whatever their own bytes
    // say; otherwise each slot takes its own.
    for (UINTN i = 0; i < kBoardSlots; ++i) p.slotPolicy[i] = s[kSetupSlotPolicyFirst] == kSlotPolicyAll ? kSlotPolicyAll : s[kSetupSlotPolicyFirst + i];
    // The 39 position bytes lie in three places in Setup: 0 to 13 in the first run, 14 to 37 in
    // the second, and 38 on its own. Index 14 reads offset 0 of the second run, index 37 offset
    // 23.
    for (UINTN i = 0; i < 14; ++i) p.devicePolicy[i] = s[kSetupDevicePolicyFirst + i];
    for (UINTN i = 14; i < 38; ++i) p.devicePolicy[i] = s[kSetupDevicePolicyMore + (i - 14)];
    p.devicePolicy[38] = s[kSetupDevicePolicyLast];
    p.devicePolicySet = true;
    p.nvmeOnBoardRomRefused = s[kSetupNvmeOnBoardRomRefused];
    p.bmcVgaRomAllowed = s[kSetupBmcVgaRomAllowed];
    p.bmcVgaMode = s[kSetupBmcVgaMode];
    // Installed only when Setup does not turn the pair off and no handle exists yet, so running
    // the step again does not install it twice.
    if (s[kSetupBoardPolicyPairOff] == 0 && p.policyHandle == nullptr) {
      p.opromPolicy = {BoardCheckClassPolicy, BoardProcessOpRom};
      p.csmOpromPolicy = {BoardCheckDevicePolicy, BoardProcessOpRom};
      // The protocol database keeps the pointers, which is why both interfaces are members of the
      // policy and not locals. The null handle makes the firmware create a new one.
      if (EFI_ERROR(gBS->InstallMultipleProtocolInterfaces(&p.policyHandle, &kQelOpromPolicyGuid, &p.opromPolicy, &kQelCsmOpromPolicyGuid,
                                                           &p.csmOpromPolicy, nullptr)))
        p.policyHandle = nullptr;
    }
  }
  // Registered once, whatever Setup held. On failure both fields are cleared so that a later run
  // can try again, and the step still succeeds.
  if (p.opromStartEndEvent == nullptr &&
      EFI_ERROR(support::RegisterProtocolNotifyEvent(&kQelOpromStartEndGuid, OnOpromStartEnd, &p.opromStartEndEvent, &p.opromStartEndRegistration))) {
    p.opromStartEndEvent = nullptr;
    p.opromStartEndRegistration = nullptr;
  }
  return EFI_SUCCESS;
}

BOOLEAN IsBmcVirtualUsbNic(const BootDevice &device) {
  auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(support::HandleInterface(device.DeviceHandle, kEfiDevicePathProtocolGuid));
  if (path == nullptr) return FALSE;
  EFI_HANDLE usbHandle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *rest = path;
  // The network handle is usually a child of the USB device and may not carry USB I/O itself, so
  // the nearest handle along its path that does is taken. Any failure here or below means not a
  // BMC adapter, and the device stays.
  if (EFI_ERROR(gBS->LocateDevicePath(&kEfiUsbIoProtocolGuid, &rest, &usbHandle))) return FALSE;
  auto *usb = static_cast<EFI_USB_IO_PROTOCOL *>(support::HandleInterface(usbHandle, kEfiUsbIoProtocolGuid));
  if (usb == nullptr || usb->UsbGetDeviceDescriptor == nullptr) return FALSE;
  EFI_USB_DEVICE_DESCRIPTOR descriptor{};
  if (EFI_ERROR(usb->UsbGetDeviceDescriptor(usb, &descriptor))) return FALSE;
  for (const UsbId &id : BmcVirtualNicUsbIds) {
    if (id.vendor == 0xFFFF) break;
    if (id.vendor == descriptor.IdVendor && id.product == descriptor.IdProduct) return TRUE;
  }
  return FALSE;
}

// Step 42.
EFI_STATUS ConnectListedPciDevices() {
  for (EFI_HANDLE handle : support::ProtocolHandles(kEfiPciIoProtocolGuid)) {
    EFI_PCI_IO_PROTOCOL *io = PciIoOf(handle);
    if (io == nullptr || io->Pci.Read == nullptr) continue;
    // All ones is what an absent device returns, so a value left untouched matches no listed
    // vendor.
    UINT16 vendor = 0xFFFF, deviceId = 0xFFFF;
    if (EFI_ERROR(io->Pci.Read(io, EfiPciIoWidthUint16, 0, 1, &vendor)) || EFI_ERROR(io->Pci.Read(io, EfiPciIoWidthUint16, 2, 1, &deviceId))) continue;
    for (const PciId &id : kListedPciDevices) {
      if (id.vendor == 0) break;
      if (id.vendor == vendor && (id.device == 0xFFFF || id.device == deviceId)) {
        // Connects recursively, so the children get their drivers as well. The status is ignored
        // so that one failing device does not keep the others from being tried, and the break
        // avoids a second connect of the same handle.
        gBS->ConnectController(handle, nullptr, nullptr, TRUE);
        break;
      }
    }
  }
  return EFI_SUCCESS;
}

namespace {

HvxRedfishHiUsbNetworkConfig *RedfishConfig() {
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kHvxRedfishHiUsbNetworkConfigGuid, nullptr, &interface))) return nullptr;
  return static_cast<HvxRedfishHiUsbNetworkConfig *>(interface);
}

bool Installed(const EFI_GUID &protocol) {
  void *interface = nullptr;
  return !EFI_ERROR(gBS->LocateProtocol(&protocol, nullptr, &interface));
}

}  // namespace

// Step 51.
EFI_STATUS ConfigureRedfishHostInterface() {
  // A board without the protocol or its function is no error; otherwise the function's own status
  // becomes the result of the step.
  HvxRedfishHiUsbNetworkConfig *config = RedfishConfig();
  if (config == nullptr || config->ConfigureHostInterface == nullptr) return EFI_SUCCESS;
  return config->ConfigureHostInterface(config);
}

// Step 109: at most 20 seconds for the BMC's REST service.
EFI_STATUS WaitForRedfishService() {
  // Unless this protocol says that a service is expected, the step returns at once and costs no
  // boot time.
  if (!Installed(kHvxRedfishServiceExpectedGuid)) return EFI_SUCCESS;
  HvxRedfishHiUsbNetworkConfig *config = RedfishConfig();
  if (config == nullptr || config->PollRedfishService == nullptr) return EFI_SUCCESS;
  // The REST protocol is looked for before each pass, so nothing is waited for when it is already
  // there; if it appears during the third pass, the wait ends after about 0.3 seconds. Running out
  // of passes also ends in success, so a silent BMC only delays the boot.
  for (UINTN pass = 0; pass < kRedfishPasses && !Installed(kEfiRestProtocolGuid); ++pass) {
    config->PollRedfishService(config);
    // Stall counts in microseconds: 100 calls of 1000 make the 100 ms of one pass.
    for (UINTN i = 0; i < kRedfishStallsPerPass; ++i) gBS->Stall(1000);
  }
  return EFI_SUCCESS;
}

}  // namespace boot
