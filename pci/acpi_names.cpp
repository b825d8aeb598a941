// At ready to boot: each root bridge's windows widened over the free space beside them, then its
// Names written into the DSDT Device named after it, the ECAM base, and the checksum. Also the MCFG.
#include "lib/acpi_aml.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "pci/host_bridge.h"
#include "support/support.h"
#include "uefi/protocol/loaded_image.h"

namespace pci {

namespace {

constexpr UINT64 kCprbMask = 0x10063;
constexpr UINT64 kLvgaMask = 0x6001C;

// The DSDT bytes found through the FADT. Every SetName call patches them, and the checksum is
// computed over them at the end.
struct AcpiWork {
  std::span<UINT8> dsdt;
};

void SetName(AcpiWork &w, const CHAR8 *device, const CHAR8 *name, UINT64 value) { SetAmlDeviceName(w.dsdt, device, name, value); }

// Gives the root bridge the buses from its own first one up to just below the next bridge's. With
// starts 0 and 0x40 the range is 0 to 0x3F, length 0x40; without a usable next bridge it runs to
// 255. When the bridge has no bus descriptor the aperture stays as it was.
void SetBusAperture(QEL_ROOT_BRIDGE_PRIVATE *rb, QEL_ROOT_BRIDGE_PRIVATE *next) {
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR *own = nullptr, *n = nullptr;
  QEL_ROOT_BRIDGE_APERTURE &a = rb->Apertures[kApertureBus];
  if (EFI_ERROR(FindRootBridgeBusDescriptor(rb, &own))) return;
  a.Base = own->AddrRangeMin > 255 ? 255 : own->AddrRangeMin;
  a.Limit = 255;
  // Only a next root bridge above this one ends the range.
  if (next != nullptr && FindRootBridgeBusDescriptor(next, &n) == EFI_SUCCESS && (n->AddrRangeMin != 0 || n->AddrLen != 0) &&
      n->AddrRangeMin > a.Base && n->AddrRangeMin <= 256)
    a.Limit = n->AddrRangeMin - 1;
  a.Alignment = 1;
  a.Length = a.Limit - a.Base + 1;
}

}  // namespace

// Widens one window by asking DescribeWindowSpace about the address just outside its edge and
// taking in each range reported usable, until one is not or the bound is reached. Empty windows,
// fixed ones and the bus aperture are left alone. The result also becomes the lower bound for the
// next window of this kind, so the order of calls matters.
EFI_STATUS GrowRootBridgeAperture(QEL_ROOT_BRIDGE_PRIVATE *rb, QEL_ROOT_BRIDGE_PRIVATE *next, QEL_APERTURE_KIND kind) {
  PciHostBridgeState &s = State();
  QEL_ROOT_BRIDGE_APERTURE &a = rb->Apertures[kind];
  if (a.Length == 0 || a.AllocType == kAllocTypeFixed || kind == kApertureBus) return EFI_NOT_FOUND;
  DXE_SERVICES *ds = nullptr;
  if (EFI_ERROR(support::GetDxeServicesTable(&ds))) return EFI_NOT_AVAILABLE_YET;
  const bool io = kind == kApertureIo;
  // I/O stays within 0x1000 to 0xFFFF, 32-bit memory between 1 MiB and the last byte below 4 GiB,
  // and 64-bit memory starts at 4 GiB.
  const UINT64 lowBound = io ? 0x1000 : kind == kApertureMem32 ? 0x100000 : 0x100000000ull;
  const UINT64 highBound = io ? 0xFFFF : kind == kApertureMem32 ? 0xFFFFFFFFull : ~UINT64{0};
  UINT64 low = lowBound, high = highBound;
  // Allocation types numerically above the fixed one grow downwards, the others upwards.
  const bool topDown = a.AllocType > kAllocTypeFixed;
  if (next != nullptr) {
    const QEL_ROOT_BRIDGE_APERTURE &n = next->Apertures[kind];
    if (topDown) high = a.Limit;
    else {
      low = a.Base;
      // The next window bounds this one only when it exists and lies above it.
      if (n.Length != 0 && n.Base > a.Base && n.Base - 1 <= highBound) high = n.Base - 1;
    }
  }
  // Keeps a downward-growing window out of the one widened before it: if that ended at 0x8FFFFFFF,
  // low becomes at least 0x90000000. The comparison with highBound keeps the + 1 from wrapping.
  if (s.widened[kind] && s.widenedLimit[kind] < highBound) low = s.widenedLimit[kind] + 1 > low ? s.widenedLimit[kind] + 1 : low;
  auto describe = [&](UINT64 at, UINT64 *base, UINT64 *end, bool *ok) { return DescribeWindowSpace(ds, rb, io, at, base, end, ok); };
  UINT64 base = a.Base, limit = a.Limit;
  if (topDown) {
    // With base 0xA0000000, low 0x90000000 and a free range starting at 0x98000000, the first pass
    // moves base to 0x98000000 and the next asks about 0x97FFFFFF. A range reaching below low is
    // clipped to it.
    while (base > low && base != 0) {
      UINT64 db = 0, de = 0;
      bool ok = false;
      if (!describe(base - 1, &db, &de, &ok) || !ok) break;
      base = db < low ? low : db;
    }
  } else {
    // The same upwards. Since limit is below high, limit + 1 cannot wrap.
    while (limit < high) {
      UINT64 db = 0, de = 0;
      bool ok = false;
      if (!describe(limit + 1, &db, &de, &ok) || !ok) break;
      limit = de > high ? high : de;
    }
  }
  // Growth never moves a window inwards.
  if (base > a.Base) base = a.Base;
  if (limit < a.Limit) limit = a.Limit;
  a.Base = base;
  a.Limit = limit;
  a.Length = limit - base + 1;
  // Recorded even if the window did not grow, because the next one must stay clear of it either
  // way.
  s.widened[kind] = true;
  s.widenedBase[kind] = base;
  s.widenedLimit[kind] = limit;
  return EFI_SUCCESS;
}

// Works in passes whose order matters: the windows are widened first, then their final values are
// written as names, then the UIDs are set and hidden bridges withdrawn, and the checksum comes
// last. A null event allows a direct call.
void EFIAPI UpdateRootBridgeAcpiObjects(EFI_EVENT event, void *) {
  PciHostBridgeState &s = State();
  if (event != nullptr) {
    // Closing the event makes this run once per registration, and clearing the stored copy keeps
    // the state from holding a dead handle.
    gBS->CloseEvent(event);
    if (event == s.readyToBoot) s.readyToBoot = nullptr;
  }
  EFI_ACPI_SDT_PROTOCOL *sdt = nullptr;
  if (gBS->LocateProtocol(&kEfiAcpiSdtProtocolGuid, nullptr, reinterpret_cast<void **>(&sdt)) != EFI_SUCCESS || sdt == nullptr) return;
  AcpiWork w;
  // Up to here no window has changed, so a missing DSDT leaves the apertures as they were.
  if (FindDsdtThroughFadt(sdt, &w.dsdt) != EFI_SUCCESS) return;
  // Windows first, over every visible root bridge in order.
  for (UINTN h = 0; h < s.hostBridgeCount; ++h) {
    QEL_HOST_BRIDGE_PRIVATE *host = &s.hostBridges[h];
    for (UINT64 i = 0; i < host->RootBridges.Count; ++i) {
      QEL_ROOT_BRIDGE_PRIVATE *rb = RootBridgeAt(host, i);
      if (rb->Hidden) continue;
      QEL_ROOT_BRIDGE_PRIVATE *next = NextVisibleRootBridge(rb);
      // When this host bridge has no later visible root bridge, the first visible one of a
      // following host bridge is the neighbour.
      for (UINTN g = h + 1; next == nullptr && g < s.hostBridgeCount; ++g)
        for (UINT64 j = 0; next == nullptr && j < s.hostBridges[g].RootBridges.Count; ++j)
          if (!RootBridgeAt(&s.hostBridges[g], j)->Hidden) next = RootBridgeAt(&s.hostBridges[g], j);
      SetBusAperture(rb, next);
      // Each kind keeps its own record of the last widened window, so these three calls do not
      // affect one another; the order of the bridges does.
      GrowRootBridgeAperture(rb, next, kApertureIo);
      GrowRootBridgeAperture(rb, next, kApertureMem32);
      GrowRootBridgeAperture(rb, next, kApertureMem64);
    }
  }
  bool anyVga = false;
  QEL_ROOT_BRIDGE_PRIVATE *first = nullptr;
  for (UINTN h = 0; h < s.hostBridgeCount; ++h) {
    QEL_HOST_BRIDGE_PRIVATE *host = &s.hostBridges[h];
    for (UINT64 i = 0; i < host->RootBridges.Count; ++i) {
      QEL_ROOT_BRIDGE_PRIVATE *rb = RootBridgeAt(host, i);
      if (first == nullptr) first = rb;
      const CHAR8 *dev = rb->AslName;
      // One bit of the mask is enough.
      const bool vga = (rb->Attributes & kLvgaMask) != 0;
      anyVga = anyVga || vga;
      SetName(w, dev, "CPRB", (rb->Supports & kCprbMask) != 0 ? 1 : 0);
      SetName(w, dev, "LVGA", vga ? 1 : 0);
      // Written only for hidden bridges; a visible one keeps the value the DSDT already has.
      if (rb->Hidden) SetName(w, dev, "STAV", 0);
      const QEL_ROOT_BRIDGE_APERTURE *a = rb->Apertures;
      // AML names are always four characters, so shorter ones are padded with underscores. The
      // values are those left by the widening pass.
      SetName(w, dev, "BRB_", a[kApertureBus].Base);
      SetName(w, dev, "BRL_", a[kApertureBus].Length);
      SetName(w, dev, "IOB_", a[kApertureIo].Base);
      SetName(w, dev, "IOL_", a[kApertureIo].Length);
      SetName(w, dev, "MBB_", a[kApertureMem32].Base);
      SetName(w, dev, "MBL_", a[kApertureMem32].Length);
      SetName(w, dev, "MAB_", a[kApertureMem64].Base);
      SetName(w, dev, "MAM_", a[kApertureMem64].Limit);
      SetName(w, dev, "MAL_", a[kApertureMem64].Length);
    }
  }
  // When no root bridge claims VGA, the first one is marked in its place.
  if (!anyVga && first != nullptr) SetName(w, first->AslName, "LVGA", 1);
  SetName(w, "", "PEBS", kDefaultEcamBase);
  for (UINTN h = 0; h < s.hostBridgeCount; ++h) {
    QEL_HOST_BRIDGE_PRIVATE *host = &s.hostBridges[h];
    for (UINT64 i = 0; i < host->RootBridges.Count; ++i) {
      QEL_ROOT_BRIDGE_PRIVATE *rb = RootBridgeAt(host, i);
      // Counted by position: a root bridge hidden at start has no path to read it from.
      const UINT32 uid = RootBridgeUid(rb);
      SetName(w, rb->AslName, "_UID", uid);
      if (!rb->Hidden) continue;
      // The UID in the device path has to match _UID, since the two together tie the path to its
      // ACPI device. The cast relies on the path starting with an ACPI HID node.
      if (rb->DevicePath != nullptr) static_cast<ACPI_HID_DEVICE_PATH *>(rb->DevicePath)->UID = uid;
      if (rb->Handle != nullptr) {
        gBS->UninstallMultipleProtocolInterfaces(rb->Handle, &kEfiPciRootBridgeIoProtocolGuid, &rb->Io, &kEfiDevicePathProtocolGuid, rb->DevicePath,
                                                 nullptr);
        // With the handle cleared, a later run does not uninstall the protocols again.
        rb->Handle = nullptr;
      }
    }
  }
  // Must stay last: every name written above changes bytes that the checksum covers.
  FixAcpiChecksum(w.dsdt);
}

// ---- MCFG -----------------------------------------------------------------------------------

namespace {
// Runs when the ACPI table protocol appears. The event is closed only after a successful install,
// so after a failure a later notification can try again.
void EFIAPI McfgNotify(EFI_EVENT event, void *) {
  if (InstallMcfgTable() == EFI_SUCCESS) {
    gBS->CloseEvent(event);
    State().mcfgEvent = nullptr;
  }
}
}  // namespace

EFI_STATUS InstallMcfgTable() {
  PciHostBridgeState &s = State();
  // The direct call and the notification can both get here; the flag keeps the table from being
  // installed twice.
  if (s.mcfgInstalled) return EFI_SUCCESS;
  EFI_ACPI_TABLE_PROTOCOL *acpi = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&kEfiAcpiTableProtocolGuid, nullptr, reinterpret_cast<void **>(&acpi));
  if (EFI_ERROR(status) || acpi == nullptr) return EFI_NOT_FOUND;
  // 60 bytes are the 36-byte ACPI header, 8 reserved bytes and one 16-byte allocation entry.
  // Starting from zero leaves the reserved bytes and the segment group at 0.
  UINT8 t[60] = {};
  const UINT32 signature = kAcpiMcfgSignature, length = sizeof(t), oemRevision = 0x01072009, creatorRevision = 0x00010013;
  CopyMem(t, &signature, 4);
  CopyMem(t + 4, &length, 4);
  t[8] = 1;
  CopyMem(t + 10, "HAVROX", 6);
  CopyMem(t + 16, "HVXQ--MB", 8);
  CopyMem(t + 24, &oemRevision, 4);
  CopyMem(t + 28, "MSFT", 4);
  CopyMem(t + 32, &creatorRevision, 4);
  // The allocation entry starts at 36 + 8 = 44 with the ECAM base. Buses 0 to 255 follow at
  // offsets 54 and 55, which at 1 MiB per bus makes a 256 MiB region.
  WriteUnaligned64(t + 44, kDefaultEcamBase);
  t[54] = 0;
  t[55] = 255;
  UINTN key = 0;
  status = acpi->InstallAcpiTable(acpi, t, sizeof(t), &key);
  if (!EFI_ERROR(status)) s.mcfgInstalled = true;
  return status;
}

// Installs the table at once if the ACPI table protocol is already there; otherwise leaves the
// work to McfgNotify.
EFI_STATUS RegisterMcfgInstall() {
  PciHostBridgeState &s = State();
  void *acpi = nullptr;
  if (gBS->LocateProtocol(&kEfiAcpiTableProtocolGuid, nullptr, &acpi) == EFI_SUCCESS) return InstallMcfgTable();
  EFI_STATUS status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, McfgNotify, nullptr, &s.mcfgEvent);
  if (EFI_ERROR(status)) return status;
  status = gBS->RegisterProtocolNotify(&kEfiAcpiTableProtocolGuid, s.mcfgEvent, &s.mcfgRegistration);
  // An event without a registration would never be signalled, so it is closed here.
  if (EFI_ERROR(status)) {
    gBS->CloseEvent(s.mcfgEvent);
    s.mcfgEvent = nullptr;
  }
  return status;
}

}  // namespace pci
