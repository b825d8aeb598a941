// The board's Redfish host interface as the boot manager meets it: the BMC vendor's USB network
// configuration protocol (its members 8 and 9 configure the interface and poll the BMC's service),
// the protocol that says a Redfish service is expected, and the REST protocol that appears once
// the service answers.
#pragma once

#include "uefi/base.h"

struct HvxRedfishHiUsbNetworkConfig;
using HvxRedfishHiMember = EFI_STATUS(EFIAPI *)(HvxRedfishHiUsbNetworkConfig *self);

struct HvxRedfishHiUsbNetworkConfig {
  // Members 1-7 belong to the BMC vendor's setup pages; the boot manager never calls them.
  HvxRedfishHiMember Reserved[7];
  // 8: brings up the host side of the USB network to the BMC.
  HvxRedfishHiMember ConfigureHostInterface;
  // 9: one poll of the BMC's Redfish service.
  HvxRedfishHiMember PollRedfishService;
};
static_assert(offsetof(HvxRedfishHiUsbNetworkConfig, ConfigureHostInterface) == 7 * 8);
static_assert(offsetof(HvxRedfishHiUsbNetworkConfig, PollRedfishService) == 8 * 8);
inline constexpr EFI_GUID kHvxRedfishHiUsbNetworkConfigGuid = {0xFB45E517, 0xE6F8, 0x4D12, {0x89, 0x9F, 0x84, 0x28, 0x42, 0xF8, 0x38, 0x51}};

// Installed (without an interface) when the BMC offers a Redfish service the host should wait for.
inline constexpr EFI_GUID kHvxRedfishServiceExpectedGuid = {0xAD43D684, 0x9014, 0x4C64, {0xA6, 0x00, 0x6C, 0xE6, 0xA1, 0x8E, 0x09, 0xB1}};

// EFI_REST_PROTOCOL: only located here, never called.
inline constexpr EFI_GUID kEfiRestProtocolGuid = {0x0DB48A36, 0x4E54, 0xEA9C, {0x9B, 0x09, 0x1E, 0xA5, 0xBE, 0x3A, 0x66, 0x0B}};
