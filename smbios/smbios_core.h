// SmbiosCoreDxe: the board's one SMBIOS table (SmbiosTableStore), offered through EfiSmbios and
// QelSmbios on the image handle, described by a 2.x and a 3.x entry point kept current after every
// change, and handed over at the end of DXE (scratch buffer, F-segment copies, S3 lock box, the
// five address variables, SmbiosPublishedGroup).
//
// Concurrency: every store operation reached through the two protocols runs at TPL_NOTIFY, so the
// end-of-DXE and ready-to-boot notifications (TPL_NOTIFY too) never change the table between the
// steps of one operation. Between two calls they may: a record pointer GetNext hands out points
// into the table and holds only until the next change of the table (an insertion can move the
// whole table while it may still grow). Callers that keep a record copy it.
#pragma once

#include <span>

#include "smbios/records.h"
#include "uefi/protocol/legacy_region.h"
#include "uefi/protocol/smbios.h"
#include "uefi/smbios.h"
#include "uefi/system_table.h"

namespace smbios {

inline constexpr UINTN kProducerTableSize = 512;
inline constexpr UINT16 kFreeProducerEntry = 0xFFFF;
// The capacity of a table that starts without a template.
inline constexpr UINT16 kBareTableCapacity = 0x5000;
// The highest handle a record may carry; 0xFFFE and 0xFFFF mean "give me one" and "none".
inline constexpr UINT16 kHighestRecordHandle = 0xFFFD;
inline constexpr UINT16 kAutomaticHandle = 0xFFFE;
// The Setup byte that allows the F-segment copies (with Secure Boot off).
inline constexpr UINTN kSetupLegacySmbiosOffset = 0x112;
inline constexpr UINT32 kFSegmentBase = 0xF0000;
inline constexpr UINT32 kFSegmentSize = 0x10000;
inline constexpr UINT8 kSmbiosMajorVersion = 3;
inline constexpr UINT8 kSmbiosMinorVersion = 6;

struct HandleProducer {
  UINT16 Handle = kFreeProducerEntry;
  EFI_HANDLE ProducerHandle = nullptr;
};

struct SmbiosTableStore {
  UINT8 *table = nullptr;  // run-time services data pages below 4 GB
  UINTN pages = 0;
  UINT16 capacity = 0;
  UINT16 nextHandle = 0;  // equal to the end record's handle
  bool growth = true;     // cleared when the table is handed over at the end of DXE
  std::span<UINT8> Area() const { return {table, capacity}; }
};

// SmbiosInsertDelete's operation codes.
inline constexpr UINTN kStoreAdd = 0;
inline constexpr UINTN kStoreDelete = 1;
inline constexpr UINTN kStoreInsertAt = 2;

// Everything SmbiosCoreDxe keeps; one per image.
struct SmbiosCore {
  EFI_HANDLE image = nullptr;
  SmbiosTableStore store;
  HandleProducer producers[kProducerTableSize];
  StringUpdateSet type4StringSet;  // the DMI edits of processor records, kept for later additions
  QelSmbiosBoard *board = nullptr;

  SMBIOS_TABLE_ENTRY_POINT *entryPoint2 = nullptr;
  SMBIOS_TABLE_3_0_ENTRY_POINT *entryPoint3 = nullptr;
  UINT64 fSegmentEntryPoint2 = 0;  // the copies in the F segment, 0 while there are none
  UINT64 fSegmentEntryPoint3 = 0;
  void *scratch = nullptr;
  UINT8 secureBoot = 0;
  UINT8 setupLegacySmbios = 0;
  EFI_LEGACY_REGION2_PROTOCOL *legacyRegion = nullptr;
  UINT64 tableAddress = 0;  // what the S3 lock box keeps

  EFI_EVENT endOfDxeEvent = nullptr;
  EFI_EVENT readyToBootEvent = nullptr;
  bool tablesInstalled = false;
  bool protocolsInstalled = false;
  EFI_SMBIOS_PROTOCOL smbiosProtocol{};
  QelSmbios qelSmbios{};

