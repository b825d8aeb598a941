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
#include "boot/groups/fbo_state.h"
#include "lib/memory_lib.h"
#include "boot/usb_controllers.h"
#include "uefi/base.h"
#include "uefi/board_variables.h"
#include "uefi/device_path.h"
#include "uefi/protocol/bds.h"
#include "uefi/protocol/ipmi_transport.h"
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

  void *ipmiTransport = nullptr;
  // Notifications the start-up work registered; closed when the entry fails.
  EFI_EVENT ipmiEvent = nullptr;
  void *ipmiRegistration = nullptr;
  EFI_EVENT legacyBiosEvent = nullptr;
  void *legacyBiosRegistration = nullptr;

  // Markers installed at most once on the image handle.
  bool conOutStarted = false;
  bool conInStarted = false;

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
