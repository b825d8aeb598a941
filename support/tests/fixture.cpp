// What the fixture does the same way on any platform.
#include <string>

#include "lib/uefi_lib.h"
#include "support/tests/fixture.h"
#include "uefi/variable.h"

namespace support::testing {
namespace {

// The state of one pending rewrite. A non-null original means that the hook sits in the run-time
// table.
struct GrowHook {
  EFI_STATUS(EFIAPI *original)(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, void *) = nullptr;
  std::u16string name;
  EFI_GUID guid{};
  std::vector<UINT8> data;
};

GrowHook &Hook() {
  static GrowHook hook;
  return hook;
}

EFI_STATUS EFIAPI GetVariableThenGrow(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, void *data) {
  GrowHook &hook = Hook();
  const EFI_STATUS status = hook.original(name, guid, attributes, size, data);
  // The caller has its old result by now. The hook takes itself out before writing, so it fires
  // once; reads of other variables pass through and leave it armed.
  if (hook.name == name && hook.guid == *guid) {
    gRT->GetVariable = hook.original;
    hook.original = nullptr;
    gRT->SetVariable(hook.name.c_str(), &hook.guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, hook.data.size(), hook.data.data());
  }
  return status;
}

}  // namespace

// Arm it again only after the hook has fired or RestoreHooks has run, because original must hold
// the real service and not the hook.
void SupportTest::GrowOnNextRead(const CHAR16 *name, const EFI_GUID *guid, std::vector<UINT8> data) {
  GrowHook &hook = Hook();
  hook.original = gRT->GetVariable;
  hook.name = name;
  hook.guid = *guid;
  hook.data = std::move(data);
  gRT->GetVariable = GetVariableThenGrow;
}

void SupportTest::RestoreHooks() {
  GrowHook &hook = Hook();
  if (hook.original != nullptr && gRT != nullptr) gRT->GetVariable = hook.original;
  hook = GrowHook{};
}

}  // namespace support::testing
