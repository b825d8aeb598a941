// PciHostBridgeResDxe: the board's PCI topology (QelBoardInfo2) turned into one resource-allocation
// protocol per host bridge and one root-bridge I/O protocol per root bridge, resources placed in
// the chip's fabric windows (or the GCD maps), hot-plug reserves, the root bridges' ACPI names in
// the DSDT and the MCFG, and the fabric's routing registers with their resume records.
#pragma once

#include <span>

#include "uefi/acpi.h"
#include "uefi/base.h"
#include "uefi/dxe_services.h"
#include "uefi/protocol/amd_fabric.h"
#include "uefi/protocol/iommu.h"
#include "uefi/protocol/pci_host_bridge.h"
#include "uefi/protocol/qel_pci.h"
#include "uefi/protocol/s3_save_state.h"
#include "uefi/smm.h"
#include "uefi/system_table.h"

namespace pci {

inline constexpr UINT32 kProgressHostBridgeInit = 0x00061004;
// This driver's configuration database: the ECAM base table and its count, and the setting that
// says the board's bus numbering is fixed (SetBusNumbers then keeps what it was given and answers
// EFI_OUT_OF_RESOURCES).
inline constexpr UINTN kPcdEcamSegmentCount = 66;
inline constexpr UINTN kPcdEcamBaseTable = 67;
inline constexpr UINTN kPcdFixedBusNumbers = 0x550;
inline constexpr UINT64 kDefaultEcamBase = 0xE0000000;
inline constexpr UINT64 kMmioCapabilities = 0x800000000000100Dull;  // run time, XP, WB, WT, UC
inline constexpr UINT32 kAllocTypeFixed = 2;
inline constexpr UINT32 kAllocTypeTopDown = 4;

// Setup bytes this driver reads.
inline constexpr UINTN kSetupAbove4GDecode = 206;
inline constexpr UINTN kSetupRootHotPlug = 241;
inline constexpr UINTN kSetupPadBuses = 242;
inline constexpr UINTN kSetupPadIo = 243;
inline constexpr UINTN kSetupPadMem32 = 244;
inline constexpr UINTN kSetupPadPMem32 = 245;
inline constexpr UINTN kSetupPadMem64 = 246;   // UINT16
inline constexpr UINTN kSetupPadPMem64 = 248;  // UINT16

// Seven padding amounts by index: buses, I/O, unused, MMIO32, PMMIO32, MMIO64, PMMIO64.
struct HotPlugPadding {
  UINT64 amount[7];
};
HotPlugPadding DefaultPadding();

struct HotPlugControllerRecord {
  EFI_DEVICE_PATH_PROTOCOL *HpcDevicePath;
  EFI_DEVICE_PATH_PROTOCOL *HpcBusDevicePath;
  UINTN PathSize;
  QEL_ROOT_BRIDGE_PRIVATE *RootBridge;
  const QEL_BOARD_PCI_ENTRY *BoardEntry;
  UINT64 BoardIndex;
  UINT64 Padding[7];
};

// The hot-plug data of a host bridge: the protocol first, then its controllers.
struct HotPlugData {
  EFI_PCI_HOT_PLUG_INIT_PROTOCOL Protocol;
  QEL_ITEM_LIST Controllers;  // HotPlugControllerRecord *
  QEL_HOST_BRIDGE_PRIVATE *HostBridge;
};
static_assert(sizeof(HotPlugData) == 56);

// Everything the image keeps between calls.
struct PciHostBridgeState {
  EFI_HANDLE image = nullptr;
  EFI_SYSTEM_TABLE *systemTable = nullptr;
  // The board table, checked once when located.
  const UINT8 *board = nullptr;
  UINTN boardSize = 0;
  UINT32 deviceCount = 0, fixedCount = 0;
  QEL_BOARD_PCI_INIT *callouts = nullptr;
  // Setup as read at start (defaults when unreadable).
  UINT8 *setup = nullptr;
  bool setupRead = false;
  UINT8 above4GDecode = 1, rootHotPlug = 1;
  HotPlugPadding padding{};
  QEL_HOST_BRIDGE_PRIVATE *hostBridges = nullptr;
  UINTN hostBridgeCount = 0;
  QEL_PCI_SMM_HANDOFF handoff{};
  EFI_HANDLE handoffHandle = nullptr;
  EFI_EVENT readyToBoot = nullptr;
  EFI_EVENT mcfgEvent = nullptr;
  void *mcfgRegistration = nullptr;
  bool mcfgInstalled = false;
  EDKII_IOMMU_PROTOCOL *ioMmu = nullptr;
  EFI_EVENT ioMmuEvent = nullptr;
  void *ioMmuRegistration = nullptr;
  // ECAM bases by segment, copied from the configuration database at the first access.
  bool ecamRead = false;
  UINT64 *ecamBases = nullptr;
  UINT32 ecamCount = 0;
  // The last aperture widened, per kind (I/O, MMIO32, MMIO64).
  bool widened[kApertureCount] = {};
  UINT64 widenedBase[kApertureCount] = {}, widenedLimit[kApertureCount] = {};
  // The route of resume records to SMM.
  bool routeStarted = false, routeReady = false;
  EFI_EVENT routeEvent = nullptr, routeReadyToBoot = nullptr;
  void *routeRegistration = nullptr;
  EFI_SMM_COMMUNICATION_PROTOCOL *smmCommunication = nullptr;
  UINT8 *recordBuffer = nullptr;
  UINT8 *message = nullptr;
};
PciHostBridgeState &State();
// Forgets everything (tests; the memory belongs to the platform that is going away).
void ResetState();

// ---- Start-up -------------------------------------------------------------------------------
EFI_STATUS PciHostBridgeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);
EFI_STATUS CallBoardPciInit(void *record, UINT32 step, UINT32 kind, void *record2, void *stepData);
EFI_STATUS ClaimFixedBoardResources();
EFI_STATUS AddNonExistentGcdSpace();
EFI_STATUS ReadPciSetupData();

