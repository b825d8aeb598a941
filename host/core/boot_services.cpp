// The boot-services table: every slot checks that boot services are still available and hands
// the call to the part of the core that owns it.
#include <cstdarg>
#include <cstring>
#include <vector>

#include "host/core/crc32.h"
#include "host/core/dxe_core.h"
#include "host/core/service_tables.h"

namespace host {

namespace {

// A caller's list of protocol and interface pairs is read no further than this.
constexpr size_t kMaxMultipleProtocols = 256;

// Every slot goes through here first, so the check runs before any argument is looked at or any
// state changes. The service's name is handed to the check so that it knows which call was made.
DxeCore &Core(const char *service) {
  DxeCore &core = DxeCore::Current();
  core.RequireBootServices(service);
  return core;
}

// Returns the previous level, which the caller later gives back to RestoreTPL.
EFI_TPL EFIAPI RaiseTpl(EFI_TPL newTpl) { return Core("RaiseTPL").Events().RaiseTPL(newTpl); }
void EFIAPI RestoreTpl(EFI_TPL oldTpl) { Core("RestoreTPL").Events().RestoreTPL(oldTpl); }

// Memory use is noted after the allocator has run, so the note can count the new pages. It is made
// on failure as well, and the status is returned unchanged.
EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  DxeCore &core = Core("AllocatePages");
  const EFI_STATUS status = core.Memory().AllocatePages(type, memoryType, pages, memory);
  core.NoteMemoryUse();
  return status;
}
// Unlike allocation, freeing notes no memory use, since it can't raise the amount in use.
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) { return Core("FreePages").Memory().FreePages(memory, pages); }
EFI_STATUS EFIAPI GetMemoryMap(UINTN *memoryMapSize, EFI_MEMORY_DESCRIPTOR *memoryMap, UINTN *mapKey, UINTN *descriptorSize, UINT32 *descriptorVersion) {
  return Core("GetMemoryMap").Memory().GetMemoryMap(memoryMapSize, memoryMap, mapKey, descriptorSize, descriptorVersion);
}
// Pool allocations are noted in the same way as pages, after the call and whatever its status.
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, void **buffer) {
  DxeCore &core = Core("AllocatePool");
  const EFI_STATUS status = core.Memory().AllocatePool(poolType, size, buffer);
  core.NoteMemoryUse();
  return status;
}
EFI_STATUS EFIAPI FreePool(void *buffer) { return Core("FreePool").Memory().FreePool(buffer); }

// Events, timers and task priority levels all belong to the same part of the core, so the slots
// from here to CheckEvent only pass their arguments on.
EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, void *notifyContext, EFI_EVENT *event) {
  return Core("CreateEvent").Events().CreateEvent(type, notifyTpl, notifyFunction, notifyContext, event);
}
// Differs from CreateEvent by the event group and by a context that is pointer to const.
EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, const void *notifyContext, const EFI_GUID *eventGroup, EFI_EVENT *event) {
  return Core("CreateEventEx").Events().CreateEventEx(type, notifyTpl, notifyFunction, notifyContext, eventGroup, event);
}
EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime) { return Core("SetTimer").Events().SetTimer(event, type, triggerTime); }
EFI_STATUS EFIAPI WaitForEvent(UINTN numberOfEvents, EFI_EVENT *event, UINTN *index) { return Core("WaitForEvent").Events().WaitForEvent(numberOfEvents, event, index); }
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) { return Core("SignalEvent").Events().SignalEvent(event); }
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) { return Core("CloseEvent").Events().CloseEvent(event); }
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event) { return Core("CheckEvent").Events().CheckEvent(event); }

// The slots that deal in handles and protocols go to the protocol database, which also does the
// connecting and disconnecting of controllers further down.
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE interfaceType, void *interface) {
  return Core("InstallProtocolInterface").Protocols().InstallProtocolInterface(handle, protocol, interfaceType, interface);
}
EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *oldInterface, void *newInterface) {
  return Core("ReinstallProtocolInterface").Protocols().ReinstallProtocolInterface(handle, protocol, oldInterface, newInterface);
}
EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface) {
  return Core("UninstallProtocolInterface").Protocols().UninstallProtocolInterface(handle, protocol, interface);
}
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
  return Core("HandleProtocol").Protocols().HandleProtocol(handle, protocol, interface);
}
EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registration) {
  DxeCore &core = Core("RegisterProtocolNotify");
  // The event is checked here, where both owners can be reached: the event services know which
  // events exist, while the registration itself is kept by the protocol database. A bad event is
  // refused before anything is registered.
  if (!core.Events().IsEvent(event)) return EFI_INVALID_PARAMETER;
  return core.Protocols().RegisterProtocolNotify(protocol, event, registration);
}
EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol, void *searchKey, UINTN *bufferSize, EFI_HANDLE *buffer) {
  return Core("LocateHandle").Protocols().LocateHandle(searchType, protocol, searchKey, bufferSize, buffer);
}
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **devicePath, EFI_HANDLE *device) {
  return Core("LocateDevicePath").Protocols().LocateDevicePath(protocol, devicePath, device);
}
// The core handles this one itself, as it does ExitBootServices, GetNextMonotonicCount and
// SetWatchdogTimer.
EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *guid, void *table) {
  return Core("InstallConfigurationTable").InstallConfigurationTable(guid, table);
}

