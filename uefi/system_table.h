// The EFI system table, boot services, run-time services and the console protocols the system
// table names, in the slot order of the UEFI specification.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

// ---- Memory ---------------------------------------------------------------------------------

enum EFI_MEMORY_TYPE : UINT32 {
  // Values are implicit and count up from 0, so the order here is the binary contract:
  // EfiConventionalMemory is 7 and EfiUnacceptedMemoryType is 15. Inserting or moving an entry
  // would change what AllocatePages, AllocatePool and every memory-map descriptor mean by a
  // number.
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  // The two runtime types stay in use by the firmware after ExitBootServices, so an operating
  // system must keep these ranges and map them before it calls runtime services in virtual mode.
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  // A bound, not a memory type: with sixteen types before it, its value is 16, which also suits an
  // array indexed by type.
  EfiMaxMemoryType
};

// Selects how AllocatePages reads *memory on entry: ignored for any pages, the highest acceptable
// address for AllocateMaxAddress, the exact base for AllocateAddress. With the last two, an
// uninitialised *memory is therefore a bug in the caller. MaxAllocateType is only the bound.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

// These single-bit masks are combined in EFI_MEMORY_DESCRIPTOR::Attribute. In a memory map the
// cacheability bits say what the range supports, not how it is currently mapped, so several of
// them may be set at once.
inline constexpr UINT64 EFI_MEMORY_UC = 0x0000000000000001ull;
inline constexpr UINT64 EFI_MEMORY_WC = 0x0000000000000002ull;
inline constexpr UINT64 EFI_MEMORY_WT = 0x0000000000000004ull;
inline constexpr UINT64 EFI_MEMORY_WB = 0x0000000000000008ull;
inline constexpr UINT64 EFI_MEMORY_UCE = 0x0000000000000010ull;
inline constexpr UINT64 EFI_MEMORY_WP = 0x0000000000001000ull;
inline constexpr UINT64 EFI_MEMORY_RP = 0x0000000000002000ull;
inline constexpr UINT64 EFI_MEMORY_XP = 0x0000000000004000ull;
inline constexpr UINT64 EFI_MEMORY_NV = 0x0000000000008000ull;
inline constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x0000000000010000ull;
inline constexpr UINT64 EFI_MEMORY_RO = 0x0000000000020000ull;
// Bit 63, hence the unsigned 64-bit literal. It marks a range that needs a virtual mapping for
// runtime services, and a test must keep the full 64 bits, since narrowing to UINT32 drops it.
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

inline constexpr UINTN EFI_PAGE_SIZE = 0x1000;
inline constexpr UINTN EFI_PAGE_SHIFT = 12;
// Rounds up by adding one page when the low 12 bits are not zero: 0x1000 gives 1, 0x1001 gives 2
// and 0 gives 0. Shifting before adding means that a size near the top of UINTN cannot wrap, as
// adding 0xFFF first would.
constexpr UINTN EFI_SIZE_TO_PAGES(UINTN size) { return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) ? 1 : 0); }
// The shift discards high bits silently: with a 64-bit UINTN, a count of 2^52 pages or more no
// longer fits, so bound an untrusted count first. A size rounded by EFI_SIZE_TO_PAGES comes back
// as whole pages, 0x1001 as 0x2000.
constexpr UINTN EFI_PAGES_TO_SIZE(UINTN pages) { return pages << EFI_PAGE_SHIFT; }

// Type is followed by four bytes of alignment padding, so PhysicalStart sits at offset 8 and the
// size is 8 + 4 * 8 = 40. NumberOfPages counts 4 KiB pages, so a range ends at PhysicalStart +
// EFI_PAGES_TO_SIZE(NumberOfPages).
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
// Firmware may return descriptors larger than this structure. Step through a map by the
// descriptorSize that GetMemoryMap returns, not by sizeof, or every entry after the first may be
// misread.
inline constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// ---- Task priority and events ---------------------------------------------------------------

inline constexpr EFI_TPL TPL_APPLICATION = 4;
// Levels are ordered by number, and a higher one holds back notifications queued at lower ones.
// Raise and restore must be paired, with RestoreTPL given the value RaiseTPL returned.
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
// Interrupts are masked at this level, so timers do not advance; code must stay short here and
// call very few services.
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

inline constexpr UINT32 EVT_TIMER = 0x80000000;
inline constexpr UINT32 EVT_RUNTIME = 0x40000000;
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
// Not a single flag: 0x201 is EVT_NOTIFY_SIGNAL (0x200) plus 1. Compare the whole value, because a
// test for the 0x200 bit also matches ordinary signal events.
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
// Also a composite: it contains EVT_RUNTIME (0x40000000) and EVT_NOTIFY_SIGNAL (0x200). The
// notification runs while addresses are being switched, which is when a runtime driver converts
// its stored pointers with ConvertPointer.
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

