// A Boot#### body as the operating system may leave it, through the reader that finds its
// description and its first URI node, and through the URI match. Whatever it holds, what is found
// lies inside the body, and a body found to hold together names a URI the match then finds.
#include <cstdint>
#include <vector>

#include "netboot/http_boot_provision/fuzz/fuzz_rig.h"
#include "netboot/http_boot_provision/http_boot_provision.h"
#include "uefi/board_variables.h"
#include "uefi/variable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static NetbootFuzzRig rig;
  EFI_RUNTIME_SERVICES *rt = rig.platform->RuntimeServices();
  const std::vector<UINT8> body(data, data + size);
  const UINT8 *begin = body.data(), *end = body.data() + body.size();
  auto inside = [&](std::span<const UINT8> part) { return part.empty() || (part.data() >= begin && part.data() + part.size() <= end); };
  std::span<const UINT8> description, uri;
  const bool whole = netboot::OptionDescription(body, description) == TRUE;
  FuzzCheck(!whole || inside(description));
  const bool found = netboot::FindOptionUri(body, uri) == TRUE;
  FuzzCheck(!found || (whole && inside(uri)));

  rt->SetVariable(const_cast<CHAR16 *>(u"Boot0000"), const_cast<EFI_GUID *>(&kEfiGlobalVariableGuid), 0, 0, nullptr);
  if (body.empty() || rt->SetVariable(const_cast<CHAR16 *>(u"Boot0000"), const_cast<EFI_GUID *>(&kEfiGlobalVariableGuid), 7, body.size(),
                                      const_cast<UINT8 *>(body.data())) != EFI_SUCCESS)
    return 0;
  UINT8 order[2] = {0, 0};
  rt->SetVariable(const_cast<CHAR16 *>(u"BootOrder"), const_cast<EFI_GUID *>(&kEfiGlobalVariableGuid), 7, sizeof(order), order);
  std::vector<UINT8> setup(netboot::kSetupHttpEnd, 0);
  if (found) {
    std::vector<CHAR8> text;
    for (UINT8 c : uri) {
      if (c == 0) break;
      text.push_back(static_cast<CHAR8>(c));
    }
    bool trailingOnly = true;  // the match takes the node's text up to trailing NULs only
    for (size_t i = text.size(); i < uri.size(); ++i) trailingOnly = trailingOnly && uri[i] == 0;
    text.push_back(0);
    const EFI_STATUS status = netboot::HookHttpBootOption(text.data(), FALSE, setup);
    FuzzCheck(!trailingOnly || status == EFI_SUCCESS);
    FuzzCheck(setup[netboot::kSetupHttpOptionCount] <= 1);
  }
  rt->SetVariable(const_cast<CHAR16 *>(u"BootOrder"), const_cast<EFI_GUID *>(&kEfiGlobalVariableGuid), 0, 0, nullptr);
  return 0;
}
