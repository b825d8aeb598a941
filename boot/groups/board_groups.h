// The board maker's side of the boot order: the boot groups published for the BMC and the two
// out-of-band hook instances that take its writes back, the BootInfo records, the BootOrder
// shadow and the setup boot hooks, and the boot-settings image exchanged with the BMC.
//
// The BMC writes through the hooks, the operating system writes BootOrder, Boot####,
// HvxHookBootOption and Setup, and the BMC hands an image back in a hand-off block: each is read
// through the bounded readers and checked whole before anything is written.
#pragma once

#include <span>

#include "boot/boot_option_list.h"
#include "uefi/base.h"
#include "uefi/boot_settings_image.h"
#include "uefi/protocol/oob_update.h"

namespace boot {

class PciLocations;  // boot/boot_options.h

// ---- The board maker's group tables ---------------------------------------------------------

// One row: the group type of the fixed boot order, the group number the BMC knows it by (the
// row's index in the mode's group map), and its name.
struct HvxGroupRow {
  UINT16 type;
  UINT16 number;
  CHAR16 name[30];
};
inline constexpr UINT16 kHvxGroupDisabled = 0xFF;
// The rows of a boot mode's table (0 legacy, 1 UEFI, 2 dual) in table order; empty for another.
std::span<const HvxGroupRow> HvxGroupTable(UINT8 bootMode);
// A row whose name starts with "UEFI": its devices are in UefiDevOrder, not FboLegacyDevOrder.
bool IsUefiGroupRow(const HvxGroupRow &row);
// Numbers of every table, for clearing what another mode left.
inline constexpr UINT16 kHvxGroupNumbers = 18;

// ---- Published groups and the out-of-band hooks (steps 105 and 101) ---------------------------

// Names printed into this many bytes (49 characters and the terminator).
inline constexpr UINTN kHvxOptionNameBytes = 100;
EFI_STATUS PublishBootGroups();
// The hook for Boot####, BootOrder, BootNext and UefiDevOrder: a write of exactly the size the
// variable has, of a body that holds together; BootNext may be created.
EFI_STATUS EFIAPI OobBootVariableHandler(HvxOobUpdatePlatformVariable *self, CHAR16 *name, EFI_GUID *guid, void *data, UINTN size);
// The hook for HvxGroupPriorities and HvxGroupOrder%04X, translated into FixedBootPriorities and
// the device orders.
EFI_STATUS EFIAPI OobGroupVariableHandler(HvxOobUpdatePlatformVariable *self, CHAR16 *name, EFI_GUID *guid, void *data, UINTN size);
// Uninstalls and frees the two instances (a boot manager state thrown away).
void ReleaseOobBootHandlers(OobHandlerState &state);

// Values the boot handler takes at most.
inline constexpr UINTN kOobVariableMax = 8192;

// The BootInfo%04X record of a UEFI option with a device: a pool buffer. With `locations`, the PCI
// locations asked for are kept there for the next option.
EFI_STATUS BuildBootInfoRecord(const BootOption &option, UINT8 **record, UINTN *size, PciLocations *locations = nullptr);
inline constexpr UINTN kBootInfoNodeLength = 32;

// ---- The BootOrder shadow and the setup boot hooks (steps 60 and 91) --------------------------

// Setup bytes the hooks read and write.
inline constexpr UINTN kSetupPlatformValueCount = 581;
inline constexpr UINTN kSetupHttpProvisionMode = 582;
inline constexpr UINTN kSetupNetworkList = 584;
inline constexpr UINTN kSetupNetworkListCount = 624;
inline constexpr UINTN kSetupHttpBootFound = 625;
inline constexpr UINTN kNetworkListMax = 20;
// The platform-configuration tokens counted into byte 581.
inline constexpr UINTN kPlatformValueFirstToken = 1593, kPlatformValueLastToken = 1600;
// Orphans added again at most.
inline constexpr UINTN kMaxOrphans = 324;

EFI_STATUS ApplyHookBootOptions();
// The network options (group 0x23) in the order of the listed numbers.
EFI_STATUS ApplyNetworkBootPriorities(std::span<const UINT16> listed);
// Sets setup[625] when the first URI node of the BootOrder options names an HTTP address.
void DetectHttpBootOption(std::span<UINT8> setup);

// ---- The boot-settings image (steps 70 and 92) ------------------------------------------------

// One device's entry fields, and whether it has an entry at all.
struct BootSettingsDevice {
  UINT32 type = 0xFFFFFFFF;
  UINT16 location = kBootSettingsNoLocation;
  UINT8 port = kBootSettingsNoPort;
  bool include = true;
};
// With `locations`, the PCI locations asked for are kept there for the next option.
BootSettingsDevice DescribeBootSettingsDevice(const BootOption &option, PciLocations *locations = nullptr);
// The option boots a file that is no known operating-system loader.
BOOLEAN IsCustomFileOption(std::span<const UINT8> filePathList);
// The image of this boot's settings; its size, 0 when Setup cannot be read.
UINTN BuildBootSettingsImage(std::span<UINT8, kBootSettingsImageMax> image);

// An image as the BMC hands it back, checked whole: signature and version, 192 + G + O within the
// image, every group record inside G with L a multiple of its entry size, every option record a
// valid load option inside O.
struct BootSettingsView {
  std::span<const UINT8> groups;
  std::span<const UINT8> options;
};
bool ReadBootSettingsImage(std::span<const UINT8> image, BootSettingsView &view);
// The records of a checked part, one at a time.
struct BootSettingsGroup {
  UINT32 type = 0;
  std::span<const UINT8> entries;
};
bool NextBootSettingsGroup(std::span<const UINT8> groups, UINTN &offset, BootSettingsGroup &group);
bool NextBootSettingsOption(std::span<const UINT8> options, UINTN &offset, std::span<const UINT8> &record);
// Bytes of one entry of a group type; 0 for a type that has no entries here.
UINTN BootSettingsEntrySize(UINT32 type);
// The image of the hand-off block, when there is a valid one.
bool FindOobBootSettingsImage(BootSettingsView &view);

BOOLEAN IsBootSettingsImageUnchanged(std::span<const UINT8> image, UINT8 (&digest)[kBootSettingsDigestSize], const HvxOobGate *gate);
EFI_STATUS SendBootSettingsImage(std::span<const UINT8> image);
void ApplyBootSettingsGroup(std::span<const UINT8> entries, UINT32 type, PciLocations *locations = nullptr);
// Steps 70 and 92 over an image already checked: its custom options onto the list (one whose
// path an option already has is not made twice), and every group record applied.
EFI_STATUS ImportBootSettingsOptionsFrom(const BootSettingsView &view);
void ApplyBootSettingsImage(const BootSettingsView &view);
// The board maker's OEM command 0xA0 (NetFn 0x30) with 3 data bytes.
EFI_STATUS SendOemIpmiCommand(const UINT8 (&request)[3], UINT8 *response, UINT8 *responseSize);
EFI_STATUS SendOemIpmiCommandRetry(const UINT8 (&request)[3], UINT8 *response, UINT8 *responseSize);

inline constexpr UINT8 kNetFnOem = 0x30;
inline constexpr UINT8 kOemBootSettings = 0xA0;
inline constexpr UINTN kBootSettingsChunk = 200;
inline constexpr UINTN kMaxGroupEntries = 63;
inline constexpr UINTN kMaxAppliedGroup = 40;

}  // namespace boot
