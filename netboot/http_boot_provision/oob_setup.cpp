// The out-of-band hook on Setup: the BMC's image is seen and edited before it is stored. URIs
// that are not http:// or https:// (or that come while only legacy boot is possible) are wiped
// from the image; for the others the network stack and the network option ROMs are switched on,
// and the settings they replace are kept in Setup byte 580 so a later request can put them back.
// A single blank as slot 0's URI is that request: the HTTP options go and the settings return.
//
// The image is the BMC's, so only an image of Setup's whole size is read or edited.
// NetworkStackVar is rewritten only after it was read whole: a read that failed has no
// attributes to write it back with, and a write with attributes 0 would delete it.
#include "lib/base_lib.h"
#include "lib/uefi_lib.h"
#include "netboot/http_boot_provision/http_boot_provision.h"
#include "uefi/board_variables.h"
#include "uefi/variable.h"

namespace netboot {

namespace {

constexpr UINTN kFixedBootPrioritiesReadSize = 130;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct NetworkStack {
  UINT8 bytes[kNetworkStackVarSize] = {};
  UINTN size = 0;
  UINT32 attributes = 0;
  bool read = false;

  void Read() {
    size = sizeof(bytes);
    read = gRT->GetVariable(u"NetworkStackVar", &kNetworkStackVarGuid, &attributes, &size, bytes) == EFI_SUCCESS;
    if (!read) {
      ZeroMem(bytes, sizeof(bytes));
      size = 0;
    }
  }
  void Write() const {
    if (read) gRT->SetVariable(u"NetworkStackVar", &kNetworkStackVarGuid, attributes, size, const_cast<UINT8 *>(bytes));
  }
};

// BootMode, byte 0 of FixedBootPriorities; 0 (legacy only) when it cannot be read.
UINT8 ReadBootMode() {
  UINT8 buffer[kFixedBootPrioritiesReadSize] = {};
  UINTN size = sizeof(buffer);
  if (gRT->GetVariable(u"FixedBootPriorities", &kFixedBootOrderGuid, nullptr, &size, buffer) != EFI_SUCCESS || size == 0) return 0;
  return buffer[0];
}

bool HasHttpScheme(CHAR8 (&uri)[kSlotUriChars + 1]) {
  for (UINTN i = 0; uri[i] != 0 && uri[i] != ':'; ++i)
    if (uri[i] >= 'A' && uri[i] <= 'Z') uri[i] = static_cast<CHAR8>(uri[i] | 0x20);
  return AsciiStrnCmp(uri, "http://", 7) == 0 || AsciiStrnCmp(uri, "https://", 8) == 0;
}

bool Restore(std::span<UINT8> setup, NetworkStack &stack) {
  const UINT8 backup = setup[kSetupNetworkBackup];
  if (backup == kNoNetworkBackup) return false;
  // The network mode before HTTP boot forced it on is not kept, only whether it was 4 already:
  // any other mode comes back as 1.
  setup[kSetupNetworkMode] = (backup & 0x01) != 0 ? kNetworkModeHttpForced : 1;
  stack.bytes[kStackIpv4Http] = (backup >> 1) & 1;
  stack.bytes[kStackIpv6Http] = (backup >> 2) & 1;
  stack.bytes[kStackSwitch] = (backup >> 3) & 1;
  setup[kSetupNetworkBackup] = kNoNetworkBackup;
  stack.Write();
  return true;
}

void Enable(std::span<UINT8> setup, NetworkStack &stack) {
  const UINT8 bootMode = ReadBootMode();
  bool ipv4 = false, ipv6 = false;
  for (UINTN i = 0; i < kHttpBootSlotCount; ++i) {
    HttpBootSlot slot;
    GetHttpBootSlot(i, setup, slot);
    CHAR8 ascii[kSlotUriChars + 1];
    UriToAscii(slot.uri, ascii);
    if (bootMode != 0 && HasHttpScheme(ascii)) {
      (slot.ipVersion == 0 ? ipv4 : ipv6) = true;
    } else {
      ZeroMem(slot.uri.data(), slot.uri.size());
    }
  }
  if (!ipv4 && !ipv6) return;
  if (setup[kSetupNetworkBackup] == kNoNetworkBackup)
    setup[kSetupNetworkBackup] = static_cast<UINT8>((setup[kSetupNetworkMode] == kNetworkModeHttpForced ? 0x01 : 0) |
                                                    (stack.bytes[kStackIpv4Http] != 0 ? 0x02 : 0) | (stack.bytes[kStackIpv6Http] != 0 ? 0x04 : 0) |
                                                    (stack.bytes[kStackSwitch] != 0 ? 0x08 : 0));
  setup[kSetupNetworkMode] = kNetworkModeHttpForced;
  UINT8 flag = 1;
  gRT->SetVariable(u"HvxNetworkOpRomFlag", &kSetupVariableGuid, kNvBsRt, sizeof(flag), &flag);
  stack.bytes[kStackEnable] = 1;
  stack.bytes[kStackSwitch] = 0;
  if (ipv4) stack.bytes[kStackIpv4Http] = 1;
  if (ipv6) stack.bytes[kStackIpv6Http] = 1;
  stack.Write();
}

}  // namespace

EFI_STATUS EFIAPI OnOobSetupWrite(HvxOobUpdatePlatformVariable *, CHAR16 *variableName, EFI_GUID *vendorGuid, void *data, UINTN dataSize) {
  if (variableName == nullptr || vendorGuid == nullptr || data == nullptr || StrCmp(variableName, u"Setup") != 0 ||
      !CompareGuid(vendorGuid, &kSetupVariableGuid) || dataSize < kSetupVariableSize)
    return EFI_SUCCESS;
  std::span<UINT8> setup(static_cast<UINT8 *>(data), dataSize);
  NetworkStack stack;
  stack.Read();
  HttpBootSlot first;
  GetHttpBootSlot(0, setup, first);
  CHAR8 uri[kSlotUriChars + 1];
  UriToAscii(first.uri, uri);
  CHAR16 description[kSlotDescriptionChars + 1] = {};
  for (UINTN i = 0; i < FieldChars(first.description); ++i) description[i] = FieldChar(first.description, i);
  if (!EFI_ERROR(DeleteHttpBootOptions(description, uri)))
    Restore(setup, stack);
  else
    Enable(setup, stack);
  return EFI_SUCCESS;
}

}  // namespace netboot
