/*
 * Stands in for a firmware USB stack and records what it is handed. Install publishes a protocol
 * whose global data leads to controller tables and a request area, and registers a software SMI
 * handler. A caller fills the tables and raises the SMI; Receive then copies the records, checks
 * them and appends one HandOff, and Describe turns these into text. Findings never reach the
 * caller as a status: they are collected as problems. The callbacks find the object through the
 * static current_.
 */
#include "host/usb/usb_stack.h"

#include <cstdio>
#include <cstring>

namespace host {

// BeforeBootOptions has no parameters and SwSmi ignores its own, so both rely on this pointer. The
// instance installed last receives the calls.
UsbStackStandIn *UsbStackStandIn::current_ = nullptr;

namespace {

// Text beyond 255 characters is cut off, not overrun.
std::string Format(const char *format, auto... values) {
  char line[256];
  std::snprintf(line, sizeof line, format, values...);
  return line;
}

constexpr UINT64 kPage = 0x1000;

// Copied bytewise, because the address need not be aligned for a UINT32.
UINT32 ReadDword(const UINT8 *at) {
  UINT32 value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

UsbStackStandIn::UsbStackStandIn(UsbStackConfig config) : config_(config) {}

UsbStackStandIn::~UsbStackStandIn() {
  // A newer instance may have taken over; its pointer must stay.
  if (current_ == this) current_ = nullptr;
}

EFI_STATUS UsbStackStandIn::Install(EFI_BOOT_SERVICES *bootServices, ProtocolDb &db, SmmCore &smm) {
  bs_ = bootServices;
  void *memory = nullptr;
  // One allocation holds three parts in a row: the global data, the controller tables and the
  // request area. The size here, the clearing below and the pointer arithmetic must change
  // together.
  EFI_STATUS status = bs_->AllocatePool(EfiRuntimeServicesData, sizeof(QelUsbGlobalData) + sizeof(QelUsbControllerTables) + kQelUsbRequestSize, &memory);
  if (EFI_ERROR(status)) return status;
  std::memset(memory, 0, sizeof(QelUsbGlobalData) + sizeof(QelUsbControllerTables) + kQelUsbRequestSize);
  global_ = static_cast<QelUsbGlobalData *>(memory);
  tables_ = reinterpret_cast<QelUsbControllerTables *>(global_ + 1);
  request_ = reinterpret_cast<UINT8 *>(tables_ + 1);
  global_->Flags = config_.flags;
  global_->Flags2 = config_.flags2;
  global_->SmiHandOff = config_.smiHandOff;
  global_->SwSmiValue = config_.swSmiValue;
  global_->AllocationFlags = config_.allocationFlags;
  global_->PublishFlags = config_.publishFlags;
  global_->SmiCall = config_.smiCall;
  // The configuration can withhold the tables or the request area. Receive then records "no
  // request area" instead of reading them.
  global_->ControllerTables = config_.tables ? tables_ : nullptr;
  tables_->RequestArea = config_.requestArea ? request_ : nullptr;
  protocol_.GlobalData = global_;
  protocol_.BeforeBootOptions = BeforeBootOptions;
  // Set before the protocol is published, so a callback finds its object from the start.
  current_ = this;
  status = db.InstallProtocolInterface(&handle_, &kQelUsbGuid, EFI_NATIVE_INTERFACE, &protocol_);
  if (EFI_ERROR(status)) return status;
  // The SMM side answers the stack's software SMI.
  return smm.EnterSmm([&]() -> EFI_STATUS {
    void *dispatch = nullptr;
    if (EFI_ERROR(smm.Database().LocateProtocol(&kEfiSmmSwDispatch2ProtocolGuid, nullptr, &dispatch)) || dispatch == nullptr) return EFI_NOT_FOUND;
    auto *sw = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL *>(dispatch);
    // The same value as in the global data's SwSmiValue: the SMI a caller learns of there is the
    // one this handler answers.
    EFI_SMM_SW_REGISTER_CONTEXT context{config_.swSmiValue};
    EFI_HANDLE handle = nullptr;
    return sw->Register(sw, SwSmi, &context, &handle);
  });
}

EFI_STATUS EFIAPI UsbStackStandIn::BeforeBootOptions() {
  if (current_ != nullptr) ++current_->beforeBootOptionsCalls_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbStackStandIn::SwSmi(EFI_HANDLE, const void *, void *, UINTN *) {
  if (current_ != nullptr) current_->Receive();
  return EFI_SUCCESS;
}

// Most findings are noted and checking goes on, so one record can yield several problems. It
// returns early only where later checks would have nothing to work on or would read through a bad
// address.
void UsbStackStandIn::CheckXhci(HandOff &h, const QelUsbXhciRecord &r, UINTN index) {
  auto problem = [&](const std::string &what) { h.problems.push_back(Format("xHCI %zu: ", size_t(index)) + what); };
  if (r.Controller == nullptr) problem("no controller handle");
  if (r.OperationalBase == 0 || r.CapLength == 0) problem("no operational registers");
  if (r.ContextSize != 32 && r.ContextSize != 64) problem(Format("context size %u", r.ContextSize));
  // Both set or both empty is fine; a null table with a count of 3, or a table with a count of 0,
  // is a problem.
  if ((r.Usb3ProtocolTable == nullptr) != (r.ProtocolEntryCount == 0)) problem("protocol table and its count disagree");
  // The scratchpad checks below read through MemoryHost, so a record without memory must stop
  // here.
  if (r.MemoryHost == 0 || r.Pages == 0) {
    problem("no memory");
    return;
  }
  if ((r.MemoryHost & (kPage - 1)) != 0 || (r.MemoryDevice & (kPage - 1)) != 0) problem("memory not page aligned");
  const UINT64 end = r.MemoryHost + r.Pages * kPage;
  // The length is compared with what is left after the address, so a huge value cannot wrap
  // around. With 4 pages at 0x100000 the end is 0x104000: 0x1000 bytes at 0x103000 fit, 0x1001 do
  // not. With 0 bytes the end itself still counts as inside.
  auto inside = [&](UINT64 address, UINT64 bytes) { return address >= r.MemoryHost && address <= end && bytes <= end - address; };
  // The xHCI scratchpad count is split: bits 21-25 are its upper five bits, bits 27-31 its lower
  // five. 0x08200000 has 1 in each, giving 1 << 5 | 1 = 33.
  const UINT32 scratchpads = ((r.HcsParams2 >> 21) & 0x1F) << 5 | ((r.HcsParams2 >> 27) & 0x1F);
  const UINT64 slots = r.HcsParams1 & 0xFF;
  for (UINT64 region : {r.RingRegion, r.ScratchRegion, r.TransferRingRegion, r.DeviceContextRegion})
    if (!inside(region, 0)) problem(Format("region 0x%llx outside the memory", (unsigned long long)region));
  // Each slot has 32 contexts, one for the slot and 31 for endpoints. 64 slots of 64-byte contexts
  // need 64 * 32 * 64 = 0x20000 bytes.
  if (!inside(r.DeviceContextRegion, slots * 32 * r.ContextSize)) problem("device contexts overrun the memory");
  if (scratchpads == 0) return;
  if (!inside(r.ScratchpadArray, 8ull * scratchpads) || (r.ScratchpadArray & (kPage - 1)) != 0) {
    problem("scratchpad array outside the memory or not page aligned");
    return;
  }
  UINT64 first = 0;
  // Entry 0 of the xHCI device-context array points to the scratchpad array, and the array is
  // expected at the very start of the memory.
  std::memcpy(&first, reinterpret_cast<const void *>(r.MemoryHost), sizeof first);
  // The entry holds a device address, so the host address is translated by its offset: an array
  // 0x3000 into memory seen by the device at 0x80000000 must read 0x80003000.
  if (first != r.ScratchpadArray - r.MemoryHost + r.MemoryDevice) problem("the first device-context entry does not name the scratchpad array");
  // PageSize counts in units of 4 KiB: 1 means 4 KiB, 2 means 8 KiB.
  const UINT64 bytes = UINT64(r.PageSize) * kPage;
  for (UINT32 i = 0; i < scratchpads; ++i) {
    UINT64 entry = 0;
    std::memcpy(&entry, reinterpret_cast<const void *>(r.ScratchpadArray + 8ull * i), sizeof entry);
    // The translation back to a host address. An entry below MemoryDevice comes out outside the
    // range, wrapped or not, and is reported.
    const UINT64 host = entry - r.MemoryDevice + r.MemoryHost;
    if ((entry & (kPage - 1)) != 0 || !inside(host, bytes)) problem(Format("scratchpad %u at 0x%llx outside the memory", i, (unsigned long long)entry));
  }
}

void UsbStackStandIn::Receive() {
  HandOff h;
  QelUsbControllerTables *tables = global_->ControllerTables;
  // A request without its area still leaves a HandOff, so the SMI shows up in the record.
  if (tables == nullptr || tables->RequestArea == nullptr) {
    h.problems.push_back("no request area");
    handOffs_.push_back(std::move(h));
    return;
  }
  h.function = tables->RequestArea[0];
  h.subFunction = tables->RequestArea[3];
  if (h.function != kQelUsbRequestFunction || h.subFunction != kQelUsbRequestSubFunction)
    h.problems.push_back(Format("request 0x%02x/%u", h.function, h.subFunction));
  // An excessive count is only reported; the loops below stop at kQelUsbMaxControllers whatever
  // the count says.
  if (tables->XhciCount > kQelUsbMaxControllers || tables->EhciCount > kQelUsbMaxControllers) h.problems.push_back("more controllers than the stack takes");
  if (tables->XhciCount != 0 && tables->XhciArea == nullptr) h.problems.push_back("xHCI controllers without an area");
  // The area is an array of pointers to records, not of the records themselves.
  const auto *slots = static_cast<QelUsbXhciRecord *const *>(tables->XhciArea);
  for (UINT32 i = 0; slots != nullptr && i < tables->XhciCount && i < kQelUsbMaxControllers; ++i) {
    if (slots[i] == nullptr) {
      h.problems.push_back(Format("xHCI %u: empty pointer slot", i));
      continue;
    }
    QelUsbXhciRecord r;
    // A snapshot: what the caller changes after the SMI does not alter the record.
    std::memcpy(&r, slots[i], sizeof r);
    CheckXhci(h, r, i);
    std::vector<UINT32> entries;
    // Each table entry gives three dwords, one after another in a flat list. Without a table the
    // list is empty but still pushed, so protocols and xhci keep matching indices, even when an
    // empty slot was skipped.
    for (UINT32 e = 0; r.Usb3ProtocolTable != nullptr && e < r.ProtocolEntryCount && e < kQelUsbProtocolEntries; ++e)
      for (UINTN d = 0; d < 3; ++d) entries.push_back(ReadDword(r.Usb3ProtocolTable + e * kQelUsbProtocolEntrySize + 4 * d));
    h.protocols.push_back(std::move(entries));
    h.xhci.push_back(r);
  }
  const auto *ehciSlots = static_cast<QelUsbEhciRecord *const *>(tables->EhciArea);
  for (UINT32 i = 0; ehciSlots != nullptr && i < tables->EhciCount && i < kQelUsbMaxControllers; ++i) {
    // An empty EHCI slot is passed over silently, while an empty xHCI slot counts as a problem.
    if (ehciSlots[i] == nullptr) continue;
    QelUsbEhciRecord r;
    std::memcpy(&r, ehciSlots[i], sizeof r);
    if (r.Memory == 0 || (r.Memory & (kPage - 1)) != 0) h.problems.push_back(Format("EHCI %u: memory 0x%llx", i, (unsigned long long)r.Memory));
    h.ehci.push_back(r);
  }
  handOffs_.push_back(std::move(h));
}

std::vector<std::string> UsbStackStandIn::Describe() const {
  std::vector<std::string> lines;
  for (const HandOff &h : handOffs_) {
    lines.push_back(Format("usb: SMI 0x%02x request 0x%02x/%u: %zu xHCI, %zu EHCI", config_.swSmiValue, h.function, h.subFunction, h.xhci.size(), h.ehci.size()));
    for (size_t i = 0; i < h.xhci.size(); ++i) {
      const QelUsbXhciRecord &r = h.xhci[i];
      const UINT32 scratchpads = ((r.HcsParams2 >> 21) & 0x1F) << 5 | ((r.HcsParams2 >> 27) & 0x1F);
      // The version is printed as hexadecimal digits: 0x0110 becomes 1.10.
      lines.push_back(Format("usb: xHCI %04x:%04x version %x.%02x, %u slots, %u-byte contexts, %u scratchpads, page size %u, release 0x%02x",
                             r.VendorId, r.DeviceId, r.HciVersion >> 8, r.HciVersion & 0xFF, r.HcsParams1 & 0xFF, r.ContextSize, scratchpads,
                             r.PageSize, r.SerialBusRelease));
      // The third protocol dword has the first port in its low byte and the port count in the
      // next: 0x0401 is first port 1, 4 ports, printed as 1-4.
      lines.push_back(Format("usb:   operational registers at 0x%llx, legacy support at +0x%x, debug at +0x%x, USB 2 ports %u-%u, USB 3.0 ports %u-%u, %u USB 3.x protocols",
                             (unsigned long long)r.OperationalBase, r.LegacySupportOffset, r.DebugCapabilityOffset, r.Usb2Protocol[2] & 0xFF,
                             (r.Usb2Protocol[2] & 0xFF) + ((r.Usb2Protocol[2] >> 8) & 0xFF) - 1, r.Usb30Protocol[2] & 0xFF,
                             (r.Usb30Protocol[2] & 0xFF) + ((r.Usb30Protocol[2] >> 8) & 0xFF) - 1, r.ProtocolEntryCount));
      lines.push_back(Format("usb:   %llu pages at 0x%llx (device 0x%llx), attributes before 0x%llx", (unsigned long long)r.Pages,
                             (unsigned long long)r.MemoryHost, (unsigned long long)r.MemoryDevice, (unsigned long long)r.SavedAttributes));
    }
    for (const QelUsbEhciRecord &r : h.ehci)
      lines.push_back(Format("usb: EHCI %04x:%04x, memory at 0x%llx", r.VendorId, r.DeviceId, (unsigned long long)r.Memory));
    for (const std::string &p : h.problems) lines.push_back("usb: problem: " + p);
  }
  if (beforeBootOptionsCalls_ != 0) lines.push_back(Format("usb: member 5 called %d times", beforeBootOptionsCalls_));
  return lines;
}

}  // namespace host
