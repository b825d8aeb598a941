// BdsControlFlow and the steps the entry owns: the progress codes and signals of the early boot,
// the hand-off to the post manager and the BootOrder fallback when it returns.
#include <span>

#include "boot/boot_manager.h"
#include "boot/steps.h"
#include "lib/debug.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/post_manager.h"
#include "uefi/variable.h"

namespace boot {

// Fixes the order of the whole boot in a table of step functions closed by a null entry, and
// implements the steps that report progress, raise signals and start the boot itself. Order
// carries dependencies: ConnectPs2Devices records the bridge that ConnectEverything uses, and
// WriteBootOptions has to come before HandOffToPostManager, which frees the option list.
// BootOrderFallback comes last and works from the stored variables alone. Step numbers in comments
// are positions counted from zero, so ConnectEverything is 43 and WriteBootOptions 102; inserting
// a step shifts the ones behind it.
const BdsStep BdsControlFlow[kBdsStepCount + 1] = {
    CollectHandles,
    SignalConnectDrivers,
    InstallEdidOverride,
    BoardSlotOpromPolicy,
    ConnectRootBridges,
    ConnectIsaBridges,
    PrepareUsbControllers,
    SignalEndOfDxe,
    LoadDeferredImages,
    ConnectRootBridgesAgain,
    InstallAllPciIoMarker,
    ConnectUsbControllers,
    KmipConfiguration,
    KmipPciScan,
    RegisterMemoryTypeCheck,
    ReportLocalConsoleProgress,
    ConnectGopOutput,
    HookGopDrivers,
    ConnectVgaControllers,
    ConnectConOut,
    InstallConOutStartedMarker,
    TpmKeyConfiguration,
    TpmKeyPciScan,
    UsbKeyConfiguration,
    UsbKeyPciScan,
    ReportKeyboardProgress,
    ConnectPs2Devices,
    ConnectConIn,
    InstallConInStartedMarker,
    ReportConsolesReadyProgress,
    KmipUnlockDrives,
    KmipSystemAuthentication,
    KmipCleanUp,
    KmipOneShotWork,
    TpmUnlockDrives,
    TpmSystemAuthentication,
    TpmCleanUp,
    TpmOneShotWork,
    UsbKeyUnlockDrives,
    UsbKeySystemAuthentication,
    UsbKeyCleanUp,
    UsbKeyOneShotWork,
    ConnectBoardPciDevices,
    ConnectEverything,
    RunDriverOptions,
    UpdateConsoleVariables,
    ReconnectRaidControllers,
    RunSysPrepOptions,
    ShadowAllLegacyOproms,
    SignalAllDriversConnected,
    FtpmResetPrompt,
    BoardRedfishHostInterface,
    InstallBuiltInAppLoadFile,
    KmsReachabilityProbe,
    DispatchDriversAgain,
    InitFixedBootOrder,
    ResetBootLists,
    RestoreIpmiBootOverride,
    FixUpLoaderOptions,
    PrepareFixedBootOrder,
    AddOrphanBootOptions,
    ReadBootOptions,
    NoteLegacyGroupBootNext,
    RestoreLegacyGroupTypes,
    ApplyWindowsToGoPriorities,
    StripVendorPrefixNode,
    CallUsbStackMember5,
    CollectBootDevices,
    FilterBootDevices,
    ScanOperatingSystemLoaders,
    CreateBootSettingsOptions,
    AddBuiltInAppOption,
    MatchOptionsToDevices,
    DropUnmatchedFixedDisks,
    ApplyDevOrdersToOptions,
    ApplyFixedBootSetup,
    MoveNetworkDevicesLast,
    CreateOptionsForDevices,
    SetEmaIndications,
    DropBuiltInAppOption,
    AssignFboTags,
    RefreshOptionNamesAndPaths,
    DeleteUnmatchedOptions,
    NumberNewOptions,
    SetBbsTypeFromDevice,
    ProcessIpmiBootFlags,
    SetBbsTypeToFboGroup,
    ApplyFboGroupOrder,
    ShareGroupTags,
    ApplyNewOptionPolicy,
    ApplyFixedBootPriorities,
    SetupBootHooks,
    ExchangeBootSettingsWithBmc,
    BuildLegacyGroupHeaders,
    MaskAbsentLegacyOptions,
    WriteLegacyDevOrders,
    ResolveLegacyGroupBootNext,
    WriteDefaultOrders,
    WriteDefaultUefiDevOrder,
    RunBootOptionInfoHooks,
    WriteSceOrders,
    WriteBootInfoRecords,
    WriteBootOptions,
    SaveOldBootOrder,
    SaveHvxBootOrder,
    OobVariableHandlers,
    ProcessCapsules,
    SyncEsrt,
    FixUpGcdMemory,
    WaitForBmcRedfish,
    HandOffToPostManager,
    BootOrderFallback,    nullptr,
};

namespace {

// Not non-volatile: variables written with this mask vanish at reset and are set again on each
// boot that reaches the hand-off.
constexpr UINT32 kBootServicesRuntime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

}  // namespace

EFI_STATUS CollectHandles() {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles);
  FreePool(handles);
  return status;
}

