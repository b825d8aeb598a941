// The host's HII configuration routing protocol: the block <-> configuration-string conversions
// (BlockToConfig, ConfigToBlock) the drivers' configuration access calls, and ExtractConfig and
// RouteConfig forwarded to the configuration access on the handle whose device path the string's
// PATH names. Strings from drivers are read as hostile: bounded in length, every number and digit
// checked, a block never written outside its size.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "uefi/protocol/hii_config.h"
#include "uefi/system_table.h"

namespace host::hii {

// The conversions themselves, for host code and tests. `progress` is the index in the string at
// which the text stopped fitting the form (or its end).
EFI_STATUS BlockToConfig(const std::u16string &request, std::span<const UINT8> block, std::u16string &config, size_t &progress);
// Writes every element into `block` (whose size it is given); EFI_DEVICE_ERROR with `needed` the
// size that would hold them all when one ends past it, nothing written then.
EFI_STATUS ConfigToBlock(const std::u16string &response, std::span<UINT8> block, size_t &needed, size_t &progress);
// A driver's string, at most `maxChars` characters before its NUL; false when it has none.
bool ReadDriverString(const CHAR16 *text, std::u16string &out, size_t maxChars = 1 << 20);
// "GUID=...&NAME=...&PATH=..." for a store, lower-case hexadecimal.
std::u16string ConfigHeader(const EFI_GUID &guid, const std::u16string &name, std::span<const UINT8> devicePath);

class HiiConfigRouting {
 public:
  HiiConfigRouting();
  EFI_STATUS Install(EFI_BOOT_SERVICES *bootServices);
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Protocol() { return &wrapper_.protocol; }

 private:
  struct Wrapper {
    EFI_HII_CONFIG_ROUTING_PROTOCOL protocol;
    HiiConfigRouting *owner;
  };
  static HiiConfigRouting *Of(const EFI_HII_CONFIG_ROUTING_PROTOCOL *self);
  static EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *self, const CHAR16 *request, const CHAR16 **progress, CHAR16 **results);
  static EFI_STATUS EFIAPI ExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *self, CHAR16 **results);
  static EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *self, const CHAR16 *configuration, const CHAR16 **progress);
  static EFI_STATUS EFIAPI BlockToConfigThunk(const EFI_HII_CONFIG_ROUTING_PROTOCOL *self, const CHAR16 *request, const UINT8 *block, UINTN blockSize,
                                              CHAR16 **config, const CHAR16 **progress);
  static EFI_STATUS EFIAPI ConfigToBlockThunk(const EFI_HII_CONFIG_ROUTING_PROTOCOL *self, const CHAR16 *response, UINT8 *block, UINTN *blockSize,
                                              const CHAR16 **progress);
  static EFI_STATUS EFIAPI GetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *self, const CHAR16 *response, const EFI_GUID *guid, const CHAR16 *name,
                                        const EFI_DEVICE_PATH_PROTOCOL *path, const UINT16 *altCfgId, CHAR16 **altCfgResp);
  // The configuration access whose handle's device path is the string's PATH.
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *Route(const std::u16string &text);

  EFI_BOOT_SERVICES *bs_ = nullptr;
  Wrapper wrapper_{};
};

}  // namespace host::hii
