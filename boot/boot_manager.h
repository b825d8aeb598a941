// BootManagerDxe: the boot device selection phase. The driver entry installs the BDS architectural
// protocol and the boot manager's services; when dispatch is done the DXE core calls BdsEntry,
// which runs the steps of BdsControlFlow in order and finally hands booting to the post manager
// (or, when it returns, boots the BootOrder entries itself).
//
// Everything the steps share between them lives in one BootManager (State()); a test makes the
// state fresh with ResetState().
#pragma once

#include <span>

#include "boot/boot_option_list.h"
#include "boot/groups/device_policy.h"
#include "boot/groups/fbo_state.h"
#include "lib/memory_lib.h"
#include "boot/usb_controllers.h"
#include "uefi/base.h"
#include "uefi/board_variables.h"
#include "uefi/device_path.h"
#include "uefi/protocol/bds.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/ipmi_transport.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/oprom_policy.h"
#include "uefi/system_table.h"

namespace boot {

// Where the option-ROM policy bytes sit in Setup, and what they are when Setup cannot be read.
inline constexpr UINTN kSetupOpromPolicyOffset = 280;
inline constexpr UINTN kOpromPolicyBytes = 5;
inline constexpr UINT8 kDefaultOpromPolicy[kOpromPolicyBytes] = {0, 3, 3, 3, 3};

inline constexpr CHAR16 kFirmwareVendor[] = u"Qelvarin";
inline constexpr UINTN kMaxFirmwareVendorLength = 200;
inline constexpr UINT32 kFirmwareRevision = 0x00050020;

// Boot modes that never run Driver#### or SysPrep#### options.
inline constexpr UINT32 kBootOnFlashUpdate = 0x12;
inline constexpr UINT32 kBootInRecoveryMode = 0x20;
inline constexpr UINT32 kLoadOptionPolicyNever = 3;
inline constexpr UINT32 kLoadOptionPolicySecureBootOnly = 1;

// Progress codes of the steps and of the boot itself.
inline constexpr UINT32 kProgressConnectDrivers = 0x03051005;
// Step 7 reports the same code: the drivers that start from here on are connected after the lock.
inline constexpr UINT32 kProgressEndOfDxe = kProgressConnectDrivers;
inline constexpr UINT32 kProgressLocalConsole = 0x01030000;
inline constexpr UINT32 kProgressKeyboard = 0x01010000;
inline constexpr UINT32 kProgressConsolesReady = 0x00008101;
inline constexpr UINT32 kProgressReadyToBoot = 0x03051001;

// What step 110 publishes, boot services and run time only.
inline constexpr UINT32 kBootOptionSupport = 0x313;
inline constexpr UINT64 kOsIndicationsSupported = 3;

// One device path the connect policy refuses (policy 1), in a pool copy.
struct ConnectPolicyEntry {
  ConnectPolicyEntry *Next = nullptr;
  ConnectPolicyEntry *Prev = nullptr;
  UINT32 Policy = kConnectPolicyDeny;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  UINTN PathSize = 0;
};

// A graphics driver whose Start the boot manager steers towards the chosen output.
struct HookedGopDriver {
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS(EFIAPI *SavedStart)(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) = nullptr;
};
inline constexpr UINTN kMaxHookedGopDrivers = 16;

struct BootManager {
  EFI_HANDLE imageHandle = nullptr;
  // The handle carrying EfiBdsArch, QelBdsConnectPolicy and QelResetRequest.
  EFI_HANDLE protocolHandle = nullptr;

  // Every handle present when BdsEntry started; empty when they could not be listed.
  UINTN allHandleCount = 0;
  EFI_HANDLE *allHandles = nullptr;

  // The handles with a firmware volume when the end of DXE was signalled (step 7); empty when
  // they could not be listed. The built-in application is read from these.
  UINTN firmwareVolumeCount = 0;
  EFI_HANDLE *firmwareVolumes = nullptr;

  UINT32 bootMode = 0;
  UINT32 loadOptionPolicy = kLoadOptionPolicySecureBootOnly;
  QelPause *pause = nullptr;

