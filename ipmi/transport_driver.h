// What IpmiTransportRt keeps between calls, and its work: the start that decides from ServerSetup
// whether the firmware talks to the BMC, the BMC's checks before anything else may use it (self
// test, identity, a CMOS-clear request in its boot flags), the ACPI and SMBIOS descriptions of the
// BMC, and the board maker's commands at the end of driver connection and before boot.
#pragma once

#include <span>

#include "ipmi/ipmi_transport.h"
#include "uefi/board_variables.h"
#include "uefi/protocol/havrox_driver.h"
#include "uefi/protocol/ipmi_info.h"
#include "uefi/protocol/smbios.h"
#include "uefi/protocol/status_code.h"
#include "uefi/system_table.h"

namespace ipmi {

// ---- Status codes of the start-up (error codes, minor severity) ------------------------------

inline constexpr EFI_STATUS_CODE_TYPE kBmcErrorCodeType = 0x40000002;
inline constexpr UINT32 kBmcHardFail = 0x21000;
inline constexpr UINT32 kBmcSoftFail = 0x21001;
inline constexpr UINT32 kBmcNoSelfTestAnswer = 0x21002;
// Self-test detail bit k (of the 0x57 answer's second byte) gives kBmcDetailBit0 - k.
inline constexpr UINT32 kBmcDetailBit0 = 0x2100A;
inline constexpr UINT32 kBmcUpdateInProgress = 0x2100B;

inline constexpr UINTN kSpmiTableSize = 65;
inline constexpr UINTN kSelfTestAttempts = 5;
inline constexpr UINTN kDeviceIdSize = 16;
// The shortest Get Device ID answer: the completion code and the 11 bytes up to the product ID.
inline constexpr UINTN kDeviceIdMinimum = 12;
inline constexpr UINTN kBiosInfoFieldSize = 16;
inline constexpr UINTN kOemStallUs = 10000;
inline constexpr UINTN kPrepareSelfTestStallUs = 10000000;

struct IpmiDriver {
  // The transport.
  IpmiTransportInstance *instance = nullptr;
  EFI_HANDLE handle = nullptr;
  EFI_EVENT virtualAddressEvent = nullptr;
  // What the start-up found.
  UINT8 ipmiSupport = 1;
  UINT8 interfaceType = static_cast<UINT8>(kIpmiInterfaceKcs);
  BmcSelfTestRecord *log = nullptr;
  QelIpmiInfo *info = nullptr;
  EfiStatusCodeRuntime *statusCode = nullptr;
  EFI_EVENT resetEvent = nullptr;
  void *resetRegistration = nullptr;
  // The ACPI descriptions.
  UINT16 IpmiSpecRevision = 0;
  UINT8 SpmiTemplate[kSpmiTableSize] = {};
  EFI_EVENT spmiEvent = nullptr;
  EFI_EVENT endOfDxeEvent = nullptr;
  bool spmiInstalled = false;
  bool dsdtPatched = false;
  // The SMBIOS records.
  EFI_EVENT smbiosEvent = nullptr;
  void *smbiosRegistration = nullptr;
  bool smbiosRecordsAdded = false;
  EFI_SMBIOS_PROTOCOL *smbios = nullptr;
  // The board maker's commands: its driver, the copy of Setup (bytes 6 and 7 are sent before
  // boot; all zero when Setup could not be read), and the notifications.
  HavroxDriver *havrox = nullptr;
  UINT8 setup[kSetupVariableSize] = {};
  EFI_EVENT boardInfoEvent = nullptr;
  void *boardInfoRegistration = nullptr;
  EFI_EVENT prepareEvents[2] = {};
  void *prepareRegistrations[2] = {};
};
IpmiDriver &Driver();

// ---- The start (transport_driver.cpp) ----------------------------------------------------------

// Reads ServerSetup, allocates and starts the transport and, when the chosen interface is ready,
// runs the start-up work. EFI_UNSUPPORTED with IPMI support off; EFI_SUCCESS with nothing installed
// when the chosen interface has no back-end.
EFI_STATUS IpmiTransportEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);

// ---- The BMC's checks (bmc_startup.cpp) --------------------------------------------------------

