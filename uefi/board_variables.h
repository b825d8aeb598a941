// The board's own variables: their vendor GUIDs, and the sizes and defaults every image that reads
// them agrees on. Each reader names the bytes it uses itself.
#pragma once

#include "uefi/base.h"

// `Setup`, the board configuration variable. At start the variable services reset the store to
// the firmware's defaults when it has any other size.
inline constexpr EFI_GUID kSetupVariableGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr UINTN kSetupVariableSize = 3892;

// `SecureBootSetup` (7 bytes of setup choices; the default when it cannot be read) and
// `AuthVarPreBootPhase` share it.
inline constexpr EFI_GUID kSecureBootSetupGuid = {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
inline constexpr UINTN kSecureBootSetupSize = 7;
inline constexpr UINT8 kSecureBootSetupDefault[kSecureBootSetupSize] = {0x00, 0x01, 0x00, 0x01, 0x04, 0x04, 0x04};

// The Secure Boot variables the variable services keep besides the standard ones.
inline constexpr EFI_GUID kDeploymentModeNvGuid = {0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
inline constexpr EFI_GUID kVendorKeysNvGuid = {0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};
inline constexpr EFI_GUID kSystemAccessGuid = {0xE770BB69, 0xBCB4, 0x4D04, {0x9E, 0x97, 0x23, 0xFF, 0x94, 0x56, 0xFE, 0xAC}};

// The fixed boot order's variables (UefiDevOrder, FixedBootPriorities among them).
inline constexpr EFI_GUID kFixedBootOrderGuid = {0x0C923CA9, 0xDF73, 0x4AC8, {0xB6, 0xD2, 0x98, 0xDD, 0xC3, 0x0D, 0x99, 0xFC}};
// The boot manager's defaults and its policy for new options.
inline constexpr EFI_GUID kDefaultLegacyDevOrderGuid = {0x3C4EAD08, 0x45AE, 0x4315, {0x8D, 0x15, 0xA6, 0x0E, 0xAA, 0x8C, 0xAF, 0x69}};
inline constexpr EFI_GUID kDefaultBootOrderGuid = {0x45CF35F6, 0x0D6E, 0x4D04, {0x85, 0x6A, 0x03, 0x70, 0xA5, 0xB1, 0x6F, 0x53}};
inline constexpr EFI_GUID kNewOptionPolicyGuid = {0x69ECC1BE, 0xA981, 0x446D, {0x8E, 0xB6, 0xAF, 0x0E, 0x53, 0xD0, 0x6C, 0xE8}};
inline constexpr EFI_GUID kQelLegacyBootGuid = {0x120D28AA, 0x6630, 0x46F0, {0x81, 0x57, 0xC0, 0xAD, 0xC2, 0x38, 0x3B, 0xF5}};

// The platform's own variables (QelPeiVarStr, MonotonicCounter, RaidDriverBlockingStatus); the
// store keeps every variable of this vendor through the second reclaim pass.
inline constexpr EFI_GUID kNvramKeepOnReclaimGuid = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};

// `MonotonicCounter` (u32, NV|BS|RT) under the platform's own vendor: the high 32 bits of the
// monotonic count, one higher at every start.
inline constexpr const EFI_GUID &kMonotonicCounterGuid = kNvramKeepOnReclaimGuid;
inline constexpr CHAR16 kMonotonicCounterName[] = u"MonotonicCounter";

// `ServerSetup`, the server management page's choices (572 bytes): byte 0 turns IPMI support on
// (any value but 0), byte 23 chooses the BMC's interface type (1 KCS, 3 BT, 4 SSIF).
inline constexpr EFI_GUID kServerSetupGuid = {0x01239999, 0xFC0E, 0x4B6E, {0x9E, 0x79, 0xD5, 0x4D, 0x5D, 0xB6, 0xCD, 0x20}};
inline constexpr UINTN kServerSetupSize = 572;
inline constexpr UINTN kServerSetupIpmiSupport = 0;
inline constexpr UINTN kServerSetupInterfaceType = 23;
// `IpmiCmosClear` (1 byte, non-volatile, boot-service access): 1 asks the platform to clear the
// CMOS settings at the next start. IpmiTransportRt writes it for a BMC's request and deletes it at
// the next start.
inline constexpr EFI_GUID kIpmiCmosClearGuid = {0x675B8766, 0x7F03, 0x4181, {0x9B, 0xE1, 0x73, 0xBC, 0x45, 0xDF, 0xF7, 0x99}};
// The fixed boot order's setup page keeps FixedBoot under its own vendor; QelEmaIndications tells
// the management agent outside this system that boot options came, went or moved.
inline constexpr EFI_GUID kFixedBootSetupGuid = {0xDE8AB926, 0xEFDA, 0x4C23, {0xBB, 0xC4, 0x98, 0xFD, 0x29, 0xAA, 0x00, 0x69}};
inline constexpr EFI_GUID kQelEmaIndicationsGuid = {0xEB41D646, 0xF49F, 0x4655, {0x91, 0x65, 0x21, 0xD1, 0x22, 0x4E, 0x39, 0x32}};
// LegacyDevOrder and OldLegacyDevOrder, the legacy BIOS's order of the devices in each group.
inline constexpr EFI_GUID kLegacyDevOrderGuid = {0xA56074DB, 0x65FE, 0x45F7, {0xBD, 0x21, 0x2D, 0x2B, 0xDD, 0x8E, 0x96, 0x52}};
// What the BMC's boot-device override leaves for the next boot: IpmiBootFlags,
// IpmiMatchBootOptionData, IpmiLegacyDevOrder, IpmiOldLegacyDevOrder, BootOrderBeforeIpmiBoot.
inline constexpr EFI_GUID kIpmiBootOverrideGuid = {0x842680F2, 0x1A9C, 0x48E6, {0xA4, 0x33, 0xBE, 0x9A, 0xCB, 0x0D, 0xD4, 0x38}};
// BootFlow: where the setup engine goes after the boot manager (4: into setup).
inline constexpr EFI_GUID kBootFlowGuid = {0xEF152FB4, 0x7B2F, 0x427D, {0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64}};
inline constexpr UINT32 kBootFlowEnterSetup = 4;