  BootOptionList bootOptions;
  BootDeviceList bootDevices;
  // Options made for operating-system loaders in this boot so far (step 69); step 89 places them.
  UINT32 newLoaderOptions = 0;
  // The fixed boot order's skip flag, tables and notification (boot/groups/), and the BMC's
  // boot-device request as step 85 took it.
  FboState fbo;
  IpmiBootRequest ipmiRequest;
  // The out-of-band hooks of the board's groups (step 105).
  OobHandlerState oob;
  // A BootNext that names a legacy pseudo-group (BBS types 0x80-0x83), noted at step 62.
  bool legacyGroupBootNext = false;
  UINT16 legacyGroupBootNextType = 0;

  // The USB host controllers step 6 handed to the USB stack.
  UsbControllerLists usbControllers;

  UINT8 resetRequested = 0;
  UINT32 bootServicesDataPages = 0;

  UINT8 opromPolicy[kOpromPolicyBytes] = {0, 3, 3, 3, 3};
  bool opromPolicyActive = false;
  EFI_HANDLE opromPolicyHandle = nullptr;
  // The legacy video take-over: the display controller whose native driver gave way, until the end
  // call of the option-ROM pass; and whether step 49 has said every driver is connected.
  EFI_HANDLE videoController = nullptr;
  bool videoTakeOver = false;
  bool allDriversConnected = false;
  EFI_EVENT allDriversConnectedEvent = nullptr;
  void *allDriversConnectedRegistration = nullptr;
  // The board's slot and device option-ROM policy (step 3 and its checks).
  BoardDevicePolicy boardPolicy;

  void *ipmiTransport = nullptr;
  // Notifications the start-up work registered; closed when the entry fails.
  EFI_EVENT ipmiEvent = nullptr;
  void *ipmiRegistration = nullptr;
  EFI_EVENT legacyBiosEvent = nullptr;
  void *legacyBiosRegistration = nullptr;

  // Markers installed at most once on the image handle.
  bool conOutStarted = false;
  bool conInStarted = false;

  // The connect policy: the paths refused, in the order they were set, and the class policies.
  ConnectPolicyEntry *policyFirst = nullptr;
  ConnectPolicyEntry *policyLast = nullptr;
  UINT32 networkClassPolicy = kConnectPolicyAllow;
  UINT32 addOnRomClassPolicy = kConnectPolicyAllow;

  // The last ISA/LPC bridge step 26 connected, and its device path (a pool copy).
  EFI_HANDLE isaBridge = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *isaBridgePath = nullptr;

  // The graphics drivers step 17 hooked; it acts once.
  bool gopDriversHooked = false;
  UINTN hookedGopDriverCount = 0;
  HookedGopDriver hookedGopDrivers[kMaxHookedGopDrivers] = {};

  // The EDID override protocol of step 2, on its own handle.
  EFI_EDID_OVERRIDE_PROTOCOL edidOverride{};
  EFI_HANDLE edidOverrideHandle = nullptr;

  // The built-in application's load file of step 52.
  EFI_LOAD_FILE_PROTOCOL builtInAppLoadFile{};
  EFI_HANDLE builtInAppHandle = nullptr;
  // The SecureBoot variable as first read: 0xFF until then.
  UINT8 secureBootCache = 0xFF;

  // The memory-type check of step 14 and what it found.
  EFI_EVENT memoryTypeBeforeBootEvent = nullptr;
  void *memoryTypeBeforeBootRegistration = nullptr;
  EFI_EVENT memoryTypeLegacyBootEvent = nullptr;
  bool memoryTypeChecked = false;
  bool memoryTypeInformationUpdated = false;

  // Step 106 acts once.
  bool capsulesProcessed = false;

  // The interfaces as installed; they live as long as the image.
  EFI_BDS_ARCH_PROTOCOL bdsArch{};
  QelBdsConnectPolicy connectPolicy{};
  QelResetRequest resetRequest{};
  EFI_BOOT_MANAGER_POLICY_PROTOCOL bootManagerPolicy{};
  QelBdsBootOption bootOptionService{};
  QelOpromPolicy opromPolicyProtocol{};
  QelCsmOpromPolicy csmOpromPolicyProtocol{};
};

BootManager &State();
// Frees what the state owns and starts afresh (tests, while the platform is still alive).
void ResetState();

// ---- Driver entry and start-up -------------------------------------------------------------

// The image entry of BootManagerDxe.
EFI_STATUS BootManagerEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);
// What runs before the entry proper: IPMI transport, chipset, option-ROM policy, legacy BIOS.
void StartUpWork();
// Closes the notifications the start-up work left open.
void CloseStartUpEvents();
// Pages of EfiBootServicesData in the memory map now; 0 when the total reaches 2^32 pages.
UINT32 CountBootServicesDataPages();
// The memory map now, in a pool buffer of mapSize bytes, descriptors descriptorSize apart; false
// when it cannot be had.
bool ReadMemoryMap(PoolPtr<UINT8> &map, UINTN &mapSize, UINTN &descriptorSize);

