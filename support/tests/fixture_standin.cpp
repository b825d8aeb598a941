// Stand-in pool services for the fixture until the host platform lands.
#include <cstdlib>
#include <map>

#include "host/lib/uefi_lib.h"
#include "support/support.h"
#include "support/tests/fixture.h"

namespace support::testing {
namespace {

struct Pools {
  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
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

}  // namespace

void SupportTest::SetUp() {
  P().live.clear();
  P().failures = 0;
  P().bs.AllocatePool = Allocate;
  P().bs.FreePool = Free;
  P().st.BootServices = &P().bs;
  gST = &P().st;
  gBS = &P().bs;
  ResetState();
}

void SupportTest::TearDown() { ResetState(); }

UINTN SupportTest::OutstandingPools() const { return P().live.size(); }
void SupportTest::FailNextAllocations(UINTN count) { P().failures = count; }
bool SupportTest::IsPool(const void *pointer, UINTN size) const {
  auto found = P().live.find(pointer);
  return found != P().live.end() && found->second >= size;
}
EFI_STATUS SupportTest::FreePoolStatus(void *pointer) { return gBS->FreePool(pointer); }

}  // namespace support::testing
