// HttpBootProvisionDxe: the HTTP boot URIs of Setup pushed into each network card's HTTP boot form
// once all drivers are connected, the options this makes recorded for the boot order, the board's
// built-in TLS CA added to TlsCaCertificate, and the out-of-band hook that checks the URIs the BMC
// writes into Setup and switches the network stack on for them (or off again).
//
// Setup, BootOrder, Boot####, NetworkStackVar, TlsCaCertificate and the HII packages of other
// drivers are outside data: each is read through the bounded reader, a Setup too short for the
// fields it is asked for is used for nothing, and a Boot#### that does not hold together is passed
// over as it is.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/hii_config.h"
#include "uefi/protocol/oob_update.h"
#include "uefi/system_table.h"

namespace netboot {

// ---- Setup ----------------------------------------------------------------------------------

inline constexpr UINTN kSetupNetworkMode = 303;        // 4 while HTTP boot holds the network stack on
inline constexpr UINTN kSetupNetworkBackup = 580;      // the settings before that; 0xFF: none
inline constexpr UINTN kSetupProvisionMode = 582;      // 0 one URI for all cards, 1 per card, 2 per card, first boots first
inline constexpr UINTN kSetupHttpOptionList = 584;     // UINT16[20]: the options made in mode 1
inline constexpr UINTN kSetupHttpOptionCount = 624;
inline constexpr UINTN kSetupHttpApplied = 625;        // 1: a URI was applied in this boot
inline constexpr UINTN kSetupHttpSlots = 626;
inline constexpr UINTN kHttpOptionListCapacity = 20;
inline constexpr UINTN kNetworkModeHttpForced = 4;
inline constexpr UINT8 kNoNetworkBackup = 0xFF;

// HttpBootSlot: UINT8 NIC instance (0: not in use), UINT8 IpVersion, CHAR16 Description[75] at 2,
// CHAR16 Uri[128] at 152.
inline constexpr UINTN kHttpBootSlotCount = 8;
inline constexpr UINTN kHttpBootSlotSize = 408;
inline constexpr UINTN kSlotDescription = 2;
inline constexpr UINTN kSlotDescriptionChars = 75;
inline constexpr UINTN kSlotUri = 152;
inline constexpr UINTN kSlotUriChars = 128;
static_assert(kSlotUri + 2 * kSlotUriChars == kHttpBootSlotSize);
// Every field the provisioning and the hook read or edit lies inside this much of Setup.
inline constexpr UINTN kSetupHttpEnd = kSetupHttpSlots + kHttpBootSlotCount * kHttpBootSlotSize;

// NetworkStackVar bytes.
inline constexpr UINTN kStackEnable = 0;
inline constexpr UINTN kStackSwitch = 2;
inline constexpr UINTN kStackIpv4Http = 6;
inline constexpr UINTN kStackIpv6Http = 7;

// A slot's fields inside a Setup image. The strings are the characters before the first NUL, or
// the whole field when it holds none.
struct HttpBootSlot {
  UINT8 nicInstance = 0;
  UINT8 ipVersion = 0;
  std::span<UINT8> description;  // the field's 150 bytes
  std::span<UINT8> uri;          // the field's 256 bytes
};

// Characters of a CHAR16 field (read unaligned), up to its first NUL or its end.
UINTN FieldChars(std::span<const UINT8> field);
CHAR16 FieldChar(std::span<const UINT8> field, UINTN index);
// The ASCII form of a URI field (the low byte of each character, at most 128 of them).
void UriToAscii(std::span<const UINT8> field, CHAR8 (&out)[kSlotUriChars + 1]);

// ---- The driver's state ---------------------------------------------------------------------

struct HttpBootProvision {
  EFI_HII_DATABASE_PROTOCOL *hiiDatabase = nullptr;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *configRouting = nullptr;
  EFI_EVENT provisionEvent = nullptr;
  void *provisionRegistration = nullptr;
  EFI_HANDLE hookHandle = nullptr;
  HvxOobUpdatePlatformVariable hook{};
  // The HII package lists, read at the first form search and kept for the boot.
  EFI_HII_HANDLE *hiiHandles = nullptr;
  UINTN hiiHandleCount = 0;
  bool hiiHandlesRead = false;
};
HttpBootProvision &State();
// Frees what the state holds and forgets it (tests).
void ResetState();

// ---- The provisioning -----------------------------------------------------------------------

EFI_STATUS HttpBootProvisionEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);
void EFIAPI ProvisionHttpBootSlots(EFI_EVENT event, void *context);
// The work of the notification on a Setup image (the read and the write back are the caller's).
void ProvisionSlots(std::span<UINT8> setup);

// The NIC instance of slot i (0 when the slot is not in use or not inside the image).
UINT8 GetHttpBootSlot(UINTN index, std::span<UINT8> setup, HttpBootSlot &slot);
// Description holds `descriptionChars` characters (at most 76 with the terminator the form adds);
// uri at most 128.
EFI_STATUS ApplyHttpBootSlot(UINT8 nicInstance, std::span<const UINT8> uri, const CHAR16 *description, UINT8 ipVersion);
// The driver handle of the card's HTTP boot form, or NULL.
EFI_HANDLE FindNicHttpBootForm(UINT8 nicInstance);
// Bus << 8 | Device << 3 | Function of the card a path names. EFI_NOT_FOUND for a path without
// a root bridge and a PCI node, a root bridge whose bus cannot be had, or a bridge without a
// second PCI node.
EFI_STATUS GetDevicePathPciLocation(std::span<const UINT8> path, UINT16 *location);
// The location of the on-board Ethernet device of that instance in the SMBIOS type-41 records.
EFI_STATUS FindNicSmbiosLocation(UINT8 nicInstance, UINT16 *location);
// "GUID=...&NAME=...&PATH=..." of the form's store on that handle; a pool string, or NULL.
CHAR16 *BuildHttpBootConfigRequest(EFI_HANDLE driverHandle);

// ---- Boot options ---------------------------------------------------------------------------

EFI_STATUS DeleteBootOptionsByDescription(const CHAR16 *description);
// toVariable FALSE: the option whose URI node matches (letters a-z in any case) goes into the
// Setup image's list; TRUE: into HvxHookBootOption.
EFI_STATUS HookHttpBootOption(const CHAR8 *uri, BOOLEAN toVariable, std::span<UINT8> setup);
BOOLEAN IsBootOrderChanged();
// The first URI node of the option body's paths: its text, which may be empty. FALSE when the
// body does not hold together or has no URI node.
BOOLEAN FindOptionUri(std::span<const UINT8> body, std::span<const UINT8> &uri);
// The description of a body that holds together, as a span of its characters' bytes without the
// terminator. FALSE otherwise.
BOOLEAN OptionDescription(std::span<const UINT8> body, std::span<const UINT8> &description);

// ---- Out of band ----------------------------------------------------------------------------

EFI_STATUS EFIAPI OnOobSetupWrite(HvxOobUpdatePlatformVariable *self, CHAR16 *variableName, EFI_GUID *vendorGuid, void *data, UINTN dataSize);
// uri: slot 0's URI as ASCII; only " " proceeds. An empty description selects every HTTP option.
EFI_STATUS DeleteHttpBootOptions(const CHAR16 *description, const CHAR8 *uri);

// ---- The built-in TLS CA --------------------------------------------------------------------

BOOLEAN HasBuiltInTlsCert();
EFI_STATUS AddBuiltInTlsCert(std::span<const UINT8> certificate);
// Reads the certificate from the firmware volumes and adds it when absent.
EFI_STATUS InstallBuiltInTlsCert();

}  // namespace netboot
