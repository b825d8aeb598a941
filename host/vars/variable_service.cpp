/*
 * Implements the UEFI variable services over two lists: the variables of a VariableStore, saved
 * after each change, and a volatile list held only in memory. Install puts plain functions into
 * the runtime services table, and these forward to whichever service is currently bound. A write
 * is checked for its attributes, then against the variable already there, then for its
 * authentication header, and last for space, so a refused write leaves the stored data as it was.
 * Once atRuntime_ is set, variables without run-time access are hidden and volatile ones can no
 * longer be changed.
 */
#include "host/vars/variable_service.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "lib/base_lib.h"
#include "host/core/crc32.h"
#include "uefi/variable.h"

namespace host {

namespace {

constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kRt = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kHr = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr UINT32 kCountAuth = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 kTimeAuth = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;
constexpr UINT32 kEnhancedAuth = EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;
// Used both as a mask for "authenticated in some way" and, compared with itself, to detect that
// both kinds were asked for at once.
constexpr UINT32 kAuth = kCountAuth | kTimeAuth;
constexpr UINT32 kKnown = kNv | kBs | kRt | kHr | kAuth | kAppend | kEnhancedAuth;

// A name longer than this cannot be a variable (no variable is that large); the scan stops here
// on a name that has no terminator.
constexpr UINTN kLongestName = 0x8000;

// The runtime table entries take no context argument, so the service they work on has to be
// reachable from static state.
struct Binding {
  VariableService *active = nullptr;
};
Binding &Bound() {
  static Binding binding;
  return binding;
}

// This and the three functions below are what the firmware table points to. The table keeps
// pointing here after a service is destroyed, so a null binding has to be answered with
// EFI_UNSUPPORTED.
EFI_STATUS EFIAPI BoundGetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data) {
  auto *service = Bound().active;
  return service != nullptr ? service->GetVariable(name, guid, attributes, dataSize, data) : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI BoundGetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  auto *service = Bound().active;
  return service != nullptr ? service->GetNextVariableName(nameSize, name, guid) : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI BoundSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data) {
  auto *service = Bound().active;
  return service != nullptr ? service->SetVariable(name, guid, attributes, dataSize, data) : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI BoundQueryVariableInfo(UINT32 attributes, UINT64 *maximumStorage, UINT64 *remainingStorage, UINT64 *maximumSize) {
  auto *service = Bound().active;
  return service != nullptr ? service->QueryVariableInfo(attributes, maximumStorage, remainingStorage, maximumSize) : EFI_UNSUPPORTED;
}

// Scans one character past the limit to tell a name of exactly 0x8000 characters, which is
// accepted, from a longer or unterminated one, which returns false and leaves out untouched.
bool NameOf(const CHAR16 *name, std::u16string &out) {
  UINTN length = StrnLenS(name, kLongestName + 1);
  if (length > kLongestName) return false;
  out.assign(name, length);
  return true;
}

// Size in bytes with the terminator: "Lang" takes (4 + 1) * 2 = 10. The name buffers, the size
// limits and the space accounting all use this measure.
UINT64 NameSize(const std::u16string &name) { return (name.size() + 1) * sizeof(CHAR16); }

// Accepts the prefix followed by exactly four hex digits in either case, 12 characters in all:
// HwErrRec00A1 passes, HwErrRec1 does not.
bool IsHardwareErrorName(const std::u16string &name) {
  static constexpr char16_t kPrefix[] = u"HwErrRec";
  constexpr UINTN prefix = sizeof kPrefix / sizeof kPrefix[0] - 1;
  if (name.size() != prefix + 4 || name.compare(0, prefix, kPrefix) != 0) return false;
  return std::all_of(name.begin() + prefix, name.end(), [](char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
  });
}

// Compares from the year down to the second. Equal times give false, so a write that repeats the
// stored time stamp does not count as newer.
bool Later(const EFI_TIME &a, const EFI_TIME &b) {
  auto key = [](const EFI_TIME &t) {
    return std::make_tuple(t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  };
  return key(a) > key(b);
}

}  // namespace

VariableService::VariableService(VariableStore &store, VariableServiceOptions options) : store_(store), options_(options) {}

VariableService::~VariableService() {
  // A service that is not the bound one leaves the binding alone; otherwise the one it replaced at
  // Install, possibly none, takes over again.
  if (Bound().active == this) Bound().active = previous_;
}

bool VariableService::Visible(const StoredVariable &v) const { return !atRuntime_ || (v.attributes & kRt) != 0; }

// Looks in the store first, then in the volatile list; name and GUID must both match. The pointer
// goes straight into a vector, so it holds only until that list grows or shrinks. Visibility is
// left to the callers.
VariableService::Found VariableService::Find(const std::u16string &name, const EFI_GUID &guid) {
  if (StoredVariable *v = store_.Find(name, guid)) return {v, true};
  for (auto &v : volatile_)
    if (v.guid == guid && v.name == name) return {&v, false};
  return {};
}

// Store entries come first, then volatile ones. GetNextVariableName uses positions in this order,
// so it must stay the same from call to call.
std::vector<StoredVariable *> VariableService::Walk() {
  std::vector<StoredVariable *> all;
  for (auto &v : store_.Variables()) all.push_back(&v);
  for (auto &v : volatile_) all.push_back(&v);
  return all;
}

// Adds up one pool: hardware error records are counted apart from the other variables in the same
// list. With an overhead of 32, "Lang" holding 3 bytes costs 10 + 3 + 32 = 45.
UINT64 VariableService::Used(bool nonVolatile, bool hardwareError) const {
  UINT64 used = 0;
  const auto &list = nonVolatile ? store_.Variables() : volatile_;
  for (const auto &v : list)
    if (((v.attributes & kHr) != 0) == hardwareError) used += NameSize(v.name) + v.data.size() + options_.recordOverhead;
  return used;
}

void VariableService::Remove(const Found &found) {
  auto &list = found.nonVolatile ? store_.Variables() : volatile_;
  // The distance from the start of the vector is the index, so found must come from this same list
  // with no change in between. After the erase its pointer must not be used.
  list.erase(list.begin() + (found.variable - list.data()));
  if (found.nonVolatile) store_.Save();
}

EFI_STATUS VariableService::GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string key;
  if (name[0] == 0 || !NameOf(name, key)) return EFI_NOT_FOUND;
  Found found = Find(key, *guid);
  // A hidden variable gives the same answer as a missing one.
  if (found.variable == nullptr || !Visible(*found.variable)) return EFI_NOT_FOUND;
  const StoredVariable &v = *found.variable;
  // The attributes come back with EFI_BUFFER_TOO_SMALL too, so a caller can size and check in one.
  if (*dataSize < v.data.size()) {
    *dataSize = v.data.size();
    if (attributes != nullptr) *attributes = v.attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked only after the size, so a caller may pass a null buffer with size 0 to learn how much
  // room is needed.
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(data, v.data.data(), v.data.size());
  *dataSize = v.data.size();
  if (attributes != nullptr) *attributes = v.attributes;
  return EFI_SUCCESS;
}

EFI_STATUS VariableService::GetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The name handed in must end inside the buffer the caller says it has.
  UINTN capacity = *nameSize / sizeof(CHAR16);
  // Reaching capacity means no terminator was found. With 8 bytes, "Lang" fills all 4 characters
  // and is refused; with 10 it passes. A size of 0 or 1 gives capacity 0 and is refused too.
  if (StrnLenS(name, capacity) >= capacity) return EFI_INVALID_PARAMETER;
  std::u16string key(name);
  std::vector<StoredVariable *> all = Walk();
  UINTN next = 0;
  // An empty name starts the walk and the GUID is then ignored. Otherwise the walk resumes behind
  // the named variable, which must still exist and be visible: deleting it between two calls ends
  // in EFI_INVALID_PARAMETER.
  if (!key.empty()) {
    auto it = std::find_if(all.begin(), all.end(), [&](const StoredVariable *v) { return v->guid == *guid && v->name == key && Visible(*v); });
    if (it == all.end()) return EFI_INVALID_PARAMETER;
    next = static_cast<UINTN>(it - all.begin()) + 1;
  }
  while (next < all.size() && !Visible(*all[next])) ++next;
  if (next == all.size()) return EFI_NOT_FOUND;
  const StoredVariable &v = *all[next];
  UINT64 needed = NameSize(v.name);
  // Name and GUID are left alone here, so the caller can repeat the call from the same position
  // with a larger buffer.
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, v.name.c_str(), needed);
  *guid = v.guid;
  *nameSize = needed;
  return EFI_SUCCESS;
}

