// Board tables from outside: the header and counts against the table's size, the walks over the
// entries (root-bridge children and their order, parents up to the root bridge, hot-plug
// candidates and their children, per-device setup variables of any content).
#include <cstring>

#include "pci/fuzz/fake_firmware.h"

namespace {
int gImage;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto &fw = pcifuzz::FakeFirmware::Get();
  fw.Reset(&gImage);
  pci::ResetState();
  pci::PciHostBridgeState &s = pci::State();
  s.image = &gImage;
  s.padding = pci::DefaultPadding();
  // The table owns its bytes: a copy of exactly what came.
  std::vector<UINT8> table(data, data + size);
  if (pci::UseBoardTable(table.data(), table.size()) != EFI_SUCCESS) return 0;
  // Setup variables of the input's choosing for the first entries.
  for (UINT32 i = 0; i < 4 && i < s.deviceCount; ++i) {
    char16_t name[32];
    const char16_t *prefix = u"PCI_DEV_";
    size_t n = 0;
    while (prefix[n]) name[n] = prefix[n], ++n;
    name[n++] = static_cast<char16_t>(u'0' + i);
    for (const char16_t c : u"_PCI") name[n++] = c;
    fw.variables[name] = {3, std::vector<UINT8>(i * 5, static_cast<UINT8>(i))};
  }
  for (UINT64 h = 0; h < s.deviceCount && h < 64; ++h) {
    const QEL_BOARD_PCI_ENTRY *e = nullptr;
    if (pci::BoardEntry(h, &e) != EFI_SUCCESS || (e->Flags57 & kQelBoardHostBridge) == 0) continue;
    UINT64 *children = nullptr;
    UINTN count = 0;
    if (pci::BoardRootBridgeChildren(h, &children, &count) != EFI_SUCCESS) continue;
    pci::SortRootBridgesByBus(children, &count);
    QEL_HOST_BRIDGE_PRIVATE host{};
    for (UINTN i = 0; i < count; ++i) {
      QEL_ROOT_BRIDGE_PRIVATE rb{};
      pci::BoardEntry(children[i], &rb.BoardEntry);
      rb.BoardIndex = children[i];
      UINT8 path[16] = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, static_cast<UINT8>(i), 0, 0, 0, 0x7F, 0xFF, 4, 0};
      rb.DevicePath = path;
      pci::CollectHotPlugControllers(&host, &rb);
    }
    if (auto *hp = static_cast<pci::HotPlugData *>(host.HotPlug)) {
      for (UINT64 k = 0; k < hp->Controllers.Count; ++k) {
        auto *r = static_cast<pci::HotPlugControllerRecord *>(hp->Controllers.Items[k]);
        std::free(r->HpcDevicePath);
        std::free(r->HpcBusDevicePath);
      }
      pci::ItemListFree(&hp->Controllers);
      std::free(hp);
    }
    std::free(children);
  }
  pci::ResetState();
  return 0;
}
