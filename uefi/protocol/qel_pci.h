// The board's PCI description and the PCI host bridge driver's records as the board and SMM see
// them: QelBoardInfo2 (the board table), QelBoardPciInit (the board's call-outs),
// HostBridgePrivate and RootBridgePrivate (handed to SMM through QelPciSmmHandoff), the
// "QelOutOfRes" record of a request that could not be placed, and the per-device setup variable.
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/pci_host_bridge.h"
#include "uefi/protocol/pci_root_bridge_io.h"

// ---- QelBoardInfo2 --------------------------------------------------------------------------
// The interface is the table: a 32-byte header, DeviceCount entries of 345 bytes, then
// FixedResourceCount records of 36 bytes. TableSize covers all of it; readers check every entry
// against it.
#pragma pack(push, 1)
struct QEL_BOARD_INFO2_HEADER {
  UINT64 Signature;  // "$QELBRD2"
  UINT32 Revision;
  UINT32 TableSize;
  UINT64 Reserved;
  UINT32 DeviceCount;
  UINT32 FixedResourceCount;
};
static_assert(sizeof(QEL_BOARD_INFO2_HEADER) == 32);

struct QEL_BOARD_PCI_ENTRY {
  UINT32 ParentIndex;  // board index of the entry above this one
  UINT32 Segment;
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT8 Reserved0[5];
  UINT64 Attributes;  // host bridge: allocation attributes; root bridge: supported attributes
  CHAR8 AslName[33];  // four characters used
  UINT8 Flags57;      // bit 0 host bridge, bit 1 root bridge, bit 2 hot-plug capable
  UINT8 Reserved58;
  UINT8 Flags59;      // bit 4 slot that may hold a hot-plug controller; bit 0 not counted as a child
  UINT8 Reserved60;
  UINT8 Flags61;      // bit 4 the entry has a "PCI_DEV_%X_PCI" setup variable
  UINT8 Reserved62[263];
  UINT32 CalloutIndex;  // 0: none
  UINT8 Reserved329[16];
};
static_assert(sizeof(QEL_BOARD_PCI_ENTRY) == 345);
static_assert(__builtin_offsetof(QEL_BOARD_PCI_ENTRY, Attributes) == 16);
static_assert(__builtin_offsetof(QEL_BOARD_PCI_ENTRY, AslName) == 24);
static_assert(__builtin_offsetof(QEL_BOARD_PCI_ENTRY, Flags57) == 57);
static_assert(__builtin_offsetof(QEL_BOARD_PCI_ENTRY, Flags61) == 61);
static_assert(__builtin_offsetof(QEL_BOARD_PCI_ENTRY, CalloutIndex) == 325);

struct QEL_BOARD_FIXED_RESOURCE {
  UINT64 Base;
  UINT64 Length;
  UINT32 GcdType;      // EFI_GCD_MEMORY_TYPE or, for an I/O range, EFI_GCD_IO_TYPE
  UINT64 Attributes;   // all ones: an I/O range
  UINT8 Reserved[8];
};
static_assert(sizeof(QEL_BOARD_FIXED_RESOURCE) == 36);
#pragma pack(pop)

inline constexpr UINT64 kQelBoardInfo2Signature = 0x324452424C455124ull;  // "$QELBRD2"
inline constexpr UINTN kQelBoardTableHeaderSize = 32;
inline constexpr UINTN kQelBoardEntrySize = 345;
inline constexpr UINTN kQelBoardFixedResourceSize = 36;
inline constexpr UINT8 kQelBoardHostBridge = 0x01;
inline constexpr UINT8 kQelBoardRootBridge = 0x02;
inline constexpr UINT8 kQelBoardHotPlugCapable = 0x04;
inline constexpr UINT8 kQelBoardSlot = 0x10;       // Flags59
inline constexpr UINT8 kQelBoardNotChild = 0x01;   // Flags59
inline constexpr UINT8 kQelBoardHasDevSetup = 0x10;  // Flags61
inline constexpr EFI_GUID kQelBoardInfo2Guid = {0x4FC0733F, 0x6FD2, 0x491B, {0xA8, 0x90, 0x53, 0x74, 0x52, 0x1B, 0xF4, 0x8F}};