// Takes the header off an authenticated write: a time stamp or a count, then a certificate, then
// the real data. On success payload is narrowed to that data, and timeStamp or count holds the
// value to store. The outputs may be changed on failure as well, so the caller must drop them
// then.
EFI_STATUS VariableService::Authenticate(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                                         const StoredVariable *existing, std::span<const UINT8> &payload, EFI_TIME &timeStamp,
                                         UINT64 &count) {
  ByteReader in(payload);
  WIN_CERTIFICATE_UEFI_GUID certificate{};
  std::span<const UINT8> certificateBytes;
  const bool timeBased = (attributes & kTimeAuth) != 0;
  const bool append = (attributes & kAppend) != 0;
  EFI_TIME stamp{};
  UINT64 monotonic = 0;
  if (timeBased ? !in.Read(stamp) : !in.Read(monotonic)) return EFI_SECURITY_VIOLATION;
  // Peek does not advance, so ReadSpan takes the whole certificate, header included. The minimum
  // length also keeps the subspan further down within range.
  if (!in.Peek(certificate) || certificate.Hdr.dwLength < sizeof certificate || !in.ReadSpan(certificate.Hdr.dwLength, certificateBytes))
    return EFI_SECURITY_VIOLATION;
  const EFI_GUID &expectedType = timeBased ? kEfiCertTypePkcs7Guid : kEfiCertTypeRsa2048Sha256Guid;
  if (certificate.Hdr.wRevision != WIN_CERT_REVISION || certificate.Hdr.wCertificateType != WIN_CERT_TYPE_EFI_GUID ||
      !(certificate.CertType == expectedType))
    return EFI_SECURITY_VIOLATION;
  if (timeBased) {
    // Only the date and time count; the other fields must be zero.
    if (stamp.Pad1 != 0 || stamp.Nanosecond != 0 || stamp.TimeZone != 0 || stamp.Daylight != 0 || stamp.Pad2 != 0)
      return EFI_SECURITY_VIOLATION;
    // A replacing write must be strictly newer than the stored stamp. An append may be older,
    // because it only adds data.
    if (existing != nullptr && !append && !Later(stamp, existing->timeStamp)) return EFI_SECURITY_VIOLATION;
    // Keeps the later of the two stamps, so an old append cannot turn the clock back and let an
    // earlier replacement through.
    timeStamp = existing != nullptr && !Later(stamp, existing->timeStamp) ? existing->timeStamp : stamp;
  } else {
    if (existing != nullptr && monotonic <= existing->monotonicCount) return EFI_SECURITY_VIOLATION;
    count = monotonic;
  }
  // Narrowed before the callback runs, so check_ sees the data without its header.
  payload = in.Rest();
  if (check_ && !check_(AuthenticatedWrite{name, guid, attributes, certificateBytes.subspan(sizeof certificate), payload}))
    return EFI_SECURITY_VIOLATION;
  return EFI_SUCCESS;
}

