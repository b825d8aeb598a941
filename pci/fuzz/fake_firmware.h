// The little of a firmware the host bridge's parsers need under a fuzzer: pool memory, a variable
// store of a few variables, no other protocols, and DXE services over a model GCD made fresh for
// each input.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/core/gcd.h"
#include "lib/uefi_lib.h"
#include "pci/host_bridge.h"
#include "support/support.h"

namespace pcifuzz {

// Holds the tables the code under test reaches through gBS, gRT and gST. Services not assigned in
// the constructor stay null, so a newly used service must be added here before a fuzzer can reach
// it.
struct FakeFirmware {
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  EFI_SYSTEM_TABLE st{};
  DXE_SERVICES ds{};
  std::unique_ptr<host::Gcd> gcd;
  // Keyed by name alone; the vendor GUID is ignored, so equal names under different GUIDs share
  // one entry. Each value holds attributes, then data.
  std::map<std::u16string, std::pair<UINT32, std::vector<UINT8>>> variables;

  // One shared instance, since the services are plain function pointers that can capture nothing
  // and must find their state through Get.
  static FakeFirmware &Get() {
    static FakeFirmware f;
    return f;
  }

  FakeFirmware() {
    // A request for 0 bytes still takes one, as malloc(0) may return null and would then look like
    // a failed allocation.
    bs.AllocatePool = [](EFI_MEMORY_TYPE, UINTN size, void **buffer) -> EFI_STATUS {
      *buffer = std::malloc(size == 0 ? 1 : size);
      return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
    };
    // Pool memory is plain malloc memory, which is why the fuzzers may release results with
    // std::free.
    bs.FreePool = [](void *buffer) -> EFI_STATUS {
      std::free(buffer);
      return EFI_SUCCESS;
    };
    // Finding no protocol makes AllocateResourcesFabric return EFI_UNSUPPORTED at its first
    // lookup. The output pointer is left as it was.
    bs.LocateProtocol = [](const EFI_GUID *, void *, void **) -> EFI_STATUS { return EFI_NOT_FOUND; };
    rt.GetVariable = [](const CHAR16 *name, const EFI_GUID *, UINT32 *attributes, UINTN *size, void *data) -> EFI_STATUS {
      auto &vars = Get().variables;
      auto it = vars.find(reinterpret_cast<const char16_t *>(name));
      if (it == vars.end()) return EFI_NOT_FOUND;
      if (attributes) *attributes = it->second.first;
      // A buffer that is too small gets the needed size back and no data, so callers can ask
      // twice; attributes are filled in even then.
      if (*size < it->second.second.size()) {
        *size = it->second.second.size();
        return EFI_BUFFER_TOO_SMALL;
      }
      *size = it->second.second.size();
      // An empty variable may have a null data pointer, so the copy is skipped.
      if (*size) std::memcpy(data, it->second.second.data(), *size);
      return EFI_SUCCESS;
    };
    // A size of 0 stores an empty variable instead of deleting it.
    rt.SetVariable = [](const CHAR16 *name, const EFI_GUID *, UINT32 attributes, UINTN size, const void *data) -> EFI_STATUS {
      const auto *bytes = static_cast<const UINT8 *>(data);
      Get().variables[reinterpret_cast<const char16_t *>(name)] = {attributes, std::vector<UINT8>(bytes, bytes + size)};
      return EFI_SUCCESS;
    };
    st.BootServices = &bs;
    st.RuntimeServices = &rt;
    // The GCD services look up the current model on each call, so they follow the one Reset
    // installs. Before the first Reset there is none, and a call would go through a null pointer.
    ds.AddMemorySpace = [](EFI_GCD_MEMORY_TYPE t, EFI_PHYSICAL_ADDRESS b, UINT64 l, UINT64 c) { return Get().gcd->AddMemorySpace(t, b, l, c); };
    ds.AllocateMemorySpace = [](EFI_GCD_ALLOCATE_TYPE a, EFI_GCD_MEMORY_TYPE t, UINTN al, UINT64 l, EFI_PHYSICAL_ADDRESS *b, EFI_HANDLE i, EFI_HANDLE d) {
      return Get().gcd->AllocateMemorySpace(a, t, al, l, b, i, d);
    };
    ds.FreeMemorySpace = [](EFI_PHYSICAL_ADDRESS b, UINT64 l) { return Get().gcd->FreeMemorySpace(b, l); };
    ds.GetMemorySpaceDescriptor = [](EFI_PHYSICAL_ADDRESS b, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *d) { return Get().gcd->GetMemorySpaceDescriptor(b, d); };
    ds.SetMemorySpaceAttributes = [](EFI_PHYSICAL_ADDRESS b, UINT64 l, UINT64 a) { return Get().gcd->SetMemorySpaceAttributes(b, l, a); };
    ds.GetMemorySpaceMap = [](UINTN *n, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **m) { return Get().gcd->GetMemorySpaceMap(n, m); };
    ds.AddIoSpace = [](EFI_GCD_IO_TYPE t, EFI_PHYSICAL_ADDRESS b, UINT64 l) { return Get().gcd->AddIoSpace(t, b, l); };
    ds.AllocateIoSpace = [](EFI_GCD_ALLOCATE_TYPE a, EFI_GCD_IO_TYPE t, UINTN al, UINT64 l, EFI_PHYSICAL_ADDRESS *b, EFI_HANDLE i, EFI_HANDLE d) {
      return Get().gcd->AllocateIoSpace(a, t, al, l, b, i, d);
    };
    ds.GetIoSpaceDescriptor = [](EFI_PHYSICAL_ADDRESS b, EFI_GCD_IO_SPACE_DESCRIPTOR *d) { return Get().gcd->GetIoSpaceDescriptor(b, d); };
    ds.GetIoSpaceMap = [](UINTN *n, EFI_GCD_IO_SPACE_DESCRIPTOR **m) { return Get().gcd->GetIoSpaceMap(n, m); };
  }

  // A fresh GCD like the board's: MMIO below 4 GB from 0x80000000 with ECAM and the chip's MMIO
  // taken by the image, MMIO above 4 GB, and the I/O ports with the legacy ones taken.
  void Reset(EFI_HANDLE image) {
    // Replacing the model drops all allocations of the previous input. It allocates with malloc to
    // match FreePool above.
    gcd = std::make_unique<host::Gcd>(48, 16, [](UINTN size) { return std::malloc(size); });
    gcd->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x80000000, 0x80000000, pci::kMmioCapabilities);
    gcd->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x100000000ull, 0xFF00000000ull, pci::kMmioCapabilities);
    EFI_PHYSICAL_ADDRESS at = 0xE0000000;
    // The address is passed by pointer, so it is set anew before each fixed allocation. This one
    // takes 0xE0000000 to 0xEFFFFFFF, the next 0xFEC00000 up to 4 GB.
    gcd->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x10000000, &at, image, nullptr);
    at = 0xFEC00000;
    gcd->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x01400000, &at, image, nullptr);
    gcd->AddIoSpace(EfiGcdIoTypeIo, 0, 0x10000);
    at = 0;
    // Ports 0 to 0xFFF are taken, leaving 0x1000 to 0xFFFF for root bridges.
    gcd->AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, 0x1000, &at, image, nullptr);
    variables.clear();
    // The globals are set here, so Reset has to run before any code under test.
    gST = &st;
    gBS = &bs;
    gRT = &rt;
    support::State().dxeServices = &ds;
  }
};

}  // namespace pcifuzz
