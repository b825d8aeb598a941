// The run-time services table and the services the core itself provides at run time: the time
// of day from the board's CMOS clock, the switch to virtual addressing and reset. The variable
// slots start empty; the variable services take them over.
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>

#include "host/core/crc32.h"
#include "host/core/dxe_core.h"
#include "host/core/reset.h"
#include "host/core/service_tables.h"
#include "uefi/event_groups.h"

namespace host {

namespace {

// ---- The CMOS clock -----------------------------------------------------------------------------

constexpr UINT64 kCmosIndex = 0x70, kCmosData = 0x71;
// Registers hold BCD or binary according to status B, so every value passes through Decode or
// Encode. SetTime writes the weekday, but GetTime never reads it.
constexpr UINT8 kRtcSeconds = 0x00, kRtcMinutes = 0x02, kRtcHours = 0x04, kRtcWeekday = 0x06, kRtcDay = 0x07, kRtcMonth = 0x08,
                kRtcYear = 0x09, kRtcStatusA = 0x0A, kRtcStatusB = 0x0B, kRtcCentury = 0x32;
// While this bit is up the clock may be changing its registers, and a read could mix the old time
// with the new.
constexpr UINT8 kStatusAUpdating = 0x80;
// The last two bits choose how the registers are encoded. GetTime and SetTime both follow what
// they find and leave those two bits as they were.
constexpr UINT8 kStatusBSet = 0x80, kStatusBBinary = 0x04, kStatusB24Hour = 0x02;
// An update cycle lasts under 2 ms; the clock is polled no longer than this.
constexpr int kUpdateWaitSteps = 2500;

// A read takes two port accesses: the index goes to 0x70 first, then the value comes from 0x71.
// The mask keeps the top bit of port 0x70 clear, since on a PC that bit masks non-maskable
// interrupts.
UINT8 CmosRead(IoBus &io, UINT8 reg) {
  io.IoWrite(1, kCmosIndex, reg & 0x7F);
  return static_cast<UINT8>(io.IoRead(1, kCmosData));
}

void CmosWrite(IoBus &io, UINT8 reg, UINT8 value) {
  io.IoWrite(1, kCmosIndex, reg & 0x7F);
  io.IoWrite(1, kCmosData, value);
}

bool IsLeap(UINT16 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, because it indexes the table directly; ValidTime checks it before it
// checks the day.
UINT8 DaysIn(UINT16 year, UINT8 month) {
  static constexpr UINT8 kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Shared by both directions: a bad time from the caller is an invalid parameter in SetTime, while
// a bad time from the clock is a device error in GetTime. The zone is in minutes, up to a day
// either way, unless it is unspecified.
bool ValidTime(const EFI_TIME &t) {
  if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12) return false;
  if (t.Day < 1 || t.Day > DaysIn(t.Year, t.Month)) return false;
  if (t.Hour > 23 || t.Minute > 59 || t.Second > 59 || t.Nanosecond > 999'999'999) return false;
  if (t.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (t.TimeZone < -1440 || t.TimeZone > 1440)) return false;
  return (t.Daylight & ~0x03) == 0;
}

// 1 = Sunday, as the clock counts weekdays.
UINT8 Weekday(UINT16 year, UINT8 month, UINT8 day) {
  // January and February count as part of the year before, so a leap day falls at the end of the
  // counted year. For 29 February 2024, y is 2023 and the sum is 2513 + 3 + 29 = 2545; the
  // remainder by 7 is 4, and adding 1 gives 5, a Thursday.
  static constexpr int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  const int y = month < 3 ? year - 1 : year;
  return static_cast<UINT8>((y + y / 4 - y / 100 + y / 400 + kOffsets[month - 1] + day) % 7 + 1);
}

// In BCD each half of the byte is one decimal digit: 0x59 gives 59, while 0x5A has no decimal
// meaning and gives -1. A binary value is passed on unchecked, so the caller must test its range.
int Decode(UINT8 value, bool binary) {
  if (binary) return value;
  if ((value & 0x0F) > 9 || (value >> 4) > 9) return -1;
  return (value >> 4) * 10 + (value & 0x0F);
}

// The value must be 0 to 99 to fit two BCD digits: 59 becomes 0x59.
UINT8 Encode(int value, bool binary) { return binary ? static_cast<UINT8>(value) : static_cast<UINT8>((value / 10) << 4 | (value % 10)); }

// ---- Where the host's own code lies -------------------------------------------------------------

struct CodeSpan {
  // A size of zero means that no segment was found.
  UINT64 base, size;
};

// Callback for dl_iterate_phdr, called once per loaded module; a non-zero return ends the walk. It
// looks for the loadable segment that holds one known function of the host and stores its bounds
// through data.
int FindOwnSpan(struct dl_phdr_info *info, size_t, void *data) {
  auto *span = static_cast<CodeSpan *>(data);
  const UINT64 probe = reinterpret_cast<UINT64>(&FillRuntimeServices);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // Segment addresses in the program header are relative to where the module was loaded, so the
    // load address is added first.
    const UINT64 start = info->dlpi_addr + ph.p_vaddr;
    // The subtraction comes after the comparison, so it cannot wrap below zero.
    if (probe >= start && probe - start < ph.p_memsz) {
      span->base = start;
      span->size = ph.p_memsz;
      return 1;
    }
  }
  return 0;
}

// The core's functions sit in the host program, mapped alike in every view.
bool InCoreCode(UINT64 address) {
  // Only the one segment that holds FillRuntimeServices counts. An address in another segment,
  // such as one holding the program's data, is not core code and still needs converting.
  CodeSpan span{0, 0};
  dl_iterate_phdr(&FindOwnSpan, &span);
  return span.size != 0 && address >= span.base && address - span.base < span.size;
}

// ---- The table ----------------------------------------------------------------------------------

EFI_STATUS EFIAPI GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) { return DxeCore::Current().GetTime(time, capabilities); }
EFI_STATUS EFIAPI SetTime(EFI_TIME *time) { return DxeCore::Current().SetTime(time); }
// The core offers no wake-up alarm, so both wake-up services refuse without touching their
// arguments.
EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN memoryMapSize, UINTN descriptorSize, UINT32 descriptorVersion, EFI_MEMORY_DESCRIPTOR *virtualMap) {
  return DxeCore::Current().SetVirtualAddressMap(memoryMapSize, descriptorSize, descriptorVersion, virtualMap);
}
EFI_STATUS EFIAPI ConvertPointer(UINTN debugDisposition, void **address) { return DxeCore::Current().ConvertPointer(debugDisposition, address); }
// A slot that nobody takes over still answers with a status, where a null slot would crash its
// caller.
EFI_STATUS EFIAPI GetVariable(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, void *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetNextVariableName(UINTN *, CHAR16 *, EFI_GUID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetVariable(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const void *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *highCount) { return DxeCore::Current().GetNextHighMonotonicCount(highCount); }

// Control never returns to the caller: the reason text is built first, then the registered work
// runs, and the exception leaves last.
void EFIAPI ResetSystem(EFI_RESET_TYPE resetType, EFI_STATUS resetStatus, UINTN dataSize, const void *resetData) {
  static constexpr const char *kTypes[] = {"cold", "warm", "shutdown", "platform-specific"};
  // The type is compared with the last known one before it indexes the names, so an odd value from
  // a driver reads as unknown.
  std::string reason = std::string("ResetSystem(") + (resetType <= EfiResetPlatformSpecific ? kTypes[resetType] : "unknown") + ")";
  // The data starts with a string saying why; it is read no further than its size.
  if (resetData != nullptr && dataSize >= sizeof(CHAR16)) {
    const auto *text = static_cast<const CHAR16 *>(resetData);
    std::string why;
    // Reading ends at a null character, at the data size or after 256 characters, whichever comes
    // first, so the text need not be terminated. A size of 5 bytes gives at most two characters.
    // Anything beyond ASCII becomes a question mark.
    for (UINTN i = 0; i < dataSize / sizeof(CHAR16) && i < 256 && text[i] != 0; ++i) why += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    if (!why.empty()) reason += ": " + why;
  }
  // A reset can come when no core exists, and then there is no registered work to run. The work
  // must run before the throw, since nothing after the throw is reached.
  if (DxeCore *core = DxeCore::CurrentOrNull(); core != nullptr) core->RunBeforeReset(resetType);
  RaiseReset(resetType == EfiResetShutdown ? ResetCause::Shutdown : ResetCause::ResetSystem, resetType, resetStatus, reason);
}

EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) { return EFI_UNSUPPORTED; }

}  // namespace

