// The NVM Express pass-thru protocol an NVMe controller driver puts on the controller's handle:
// admin and I/O commands sent as they are, with their completion queue entries returned.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

struct EFI_NVM_EXPRESS_PASS_THRU_MODE {
  UINT32 Attributes;
  UINT32 IoAlign;
  UINT32 NvmeVersion;
};

inline constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL = 0x0001;
inline constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL = 0x0002;

// Which of the command's double words carry a value.
inline constexpr UINT8 CDW2_VALID = 0x01;
inline constexpr UINT8 CDW3_VALID = 0x02;
inline constexpr UINT8 CDW10_VALID = 0x04;
inline constexpr UINT8 CDW11_VALID = 0x08;
inline constexpr UINT8 CDW12_VALID = 0x10;
inline constexpr UINT8 CDW13_VALID = 0x20;
inline constexpr UINT8 CDW14_VALID = 0x40;
inline constexpr UINT8 CDW15_VALID = 0x80;

struct NVME_CDW0 {
  UINT32 Opcode : 8;
  UINT32 FusedOperation : 2;
  UINT32 Reserved : 22;
};
static_assert(sizeof(NVME_CDW0) == 4);

struct EFI_NVM_EXPRESS_COMMAND {
  NVME_CDW0 Cdw0;
  UINT8 Flags;
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
};
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Nsid) == 8);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw10) == 20);

struct EFI_NVM_EXPRESS_COMPLETION {
  UINT32 DW0;
  UINT32 DW1;
  UINT32 DW2;
  UINT32 DW3;
};

inline constexpr UINT8 NVME_ADMIN_QUEUE = 0x00;
inline constexpr UINT8 NVME_IO_QUEUE = 0x01;

struct EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET {
  UINT64 CommandTimeout;  // in 100 ns units; 0 waits for ever
  void *TransferBuffer;
  UINT32 TransferLength;
  void *MetadataBuffer;
  UINT32 MetadataLength;
  UINT8 QueueType;
  EFI_NVM_EXPRESS_COMMAND *NvmeCmd;
  EFI_NVM_EXPRESS_COMPLETION *NvmeCompletion;
};

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
  EFI_NVM_EXPRESS_PASS_THRU_MODE *Mode;
  EFI_STATUS(EFIAPI *PassThru)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *self, UINT32 namespaceId,
                               EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet, EFI_EVENT event);
  EFI_STATUS(EFIAPI *GetNextNamespace)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *self, UINT32 *namespaceId);
  EFI_STATUS(EFIAPI *BuildDevicePath)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *self, UINT32 namespaceId, EFI_DEVICE_PATH_PROTOCOL **devicePath);
  EFI_STATUS(EFIAPI *GetNamespace)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *devicePath, UINT32 *namespaceId);
};

inline constexpr EFI_GUID kEfiNvmExpressPassThruProtocolGuid = {0x52C78312, 0x8EDC, 0x4233, {0x98, 0xF2, 0x1A, 0x1A, 0xA5, 0xE3, 0x88, 0xA5}};

// Admin opcode and CNS value of Identify Controller, and where the controller's strings sit in
// the 4096-byte answer.
inline constexpr UINT8 kNvmeAdminIdentify = 0x06;
inline constexpr UINT32 kNvmeIdentifyController = 1;
inline constexpr UINTN kNvmeIdentifySize = 4096;
inline constexpr UINTN kNvmeIdentifySerialOffset = 4;
inline constexpr UINTN kNvmeIdentifySerialSize = 20;
inline constexpr UINTN kNvmeIdentifyModelOffset = 24;
inline constexpr UINTN kNvmeIdentifyModelSize = 40;