using EFI_EVENT_NOTIFY = void(EFIAPI *)(EFI_EVENT event, void *context);

// SetTimer takes its triggerTime in units of 100 ns, so one second is 10,000,000. TimerRelative
// fires once, TimerPeriodic repeats until the event is set to TimerCancel or closed.
enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

// ---- Protocol handling ----------------------------------------------------------------------

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

// Decides which arguments LocateHandle and LocateHandleBuffer read: ByProtocol uses the GUID,
// ByRegisterNotify uses the registration value as searchKey, and AllHandles uses neither.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x00000001;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x00000004;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x00000008;
// An open with this attribute makes the agent the controller's managing driver, so a second
// driver's attempt on the same interface is refused until CloseProtocol is called with the same
// agent and controller handles.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x00000020;

// One record per distinct opener of a protocol on a handle; repeated opens with the same agent,
// controller and attributes raise OpenCount. OpenProtocolInformation allocates the array, and the
// caller frees it with FreePool.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};

// ---- Reset and capsules ---------------------------------------------------------------------

enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

// Size is 16 + 3 * 4 = 28. HeaderSize may be larger when a capsule type extends the header, so the
// body starts at HeaderSize, not at sizeof, and CapsuleImageSize includes the header.
struct EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;
  UINT32 HeaderSize;
  UINT32 Flags;
  UINT32 CapsuleImageSize;
};
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28);

// ---- Console protocols ----------------------------------------------------------------------