// Fills the function slots only and leaves the header alone, so a checksum over the table must be
// taken afterwards. FindOwnSpan also uses this function's address to recognise the host's own
// code.
void FillRuntimeServices(EFI_RUNTIME_SERVICES *t) {
  t->GetTime = &GetTime;
  t->SetTime = &SetTime;
  t->GetWakeupTime = &GetWakeupTime;
  t->SetWakeupTime = &SetWakeupTime;
  t->SetVirtualAddressMap = &SetVirtualAddressMap;
  t->ConvertPointer = &ConvertPointer;
  t->GetVariable = &GetVariable;
  t->GetNextVariableName = &GetNextVariableName;
  t->SetVariable = &SetVariable;
  t->GetNextHighMonotonicCount = &GetNextHighMonotonicCount;
  t->ResetSystem = &ResetSystem;
  t->UpdateCapsule = &UpdateCapsule;
  t->QueryCapsuleCapabilities = &QueryCapsuleCapabilities;
  t->QueryVariableInfo = &QueryVariableInfo;
}

void DxeCore::RunBeforeReset(EFI_RESET_TYPE type) {
  // Work that resets again is not run a second time.
  if (resetting_) return;
  // The flag goes up before the first item. If an item calls ResetSystem, the inner call finds the
  // flag set, skips the work and throws at once; the items after it do not run, and the inner
  // reset is the one that ends the boot.
  resetting_ = true;
  for (const auto &work : beforeReset_) work(type);
  resetting_ = false;
}

