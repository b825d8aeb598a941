// The provisioning run: each slot of Setup written into its card's HTTP boot form, so the HTTP
// boot driver makes the boot option; the options recorded for the boot order (mode 1 in Setup's
// list, mode 2 in HvxHookBootOption); the used slots cleared so a URI is pushed once.
#include "boot/groups/hvx_boot_order.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "netboot/http_boot_provision/http_boot_provision.h"
#include "support/variable_value.h"
#include "support/support.h"
#include "uefi/board_variables.h"
#include "uefi/http_boot.h"

namespace netboot {

namespace {

// Mode 0 gives every card slot 0's description with "#n" after it. The base is cut so the suffix
// always fits the form's 76 characters with the terminator: were the suffix cut instead, a base of
// 74 or 75 characters would give every card the same description, and each card's option would
// delete the one the card before had made.
constexpr UINTN kSharedBaseChars = kHttpBootConfigDescriptionChars - 1 - 2;  // "#1".."#8"

HttpBootProvision gState;

void CopyField(std::span<const UINT8> field, UINTN maxChars, CHAR16 *out) {
  const UINTN length = FieldChars(field) < maxChars ? FieldChars(field) : maxChars;
  for (UINTN i = 0; i < length; ++i) out[i] = FieldChar(field, i);
  out[length] = 0;
}

void ClearSlot(HttpBootSlot &slot) {
  if (FieldChars(slot.uri) == 0 && FieldChars(slot.description) == 0) return;
  ZeroMem(slot.uri.data(), slot.uri.size());
  ZeroMem(slot.description.data(), slot.description.size());
}

}  // namespace

HttpBootProvision &State() { return gState; }

void ResetState() {
  if (gState.hiiHandles != nullptr) FreePool(gState.hiiHandles);
  gState = HttpBootProvision{};
}

UINTN FieldChars(std::span<const UINT8> field) {
  UINTN n = 0;
  while (n < field.size() / 2 && FieldChar(field, n) != 0) ++n;
  return n;
}

CHAR16 FieldChar(std::span<const UINT8> field, UINTN index) {
  return static_cast<CHAR16>(field[2 * index] | field[2 * index + 1] << 8);
}

void UriToAscii(std::span<const UINT8> field, CHAR8 (&out)[kSlotUriChars + 1]) {
  const UINTN length = FieldChars(field) < kSlotUriChars ? FieldChars(field) : kSlotUriChars;
  for (UINTN i = 0; i < length; ++i) out[i] = static_cast<CHAR8>(FieldChar(field, i) & 0xFF);
  out[length] = 0;
}

UINT8 GetHttpBootSlot(UINTN index, std::span<UINT8> setup, HttpBootSlot &slot) {
  slot = HttpBootSlot{};
  if (index >= kHttpBootSlotCount || setup.size() < kSetupHttpSlots + (index + 1) * kHttpBootSlotSize) return 0;
  std::span<UINT8> bytes = setup.subspan(kSetupHttpSlots + index * kHttpBootSlotSize, kHttpBootSlotSize);
  slot.nicInstance = bytes[0];
  slot.ipVersion = bytes[1];
  slot.description = bytes.subspan(kSlotDescription, 2 * kSlotDescriptionChars);
  slot.uri = bytes.subspan(kSlotUri, 2 * kSlotUriChars);
  return slot.nicInstance;
}

EFI_STATUS ApplyHttpBootSlot(UINT8 nicInstance, std::span<const UINT8> uri, const CHAR16 *description, UINT8 ipVersion) {
  HttpBootProvision &s = State();
  const UINTN uriChars = FieldChars(uri);
  const UINTN descriptionChars = StrLen(description);
  if (uriChars == 0 || descriptionChars == 0) return EFI_UNSUPPORTED;
  // A URI of all 128 characters (no room left for a terminator in the slot) is taken whole: the
  // form holds 254, and a cut URI would name another file.
  if (uriChars > kSlotUriChars || descriptionChars >= kHttpBootConfigDescriptionChars) return EFI_UNSUPPORTED;
  const EFI_HANDLE driver = FindNicHttpBootForm(nicInstance);
  auto *access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(support::HandleInterface(driver, kEfiHiiConfigAccessProtocolGuid));
  if (driver == nullptr || access == nullptr || s.configRouting == nullptr) return EFI_UNSUPPORTED;

  PoolPtr<CHAR16> header(BuildHttpBootConfigRequest(driver));
  if (!header) return EFI_UNSUPPORTED;
  const UINTN requestChars = StrLen(header.Get()) + 40;
  PoolPtr<CHAR16> request(static_cast<CHAR16 *>(AllocateZeroPool(requestChars * sizeof(CHAR16))));
  if (!request) return EFI_OUT_OF_RESOURCES;
  UnicodeSPrintAsciiFormat(request.Get(), requestChars * sizeof(CHAR16), "%s&OFFSET=0&WIDTH=%016lX", header.Get(), UINT64{kHttpBootConfigSize});

  // The card's form must answer before anything of the old options goes: a card whose driver
  // cannot take the URI keeps the option it has.
  const CHAR16 *progress = nullptr;
  CHAR16 *results = nullptr;
  if (EFI_ERROR(access->ExtractConfig(access, request.Get(), &progress, &results))) return EFI_UNSUPPORTED;
  if (results != nullptr) FreePool(results);

  UINT8 block[kHttpBootConfigSize] = {};
  block[kHttpBootConfigIpVersion] = ipVersion != 0 ? 1 : 0;
  for (UINTN i = 0; i < descriptionChars; ++i) WriteUnaligned16(block + kHttpBootConfigDescription + 2 * i, description[i]);
  for (UINTN i = 0; i < uriChars; ++i) WriteUnaligned16(block + kHttpBootConfigUri + 2 * i, FieldChar(uri, i));

  CHAR16 *config = nullptr;
  if (EFI_ERROR(s.configRouting->BlockToConfig(s.configRouting, request.Get(), block, sizeof(block), &config, &progress)) || config == nullptr)
    return EFI_UNSUPPORTED;
  PoolPtr<CHAR16> owned(config);
  // So that the HTTP boot driver makes a fresh option rather than keep an old one of that name.
  DeleteBootOptionsByDescription(description);
  const BOOLEAN changedBefore = IsBootOrderChanged();
  const EFI_STATUS status = access->RouteConfig(access, config, &progress);
  // The option the HTTP boot driver adds is not the operator's change.
  if (!changedBefore) boot::SaveHvxBootOrder();
  return status;
}

void ProvisionSlots(std::span<UINT8> setup) {
  if (setup.size() < kSetupHttpEnd) return;
  setup[kSetupHttpOptionCount] = 0;
  setup[kSetupHttpApplied] = 0;
  const UINT8 mode = setup[kSetupProvisionMode];
  // A mode the setup page does not offer pushes nothing and clears nothing.
  if (mode > 2) return;
  CHAR8 firstUri[kSlotUriChars + 1] = {};
  bool haveFirst = false;
  for (UINTN i = 0; i < kHttpBootSlotCount; ++i) {
    HttpBootSlot slot;
    UINT8 nic = 0;
    CHAR16 description[kHttpBootConfigDescriptionChars] = {};
    if (mode == 0) {
      GetHttpBootSlot(0, setup, slot);
      nic = static_cast<UINT8>(i + 1);
      if (FieldChars(slot.description) != 0) {
        CopyField(slot.description, kSharedBaseChars, description);
        const UINTN base = StrLen(description);
        UnicodeSPrintAsciiFormat(description + base, (kHttpBootConfigDescriptionChars - base) * sizeof(CHAR16), "#%d", static_cast<int>(i + 1));
      }
    } else {
      nic = GetHttpBootSlot(i, setup, slot);
      if (nic == 0) continue;
      CopyField(slot.description, kSlotDescriptionChars, description);
    }
    if (!EFI_ERROR(ApplyHttpBootSlot(nic, slot.uri, description, slot.ipVersion))) {
      CHAR8 ascii[kSlotUriChars + 1];
      UriToAscii(slot.uri, ascii);
      if (mode == 1) HookHttpBootOption(ascii, FALSE, setup);
      if (mode == 2 && !haveFirst) {
        CopyMem(firstUri, ascii, sizeof(ascii));
        haveFirst = true;
      }
      setup[kSetupHttpApplied] = 1;
    }
    if (mode != 0 || i == kHttpBootSlotCount - 1) ClearSlot(slot);
  }
  if (mode == 2 && haveFirst) HookHttpBootOption(firstUri, TRUE, setup);
}

void EFIAPI ProvisionHttpBootSlots(EFI_EVENT event, void *) {
  HttpBootProvision &s = State();
  if (event != nullptr) gBS->CloseEvent(event);
  if (event == s.provisionEvent) s.provisionEvent = nullptr;
  UINTN size = 0;
  if (gRT->GetVariable(u"HvxNetworkOpRomFlag", &kSetupVariableGuid, nullptr, &size, nullptr) == EFI_BUFFER_TOO_SMALL)
    gRT->SetVariable(u"HvxNetworkOpRomFlag", &kSetupVariableGuid, 0, 0, nullptr);
  support::VariableValue setup;
  if (EFI_ERROR(setup.Read(u"Setup", kSetupVariableGuid))) return;
  // A Setup too short for the slots is left exactly as it is.
  if (setup.size < kSetupHttpEnd) return;
  ProvisionSlots(setup.Bytes());
  gRT->SetVariable(u"Setup", &kSetupVariableGuid, setup.attributes, setup.size, setup.data.Get());
}

}  // namespace netboot
