// HddSmartDxe: SMART for the disks the storage bus drivers bring up (QelHddSmartInit gives each a
// QelHddSmart, enables SMART and checks its status), and, once all drivers are connected, a scan
// of the NVMe namespaces and ATA devices no bus driver covered. A bad disk is reported with a
// status code and a warning on the screen; `Setup` decides whether the boot waits for F1.
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/hdd_smart.h"
#include "uefi/system_table.h"

namespace storage {

// The private record behind each QelHddSmart: SMART's enabled state is kept here, set by ENABLE
// and DISABLE OPERATIONS (the IDENTIFY copy the bus driver holds goes stale once they are sent).
struct SmartRecord {
  QelHddSmart Protocol;
  BOOLEAN SmartEnabled;
  SmartRecord *Next;
};

enum class SmartWarningForm { AtaDevice, NvmeDevice, AtaScan, NvmeScan };

// A warning kept until all drivers are connected: copies of what it shows, never the bus
// driver's record (which may be gone by then).
struct DeferredSmartWarning {
  SmartWarningForm Form;
  UINT16 Port;
  CHAR16 Name[64];
  EFI_EVENT Event;
};

struct HddSmartState {
  QelHddSmartInit init{};
  EFI_HANDLE initHandle = nullptr;
  EFI_EVENT allConnected = nullptr;
  void *allConnectedRegistration = nullptr;
  SmartRecord *records = nullptr;
};
HddSmartState &SmartState();
void ResetSmartState();

inline constexpr UINT8 kSmartCommand = 0xB0;
inline constexpr UINT8 kSmartReadData = 0xD0, kSmartAutosave = 0xD2, kSmartOfflineImmediate = 0xD4, kSmartReadLog = 0xD5, kSmartEnable = 0xD8,
                       kSmartDisable = 0xD9, kSmartReturnStatus = 0xDA;
inline constexpr UINT8 kNvmeGetLogPage = 0x02, kNvmeSmartLog = 0x02;
inline constexpr UINTN kSmartPortNames = 64;

EFI_STATUS EFIAPI HddSmartEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI InstallSmartProtocol(void *Device, UINT32 BusType);
EFI_STATUS EFIAPI UninstallSmartProtocol(void *Device, UINT32 BusType);
EFI_STATUS EFIAPI InitAndCheckSmart(void *Device, UINT32 BusType);
// The status check itself: ATA through RETURN STATUS and the port's received FIS, NVMe through
// the health log's critical warning.
EFI_STATUS CheckSmartStatus(void *Device, UINT32 BusType, UINT8 *Bad);
void EFIAPI CheckSmartOnAllDisks(EFI_EVENT Event, void *Context);
void ShowSmartWarning(SmartWarningForm Form, const CHAR16 *Name, UINT16 Port);
// "SATA0" to "SATA7", port modulo 8 (a port of 64 or above too).
const CHAR16 *SmartPortName(UINT16 Port);

// The members of QelHddSmart.
EFI_STATUS EFIAPI SmartRunSelfTest(QelHddSmart *This, BOOLEAN Extended, UINT16 *Minutes);
EFI_STATUS EFIAPI SmartGetSelfTestProgress(QelHddSmart *This, UINT8 *Percent);
EFI_STATUS EFIAPI SmartCheckStatus(QelHddSmart *This, UINT8 *Bad);
EFI_STATUS EFIAPI SmartSendSubcommand(QelHddSmart *This, UINT8 Subcommand, UINT8 Count, UINT64 LbaLow);
EFI_STATUS EFIAPI SmartReadLog(QelHddSmart *This, UINT8 Subcommand, void *Buffer, UINT64 LogAddress, UINT8 Count);
EFI_STATUS EFIAPI SmartWriteLog(QelHddSmart *This, UINT8 Subcommand, void *Buffer, UINT64 LogAddress, UINT8 Count);
EFI_STATUS EFIAPI SmartAbortSelfTest(QelHddSmart *This);
EFI_STATUS EFIAPI SmartReadData(QelHddSmart *This, UINT8 **Data);

// The self-test times of a READ DATA block: byte 372, and byte 373 or (0xFF) bytes 375-376.
void SelfTestMinutesFromData(const UINT8 *data, UINT16 *shortMinutes, UINT16 *extendedMinutes);

}  // namespace storage
