// Capsules: the header every capsule starts with, the configuration table of capsules that ask to
// be published, the variables through which the operating system hands capsules to the firmware,
// and the platform's capsule and ESRT services the boot manager calls.
#pragma once

#include "uefi/base.h"
#include "uefi/system_table.h"  // EFI_CAPSULE_HEADER

inline constexpr UINT32 CAPSULE_FLAGS_PERSIST_ACROSS_RESET = 0x00010000;
inline constexpr UINT32 CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE = 0x00020000;
inline constexpr UINT32 CAPSULE_FLAGS_INITIATE_RESET = 0x00040000;

// The configuration table of one capsule GUID: the count, then that many capsule pointers.
struct EFI_CAPSULE_TABLE {
  UINT32 CapsuleArrayNumber;
  void *CapsulePtr[1];
};
static_assert(offsetof(EFI_CAPSULE_TABLE, CapsulePtr) == 8);

// The vendor of CapsuleUpdateData, CapsuleUpdateData1, ...: each holds the physical address of a
// scatter-gather list the operating system left for the next boot.
inline constexpr EFI_GUID kEfiCapsuleVendorGuid = {0x711C703F, 0xC285, 0x4B10, {0xA3, 0xB0, 0x36, 0xEC, 0xBD, 0x3C, 0x8B, 0xE2}};

// The platform's capsule service: member 0 processes what the capsules of this boot carry.
struct QelCapsuleService {
  EFI_STATUS(EFIAPI *ProcessCapsules)(QelCapsuleService *This, UINTN Phase);
};
inline constexpr EFI_GUID kQelCapsuleServiceGuid = {0xEFE61723, 0xF2EE, 0x4B99, {0x8E, 0xE7, 0x57, 0x2E, 0x34, 0xA3, 0xE4, 0x29}};

// The ESRT management service: the firmware resource table kept in step with the firmware
// management protocols (member 4).
struct EFI_SYSTEM_RESOURCE_ENTRY {
  EFI_GUID FwClass;
  UINT32 FwType;
  UINT32 FwVersion;
  UINT32 LowestSupportedFwVersion;
  UINT32 CapsuleFlags;
  UINT32 LastAttemptVersion;
  UINT32 LastAttemptStatus;
};
static_assert(sizeof(EFI_SYSTEM_RESOURCE_ENTRY) == 40);

struct EFI_SYSTEM_RESOURCE_TABLE {
  UINT32 FwResourceCount;
  UINT32 FwResourceCountMax;
  UINT64 FwResourceVersion;
  // FwResourceCount entries follow.
};
static_assert(sizeof(EFI_SYSTEM_RESOURCE_TABLE) == 16);
inline constexpr EFI_GUID kEfiSystemResourceTableGuid = {0xB122A263, 0x3661, 0x4F68, {0x99, 0x29, 0x78, 0xF8, 0xB0, 0xD6, 0x21, 0x80}};

struct EsrtManagementProtocol {
  EFI_STATUS(EFIAPI *GetEsrtEntry)(EFI_GUID *FwClass, EFI_SYSTEM_RESOURCE_ENTRY *Entry);
  EFI_STATUS(EFIAPI *UpdateEsrtEntry)(EFI_SYSTEM_RESOURCE_ENTRY *Entry);
  EFI_STATUS(EFIAPI *RegisterEsrtEntry)(EFI_SYSTEM_RESOURCE_ENTRY *Entry);
  EFI_STATUS(EFIAPI *UnRegisterEsrtEntry)(EFI_GUID *FwClass);
  EFI_STATUS(EFIAPI *SyncEsrtFmp)();
  EFI_STATUS(EFIAPI *LockEsrtRepository)();
};
static_assert(offsetof(EsrtManagementProtocol, SyncEsrtFmp) == 4 * 8);
inline constexpr EFI_GUID kEsrtManagementProtocolGuid = {0xA340C064, 0x723C, 0x4A9C, {0xA4, 0xDD, 0xD5, 0xB4, 0x7A, 0x26, 0xFB, 0xB0}};