// The EfiBdsArch Entry member.
void EFIAPI BdsEntry(EFI_BDS_ARCH_PROTOCOL *self);
// 3 for boot on flash update and recovery, 1 otherwise.
UINT32 LoadOptionPolicyFor(UINT32 bootMode);

// ---- The control flow ----------------------------------------------------------------------

using BdsStep = EFI_STATUS (*)();
inline constexpr UINTN kBdsStepCount = 112;
// 112 steps in run order, then NULL.
extern const BdsStep BdsControlFlow[kBdsStepCount + 1];

// ---- Signals, markers and event groups -----------------------------------------------------

// Installs the protocol with no interface on a new handle and uninstalls it at once, so every
// listener registered for it has run when this returns.
EFI_STATUS RaiseSignal(const EFI_GUID &protocol);
// Installs the protocol with no interface on *handle (a new handle when *handle is NULL) and
// leaves it there for drivers that look for it later.
EFI_STATUS InstallMarker(const EFI_GUID &protocol, EFI_HANDLE *handle);
// Signals every member of an event group: an event of the group with an empty notification at
// TPL_CALLBACK is created, signalled and closed.
EFI_STATUS SignalEventGroup(const EFI_GUID &group);

// A progress code through the status-code router; EFI_UNSUPPORTED while there is none.
EFI_STATUS ReportProgressCode(UINT32 value);

// ---- The protocols on the driver's handle --------------------------------------------------

// Fills the interfaces in State() (connect policy, reset request, boot-manager policy).
void InitServiceProtocols();
// The option-ROM policy protocols, on one new handle; called once a legacy BIOS exists.
EFI_STATUS InstallOpromPolicyProtocols();
// Frees the connect policy's path list.
void FreeConnectPolicies();

// ---- Console and device connection ---------------------------------------------------------

// Connects every instance of a (multi-instance) path of `size` bytes, on a copy of its own: each
// instance is located, connected one node further at a time, and connected recursively once the
// whole instance leads to a handle. An instance that makes no progress or fails is given up.
// EFI_SUCCESS when some instance was connected whole, EFI_NOT_FOUND otherwise.
EFI_STATUS ConnectDevicePathInstances(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN size);
// A device the boot manager connects itself: EFI_ACCESS_DENIED when the connect policy says the
// path must not be connected, else the boot-manager policy's ConnectDevicePath (TPL and path
// checks, one node at a time, then the device, recursively when asked).
EFI_STATUS ConnectDevicePathWithPolicy(EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN recursive);
// The PCI I/O handles of a class (base class byte 3 and subclass byte 2 of the 32-bit register at
// offset 8), in a pool buffer; EFI_NOT_FOUND when there is none.
EFI_STATUS FindPciHandlesByClass(UINT8 baseClass, UINT8 subClass, EFI_HANDLE **handles, UINTN *count);
// Reads a global console variable, checks it as a device path and connects its instances.
EFI_STATUS ConnectConsoleVariable(const CHAR16 *name);
// The marker on the image handle, once: when no variable is named, or the named one exists.
EFI_STATUS InstallConsoleMarker(const CHAR16 *deviceVariable, const EFI_GUID &marker);
// The EDID override's GetEdid: the override functions in turn, the first success wins.
EFI_STATUS EFIAPI GetEdid(EFI_EDID_OVERRIDE_PROTOCOL *This, EFI_HANDLE *ChildHandle, UINT32 *Attributes, UINTN *EdidSize, UINT8 **Edid);
// The driver that has the PCI controller open BY_DRIVER, when it is the controller's native
// graphics driver (a display controller whose driver does not carry the non-native mark).
EFI_HANDLE NativeGraphicsDriver(EFI_HANDLE controller);
// The steering Start that step 17 puts in place of a native graphics driver's own.
EFI_STATUS EFIAPI SteeringStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining);
// QelGopOutputDp, read and checked as a device path (a pool buffer); an invalid one is deleted.
EFI_STATUS ReadGopOutputPath(UINT8 **path, UINTN *size);
// Some graphics-output handle carries exactly this path.
bool GraphicsOutputHasPath(std::span<const UINT8> path);