// Loading, starting, exiting and unloading all go to the image services, so one owner sees an
// image's whole life.
EFI_STATUS EFIAPI LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL *devicePath, void *sourceBuffer, UINTN sourceSize, EFI_HANDLE *imageHandle) {
  return Core("LoadImage").Images().LoadImage(bootPolicy, parentImageHandle, devicePath, sourceBuffer, sourceSize, imageHandle);
}
EFI_STATUS EFIAPI StartImage(EFI_HANDLE imageHandle, UINTN *exitDataSize, CHAR16 **exitData) {
  return Core("StartImage").Images().StartImage(imageHandle, exitDataSize, exitData);
}
EFI_STATUS EFIAPI Exit(EFI_HANDLE imageHandle, EFI_STATUS exitStatus, UINTN exitDataSize, CHAR16 *exitData) {
  return Core("Exit").Images().Exit(imageHandle, exitStatus, exitDataSize, exitData);
}
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE imageHandle) { return Core("UnloadImage").Images().UnloadImage(imageHandle); }
// The boot-services check comes first here too, so this slot is held to the same rule as the
// others. The key is the one GetMemoryMap gave the caller.
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE imageHandle, UINTN mapKey) { return Core("ExitBootServices").ExitBootServices(imageHandle, mapKey); }

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *count) { return Core("GetNextMonotonicCount").GetNextMonotonicCount(count); }
// The event services' Stall has no status to pass on, so the slot reports success once it returns.
EFI_STATUS EFIAPI Stall(UINTN microseconds) {
  Core("Stall").Events().Stall(microseconds);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN timeout, UINT64 watchdogCode, UINTN dataSize, CHAR16 *watchdogData) {
  return Core("SetWatchdogTimer").SetWatchdogTimer(timeout, watchdogCode, dataSize, watchdogData);
}

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE controllerHandle, EFI_HANDLE *driverImageHandle, EFI_DEVICE_PATH_PROTOCOL *remainingDevicePath, BOOLEAN recursive) {
  return Core("ConnectController").Protocols().ConnectController(controllerHandle, driverImageHandle, remainingDevicePath, recursive);
}
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controllerHandle, EFI_HANDLE driverImageHandle, EFI_HANDLE childHandle) {
  return Core("DisconnectController").Protocols().DisconnectController(controllerHandle, driverImageHandle, childHandle);
}
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface, EFI_HANDLE agentHandle, EFI_HANDLE controllerHandle, UINT32 attributes) {
  return Core("OpenProtocol").Protocols().OpenProtocol(handle, protocol, interface, agentHandle, controllerHandle, attributes);
}
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agentHandle, EFI_HANDLE controllerHandle) {
  return Core("CloseProtocol").Protocols().CloseProtocol(handle, protocol, agentHandle, controllerHandle);
}
EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entryBuffer, UINTN *entryCount) {
  return Core("OpenProtocolInformation").Protocols().OpenProtocolInformation(handle, protocol, entryBuffer, entryCount);
}
EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***protocolBuffer, UINTN *protocolBufferCount) {
  return Core("ProtocolsPerHandle").Protocols().ProtocolsPerHandle(handle, protocolBuffer, protocolBufferCount);
}
// Takes the same search arguments as LocateHandle, but hands back a buffer and a count where
// LocateHandle fills one the caller sized.
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol, void *searchKey, UINTN *noHandles, EFI_HANDLE **buffer) {
  return Core("LocateHandleBuffer").Protocols().LocateHandleBuffer(searchType, protocol, searchKey, noHandles, buffer);
}
// `registration` is the value RegisterProtocolNotify gave out, or null to search without one.
EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface) {
  return Core("LocateProtocol").Protocols().LocateProtocol(protocol, registration, interface);
}

// Reads the (GUID, interface) pairs up to the NULL GUID. False when the list runs past the limit.
bool ReadProtocolPairs(va_list args, std::vector<ProtocolDb::ProtocolInterface> *list) {
  for (;;) {
    // The GUID is read alone and tested first, because the list ends with a single null and no
    // interface follows it.
    const auto *guid = va_arg(args, const EFI_GUID *);
    if (guid == nullptr) return true;
    void *interface = va_arg(args, void *);
    // Tested before storing, so 256 pairs and their terminator are accepted, while a 257th pair
    // ends the reading. This stops a list without its terminator from being read on and on.
    if (list->size() == kMaxMultipleProtocols) return false;
    list->push_back({guid, interface});
  }
}

