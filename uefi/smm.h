// System Management Mode interfaces of the PI specification (volume 4): the SMM system table,
// communication, the SMM base protocol and the software-SMI dispatcher.
#pragma once

#include "uefi/base.h"
#include "uefi/system_table.h"

inline constexpr UINT64 SMM_SMST_SIGNATURE = 0x54534D53ull;  // "SMST"
inline constexpr UINT32 EFI_SMM_SYSTEM_TABLE_REVISION = (1 << 16) | 70;

// What an SMI handler reports, and what SmiManage makes of it. PI numbers its own warnings and
// errors with the second-highest bit set, apart from the UEFI codes.
constexpr EFI_STATUS PiWarn(UINTN code) { return (kMaxBit >> 2) | code; }
inline constexpr EFI_STATUS EFI_WARN_INTERRUPT_SOURCE_PENDING = PiWarn(0);   // handled, source still pending; call the others
inline constexpr EFI_STATUS EFI_WARN_INTERRUPT_SOURCE_QUIESCED = PiWarn(1);  // handled and quiesced; call the others
inline constexpr EFI_STATUS EFI_INTERRUPT_PENDING = PiDxeErr(0);             // the source could not be quiesced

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

// The PI 1.7 form: the caller gives both addresses of the buffer, so it works after the virtual
// address change; SMM uses the physical one.
struct EFI_MM_COMMUNICATION2_PROTOCOL {
  EFI_STATUS(EFIAPI *Communicate)(const EFI_MM_COMMUNICATION2_PROTOCOL *self, void *commBufferPhysical, void *commBufferVirtual, UINTN *commSize);
};
inline constexpr EFI_GUID kEfiMmCommunication2ProtocolGuid = {0x378DAEDC, 0xF06B, 0x4446, {0x83, 0x14, 0x40, 0xAB, 0x93, 0x3C, 0x87, 0xA3}};

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_STATUS(EFIAPI *InSmm)(const EFI_SMM_BASE2_PROTOCOL *self, BOOLEAN *inSmram);
  EFI_STATUS(EFIAPI *GetSmstLocation)(const EFI_SMM_BASE2_PROTOCOL *self, EFI_SMM_SYSTEM_TABLE2 **smst);
};
inline constexpr EFI_GUID kEfiSmmBase2ProtocolGuid = {0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};

// ---- SMRAM ----------------------------------------------------------------------------------

inline constexpr UINT64 EFI_SMRAM_OPEN = 0x00000001;
inline constexpr UINT64 EFI_SMRAM_CLOSED = 0x00000002;
inline constexpr UINT64 EFI_SMRAM_LOCKED = 0x00000004;
inline constexpr UINT64 EFI_CACHEABLE = 0x00000008;
inline constexpr UINT64 EFI_ALLOCATED = 0x00000010;
inline constexpr UINT64 EFI_NEEDS_TESTING = 0x00000020;
inline constexpr UINT64 EFI_NEEDS_ECC_INITIALIZATION = 0x00000040;

struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);

struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_STATUS(EFIAPI *Open)(EFI_SMM_ACCESS2_PROTOCOL *self);
  EFI_STATUS(EFIAPI *Close)(EFI_SMM_ACCESS2_PROTOCOL *self);
  EFI_STATUS(EFIAPI *Lock)(EFI_SMM_ACCESS2_PROTOCOL *self);
  EFI_STATUS(EFIAPI *GetCapabilities)(const EFI_SMM_ACCESS2_PROTOCOL *self, UINTN *smramMapSize, EFI_SMRAM_DESCRIPTOR *smramMap);
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
inline constexpr EFI_GUID kEfiSmmAccess2ProtocolGuid = {0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};

// ---- Software SMIs --------------------------------------------------------------------------

struct EFI_SMM_SW_REGISTER_CONTEXT {
  UINTN SwSmiInputValue;
};

struct EFI_SMM_SW_CONTEXT {
  UINTN SwSmiCpuIndex;
  UINT8 CommandPort;
  UINT8 DataPort;
};
static_assert(sizeof(EFI_SMM_SW_CONTEXT) == 16);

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
inline constexpr EFI_GUID kEdkiiSmmExitBootServicesProtocolGuid = {0x296EB418, 0xC4C8, 0x4E05, {0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}};
inline constexpr EFI_GUID kEdkiiSmmReadyToBootProtocolGuid = {0x6E057ECF, 0xFA99, 0x4F39, {0x95, 0xBC, 0x59, 0xF9, 0x92, 0x1D, 0x17, 0xE4}};

// ---- Tables in the SMM system table -------------------------------------------------------

// A copy of the run-time services table that SMM drivers may use and patch; the SMM variable
// services put their own entries into it.
inline constexpr EFI_GUID kSmmRuntimeServicesTableGuid = {0x395C33FE, 0x287F, 0x413E, {0xA0, 0x55, 0x80, 0x88, 0xC0, 0xE1, 0xD4, 0x3E}};

// ---- The host's SMM core calls out to its platform driver ---------------------------------

// Installed in the SMM database by the platform's SMM driver: the SMM core calls it with TRUE
// before it dispatches an SMI's handlers and with FALSE after them, on every SMI.
struct SmmCorePlatformHookProtocol {
  EFI_STATUS(EFIAPI *SmmCorePlatformHook)(BOOLEAN save);
};
inline constexpr EFI_GUID kSmmCorePlatformHookProtocolGuid = {0x43F5E4DE, 0x41EF, 0x4C4A, {0xBF, 0x7E, 0xB8, 0xBA, 0x92, 0xF3, 0x4B, 0xC5}};

// ---- Raising SMIs from DXE ------------------------------------------------------------------

// The chipset's way to raise a software SMI: Trigger writes *DataPort to the data port and
// *CommandPort to the command port (either may be NULL: 0 is written).
struct EFI_SMM_CONTROL2_PROTOCOL {
  EFI_STATUS(EFIAPI *Trigger)(const EFI_SMM_CONTROL2_PROTOCOL *self, UINT8 *commandPort, UINT8 *dataPort, BOOLEAN periodic, UINTN activationInterval);
  EFI_STATUS(EFIAPI *Clear)(const EFI_SMM_CONTROL2_PROTOCOL *self, BOOLEAN periodic);
  UINTN MinimumTriggerPeriod;
};
inline constexpr EFI_GUID kEfiSmmControl2ProtocolGuid = {0x843DC720, 0xAB1E, 0x42CB, {0x93, 0x57, 0x8A, 0x00, 0x78, 0xF3, 0x56, 0x1B}};
