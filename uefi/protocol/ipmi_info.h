// What IpmiTransportRt's start-up found out about the BMC and publishes for other drivers: the
// self-test log (EfiBmcSelfTestLog) and the identity service (QelIpmiInfo), with the status-code
// caller the start-up reports under and the board settings its work before boot reads.
#pragma once

#include <cstddef>

#include "uefi/base.h"

// EfiBmcSelfTestLog's interface is this record (boot-services pool; gone with boot services).
inline constexpr UINT32 kBmcSelfTestLogMaxCodes = 20;
struct BmcSelfTestRecord {
  UINT32 Count;       // status codes held, at most kBmcSelfTestLogMaxCodes
  UINT32 Codes[21];   // in the order they were reported; the last slot is never used
  UINT8 DeviceIdValid;  // Get Device ID succeeded during the start-up
  // The Get Device ID answer, completion code first: byte 1 device ID, 2 revision, 3 and 4 the
  // firmware revision, 5 the IPMI version, 7 to 9 the manufacturer, 10 and 11 the product.
  UINT8 DeviceIdResponse[16];
  UINT32 BmcState;    // the transport's BmcState when the checks ended
};
static_assert(sizeof(BmcSelfTestRecord) == 112);
static_assert(offsetof(BmcSelfTestRecord, DeviceIdValid) == 88);
static_assert(offsetof(BmcSelfTestRecord, BmcState) == 108);
inline constexpr EFI_GUID kEfiBmcSelfTestLogGuid = {0x9FE6A332, 0x1A1F, 0x43E3, {0xBD, 0x25, 0xF7, 0x89, 0x1C, 0x6F, 0xC7, 0x4A}};

// The identity GetBmcInfo hands out.
struct BmcInfo {
  UINT8 DeviceId;
  UINT8 DeviceRevision;  // low four bits of Get Device ID byte 2
  UINT8 FirmwareMajor;   // low seven bits of byte 3
  UINT8 FirmwareMinor;   // BCD
  UINT8 IpmiVersion;     // BCD, low digit first (0x02 is 2.0)
  UINT8 InterfaceType;
  UINT32 BmcState;
};
static_assert(sizeof(BmcInfo) == 12);
static_assert(offsetof(BmcInfo, BmcState) == 8);

// Run-time pool, members called without an interface pointer.
struct QelIpmiInfo {
  UINT64 Revision;  // 0
  EFI_STATUS(EFIAPI *GetBmcInfo)(BmcInfo *Info);
  // Two members this system does not offer: they answer EFI_INVALID_PARAMETER whatever they get.
  EFI_STATUS(EFIAPI *Reserved2)(void *Argument);
  EFI_STATUS(EFIAPI *Reserved3)(void *Argument);
};
static_assert(sizeof(QelIpmiInfo) == 32);
inline constexpr EFI_GUID kQelIpmiInfoGuid = {0xB32CC448, 0xD76A, 0x416D, {0x8C, 0x9A, 0x35, 0xD5, 0x8C, 0x07, 0xB8, 0x5E}};

// The caller ID of the start-up's status codes (errors of the BMC, minor severity).
inline constexpr EFI_GUID kIpmiStartupCallerGuid = {0x6372357A, 0x06D7, 0x43EF, {0xB5, 0x5C, 0x19, 0x64, 0xF3, 0xDD, 0x69, 0x16}};

// The local PCD token (UINT8) holding the interface type chosen in ServerSetup, for other drivers.
inline constexpr UINTN kPcdIpmiInterfaceType = 63;

// The board's settings for the BMC's PCI functions (UINT32 tokens of this token space): the value
// the BMC chip wants in its unlock register before its subsystem-ID register takes a write, and
// the subsystem identifier written there (vendor in the low 16 bits, subsystem in the high 16).
inline constexpr EFI_GUID kIpmiBoardTokenSpaceGuid = {0x5C1B6E0D, 0x8A43, 0x4F27, {0x9E, 0x61, 0x3D, 0x0B, 0x72, 0xC4, 0xA8, 0x15}};
inline constexpr UINTN kPcdBmcPciUnlockValue = 1;
inline constexpr UINTN kPcdBmcPciSubsystemId = 2;
