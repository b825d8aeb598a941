// BoardSmbiosRt: the identity strings of the BIOS, system, baseboard and chassis records from the
// board's FRU (read from the BMC), the DMI edits and the built-in defaults, passed through the
// PcdFru* values so other drivers read them too, and recorded in the board maker's setup
// variables. The FRU is read once, at the entry; `UpdateSmbiosFromFru` runs when EfiSmbios is
// there.
#pragma once

#include <cstddef>
#include <span>

#include "smbios/fru_reader.h"
#include "uefi/protocol/fru_redir.h"
#include "uefi/protocol/smbios.h"
#include "uefi/system_table.h"

namespace smbios {

inline constexpr UINT32 kFruRedirSignature = 0x58525246;  // "FRRX"
inline constexpr UINTN kFruRedirInstanceSize = 142;

#pragma pack(push, 1)
// The run-time structure behind the four FRU functions. Not installed: the driver's own board-area
// reading calls through it, and the virtual-address change converts its pointers.
struct FruRedirInstance {
  UINT32 Signature;
  UINT32 Reserved0;  // the functions on their natural alignment
  FruRedirInterface Interface;
  EFI_GUID FruFormatGuid;
  EFI_GUID SlotTypeGuid;
  UINT8 FruCount;
  UINT8 Reserved[kFruRedirInstanceSize - 8 - sizeof(FruRedirInterface) - 1 - 2 * sizeof(EFI_GUID)];
};
#pragma pack(pop)
static_assert(sizeof(FruRedirInstance) == kFruRedirInstanceSize);
static_assert(offsetof(FruRedirInstance, Interface) % 8 == 0 && offsetof(FruRedirInstance, FruFormatGuid) % 8 == 0);

// The FRU devices: the baseboard's area is on device 1, the product, chassis and multi-record
// areas on device 0.
inline constexpr UINT8 kFruSystemDevice = 0;
inline constexpr UINT8 kFruBoardDevice = 1;

// Built-in texts.
inline constexpr char kFruPlaceholder[] = "To be filled by O.E.M.";
inline constexpr UINTN kFruPlaceholderPadding = 44;  // spaces after it in the padded form
inline constexpr char kDefaultManufacturer[] = "Havrox";
inline constexpr char kDefaultSystemProduct[] = "Brellix";
inline constexpr char kDefaultBoardProduct[] = "R42TVK-QN";
inline constexpr char kDefaultSerial[] = "0123456789";
inline constexpr char kBuildBiosVersion[] = "2.0";
// The build's date, as the record shows it (the build text carries a quote on each side; those
// are no part of the date).
inline constexpr char kBuildReleaseDate[] = "04/26/2024";

// An edit's value is read up to this many bytes.
inline constexpr UINTN kFruEditValueMax = 512;

// Every driver-wide value, one per image.
struct BoardSmbiosRtState {
  FruRedirInstance *instance = nullptr;
  EFI_EVENT virtualAddressEvent = nullptr;
  EFI_EVENT smbiosEvent = nullptr;
  void *smbiosRegistration = nullptr;
  EFI_EVENT transportEvent = nullptr;
  void *transportRegistration = nullptr;
  FruSendFn send = nullptr;  // how FRU requests reach the BMC
  bool fruRead = false;
};
BoardSmbiosRtState &RtState();

// Reads *size bytes at `offset` of FRU `device` in chunks of 16 under the per-chunk busy rule
// (30 ms, three repeats: EFI_NOT_READY); *size returns the bytes read (0 on any failure).
EFI_STATUS ReadFruArea(UINT8 device, UINT16 offset, UINTN *size, UINT8 *buffer);

// The four functions of the instance. The read and write give EFI_TIMEOUT for a device that stays
// busy; slot numbers are FRU device ids.
EFI_STATUS EFIAPI FruRedirGetInfo(FruRedirInterface *This, UINTN Slot, EFI_GUID *FruFormatGuid, UINTN *DataAccessGranularity,
                                  CHAR16 **FruInformationString);
EFI_STATUS EFIAPI FruRedirGetSlotInfo(FruRedirInterface *This, EFI_GUID *FruTypeGuid, UINTN *StartFruSlotNumber, UINTN *NumSlots);
EFI_STATUS EFIAPI FruRedirRead(FruRedirInterface *This, UINTN Slot, UINTN Offset, UINTN Size, UINT8 *Data);
EFI_STATUS EFIAPI FruRedirWrite(FruRedirInterface *This, UINTN Slot, UINTN Offset, UINTN Size, UINT8 *Data);

// A fresh instance in run-time pool (NULL when there is no room).
FruRedirInstance *CreateFruRedirInstance();

// The board area (device 1) into the board PCDs and the type-2 setup variables; the product,
// chassis and multi-record areas (device 0) into theirs. A missing or damaged area changes
// nothing of its own.
EFI_STATUS ReadBoardArea(FruRedirInstance *instance);
EFI_STATUS ReadProductArea();
EFI_STATUS ReadChassisArea();
EFI_STATUS ReadMultiRecordArea();
// All four, once per boot.
void ReadFruIntoPcds();

// The notification on EfiSmbios: types 0 to 3 from the PCDs, the edits and the defaults.
void EFIAPI UpdateSmbiosFromFru(EFI_EVENT event, void *context);
// The work itself, on the given store (EFI_NOT_FOUND for a missing EfiSmbios is the caller's).
EFI_STATUS ApplyFruToSmbios(const EFI_SMBIOS_PROTOCOL *smbios);

EFI_STATUS BoardSmbiosRtEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);

// ---- PCD strings (for tests and other drivers) ----------------------------------------------

// The token's UCS-2 string as ASCII into `out` (at most outSize - 1 characters): false when the
// token is not a string of printable characters that fits.
bool GetFruPcdString(UINTN token, CHAR8 *out, UINTN outSize);
EFI_STATUS SetFruPcdString(UINTN token, const CHAR8 *text, UINTN length);

}  // namespace smbios
