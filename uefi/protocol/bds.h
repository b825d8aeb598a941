// The boot manager's protocols: the BDS architectural protocol the DXE core calls when dispatch is
// done, the services BootManagerDxe offers other drivers, the pause hook it calls between steps,
// and the protocols it installs as signals and markers for drivers waiting on a point of the boot.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

struct EFI_BDS_ARCH_PROTOCOL {
  // Runs the rest of the boot; returns only when nothing could be booted.
  void(EFIAPI *Entry)(EFI_BDS_ARCH_PROTOCOL *self);
};
inline constexpr EFI_GUID kEfiBdsArchProtocolGuid = {0x665E3FF6, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// Whether a device may be connected: 0 may, 1 must not.
inline constexpr UINT32 kConnectPolicyAllow = 0;
inline constexpr UINT32 kConnectPolicyDeny = 1;

struct QelBdsConnectPolicy {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *GetPolicy)(QelBdsConnectPolicy *self, const EFI_DEVICE_PATH_PROTOCOL *path, UINT32 *policy);
  EFI_STATUS(EFIAPI *SetPathPolicy)(QelBdsConnectPolicy *self, const EFI_DEVICE_PATH_PROTOCOL *path, UINT32 policy);
  EFI_STATUS(EFIAPI *SetClassPolicy)(QelBdsConnectPolicy *self, const EFI_GUID *deviceClass, UINT32 policy);
};
inline constexpr UINT64 kQelBdsConnectPolicyRevision = 0x10000;
inline constexpr EFI_GUID kQelBdsConnectPolicyGuid = {0x38D65EC3, 0x8F39, 0x4660, {0xB8, 0xA6, 0xF3, 0x6A, 0xA3, 0x92, 0x54, 0x75}};

struct QelResetRequest {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *RequestReset)(QelResetRequest *self);
};
inline constexpr UINT64 kQelResetRequestRevision = 1;
inline constexpr EFI_GUID kQelResetRequestGuid = {0x83CA92CC, 0xE4C7, 0x4B2F, {0xB6, 0x45, 0xF3, 0x70, 0xD7, 0xE5, 0x27, 0x41}};

struct EFI_BOOT_MANAGER_POLICY_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *ConnectDevicePath)(EFI_BOOT_MANAGER_POLICY_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN recursive);
  EFI_STATUS(EFIAPI *ConnectDeviceClass)(EFI_BOOT_MANAGER_POLICY_PROTOCOL *self, const EFI_GUID *deviceClass);
};
inline constexpr UINT64 kEfiBootManagerPolicyRevision = 0x10001;
inline constexpr EFI_GUID kEfiBootManagerPolicyProtocolGuid = {0xFEDF8E0C, 0xE147, 0x11E3, {0x99, 0x03, 0xB8, 0xE8, 0x56, 0x2C, 0xBA, 0xFA}};

// Device classes of the connect policy and the boot-manager policy.
inline constexpr EFI_GUID kEfiBootManagerPolicyConsoleGuid = {0xCAB0E94C, 0xE15F, 0x11E3, {0x91, 0x8D, 0xB8, 0xE8, 0x56, 0x2C, 0xBA, 0xFA}};
inline constexpr EFI_GUID kEfiBootManagerPolicyNetworkGuid = {0xD04159DC, 0xE15F, 0x11E3, {0xB2, 0x61, 0xB8, 0xE8, 0x56, 0x2C, 0xBA, 0xFA}};
inline constexpr EFI_GUID kEfiBootManagerPolicyConnectAllGuid = {0x113B2126, 0xFC8A, 0x11E3, {0xBD, 0x6C, 0xB8, 0xE8, 0x56, 0x2C, 0xBA, 0xFA}};
inline constexpr EFI_GUID kQelAddOnOpromClassGuid = {0x2F7CA0DA, 0x09CE, 0x44A8, {0x84, 0xC9, 0xBB, 0x02, 0x29, 0x8B, 0x55, 0xB8}};

