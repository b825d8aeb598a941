// SataPortInfoDxe: the "SATA Configuration" page: the SATA mode (`Setup` byte 202) and, for each
// known SATA controller, its ports 0 to 3 with the drive on each, rebuilt every time setup is
// entered.
#pragma once

#include <span>

#include "lib/hii_lib.h"
#include "storage/config_access.h"
#include "uefi/base.h"
#include "uefi/protocol/disk_info.h"
#include "uefi/system_table.h"

namespace storage {

struct ControllerNameRow {
  UINT16 VendorId;  // 0xFFFF: any
  UINT16 DeviceId;  // 0xFFFF: any
  const CHAR16 *DevicePathText;
  const CHAR16 *Name;
  UINT64 PortCount;
};
inline constexpr UINTN kControllerNameRows = 10;
extern const ControllerNameRow ControllerNameTable[kControllerNameRows];

inline constexpr UINT16 kSataPortStartLabel = 0x0101, kSataPortEndLabel = 0x0102;
inline constexpr UINT16 kSataPortInfoClass = 0x88;
inline constexpr UINTN kMaxPortEntries = 32;
inline constexpr UINTN kShownPorts = 4;

// One matched controller and the disks found on it.
struct SataControllerNode {
  EFI_HANDLE Controller;
  UINTN Row;
  EFI_HANDLE *Disks;
  UINTN DiskCount;
  UINTN DiskCapacity;
};
struct SataPortEntry {
  UINT32 Port;
  UINT8 *Identify;  // 512 bytes
};

struct SataPortInfoState {
  FormTableEntry forms[1] = {};
  EFI_HII_HANDLE hiiHandle = nullptr;
  EFI_EVENT setupEnter = nullptr;
  void *registration = nullptr;
  SataPortEntry ports[kMaxPortEntries] = {};
};
SataPortInfoState &PortInfoState();
void ResetPortInfoState();

EFI_STATUS EFIAPI SataPortInfoEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI SataInfoCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action, UINT16 QuestionId, UINT8 Type,
                                   EFI_IFR_TYPE_VALUE *Value, EFI_BROWSER_ACTION_REQUEST *ActionRequest);
void EFIAPI OnSetupEnter(EFI_EVENT Event, void *Context);
void AddControllerPorts(HiiOpCodes &Buffer, const SataControllerNode &Node, const CHAR16 *Name);
// "model (G.tGB)" or "model ATAPI", from 512 bytes of IDENTIFY data; a new pool string.
CHAR16 *FormatDriveText(const UINT8 *Identify);
// The same text into a buffer of outSize bytes (cut at its end); the characters written.
UINTN FormatDriveTextInto(const UINT8 *Identify, CHAR16 *out, UINTN outSize);
// The first row that matches (vendor, device and the start of the controller's path text), or
// kControllerNameRows.
UINTN MatchControllerRow(UINT16 vendorId, UINT16 deviceId, const CHAR16 *pathText);
// The same match over any table (rows.size() when none matches).
UINTN MatchControllerRow(std::span<const ControllerNameRow> rows, UINT16 vendorId, UINT16 deviceId, const CHAR16 *pathText);
EFI_HII_PACKAGE_LIST_HEADER *BuildSataPortInfoPackageList();

}  // namespace storage
