// The boot manager's reading of an xHCI controller from registers the device makes up: a BAR of
// the input's size holding the input's bytes behind a PCI I/O that refuses any access past it.
// The capability registers, the walk of the extended capabilities (with its writes) and the
// memory sizing must stay in the BAR, end, and never overrun the record or the protocol table.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/usb_controllers.h"

namespace {

std::vector<UINT8> gBar;
UINT64 gAccesses = 0;

EFI_STATUS EFIAPI MemRead(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count, void *buffer) {
  const UINTN bytes = UINTN(1) << (width & 3);
  ++gAccesses;
  if (bar != 0 || count != 1 || offset > gBar.size() || bytes > gBar.size() - offset) return EFI_UNSUPPORTED;
  std::memcpy(buffer, gBar.data() + offset, bytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemWrite(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count, void *buffer) {
  const UINTN bytes = UINTN(1) << (width & 3);
  ++gAccesses;
  if (bar != 0 || count != 1 || offset > gBar.size() || bytes > gBar.size() - offset) return EFI_UNSUPPORTED;
  std::memcpy(gBar.data() + offset, buffer, bytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN, void *buffer) {
  const UINT32 bytes = 1u << (width & 3);
  UINT8 config[0x100] = {};
  const UINT32 ids = 0x15E01022, bar = 0xC0200004;
  std::memcpy(config, &ids, 4);
  std::memcpy(config + 0x10, &bar, 4);
  config[0x60] = 0x30;
  if (offset + bytes > sizeof config) return EFI_UNSUPPORTED;
  std::memcpy(buffer, config + offset, bytes);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  gBar.assign(data, data + size);
  gAccesses = 0;
  EFI_PCI_IO_PROTOCOL pciIo{};
  pciIo.Mem = {MemRead, MemWrite};
  pciIo.Pci = {ConfigRead, ConfigRead};
  QelUsbXhciRecord record{};
  if (boot::ReadXhciRegisters(&pciIo, record) != EFI_SUCCESS) return 0;
  UINT8 table[kQelUsbXhciProtocolTableSize];
  boot::WalkXhciCapabilities(&pciIo, record, table);
  if (record.ProtocolEntryCount > kQelUsbProtocolEntries) std::abort();
  // Each step of the walk reads at most three dwords and writes two.
  if (gAccesses > 16 + 5 * boot::kMaxXhciCapabilities) std::abort();
  boot::XhciMemorySize memory;
  if (boot::SizeXhciMemory(record, memory) && memory.pages == 0) std::abort();
  return 0;
}