// ---- The board table ------------------------------------------------------------------------
// Locates QelBoardInfo2 once and checks its header and counts against its size.
EFI_STATUS LocateBoardTable();
// The same checks on a table in memory (tests, fuzzing): EFI_SUCCESS and State() set, or
// EFI_VOLUME_CORRUPTED and nothing kept.
EFI_STATUS UseBoardTable(const void *table, UINTN availableBytes);
EFI_STATUS BoardEntry(UINT64 index, const QEL_BOARD_PCI_ENTRY **entry);
EFI_STATUS BoardEntryIndex(const QEL_BOARD_PCI_ENTRY *entry, UINT64 *index);
EFI_STATUS BoardFixedResource(UINT64 index, QEL_BOARD_FIXED_RESOURCE *record);
// Entries whose parent is hostIndex and that are not host bridges; a pool array of board indexes.
EFI_STATUS BoardRootBridgeChildren(UINT64 hostIndex, UINT64 **indexes, UINTN *count);
// Keeps the root bridges among indexes, ordered by bus (stable); *count shrinks.
EFI_STATUS SortRootBridgesByBus(UINT64 *indexes, UINTN *count);

// ---- ItemList -------------------------------------------------------------------------------
EFI_STATUS ItemListAdd(QEL_ITEM_LIST *list, void *item);
EFI_STATUS ItemListInsert(QEL_ITEM_LIST *list, UINT64 index, void *item);
// Frees the item and closes the gap.
EFI_STATUS ItemListDelete(QEL_ITEM_LIST *list, UINT64 index);
void ItemListFree(QEL_ITEM_LIST *list);

// ---- Records --------------------------------------------------------------------------------
QEL_HOST_BRIDGE_PRIVATE *HostBridgeOf(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self);
QEL_ROOT_BRIDGE_PRIVATE *RootBridgeOf(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self);
QEL_ROOT_BRIDGE_PRIVATE *RootBridgeAt(const QEL_HOST_BRIDGE_PRIVATE *host, UINT64 index);
// The root bridge of host whose handle is handle (hidden ones have none).
QEL_ROOT_BRIDGE_PRIVATE *FindRootBridge(const QEL_HOST_BRIDGE_PRIVATE *host, EFI_HANDLE handle);
// Position among the root bridges of all host bridges in order, hidden ones counted.
UINT32 RootBridgeUid(const QEL_ROOT_BRIDGE_PRIVATE *rootBridge);
// The next visible root bridge of the same host bridge, or null.
QEL_ROOT_BRIDGE_PRIVATE *NextVisibleRootBridge(const QEL_ROOT_BRIDGE_PRIVATE *rootBridge);
// Fills the members of the two protocols.
void InitResourceAllocation(QEL_HOST_BRIDGE_PRIVATE *host);
void InitRootBridgeIo(QEL_ROOT_BRIDGE_PRIVATE *rootBridge);

// ---- Resource allocation ---------------------------------------------------------------------
enum class ListKind { Bus = 0, Resources = 1, Any = 2 };
// The list's length with its end tag, or 0 when it is not a valid list of that kind. A list
// without an end tag within kMaxDescriptors entries is not valid.
inline constexpr UINTN kMaxDescriptors = 256;
UINTN ValidateDescriptorList(ListKind kind, const void *list);
EFI_STATUS ReplaceDescriptors(QEL_ROOT_BRIDGE_PRIVATE *rootBridge, ListKind kind, const void *list);
// A pool copy of the descriptors of the kind with the end tag.
EFI_STATUS CopyDescriptors(const QEL_ROOT_BRIDGE_PRIVATE *rootBridge, ListKind kind, void **configuration);
EFI_STATUS AllocateResourcesGcd(QEL_ROOT_BRIDGE_PRIVATE *rootBridge);
void UpdateAperture(QEL_ROOT_BRIDGE_APERTURE *aperture, UINT64 base, UINT64 length, UINT64 alignmentMask);
// The GCD descriptor (I/O or memory map) holding `at`: its first and last address, and whether a
// window of the root bridge may cover it (space of the window's type that nobody else holds: the
// board's fixed resources and the chip's windows belong to the image alone). False: no descriptor.
bool DescribeWindowSpace(DXE_SERVICES *ds, const QEL_ROOT_BRIDGE_PRIVATE *rootBridge, bool io, UINT64 at, UINT64 *base, UINT64 *end,
                         bool *free);