EFI_STATUS VariableService::SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data) {
  if (name == nullptr || guid == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if ((attributes & ~kKnown) != 0) return EFI_INVALID_PARAMETER;
  if ((attributes & kEnhancedAuth) != 0) return EFI_UNSUPPORTED;
  // Tested before the both-kinds case below, so with authenticated writes switched off either bit
  // gives EFI_UNSUPPORTED.
  if ((attributes & kAuth) != 0 && !options_.authenticatedWrites) return EFI_UNSUPPORTED;
  if ((attributes & kAuth) == kAuth) return EFI_INVALID_PARAMETER;
  // Run-time access requires boot access as well.
  if ((attributes & (kRt | kBs)) == kRt) return EFI_INVALID_PARAMETER;
  std::u16string key;
  if (!NameOf(name, key)) return EFI_INVALID_PARAMETER;
  const bool hardwareError = (attributes & kHr) != 0;
  if (hardwareError &&
      ((attributes & (kNv | kBs | kRt)) != (kNv | kBs | kRt) || !(*guid == kEfiHardwareErrorVariableGuid) || !IsHardwareErrorName(key)))
    return EFI_INVALID_PARAMETER;
  // Attributes of 0 pass, since they ask for a deletion; the existing variable is checked further
  // down.
  if (atRuntime_ && attributes != 0 && (attributes & kRt) == 0) return EFI_INVALID_PARAMETER;

  Found found = Find(key, *guid);
  StoredVariable *existing = found.variable;
  // Append describes this one write, not the variable. It must be left out of the comparison with
  // the existing attributes and of what is stored.
  const UINT32 stored = attributes & ~kAppend;
  const bool append = (attributes & kAppend) != 0;
  if (existing != nullptr) {
    if (atRuntime_) {
      // Volatile run-time variables are read-only data once the operating system owns the machine.
      if (!found.nonVolatile) return EFI_WRITE_PROTECTED;
      if ((existing->attributes & kRt) == 0) return EFI_INVALID_PARAMETER;
    }
    // An authenticated variable changes only through an authenticated write.
    if ((existing->attributes & kAuth) != 0 && (attributes & kAuth) == 0) return EFI_WRITE_PROTECTED;
    // An existing variable keeps its attributes for life: changing them takes a delete and a new
    // write. Attributes of 0 skip the test because they delete.
    if (attributes != 0 && stored != existing->attributes) return EFI_INVALID_PARAMETER;
  }

  // Begins as everything the caller passed; for authenticated writes Authenticate cuts it down to
  // the data behind the header.
  std::span<const UINT8> payload(static_cast<const UINT8 *>(data), dataSize);
  EFI_TIME timeStamp{};
  UINT64 count = 0;
  if ((attributes & kAuth) != 0) {
    EFI_STATUS status = Authenticate(key, *guid, attributes, existing, payload, timeStamp, count);
    if (EFI_ERROR(status)) return status;
  }

  // Tests payload rather than dataSize, so an authenticated write made of nothing but its header
  // deletes. With no access bits the variable goes even if data was passed.
  if ((!append && payload.empty()) || (attributes & (kBs | kRt)) == 0) {
    if (existing == nullptr) return EFI_NOT_FOUND;
    Remove(found);
    return EFI_SUCCESS;
  }
  // At run time a new variable must be non-volatile.
  if (existing == nullptr && atRuntime_ && (attributes & kNv) == 0) return EFI_INVALID_PARAMETER;

  std::vector<UINT8> newData;
  // Works on a copy, so an append that then fails the size or space test leaves the old data
  // whole. Without an existing variable, an append simply creates one.
  if (append && existing != nullptr) newData = existing->data;
  newData.insert(newData.end(), payload.begin(), payload.end());
  if (append && payload.empty()) {
    // Nothing to add: the write succeeds and changes at most the time stamp.
    if (existing != nullptr && (attributes & kTimeAuth) != 0) {
      existing->timeStamp = timeStamp;
      if (found.nonVolatile) store_.Save();
    }
    return EFI_SUCCESS;
  }

  const UINT64 limit = hardwareError ? options_.maxHardwareErrorSize : options_.maxVariableSize;
  // The limit covers name and data together but not the record overhead: with a limit of 100,
  // "Lang" can hold 90 bytes.
  const UINT64 size = NameSize(key) + newData.size();
  if (size > limit) return EFI_INVALID_PARAMETER;
  const bool nonVolatile = (attributes & kNv) != 0;
  const UINT64 capacity = !nonVolatile ? options_.volatileCapacity
                          : hardwareError ? options_.hardwareErrorCapacity
                                          : options_.nonVolatileCapacity;
  UINT64 used = Used(nonVolatile, hardwareError);
  // The old record makes room for its replacement. With a capacity of 1000, 900 used and an old
  // record of 100, the new one may take up to 200 with its overhead. The attributes match by now,
  // so both belong to the same pool.
  if (existing != nullptr) used -= NameSize(existing->name) + existing->data.size() + options_.recordOverhead;
  if (used + size + options_.recordOverhead > capacity) return EFI_OUT_OF_RESOURCES;

  if (existing != nullptr) {
    existing->data = std::move(newData);
    if ((attributes & kTimeAuth) != 0) existing->timeStamp = timeStamp;
    if ((attributes & kCountAuth) != 0) existing->monotonicCount = count;
  } else {
    // Needed only for a new variable; timeStamp and count are still zero here if the write was not
    // authenticated by that kind.
    StoredVariable v{key, *guid, stored, std::move(newData), timeStamp, count};
    (nonVolatile ? store_.Variables() : volatile_).push_back(std::move(v));
  }
  // Runs after the list is updated so that the file gets the new state; volatile writes never
  // touch it.
  if (nonVolatile) store_.Save();
  return EFI_SUCCESS;
}

EFI_STATUS VariableService::QueryVariableInfo(UINT32 attributes, UINT64 *maximumStorage, UINT64 *remainingStorage,
                                              UINT64 *maximumVariableSize) {
  if (maximumStorage == nullptr || remainingStorage == nullptr || maximumVariableSize == nullptr) return EFI_INVALID_PARAMETER;
  // At least one bit other than append must be set, as append alone does not select a pool.
  if ((attributes & (kNv | kBs | kRt | kHr | kAuth)) == 0 || (attributes & ~kKnown) != 0) return EFI_UNSUPPORTED;
  if ((attributes & kEnhancedAuth) != 0) return EFI_UNSUPPORTED;
  if ((attributes & kAuth) != 0 && !options_.authenticatedWrites) return EFI_UNSUPPORTED;
  if ((attributes & (kRt | kBs)) == kRt) return EFI_INVALID_PARAMETER;
  if (atRuntime_ && (attributes & kRt) == 0) return EFI_INVALID_PARAMETER;
  const bool hardwareError = (attributes & kHr) != 0;
  const bool nonVolatile = (attributes & kNv) != 0;
  // Hardware error records exist only as non-volatile variables, so there is no volatile pool to
  // report.
  if (hardwareError && !nonVolatile) return EFI_INVALID_PARAMETER;
  const UINT64 capacity = !nonVolatile ? options_.volatileCapacity
                          : hardwareError ? options_.hardwareErrorCapacity
                                          : options_.nonVolatileCapacity;
  const UINT64 used = Used(nonVolatile, hardwareError);
  // The store may arrive holding more than these options allow; the plain subtraction would then
  // wrap round to a huge number.
  const UINT64 remaining = used < capacity ? capacity - used : 0;
  const UINT64 limit = hardwareError ? options_.maxHardwareErrorSize : options_.maxVariableSize;
  // Sets aside the overhead of one more record, matching the test in SetVariable. With 100
  // remaining and an overhead of 32, 68 bytes fit, name included, unless the per-variable limit is
  // lower.
  const UINT64 fits = remaining > options_.recordOverhead ? remaining - options_.recordOverhead : 0;
  *maximumStorage = capacity;
  *remainingStorage = remaining;
  *maximumVariableSize = std::min(limit, fits);
  return EFI_SUCCESS;
}

// The context is the service pointer given to CreateEvent in Install, so the service must still be
// alive when the event fires.
void EFIAPI VariableService::OnExitBootServices(EFI_EVENT, void *context) { static_cast<VariableService *>(context)->ExitBootServices(); }

EFI_STATUS VariableService::Install(EFI_SYSTEM_TABLE *systemTable) {
  if (systemTable == nullptr || systemTable->RuntimeServices == nullptr || systemTable->BootServices == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = systemTable->BootServices;
  EFI_RUNTIME_SERVICES *rt = systemTable->RuntimeServices;
  EFI_EVENT event = nullptr;
  // Comes first because it can fail: the table and the binding are then still untouched.
  EFI_STATUS status = bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnExitBootServices, this, &event);
  if (EFI_ERROR(status)) return status;

  // Installing the same service twice must not make previous_ point to itself.
  if (Bound().active != this) {
    previous_ = Bound().active;
    Bound().active = this;
  }
  rt->GetVariable = BoundGetVariable;
  rt->GetNextVariableName = BoundGetNextVariableName;
  rt->SetVariable = BoundSetVariable;
  rt->QueryVariableInfo = BoundQueryVariableInfo;
  // The header checksum covers the function pointers just replaced, so it has to be computed again
  // after the last of them.
  UpdateTableCrc(&rt->Hdr);

  // Drivers that wait for variables dispatch once these are there.
  EFI_HANDLE handle = nullptr;
  // The interfaces are null because the presence of the GUID is the whole message. The table must
  // be complete by now, as waiting drivers may call it at once. The null handle makes this call
  // create one, and the second protocol joins it there.
  status = bs->InstallProtocolInterface(&handle, &kEfiVariableArchProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  if (EFI_ERROR(status)) return status;
  return bs->InstallProtocolInterface(&handle, &kEfiVariableWriteArchProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
}

}  // namespace host
