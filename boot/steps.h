// The steps of BdsControlFlow, by the work they belong to. Each takes no arguments; BdsEntry ignores
// what it returns.
#pragma once

#include "uefi/base.h"

namespace boot {

// Owned by the entry and control flow.
EFI_STATUS CollectHandles();  // step 0
EFI_STATUS SignalConnectDrivers();  // step 1
EFI_STATUS InstallAllPciIoMarker();  // step 10
EFI_STATUS ReportLocalConsoleProgress();  // step 15
EFI_STATUS ReportKeyboardProgress();  // step 25
EFI_STATUS ReportConsolesReadyProgress();  // step 29
EFI_STATUS SignalAllDriversConnected();  // step 49
EFI_STATUS HandOffToPostManager();  // step 110
EFI_STATUS BootOrderFallback();  // step 111

// Console and device connection.
EFI_STATUS InstallEdidOverride();  // step 2
EFI_STATUS ConnectRootBridges();  // step 4
EFI_STATUS ConnectIsaBridges();  // step 5
EFI_STATUS ConnectRootBridgesAgain();  // step 9
EFI_STATUS ConnectGopOutput();  // step 16
EFI_STATUS HookGopDrivers();  // step 17
EFI_STATUS ConnectVgaControllers();  // step 18
EFI_STATUS ConnectConOut();  // step 19
EFI_STATUS InstallConOutStartedMarker();  // step 20
EFI_STATUS ConnectPs2Devices();  // step 26
EFI_STATUS ConnectConIn();  // step 27
EFI_STATUS InstallConInStartedMarker();  // step 28
EFI_STATUS ConnectEverything();  // step 43
EFI_STATUS UpdateConsoleVariables();  // step 45

// Board device policies.
EFI_STATUS BoardSlotOpromPolicy();  // step 3
EFI_STATUS ConnectBoardPciDevices();  // step 42
EFI_STATUS BoardRedfishHostInterface();  // step 51
EFI_STATUS WaitForBmcRedfish();  // step 109

// USB host-controller preparation.
EFI_STATUS PrepareUsbControllers();  // step 6
EFI_STATUS ConnectUsbControllers();  // step 11
EFI_STATUS CallUsbStackMember5();  // step 66

// Driver and SysPrep options, deferred images, the firmware application, capsules, ESRT and memory types.
EFI_STATUS SignalEndOfDxe();  // step 7
EFI_STATUS LoadDeferredImages();  // step 8
EFI_STATUS RegisterMemoryTypeCheck();  // step 14
EFI_STATUS RunDriverOptions();  // step 44
EFI_STATUS RunSysPrepOptions();  // step 47
EFI_STATUS InstallBuiltInAppLoadFile();  // step 52
EFI_STATUS DispatchDriversAgain();  // step 54
EFI_STATUS AddBuiltInAppOption();  // step 71
EFI_STATUS DropBuiltInAppOption();  // step 79
EFI_STATUS ProcessCapsules();  // step 106
EFI_STATUS SyncEsrt();  // step 107
EFI_STATUS FixUpGcdMemory();  // step 108

// Storage keys (KMIP, TPM and USB-key sources, system authentication).
EFI_STATUS KmipConfiguration();  // step 12
EFI_STATUS KmipPciScan();  // step 13
EFI_STATUS TpmKeyConfiguration();  // step 21
EFI_STATUS TpmKeyPciScan();  // step 22
EFI_STATUS UsbKeyConfiguration();  // step 23
EFI_STATUS UsbKeyPciScan();  // step 24
EFI_STATUS KmipUnlockDrives();  // step 30
EFI_STATUS KmipSystemAuthentication();  // step 31
EFI_STATUS KmipCleanUp();  // step 32
EFI_STATUS KmipOneShotWork();  // step 33
EFI_STATUS TpmUnlockDrives();  // step 34
EFI_STATUS TpmSystemAuthentication();  // step 35
EFI_STATUS TpmCleanUp();  // step 36
EFI_STATUS TpmOneShotWork();  // step 37
EFI_STATUS UsbKeyUnlockDrives();  // step 38
EFI_STATUS UsbKeySystemAuthentication();  // step 39
EFI_STATUS UsbKeyCleanUp();  // step 40
EFI_STATUS UsbKeyOneShotWork();  // step 41
EFI_STATUS KmsReachabilityProbe();  // step 53

// Option-ROM policy and RAID reconnect.
EFI_STATUS ReconnectRaidControllers();  // step 46
EFI_STATUS ShadowAllLegacyOproms();  // step 48

// fTPM reset prompt.
EFI_STATUS FtpmResetPrompt();  // step 50

// Fixed boot order.
EFI_STATUS InitFixedBootOrder();  // step 55
EFI_STATUS PrepareFixedBootOrder();  // step 59
EFI_STATUS RestoreLegacyGroupTypes();  // step 63
EFI_STATUS ApplyWindowsToGoPriorities();  // step 64
EFI_STATUS ApplyDevOrdersToOptions();  // step 74
EFI_STATUS ApplyFixedBootSetup();  // step 75
EFI_STATUS MoveNetworkDevicesLast();  // step 76
EFI_STATUS SetEmaIndications();  // step 78
EFI_STATUS AssignFboTags();  // step 80
EFI_STATUS SetBbsTypeFromDevice();  // step 84
EFI_STATUS SetBbsTypeToFboGroup();  // step 86
EFI_STATUS ApplyFboGroupOrder();  // step 87
EFI_STATUS ShareGroupTags();  // step 88
EFI_STATUS ApplyFixedBootPriorities();  // step 90
EFI_STATUS WriteLegacyDevOrders();  // step 95
EFI_STATUS WriteDefaultUefiDevOrder();  // step 98
EFI_STATUS RunBootOptionInfoHooks();  // step 99
EFI_STATUS WriteSceOrders();  // step 100
EFI_STATUS SaveOldBootOrder();  // step 103

// The boot option list.
EFI_STATUS ResetBootLists();  // step 56
EFI_STATUS ReadBootOptions();  // step 61
EFI_STATUS NoteLegacyGroupBootNext();  // step 62
EFI_STATUS StripVendorPrefixNode();  // step 65
EFI_STATUS NumberNewOptions();  // step 83
EFI_STATUS BuildLegacyGroupHeaders();  // step 93
EFI_STATUS MaskAbsentLegacyOptions();  // step 94
EFI_STATUS ResolveLegacyGroupBootNext();  // step 96
EFI_STATUS WriteDefaultOrders();  // step 97
EFI_STATUS WriteBootOptions();  // step 102

// IPMI boot flags.
EFI_STATUS RestoreIpmiBootOverride();  // step 57
EFI_STATUS ProcessIpmiBootFlags();  // step 85

// Operating-system loader options.
EFI_STATUS FixUpLoaderOptions();  // step 58
EFI_STATUS ScanOperatingSystemLoaders();  // step 69

// Boot order shadow and setup boot hooks.
EFI_STATUS AddOrphanBootOptions();  // step 60
EFI_STATUS SetupBootHooks();  // step 91
EFI_STATUS SaveHvxBootOrder();  // step 104

// Boot devices: enumeration, filters and matching.
EFI_STATUS CollectBootDevices();  // step 67
EFI_STATUS FilterBootDevices();  // step 68
EFI_STATUS MatchOptionsToDevices();  // step 72
EFI_STATUS DropUnmatchedFixedDisks();  // step 73
EFI_STATUS CreateOptionsForDevices();  // step 77
EFI_STATUS DeleteUnmatchedOptions();  // step 82
EFI_STATUS ApplyNewOptionPolicy();  // step 89

// Boot-settings image exchange with the BMC.
EFI_STATUS CreateBootSettingsOptions();  // step 70
EFI_STATUS ExchangeBootSettingsWithBmc();  // step 92

// Boot option names.
EFI_STATUS RefreshOptionNamesAndPaths();  // step 81

// Board boot groups and out-of-band boot variables.
EFI_STATUS WriteBootInfoRecords();  // step 101
EFI_STATUS OobVariableHandlers();  // step 105

}  // namespace boot