// Whether every byte of [base, limit] is such space.
bool WindowSpaceFree(DXE_SERVICES *ds, const QEL_ROOT_BRIDGE_PRIVATE *rootBridge, bool io, UINT64 base, UINT64 limit);
// After UpdateAperture: keeps the window off space the root bridge may not cover. The rounded
// window stands when it is free; else its padding goes below, up to `placedEnd` (the last placed
// byte); else the window is [Base, placedEnd] unrounded. None of them free, or past `bound`:
// EFI_OUT_OF_RESOURCES with the window untouched by the caller's restore.
EFI_STATUS FitAperture(DXE_SERVICES *ds, const QEL_ROOT_BRIDGE_PRIVATE *rootBridge, bool io, QEL_ROOT_BRIDGE_APERTURE *aperture,
                       UINT64 placedEnd, UINT64 bound);
// QelOutOfRes: read into a work record (counter one more, or a cleared record), and written.
void ReadOutOfResRecord(QEL_OUT_OF_RES *record);
EFI_STATUS WriteOutOfResRecord(const QEL_OUT_OF_RES *record);
// Placement shared by the GCD and the fabric paths: maxAddress < 0 lets the granularity decide.
enum class Placement { Gcd, Fabric };
EFI_STATUS PlaceDescriptors(QEL_ROOT_BRIDGE_PRIVATE *rootBridge, Placement how, const FABRIC_RESOURCE_FOR_EACH_RB *windows,
                            UINTN fabricIndex);

// ---- Root bridge I/O ------------------------------------------------------------------------
enum class AccessKind { Io = 0, Memory = 1, Config = 2 };
EFI_STATUS CheckRootBridgeAccess(QEL_ROOT_BRIDGE_PRIVATE *rootBridge, AccessKind kind, UINT64 length, UINT64 address);
EFI_STATUS GetRootBridgeBusRange(QEL_ROOT_BRIDGE_PRIVATE *rootBridge, UINT32 *base, UINT32 *limit);
EFI_STATUS FindRootBridgeBusDescriptor(const QEL_ROOT_BRIDGE_PRIVATE *rootBridge, EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR **descriptor);
EFI_STATUS EcamConfigAccess(QEL_ROOT_BRIDGE_PRIVATE *rootBridge, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 address, UINTN count,
                            void *buffer, bool write);
void EFIAPI IoMmuInstalled(EFI_EVENT event, void *context);

// ---- Hot plug -------------------------------------------------------------------------------
EFI_STATUS CollectHotPlugControllers(QEL_HOST_BRIDGE_PRIVATE *host, QEL_ROOT_BRIDGE_PRIVATE *rootBridge);
// Byte 8 of "PCI_DEV_%X_PCI" for the board index (created with its default when missing).
UINT8 ReadPciDevSetupExclude(UINT64 boardIndex);
// The padding descriptors for the seven amounts (a pool copy with the end tag).
EFI_STATUS BuildPaddingDescriptors(const UINT64 amounts[7], void **padding);

// ---- ACPI -----------------------------------------------------------------------------------
void EFIAPI UpdateRootBridgeAcpiObjects(EFI_EVENT event, void *context);
EFI_STATUS GrowRootBridgeAperture(QEL_ROOT_BRIDGE_PRIVATE *rootBridge, QEL_ROOT_BRIDGE_PRIVATE *next, QEL_APERTURE_KIND kind);
// The DSDT's Names are written through the AML library (lib/acpi_aml.h: SetAmlDeviceName).
EFI_STATUS InstallMcfgTable();
EFI_STATUS RegisterMcfgInstall();

// ---- Fabric ---------------------------------------------------------------------------------
EFI_STATUS AllocateResourcesFabric(QEL_HOST_BRIDGE_PRIVATE *host, QEL_ROOT_BRIDGE_PRIVATE *rootBridge);
EFI_STATUS ReadFabricApertures(QEL_ROOT_BRIDGE_PRIVATE *rootBridge);
// Writes a fabric register of 0:18.0 and its resume record; EFI_SUCCESS only when both happened.
EFI_STATUS WriteFabricRegister(QEL_ROOT_BRIDGE_PRIVATE *rootBridge, UINT32 reg, UINT32 value, const EFI_S3_SAVE_STATE_PROTOCOL *saveState);
EFI_STATUS ReadFabricRegister(QEL_ROOT_BRIDGE_PRIVATE *rootBridge, UINT32 reg, UINT32 *value);
EFI_STATUS SmmBootScriptWrite(UINT16 opCode, UINT32 width, UINT64 address, UINT64 count, const void *value);
BOOLEAN PciSmmBootScriptRoute();

}  // namespace pci