// ---- Driver and SysPrep options, the built-in application, memory types ---------------------

// The SecureBoot variable read once: true when it is 1.
BOOLEAN IsSecureBootOn();
// The load file of the built-in application (and of other firmware files by their node).
EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer);
// The memory-type check before an operating system starts: the update, then a cold reset when it
// or a driver asked for one.
void RunMemoryTypeCheck();
// Compares the bins the HOB set aside with what is in use and writes MemoryTypeInformation when
// they should change. *resetRequested tells whether the change needs a reset before boot.
EFI_STATUS UpdateMemoryTypeInformation(bool *resetRequested);

// One bin of the memory-type rule.
struct MemoryTypeBin {
  UINT32 Type = 0;
  UINT32 Previous = 0;  // pages the HOB set aside
  UINT32 Current = 0;   // pages in use now
  UINT32 Next = 0;
};
// The pages the next boot should set aside per bin. capPages is the ceiling of the whole; the
// boot-services-data bin counts what was allocated since the driver started (startPages), from
// bootServicesDataPages (false when the memory map could not be read). True when the total of the
// new values stays within the cap and some value differs from Previous.
bool ComputeNextPages(std::span<MemoryTypeBin> bins, UINT64 capPages, UINT32 startPages, bool bootServicesDataRead, UINT64 bootServicesDataPages);
// The bins of a memory-type HOB's data: at most 16 whole entries, the last the end marker (type
// 16), the others below it. False (nothing usable) otherwise.
bool ParseMemoryTypeBins(std::span<const UINT8> data, MemoryTypeBin *bins, UINTN *count);
// Current of each bin from the DXE core's table (entries up to its end marker); 0 for a type the
// table does not list.
void ReadCurrentPages(std::span<const UINT8> table, std::span<MemoryTypeBin> bins);
// Half of the system memory the GCD map describes without EFI_MEMORY_NV, in pages (the cap of the
// rule); 0x80000 pages when the map cannot be had or describes more than 4 GiB.
UINT64 MemoryTypeCapPages();

// Step 106's walk over the capsule HOBs: for each capsule that asks to be published and whose
// GUID is not in the configuration table yet, a table of it and every later capsule of the GUID.
// Each capsule header is read only inside its HOB's range.
EFI_STATUS InstallCapsuleTables(std::span<const UINT8> hobList);

// ---- Booting an option ---------------------------------------------------------------------

inline constexpr UINT16 kNoOptionNumber = 0xFFFF;

// Loads (with the disk fall-backs), checks, sets the load options, prepares and starts one UEFI
// boot option. An image that was loaded but not started is unloaded again. *started (optional)
// tells whether the loader was started; the status is then the loader's.
EFI_STATUS BootUefiOption(const EFI_DEVICE_PATH_PROTOCOL *path, UINT16 optionNumber, const void *optionalData, UINT32 optionalDataSize,
                          BOOLEAN *started = nullptr);
// Boots a BBS option through the legacy BIOS, making its device the first of its type.
EFI_STATUS BootLegacyOption(const EFI_DEVICE_PATH_PROTOCOL *path, UINT16 optionNumber, BOOLEAN *started = nullptr);
// Boots option `number` as a BootOrder entry is booted: Boot%04X (Boot%04x when that is absent)
// is read and parsed, a path that starts with a BBS node goes to the legacy BIOS and any other is
// booted as a UEFI option with the option's optional data. EFI_NOT_FOUND for an option that cannot
// be read or does not hold together (the operating system writes these).
EFI_STATUS BootOptionByNumber(UINT16 number, BOOLEAN *started = nullptr);
// BootCurrent, the ready-to-boot group and the ready-to-boot progress code.
void PrepareToBoot(UINT16 optionNumber);
// The full path of the partition a short-form hard-drive path names, or NULL. The path belongs to
// the partition's handle.
EFI_DEVICE_PATH_PROTOCOL *FindPartitionForShortFormPath(const EFI_DEVICE_PATH_PROTOCOL *shortForm);

// "\EFI\BOOT\BOOTX64.EFI", the removable-media default loader.
inline constexpr CHAR16 kDefaultLoaderPath[] = u"\\EFI\\BOOT\\BOOTX64.EFI";

}  // namespace boot
