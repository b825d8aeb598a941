/*
 * Fills PCDs with identity strings, the chassis type and the system UUID read from FRU devices
 * over IPMI, then settles them against SMBIOS record types 1, 2 and 3 and writes the results into
 * those records. The entry creates the FRU interface instance, reads the FRU once the IPMI
 * transport is there, and starts the record pass once the SMBIOS store exists. In that pass a
 * stored DMI edit wins over the record's own text, which wins over the FRU value already in the
 * PCD. The steps share the state behind RtState(), whose send function must be set before a FRU
 * read.
 */
#include "smbios/board_smbios_rt.h"

#include <algorithm>
#include <cstring>

#include "ipmi/bmc_send.h"
#include "lib/uefi_lib.h"
#include "smbios/dmi_edits.h"
#include "smbios/fru_format.h"
#include "smbios/records.h"
#include "support/support.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/ipmi_transport.h"
#include "uefi/protocol/pcd.h"
#include "uefi/smbios.h"

namespace smbios {

namespace {

constexpr UINT32 kSetupAttributes = kDmiVariableAttributes;  // NV|BS|RT
// An area gives its length in one byte, in units of 8 bytes, so 255 * 8 = 2040 bytes holds the
// largest area a header can announce. ReadArea relies on this and makes no further size check
// before it fills the buffer.
constexpr UINTN kMaxAreaBytes = 255 * 8;
constexpr UINTN kMaxMultiRecordBytes = 2048;
constexpr UINTN kTextMax = kFruEditValueMax;  // the longest text handled, with its zero
// The table's records are the store's own and well formed; a walk over one never needs more.
constexpr UINTN kRecordScanLimit = 0xFFFF;

// The busy rule of the instance's functions: as ReadFruArea's, but a device that stays busy is a
// timeout there.
constexpr FruBusyRule kInstanceBusyRule{kFruBusyPerChunk.repeats, true, kFruBusyPerChunk.stallUs, EFI_TIMEOUT};

// Looked up afresh on each call. A null result means there is no PCD database yet, or no boot
// services, and callers must test for it.
PCD_PROTOCOL *Pcd() {
  void *pcd = nullptr;
  if (gBS == nullptr || gBS->LocateProtocol(&kPcdProtocolGuid, nullptr, &pcd) != EFI_SUCCESS) return nullptr;
  return static_cast<PCD_PROTOCOL *>(pcd);
}

// The cast to UINT8 makes bytes from 0x80 up compare as large values instead of negative ones, so
// they are refused. Empty text passes, which is why SetPcdFromField has its own switches for empty
// and blank fields.
bool IsPrintable(const CHAR8 *text, UINTN length) {
  return std::all_of(text, text + length, [](CHAR8 c) { return static_cast<UINT8>(c) >= 0x20 && static_cast<UINT8>(c) <= 0x7E; });
}

bool IsBlank(const FruText &t) { return t.length == 0 || t.text[0] == ' '; }

// The placeholder, bare or padded with its 44 spaces, counts as no value.
bool IsPlaceholder(const CHAR8 *text, UINTN length) {
  const UINTN base = sizeof(kFruPlaceholder) - 1;
  if (length < base || std::memcmp(text, kFruPlaceholder, base) != 0) return false;
  // The padding must be complete: the placeholder followed by a few spaces, but not the full
  // count, is treated as ordinary text and kept as a value.
  return std::all_of(text + base, text + length, [](CHAR8 c) { return c == ' '; }) && (length == base || length == base + kFruPlaceholderPadding);
}

bool SameText(const CHAR8 *text, UINTN length, const char *other) { return length == std::strlen(other) && std::memcmp(text, other, length) == 0; }

EFI_STATUS SetAsciiVariable(const CHAR16 *name, const CHAR8 *text, UINTN length) {
  CHAR8 buffer[kTextMax];
  // One byte is reserved for the zero, so the longest text stored is kTextMax - 1 characters. The
  // variable's size includes that zero: "AB" is stored as 3 bytes.
  if (length >= sizeof buffer) return EFI_BAD_BUFFER_SIZE;
  std::memcpy(buffer, text, length);
  buffer[length] = 0;
  return gRT->SetVariable(name, &kSmbiosVariableGuid, kSetupAttributes, length + 1, buffer);
}

// An absent variable, a failed read and a variable of another size all come back as 0, so callers
// take 0 to mean that nothing has been recorded yet.
UINT8 ReadFlag(const CHAR16 *name) {
  UINT8 flag = 0;
  UINTN size = sizeof flag;
  if (gRT->GetVariable(name, &kSmbiosVariableGuid, nullptr, &size, &flag) != EFI_SUCCESS || size != 1) return 0;
  return flag;
}

void WriteFlag(const CHAR16 *name, UINT8 flag) { (void)gRT->SetVariable(name, &kSmbiosVariableGuid, kSetupAttributes, 1, &flag); }

// Reads one area of a device: its header checked, the area whole, its checksum checked. `which`
// picks the area's offset from the header. area.size() on return is the area's bytes.
EFI_STATUS ReadArea(UINT8 device, UINTN FruCommonHeader::*which, UINT8 (&buffer)[kMaxAreaBytes], std::span<const UINT8> *area,
                    FruRedirInstance *through = nullptr) {
  // Two routes to the same bytes. With an instance, the read goes through its interface and a
  // device that stays busy ends in a timeout; without one it goes through ReadFruArea, where a
  // short read is turned into EFI_DEVICE_ERROR so that a partly filled buffer is not parsed.
  auto read = [&](UINTN offset, UINTN size, UINT8 *to) -> EFI_STATUS {
    if (offset > 0xFFFF) return EFI_VOLUME_CORRUPTED;
    if (through != nullptr) return through->Interface.GetFruRedirData(&through->Interface, device, offset, size, to);
    UINTN got = size;
    EFI_STATUS status = ReadFruArea(device, static_cast<UINT16>(offset), &got, to);
    return EFI_ERROR(status) ? status : (got == size ? EFI_SUCCESS : EFI_DEVICE_ERROR);
  };
  UINT8 headerBytes[kFruHeaderSize];
  EFI_STATUS status = read(0, sizeof headerBytes, headerBytes);
  if (EFI_ERROR(status)) return status;
  FruCommonHeader header{};
  if (!ParseFruCommonHeader(headerBytes, &header)) return EFI_VOLUME_CORRUPTED;
  const UINTN offset = header.*which;
  if (offset == 0) return EFI_NOT_FOUND;
  UINT8 lengthByte = 0;
  // The area's second byte is its length in 8-byte units, so it is fetched alone to learn how much
  // to read. A byte of 12 means 96 bytes, checksum included; 0 is treated as an absent area.
  status = read(offset + 1, 1, &lengthByte);
  if (EFI_ERROR(status)) return status;
  const UINTN size = static_cast<UINTN>(lengthByte) * 8;
  if (size == 0) return EFI_NOT_FOUND;
  status = read(offset, size, buffer);
  if (EFI_ERROR(status)) return status;
  if (!FruChecksumOk(std::span<const UINT8>(buffer, size))) return EFI_VOLUME_CORRUPTED;
  *area = std::span<const UINT8>(buffer, size);
  return EFI_SUCCESS;
}

// A decoded field that may become a PCD string: decoded and printable.
bool FieldText(std::span<const UINT8> area, UINTN first, UINTN index, FruText *t) {
  return FruAreaField(area, first, index, t) == EFI_SUCCESS && IsPrintable(t->text, t->length);
}

void SetPcdFromField(std::span<const UINT8> area, UINTN first, UINTN index, UINTN token, bool skipBlank = false, bool skipEmpty = false) {
  FruText t;
  if (!FieldText(area, first, index, &t)) return;
  if ((skipBlank && IsBlank(t)) || (skipEmpty && t.length == 0)) return;
  (void)SetFruPcdString(token, t.text, t.length);
}

// ---- The records -------------------------------------------------------------------------

struct FieldRule {
  UINT8 type;
  // The byte in the formatted part that holds the field's string number. The same offset, with the
  // type and handle, also identifies the field's DMI edit.
  UINT8 offset;
  UINTN token;
  // Has two uses: a record string equal to it counts as unset in SettleField, and WriteBackField
  // puts it in place of a padded placeholder.
  const char *defaultText;
  const CHAR16 *setupName;  // the type-2 setup variable the field's value is recorded in
};
constexpr FieldRule kFieldRules[] = {
    {SMBIOS_TYPE_SYSTEM_INFORMATION, 0x04, kPcdFruSystemManufacturer, kDefaultManufacturer, nullptr},
    {SMBIOS_TYPE_SYSTEM_INFORMATION, 0x05, kPcdFruSystemProduct, kDefaultSystemProduct, nullptr},
    {SMBIOS_TYPE_SYSTEM_INFORMATION, 0x07, kPcdFruSystemSerial, kDefaultSerial, nullptr},
    {SMBIOS_TYPE_BASEBOARD_INFORMATION, 0x04, kPcdFruBoardManufacturer, kDefaultManufacturer, kHvxSetupSmbiosManufacturerName},
    {SMBIOS_TYPE_BASEBOARD_INFORMATION, 0x05, kPcdFruBoardProduct, kDefaultBoardProduct, kHvxSetupSmbiosProductName},
    {SMBIOS_TYPE_BASEBOARD_INFORMATION, 0x06, kPcdFruBoardPartNumber, kDefaultSerial, nullptr},
    {SMBIOS_TYPE_BASEBOARD_INFORMATION, 0x07, kPcdFruBoardSerial, kDefaultSerial, nullptr},
    {SMBIOS_TYPE_SYSTEM_ENCLOSURE, 0x04, kPcdFruChassisManufacturer, kDefaultManufacturer, nullptr},
    {SMBIOS_TYPE_SYSTEM_ENCLOSURE, 0x07, kPcdFruChassisSerial, kDefaultSerial, nullptr},
};

// The formatted length of the records added when the table has none of the type.
UINT8 EmptyRecordLength(UINT8 type) {
  switch (type) {
    case SMBIOS_TYPE_SYSTEM_INFORMATION: return 27;
    case SMBIOS_TYPE_BASEBOARD_INFORMATION: return 17;
    default: return 24;
  }
}

std::span<const UINT8> RecordBytes(const EFI_SMBIOS_TABLE_HEADER *header) {
  auto *bytes = reinterpret_cast<const UINT8 *>(header);
  return std::span<const UINT8>(bytes, RecordSize(std::span<const UINT8>(bytes, kRecordScanLimit)));
}

// The record's string at a field: false when the field is past Length, holds 0 or names no string.
bool FieldString(std::span<const UINT8> record, UINT8 offset, const CHAR8 **text, UINTN *length, UINT8 *number) {
  if (record.size() < kRecordHeaderSize || offset >= record[1]) return false;
  *number = record[offset];
  // The number has already been handed out at this point, so a caller still gets it when the
  // string itself can't be found. ApplyFruToSmbios ignores the result and uses just the number.
  UINTN at = 0;
  if (*number == 0 || GoToString(record, *number, &at, length) != EFI_SUCCESS) return false;
  *text = reinterpret_cast<const CHAR8 *>(record.data() + at);
  return true;
}

// The first record of a type, or a new one with a placeholder string in each of its fields.
EFI_STATUS FirstRecordOrEmpty(const EFI_SMBIOS_PROTOCOL *smbios, UINT8 type, EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TABLE_HEADER **record) {
  // The reserved handle value has two meanings here: for GetNext it starts the search at the
  // beginning of the table, and for Add it asks the store to assign a free handle.
  EFI_SMBIOS_HANDLE h = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TYPE t = type;
  if (smbios->GetNext(smbios, &h, &t, record, nullptr) == EFI_SUCCESS && *record != nullptr) {
    *handle = h;
    return EFI_SUCCESS;
  }
  UINT8 bytes[64 + 4 * sizeof(kFruPlaceholder)] = {};
  const UINT8 length = EmptyRecordLength(type);
  bytes[0] = type;
  bytes[1] = length;
  // Strings start right after the formatted part and are numbered from 1 in table order. A new
  // type 2 record has length 17, so its first placeholder starts at byte 17 and fields 0x04 to
  // 0x07 hold the numbers 1 to 4. A rule added for a type needs room for one more placeholder in
  // `bytes`.
  UINTN at = length;
  UINT8 number = 0;
  for (const FieldRule &rule : kFieldRules) {
    if (rule.type != type) continue;
    bytes[rule.offset] = ++number;
    std::memcpy(bytes + at, kFruPlaceholder, sizeof(kFruPlaceholder));
    at += sizeof(kFruPlaceholder);
  }
  bytes[at] = 0;  // the string set's end
  h = SMBIOS_HANDLE_PI_RESERVED;
  EFI_STATUS status = smbios->Add(smbios, nullptr, &h, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(bytes));
  if (EFI_ERROR(status)) return status;
  *handle = h;
  t = type;
  // Add was given a local buffer that is gone after the return, so the record is searched for
  // again to hand the caller the store's own copy, which can be changed in place.
  EFI_SMBIOS_HANDLE again = SMBIOS_HANDLE_PI_RESERVED;
  status = smbios->GetNext(smbios, &again, &t, record, nullptr);
  return EFI_ERROR(status) || *record == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

void RecordType0(const EFI_SMBIOS_PROTOCOL *smbios) {
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TYPE type = SMBIOS_TYPE_BIOS_INFORMATION;
  EFI_SMBIOS_TABLE_HEADER *header = nullptr;
  if (smbios->GetNext(smbios, &handle, &type, &header, nullptr) != EFI_SUCCESS || header == nullptr) return;
  // Runs to the end only while the flag is 0. Afterwards the flag is 1 when no differing string
  // was saved and 2 when at least one was, so the saved variables are not replaced by a later
  // pass.
  if (ReadFlag(kHvxSetupSmbiosType0FlagName) != 0) return;
  const auto record = RecordBytes(header);
  UINT8 flag = 1;
  struct {
    UINTN stringNumber;
    const char *build;
    const CHAR16 *name;
  } const kept[] = {{2, kBuildBiosVersion, kHvxSetupSmbiosBiosVersionName}, {3, kBuildReleaseDate, kHvxSetupSmbiosReleaseDateName}};
  for (const auto &k : kept) {
    UINTN at = 0, length = 0;
    if (GoToString(record, k.stringNumber, &at, &length) != EFI_SUCCESS) continue;
    const auto *text = reinterpret_cast<const CHAR8 *>(record.data() + at);
    // Text equal to the build's own value carries no information and is not saved. With a matching
    // version and a different date, just the date's variable is written and the flag becomes 2.
    if (SameText(text, length, k.build)) continue;
    if (SetAsciiVariable(k.name, text, length) == EFI_SUCCESS) flag = 2;
  }
  WriteFlag(kHvxSetupSmbiosType0FlagName, flag);
}

// Steps 3 and 5 for one field: the PCD settled from the edit, the record or the FRU.
void SettleField(const FieldRule &rule, UINT16 handle, std::span<const UINT8> record, UINT8 &type2Flag) {
  UINT8 value[kFruEditValueMax];
  UINTN size = sizeof value;
  const DmiArrayEntry entry{rule.type, handle, rule.offset, 0};
  // A valid edit ends the work on the field: the record's text is then not looked at, and no setup
  // variable is written for it.
  if (ReadDmiEditValue(gRT, entry, value, &size) == EFI_SUCCESS && size <= sizeof value && IsValidDmiString(std::span<const UINT8>(value, size))) {
    (void)SetFruPcdString(rule.token, reinterpret_cast<const CHAR8 *>(value), std::strlen(reinterpret_cast<const char *>(value)));
    return;
  }
  const CHAR8 *text = nullptr;
  UINTN length = 0;
  UINT8 number = 0;
  if (!FieldString(record, rule.offset, &text, &length, &number)) return;
  // These values count as "not filled in". Returning here leaves the PCD as it was, so a value
  // ReadFruIntoPcds put there earlier is what WriteBackField later writes into the record.
  if (SameText(text, length, rule.defaultText) || IsPlaceholder(text, length) || length == 0) return;
  (void)SetFruPcdString(rule.token, text, length);
  if (rule.setupName != nullptr && type2Flag != 2 && SetAsciiVariable(rule.setupName, text, length) == EFI_SUCCESS) {
    type2Flag = 2;
    WriteFlag(kHvxSetupSmbiosType2FlagName, type2Flag);
  }
}

// Step 7 for one field: the settled value into the record's string.
void WriteBackField(const EFI_SMBIOS_PROTOCOL *smbios, const FieldRule &rule, EFI_SMBIOS_HANDLE handle, UINT8 number) {
  // Number 0 means the record has no string at this field, so there is nothing for UpdateString to
  // replace; no string is added in that case.
  if (number == 0) return;
  // Holds as many characters as SetFruPcdString accepts, the zero included, so the longest string
  // stored there can still be read back whole.
  CHAR8 value[kPcdFruStringMaxSize / 2];
  if (!GetFruPcdString(rule.token, value, sizeof value)) return;
  UINTN length = std::strlen(value);
  // A padded placeholder is replaced by the field's default text, while a bare one is written back
  // as it is.
  if (IsPlaceholder(value, length) && length != sizeof(kFruPlaceholder) - 1) {
    std::strcpy(value, rule.defaultText);
    length = std::strlen(value);
  }
  if (length == 0) return;
  // UpdateString takes the handle and the string number by pointer, so it gets copies and the
  // caller's values stay as they are.
  UINTN stringNumber = number;
  EFI_SMBIOS_HANDLE h = handle;
  (void)smbios->UpdateString(smbios, &h, &stringNumber, value);
}

}  // namespace

BoardSmbiosRtState &RtState() {
  static BoardSmbiosRtState state;
  return state;
}

// ---- PCD strings --------------------------------------------------------------------------

bool GetFruPcdString(UINTN token, CHAR8 *out, UINTN outSize) {
  if (out == nullptr || outSize == 0) return false;
  out[0] = 0;
  PCD_PROTOCOL *pcd = Pcd();
  if (pcd == nullptr) return false;
  const UINTN size = pcd->GetSizeEx(&kBoardFruTokenSpaceGuid, token);
  const auto *chars = static_cast<const UINT8 *>(pcd->GetPtrEx(&kBoardFruTokenSpaceGuid, token));
  if (chars == nullptr) return false;
  UINTN n = 0;
  // Characters are put together from two bytes, low byte first, so the PCD's data needs no 2-byte
  // alignment. The bytes 41 00 42 00 00 00 give "AB". The text ends at a zero or at the PCD's
  // size, whichever comes first.
  for (UINTN i = 0; i + 1 < size; i += 2) {
    const UINT16 c = static_cast<UINT16>(chars[i] | chars[i + 1] << 8);
    if (c == 0) break;
    // A character outside printable ASCII or text too long for `out` fails the whole read and
    // empties `out`, so callers don't get a shortened value.
    if (c < 0x20 || c > 0x7E || n + 1 >= outSize) {
      out[0] = 0;
      return false;
    }
    out[n++] = static_cast<CHAR8>(c);
  }
  out[n] = 0;
  return true;
}

EFI_STATUS SetFruPcdString(UINTN token, const CHAR8 *text, UINTN length) {
  PCD_PROTOCOL *pcd = Pcd();
  if (pcd == nullptr) return EFI_NOT_FOUND;
  CHAR16 wide[kPcdFruStringMaxSize / 2];
  // The limit counts characters, zero included, while the size passed to the PCD below counts
  // bytes: "AB" needs 3 characters and 6 bytes.
  if (length + 1 > sizeof wide / sizeof wide[0]) return EFI_BAD_BUFFER_SIZE;
  for (UINTN i = 0; i < length; ++i) wide[i] = static_cast<UINT8>(text[i]);
  wide[length] = 0;
  UINTN size = (length + 1) * sizeof(CHAR16);
  return pcd->SetPtrEx(&kBoardFruTokenSpaceGuid, token, &size, wide);
}

// ---- Reading the FRU ----------------------------------------------------------------------

EFI_STATUS ReadFruArea(UINT8 device, UINT16 offset, UINTN *size, UINT8 *buffer) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  // `size` is both input and output: the request is copied out first because ReadFruData reports
  // the bytes it got through the same pointer.
  const UINTN wanted = *size;
  return ReadFruData(RtState().send, device, offset, wanted, buffer, size, kFruBusyPerChunk);
}

EFI_STATUS EFIAPI FruRedirGetInfo(FruRedirInterface *This, UINTN Slot, EFI_GUID *FruFormatGuid, UINTN *DataAccessGranularity,
                                  CHAR16 **FruInformationString) {
  if (This == nullptr || FruFormatGuid == nullptr || DataAccessGranularity == nullptr) return EFI_INVALID_PARAMETER;
  // Steps back from the embedded interface to the instance that contains it. This works just for
  // an interface inside a FruRedirInstance, so callers must pass the instance's own pointer and
  // not a copy of the interface.
  auto *instance = reinterpret_cast<FruRedirInstance *>(reinterpret_cast<UINT8 *>(This) - offsetof(FruRedirInstance, Interface));
  if (Slot >= instance->FruCount) return EFI_NO_MAPPING;
  *FruFormatGuid = instance->FruFormatGuid;
  *DataAccessGranularity = kFruChunk;
  if (FruInformationString != nullptr) *FruInformationString = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FruRedirGetSlotInfo(FruRedirInterface *This, EFI_GUID *FruTypeGuid, UINTN *StartFruSlotNumber, UINTN *NumSlots) {
  if (This == nullptr || FruTypeGuid == nullptr || StartFruSlotNumber == nullptr || NumSlots == nullptr) return EFI_INVALID_PARAMETER;
  auto *instance = reinterpret_cast<FruRedirInstance *>(reinterpret_cast<UINT8 *>(This) - offsetof(FruRedirInstance, Interface));
  *FruTypeGuid = instance->SlotTypeGuid;
  *StartFruSlotNumber = 0;
  *NumSlots = instance->FruCount;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FruRedirRead(FruRedirInterface *This, UINTN Slot, UINTN Offset, UINTN Size, UINT8 *Data) {
  // Slot is used directly as the FRU device number, so its bound is what fits in the UINT8 and not
  // the FruCount that FruRedirGetInfo checks. ReadArea depends on this when it passes a device
  // number as the slot.
  if (This == nullptr || Slot > 0xFF) return EFI_INVALID_PARAMETER;
  UINTN got = 0;
  return ReadFruData(RtState().send, static_cast<UINT8>(Slot), Offset, Size, Data, &got, kInstanceBusyRule);
}

EFI_STATUS EFIAPI FruRedirWrite(FruRedirInterface *This, UINTN Slot, UINTN Offset, UINTN Size, UINT8 *Data) {
  if (This == nullptr || Slot > 0xFF) return EFI_INVALID_PARAMETER;
  UINTN written = 0;
  return WriteFruData(RtState().send, static_cast<UINT8>(Slot), Offset, Size, Data, &written, kInstanceBusyRule);
}

FruRedirInstance *CreateFruRedirInstance() {
  void *memory = nullptr;
  // Runtime memory stays mapped for the operating system after boot services end, which
  // ConvertInstance needs in order to convert the instance's pointers.
  if (gBS->AllocatePool(EfiRuntimeServicesData, sizeof(FruRedirInstance), &memory) != EFI_SUCCESS || memory == nullptr) return nullptr;
  auto *instance = static_cast<FruRedirInstance *>(memory);
  std::memset(instance, 0, sizeof *instance);
  instance->Signature = kFruRedirSignature;
  instance->Interface = FruRedirInterface{FruRedirGetInfo, FruRedirGetSlotInfo, FruRedirRead, FruRedirWrite};
  instance->FruCount = 1;
  instance->FruFormatGuid = kFruFormatIpmiGuid;
  instance->SlotTypeGuid = kFruSlotTypeGuid;
  return instance;
}

EFI_STATUS ReadBoardArea(FruRedirInstance *instance) {
  UINT8 buffer[kMaxAreaBytes];
  std::span<const UINT8> area;
  EFI_STATUS status = ReadArea(kFruBoardDevice, &FruCommonHeader::boardArea, buffer, &area, instance);
  if (EFI_ERROR(status)) return status;
  // An unreadable or damaged area has already returned by now, so the flag and the setup variables
  // keep their earlier contents. Flag 2 protects the variables alone; the PCDs are still set from
  // the FRU below.
  UINT8 flag = ReadFlag(kHvxSetupSmbiosType2FlagName);
  const struct {
    UINTN field, token;
    const CHAR16 *setupName;
  } kNamed[] = {{kBoardManufacturer, kPcdFruBoardManufacturer, kHvxSetupSmbiosManufacturerName}, {kBoardProduct, kPcdFruBoardProduct, kHvxSetupSmbiosProductName}};
  for (const auto &named : kNamed) {
    FruText t;
    const bool decoded = FieldText(area, kFruBoardFirstField, named.field, &t);
    if (decoded) (void)SetFruPcdString(named.token, t.text, t.length);
    if (flag == 2) continue;
    // A value the user set (flag 2) is never overwritten from the FRU.
    if (decoded)
      (void)SetAsciiVariable(named.setupName, t.text, t.length);
    else
      (void)gRT->SetVariable(named.setupName, &kSmbiosVariableGuid, 0, 0, nullptr);
  }
  if (flag != 2) {
    flag = 1;
    WriteFlag(kHvxSetupSmbiosType2FlagName, flag);
  }
  // The two fields are filtered differently: a serial that is empty or starts with a space is
  // skipped, while a part number is skipped just when it is empty.
  SetPcdFromField(area, kFruBoardFirstField, kBoardSerial, kPcdFruBoardSerial, true);
  SetPcdFromField(area, kFruBoardFirstField, kBoardPartNumber, kPcdFruBoardPartNumber, false, true);
  return EFI_SUCCESS;
}

// The manufacturer field feeds two PCDs, system and chassis, and the system product PCD takes the
// part number field. Fields that fail to decode or hold unprintable characters leave their PCD as
// it was.
EFI_STATUS ReadProductArea() {
  UINT8 buffer[kMaxAreaBytes];
  std::span<const UINT8> area;
  EFI_STATUS status = ReadArea(kFruSystemDevice, &FruCommonHeader::productArea, buffer, &area);
  if (EFI_ERROR(status)) return status;
  SetPcdFromField(area, kFruProductFirstField, kProductManufacturer, kPcdFruSystemManufacturer);
  SetPcdFromField(area, kFruProductFirstField, kProductManufacturer, kPcdFruChassisManufacturer);
  SetPcdFromField(area, kFruProductFirstField, kProductPartNumber, kPcdFruSystemProduct);
  SetPcdFromField(area, kFruProductFirstField, kProductVersion, kPcdFruSystemVersion);
  SetPcdFromField(area, kFruProductFirstField, kProductSerial, kPcdFruSystemSerial, true);
  SetPcdFromField(area, kFruProductFirstField, kProductAssetTag, kPcdFruProductAssetTag);
  return EFI_SUCCESS;
}

EFI_STATUS ReadChassisArea() {
  UINT8 buffer[kMaxAreaBytes];
  std::span<const UINT8> area;
  EFI_STATUS status = ReadArea(kFruSystemDevice, &FruCommonHeader::chassisArea, buffer, &area);
  if (EFI_ERROR(status)) return status;
  // Byte 2 of the area, right after the version and length bytes, is the chassis type. It is a
  // plain number and not an encoded field, so it is copied without decoding.
  if (PCD_PROTOCOL *pcd = Pcd(); pcd != nullptr && area.size() > 2) (void)pcd->Set8Ex(&kBoardFruTokenSpaceGuid, kPcdFruChassisType, area[2]);
  SetPcdFromField(area, kFruChassisFirstField, kChassisPartNumber, kPcdFruChassisPartNumber);
  SetPcdFromField(area, kFruChassisFirstField, kChassisSerial, kPcdFruChassisSerial);
  return EFI_SUCCESS;
}

EFI_STATUS ReadMultiRecordArea() {
  UINT8 headerBytes[kFruHeaderSize];
  UINTN got = sizeof headerBytes;
  EFI_STATUS status = ReadFruArea(kFruSystemDevice, 0, &got, headerBytes);
  if (EFI_ERROR(status)) return status;
  FruCommonHeader header{};
  if (!ParseFruCommonHeader(headerBytes, &header)) return EFI_VOLUME_CORRUPTED;
  if (header.multiRecordArea == 0) return EFI_NOT_FOUND;
  // Record by record: a header, then its data, until the end of the list, the record cap or the
  // room; the walk then reads only what was read.
  UINT8 bytes[kMaxMultiRecordBytes];
  UINTN used = 0;
  for (UINTN n = 0; n < kFruMaxRecords; ++n) {
    const UINTN at = header.multiRecordArea + used;
    // Tested before the cast to UINT16 and before the header is stored: an offset past 0xFFFF
    // would wrap to the start of the device, and a header without room would run over the end of
    // `bytes`.
    if (at > 0xFFFF || sizeof bytes - used < kFruMultiRecordHeaderSize) break;
    got = kFruMultiRecordHeaderSize;
    if (ReadFruArea(kFruSystemDevice, static_cast<UINT16>(at), &got, bytes + used) != EFI_SUCCESS) break;
    const UINT8 *h = bytes + used;
    if (!FruChecksumOk(std::span<const UINT8>(h, kFruMultiRecordHeaderSize))) break;
    const UINTN length = h[2];
    const bool last = (h[1] & 0x80) != 0;
    // The length comes from the device, so it is checked against the room left after this record's
    // header before any data is read. The subtraction can't go below zero because the check above
    // made sure the header fits.
    if (length > sizeof bytes - used - kFruMultiRecordHeaderSize || at + kFruMultiRecordHeaderSize > 0xFFFF) break;
    got = length;
    if (length != 0 && ReadFruArea(kFruSystemDevice, static_cast<UINT16>(at + kFruMultiRecordHeaderSize), &got, bytes + used + kFruMultiRecordHeaderSize) != EFI_SUCCESS) break;
    // Advanced after both parts of the record are in, so a record whose header or data fails is
    // left out of the span searched for the UUID, while those before it still count.
    used += kFruMultiRecordHeaderSize + length;
    if (last) break;
  }
  UINT8 uuid[16];
  if (!FindFruSystemUuid(std::span<const UINT8>(bytes, used), uuid)) return EFI_NOT_FOUND;
  PCD_PROTOCOL *pcd = Pcd();
  if (pcd == nullptr) return EFI_NOT_FOUND;
  // Only while the value is all zero: a UUID another source set first stays.
  const auto *current = static_cast<const UINT8 *>(pcd->GetPtrEx(&kBoardFruTokenSpaceGuid, kPcdFruSystemUuid));
  const UINTN size = pcd->GetSizeEx(&kBoardFruTokenSpaceGuid, kPcdFruSystemUuid);
  if (current != nullptr && std::any_of(current, current + std::min<UINTN>(size, 16), [](UINT8 b) { return b != 0; })) return EFI_SUCCESS;
  UINTN uuidSize = sizeof uuid;
  return pcd->SetPtrEx(&kBoardFruTokenSpaceGuid, kPcdFruSystemUuid, &uuidSize, uuid);
}

void ReadFruIntoPcds() {
  BoardSmbiosRtState &state = RtState();
  if (state.fruRead || state.instance == nullptr) return;
  // Set before the reads, so a failed area is not tried again. The results are ignored one by one
  // because the areas are independent: a missing chassis area must not stop the UUID from being
  // read.
  state.fruRead = true;
  (void)ReadBoardArea(state.instance);
  (void)ReadProductArea();
  (void)ReadChassisArea();
  (void)ReadMultiRecordArea();
}

// ---- The records --------------------------------------------------------------------------

EFI_STATUS ApplyFruToSmbios(const EFI_SMBIOS_PROTOCOL *smbios) {
  RecordType0(smbios);
  UINT8 type2Flag = ReadFlag(kHvxSetupSmbiosType2FlagName);
  PCD_PROTOCOL *pcd = Pcd();
  for (UINT8 type : {SMBIOS_TYPE_SYSTEM_INFORMATION, SMBIOS_TYPE_BASEBOARD_INFORMATION, SMBIOS_TYPE_SYSTEM_ENCLOSURE}) {
    EFI_SMBIOS_HANDLE handle = 0;
    EFI_SMBIOS_TABLE_HEADER *header = nullptr;
    EFI_STATUS status = FirstRecordOrEmpty(smbios, type, &handle, &header);
    // A record that can't be found or created ends the pass here. Types already handled keep their
    // changes, and the later ones are left untouched.
    if (EFI_ERROR(status)) return status;
    auto record = RecordBytes(header);
    // String numbers are collected before any write-back, since UpdateString may move the record
    // and leave `record` and `header` pointing at old memory. After the write-back loop starts,
    // the handle and these numbers are what is used.
    UINT8 numbers[std::size(kFieldRules)] = {};
    for (UINTN i = 0; i < std::size(kFieldRules); ++i) {
      if (kFieldRules[i].type != type) continue;
      SettleField(kFieldRules[i], handle, record, type2Flag);
      const CHAR8 *text = nullptr;
      UINTN length = 0;
      (void)FieldString(record, kFieldRules[i].offset, &text, &length, &numbers[i]);
    }
    // The bytes the record keeps in place (inside its formatted part), before any string moves it.
    auto *bytes = reinterpret_cast<UINT8 *>(header);
    // The UUID takes bytes 0x08 to 0x17, so the formatted part must be at least 0x18 long or the
    // copy would run into the strings. An all-zero PCD counts as unset and leaves the record's own
    // UUID.
    if (type == SMBIOS_TYPE_SYSTEM_INFORMATION && pcd != nullptr && header->Length >= 0x18) {
      const auto *uuid = static_cast<const UINT8 *>(pcd->GetPtrEx(&kBoardFruTokenSpaceGuid, kPcdFruSystemUuid));
      if (uuid != nullptr && pcd->GetSizeEx(&kBoardFruTokenSpaceGuid, kPcdFruSystemUuid) >= 16 && std::any_of(uuid, uuid + 16, [](UINT8 b) { return b != 0; }))
        std::memcpy(bytes + 0x08, uuid, 16);
    }
    if (type == SMBIOS_TYPE_SYSTEM_ENCLOSURE && pcd != nullptr && header->Length > 0x05) {
      UINT8 edited = 0;
      UINTN size = sizeof edited;
      const DmiArrayEntry entry{SMBIOS_TYPE_SYSTEM_ENCLOSURE, handle, 0x05, 0};
      // An edited chassis type goes into the PCD first, replacing the FRU's value, so the read
      // below picks up whichever of the two applies.
      if (ReadDmiEditValue(gRT, entry, &edited, &size) == EFI_SUCCESS && size == 1) (void)pcd->Set8Ex(&kBoardFruTokenSpaceGuid, kPcdFruChassisType, edited);
      // A chassis type of 0 is no type: the record keeps its own.
      const UINT8 chassisType = pcd->Get8Ex(&kBoardFruTokenSpaceGuid, kPcdFruChassisType);
      if (chassisType != 0) bytes[0x05] = chassisType;
    }
    for (UINTN i = 0; i < std::size(kFieldRules); ++i)
      if (kFieldRules[i].type == type) WriteBackField(smbios, kFieldRules[i], handle, numbers[i]);
  }
  return EFI_SUCCESS;
}

void EFIAPI UpdateSmbiosFromFru(EFI_EVENT event, void *) {
  void *found = nullptr;
  // Signalled once at registration: a store that is not there yet is waited for, not given up.
  if (gBS->LocateProtocol(&kEfiSmbiosProtocolGuid, nullptr, &found) != EFI_SUCCESS || found == nullptr) return;
  // Closing the event makes this a single pass: later installations of the protocol no longer
  // bring control here. The stored pointer is cleared when it is the same event, so no closed
  // event stays in the state.
  if (event != nullptr) gBS->CloseEvent(event);
  if (event == RtState().smbiosEvent) RtState().smbiosEvent = nullptr;
  (void)ApplyFruToSmbios(static_cast<const EFI_SMBIOS_PROTOCOL *>(found));
}

namespace {

void EFIAPI ConvertInstance(EFI_EVENT, void *) {
  BoardSmbiosRtState &state = RtState();
  if (state.instance == nullptr) return;
  // The reference is taken while the instance pointer is still a physical address. The four
  // function pointers are converted through it first and the instance pointer last, because the
  // new address can't be used for access until the new map is in force.
  FruRedirInterface &i = state.instance->Interface;
  (void)gRT->ConvertPointer(0, reinterpret_cast<void **>(&i.GetFruRedirInfo));
  (void)gRT->ConvertPointer(0, reinterpret_cast<void **>(&i.GetFruSlotInfo));
  (void)gRT->ConvertPointer(0, reinterpret_cast<void **>(&i.GetFruRedirData));
  (void)gRT->ConvertPointer(0, reinterpret_cast<void **>(&i.SetFruRedirData));
  (void)gRT->ConvertPointer(0, reinterpret_cast<void **>(&state.instance));
}

// The transport came after the entry (the dispatcher's order): the FRU is read now, and the
// records take it when the store comes later still.
void EFIAPI OnTransportInstalled(EFI_EVENT event, void *) {
  BoardSmbiosRtState &state = RtState();
  // The event stays open when the transport can't be located yet, so a later signal tries again.
  // It is closed once the transport is found.
  if (EFI_ERROR(ipmi::LocateIpmiTransport())) return;
  gBS->CloseEvent(event);
  state.transportEvent = nullptr;
  ReadFruIntoPcds();
}

}  // namespace

EFI_STATUS BoardSmbiosRtEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  BoardSmbiosRtState &state = RtState();
  if (state.send == nullptr) state.send = ipmi::SendBmcCommand;
  state.instance = CreateFruRedirInstance();
  if (state.instance == nullptr) return EFI_OUT_OF_RESOURCES;
  // Without this event the instance's pointers would be wrong after the switch to virtual
  // addresses, so the instance is given up. The FRU is then not read at all, but the SMBIOS pass
  // below is still set up and works with edits and record text.
  if (gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ConvertInstance, nullptr, &kEfiEventVirtualAddressChangeGuid, &state.virtualAddressEvent) != EFI_SUCCESS) {
    gBS->FreePool(state.instance);
    state.instance = nullptr;
  } else if (!EFI_ERROR(ipmi::LocateIpmiTransport())) {
    ReadFruIntoPcds();
  } else {
    (void)support::RegisterProtocolNotifyEvent(&kEfiDxeIpmiTransportGuid, OnTransportInstalled, &state.transportEvent, &state.transportRegistration);
  }
  // Set up after the FRU read, so that when transport and store are both present the PCDs are
  // filled before the records are settled. Failures from here on still return success, which keeps
  // the driver and its instance loaded.
  EFI_STATUS status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, UpdateSmbiosFromFru, nullptr, &state.smbiosEvent);
  if (EFI_ERROR(status)) return EFI_SUCCESS;
  if (gBS->RegisterProtocolNotify(&kEfiSmbiosProtocolGuid, state.smbiosEvent, &state.smbiosRegistration) != EFI_SUCCESS) {
    gBS->CloseEvent(state.smbiosEvent);
    state.smbiosEvent = nullptr;
    return EFI_SUCCESS;
  }
  // The registration reports just installations that come after it, so the event is signalled by
  // hand to cover a store that is already there.
  gBS->SignalEvent(state.smbiosEvent);
  return EFI_SUCCESS;
}

}  // namespace smbios