// The self test, the identity, the log, the later work's events, a CMOS-clear request, and the
// protocols. The transport is installed only for a BMC that is not in hard failure.
EFI_STATUS IpmiDxeStart();
// Get Device ID into a 16-byte buffer (zero past the answer); success needs completion code 0 and
// at least kDeviceIdMinimum bytes. Sets BmcState 3 when the BMC reports an update or its own
// initialisation in progress.
EFI_STATUS GetBmcDeviceId(EfiDxeIpmiTransport *transport, UINT8 *buffer);
EFI_STATUS EFIAPI GetBmcInfo(BmcInfo *info);
// Carries out a CMOS-clear request the BMC holds in its boot flags: the request is cleared in the
// BMC first, then IpmiCmosClear is written and the reset armed.
EFI_STATUS ProcessBmcCmosClear();
void EFIAPI ResetAfterCmosClear(EFI_EVENT event, void *context);

// The BMC's self-test answer as a state and the codes it gives (from the answer's first and
// second data bytes); appends to codes, at most kBmcSelfTestLogMaxCodes.
UINT32 SelfTestState(UINT8 result);
void AppendSelfTestCodes(UINT32 state, UINT8 detail, BmcSelfTestRecord &log);

// ---- ACPI (ipmi_acpi.cpp) ----------------------------------------------------------------------

// IPMI version byte of Get Device ID (BCD, major digit low) as the BCD revision 0xMMmm.
constexpr UINT16 IpmiSpecRevisionFromVersion(UINT8 version) { return static_cast<UINT16>((version & 0x0F) << 8 | (version & 0xF0)); }
// The SPMI table every interface's copy starts from.
void BuildSpmiTemplate(UINT8 (&table)[kSpmiTableSize], UINT16 specRevision);
void EFIAPI InstallSpmiTables(EFI_EVENT event, void *context);
void EFIAPI PatchDsdtIpmiNames(EFI_EVENT event, void *context);
// Writes the four Names into a DSDT's body: SRVV always, KCSD, BTID or SSIS for the interface
// that is chosen and ready.
void PatchIpmiNames(std::span<UINT8> body, const IpmiTransportInstance &instance, UINT16 specRevision);

// An SPMI hook gets the boot services and the table being built; the last hook's status counts.
using SpmiHook = EFI_STATUS (*)(EFI_BOOT_SERVICES *bootServices, void **table);
extern const SpmiHook SpmiHooks[];

// ---- SMBIOS (ipmi_smbios.cpp) ------------------------------------------------------------------

void EFIAPI AddIpmiSmbiosRecords(EFI_EVENT event, void *context);
EFI_STATUS UpdateIpmiDeviceRecord(EFI_SMBIOS_PROTOCOL *smbios, const BmcSelfTestRecord *log, UINT16 *handle);
EFI_STATUS AddBmcFirmwareRecord(EFI_SMBIOS_PROTOCOL *smbios, const BmcSelfTestRecord *log, UINT16 *type38Handle);
EFI_STATUS AddBmcHostInterfaceRecord(EFI_SMBIOS_PROTOCOL *smbios);
// An SMBIOS hook gets the record being built and the previous hook's status.
using IpmiSmbiosHook = EFI_STATUS (*)(void **record, EFI_STATUS previous);
extern const IpmiSmbiosHook IpmiSmbiosHooks[];
EFI_STATUS RunSmbiosHooks(void **record);

// ---- The board maker's commands (board_commands.cpp) -------------------------------------------

void EFIAPI SendBoardInfoToBmc(EFI_EVENT event, void *context);
void EFIAPI PrepareBmcForBoot(EFI_EVENT event, void *context);
EFI_STATUS SendBiosInfoToBmc(UINT8 index, UINT8 length, const UINT8 *string);
EFI_STATUS LocateSmbiosProtocol();
// The BIOS version and release date of the type 0 records of an SMBIOS table, each cut to 16
// bytes (zero-filled); a later type 0 record overwrites what an earlier one gave.
void ReadBiosStrings(EFI_SMBIOS_PROTOCOL *smbios, UINT8 (&version)[kBiosInfoFieldSize], UINT8 (&date)[kBiosInfoFieldSize]);
// The strings of one type 0 record: record spans the record exactly (formatted area and string set).
void TakeBiosStrings(std::span<const UINT8> record, UINT8 (&version)[kBiosInfoFieldSize], UINT8 (&date)[kBiosInfoFieldSize]);

}  // namespace ipmi
