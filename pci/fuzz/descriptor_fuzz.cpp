// Descriptor lists from a hostile bus driver through the allocation protocol of a host bridge with
// two root bridges, on a model GCD: SubmitResources, SetBusNumbers, NotifyPhase and the copies,
// in any order. Whatever comes, the stored descriptors stay well formed, a placed one lies in
// space the GCD gave its root bridge, and every aperture's limit follows its base and length.
#include <cstring>

#include "pci/fuzz/fake_firmware.h"

namespace {

constexpr UINTN kListBytes = pci::kMaxDescriptors * sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) + 2;
int gHandles[3];
QEL_BOARD_PCI_ENTRY gEntries[2];

void Check(const QEL_ROOT_BRIDGE_PRIVATE &rb) {
  for (UINT64 i = 0; i < rb.Descriptors.Count; ++i) {
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR d;
    std::memcpy(&d, rb.Descriptors.Items[i], sizeof(d));
    if (d.Desc != ACPI_ADDRESS_SPACE_DESCRIPTOR || d.Len != 0x2B || d.ResType > 2) __builtin_trap();
    if (d.ResType == ACPI_ADDRESS_SPACE_TYPE_BUS && (d.AddrRangeMin > 256 || d.AddrLen > 256)) __builtin_trap();
    if (d.ResType != ACPI_ADDRESS_SPACE_TYPE_BUS && d.AddrRangeMin != 0 && d.AddrLen != 0) {
      if (d.ResType == ACPI_ADDRESS_SPACE_TYPE_MEM) {
        EFI_GCD_MEMORY_SPACE_DESCRIPTOR g{};
        if (pcifuzz::FakeFirmware::Get().gcd->GetMemorySpaceDescriptor(d.AddrRangeMin, &g) != EFI_SUCCESS || g.DeviceHandle != rb.Handle) __builtin_trap();
      } else {
        EFI_GCD_IO_SPACE_DESCRIPTOR g{};
        if (pcifuzz::FakeFirmware::Get().gcd->GetIoSpaceDescriptor(d.AddrRangeMin, &g) != EFI_SUCCESS || g.DeviceHandle != rb.Handle) __builtin_trap();
      }
    }
  }
  for (const auto &a : rb.Apertures)
    if (a.Length != 0 && a.Limit != a.Base + a.Length - 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto &fw = pcifuzz::FakeFirmware::Get();
  EFI_HANDLE image = &gHandles[2];
  fw.Reset(image);
  pci::ResetState();
  pci::PciHostBridgeState &s = pci::State();
  s.image = image;
  s.systemTable = &fw.st;
  QEL_HOST_BRIDGE_PRIVATE host{};
  host.Signature = kQelHostBridgeSignature;
  host.LastPhase = ~0u;
  host.AllocAttributes = 3;
  pci::InitResourceAllocation(&host);
  s.hostBridges = &host;
  s.hostBridgeCount = 1;
  QEL_ROOT_BRIDGE_PRIVATE roots[2]{};
  for (int i = 0; i < 2; ++i) {
    QEL_ROOT_BRIDGE_PRIVATE &rb = roots[i];
    rb.Signature = kQelRootBridgeSignature;
    rb.Handle = &gHandles[i];
    rb.HostBridge = &host;
    gEntries[i].Bus = static_cast<UINT8>(i * 0x80);
    rb.BoardEntry = &gEntries[i];
    pci::InitRootBridgeIo(&rb);
    auto *bus = static_cast<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR *>(std::calloc(1, sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR)));
    *bus = {ACPI_ADDRESS_SPACE_DESCRIPTOR, 0x2B, ACPI_ADDRESS_SPACE_TYPE_BUS, 0, 0, 1, UINT64(i * 0x80), UINT64(i * 0x80 + 0x7F), 0, 0x80};
    pci::ItemListAdd(&rb.Descriptors, bus);
    pci::ItemListAdd(&host.RootBridges, &rb);
  }
  auto *a = &host.ResAlloc;
  std::vector<UINT8> list(kListBytes);
  while (size >= 3) {
    const UINT8 op = data[0] % 6, which = data[1] & 1;
    UINTN length = data[2];
    data += 3;
    size -= 3;
    length = length * 2 < size ? length * 2 : size;  // up to 510 bytes of list
    // The caller's buffer holds its list; what it does not fill reads as end tags.
    std::memset(list.data(), ACPI_END_TAG_DESCRIPTOR, list.size());
    std::memcpy(list.data(), data, length);
    data += length;
    size -= length;
    EFI_HANDLE handle = roots[which].Handle;
    void *out = nullptr;
    switch (op) {
      case 0: a->SubmitResources(a, handle, list.data()); break;
      case 1: a->SetBusNumbers(a, handle, list.data()); break;
      case 2: a->NotifyPhase(a, EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE(length % 10)); break;
      case 3:
        if (a->GetProposedResources(a, handle, &out) == EFI_SUCCESS) std::free(out);
        break;
      case 4:
        if (a->StartBusEnumeration(a, handle, &out) == EFI_SUCCESS) std::free(out);
        break;
      case 5: pci::AllocateResourcesGcd(&roots[which]); break;
    }
    Check(roots[0]);
    Check(roots[1]);
  }
  for (auto &rb : roots) pci::ItemListFree(&rb.Descriptors);
  std::free(host.RootBridges.Items);
  pci::ResetState();
  return 0;
}
