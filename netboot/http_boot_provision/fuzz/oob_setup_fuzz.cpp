// The BMC's Setup image through the out-of-band hook, with a NetworkStackVar, a boot mode and one
// Boot#### of the input's choosing. Input: {UINT8 stack length, stack bytes, UINT8 boot mode,
// UINT16 body length, body, the image}. The hook answers EFI_SUCCESS, edits nothing outside the
// network bytes and the slots' URIs, and never grows or shrinks NetworkStackVar.
#include <cstdint>
#include <cstring>
#include <vector>

#include "netboot/http_boot_provision/fuzz/fuzz_rig.h"
#include "netboot/http_boot_provision/http_boot_provision.h"
#include "uefi/board_variables.h"
#include "uefi/variable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static NetbootFuzzRig rig;
  EFI_RUNTIME_SERVICES *rt = rig.platform->RuntimeServices();
  size_t at = 0;
  auto take = [&](size_t n) {
    const size_t got = std::min(n, size - at);
    std::vector<UINT8> out(data + at, data + at + got);
    at += got;
    return out;
  };
  const std::vector<UINT8> stackLength = take(1);
  const std::vector<UINT8> stack = take(stackLength.empty() ? 0 : stackLength[0] % 12);
  const std::vector<UINT8> mode = take(1);
  const std::vector<UINT8> bodyLength = take(2);
  const std::vector<UINT8> body = take(bodyLength.size() == 2 ? (bodyLength[0] | bodyLength[1] << 8) % 512 : 0);
  std::vector<UINT8> image = take(size);
  // Most inputs are shorter than Setup: the rest is zeros, with the slots' place left for the input.
  if (image.size() < kSetupVariableSize && !image.empty() && image[0] & 1) image.resize(kSetupVariableSize, 0);

  rt->SetVariable(const_cast<CHAR16 *>(u"NetworkStackVar"), const_cast<EFI_GUID *>(&kNetworkStackVarGuid), 0, 0, nullptr);
  if (!stack.empty()) rt->SetVariable(const_cast<CHAR16 *>(u"NetworkStackVar"), const_cast<EFI_GUID *>(&kNetworkStackVarGuid), 7, stack.size(), const_cast<UINT8 *>(stack.data()));
  std::vector<UINT8> priorities(130, 0);
  priorities[0] = mode.empty() ? 0 : mode[0];
  rt->SetVariable(const_cast<CHAR16 *>(u"FixedBootPriorities"), const_cast<EFI_GUID *>(&kFixedBootOrderGuid), 7, priorities.size(), priorities.data());
  rt->SetVariable(const_cast<CHAR16 *>(u"Boot0001"), const_cast<EFI_GUID *>(&kEfiGlobalVariableGuid), 0, 0, nullptr);
  UINT8 order[2] = {1, 0};
  if (!body.empty()) {
    rt->SetVariable(const_cast<CHAR16 *>(u"Boot0001"), const_cast<EFI_GUID *>(&kEfiGlobalVariableGuid), 7, body.size(), const_cast<UINT8 *>(body.data()));
    rt->SetVariable(const_cast<CHAR16 *>(u"BootOrder"), const_cast<EFI_GUID *>(&kEfiGlobalVariableGuid), 7, sizeof(order), order);
  }

  const std::vector<UINT8> before = image;
  CHAR16 name[] = u"Setup";
  EFI_GUID guid = kSetupVariableGuid;
  FuzzCheck(netboot::OnOobSetupWrite(nullptr, name, &guid, image.empty() ? nullptr : image.data(), image.size()) == EFI_SUCCESS);
  for (size_t i = 0; i < image.size(); ++i) {
    if (i == netboot::kSetupNetworkMode || i == netboot::kSetupNetworkBackup) continue;
    const bool inUri = i >= netboot::kSetupHttpSlots && i < netboot::kSetupHttpEnd &&
                       (i - netboot::kSetupHttpSlots) % netboot::kHttpBootSlotSize >= netboot::kSlotUri;
    FuzzCheck(image[i] == before[i] || (inUri && image[i] == 0));
  }
  UINTN stackSize = 0;
  const EFI_STATUS probe = rt->GetVariable(const_cast<CHAR16 *>(u"NetworkStackVar"), const_cast<EFI_GUID *>(&kNetworkStackVarGuid), nullptr, &stackSize, nullptr);
  FuzzCheck(stack.empty() ? probe == EFI_NOT_FOUND : stackSize == stack.size());
  rt->SetVariable(const_cast<CHAR16 *>(u"BootOrder"), const_cast<EFI_GUID *>(&kEfiGlobalVariableGuid), 0, 0, nullptr);
  rt->SetVariable(const_cast<CHAR16 *>(u"HvxNetworkOpRomFlag"), const_cast<EFI_GUID *>(&kSetupVariableGuid), 0, 0, nullptr);
  return 0;
}