  UINT64 handleBitmap[0x10000 / 64] = {};  // FirstFreeHandle's work area
};

SmbiosCore &State();

// ---- The store ------------------------------------------------------------------------------

// A template section (its 16-byte sub-type GUID first) as a table: a walk that reaches an end
// record inside the section through well-formed records. The table's capacity is the section's
// size without the GUID (at most 0xFFFF). EFI_VOLUME_CORRUPTED otherwise.
EFI_STATUS ParseTemplate(std::span<const UINT8> section, std::span<const UINT8> *table, UINT16 *capacity);
// Allocates the table area (capacity bytes of 0xFF), copies `table` in and renumbers its handles
// 0, 1, 2, ... in table order; an empty `table` gives the bare end record. The image becomes the
// producer of every record.
EFI_STATUS CreateTable(SmbiosCore &s, std::span<const UINT8> table, UINT16 capacity);

// Add (before the first record with a higher handle), delete (the record at byte `position` of the
// table) or insert (before the record at 0-based `position`). For add and insert `record` is the
// caller's buffer of `size` bytes: it receives the handle given; `*assigned` too when not null.
EFI_STATUS SmbiosInsertDelete(SmbiosCore &s, UINTN operation, UINTN position, UINT8 *record, UINT16 size, UINT16 handle, UINT16 *assigned = nullptr);
// The additions with the processor strings applied first (type 4, while the set selects any).
EFI_STATUS AddRecordWithHandle(SmbiosCore &s, UINT16 handle, UINT8 *record, UINT16 size, UINT16 *assigned = nullptr);
EFI_STATUS InsertRecordAt(SmbiosCore &s, UINT16 handle, UINT8 *record, UINT16 size, UINT16 index, UINT16 *assigned = nullptr);
EFI_STATUS ApplyType4Strings(SmbiosCore &s, UINTN operation, UINTN position, const UINT8 *record, UINT16 size, UINT16 handle, UINT16 *assigned);
// EFI_NOT_FOUND when absent; the end record stays (EFI_ACCESS_DENIED).
EFI_STATUS RemoveRecord(SmbiosCore &s, UINT16 handle);
// In place when the handle is present (the old record stays unless the new one fits, by growing
// while growth lasts), else an addition with that handle.
EFI_STATUS ReplaceRecord(SmbiosCore &s, UINT16 handle, UINT8 *record, UINT16 size);
// The whole table replaced by `table` (the same records, rewritten) in an area of at least
// `capacity` bytes: the area grows first when it must, while growth lasts. EFI_OUT_OF_RESOURCES
// leaves the table as it was.
EFI_STATUS ReplaceTable(SmbiosCore &s, std::span<const UINT8> table, UINTN capacity);
EFI_STATUS UpdateString(SmbiosCore &s, UINT16 handle, UINTN stringNumber, const CHAR8 *text);

void SetRecordProducer(SmbiosCore &s, UINT16 handle, EFI_HANDLE producer);
void RemoveRecordProducer(SmbiosCore &s, UINT16 handle);
EFI_HANDLE RecordProducer(const SmbiosCore &s, UINT16 handle);
UINT16 FirstFreeHandle(SmbiosCore &s);
EFI_STATUS CopyRecordByHandle(SmbiosCore &s, UINT16 handle, void **buffer, UINT16 *size);
EFI_STATUS CopyRecordByType(SmbiosCore &s, UINT8 type, UINT8 instance, void **buffer, UINT16 *size);

// ---- Entry points and publication -----------------------------------------------------------

EFI_STATUS CreateEntryPoints(SmbiosCore &s);
void RefreshEntryPoints(SmbiosCore &s);
void PublishSmbiosTable(SmbiosCore &s);
void SmbiosReadyToBoot(SmbiosCore &s);
// Creates an event of the group with an empty notification at TPL_CALLBACK, signals it and
// closes it, so every member of the group runs.
void RaiseGroupSignal(const EFI_GUID &group);

// ---- The driver -----------------------------------------------------------------------------

// The DMI edits recorded in earlier boots (smbios/dmi_edits.h), applied once to the new table
// through the run-time table `rt`: records deleted and added, then the field edits in one rebuild
// of the table, which happens only when its result fits (the table grows first when it must).
void ApplyDmiEdits(SmbiosCore &s, UINT16 capacity, EFI_RUNTIME_SERVICES *rt);
// Fills the two protocol tables (the members reach State()).
void InitProtocols(SmbiosCore &s);
EFI_STATUS SmbiosCoreEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);
// Undoes what the entry made: protocols, configuration tables, events, pages. The state is reset.
void SmbiosCoreStop(SmbiosCore &s);

}  // namespace smbios
