// The TPM as firmware reaches it: the TCG2 protocol of the TCG EFI protocol specification
// (commands sent to the TPM, the event log), the older TCG protocol whose presence alone matters
// here, and the platform's TCG service that measures images and partition tables into the log.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

#pragma pack(push, 1)
struct EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  UINT32 HashAlgorithmBitmap;
  UINT32 SupportedEventLogs;
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPCRBanks;
  UINT32 ActivePcrBanks;
};
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 30);

struct EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  UINT32 PCRIndex;
  UINT32 EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

struct EFI_TCG2_EVENT {
  UINT32 Size;  // the whole structure, event data included
  EFI_TCG2_EVENT_HEADER Header;
  // UINT8 Event[] follows.
};
static_assert(sizeof(EFI_TCG2_EVENT) == 18);
#pragma pack(pop)

inline constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA1 = 0x00000001;
inline constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA256 = 0x00000002;
inline constexpr UINT32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001;
inline constexpr UINT32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;
inline constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;
inline constexpr UINT64 EFI_TCG2_EXTEND_ONLY = 0x0000000000000001ull;
inline constexpr UINT64 PE_COFF_IMAGE = 0x0000000000000010ull;

struct EFI_TCG2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetCapability)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
  EFI_STATUS(EFIAPI *GetEventLog)(EFI_TCG2_PROTOCOL *This, UINT32 EventLogFormat, EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                  EFI_PHYSICAL_ADDRESS *EventLogLastEntry, BOOLEAN *EventLogTruncated);
  EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                         EFI_TCG2_EVENT *EfiTcgEvent);
  EFI_STATUS(EFIAPI *SubmitCommand)(EFI_TCG2_PROTOCOL *This, UINT32 InputParameterBlockSize, UINT8 *InputParameterBlock,
                                    UINT32 OutputParameterBlockSize, UINT8 *OutputParameterBlock);
  EFI_STATUS(EFIAPI *GetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks);
  EFI_STATUS(EFIAPI *SetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 ActivePcrBanks);
  EFI_STATUS(EFIAPI *GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *OperationPresent, UINT32 *Response);
};
inline constexpr EFI_GUID kEfiTcg2ProtocolGuid = {0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};

// The TCG 1.2 protocol: only whether a platform has it is asked.
inline constexpr EFI_GUID kEfiTcgProtocolGuid = {0xF541796D, 0xA62E, 0x4954, {0xA7, 0x75, 0x95, 0x84, 0xF6, 0x1B, 0x9C, 0xDD}};

// The platform's TCG service: the members are called without an interface pointer.
struct EfiTcgPlatform {
  // Measures a PE/COFF image held at ImageAddress (ImageSize bytes) whose header says it was linked
  // for LinkTimeBase and of subsystem ImageType; FilePath names where it came from (may be NULL).
  EFI_STATUS(EFIAPI *MeasurePeImage)(BOOLEAN BootPolicy, EFI_PHYSICAL_ADDRESS ImageAddress, UINTN ImageSize, UINTN LinkTimeBase, UINT16 ImageType,
                                     EFI_HANDLE DeviceHandle, EFI_DEVICE_PATH_PROTOCOL *FilePath);
  // Logs an action string (EV_EFI_ACTION).
  EFI_STATUS(EFIAPI *MeasureAction)(const CHAR8 *String);
  // Measures the GUID partition table of the disk whose block I/O the path leads to.
  EFI_STATUS(EFIAPI *MeasureGpt)(EFI_DEVICE_PATH_PROTOCOL *DevicePath);
};
static_assert(offsetof(EfiTcgPlatform, MeasureGpt) == 2 * 8);
inline constexpr EFI_GUID kEfiTcgPlatformProtocolGuid = {0x8C4C9A41, 0xBF56, 0x4627, {0x9E, 0x0A, 0xC8, 0x38, 0x6D, 0x66, 0x11, 0x5C}};

// Event types of the PC Client platform firmware profile.
inline constexpr UINT32 EV_NO_ACTION = 0x00000003;
inline constexpr UINT32 EV_SEPARATOR = 0x00000004;
inline constexpr UINT32 EV_EFI_BOOT_SERVICES_APPLICATION = 0x80000003;
inline constexpr UINT32 EV_EFI_BOOT_SERVICES_DRIVER = 0x80000004;
inline constexpr UINT32 EV_EFI_RUNTIME_SERVICES_DRIVER = 0x80000005;
inline constexpr UINT32 EV_EFI_GPT_EVENT = 0x80000006;
inline constexpr UINT32 EV_EFI_ACTION = 0x80000007;

// TPM 2.0 algorithm identifiers.
inline constexpr UINT16 TPM_ALG_SHA1 = 0x0004;
inline constexpr UINT16 TPM_ALG_SHA256 = 0x000B;