// ---- Time of day --------------------------------------------------------------------------------

EFI_STATUS DxeCore::GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  int step = 0;
  // The loop moves the clock forward between polls, so that an update in progress can end. A clock
  // that stays busy is read 2500 times, with 2499 advances between the reads, and then reported as
  // a device error.
  while ((CmosRead(io_, kRtcStatusA) & kStatusAUpdating) != 0) {
    if (++step == kUpdateWaitSteps) return EFI_DEVICE_ERROR;
    clock_.Advance(1000);
  }
  // The mode has to be known before any time register is decoded: the byte 0x12 means 12 in BCD
  // but 18 in binary.
  const UINT8 statusB = CmosRead(io_, kRtcStatusB);
  const bool binary = (statusB & kStatusBBinary) != 0;
  const bool hours24 = (statusB & kStatusB24Hour) != 0;
  const int second = Decode(CmosRead(io_, kRtcSeconds), binary);
  const int minute = Decode(CmosRead(io_, kRtcMinutes), binary);
  // The raw byte is kept because its top bit marks the afternoon in 12-hour mode; the bit is
  // masked off before decoding, or 0x91 would not be valid BCD for 11.
  const UINT8 rawHour = CmosRead(io_, kRtcHours);
  int hour = Decode(rawHour & 0x7F, binary);
  const int day = Decode(CmosRead(io_, kRtcDay), binary);
  const int month = Decode(CmosRead(io_, kRtcMonth), binary);
  const int year = Decode(CmosRead(io_, kRtcYear), binary);
  // The check below also catches the -1 of an undecodable byte, so a bad century is replaced where
  // any other bad field fails the call.
  int century = Decode(CmosRead(io_, kRtcCentury), binary);
  // A clock that never had its century byte set counts this century.
  if (century < 19 || century > 99) century = 20;
  // In 12-hour mode 12 stands for zero: 0x12 in BCD is midnight and gives 0, 0x92 is noon and
  // gives 12, and 0x81 gives 13.
  if (!hours24 && hour >= 1 && hour <= 12) hour = hour % 12 + ((rawHour & 0x80) != 0 ? 12 : 0);
  // The -1 of a failed decode must be caught here, before the casts below turn it into 255. A
  // binary year above 99 would spill into the century.
  if (second < 0 || minute < 0 || hour < 0 || day < 0 || month < 0 || year < 0 || year > 99) return EFI_DEVICE_ERROR;
  EFI_TIME t{};
  t.Year = static_cast<UINT16>(century * 100 + year);
  t.Month = static_cast<UINT8>(month);
  t.Day = static_cast<UINT8>(day);
  t.Hour = static_cast<UINT8>(hour);
  t.Minute = static_cast<UINT8>(minute);
  t.Second = static_cast<UINT8>(second);
  // The zone and daylight flags are not kept in the CMOS registers; they are those of the last
  // successful SetTime, or the core's initial values.
  t.TimeZone = timeZone_;
  t.Daylight = daylight_;
  // Catches fields that are well formed but impossible together, such as 30 February. The caller's
  // buffer is written only after this check.
  if (!ValidTime(t)) return EFI_DEVICE_ERROR;
  *time = t;
  // The registers count whole seconds, which gives a resolution of one per second and leaves
  // Nanosecond at zero.
  if (capabilities != nullptr) *capabilities = {1, 50'000'000, FALSE};
  return EFI_SUCCESS;
}

