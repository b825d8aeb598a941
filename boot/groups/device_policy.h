// The board's device policies in the boot manager: which add-in cards and on-board devices may run
// their option ROMs (per PCIe slot and per on-board position, from Setup and the board's slot
// tables), the BMC's virtual USB network adapters kept out of the boot devices, the board's listed
// PCI devices connected, and the Redfish host interface brought up and waited for. What the
// policies keep for one boot is part of the boot manager's one state (boot/boot_manager.h).
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/oprom_policy.h"
#include "uefi/protocol/pcd.h"

namespace boot {

inline constexpr UINTN kBoardSlots = 8;
inline constexpr UINTN kMaxPortsPerPosition = 4;

// Setup bytes of the board's policies (the variable is 3892 bytes; the last byte read is 336).
inline constexpr UINTN kSetupNvmeOnBoardRomRefused = 250;
inline constexpr UINTN kSetupBmcVgaRomAllowed = 251;
inline constexpr UINTN kSetupBoardPolicyPairOff = 274;
inline constexpr UINTN kSetupDevicePolicyFirst = 289;  // positions 0-13
inline constexpr UINTN kSetupSlotPolicyFirst = 303;    // slots 0-7
inline constexpr UINTN kSetupDevicePolicyMore = 311;   // positions 14-37
inline constexpr UINTN kSetupDevicePolicyLast = 335;   // position 38
inline constexpr UINTN kSetupBmcVgaMode = 336;
// Slot byte 303 with this value gives every slot this policy.
inline constexpr UINT8 kSlotPolicyAll = 4;


// The BMC's VGA function (configuration DWORD 0).
inline constexpr UINT32 kBmcVgaId = 0x20001A03;

// A bus range of a root port (or of a position's ports); `valid` false when no port has a
// secondary bus.
struct BusRange {
  bool valid = false;
  UINT8 secondary = 0xFF;
  UINT8 subordinate = 0xFF;
};

struct BoardDevicePolicy {
  // Setup, as step 3 read it (defaults when it could not be read).
  UINT8 slotPolicy[kBoardSlots] = {1, 1, 1, 1, 1, 1, 1, 1};
  UINT8 devicePolicy[kBoardDevicePositions] = {};
  bool devicePolicySet = false;  // false: every position byte is 1
  UINT8 nvmeOnBoardRomRefused = 0;
  UINT8 bmcVgaRomAllowed = 0;
  UINT8 bmcVgaMode = 0;

  // The tables, built once per boot on first use.
  bool tablesBuilt = false;
  UINT32 slotLocation[kBoardSlots] = {};
  BusRange slotRange[kBoardSlots] = {};
  UINT8 slotDivisor[2] = {};
  UINT32 deviceLocation[kBoardDevicePositions] = {};
  UINT8 portCount[kBoardDevicePositions] = {};
  BusRange deviceRange[kBoardDevicePositions] = {};
  // CheckSlotOpromPolicy calls with a PCI device this boot.
  UINTN checkCalls = 0;

  // The second policy pair and the OpromStartEnd notification.
  QelOpromPolicy opromPolicy{};
  QelCsmOpromPolicy csmOpromPolicy{};
  EFI_HANDLE policyHandle = nullptr;
  EFI_EVENT opromStartEndEvent = nullptr;
  void *opromStartEndRegistration = nullptr;
};

// The policy byte of device position `index` as Setup gave it (1 when Setup could not be read).
UINT8 DevicePositionPolicy(const BoardDevicePolicy &policy, UINTN index);

// EFI_SUCCESS: the device's option ROM may run; EFI_UNSUPPORTED: refused; EFI_NOT_FOUND: no slot
// or on-board position covers it. A handle without PCI I/O may run its ROM.
EFI_STATUS CheckSlotOpromPolicy(EFI_HANDLE pciHandle);

// The execute flag of one legacy option ROM's record, as the slot tables decide it; a record of a
// device no slot or position covers keeps its flag.
void ApplySlotExecutePolicy(QelOpromRecord &record);

// Builds the slot and device tables from the platform configuration, the root ports' bus numbers
// and the SMBIOS slot records (done once; later calls do nothing).
void BuildSlotTables();

// Frees what the policies hold (the boot manager's state reset).
void ReleaseBoardDevicePolicy(BoardDevicePolicy &policy);

}  // namespace boot
