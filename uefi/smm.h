// System Management Mode interfaces of the PI specification (volume 4): the SMM system table,
// communication, the SMM base protocol and the software-SMI dispatcher.
#pragma once

#include "uefi/base.h"
#include "uefi/system_table.h"

inline constexpr UINT64 SMM_SMST_SIGNATURE = 0x54534D53ull;  // "SMST"
inline constexpr UINT32 EFI_SMM_SYSTEM_TABLE_REVISION = (1 << 16) | 70;

enum EFI_SMM_IO_WIDTH : UINT32 { SMM_IO_UINT8 = 0, SMM_IO_UINT16 = 1, SMM_IO_UINT32 = 2, SMM_IO_UINT64 = 3 };

struct EFI_SMM_CPU_IO2_PROTOCOL;
using EFI_SMM_CPU_IO2 = EFI_STATUS(EFIAPI *)(const EFI_SMM_CPU_IO2_PROTOCOL *self, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, void *buffer);

struct EFI_SMM_IO_ACCESS2 {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
};

struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};

using EFI_SMM_HANDLER_ENTRY_POINT2 = EFI_STATUS(EFIAPI *)(EFI_HANDLE dispatchHandle, const void *context, void *commBuffer, UINTN *commBufferSize);
using EFI_SMM_NOTIFY_FN = EFI_STATUS(EFIAPI *)(const EFI_GUID *protocol, void *interface, EFI_HANDLE handle);
using EFI_AP_PROCEDURE = void(EFIAPI *)(void *buffer);

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_STATUS(EFIAPI *SmmInstallConfigurationTable)(const EFI_SMM_SYSTEM_TABLE2 *systemTable, const EFI_GUID *guid, void *table, UINTN tableSize);
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_STATUS(EFIAPI *SmmAllocatePool)(EFI_MEMORY_TYPE poolType, UINTN size, void **buffer);
  EFI_STATUS(EFIAPI *SmmFreePool)(void *buffer);
  EFI_STATUS(EFIAPI *SmmAllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS(EFIAPI *SmmFreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS(EFIAPI *SmmStartupThisAp)(EFI_AP_PROCEDURE procedure, UINTN cpuNumber, void *procArguments);
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN *CpuSaveStateSize;
  void **CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  EFI_STATUS(EFIAPI *SmmInstallProtocolInterface)(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE interfaceType, void *interface);
  EFI_STATUS(EFIAPI *SmmUninstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface);
  EFI_STATUS(EFIAPI *SmmHandleProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
  EFI_STATUS(EFIAPI *SmmRegisterProtocolNotify)(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function, void **registration);
  EFI_STATUS(EFIAPI *SmmLocateHandle)(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol, void *searchKey, UINTN *bufferSize, EFI_HANDLE *buffer);
  EFI_STATUS(EFIAPI *SmmLocateProtocol)(const EFI_GUID *protocol, void *registration, void **interface);
  EFI_STATUS(EFIAPI *SmiManage)(const EFI_GUID *handlerType, const void *context, void *commBuffer, UINTN *commBufferSize);
  EFI_STATUS(EFIAPI *SmiHandlerRegister)(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID *handlerType, EFI_HANDLE *dispatchHandle);
  EFI_STATUS(EFIAPI *SmiHandlerUnRegister)(EFI_HANDLE dispatchHandle);
};
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 232);

// ---- Communication from DXE into SMM --------------------------------------------------------

struct EFI_MM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  // UINT8 Data[] follows.
};
static_assert(sizeof(EFI_MM_COMMUNICATE_HEADER) == 24);
using EFI_SMM_COMMUNICATE_HEADER = EFI_MM_COMMUNICATE_HEADER;

struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_STATUS(EFIAPI *Communicate)(const EFI_SMM_COMMUNICATION_PROTOCOL *self, void *commBuffer, UINTN *commSize);
};
inline constexpr EFI_GUID kEfiSmmCommunicationProtocolGuid = {0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_STATUS(EFIAPI *InSmm)(const EFI_SMM_BASE2_PROTOCOL *self, BOOLEAN *inSmram);
  EFI_STATUS(EFIAPI *GetSmstLocation)(const EFI_SMM_BASE2_PROTOCOL *self, EFI_SMM_SYSTEM_TABLE2 **smst);
};
inline constexpr EFI_GUID kEfiSmmBase2ProtocolGuid = {0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};

// ---- Software SMIs --------------------------------------------------------------------------

struct EFI_SMM_SW_REGISTER_CONTEXT {
  UINTN SwSmiInputValue;
};

struct EFI_SMM_SW_CONTEXT {
  UINTN SwSmiCpuIndex;
  UINT8 CommandPort;
  UINT8 DataPort;
};

struct EFI_SMM_SW_DISPATCH2_PROTOCOL {
  EFI_STATUS(EFIAPI *Register)(const EFI_SMM_SW_DISPATCH2_PROTOCOL *self, EFI_SMM_HANDLER_ENTRY_POINT2 dispatchFunction, EFI_SMM_SW_REGISTER_CONTEXT *registerContext, EFI_HANDLE *dispatchHandle);
  EFI_STATUS(EFIAPI *UnRegister)(const EFI_SMM_SW_DISPATCH2_PROTOCOL *self, EFI_HANDLE dispatchHandle);
  UINTN MaximumSwiValue;
};
inline constexpr EFI_GUID kEfiSmmSwDispatch2ProtocolGuid = {0x18A3C6DC, 0x5EEA, 0x48C8, {0xA1, 0xC1, 0xB5, 0x33, 0x89, 0xF9, 0x89, 0x99}};

// ---- Phase markers --------------------------------------------------------------------------

inline constexpr EFI_GUID kEfiSmmReadyToLockProtocolGuid = {0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};
inline constexpr EFI_GUID kEfiDxeSmmReadyToLockProtocolGuid = {0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
inline constexpr EFI_GUID kEfiSmmEndOfDxeProtocolGuid = {0x24E70042, 0xD5C5, 0x4260, {0x8C, 0x39, 0x0A, 0xD3, 0xAA, 0x32, 0xE9, 0x3D}};