// The time is checked in full before the first register write, so a refused call leaves the clock
// as it was.
EFI_STATUS DxeCore::SetTime(const EFI_TIME *time) {
  if (time == nullptr || !ValidTime(*time)) return EFI_INVALID_PARAMETER;
  const UINT8 statusB = CmosRead(io_, kRtcStatusB);
  const bool binary = (statusB & kStatusBBinary) != 0;
  const bool hours24 = (statusB & kStatusB24Hour) != 0;
  // Updates stop while the registers are written, so the clock never shows half a change.
  CmosWrite(io_, kRtcStatusB, statusB | kStatusBSet);
  UINT8 hour = Encode(time->Hour, binary);
  if (!hours24) {
    // Hours 0 and 12 both become 12, and the top bit tells them apart. In BCD, 0 is written as
    // 0x12, 12 as 0x92 and 23 as 0x91.
    const int h12 = time->Hour % 12 == 0 ? 12 : time->Hour % 12;
    hour = static_cast<UINT8>(Encode(h12, binary) | (time->Hour >= 12 ? 0x80 : 0));
  }
  CmosWrite(io_, kRtcSeconds, Encode(time->Second, binary));
  CmosWrite(io_, kRtcMinutes, Encode(time->Minute, binary));
  CmosWrite(io_, kRtcHours, hour);
  // EFI_TIME carries no weekday, so it is worked out from the date to keep the register in step.
  CmosWrite(io_, kRtcWeekday, Encode(Weekday(time->Year, time->Month, time->Day), binary));
  CmosWrite(io_, kRtcDay, Encode(time->Day, binary));
  CmosWrite(io_, kRtcMonth, Encode(time->Month, binary));
  // The year is split over two registers: 2024 is stored as 24 here and 20 in the century, and
  // GetTime joins them again.
  CmosWrite(io_, kRtcYear, Encode(time->Year % 100, binary));
  CmosWrite(io_, kRtcCentury, Encode(time->Year / 100, binary));
  // Must come after the last time register, as it lets the clock run again.
  CmosWrite(io_, kRtcStatusB, statusB & ~kStatusBSet);
  timeZone_ = time->TimeZone;
  daylight_ = time->Daylight;
  return EFI_SUCCESS;
}

// ---- Virtual addressing -------------------------------------------------------------------------