// The boot manager's booting of one Boot#### option, for the post manager, installed at the
// hand-off: the post manager chooses what to boot, the boot manager boots it as it boots a
// BootOrder entry itself. *Started (optional) tells whether control went to the loader; the
// status is then the loader's, otherwise why the option could not be started.
struct QelBdsBootOption {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *BootOption)(QelBdsBootOption *self, UINT16 optionNumber, BOOLEAN *started);
};
inline constexpr UINT64 kQelBdsBootOptionRevision = 1;
inline constexpr EFI_GUID kQelBdsBootOptionGuid = {0x428C5091, 0x4F8C, 0x4B84, {0x9C, 0x41, 0xBE, 0x0F, 0xBE, 0x53, 0x3C, 0x36}};

// The setup engine's pause hook, called with its own interface before every boot-manager step.
struct QelPause {
  void(EFIAPI *Pause)(QelPause *self);
};
inline constexpr EFI_GUID kQelPauseGuid = {0xC7A047A8, 0x82B1, 0x48DB, {0x8E, 0x6A, 0x7B, 0x27, 0xCC, 0x7C, 0x56, 0x1F}};

// The boot manager's device-path vendor nodes, stored in the options it writes.
// The masking node: with an END node, the path put in front of an option's real path so that the
// first path of its list leads nowhere.
inline constexpr EFI_GUID kMaskingVendorGuid = {0x99E275E7, 0x75A0, 0x4B37, {0xA2, 0xE6, 0xC5, 0x38, 0x5E, 0x6C, 0x00, 0xCB}};
// The legacy device node: bus, device, function, class, subclass and instance of a BBS entry.
inline constexpr EFI_GUID kLegacyDeviceNodeGuid = {0x1DB184AE, 0x81F5, 0x4E72, {0x85, 0x44, 0x2B, 0xAB, 0x0C, 0x2C, 0xAC, 0x5C}};
// The name node: a device's identity name as a NUL-terminated CHAR16 string.
inline constexpr EFI_GUID kNameNodeGuid = {0x2D6447EF, 0x3BC9, 0x41A0, {0xAC, 0x19, 0x4D, 0x51, 0xD0, 0x1B, 0x4C, 0xE6}};
// The built-in firmware application: its file in the firmware volumes, and the vendor media node
// of the load-file path it is served on (that node and END make the whole path).
inline constexpr EFI_GUID kBuiltInAppFileGuid = {0x7C04A583, 0x9E3E, 0x4F1C, {0xAD, 0x65, 0xE0, 0x52, 0x68, 0xD0, 0xB4, 0xD1}};
inline constexpr EFI_GUID kBuiltInAppVendorGuid = {0x5023B95C, 0xDB26, 0x429B, {0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12}};

// Signals (installed with no interface and uninstalled at once) and markers (left installed).
inline constexpr EFI_GUID kQelBdsConnectDriversGuid = {0x3AA83745, 0x9454, 0x4F7A, {0xA7, 0xC0, 0x90, 0xDB, 0xD0, 0x2F, 0xAB, 0x8E}};
inline constexpr EFI_GUID kAmdCpmAllPciIoProtocolsInstalledGuid = {0x676D7012, 0x139B, 0x485A, {0x96, 0xF1, 0x98, 0x6F, 0xC4, 0x8A, 0x86, 0x4B}};
inline constexpr EFI_GUID kQelConOutStartedGuid = {0xEF9A3971, 0xC1A0, 0x4A93, {0xBD, 0x40, 0x5A, 0xA1, 0x65, 0xF2, 0xDC, 0x3A}};
inline constexpr EFI_GUID kQelConInStartedGuid = {0x2DF1E051, 0x906D, 0x4EFF, {0x86, 0x9D, 0x24, 0xE6, 0x53, 0x78, 0xFB, 0x9E}};
inline constexpr EFI_GUID kQelBdsAllDriversConnectedGuid = {0xDBC9FD21, 0xFAD8, 0x45B0, {0x9E, 0x78, 0x27, 0x15, 0x88, 0x67, 0xCC, 0x93}};
