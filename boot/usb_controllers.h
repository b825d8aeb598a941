// USB host-controller preparation (steps 6, 11 and 66): the platform's xHCI and EHCI controllers
// collected, their capability registers read, the xHCI controllers taken out of the BIOS/OS
// ownership hand-off, their memory sized, allocated and laid out, everything handed to the USB
// stack's shared data and its software SMI; later every USB host controller connected, and the
// stack told that the boot options are about to be built.
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/qel_usb.h"

namespace boot {

// The controllers step 6 found, at most kQelUsbMaxControllers of each kind.
struct UsbControllerLists {
  EFI_HANDLE xhci[kQelUsbMaxControllers] = {};
  UINTN xhciCount = 0;
  EFI_HANDLE ehci[kQelUsbMaxControllers] = {};
  UINTN ehciCount = 0;
};

inline constexpr UINT32 kXhciClass = 0x0C0330;
inline constexpr UINT32 kEhciClass = 0x0C0320;
// The walk of the extended capabilities takes at most this many steps.
inline constexpr UINTN kMaxXhciCapabilities = 256;

// A controller whose path goes through a PCI-to-PCI bridge other than the chip's own root ports
// at 00:08.1 and 00:08.3 (an add-in card): not for the USB stack unless its flags say so. A bridge
// that cannot be identified counts as foreign.
bool BehindForeignBridge(EFI_HANDLE controller);

// The capability registers of the controller behind BAR 0 into the record (vendor and device ids,
// CAPLENGTH to HCCPARAMS2, the operational base, PAGESIZE, context size, serial-bus release).
// EFI_DEVICE_ERROR when a register cannot be read or makes no sense.
EFI_STATUS ReadXhciRegisters(EFI_PCI_IO_PROTOCOL *pciIo, QelUsbXhciRecord &record);
// The walk of the extended capabilities from HCCPARAMS1's pointer: legacy support found and its
// ownership and SMI bits cleared, the USB 2 and 3.0 protocols into the record, the USB 3.x ones
// into `table` (kQelUsbProtocolEntries at most, their count in the record), the debug capability.
// The walk stays in the BAR (a capability past it ends the walk) and takes bounded steps.
void WalkXhciCapabilities(EFI_PCI_IO_PROTOCOL *pciIo, QelUsbXhciRecord &record, UINT8 (&table)[kQelUsbXhciProtocolTableSize]);

struct XhciMemorySize {
  UINT64 bytes = 0;  // the controller's structures (S)
  UINT32 scratchpads = 0;
  UINT64 pages = 0;  // structures, scratchpad array and buffers
};
// From MaxSlots, the context size, the scratchpad count and PAGESIZE; false for a PAGESIZE that
// is not one power of two.
bool SizeXhciMemory(const QelUsbXhciRecord &record, XhciMemorySize &size);
// The layout inside the memory the record names: the scratchpad array and buffers, the first
// device-context entry naming the array, the regions.
void LayOutXhciMemory(QelUsbXhciRecord &record, const XhciMemorySize &size);

}  // namespace boot
