// The framework data hub: a log of records that status-code and other producers append to.
#pragma once

#include "uefi/base.h"
#include "uefi/status_code.h"
#include "uefi/system_table.h"

// Carries log records from producers to readers. LogData takes a payload with its GUID, producer
// and class; GetNextRecord hands records back behind a common header, stepping by monotonic count.
// A filter driver registers an event with a class mask, which works because each class is a
// separate bit. A status code is one kind of payload.
inline constexpr UINT64 EFI_DATA_RECORD_CLASS_DEBUG = 0x00000001;
inline constexpr UINT64 EFI_DATA_RECORD_CLASS_ERROR = 0x00000002;
inline constexpr UINT64 EFI_DATA_RECORD_CLASS_DATA = 0x00000004;
inline constexpr UINT64 EFI_DATA_RECORD_CLASS_PROGRESS_CODE = 0x00000008;

// The payload starts HeaderSize bytes from the record's start, and RecordSize counts both, so its
// length is RecordSize minus HeaderSize.
struct EFI_DATA_RECORD_HEADER {
  UINT16 Version;
  UINT16 HeaderSize;
  UINT32 RecordSize;
  EFI_GUID DataRecordGuid;
  EFI_GUID ProducerName;
  UINT64 DataRecordClass;
  EFI_TIME LogTime;
  UINT64 LogMonotonicCount;
};

struct EfiDataHub {
  EFI_STATUS(EFIAPI *LogData)(EfiDataHub *self, const EFI_GUID *dataRecordGuid, const EFI_GUID *producerName, UINT64 dataRecordClass,
                              const void *rawData, UINT32 rawDataSize);
  // monotonicCount goes both ways: 0 asks for the first record, and the value returned leads to
  // the next.
  EFI_STATUS(EFIAPI *GetNextRecord)(EfiDataHub *self, UINT64 *monotonicCount, EFI_EVENT *filterDriver, EFI_DATA_RECORD_HEADER **record);
  EFI_STATUS(EFIAPI *RegisterFilterDriver)(EfiDataHub *self, EFI_EVENT filterEvent, EFI_TPL filterTpl, UINT64 filterClass,
                                           const EFI_GUID *filterDataRecordGuid);
  EFI_STATUS(EFIAPI *UnregisterFilterDriver)(EfiDataHub *self, EFI_EVENT filterEvent);
};
inline constexpr EFI_GUID kEfiDataHubGuid = {0xAE80D021, 0x618E, 0x11D4, {0xBC, 0xD7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// A status code as a data-hub record (DataRecordGuid kStatusCodeRecordGuid); its data block
// (EFI_STATUS_CODE_DATA and what follows it) comes right after.
inline constexpr EFI_GUID kStatusCodeRecordGuid = {0xD083E94C, 0x6560, 0x42E4, {0xB6, 0xD4, 0x2D, 0xF7, 0x5A, 0xDF, 0x6A, 0x2A}};
#pragma pack(push, 1)
struct DATA_HUB_STATUS_CODE_DATA_RECORD {
  EFI_STATUS_CODE_TYPE CodeType;
  EFI_STATUS_CODE_VALUE Value;
  UINT32 Instance;
  EFI_GUID CallerId;
};
#pragma pack(pop)
// 4 + 4 + 4 + 16 bytes, so the data block begins at payload offset 28.
static_assert(sizeof(DATA_HUB_STATUS_CODE_DATA_RECORD) == 28);
