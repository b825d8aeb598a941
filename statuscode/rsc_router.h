// The handler part of the run-time router: the registration table of `EfiRscHandler`, the
// per-handler queues for handlers that asked for a lower task priority than the reporter's, and
// the drains that deliver those queues from each handler's own event.
#pragma once

#include "uefi/protocol/status_code.h"
#include "uefi/system_table.h"

namespace statuscode {

inline constexpr UINT32 kRscCapacity = 15;
inline constexpr UINT64 kInitialQueueSize = 4096;

// Six 64-bit fields, as other tools that walk the table expect.
struct RscEntry {
  EFI_RSC_HANDLER_CALLBACK Callback;  // nullptr: a free entry
  UINT64 Tpl;
  EFI_EVENT Event;
  UINT8 *BufferStart;
  UINT64 BufferSize;
  UINT8 *WritePointer;
};
static_assert(sizeof(RscEntry) == 48);

struct RscHandlerTable {
  UINT32 Count;     // entries in use or once used; only grows
  UINT32 Capacity;  // 15
  RscEntry Entries[kRscCapacity];
};
static_assert(sizeof(RscHandlerTable) == 8 + 15 * 48);

#pragma pack(push, 1)
struct StatusCodeQueueRecord {
  UINT32 Type;
  UINT32 Value;
  UINT32 Instance;
  UINT32 Reserved;
  EFI_GUID CallerId;
  EFI_STATUS_CODE_DATA Data;  // the payload of Data.Size bytes follows
};
#pragma pack(pop)
static_assert(sizeof(StatusCodeQueueRecord) == 52);

struct RscRouter;
struct DrainContext {
  RscRouter *router;
  UINT32 index;
};

// Everything the handler part keeps. It reaches the platform only through the boot services it
// is given, and only before ExitBootServices.
struct RscRouter {
  RscHandlerTable *table = nullptr;
  EFI_BOOT_SERVICES *bs = nullptr;
  bool afterExitBootServices = false;
  UINT16 routerBusy = 0;
  // Drains in progress. A counter, not a flag: a drain interrupted by a drain of another handler
  // at a higher priority must still count as running when the inner one ends.
  UINT32 draining = 0;
  // Per entry: a drain of it is on the stack; bumped on every Unregister so a drain can tell that
  // the entry it walks was freed (and perhaps taken again) under it.
  bool entryDraining[kRscCapacity] = {};
  UINT32 generation[kRscCapacity] = {};
  DrainContext contexts[kRscCapacity] = {};
};

// Allocates the zeroed table from the run-time pool.
EFI_STATUS RouterInit(RscRouter &router, EFI_BOOT_SERVICES *bs);

EFI_STATUS RscRegister(RscRouter &router, EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl);
EFI_STATUS RscUnregister(RscRouter &router, EFI_RSC_HANDLER_CALLBACK callback);

// `ReportStatusCodeRouter`: EFI_ACCESS_DENIED without a table or when called from inside a
// handler; EFI_SUCCESS otherwise, whatever each handler made of the report.
EFI_STATUS RouteToHandlers(RscRouter &router, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                           const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data);

// Delivers entry `index`'s queue in the order it was filled; the notify function of its event.
void DrainQueue(RscRouter &router, UINT32 index);

// From ExitBootServices on, every handler is called directly.
void RouterExitBootServices(RscRouter &router);

// Converts the Callback of every used entry and then the table pointer.
void RouterConvertPointers(RscRouter &router, EFI_RUNTIME_SERVICES *rt);

// The payload length a report stores in a queue: the data's Size, or 0 when there is no usable
// data block (none, or a header shorter than a data header).
UINT16 QueuedPayloadSize(const EFI_STATUS_CODE_DATA *data);

// Compare-exchange on the 16-bit busy words.
bool TryTakeBusy(UINT16 &word);
void ReleaseBusy(UINT16 &word);

}  // namespace statuscode
