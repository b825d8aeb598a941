// The platform USB stack's interface and the shared data the boot manager fills for it before the
// stack runs its host controllers from SMM: the global data, the controller tables, one record per
// xHCI and EHCI controller, and the request of the software SMI that hands the controllers over.
// The layout is the stack's; what the boot manager stores in it is fixed here.
#pragma once

#include "uefi/base.h"

// QelUsbGlobalData::Flags.
inline constexpr UINT32 kQelUsbFlagEhciLegacyData = 1u << 21;
inline constexpr UINT32 kQelUsbFlagEhciOneBlock = 1u << 22;   // one EHCI memory block for all controllers
inline constexpr UINT32 kQelUsbFlagXhciPool = 1u << 23;       // one xHCI memory pool for all controllers
inline constexpr UINT32 kQelUsbFlagMapForDma = 1u << 24;      // controller memory is mapped for bus-master DMA
// QelUsbGlobalData::Flags2.
inline constexpr UINT32 kQelUsbFlag2EhciLegacyData = 1u << 2;
inline constexpr UINT32 kQelUsbFlag2AnyBridge = 1u << 10;     // controllers behind any bridge are taken
// QelUsbGlobalData::AllocationFlags and ::PublishFlags.
inline constexpr UINT8 kQelUsbAllocateBootServicesData = 1u << 4;
inline constexpr UINT8 kQelUsbDoNotPublishMemory = 1u << 4;

inline constexpr UINTN kQelUsbMaxControllers = 50;
inline constexpr UINTN kQelUsbRequestSize = 31;
// The request that hands the prepared controllers to the stack's SMM side.
inline constexpr UINT8 kQelUsbRequestFunction = 0x36;
inline constexpr UINT8 kQelUsbRequestSubFunction = 2;

struct QelUsbControllerTables {
  UINT32 XhciCount;
  UINT32 EhciCount;
  void *XhciArea;     // kQelUsbMaxControllers pointer slots at most, then the records, then the tables
  void *EhciArea;
  UINT8 *RequestArea;  // kQelUsbRequestSize bytes
};

struct QelUsbGlobalData {
  UINT32 Flags;
  UINT32 Flags2;
  UINT8 SmiHandOff;  // non-zero: the stack runs its controllers from SMM
  UINT8 SwSmiValue;
  UINT8 AllocationFlags;
  UINT8 PublishFlags;
  UINT8 SmiCall;     // non-zero: the prepared controllers are handed to SMM at once
  UINT8 Reserved[3];
  QelUsbControllerTables *ControllerTables;
};
static_assert(offsetof(QelUsbGlobalData, ControllerTables) == 16);

// Members are called without an interface pointer.
struct QelUsb {
  QelUsbGlobalData *GlobalData;
  void *Reserved0;
  void *Reserved1;
  void *Reserved2;
  void *Reserved3;
  void *Reserved4;
  // Called once the boot options are about to be built; what it does is the stack's.
  EFI_STATUS(EFIAPI *BeforeBootOptions)();
};
static_assert(offsetof(QelUsb, BeforeBootOptions) == 6 * 8);
inline constexpr EFI_GUID kQelUsbGuid = {0x2AD8E2D2, 0x2E91, 0x4CD1, {0x95, 0xF5, 0xE7, 0x8F, 0xE5, 0xEB, 0xE3, 0x16}};

#pragma pack(push, 1)
struct QelUsbXhciRecord {
  EFI_HANDLE Controller;
  UINT8 CapLength;
  UINT16 HciVersion;
  UINT32 HcsParams1;
  UINT32 HcsParams2;
  UINT32 HcsParams3;
  UINT32 HccParams1;  // bits 31:16: the extended-capability pointer, in dwords
  UINT32 DbOff;
  UINT32 RtsOff;
  UINT32 HccParams2;
  UINT64 OperationalBase;  // BAR + CAPLENGTH
  UINT32 LegacySupportOffset;
  UINT32 Usb2Protocol[3];
  UINT32 Usb30Protocol[3];
  UINT8 *Usb3ProtocolTable;  // the controller's table of USB 3.x protocol entries, or NULL
  UINT32 DebugCapabilityOffset;
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT32 PageSize;  // the PAGESIZE register
  UINT8 SerialBusRelease;
  UINT8 ContextSize;  // 32 or 64
  UINT64 MemoryHost;
  UINT64 MemoryDevice;
  void *Mapping;
  UINT64 DeviceContextRegion;
  UINT64 ScratchRegion;
  UINT64 RingRegion;
  UINT64 TransferRingRegion;
  UINT64 ScratchpadArray;
  UINT32 ProtocolEntryCount;
  UINT64 Pages;
  UINT64 SavedAttributes;  // the PCI attributes found before they were changed
  UINT8 Reserved[363];
};
struct QelUsbEhciRecord {
  EFI_HANDLE Controller;
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT64 Memory;
};
#pragma pack(pop)
static_assert(sizeof(QelUsbXhciRecord) == 544 && sizeof(QelUsbEhciRecord) == 20);
static_assert(offsetof(QelUsbXhciRecord, OperationalBase) == 39 && offsetof(QelUsbXhciRecord, MemoryHost) == 97);

// Per xHCI controller: a pointer slot, a record and a table of USB 3.x protocol entries.
inline constexpr UINTN kQelUsbXhciProtocolTableSize = 256;
inline constexpr UINTN kQelUsbXhciAreaPerController = sizeof(void *) + sizeof(QelUsbXhciRecord) + kQelUsbXhciProtocolTableSize;
static_assert(kQelUsbXhciAreaPerController == 808);
// A protocol entry is the capability's first three dwords, as the record's USB 2 and 3.0 slots are.
inline constexpr UINTN kQelUsbProtocolEntrySize = 12;
inline constexpr UINTN kQelUsbProtocolEntries = kQelUsbXhciProtocolTableSize / kQelUsbProtocolEntrySize;
// Per EHCI controller: a pointer slot and a record.
inline constexpr UINTN kQelUsbEhciAreaPerController = sizeof(void *) + sizeof(QelUsbEhciRecord);
inline constexpr UINTN kQelUsbEhciPages = 32;

// Installed on an xHCI controller's handle: the memory the boot manager gave it.
struct QelUsbControllerMemory {
  UINT64 MemoryBase;
  UINT64 Pages;
};
inline constexpr EFI_GUID kQelUsbControllerMemoryGuid = {0x3279A703, 0xBA93, 0x4CBC, {0xAD, 0x11, 0x5C, 0x2A, 0x82, 0xC9, 0x4A, 0x80}};
// Signalled once the controllers are prepared.
inline constexpr EFI_GUID kQelUsbControllersPreparedGroupGuid = {0x56346C8D, 0x0237, 0x485A, {0xBF, 0x49, 0xB3, 0xCA, 0xDF, 0x93, 0x6C, 0x65}};

// The USB stack's token space: kPcdUsbIoMmuMapping (boolean) maps controller memory for DMA when an
// I/O MMU exists; kPcdUsbXhciPoolPages (32-bit), when not 0, is the size of the one xHCI pool in
// pages.
inline constexpr EFI_GUID kQelUsbTokenSpaceGuid = {0xA13D1E82, 0x21B8, 0x4204, {0x92, 0xBB, 0x37, 0x3A, 0xFB, 0x01, 0xC6, 0xAC}};
inline constexpr UINTN kPcdUsbIoMmuMapping = 73;
inline constexpr UINTN kPcdUsbXhciPoolPages = 107;
inline constexpr UINTN kQelUsbPoolAreaSize = 0x4000;