// Collects the whole list before installing anything, so a list that is too long is refused with
// no protocol installed. An empty list is still passed on.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) {
  DxeCore &core = Core("InstallMultipleProtocolInterfaces");
  std::vector<ProtocolDb::ProtocolInterface> list;
  va_list args;
  va_start(args, handle);
  const bool complete = ReadProtocolPairs(args, &list);
  // Runs before the early return, since every va_start needs its va_end. The callee has consumed
  // `args`, so nothing else may be done with it here.
  va_end(args);
  if (!complete) return EFI_INVALID_PARAMETER;
  // The pairs go over as one list, which lets the database treat them as one operation instead of
  // many separate installs.
  return core.Protocols().InstallMultipleProtocolInterfaces(handle, list);
}

// The handle is passed by value here, where the install takes a pointer to it, because removing
// protocols never has to give the caller a new handle.
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  DxeCore &core = Core("UninstallMultipleProtocolInterfaces");
  std::vector<ProtocolDb::ProtocolInterface> list;
  va_list args;
  va_start(args, handle);
  const bool complete = ReadProtocolPairs(args, &list);
  va_end(args);
  // As with installing, an overlong list is refused before any protocol is removed.
  if (!complete) return EFI_INVALID_PARAMETER;
  return core.Protocols().UninstallMultipleProtocolInterfaces(handle, list);
}

EFI_STATUS EFIAPI CalculateCrc32(const void *data, UINTN dataSize, UINT32 *crc32) {
  // Called only for its check, as this slot needs nothing from the core; CopyMem and SetMem do the
  // same.
  Core("CalculateCrc32");
  // An empty range is an error here and not a checksum of nothing, and *crc32 is left alone on
  // this path.
  if (data == nullptr || dataSize == 0 || crc32 == nullptr) return EFI_INVALID_PARAMETER;
  *crc32 = Crc32({static_cast<const UINT8 *>(data), dataSize});
  return EFI_SUCCESS;
}

void EFIAPI CopyMem(void *destination, const void *source, UINTN length) {
  Core("CopyMem");
  // memmove, because callers may pass overlapping ranges. The length test keeps null pointers with
  // a length of 0 away from it, which the C library doesn't allow.
  if (length != 0) std::memmove(destination, source, length);
}

void EFIAPI SetMem(void *buffer, UINTN size, UINT8 value) {
  Core("SetMem");
  // The arguments change order: SetMem takes the size before the value, memset the value before
  // the size. Both are integers, so a swap would compile without an error.
  if (size != 0) std::memset(buffer, value, size);
}

}  // namespace

// Writes the function slots and the reserved pointer only; the table's other fields are left as
// the caller has them. A service added above can't be reached through the table until it is
// assigned here.
void FillBootServices(EFI_BOOT_SERVICES *t) {
  t->RaiseTPL = &RaiseTpl;
  t->RestoreTPL = &RestoreTpl;
  t->AllocatePages = &AllocatePages;
  t->FreePages = &FreePages;
  t->GetMemoryMap = &GetMemoryMap;
  t->AllocatePool = &AllocatePool;
  t->FreePool = &FreePool;
  t->CreateEvent = &CreateEvent;
  t->SetTimer = &SetTimer;
  t->WaitForEvent = &WaitForEvent;
  t->SignalEvent = &SignalEvent;
  t->CloseEvent = &CloseEvent;
  t->CheckEvent = &CheckEvent;
  t->InstallProtocolInterface = &InstallProtocolInterface;
  t->ReinstallProtocolInterface = &ReinstallProtocolInterface;
  t->UninstallProtocolInterface = &UninstallProtocolInterface;
  t->HandleProtocol = &HandleProtocol;
  // This slot has no function behind it and is set to null, so it never holds a stray value.
  t->Reserved = nullptr;
  t->RegisterProtocolNotify = &RegisterProtocolNotify;
  t->LocateHandle = &LocateHandle;
  t->LocateDevicePath = &LocateDevicePath;
  t->InstallConfigurationTable = &InstallConfigurationTable;
  t->LoadImage = &LoadImage;
  t->StartImage = &StartImage;
  t->Exit = &Exit;
  t->UnloadImage = &UnloadImage;
  t->ExitBootServices = &ExitBootServices;
  t->GetNextMonotonicCount = &GetNextMonotonicCount;
  t->Stall = &Stall;
  t->SetWatchdogTimer = &SetWatchdogTimer;
  t->ConnectController = &ConnectController;
  t->DisconnectController = &DisconnectController;
  t->OpenProtocol = &OpenProtocol;
  t->CloseProtocol = &CloseProtocol;
  t->OpenProtocolInformation = &OpenProtocolInformation;
  t->ProtocolsPerHandle = &ProtocolsPerHandle;
  t->LocateHandleBuffer = &LocateHandleBuffer;
  t->LocateProtocol = &LocateProtocol;
  // These two are variadic, so the compiler can't check the pairs a caller passes through the
  // table.
  t->InstallMultipleProtocolInterfaces = &InstallMultipleProtocolInterfaces;
  t->UninstallMultipleProtocolInterfaces = &UninstallMultipleProtocolInterfaces;
  t->CalculateCrc32 = &CalculateCrc32;
  t->CopyMem = &CopyMem;
  t->SetMem = &SetMem;
  t->CreateEventEx = &CreateEventEx;
}

}  // namespace host
