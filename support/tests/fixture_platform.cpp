// The fixture on the host platform: a fresh board per test, the in-memory variable service in the
// run-time table, and a test image the library runs as, with every pool charged to it.
#include <memory>

#include "lib/uefi_lib.h"
#include "host/platform.h"
#include "host/vars/variable_service.h"
#include "host/vars/variable_store.h"
#include "support/support.h"
#include "support/tests/fixture.h"

namespace support::testing {
namespace {

struct Board {
  std::unique_ptr<host::HostPlatform> platform;
  host::VariableStore store;
  std::unique_ptr<host::VariableService> variables;
  EFI_HANDLE image = nullptr;
};

std::unique_ptr<Board> &Current() {
  static std::unique_ptr<Board> board;
  return board;
}

host::PhysicalMemory &Memory() { return Current()->platform->Memory(); }

}  // namespace

void SupportTest::SetUp() {
  auto board = std::make_unique<Board>();
  board->platform = std::make_unique<host::HostPlatform>();
  board->variables = std::make_unique<host::VariableService>(board->store);
  ASSERT_EQ(board->variables->Install(board->platform->SystemTable()), EFI_SUCCESS);
  board->image = board->platform->CreateTestImage("SupportTest");
  board->platform->Memory().SetOwner(board->image);
  ASSERT_EQ(PlatformLibInit(board->image, board->platform->SystemTable()), EFI_SUCCESS);
  Current() = std::move(board);
  ResetState();
}

void SupportTest::TearDown() {
  RestoreHooks();
  ResetState();
  Current()->variables.reset();
  Current().reset();
}

UINTN SupportTest::OutstandingPools() const { return Memory().OutstandingFor(Current()->image).pools; }

void SupportTest::FailNextAllocations(UINTN count) { Memory().InjectAllocationFailure(0, count); }

bool SupportTest::IsPool(const void *pointer, UINTN size) const {
  EFI_MEMORY_TYPE type = EfiMaxMemoryType;
  return Memory().TypeOf(reinterpret_cast<UINT64>(pointer), size, &type) && type == EfiBootServicesData;
}

EFI_STATUS SupportTest::FreePoolStatus(void *pointer) { return gBS->FreePool(pointer); }

}  // namespace support::testing
