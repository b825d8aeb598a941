// The boot options the provisioning touches: the options of a description deleted before a card
// makes its own afresh, the option of a URI found and recorded, the HTTP options removed on the
// BMC's request, and the BootOrder shadow kept in step so the boot manager does not take the
// HTTP boot driver's new option for an operator's change.
//
// BootOrder and Boot#### are the operating system's to write. A body is used only when its
// description ends inside it and its path list is a run of whole nodes; BootOrder is rewritten
// before any Boot#### goes, so a refused write leaves every option where it was.
#include "boot/groups/hvx_boot_order.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "netboot/http_boot_provision/http_boot_provision.h"
#include "support/variable_value.h"
#include "support/path_walk.h"
#include "support/support.h"
#include "uefi/board_variables.h"
#include "uefi/variable.h"

namespace netboot {

namespace {

constexpr UINTN kLoadOptionHead = 6;  // Attributes, FilePathListLength
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct OptionParts {
  std::span<const UINT8> description;  // without the terminator
  std::span<const UINT8> paths;
};

bool SplitOption(std::span<const UINT8> body, OptionParts &parts) {
  ByteReader in(body);
  UINT32 attributes = 0;
  UINT16 listLength = 0;
  if (!in.U32(0, attributes) || !in.U16(4, listLength) || listLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
  if (body.size() < kLoadOptionHead + 2 + listLength) return false;
  const UINTN room = body.size() - kLoadOptionHead - listLength;
  for (UINTN at = kLoadOptionHead; at + 2 <= kLoadOptionHead + room; at += 2) {
    UINT16 c = 0;
    in.U16(at, c);
    if (c != 0) continue;
    parts.description = body.subspan(kLoadOptionHead, at - kLoadOptionHead);
    parts.paths = body.subspan(at + 2, listLength);
    // Every node whole, the last one ending the list.
    support::PathWalker walker(parts.paths);
    support::PathNode node;
    for (UINTN offset = 0; offset < parts.paths.size(); offset += node.Length())
      if (!walker.NodeAt(offset, node)) return false;
    return true;
  }
  return false;
}

// Calls visit(uriBytes) for each URI node of the path list, in order, until it returns true.
template <typename Visit>
bool ForEachUri(std::span<const UINT8> paths, Visit visit) {
  support::PathWalker walker(paths);
  support::PathNode node;
  for (UINTN offset = 0; offset < paths.size() && walker.NodeAt(offset, node); offset += node.Length())
    if (node.Is(MESSAGING_DEVICE_PATH, MSG_URI_DP) && visit(node.bytes.subspan(sizeof(EFI_DEVICE_PATH_PROTOCOL)))) return true;
  return false;
}

bool SameDescription(std::span<const UINT8> stored, const CHAR16 *description) {
  const UINTN length = StrLen(description);
  if (stored.size() != 2 * length) return false;
  for (UINTN i = 0; i < length; ++i)
    if (FieldChar(stored, i) != description[i]) return false;
  return true;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// A URI node's text (without trailing NULs some writers add) against an ASCII URI, the letters
// A-Z of either in any case.
bool SameUri(std::span<const UINT8> node, const CHAR8 *uri) {
  UINTN length = node.size();
  while (length > 0 && node[length - 1] == 0) --length;
  if (length != AsciiStrLen(uri)) return false;
  for (UINTN i = 0; i < length; ++i)
    if (Lower(static_cast<char>(node[i])) != Lower(uri[i])) return false;
  return true;
}

void OptionName(UINT16 number, bool lowerCase, CHAR16 (&name)[16]) { support::NumberedVariableName(u"Boot", number, name, 16, lowerCase); }

// The body of Boot#### (and of Boot####, lower-case, when asked and the first is not there).
EFI_STATUS ReadOption(UINT16 number, bool tryLowerCase, support::VariableValue &value) {
  CHAR16 name[16];
  OptionName(number, false, name);
  EFI_STATUS status = value.Read(name, kEfiGlobalVariableGuid);
  if (EFI_ERROR(status) && tryLowerCase) {
    OptionName(number, true, name);
    status = value.Read(name, kEfiGlobalVariableGuid);
  }
  return status;
}

void DeleteOption(UINT16 number) {
  CHAR16 name[16];
  OptionName(number, false, name);
  gRT->SetVariable(name, &kEfiGlobalVariableGuid, 0, 0, nullptr);
}

UINT16 OrderEntry(const support::VariableValue &order, UINTN i) { return ReadUnaligned16(order.data.Get() + 2 * i); }

// BootOrder without the numbers marked in `drop` (one flag per entry), with its own attributes;
// then those options go.
EFI_STATUS RemoveFromBootOrder(const support::VariableValue &order, const UINT8 *drop) {
  const UINTN count = order.size / 2;
  PoolPtr<UINT16> kept(static_cast<UINT16 *>(AllocatePool(order.size == 0 ? 1 : order.size)));
  if (!kept) return EFI_OUT_OF_RESOURCES;
  UINTN left = 0;
  for (UINTN i = 0; i < count; ++i)
    if (drop[i] == 0) WriteUnaligned16(kept.Get() + left++, OrderEntry(order, i));
  const EFI_STATUS status = gRT->SetVariable(u"BootOrder", &kEfiGlobalVariableGuid, order.attributes, left * 2, kept.Get());
  if (EFI_ERROR(status)) return status;
  for (UINTN i = 0; i < count; ++i)
    if (drop[i] == 1) DeleteOption(OrderEntry(order, i));
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN OptionDescription(std::span<const UINT8> body, std::span<const UINT8> &description) {
  OptionParts parts;
  if (!SplitOption(body, parts)) return FALSE;
  description = parts.description;
  return TRUE;
}

BOOLEAN FindOptionUri(std::span<const UINT8> body, std::span<const UINT8> &uri) {
  OptionParts parts;
  if (!SplitOption(body, parts)) return FALSE;
  return ForEachUri(parts.paths, [&uri](std::span<const UINT8> text) {
           uri = text;
           return true;
         })
             ? TRUE
             : FALSE;
}

BOOLEAN IsBootOrderChanged() {
  BOOLEAN changed = FALSE;
  return !EFI_ERROR(boot::CompareHvxBootOrder(&changed)) && changed ? TRUE : FALSE;
}

EFI_STATUS DeleteBootOptionsByDescription(const CHAR16 *description) {
  if (description == nullptr) return EFI_INVALID_PARAMETER;
  support::VariableValue order;
  EFI_STATUS status = order.Read(u"BootOrder", kEfiGlobalVariableGuid);
  if (EFI_ERROR(status)) return status;
  const UINTN count = order.size / 2;
  PoolPtr<UINT8> drop(static_cast<UINT8 *>(AllocateZeroPool(count == 0 ? 1 : count)));
  if (!drop) return EFI_OUT_OF_RESOURCES;
  bool changed = false;
  for (UINTN i = 0; i < count; ++i) {
    CHAR16 name[16];
    OptionName(OrderEntry(order, i), false, name);
    UINTN size = 0;
    // A number without its variable stays in the order: it is the boot manager's to clean up.
    if (gRT->GetVariable(name, &kEfiGlobalVariableGuid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) continue;
    support::VariableValue option;
    if (EFI_ERROR(option.Read(name, kEfiGlobalVariableGuid))) continue;
    OptionParts parts;
    if (!SplitOption(option.Bytes(), parts) || !SameDescription(parts.description, description)) continue;
    drop.Get()[i] = 1;
    changed = true;
  }
  return changed ? RemoveFromBootOrder(order, drop.Get()) : EFI_SUCCESS;
}

EFI_STATUS HookHttpBootOption(const CHAR8 *uri, BOOLEAN toVariable, std::span<UINT8> setup) {
  if (uri == nullptr || (!toVariable && setup.size() < kSetupHttpSlots)) return EFI_INVALID_PARAMETER;
  support::VariableValue order;
  EFI_STATUS status = order.Read(u"BootOrder", kEfiGlobalVariableGuid);
  if (EFI_ERROR(status)) return status;
  for (UINTN i = 0; i < order.size / 2; ++i) {
    const UINT16 number = OrderEntry(order, i);
    support::VariableValue option;
    OptionParts parts;
    if (EFI_ERROR(ReadOption(number, true, option)) || !SplitOption(option.Bytes(), parts)) continue;
    if (!ForEachUri(parts.paths, [uri](std::span<const UINT8> text) { return SameUri(text, uri); })) continue;
    if (toVariable) return gRT->SetVariable(u"HvxHookBootOption", &kHvxHookBootOptionGuid, kBsRt, sizeof(number), &number);
    // The count comes with Setup: a list already full (or claiming more) takes nothing.
    const UINT8 used = setup[kSetupHttpOptionCount];
    if (used >= kHttpOptionListCapacity) return EFI_OUT_OF_RESOURCES;
    WriteUnaligned16(setup.data() + kSetupHttpOptionList + 2 * used, number);
    setup[kSetupHttpOptionCount] = static_cast<UINT8>(used + 1);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS DeleteHttpBootOptions(const CHAR16 *description, const CHAR8 *uri) {
  if (description == nullptr || uri == nullptr || AsciiStrCmp(uri, " ") != 0) return EFI_UNSUPPORTED;
  UINTN size = 0;
  if (gRT->GetVariable(u"BootOrder", &kEfiGlobalVariableGuid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_UNSUPPORTED;
  support::VariableValue order;
  if (EFI_ERROR(order.Read(u"BootOrder", kEfiGlobalVariableGuid))) return EFI_UNSUPPORTED;
  const UINTN count = order.size / 2;
  PoolPtr<UINT8> drop(static_cast<UINT8 *>(AllocateZeroPool(count == 0 ? 1 : count)));
  if (!drop) return EFI_OUT_OF_RESOURCES;
  const bool all = description[0] == 0;
  UINTN deleted = 0, remaining = 0;
  for (UINTN i = 0; i < count; ++i) {
    support::VariableValue option;
    OptionParts parts;
    if (EFI_ERROR(ReadOption(OrderEntry(order, i), false, option)) || !SplitOption(option.Bytes(), parts)) continue;
    std::span<const UINT8> text;
    const bool hasUri = ForEachUri(parts.paths, [&text](std::span<const UINT8> found) {
      text = found;
      return true;
    });
    if (!hasUri || text.empty() || (text[0] != 'H' && text[0] != 'h')) continue;
    if (all || SameDescription(parts.description, description)) {
      drop.Get()[i] = 1;
      ++deleted;
    } else {
      ++remaining;
    }
  }
  if (deleted == 0) return EFI_NOT_READY;
  const BOOLEAN changedBefore = IsBootOrderChanged();
  if (EFI_ERROR(RemoveFromBootOrder(order, drop.Get()))) return EFI_NOT_READY;
  if (!changedBefore) boot::SaveHvxBootOrder();
  return remaining == 0 ? EFI_SUCCESS : EFI_NOT_READY;
}

}  // namespace netboot
