// The boot-settings image the boot manager and the BMC exchange ("ZRBS", version 0x0103): the
// boot mode, the group priorities of the fixed boot order, a few Setup bytes, one record per boot
// device by group and the custom boot options. Little-endian, at most 711 bytes. The BMC hands an
// image back in a GUID hand-off block; the board maker's OOB library and its gate protocol (both
// outside this system) compare digests of what was sent.
#pragma once

#include "uefi/base.h"

inline constexpr UINT8 kBootSettingsSignature[4] = {'Z', 'R', 'B', 'S'};
inline constexpr UINT16 kBootSettingsVersion = 0x0103;
inline constexpr UINTN kBootSettingsImageMax = 711;

// Offsets of the header fields.
inline constexpr UINTN kBootSettingsVersionAt = 4;
inline constexpr UINTN kBootSettingsBootModeAt = 6;
inline constexpr UINTN kBootSettingsSetup274At = 7;
inline constexpr UINTN kBootSettingsSetup250At = 8;
inline constexpr UINTN kBootSettingsPrioritiesAt = 9;     // FixedBootPriorities bytes 1-128
inline constexpr UINTN kBootSettingsPrioritiesSize = 128;
inline constexpr UINTN kBootSettingsNetworkStackAt = 137;  // NetworkStackVar bytes 0-2
inline constexpr UINTN kBootSettingsSetup336At = 140;
inline constexpr UINTN kBootSettingsSetup337At = 141;
inline constexpr UINTN kBootSettingsOpromPolicyAt = 142;   // Setup bytes 289-334
inline constexpr UINTN kBootSettingsOpromPolicySize = 46;
inline constexpr UINTN kBootSettingsGroupLengthAt = 188;   // G
inline constexpr UINTN kBootSettingsOptionLengthAt = 190;  // O
inline constexpr UINTN kBootSettingsHeaderSize = 192;

// A group record: UINT32 group type, UINT8 L, then L bytes of entries. An entry of a device group
// is {UINT16 PCI location (bus << 8 | device << 3 | function, 0xFFFF none); UINT8 port; UINT8
// state}; the firmware application's group (0x21) has 1-byte entries, the state alone.
inline constexpr UINTN kBootSettingsGroupHeader = 5;
inline constexpr UINTN kBootSettingsDeviceEntry = 4;
inline constexpr UINTN kBootSettingsAppEntry = 1;
inline constexpr UINT8 kBootSettingsEnabled = 0x45;
inline constexpr UINT8 kBootSettingsDisabled = 0x44;
inline constexpr UINT8 kBootSettingsNoPort = 0xFF;
inline constexpr UINT8 kBootSettingsPortIpv4 = 4;
inline constexpr UINT8 kBootSettingsPortIpv6 = 6;
inline constexpr UINT8 kBootSettingsPortUri = 0x48;
inline constexpr UINT16 kBootSettingsNoLocation = 0xFFFF;
// An option record is an EFI_LOAD_OPTION body without optional data.

// The image the BMC wants applied, left by a pre-DXE component: the hand-off block's data.
inline constexpr EFI_GUID kOobBootSettingsHobGuid = {0xABB76498, 0xE1FA, 0x4DCD, {0x97, 0x15, 0x4D, 0x92, 0x24, 0x1A, 0x6C, 0x14}};

#pragma pack(push, 1)
// HvxOobLibrary: the board maker's OOB library. Only the version and the digest function (at byte
// 20) are used here.
struct HvxOobLibrary {
  UINT32 Version;
  UINT8 Members[16];
  EFI_STATUS(EFIAPI *ComputeDigest)(const void *image, UINTN size, UINT8 *digest);  // 16 bytes out
};
// The gate protocol of the OOB side: byte 110 non-zero lets the digests be compared.
struct HvxOobGate {
  UINT8 Settings[110];
  UINT8 CompareDigest;
};
#pragma pack(pop)
static_assert(offsetof(HvxOobLibrary, ComputeDigest) == 20);
static_assert(offsetof(HvxOobGate, CompareDigest) == 110);
inline constexpr UINT32 kHvxOobLibraryVersion = 181;
inline constexpr UINTN kBootSettingsDigestSize = 16;
inline constexpr EFI_GUID kHvxOobLibraryGuid = {0x1A48C1C9, 0xAF1B, 0xC3A2, {0xA4, 0x29, 0x8E, 0xA3, 0xC5, 0x3D, 0x6A, 0x9D}};
inline constexpr EFI_GUID kHvxOobGateGuid = {0x27723F8B, 0x25A8, 0x4DA1, {0xA3, 0xFC, 0x7B, 0x30, 0xE9, 0x87, 0x1D, 0xC7}};
