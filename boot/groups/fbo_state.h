// What the fixed boot order and the BMC's boot-device override keep between the steps of one
// boot; part of the boot manager's one state (boot/boot_manager.h).
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/fixed_boot_order.h"

namespace boot {

inline constexpr UINT16 kLegacyMapRows = 8;
inline constexpr UINT16 kUefiMapRows = 9;
inline constexpr UINT16 kDualMapRows = 17;
// A table has at most as many rows as its priority list has places (16 legacy, 16 UEFI, 32 dual).
inline constexpr UINT16 kMaxFboMapRows = 32;
inline constexpr UINTN kMaxOptionInfoHooks = 4;

struct BootOptionInfo;
using BootOptionInfoHookFn = void (*)(const BootOptionInfo *records, UINTN count);

struct FboState {
  // CurrentSkipFboModule said so at step 55.
  bool skip = false;
  // The tables in use: the built-in ones until step 59 reads the driver's back; the driver's are
  // copied here, so they cannot change under the steps.
  const FboDeviceMap *legacyMap = nullptr;
  const FboDeviceMap *uefiMap = nullptr;
  const FboDeviceMap *dualMap = nullptr;
  FboDeviceMap legacyCopy[kMaxFboMapRows + 1] = {};
  FboDeviceMap uefiCopy[kMaxFboMapRows + 1] = {};
  FboDeviceMap dualCopy[kMaxFboMapRows + 1] = {};
  // Step 59's notification on the setup page's saved marker, and the legacy group protocol.
  EFI_EVENT savedEvent = nullptr;
  void *savedRegistration = nullptr;
  EFI_HANDLE legacyGroupHandle = nullptr;
  FboLegacyGroupProtocol legacyGroupProtocol{};
  BootOptionInfoHookFn infoHooks[kMaxOptionInfoHooks] = {};
  UINTN infoHookCount = 0;
};

// The boot flags step 85 took (from the BMC or from IpmiBootFlags), for steps 87 and 88.
struct IpmiBootRequest {
  bool taken = false;
  UINT8 selector = 0;
  bool persistent = false;
  bool efi = false;
};

}  // namespace boot