EFI_STATUS DxeCore::SetVirtualAddressMap(UINTN memoryMapSize, UINTN descriptorSize, UINT32 descriptorVersion, EFI_MEMORY_DESCRIPTOR *virtualMap) {
  // Once, and only by the operating system after boot services are gone.
  if (!exitedBootServices_ || virtualMode_ || changingVirtualMap_) return EFI_UNSUPPORTED;
  // The order of the tests matters: the size is known to be at least one descriptor, hence not
  // zero, before it divides. A larger descriptor is accepted.
  if (virtualMap == nullptr || descriptorVersion != EFI_MEMORY_DESCRIPTOR_VERSION || descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) ||
      memoryMapSize % descriptorSize != 0)
    return EFI_INVALID_PARAMETER;
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  // Steps by the caller's descriptor size, not by sizeof, because each entry may have extra bytes
  // at its end. The entries are copied, so later conversions do not depend on the caller's buffer.
  for (UINTN at = 0; at < memoryMapSize; at += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d{};
    std::memcpy(&d, reinterpret_cast<const UINT8 *>(virtualMap) + at, sizeof(d));
    // Only run-time entries are ever used for conversion, so only their new addresses must be page
    // aligned.
    if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0 && (d.VirtualStart & (EFI_PAGE_SIZE - 1)) != 0) return EFI_INVALID_PARAMETER;
    map.push_back(d);
  }
  // Every run-time range of the firmware's own map needs its new address.
  for (const EFI_MEMORY_DESCRIPTOR &mine : memory_.MemoryMap()) {
    if ((mine.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    bool given = false;
    // A single entry must cover the whole range; two entries that each cover half do not count.
    // The page limit keeps the conversion to bytes from overflowing.
    for (const auto &d : map)
      if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0 && d.PhysicalStart <= mine.PhysicalStart && d.NumberOfPages <= (~0ull >> EFI_PAGE_SHIFT) &&
          mine.PhysicalStart + EFI_PAGES_TO_SIZE(mine.NumberOfPages) <= d.PhysicalStart + EFI_PAGES_TO_SIZE(d.NumberOfPages))
        given = true;
    // Nothing has been changed up to here, so the caller may try again with a better map.
    if (!given) return EFI_NO_MAPPING;
  }
  EFI_STATUS status = EFI_SUCCESS;
  virtualMap_ = std::move(map);
  // From here ConvertPointer does its work, so the new map has to be in place first.
  changingVirtualMap_ = true;
  if (hooks_.setVirtualAddressMap) {
    status = hooks_.setVirtualAddressMap(virtualMap_);
    // A refusal by the hook lowers the flag again, and the core stays in physical mode, open to
    // another attempt.
    if (EFI_ERROR(status)) {
      changingVirtualMap_ = false;
      return status;
    }
  }
  // Handlers run while the flag is up, so they can convert their own pointers, and before the
  // tables change, so they still find the services at the old addresses.
  events_->SignalGroup(kEfiEventVirtualAddressChangeGuid);
  // The core's own run-time pointers, and its own view of the tables, move with everybody's.
  void *runtime = systemTable_->RuntimeServices;
  ConvertPointer(0, &runtime);
  systemTable_->RuntimeServices = static_cast<EFI_RUNTIME_SERVICES *>(runtime);
  void *vendor = systemTable_->FirmwareVendor;
  // The optional flag lets a null pointer through as a success; the configuration table below is
  // treated the same way.
  ConvertPointer(EFI_OPTIONAL_PTR, &vendor);
  systemTable_->FirmwareVendor = static_cast<CHAR16 *>(vendor);
  void *configuration = systemTable_->ConfigurationTable;
  ConvertPointer(EFI_OPTIONAL_PTR, &configuration);
  systemTable_->ConfigurationTable = static_cast<EFI_CONFIGURATION_TABLE *>(configuration);
  // The checksums come after the last change to the table pointers and are still reached through
  // the old addresses.
  UpdateTableCrc(&runtimeServices_->Hdr);
  UpdateTableCrc(&systemTable_->Hdr);
  // When memory really maps the new view, the host follows the tables there too; otherwise the
  // physical view is all there is.
  if (hooks_.setVirtualAddressMap) {
    void *table = systemTable_;
    // Has to happen before the flag falls, because ConvertPointer converts nothing afterwards. The
    // next lines then read the table through its new address.
    ConvertPointer(0, &table);
    systemTable_ = static_cast<EFI_SYSTEM_TABLE *>(table);
    runtimeServices_ = systemTable_->RuntimeServices;
  }
  changingVirtualMap_ = false;
  virtualMode_ = true;
  if (hooks_.virtualAddressMapDone) hooks_.virtualAddressMapDone();
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::ConvertPointer(UINTN debugDisposition, void **address) {
  if (address == nullptr) return EFI_INVALID_PARAMETER;
  // Null is judged before anything else, so the answer is the same whether or not the map is
  // changing.
  if (*address == nullptr) return (debugDisposition & EFI_OPTIONAL_PTR) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  // Conversion only means something while the map changes.
  if (!changingVirtualMap_) return EFI_NOT_FOUND;
  const auto p = reinterpret_cast<UINT64>(*address);
  // Driver images and the core are host code, mapped alike in every view.
  if (images_->InRuntimeImage(p) || InCoreCode(p)) return EFI_SUCCESS;
  // With a hook installed its answer is final; the search below serves only a host without one.
  if (hooks_.convertPointer) return hooks_.convertPointer(debugDisposition, address);
  for (const auto &d : virtualMap_) {
    // Moves the address by its offset in the range: with a range at 0x1000 mapped to 0x9000,
    // 0x1234 becomes 0x9234. An address in no run-time range stays unchanged.
    if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0 || p < d.PhysicalStart || p - d.PhysicalStart >= EFI_PAGES_TO_SIZE(d.NumberOfPages)) continue;
    *address = reinterpret_cast<void *>(p - d.PhysicalStart + d.VirtualStart);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace host
