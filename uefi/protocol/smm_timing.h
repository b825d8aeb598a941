// The SMM timing service: named accumulators of time-stamp-counter ticks kept in SMRAM, which SMM
// drivers start and stop around the work they measure, and the two SMM communication messages
// through which code outside SMM copies the records out.
#pragma once

#include "uefi/base.h"

#pragma pack(push, 1)
struct SmmTimingRecord {
  UINT32 Signature;  // kSmmTimingRecordSignature
  UINT64 Key;        // the caller's pointer value
  CHAR8 Name[32];    // at most 31 characters and a terminator
  UINT64 Ticks;      // accumulated ticks
  UINT64 Count;      // completed start/stop pairs
  UINT64 Start;      // the counter at the last start; 0 while stopped
};
#pragma pack(pop)
static_assert(sizeof(SmmTimingRecord) == 68);
static_assert(offsetof(SmmTimingRecord, Name) == 12 && offsetof(SmmTimingRecord, Ticks) == 44 && offsetof(SmmTimingRecord, Start) == 60);
inline constexpr UINT32 kSmmTimingRecordSignature = 0x524D5457;  // "WTMR"
inline constexpr UINTN kSmmTimingNameSize = 32;

struct SmmTimingService {  // called without an interface pointer
  EFI_STATUS(EFIAPI *AddTimingRecord)(void *key, const CHAR8 *name, SmmTimingRecord **record);
  EFI_STATUS(EFIAPI *StartTiming)(SmmTimingRecord *record, UINT64 value);
  EFI_STATUS(EFIAPI *StopTiming)(SmmTimingRecord *record, UINT64 value);
  EFI_STATUS(EFIAPI *GetTimingRecord)(UINT64 index, SmmTimingRecord **record);
  EFI_STATUS(EFIAPI *FindTimingRecord)(void *key, const CHAR8 *name, SmmTimingRecord **record);
};
// The service in the SMM database, and the header GUID of the message that copies every record.
inline constexpr EFI_GUID kSmmTimingServiceGuid = {0x28D4DD89, 0x169E, 0x49DD, {0x84, 0x86, 0xA2, 0x00, 0xA2, 0xFD, 0x3C, 0x21}};

// Behind kSmmTimingServiceGuid: Count is the room at Destination in records on the way in and the
// number of records on the way out.
struct SmmTimingQueryAll {
  UINT64 ReturnStatus;
  UINT64 Count;
  UINT64 Destination;
};
static_assert(sizeof(SmmTimingQueryAll) == 24);

// Behind kSmmTimingQueryPagedGuid: Number records from record Start.
struct SmmTimingQueryPaged {
  UINT64 Function;  // kSmmTimingQueryCount or kSmmTimingQueryCopy
  UINT64 ReturnStatus;
  UINT64 Number;
  UINT64 Start;
  UINT64 Destination;
};
static_assert(sizeof(SmmTimingQueryPaged) == 40);
inline constexpr UINT64 kSmmTimingQueryCount = 1;
inline constexpr UINT64 kSmmTimingQueryCopy = 2;
inline constexpr EFI_GUID kSmmTimingQueryPagedGuid = {0x5BEA16C0, 0xFCE5, 0x403A, {0x91, 0x08, 0x02, 0xC0, 0xFD, 0x0A, 0x95, 0x0D}};