// The progress code goes out before the signal, whose handlers may take time or hang; only the
// signal's status is returned.
EFI_STATUS SignalConnectDrivers() {
  ReportProgressCode(kProgressConnectDrivers);
  return RaiseSignal(kQelBdsConnectDriversGuid);
}

// Stands behind both root bridge passes in the table, so drivers waiting for the marker find the
// PCI I/O handles those passes produced. No handle is passed, unlike the console markers, which go
// on the image handle.
EFI_STATUS InstallAllPciIoMarker() { return InstallMarker(kAmdCpmAllPciIoProtocolsInstalledGuid, nullptr); }

EFI_STATUS ReportLocalConsoleProgress() { return ReportProgressCode(kProgressLocalConsole); }
EFI_STATUS ReportKeyboardProgress() { return ReportProgressCode(kProgressKeyboard); }
EFI_STATUS ReportConsolesReadyProgress() { return ReportProgressCode(kProgressConsolesReady); }

// Placed after the driver options, the RAID reconnect and the SysPrep options, so handlers of this
// signal run once those steps are over.
EFI_STATUS SignalAllDriversConnected() { return RaiseSignal(kQelBdsAllDriversConnectedGuid); }

// Everything the post manager may ask for, two variables and two protocols, is published before it
// is called. Their results are not checked: a failure there does not stop the boot.
EFI_STATUS HandOffToPostManager() {
  BootManager &s = State();
  const UINT32 bootOptionSupport = kBootOptionSupport;
  const UINT64 osIndicationsSupported = kOsIndicationsSupported;
  gRT->SetVariable(u"BootOptionSupport", &kEfiGlobalVariableGuid, kBootServicesRuntime, sizeof(bootOptionSupport), &bootOptionSupport);
  gRT->SetVariable(u"OsIndicationsSupported", &kEfiGlobalVariableGuid, kBootServicesRuntime, sizeof(osIndicationsSupported), &osIndicationsSupported);
  EFI_HANDLE policyHandle = nullptr;
  // The null handle makes the firmware create a new one. The interface points into the shared
  // state, so that state has to outlive every user of the protocol.
  gBS->InstallProtocolInterface(&policyHandle, &kEfiBootManagerPolicyProtocolGuid, EFI_NATIVE_INTERFACE, &s.bootManagerPolicy);
  // The post manager chooses; booting the option it chose is ours, as in the fallback below.
  EFI_HANDLE bootOptionHandle = nullptr;
  gBS->InstallProtocolInterface(&bootOptionHandle, &kQelBdsBootOptionGuid, EFI_NATIVE_INTERFACE, &s.bootOptionService);
  // The options live on in the variables step 102 wrote.
  FreeBootOptionList(s.bootOptions);
  // From here on the in-memory option list is empty, so nothing below may rely on it.
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kQelPostManagerGuid, nullptr, &interface)) || interface == nullptr) {
    DEBUG((DEBUG_INFO, "BDS: no post manager; booting from BootOrder\n"));
    return EFI_NOT_FOUND;
  }
  DEBUG((DEBUG_INFO, "BDS: handing the boot to the post manager\n"));
  // A return of any kind, success included, means control is back here, and the next entry in the
  // table is the fallback.
  const EFI_STATUS status = static_cast<QelPostManager *>(interface)->Boot();
  DEBUG((DEBUG_INFO, "BDS: the post manager returned %r; booting from BootOrder\n", status));
  return status;
}

// Tries the options in BootOrder from first to last. An option that boots an operating system does
// not come back, so reaching the end means that none did.
EFI_STATUS BootOrderFallback() {
  UINTN orderSize = 0;
  void *order = nullptr;
  if (EFI_ERROR(support::ReadVariableAlloc(u"BootOrder", &kEfiGlobalVariableGuid, nullptr, &orderSize, &order))) return EFI_NOT_FOUND;
  // Frees the list on return; the loop reads it through a plain byte pointer.
  PoolPtr<void> ownedOrder(order);
  // BootOrder is an array of 16-bit option numbers, read bytewise because the buffer is only
  // viewed as bytes. The loop condition drops an odd last byte: 5 bytes give the entries at 0 and
  // 2, and the bytes 03 00 name Boot0003.
  const auto *entries = static_cast<const UINT8 *>(order);
  // An entry that cannot be read or does not hold together is passed over like one that returns.
  for (UINTN at = 0; at + sizeof(UINT16) <= orderSize; at += sizeof(UINT16)) BootOptionByNumber(ReadUnaligned16(entries + at));
  // Also the result for an empty list, where the loop body does not run.
  return EFI_NOT_FOUND;
}

}  // namespace boot
