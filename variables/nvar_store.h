// A store image in memory (records packed from the start, GUID table growing down from the end),
// its descriptor, and the write steps of one variable: a new full record, a data-only update, a
// delete. Every step is a 1-to-0 change on flash, ordered so a power loss leaves a readable store.
#pragma once

#include <span>

#include "uefi/base.h"
#include "variables/byte_reader.h"
#include "variables/nvar_flash_ops.h"
#include "variables/nvar_record.h"

namespace variables {

inline constexpr UINT8 kStoreNonVolatile = 0x01;
inline constexpr UINT8 kStoreDefaults = 0x02;
inline constexpr UINT8 kStoreShadowed = 0x04;
inline constexpr UINT32 kStoreTailReserve = 26;

struct NvarStore {
  UINT8 *Begin = nullptr;
  UINT64 Size = 0;
  UINT8 *GuidTable = nullptr;  // entry 0
  UINT8 *End = nullptr;        // free pointer
  UINT8 *First = nullptr;
  UINT16 GuidCount = 0;
  UINT16 LastSize = 0;
  // Counts the walks that found the descriptor anew: an image changed other than by records added
  // at End (a load, a reclaim, a recovery, a write undone) moves it, so a copy of the image kept in
  // step by what is added knows when that no longer holds. (It fills the hole before Cursor.)
  UINT32 Rescans = 0;
  UINT8 *Cursor = nullptr;
  UINT8 Kind = 0;
  UINT32 HeaderSize = 0;
  NvarFlashOps *Access = nullptr;

  ByteReader Reader() const { return ByteReader(std::span<const UINT8>(Begin, Size)); }
  UINT64 EndOffset() const { return UINT64(End - Begin); }
  UINT64 FirstOffset() const { return UINT64(First - Begin); }
  UINT64 TableStart() const { return Size - UINT64(kNvarGuidEntrySize) * GuidCount; }
  bool Writable() const { return (Kind & kStoreDefaults) == 0; }
};

// Describes the image and finds First, End, GuidCount and LastSize from its records. Both return
// true when the walk met damage (bytes that frame no record, a record that fails the validity
// rule, a record naming a GUID table slot that cannot be its own) and stepped over it.
bool InitStore(NvarStore &store, UINT8 *begin, UINT64 size, UINT32 headerSize, UINT8 kind, NvarFlashOps *access);
// Finds them again after the image changed under the descriptor.
bool RescanStore(NvarStore &store);
// Continues the walk from End over records added there since, when everything before End is as
// the descriptor found it but for what a write changes in place (a deleted record's state, the
// link to a newer one). True when it cannot be continued (the descriptor does not describe the
// image's bounds) or when the new records met damage: the image then needs RescanStore.
bool ScanAppended(NvarStore &store);

// One step of the walk over a store's records, from the record position pos (below limit).
// True, with the record in view, when a well-formed record starts there whose end lands on the
// next record, on erased space or on limit. Otherwise the walk steps over what it cannot frame:
// a record whose header was programmed but whose signature was not, by its Size; a record whose
// Size cannot be right (a run of records starts inside it and runs on past its end), to that run;
// anything else to the next well-formed record before limit. next is where the walk goes on (pos
// itself when nothing more can be framed); damaged, when given, is set for everything but a
// framed record and a half-written one.
bool WalkRecord(const ByteReader &in, UINT64 pos, UINT64 limit, NvarRecordView &view, UINT64 &next,
                bool *damaged = nullptr);

// Visits every valid record from First to End in address order, stepping over damage as the
// store's own walk does; stop by returning false.
template <class Visit>
void ForEachRecord(const NvarStore &store, Visit &&visit) {
  const ByteReader in = store.Reader();
  const UINT64 end = store.EndOffset();
  for (UINT64 pos = store.FirstOffset(), next = pos; pos < end; pos = next) {
    NvarRecordView view;
    if (WalkRecord(in, pos, end, view, next) && !visit(view)) return;
    if (next <= pos) return;
  }
}

// The next live full record (a variable's first record) at or after offset.
bool NextVariableRecord(const NvarStore &store, UINT64 offset, NvarRecordView &out);
// The record at a pointer into the image, when it is a live full record.
bool VariableRecordAt(const NvarStore &store, const UINT8 *record, NvarRecordView &out);

// The record's vendor GUID (table index resolved); false for an index outside the table.
bool RecordGuid(const NvarStore &store, const NvarRecordView &record, EFI_GUID &out);
bool RecordMatches(const NvarStore &store, const NvarRecordView &record, const NameRef &name, const EFI_GUID &guid);
std::span<const UINT8> RecordData(const NvarStore &store, const NvarRecordView &record);

// Follows the chain of data-only updates from `from` and returns its current last record.
void LastOfChain(const NvarStore &store, const NvarRecordView &from, NvarRecordView &last);
bool FindInStore(const NvarStore &store, const NameRef &name, const EFI_GUID &guid, NvarRecordView &first);

// Attributes as reads report them (boot-service access always).
UINT32 VariableAttributes(const NvarStore &store, const NvarRecordView &first);
void VariableAuthFields(const NvarStore &store, const NvarRecordView &first, const NvarRecordView &last,
                        NvarAuthFields &out);

// The tail is clean when the last appended record is valid, the free pointer's first six bytes
// and the next GUID table slot read erased: only then is an in-place append safe.
bool TailIsClean(const NvarStore &store);
// The space rule: a record of `size` bytes fits (with a new GUID entry when newGuid).
bool RecordFits(const NvarStore &store, UINT64 size, bool newGuid);
// Bytes a compacted store has left for records (used by QueryVariableInfo).
UINT64 RemainingSpace(const NvarStore &store);

struct NewVariable {
  NameRef name;
  EFI_GUID guid{};
  UINT8 attributeFlags = 0;  // kNvarRuntime | kNvarHwErrorRecord
  const NvarAuthFields *auth = nullptr;
  std::span<const UINT8> data;
  std::span<const UINT8> dataTail;
  bool keepInline = false;  // a record copied from another store keeps an inline GUID inline
};

// Write results: EFI_SUCCESS; EFI_OUT_OF_RESOURCES (does not fit); EFI_VOLUME_CORRUPTED (the
// bytes the write needs are not erased; nothing written); EFI_DEVICE_ERROR (the medium failed;
// the descriptor was rescanned from the image, which equals the medium).
EFI_STATUS WriteNewRecord(NvarStore &store, const NewVariable &variable, UINT8 **record);
EFI_STATUS AppendDataRecord(NvarStore &store, const NvarRecordView &last, std::span<const UINT8> data,
                            std::span<const UINT8> oldData, const NvarAuthFields *auth, UINT8 **record);
EFI_STATUS DeleteVariableRecord(NvarStore &store, const NvarRecordView &first);

// Copies one variable (its current data, flags and authentication fields) as one full record,
// unless the destination already holds it. A caller that knows the record is the first of its
// name in the source (so the destination cannot hold it yet) skips that lookup.
EFI_STATUS CopyVariable(NvarStore &destination, const NvarStore &source, const NvarRecordView &first,
                        bool knownFirst = false);

}  // namespace variables