// ---- QelBoardPciInit ------------------------------------------------------------------------
// The call-out table: a signature, the number of function slots, then the slots. Slot 0 is the
// board's common call-out; an entry names its own by index.
struct QEL_PCI_INIT_PARAMETERS {
  UINT64 Signature;  // "$PCIINIT"
  UINT32 Step;       // 12 host bridge, 13 and 14 root bridge
  UINT32 Reserved0;
  void *Record;      // HostBridgePrivate or RootBridgePrivate
  void *StepData;    // 13: UINTN * (root bridge's index in its host bridge); 14: the bus descriptor
  UINT64 Reserved1[2];
};
static_assert(sizeof(QEL_PCI_INIT_PARAMETERS) == 48);
struct QEL_BOARD_PCI_INIT;
using QEL_PCI_INIT_CALLOUT = EFI_STATUS(EFIAPI *)(QEL_BOARD_PCI_INIT *table, UINT64 *index, QEL_PCI_INIT_PARAMETERS *parameters);
struct QEL_BOARD_PCI_INIT {
  UINT64 Signature;
  UINT64 Count;                        // slots in Callouts
  QEL_PCI_INIT_CALLOUT Callouts[1];    // Count of them
};
inline constexpr UINT64 kQelPciInitSignature = 0x54494E4949435024ull;  // "$PCIINIT"
inline constexpr UINT32 kQelPciInitHostBridge = 12;
inline constexpr UINT32 kQelPciInitRootBridge = 13;
inline constexpr UINT32 kQelPciInitRootBridgeBus = 14;
inline constexpr EFI_GUID kQelBoardPciInitGuid = {0x8F2C6A15, 0x3D47, 0x4E9B, {0xA1, 0x5C, 0x72, 0x0E, 0x9B, 0x34, 0xD8, 0x61}};

// ---- The host bridge driver's records ------------------------------------------------------
struct QEL_ITEM_LIST {
  UINT64 Capacity;
  UINT64 Count;
  void **Items;
};
static_assert(sizeof(QEL_ITEM_LIST) == 24);

struct QEL_ROOT_BRIDGE_APERTURE {
  UINT64 Base;
  UINT64 Length;
  UINT64 Limit;
  UINT64 Alignment;
  UINT64 MaxAddress;
  UINT32 AllocType;
};
static_assert(sizeof(QEL_ROOT_BRIDGE_APERTURE) == 48);

enum QEL_APERTURE_KIND : UINT32 { kApertureBus, kApertureIo, kApertureMem32, kApertureMem64, kApertureCount };

struct QEL_HOST_BRIDGE_PRIVATE {
  EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL ResAlloc;
  EFI_HANDLE Handle;
  EFI_HANDLE ImageHandle;
  QEL_ITEM_LIST RootBridges;  // QEL_ROOT_BRIDGE_PRIVATE *
  UINT32 LastPhase;           // ~0: none yet
  UINT32 Reserved0;
  UINT64 AllocAttributes;
  void *HotPlug;
  const QEL_BOARD_PCI_ENTRY *BoardEntry;
  UINT64 BoardIndex;
  QEL_BOARD_PCI_INIT *Callouts;
  UINT64 Signature;  // "$QELPCI$"
  UINT64 Reserved1;
};
static_assert(sizeof(QEL_HOST_BRIDGE_PRIVATE) == 168);