struct EFI_INPUT_KEY {
  // A key without a printable character, such as an arrow, arrives with UnicodeChar 0 and its code
  // here; for ordinary characters this field is 0. Check both before deciding that a key is
  // unknown.
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN extendedVerification);
  EFI_STATUS(EFIAPI *ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key);
  // An event to wait on, not a function: pass it to WaitForEvent or CheckEvent, then fetch the key
  // with ReadKeyStroke, which itself does not block.
  EFI_EVENT WaitForKey;
};
inline constexpr EFI_GUID kEfiSimpleTextInProtocolGuid = {0x387477C1, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN extendedVerification);
  EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *string);
  EFI_STATUS(EFIAPI *TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *string);
  EFI_STATUS(EFIAPI *QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN modeNumber, UINTN *columns, UINTN *rows);
  EFI_STATUS(EFIAPI *SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN modeNumber);
  EFI_STATUS(EFIAPI *SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute);
  EFI_STATUS(EFIAPI *ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self);
  EFI_STATUS(EFIAPI *SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row);
  EFI_STATUS(EFIAPI *EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible);
  // Owned by the driver and read-only for callers; it changes through calls such as SetMode and
  // SetCursorPosition. It follows nine function pointers, at offset 72.
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
inline constexpr EFI_GUID kEfiSimpleTextOutProtocolGuid = {0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// ---- Boot services --------------------------------------------------------------------------

inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42ull;  // "BOOTSERV"
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552ull;  // "RUNTSERV"
// Read as little-endian bytes the constant begins 0x49, 0x42, 0x49, which gives the text in memory
// order.
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"
// The major version is in the upper 16 bits and the minor in the lower, so 2.70 is 0x00020046 and
// 1.10 is 0x0001000A. Plain numeric comparison therefore orders revisions correctly.
inline constexpr UINT32 EFI_2_70_SYSTEM_TABLE_REVISION = (2 << 16) | 70;
inline constexpr UINT32 EFI_2_00_SYSTEM_TABLE_REVISION = (2 << 16) | 0;
inline constexpr UINT32 EFI_1_10_SYSTEM_TABLE_REVISION = (1 << 16) | 10;

// Callers reach each service by its fixed offset, so members may not be added, removed or
// reordered. The header takes 24 bytes and each slot 8; the assertions after the structure pin
// selected positions and the total.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_TPL(EFIAPI *RaiseTPL)(EFI_TPL newTpl);
  void(EFIAPI *RestoreTPL)(EFI_TPL oldTpl);
  EFI_STATUS(EFIAPI *AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // Call first with a small size to learn the space needed, then allocate with some spare room,
  // because that allocation can itself add descriptors. The returned mapKey identifies this state
  // of the map and is what ExitBootServices checks.
  EFI_STATUS(EFIAPI *GetMemoryMap)(UINTN *memoryMapSize, EFI_MEMORY_DESCRIPTOR *memoryMap, UINTN *mapKey, UINTN *descriptorSize, UINT32 *descriptorVersion);
  EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE poolType, UINTN size, void **buffer);
  EFI_STATUS(EFIAPI *FreePool)(void *buffer);
  EFI_STATUS(EFIAPI *CreateEvent)(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, void *notifyContext, EFI_EVENT *event);
  EFI_STATUS(EFIAPI *SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime);
  EFI_STATUS(EFIAPI *WaitForEvent)(UINTN numberOfEvents, EFI_EVENT *event, UINTN *index);
  EFI_STATUS(EFIAPI *SignalEvent)(EFI_EVENT event);
  EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT event);
  EFI_STATUS(EFIAPI *CheckEvent)(EFI_EVENT event);
  EFI_STATUS(EFIAPI *InstallProtocolInterface)(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE interfaceType, void *interface);
  EFI_STATUS(EFIAPI *ReinstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID *protocol, void *oldInterface, void *newInterface);
  EFI_STATUS(EFIAPI *UninstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface);
  EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
  // An unused slot that must stay: it occupies offset 24 + 17 * 8 = 160, and without it
  // RegisterProtocolNotify and all later services would move by 8 bytes.
  void *Reserved;
  EFI_STATUS(EFIAPI *RegisterProtocolNotify)(const EFI_GUID *protocol, EFI_EVENT event, void **registration);
  EFI_STATUS(EFIAPI *LocateHandle)(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol, void *searchKey, UINTN *bufferSize, EFI_HANDLE *buffer);
  // Both an input and an output: *devicePath is advanced to the part that the matched handle did
  // not cover, so keep a copy of the original pointer if it is needed again, for example to free
  // it.
  EFI_STATUS(EFIAPI *LocateDevicePath)(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **devicePath, EFI_HANDLE *device);
  EFI_STATUS(EFIAPI *InstallConfigurationTable)(const EFI_GUID *guid, void *table);
  EFI_STATUS(EFIAPI *LoadImage)(BOOLEAN bootPolicy, EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL *devicePath, void *sourceBuffer, UINTN sourceSize, EFI_HANDLE *imageHandle);
  EFI_STATUS(EFIAPI *StartImage)(EFI_HANDLE imageHandle, UINTN *exitDataSize, CHAR16 **exitData);
  EFI_STATUS(EFIAPI *Exit)(EFI_HANDLE imageHandle, EFI_STATUS exitStatus, UINTN exitDataSize, CHAR16 *exitData);
  EFI_STATUS(EFIAPI *UnloadImage)(EFI_HANDLE imageHandle);
  // Fails if mapKey is stale, which any allocation since the last GetMemoryMap can cause. The
  // caller must then fetch the map again and retry.
  EFI_STATUS(EFIAPI *ExitBootServices)(EFI_HANDLE imageHandle, UINTN mapKey);
  EFI_STATUS(EFIAPI *GetNextMonotonicCount)(UINT64 *count);
  EFI_STATUS(EFIAPI *Stall)(UINTN microseconds);
  EFI_STATUS(EFIAPI *SetWatchdogTimer)(UINTN timeout, UINT64 watchdogCode, UINTN dataSize, CHAR16 *watchdogData);
  EFI_STATUS(EFIAPI *ConnectController)(EFI_HANDLE controllerHandle, EFI_HANDLE *driverImageHandle, EFI_DEVICE_PATH_PROTOCOL *remainingDevicePath, BOOLEAN recursive);
  EFI_STATUS(EFIAPI *DisconnectController)(EFI_HANDLE controllerHandle, EFI_HANDLE driverImageHandle, EFI_HANDLE childHandle);
  EFI_STATUS(EFIAPI *OpenProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface, EFI_HANDLE agentHandle, EFI_HANDLE controllerHandle, UINT32 attributes);
  EFI_STATUS(EFIAPI *CloseProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agentHandle, EFI_HANDLE controllerHandle);
  EFI_STATUS(EFIAPI *OpenProtocolInformation)(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entryBuffer, UINTN *entryCount);
  EFI_STATUS(EFIAPI *ProtocolsPerHandle)(EFI_HANDLE handle, EFI_GUID ***protocolBuffer, UINTN *protocolBufferCount);
  // Allocates the handle array itself, unlike LocateHandle, which fills a buffer the caller sized.
  // Release *buffer with FreePool.
  EFI_STATUS(EFIAPI *LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol, void *searchKey, UINTN *noHandles, EFI_HANDLE **buffer);
  EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *protocol, void *registration, void **interface);
  // Pairs of (const EFI_GUID *, void *interface), ended by a NULL GUID pointer.
  EFI_STATUS(EFIAPI *InstallMultipleProtocolInterfaces)(EFI_HANDLE *handle, ...);
  // Takes the handle by value but the same NULL-terminated pairs as the install call. Being
  // variadic, it has no type checking, so a missing terminator makes it read stray arguments.
  EFI_STATUS(EFIAPI *UninstallMultipleProtocolInterfaces)(EFI_HANDLE handle, ...);
  EFI_STATUS(EFIAPI *CalculateCrc32)(const void *data, UINTN dataSize, UINT32 *crc32);
  void(EFIAPI *CopyMem)(void *destination, const void *source, UINTN length);
  // The size comes before the value, the reverse of memset; swapped arguments still compile,
  // because both are integers.
  void(EFIAPI *SetMem)(void *buffer, UINTN size, UINT8 value);
  EFI_STATUS(EFIAPI *CreateEventEx)(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, const void *notifyContext, const EFI_GUID *eventGroup, EFI_EVENT *event);
};
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 24 + 13 * 8);
// Evaluates to 368 for the last of the 44 slots, so a slot lost or added anywhere before it stops
// the build.
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 24 + 43 * 8);
static_assert(sizeof(EFI_BOOT_SERVICES) == 24 + 44 * 8);

