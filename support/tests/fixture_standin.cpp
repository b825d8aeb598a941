// Stand-in pool services for the fixture until the host platform lands.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/lib/uefi_lib.h"
#include "support/support.h"
#include "support/tests/fixture.h"

namespace support::testing {
namespace {

struct Pools {
  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  std::map<std::u16string, std::pair<UINT32, std::vector<UINT8>>> variables;
  std::map<const void *, UINTN> live;
  UINTN failures = 0;
};

Pools &P() {
  static Pools pools;
  return pools;
}

EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
  if (P().failures > 0) {
    --P().failures;
    return EFI_OUT_OF_RESOURCES;
  }
  *buffer = std::malloc(size ? size : 1);
  P().live[*buffer] = size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Free(void *buffer) {
  if (P().live.erase(buffer) == 0) return EFI_INVALID_PARAMETER;
  std::free(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *, UINT32 *attributes, UINTN *size, void *data) {
  auto found = P().variables.find(name);
  if (found == P().variables.end()) return EFI_NOT_FOUND;
  const auto &bytes = found->second.second;
  if (*size < bytes.size()) {
    *size = bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(data, bytes.data(), bytes.size());
  *size = bytes.size();
  if (attributes) *attributes = found->second.first;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariable(const CHAR16 *name, const EFI_GUID *, UINT32 attributes, UINTN size, const void *data) {
  if (size == 0 || attributes == 0) {
    P().variables.erase(name);
    return EFI_SUCCESS;
  }
  const auto *p = static_cast<const UINT8 *>(data);
  P().variables[name] = {attributes, std::vector<UINT8>(p, p + size)};
  return EFI_SUCCESS;
}

}  // namespace

void SupportTest::SetUp() {
  P().live.clear();
  P().failures = 0;
  P().bs.AllocatePool = Allocate;
  P().bs.FreePool = Free;
  P().rt.GetVariable = GetVariable;
  P().rt.SetVariable = SetVariable;
  P().variables.clear();
  P().st.BootServices = &P().bs;
  P().st.RuntimeServices = &P().rt;
  gST = &P().st;
  gBS = &P().bs;
  gRT = &P().rt;
  ResetState();
}

void SupportTest::TearDown() {
  RestoreHooks();
  ResetState();
}

UINTN SupportTest::OutstandingPools() const { return P().live.size(); }
void SupportTest::FailNextAllocations(UINTN count) { P().failures = count; }
bool SupportTest::IsPool(const void *pointer, UINTN size) const {
  auto found = P().live.find(pointer);
  return found != P().live.end() && found->second >= size;
}
EFI_STATUS SupportTest::FreePoolStatus(void *pointer) { return gBS->FreePool(pointer); }

}  // namespace support::testing