struct QEL_ROOT_BRIDGE_PRIVATE {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL Io;
  EFI_HANDLE Handle;
  EFI_HANDLE ImageHandle;
  void *DevicePath;
  QEL_HOST_BRIDGE_PRIVATE *HostBridge;
  UINT64 Supports;
  UINT64 Attributes;
  QEL_ITEM_LIST Descriptors;  // EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR *
  UINT8 Submitted;
  UINT8 Configured;
  UINT8 Hidden;      // a call-out 13 may set it
  UINT8 BusRangeCached;
  UINT32 BusBase;
  UINT32 BusLimit;
  UINT32 Reserved0;
  const CHAR8 *AslName;
  QEL_ROOT_BRIDGE_APERTURE Apertures[kApertureCount];
  const QEL_BOARD_PCI_ENTRY *BoardEntry;
  UINT64 BoardIndex;
  QEL_BOARD_PCI_INIT *Callouts;
  UINT64 Signature;  // "$QELRBR$"
  UINT16 BusBaseDelta;
  UINT8 Reserved1[30];
};
static_assert(sizeof(QEL_ROOT_BRIDGE_PRIVATE) == 504);
static_assert(__builtin_offsetof(QEL_ROOT_BRIDGE_PRIVATE, Apertures) == 248);

inline constexpr UINT64 kQelHostBridgeSignature = 0x244943504C455124ull;  // "$QELPCI$"
inline constexpr UINT64 kQelRootBridgeSignature = 0x245242524C455124ull;  // "$QELRBR$"

struct QEL_PCI_SMM_HANDOFF {
  UINT64 HostBridgeCount;
  QEL_HOST_BRIDGE_PRIVATE *HostBridges;
};
inline constexpr EFI_GUID kQelPciSmmHandoffGuid = {0x6FCE3BB9, 0x9742, 0x4CFD, {0x8E, 0x9E, 0x39, 0xF9, 0x8D, 0xCA, 0x32, 0x71}};

// ---- Variables ------------------------------------------------------------------------------
// A request that could not be placed: the descriptor as submitted and a failure counter (0 at the
// first failure of a boot). Volatile, boot-services access only.
#pragma pack(push, 1)
struct QEL_OUT_OF_RES {
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Descriptor;
  UINT64 Counter;
};
#pragma pack(pop)
static_assert(sizeof(QEL_OUT_OF_RES) == 54);
inline constexpr EFI_GUID kQelOutOfResGuid = {0xF26DEC72, 0x19CF, 0x4E26, {0xB1, 0xAD, 0x0F, 0x6A, 0xEF, 0x4F, 0x1D, 0x47}};
inline constexpr CHAR16 kQelOutOfResName[] = u"QelOutOfRes";

// "PCI_DEV_%X_PCI" (the board index in upper-case hexadecimal): 9 bytes; byte 8 not 0 excludes the
// device from hot-plug reserves.
inline constexpr EFI_GUID kQelPciDevSetupGuid = {0xACA9F304, 0x21E2, 0x4852, {0x98, 0x75, 0x7F, 0xF4, 0x88, 0x1D, 0x67, 0xA5}};
inline constexpr UINTN kQelPciDevSetupSize = 9;

// ---- Resume records through SMM --------------------------------------------------------------
// The message header of the host bridge's boot-script records, and the protocol whose presence
// says SMM takes them.
inline constexpr EFI_GUID kQelPciSmmBootScriptHeaderGuid = {0x28932A0F, 0x3784, 0x4791, {0xB3, 0x35, 0x33, 0x43, 0x49, 0xAF, 0xCA, 0x1C}};
inline constexpr EFI_GUID kQelPciSmmBootScriptReadyGuid = {0xB2E3155F, 0x9D2C, 0x4C5B, {0xB5, 0x7C, 0x87, 0x7E, 0x4B, 0xFD, 0xC6, 0x83}};
// One record in the 100-byte buffer the message points at.
struct QEL_PCI_SMM_BOOT_SCRIPT_RECORD {
  UINT16 OpCode;
  UINT8 Reserved0[6];
  UINT32 Width;
  UINT8 Reserved1[4];
  UINT64 Address;
  UINT64 Count;
  UINT64 Value;
};
static_assert(sizeof(QEL_PCI_SMM_BOOT_SCRIPT_RECORD) == 40);
inline constexpr UINTN kQelPciSmmRecordBufferSize = 100;
inline constexpr UINT16 kQelPciSmmBootScriptClose = 0xAA77;