// ---- Run-time services ----------------------------------------------------------------------

inline constexpr UINT32 EFI_OPTIONAL_PTR = 0x00000001;

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI *GetTime)(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities);
  EFI_STATUS(EFIAPI *SetTime)(EFI_TIME *time);
  EFI_STATUS(EFIAPI *GetWakeupTime)(BOOLEAN *enabled, BOOLEAN *pending, EFI_TIME *time);
  EFI_STATUS(EFIAPI *SetWakeupTime)(BOOLEAN enable, EFI_TIME *time);
  // Describes each runtime range's new address, stepping by descriptorSize as in GetMemoryMap. It
  // can be made only once, after ExitBootServices.
  EFI_STATUS(EFIAPI *SetVirtualAddressMap)(UINTN memoryMapSize, UINTN descriptorSize, UINT32 descriptorVersion, EFI_MEMORY_DESCRIPTOR *virtualMap);
  EFI_STATUS(EFIAPI *ConvertPointer)(UINTN debugDisposition, void **address);
  // dataSize holds the buffer size on entry and the variable's size on return. A buffer that is
  // too small yields an error with the needed size, so callers usually call twice.
  EFI_STATUS(EFIAPI *GetVariable)(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 *attributes, UINTN *dataSize, void *data);
  EFI_STATUS(EFIAPI *GetNextVariableName)(UINTN *variableNameSize, CHAR16 *variableName, EFI_GUID *vendorGuid);
  // A dataSize of 0 deletes the variable unless append or authenticated access is involved, so a
  // size computed as 0 by mistake loses data.
  EFI_STATUS(EFIAPI *SetVariable)(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 attributes, UINTN dataSize, const void *data);
  EFI_STATUS(EFIAPI *GetNextHighMonotonicCount)(UINT32 *highCount);
  void(EFIAPI *ResetSystem)(EFI_RESET_TYPE resetType, EFI_STATUS resetStatus, UINTN dataSize, const void *resetData);
  EFI_STATUS(EFIAPI *UpdateCapsule)(EFI_CAPSULE_HEADER **capsuleHeaderArray, UINTN capsuleCount, EFI_PHYSICAL_ADDRESS scatterGatherList);
  EFI_STATUS(EFIAPI *QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER **capsuleHeaderArray, UINTN capsuleCount, UINT64 *maximumCapsuleSize, EFI_RESET_TYPE *resetType);
  EFI_STATUS(EFIAPI *QueryVariableInfo)(UINT32 attributes, UINT64 *maximumVariableStorageSize, UINT64 *remainingVariableStorageSize, UINT64 *maximumVariableSize);
};
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 24 + 14 * 8);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 24 + 6 * 8);

// ---- System table ---------------------------------------------------------------------------

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

// FirmwareRevision is followed by four bytes of padding, putting ConsoleInHandle at 40; ten 8-byte
// members from there end at 120. A missing or resized member breaks the assertion below.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // Must not be used after ExitBootServices succeeds; RuntimeServices remains valid.
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  // An array of NumberOfTableEntries entries with no terminator, searched by VendorGuid.
  // InstallConfigurationTable can replace the array, so read pointer and count afresh instead of
  // caching them.
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

using EFI_IMAGE_ENTRY_POINT = EFI_STATUS(EFIAPI *)(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);
using EFI_IMAGE_UNLOAD = EFI_STATUS(EFIAPI *)(EFI_HANDLE imageHandle);
