/*
 * Keeps a UEFI handle database: which handles carry which protocol interfaces, who has them open,
 * who waits to hear of new ones and which drivers manage which controllers. Handles and
 * registrations are tagged numbers looked up in maps, and instances are filed a second time per
 * protocol in install order and, for device paths, by their bytes. Modifying calls open a Change,
 * which holds the host's lock and sends queued notifications when it ends. Driver code can alter
 * the database from Supported, Start and Stop, so methods end their own Change before calling it
 * and look instances up again afterwards.
 */
#include "host/core/protocol_db.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <exception>

#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/loaded_image.h"

namespace host {

namespace {

// The top 16 bits of a handle or registration value hold the database's tag and the lower 48 the
// id. With tag 0x1234, id 5 becomes 0x1234000000000005.
constexpr UINT64 kTagMask = 0xFFFF000000000000ull;
// Bit 47 of the id tells registrations from handles. Both draw from the same counter, and this bit
// makes each lookup refuse the other kind of value.
constexpr UINT64 kRegistrationBit = 0x0000800000000000ull;
// A caller's NULL-terminated list of driver handles is trusted no further than this.
constexpr UINTN kMaxDriverList = 1024;

// Opens that only record who looked at an interface. ReleaseDrivers drops them without asking
// anybody, while a driver, child-controller or exclusive open left on an instance keeps it from
// being removed.
constexpr UINT32 kAttributesAgentOnly = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL;

// Steps from node to node until the wanted end node and writes *size only on success. For a
// 12-byte node, an instance end of 4, an 8-byte node and the entire end of 4, the instance size is
// 12, without its end node, and the total size is 28, with all end nodes.
bool WalkDevicePath(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN limit, bool toEntireEnd, UINTN *size) {
  if (path == nullptr) return false;
  const auto *bytes = reinterpret_cast<const UINT8 *>(path);
  UINTN offset = 0;
  for (;;) {
    // offset never exceeds limit, because each length is checked against what is left, so this
    // subtraction cannot wrap. A path with no end node inside the limit fails here.
    if (limit - offset < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + offset);
    const UINTN length = DevicePathNodeLength(node);
    // A node shorter than its own header is refused. A length of 0 would otherwise leave offset
    // where it is and loop forever.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > limit - offset) return false;
    if (node->Type == END_DEVICE_PATH_TYPE) {
      if (!toEntireEnd) {
        *size = offset;
        return true;
      }
      // An instance end seen while measuring the whole path is stepped over like any other node,
      // so multi-instance paths are counted to their last byte.
      if (node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        *size = offset + length;
        return true;
      }
    }
    offset += length;
  }
}

}  // namespace

// Measures the first instance only and leaves out its end node, which gives exactly the bytes that
// Link files a path under and MatchDevicePath compares.
bool DevicePathInstanceSize(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN *size, UINTN limit) {
  return WalkDevicePath(path, limit, false, size);
}

// Measures all instances including the final end node. ConnectController uses it to check a
// remaining path to its end before a driver sees it.
bool DevicePathTotalSize(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN *size, UINTN limit) {
  return WalkDevicePath(path, limit, true, size);
}

// One change of the database: holds the host's lock and delivers the notifications the change
// queued once it is complete. Nested changes (a driver installing from a notification or from
// Start) deliver their own.
class ProtocolDb::Change {
 public:
  // The members are initialised in declaration order, so the lock is taken before the queue length
  // is read. Whatever lies beyond mark_ when the change ends was queued by this change.
  explicit Change(ProtocolDb &db) : db_(db), tpl_(db.host_.Lock()), mark_(db.pending_.size()), unwinding_(std::uncaught_exceptions()) {}
  Change(const Change &) = delete;
  Change &operator=(const Change &) = delete;
  // Declared noexcept(false) because Notify may throw; a destructor is noexcept by default, and
  // the exception would end the program instead of reaching the caller.
  ~Change() noexcept(false) {
    std::vector<PendingNotify> mine(db_.pending_.begin() + static_cast<std::ptrdiff_t>(mark_), db_.pending_.end());
    // The queue is cut back before anything is delivered. A listener that installs a protocol
    // opens a nested Change, which must not find these entries and deliver them a second time.
    db_.pending_.resize(mark_);
    // More exceptions in flight than at construction means the change is being left by a throw.
    // Its notifications are dropped, since a second exception out of this destructor would
    // terminate the program, but the lock is still given back.
    if (std::uncaught_exceptions() != unwinding_) {
      db_.host_.Unlock(tpl_);
      return;
    }
    try {
      for (const auto &n : mine) {
        // A notification delivered earlier in this batch may have dropped a later registration.
        if (db_.registrations_.count(db_.IdOf(n.registration)) == 0) continue;
        db_.host_.Notify(n.token, *n.protocol, n.interface, n.handle);
      }
    } catch (...) {
      // The lock level is restored on this way out too; the remaining notifications of the batch
      // are lost.
      db_.host_.Unlock(tpl_);
      throw;
    }
    db_.host_.Unlock(tpl_);
  }
  // The change was undone: nobody hears of it.
  void Discard() { db_.pending_.resize(mark_); }

 private:
  ProtocolDb &db_;
  EFI_TPL tpl_;
  // Length of the pending queue when the change began.
  size_t mark_;
  // Exceptions already in flight at construction. Comparing with this count, not with zero, lets a
  // Change that is opened while another exception unwinds still deliver its notifications.
  int unwinding_;
};

// Tag 0 would make ordinary low addresses look like handles of this database, and 0xFFFF would do
// the same for sign-extended high ones.
ProtocolDb::ProtocolDb(ProtocolDbHost &host, UINT16 tag) : host_(host), tag_(UINT64(tag) << 48) {
  assert(tag != 0 && tag != 0xFFFF);
}

ProtocolDb::~ProtocolDb() = default;

EFI_HANDLE ProtocolDb::HandleValue(UINT64 id) const { return reinterpret_cast<EFI_HANDLE>(tag_ | id); }

// Gives 0 for a value that bears another tag, so 0 doubles as the answer "not ours" and the
// lookups refuse it. The value is only compared, never dereferenced, so a stray pointer can be
// passed in.
UINT64 ProtocolDb::IdOf(const void *value) const {
  const auto v = reinterpret_cast<UINT64>(value);
  return (v & kTagMask) == tag_ ? (v & ~kTagMask) : 0;
}

// Returns null for a null handle, a foreign value, a registration or a handle that has since gone.
// The pointer must not be kept across a driver call, which may remove the handle's last protocol
// and the entry with it.
ProtocolDb::HandleEntry *ProtocolDb::Find(EFI_HANDLE handle) {
  const UINT64 id = IdOf(handle);
  if (id == 0 || (id & kRegistrationBit) != 0) return nullptr;
  auto it = handles_.find(id);
  return it == handles_.end() ? nullptr : &it->second;
}

const ProtocolDb::HandleEntry *ProtocolDb::Find(EFI_HANDLE handle) const { return const_cast<ProtocolDb *>(this)->Find(handle); }

// GUIDs are compared by value, as the caller's copy lies at another address than the interned one.
// The first match is the only one, because InstallOne refuses a second instance of a protocol on a
// handle. The result points into the entry's vector, so an install or removal on the same handle
// can invalidate it.
ProtocolDb::Instance *ProtocolDb::FindInstance(EFI_HANDLE handle, const EFI_GUID &protocol) {
  HandleEntry *entry = Find(handle);
  if (entry == nullptr) return nullptr;
  for (auto &instance : entry->protocols)
    if (*instance.protocol == protocol) return &instance;
  return nullptr;
}

ProtocolDb::Registration *ProtocolDb::FindRegistration(void *registration) {
  const UINT64 id = IdOf(registration);
  if (id == 0 || (id & kRegistrationBit) == 0) return nullptr;
  auto it = registrations_.find(id);
  return it == registrations_.end() ? nullptr : &it->second;
}

// Copies the 16 bytes into two 64-bit halves, which avoids alignment and aliasing trouble. The low
// bits of a product depend only on the low bits of its factors, so the shift folds higher bits of
// the first half back in.
size_t ProtocolDb::GuidHash::operator()(const EFI_GUID &guid) const {
  UINT64 halves[2];
  static_assert(sizeof(halves) == sizeof(EFI_GUID));
  std::memcpy(halves, &guid, sizeof(halves));
  return static_cast<size_t>((halves[0] * 0x9E3779B97F4A7C15ull) ^ (halves[1] + (halves[0] >> 29)));
}

// Gives the database's own copy of a GUID, adding an entry if there is none. Instances and
// registrations keep this pointer instead of the caller's, whose memory may go away. No method
// here erases from protocols_, so an entry outlives the last instance that used it.
const EFI_GUID *ProtocolDb::Intern(const EFI_GUID &guid) { return &protocols_.try_emplace(guid).first->first; }

const ProtocolDb::ProtocolEntry *ProtocolDb::FindProtocol(const EFI_GUID &guid) const {
  auto it = protocols_.find(guid);
  return it == protocols_.end() ? nullptr : &it->second;
}

// Files an instance in the per-protocol index under its sequence number, and a device path also
// under its bytes. Each entry added to a handle's protocol list has to pass through here, and
// through Unlink before it goes, or the indexes and the handle disagree.
void ProtocolDb::Link(UINT64 id, HandleEntry &entry, const Instance &instance) {
  ++generation_;
  protocols_[*instance.protocol].instances.emplace(instance.sequence, id);
  if (!(*instance.protocol == kEfiDevicePathProtocolGuid)) return;
  UINTN size = 0;
  // A path that is malformed is never matched, as if the handle had none.
  if (!DevicePathInstanceSize(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(instance.interface), &size)) return;
  // The bytes are copied, so the key stays the same whatever the driver later does to its path. A
  // path of nothing but an end node is filed under the empty key, which MatchDevicePath finds at
  // offset 0 of a search.
  entry.path.assign(static_cast<const char *>(instance.interface), size);
  entry.pathIndexed = true;
  paths_[entry.path].insert(id);
}

// Must run while the instance still has the sequence it was linked with, since that number is the
// key being erased.
void ProtocolDb::Unlink(UINT64 id, HandleEntry &entry, const Instance &instance) {
  ++generation_;
  protocols_[*instance.protocol].instances.erase(instance.sequence);
  if (!(*instance.protocol == kEfiDevicePathProtocolGuid) || !entry.pathIndexed) return;
  // Found by the bytes it was filed under: the driver may have changed or freed its copy since.
  if (auto it = paths_.find(entry.path); it != paths_.end()) {
    it->second.erase(id);
    if (it->second.empty()) paths_.erase(it);
  }
  entry.path.clear();
  entry.pathIndexed = false;
}

bool ProtocolDb::IsHandle(EFI_HANDLE handle) const { return Find(handle) != nullptr; }

// An entry alone proves nothing: registering a notification creates one too, and one stays after
// its last instance is removed. Only a non-empty instance list counts.
bool ProtocolDb::HasProtocol(const EFI_GUID &protocol) const {
  const ProtocolEntry *p = FindProtocol(protocol);
  return p != nullptr && !p->instances.empty();
}

std::vector<EFI_HANDLE> ProtocolDb::Handles() const {
  std::vector<UINT64> ids;
  ids.reserve(handles_.size());
  for (const auto &[id, entry] : handles_) ids.push_back(id);
  // Ids are handed out in rising order, so sorting them lists the handles in the order they were
  // created.
  std::sort(ids.begin(), ids.end());
  std::vector<EFI_HANDLE> out;
  out.reserve(ids.size());
  for (UINT64 id : ids) out.push_back(HandleValue(id));
  return out;
}

// Returns the handles in install order, as the index is sorted by sequence number. A reinstalled
// instance gets a new number and so moves to the end.
std::vector<EFI_HANDLE> ProtocolDb::HandlesWith(const EFI_GUID &protocol) const {
  std::vector<EFI_HANDLE> out;
  const ProtocolEntry *p = FindProtocol(protocol);
  if (p == nullptr) return out;
  out.reserve(p->instances.size());
  for (const auto &[sequence, id] : p->instances) out.push_back(HandleValue(id));
  return out;
}

// Null can mean that the handle lacks the protocol or that it was installed with a null interface;
// the caller cannot tell the two apart from the result.
void *ProtocolDb::Interface(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  auto *instance = const_cast<ProtocolDb *>(this)->FindInstance(handle, protocol);
  return instance == nullptr ? nullptr : instance->interface;
}

// Only queues one entry per registration for the protocol; the enclosing Change delivers them when
// it ends. The caller must therefore hold a Change, and the interface passed on is the one
// installed at this moment.
void ProtocolDb::QueueNotifications(const Instance &instance, EFI_HANDLE handle) {
  const ProtocolEntry *p = FindProtocol(*instance.protocol);
  if (p == nullptr) return;
  for (UINT64 id : p->registrations) {
    auto it = registrations_.find(id);
    if (it != registrations_.end())
      pending_.push_back({reinterpret_cast<void *>(tag_ | id), it->second.token, instance.protocol, instance.interface, handle});
  }
}

// ---- Install and uninstall ------------------------------------------------------------------

EFI_STATUS ProtocolDb::InstallOne(EFI_HANDLE *handle, const EFI_GUID *protocol, void *interface, bool notify) {
  if (handle == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE target = *handle;
  HandleEntry *entry = nullptr;
  if (target != nullptr) {
    entry = Find(target);
    if (entry == nullptr) return EFI_INVALID_PARAMETER;
    for (const auto &instance : entry->protocols)
      if (*instance.protocol == *protocol) return EFI_INVALID_PARAMETER;
  } else {
    const UINT64 id = nextId_++;
    entry = &handles_[id];
    target = HandleValue(id);
  }
  // The sequence number gives the instance its place in install order across all handles, which
  // lookups and registrations rely on.
  entry->protocols.push_back({Intern(*protocol), interface, nextSequence_++, {}});
  Link(IdOf(target), *entry, entry->protocols.back());
  if (notify) QueueNotifications(entry->protocols.back(), target);
  *handle = target;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE interfaceType, void *interface) {
  if (interfaceType != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  Change change(*this);
  // The result is computed, and *handle written, before the Change is destroyed. Listeners
  // therefore run when the installing driver's handle variable is already filled in.
  return InstallOne(handle, protocol, interface, true);
}

// Takes an instance out only if both GUID and interface match, and copies it to *saved first when
// asked, so that it can be put back. It asks no driver: callers that need the instance released
// run ReleaseDrivers before this. After success the handle itself may be gone.
EFI_STATUS ProtocolDb::RemoveInstance(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface, Instance *saved) {
  HandleEntry *entry = Find(handle);
  if (entry == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = entry->protocols.begin(); it != entry->protocols.end(); ++it) {
    if (!(*it->protocol == protocol) || it->interface != interface) continue;
    if (saved != nullptr) *saved = *it;
    Unlink(IdOf(handle), *entry, *it);
    entry->protocols.erase(it);
    // A handle lives only as long as it carries a protocol.
    if (entry->protocols.empty()) handles_.erase(IdOf(handle));
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Asks every driver that manages the instance to let go of it, and drops the plain opens
// (GET, BY_HANDLE, TEST) once they did. When a driver refuses, or something still holds the
// instance, the drivers are connected again and the instance stays.
EFI_STATUS ProtocolDb::ReleaseDrivers(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface) {
  // Remembers the drivers already asked. One that reports success but keeps its open is not asked
  // again, which ends the loop; its open then counts as still holding the instance.
  std::set<EFI_HANDLE> asked;
  bool refused = false;
  for (;;) {
    // Looked up afresh in each round, because the driver just stopped may have changed the list of
    // opens or removed the instance.
    Instance *instance = FindInstance(handle, protocol);
    if (instance == nullptr || instance->interface != interface) return EFI_SUCCESS;  // a driver took it away itself
    EFI_HANDLE agent = nullptr;
    for (const auto &open : instance->opens)
      if ((open.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && asked.count(open.agent) == 0) {
        agent = open.agent;
        break;
      }
    if (agent == nullptr) break;
    asked.insert(agent);
    if (EFI_ERROR(DisconnectController(handle, agent, nullptr))) {
      refused = true;
      break;
    }
  }
  bool stillOpen = false;
  {
    // This block ends the Change before ConnectController below runs driver code.
    Change change(*this);
    Instance *instance = FindInstance(handle, protocol);
    if (instance == nullptr || instance->interface != interface) return EFI_SUCCESS;
    if (!refused)
      std::erase_if(instance->opens, [](const OpenEntry &open) { return (open.attributes & kAttributesAgentOnly) != 0; });
    stillOpen = refused || !instance->opens.empty();
  }
  if (!stillOpen) return EFI_SUCCESS;
  // Drivers stopped before the refusal get their controller back. The result is ignored, since the
  // caller is told of the refusal either way.
  ConnectController(handle, nullptr, nullptr, TRUE);
  return EFI_ACCESS_DENIED;
}

EFI_STATUS ProtocolDb::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface) {
  if (protocol == nullptr || !IsHandle(handle)) return EFI_INVALID_PARAMETER;
  Instance *instance = FindInstance(handle, *protocol);
  if (instance == nullptr || instance->interface != interface) return EFI_NOT_FOUND;
  const EFI_GUID guid = *protocol;  // the caller's GUID may sit in memory a driver frees in Stop
  // Runs outside a Change, as it calls into drivers. Success also covers the case where a driver
  // removed the instance itself; the removal below then finds nothing.
  EFI_STATUS status = ReleaseDrivers(handle, guid, interface);
  if (EFI_ERROR(status)) return status;
  Change change(*this);
  // If the handle vanished during the release, RemoveInstance reports an invalid parameter. The
  // arguments were valid when the call began, so this is turned into EFI_NOT_FOUND.
  return RemoveInstance(handle, guid, interface, nullptr) == EFI_SUCCESS ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDb::ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *oldInterface, void *newInterface) {
  if (protocol == nullptr || !IsHandle(handle)) return EFI_INVALID_PARAMETER;
  Instance *instance = FindInstance(handle, *protocol);
  if (instance == nullptr || instance->interface != oldInterface) return EFI_NOT_FOUND;
  // Copied before drivers run, for the same reason as in UninstallProtocolInterface.
  const EFI_GUID guid = *protocol;
  EFI_STATUS status = ReleaseDrivers(handle, guid, oldInterface);
  if (EFI_ERROR(status)) return status;
  {
    Change change(*this);
    instance = FindInstance(handle, guid);
    if (instance == nullptr || instance->interface != oldInterface) return EFI_NOT_FOUND;
    HandleEntry &entry = *Find(handle);
    // The order matters: unlink under the old sequence and path, change the instance, then link it
    // again. Changing the sequence first would leave the old index entry behind.
    Unlink(IdOf(handle), entry, *instance);
    instance->interface = newInterface;
    // A fresh number makes the instance new to existing registrations, whose positions lie before
    // it, so ByRegisterNotify returns this handle again.
    instance->sequence = nextSequence_++;
    Link(IdOf(handle), entry, *instance);
    QueueNotifications(*instance, handle);
  }
  // The drivers that were managing the old instance get the new one.
  ConnectController(handle, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

// Installs the whole list or nothing. A single Change spans all items, so listeners are called
// only once every interface of the list is in place.
EFI_STATUS ProtocolDb::InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, std::span<const ProtocolInterface> list) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  if (*handle != nullptr && !IsHandle(*handle)) return EFI_INVALID_PARAMETER;
  Change change(*this);
  for (const auto &item : list) {
    if (item.protocol == nullptr || !(*item.protocol == kEfiDevicePathProtocolGuid) || item.interface == nullptr) continue;
    auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(item.interface);
    EFI_HANDLE existing = nullptr;
    // A match that leaves only an end node means some handle already has this very path. With a
    // 12-byte path A installed, installing A again leaves the end node and is refused, while A
    // followed by another node leaves that node and is allowed. LocateDevicePath moves only the
    // local pointer, and a malformed path matches nothing.
    if (LocateDevicePath(&kEfiDevicePathProtocolGuid, &path, &existing) == EFI_SUCCESS && path->Type == END_DEVICE_PATH_TYPE)
      return EFI_ALREADY_STARTED;
  }
  // Works on a copy, so the caller's handle stays as it was if an item fails.
  EFI_HANDLE target = *handle;
  size_t installed = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (const auto &item : list) {
    status = InstallOne(&target, item.protocol, item.interface, true);
    if (EFI_ERROR(status)) break;
    ++installed;
  }
  if (EFI_ERROR(status)) {
    // Undone in reverse order. If the handle was created by this call, it disappears along with
    // its last protocol.
    for (size_t i = installed; i-- > 0;) RemoveInstance(target, *list[i].protocol, list[i].interface, nullptr);
    change.Discard();
    return status;
  }
  *handle = target;
  return EFI_SUCCESS;
}

// Removes the items one by one, each released by its drivers first, and keeps a copy of what was
// taken. At the first failure the copies are put back and the drivers connected again, so the
// protocols end up as they were although drivers were stopped and started in between.
EFI_STATUS ProtocolDb::UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, std::span<const ProtocolInterface> list) {
  if (!IsHandle(handle)) return EFI_INVALID_PARAMETER;
  struct Removed {
    Instance instance;
  };
  std::vector<Removed> removed;
  bool failed = false;
  for (const auto &item : list) {
    if (item.protocol == nullptr) {
      failed = true;
      break;
    }
    Instance *instance = FindInstance(handle, *item.protocol);
    if (instance == nullptr || instance->interface != item.interface) {
      failed = true;
      break;
    }
    const EFI_GUID guid = *item.protocol;
    if (EFI_ERROR(ReleaseDrivers(handle, guid, item.interface))) {
      failed = true;
      break;
    }
    Change change(*this);
    Removed r{};
    if (RemoveInstance(handle, guid, item.interface, &r.instance) != EFI_SUCCESS) {
      failed = true;
      break;
    }
    // Opens are not brought back with the instance; drivers that are connected again after a
    // rollback make their own.
    r.instance.opens.clear();
    removed.push_back(std::move(r));
  }
  if (!failed) return EFI_SUCCESS;
  // Put back what was taken, as it was: same handle, same install order, and no listener hears
  // of instances that never really went away.
  {
    Change change(*this);
    // Creates the entry again under the same id if removing the last protocol had erased it, so
    // handle values held elsewhere work again.
    HandleEntry &entry = handles_[IdOf(handle)];
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
      entry.protocols.push_back(it->instance);
      Link(IdOf(handle), entry, entry.protocols.back());
    }
    // The copies were appended behind the protocols that had stayed; sorting by sequence restores
    // the handle's own order.
    std::sort(entry.protocols.begin(), entry.protocols.end(), [](const Instance &a, const Instance &b) { return a.sequence < b.sequence; });
    // The lookup above may have created an entry for a handle that vanished during a release with
    // nothing to put back, and a handle must not exist without a protocol.
    if (entry.protocols.empty()) handles_.erase(IdOf(handle));
  }
  if (!removed.empty() && IsHandle(handle)) ConnectController(handle, nullptr, nullptr, TRUE);
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS ProtocolDb::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
  // With no live agent set, the open is made for a null agent, which OpenProtocol allows for this
  // attribute but does not record.
  EFI_HANDLE agent = IsHandle(handleProtocolAgent_) ? handleProtocolAgent_ : nullptr;
  return OpenProtocol(handle, protocol, interface, agent, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

// ---- Notification -----------------------------------------------------------------------------

EFI_STATUS ProtocolDb::RegisterProtocolNotify(const EFI_GUID *protocol, void *token, void **registration) {
  if (protocol == nullptr || token == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  Change change(*this);
  const UINT64 id = kRegistrationBit | nextId_++;
  // Only instances installed from now on are new to this registration.
  const EFI_GUID *interned = Intern(*protocol);
  // The position is the last sequence number already given out. If the next one is 8, the position
  // is 7, and the first instance installed afterwards gets 8 and is found as the first above 7.
  registrations_[id] = Registration{interned, token, nextSequence_ - 1};
  protocols_[*interned].registrations.insert(id);
  *registration = reinterpret_cast<void *>(tag_ | id);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::UnregisterProtocolNotify(void *registration) {
  Registration *r = FindRegistration(registration);
  if (r == nullptr) return EFI_INVALID_PARAMETER;
  // The index entry has to go first, because r points into registrations_ and dangles after the
  // erase below.
  protocols_[*r->protocol].registrations.erase(IdOf(registration));
  registrations_.erase(IdOf(registration));
  return EFI_SUCCESS;
}

// Drops all registrations that carry the token. Notifications already taken out for delivery are
// held back as well, because Change checks that the registration still exists before each one.
void ProtocolDb::UnregisterNotifyToken(void *token) {
  std::erase_if(registrations_, [this, token](const auto &item) {
    if (item.second.token != token) return false;
    protocols_[*item.second.protocol].registrations.erase(item.first);
    return true;
  });
}

// Finds the oldest instance that the registration has not yet been given. It does not move the
// position: the callers do that once they hand the instance over.
const ProtocolDb::Instance *ProtocolDb::NextForRegistration(const Registration &registration, EFI_HANDLE *handle) const {
  const ProtocolEntry *p = FindProtocol(*registration.protocol);
  if (p == nullptr) return nullptr;
  auto it = p->instances.upper_bound(registration.position);
  if (it == p->instances.end()) return nullptr;
  *handle = HandleValue(it->second);
  return const_cast<ProtocolDb *>(this)->FindInstance(*handle, *registration.protocol);
}

// ---- Lookup -----------------------------------------------------------------------------------

EFI_STATUS ProtocolDb::LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol, void *searchKey, UINTN *bufferSize, EFI_HANDLE *buffer) {
  if (bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // A null buffer is accepted with size 0, which is how a caller asks for the size needed.
  if (*bufferSize > 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  Registration *registration = nullptr;
  const Instance *next = nullptr;
  switch (searchType) {
    case AllHandles:
      found = Handles();
      break;
    case ByProtocol:
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      found = HandlesWith(*protocol);
      break;
    case ByRegisterNotify: {
      registration = FindRegistration(searchKey);
      if (registration == nullptr) return EFI_INVALID_PARAMETER;
      EFI_HANDLE handle = nullptr;
      next = NextForRegistration(*registration, &handle);
      // A registration yields at most one handle per call; the caller repeats the call until
      // EFI_NOT_FOUND to collect them all.
      if (next != nullptr) found.push_back(handle);
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (found.empty()) {
    *bufferSize = 0;
    return EFI_NOT_FOUND;
  }
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, found.data(), needed);
  *bufferSize = needed;
  // The registration moves on only when the caller actually received the handle.
  if (registration != nullptr) registration->position = next->sequence;
  return EFI_SUCCESS;
}

// Asks for the size, allocates from the host's pool and asks again. The size query does not move a
// registration's position, so the second call finds the same handle. On success the caller owns
// the buffer; on failure the count is 0 and the buffer null.
EFI_STATUS ProtocolDb::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol, void *searchKey, UINTN *noHandles, EFI_HANDLE **buffer) {
  if (noHandles == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *noHandles = 0;
  *buffer = nullptr;
  UINTN size = 0;
  EFI_STATUS status = LocateHandle(searchType, protocol, searchKey, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return status == EFI_SUCCESS ? EFI_NOT_FOUND : status;
  void *pool = nullptr;
  if (EFI_ERROR(host_.AllocatePool(size, &pool))) return EFI_OUT_OF_RESOURCES;
  status = LocateHandle(searchType, protocol, searchKey, &size, static_cast<EFI_HANDLE *>(pool));
  if (EFI_ERROR(status)) {
    // The set of handles can differ from the one measured, so a failed second call gives the pool
    // back before returning.
    host_.FreePool(pool);
    return status;
  }
  *buffer = static_cast<EFI_HANDLE *>(pool);
  *noHandles = size / sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface) {
  if (interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  // With a registration the protocol argument is not looked at, and each call moves on to the next
  // new instance.
  if (registration != nullptr) {
    Registration *r = FindRegistration(registration);
    if (r == nullptr) return EFI_INVALID_PARAMETER;
    EFI_HANDLE handle = nullptr;
    const Instance *next = NextForRegistration(*r, &handle);
    if (next == nullptr) return EFI_NOT_FOUND;
    r->position = next->sequence;
    *interface = next->interface;
    return EFI_SUCCESS;
  }
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  const ProtocolEntry *p = FindProtocol(*protocol);
  if (p == nullptr || p->instances.empty()) return EFI_NOT_FOUND;
  // The index starts with the lowest sequence number, so the interface returned is the one
  // installed longest ago.
  const Instance *first = FindInstance(HandleValue(p->instances.begin()->second), *protocol);
  if (first == nullptr) return EFI_NOT_FOUND;
  *interface = first->interface;
  return EFI_SUCCESS;
}

// Finds the handle with the longest path that begins the given one and that also carries the
// protocol. Only the first instance of the search path counts. With nodes of 12 and 6 bytes, the
// prefixes of 0, 12 and 18 bytes are looked up, and a hit at 18 replaces one at 12.
EFI_STATUS ProtocolDb::MatchDevicePath(const EFI_GUID &protocol, const EFI_DEVICE_PATH_PROTOCOL *path, EFI_HANDLE *best, UINTN *bestSize) {
  UINTN sourceSize = 0;
  if (!DevicePathInstanceSize(path, &sourceSize)) return EFI_INVALID_PARAMETER;
  *best = nullptr;
  const ProtocolEntry *p = FindProtocol(protocol);
  if (p == nullptr || p->instances.empty()) return EFI_NOT_FOUND;
  // A handle's path starts the search only if it ends where one of the search's nodes ends (its
  // node headers are among the bytes compared), so only those prefixes are looked up; each
  // longer match replaces the one before.
  const auto *bytes = reinterpret_cast<const char *>(path);
  UINTN offset = 0;
  for (;;) {
    if (auto it = paths_.find(std::string_view(bytes, offset)); it != paths_.end()) {
      for (UINT64 id : it->second) {
        // The path index holds handles with any set of protocols, so each candidate is checked for
        // the one asked for. Without this a longer path on an unrelated handle would hide a
        // shorter one that fits.
        if (FindInstance(HandleValue(id), protocol) == nullptr) continue;
        *best = HandleValue(id);
        *bestSize = offset;
        break;
      }
    }
    if (offset == sourceSize) break;
    // The node lengths were checked when the instance was measured, so the steps add up to exactly
    // sourceSize and the loop ends there.
    offset += DevicePathNodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + offset));
  }
  return *best == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **devicePath, EFI_HANDLE *device) {
  if (protocol == nullptr || devicePath == nullptr || *devicePath == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE best = nullptr;
  UINTN bestSize = 0;
  EFI_STATUS status = MatchDevicePath(*protocol, *devicePath, &best, &bestSize);
  if (EFI_ERROR(status)) return status;
  // Checked only after the match, so a search that finds nothing reports EFI_NOT_FOUND even when
  // device is null. In both cases *devicePath is left alone.
  if (device == nullptr) return EFI_INVALID_PARAMETER;
  *device = best;
  *devicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(*devicePath) + bestSize);
  return EFI_SUCCESS;
}

// ---- Open and close -----------------------------------------------------------------------------

EFI_STATUS ProtocolDb::OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface, EFI_HANDLE agentHandle, EFI_HANDLE controllerHandle, UINT32 attributes) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  // A test open never touches interface, so null is allowed there. For the others the result is
  // cleared first, so most failures leave a null and not an old pointer.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
  }
  if (!IsHandle(handle)) return EFI_INVALID_PARAMETER;
  // The attributes are matched as whole values, so the only combination of flags accepted is
  // BY_DRIVER with EXCLUSIVE.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (!IsHandle(agentHandle) || !IsHandle(controllerHandle) || handle == controllerHandle) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(agentHandle) || !IsHandle(controllerHandle)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(agentHandle)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // Copied because stopping a driver below may free the memory that the caller's GUID lies in.
  const EFI_GUID guid = *protocol;
  Instance *instance = FindInstance(handle, guid);
  if (instance == nullptr) return EFI_UNSUPPORTED;

  bool byDriver = false, exclusive = false;
  {
    Change change(*this);
    for (auto &open : instance->opens) {
      // Agent, controller and attributes must all agree for an open to count as a repeat of an
      // earlier one.
      const bool exact = open.agent == agentHandle && open.attributes == attributes && open.controller == controllerHandle;
      if ((open.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        byDriver = true;
        if (exact) {
          // EFI_ALREADY_STARTED still hands out the interface, although it is an error status.
          if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = instance->interface;
          return EFI_ALREADY_STARTED;
        }
      }
      if ((open.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) {
        exclusive = true;
      } else if (exact) {
        // A repeated open without the exclusive or driver attribute raises the count of the
        // existing record instead of adding another one.
        ++open.openCount;
        if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = instance->interface;
        return EFI_SUCCESS;
      }
    }
  }
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
      // A driver cannot share the instance with another driver or with an exclusive opener. Plain
      // opens by others do not stand in its way.
      if (exclusive || byDriver) return EFI_ACCESS_DENIED;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE: {
      if (exclusive) return EFI_ACCESS_DENIED;
      // Exclusive access takes the instance away from the drivers that manage it.
      std::set<EFI_HANDLE> asked;
      for (;;) {
        instance = FindInstance(handle, guid);
        if (instance == nullptr) return EFI_UNSUPPORTED;
        EFI_HANDLE agent = nullptr;
        for (const auto &open : instance->opens)
          if ((open.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
            agent = open.agent;
            break;
          }
        if (agent == nullptr) break;
        // A driver that was already asked and still holds the instance has not let go. Refusing
        // here also keeps the loop from asking it forever.
        if (asked.count(agent) != 0 || EFI_ERROR(DisconnectController(handle, agent, nullptr))) return EFI_ACCESS_DENIED;
        asked.insert(agent);
      }
      break;
    }
    default:
      break;
  }
  Change change(*this);
  instance = FindInstance(handle, guid);
  if (instance == nullptr) return EFI_UNSUPPORTED;
  // An open without an agent is granted but leaves no record, so it cannot be closed and does not
  // hold up a later uninstall.
  if (agentHandle != nullptr) instance->opens.push_back({agentHandle, controllerHandle, attributes, 1});
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = instance->interface;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agentHandle, EFI_HANDLE controllerHandle) {
  if (protocol == nullptr || !IsHandle(handle) || !IsHandle(agentHandle)) return EFI_INVALID_PARAMETER;
  if (controllerHandle != nullptr && !IsHandle(controllerHandle)) return EFI_INVALID_PARAMETER;
  Change change(*this);
  Instance *instance = FindInstance(handle, *protocol);
  if (instance == nullptr) return EFI_NOT_FOUND;
  // Removes all records of this agent and controller, whatever their attributes or count. An
  // instance opened three times in the same way is closed by a single call.
  const size_t removed = std::erase_if(instance->opens, [&](const OpenEntry &open) {
    return open.agent == agentHandle && open.controller == controllerHandle;
  });
  return removed == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entryBuffer, UINTN *entryCount) {
  if (protocol == nullptr || entryBuffer == nullptr || entryCount == nullptr || !IsHandle(handle)) return EFI_INVALID_PARAMETER;
  Instance *instance = FindInstance(handle, *protocol);
  if (instance == nullptr) return EFI_NOT_FOUND;
  const UINTN count = instance->opens.size();
  void *pool = nullptr;
  // An empty list still comes as a buffer the caller can free.
  if (EFI_ERROR(host_.AllocatePool(std::max<UINTN>(count, 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &pool))) return EFI_OUT_OF_RESOURCES;
  auto *entries = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(pool);
  for (UINTN i = 0; i < count; ++i) {
    const auto &open = instance->opens[i];
    // The entries are copies, so later opens and closes do not show in the caller's buffer.
    entries[i] = {open.agent, open.controller, open.attributes, open.openCount};
  }
  *entryBuffer = entries;
  *entryCount = count;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***protocolBuffer, UINTN *protocolBufferCount) {
  if (protocolBuffer == nullptr || protocolBufferCount == nullptr) return EFI_INVALID_PARAMETER;
  HandleEntry *entry = Find(handle);
  if (entry == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN count = entry->protocols.size();
  void *pool = nullptr;
  if (EFI_ERROR(host_.AllocatePool(count * sizeof(EFI_GUID *), &pool))) return EFI_OUT_OF_RESOURCES;
  auto *guids = static_cast<EFI_GUID **>(pool);
  // The caller owns the array but not the GUIDs, which are the interned copies. The count is at
  // least 1, because a handle exists only while it carries a protocol.
  for (UINTN i = 0; i < count; ++i) guids[i] = const_cast<EFI_GUID *>(entry->protocols[i].protocol);
  *protocolBuffer = guids;
  *protocolBufferCount = count;
  return EFI_SUCCESS;
}

// Removes the agent's opens on all handles; opens that name it only as controller stay. A driver
// open left behind by a vanished handle would block uninstalling for good, since
// DisconnectController refuses an agent that is not a live handle.
void ProtocolDb::ForgetAgent(EFI_HANDLE agent) {
  Change change(*this);
  for (auto &[id, entry] : handles_)
    for (auto &instance : entry.protocols)
      std::erase_if(instance.opens, [agent](const OpenEntry &open) { return open.agent == agent; });
}

// ---- The driver model ---------------------------------------------------------------------------

std::vector<EFI_HANDLE> ProtocolDb::ChildrenOf(EFI_HANDLE controller, EFI_HANDLE driver) const {
  std::vector<EFI_HANDLE> children;
  const HandleEntry *entry = Find(controller);
  if (entry == nullptr) return children;
  for (const auto &instance : entry->protocols)
    for (const auto &open : instance.opens)
      if ((open.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 && (driver == nullptr || open.agent == driver) &&
          IsHandle(open.controller) && std::find(children.begin(), children.end(), open.controller) == children.end())
        children.push_back(open.controller);
  return children;
}

// A driver that opened several protocols of the controller is listed once, so it is stopped once.
std::vector<EFI_HANDLE> ProtocolDb::DriversOf(EFI_HANDLE controller) const {
  std::vector<EFI_HANDLE> drivers;
  const HandleEntry *entry = Find(controller);
  if (entry == nullptr) return drivers;
  for (const auto &instance : entry->protocols)
    for (const auto &open : instance.opens)
      if ((open.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && std::find(drivers.begin(), drivers.end(), open.agent) == drivers.end())
        drivers.push_back(open.agent);
  return drivers;
}

std::vector<EFI_HANDLE> ProtocolDb::SortedDriverBindings(EFI_HANDLE *driverImageHandle) {
  const std::vector<EFI_HANDLE> all = HandlesWith(kEfiDriverBindingProtocolGuid);
  auto binding = [this](EFI_HANDLE h) { return static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Interface(h, kEfiDriverBindingProtocolGuid)); };
  std::vector<EFI_HANDLE> order;
  auto add = [&order](EFI_HANDLE h) {
    if (std::find(order.begin(), order.end(), h) == order.end()) order.push_back(h);
  };
  // The caller's drivers come first, in the caller's order; a listed image brings every binding
  // it produced.
  if (driverImageHandle != nullptr) {
    // Each listed handle can be a binding handle itself or an image whose bindings name it as
    // ImageHandle. Stale handles are skipped, and add ignores repeats.
    for (UINTN i = 0; i < kMaxDriverList && driverImageHandle[i] != nullptr; ++i) {
      EFI_HANDLE listed = driverImageHandle[i];
      if (!IsHandle(listed)) continue;
      if (binding(listed) != nullptr) add(listed);
      for (EFI_HANDLE h : all)
        if (auto *b = binding(h); b != nullptr && b->ImageHandle == listed) add(h);
    }
  }
  std::vector<EFI_HANDLE> rest;
  for (EFI_HANDLE h : all)
    if (std::find(order.begin(), order.end(), h) == order.end() && binding(h) != nullptr) rest.push_back(h);
  // Higher versions are tried first, and the stable sort keeps install order among equals.
  // Versions 0x10, 0x20 and 0x10 installed as A, B and C are tried as B, A, C. Null bindings were
  // left out above, so the comparison can dereference both.
  std::stable_sort(rest.begin(), rest.end(), [&](EFI_HANDLE a, EFI_HANDLE b) { return binding(a)->Version > binding(b)->Version; });
  order.insert(order.end(), rest.begin(), rest.end());
  return order;
}

// Offers the controller to the drivers until a full pass starts none. After each start it begins
// again at the head of the list, because the new driver may have installed what an earlier one
// lacked. The list is fixed at entry, so drivers that appear meanwhile are not considered.
EFI_STATUS ProtocolDb::ConnectSingle(EFI_HANDLE controller, EFI_HANDLE *driverImageHandle, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  const std::vector<EFI_HANDLE> bindings = SortedDriverBindings(driverImageHandle);
  if (bindings.empty()) return EFI_NOT_FOUND;
  std::vector<bool> tried(bindings.size(), false);
  bool anyStarted = false;
  bool oneStarted = false;
  do {
    oneStarted = false;
    for (size_t i = 0; i < bindings.size() && !oneStarted; ++i) {
      if (tried[i]) continue;
      // Driver code run so far may have removed the controller; what was started until then still
      // counts as success.
      if (!IsHandle(controller)) return anyStarted ? EFI_SUCCESS : EFI_NOT_FOUND;
      // Fetched anew for each use, as a driver's binding may have been uninstalled since the list
      // was made.
      auto *binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Interface(bindings[i], kEfiDriverBindingProtocolGuid));
      if (binding == nullptr) {
        tried[i] = true;
        continue;
      }
      // An unsupported driver is not marked as tried. If A needs a protocol that B installs, A
      // declines in the first pass, B starts, and A is asked again in the second.
      if (EFI_ERROR(binding->Supported(binding, controller, remaining))) continue;
      // Marked before Start, so a driver is started at most once per call even if it fails. This
      // also bounds the passes by the number of drivers.
      tried[i] = true;
      if (!EFI_ERROR(binding->Start(binding, controller, remaining))) oneStarted = anyStarted = true;
    }
  } while (oneStarted);
  return anyStarted ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDb::ConnectRecursive(EFI_HANDLE controller, EFI_HANDLE *driverImageHandle, EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive, std::set<EFI_HANDLE> &visited) {
  // Remembers controllers already handled, so children that lead back to an ancestor do not cause
  // endless recursion.
  visited.insert(controller);
  EFI_STATUS status = host_.AuthorizeConnect(controller, remaining);
  // Only a security violation stops the connection; other results of the authorisation are
  // ignored.
  if (status == EFI_SECURITY_VIOLATION) return status;
  status = ConnectSingle(controller, driverImageHandle, remaining);
  if (recursive) {
    // Walks a copy of the child list, since connecting one child may remove another. Children get
    // neither the caller's driver list nor its remaining path, and their results do not affect the
    // status returned for this controller.
    for (EFI_HANDLE child : ChildrenOf(controller, nullptr))
      if (visited.count(child) == 0 && IsHandle(child)) ConnectRecursive(child, nullptr, nullptr, TRUE, visited);
  }
  return status;
}

EFI_STATUS ProtocolDb::ConnectController(EFI_HANDLE controllerHandle, EFI_HANDLE *driverImageHandle, EFI_DEVICE_PATH_PROTOCOL *remainingDevicePath, BOOLEAN recursive) {
  if (!IsHandle(controllerHandle)) return EFI_INVALID_PARAMETER;
  UINTN size = 0;
  if (remainingDevicePath != nullptr && !DevicePathTotalSize(remainingDevicePath, &size)) return EFI_INVALID_PARAMETER;
  std::set<EFI_HANDLE> visited;
  return ConnectRecursive(controllerHandle, driverImageHandle, remainingDevicePath, recursive, visited);
}

// Stops the drivers that manage the controller, or only the one named. With a child named, only
// the driver that produced it is asked, and it keeps the controller while it has other children.
EFI_STATUS ProtocolDb::DisconnectController(EFI_HANDLE controllerHandle, EFI_HANDLE driverImageHandle, EFI_HANDLE childHandle) {
  if (!IsHandle(controllerHandle)) return EFI_INVALID_PARAMETER;
  if (driverImageHandle != nullptr && !IsHandle(driverImageHandle)) return EFI_INVALID_PARAMETER;
  if (childHandle != nullptr && !IsHandle(childHandle)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> drivers = DriversOf(controllerHandle);
  if (driverImageHandle != nullptr) {
    const bool manages = std::find(drivers.begin(), drivers.end(), driverImageHandle) != drivers.end();
    // Leaves one driver if the named one manages the controller and none otherwise; none counts as
    // success, since there is nothing to stop.
    drivers.assign(manages ? 1 : 0, driverImageHandle);
  }
  if (drivers.empty()) return EFI_SUCCESS;
  UINTN stopped = 0;
  for (EFI_HANDLE driver : drivers) {
    if (!IsHandle(controllerHandle)) break;
    auto *binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Interface(driver, kEfiDriverBindingProtocolGuid));
    if (binding == nullptr) return EFI_INVALID_PARAMETER;
    // A copy of the list taken before Stop, because stopping the children changes the opens it was
    // built from.
    std::vector<EFI_HANDLE> children = ChildrenOf(controllerHandle, driver);
    const bool childOfDriver = childHandle != nullptr && std::find(children.begin(), children.end(), childHandle) != children.end();
    // A driver that did not produce the named child is passed over and not counted. If this holds
    // for all of them, the call ends with EFI_DEVICE_ERROR.
    if (childHandle != nullptr && !childOfDriver) continue;
    EFI_STATUS status = EFI_SUCCESS;
    UINTN toStop = 0;
    if (!children.empty()) {
      if (childHandle != nullptr) {
        toStop = 1;
        // The children have to be stopped before the controller, so this call names them and the
        // one with a count of 0 follows.
        status = binding->Stop(binding, controllerHandle, 1, &childHandle);
      } else {
        toStop = children.size();
        status = binding->Stop(binding, controllerHandle, toStop, children.data());
      }
    }
    // The driver itself lets go of the controller once none of its children is left.
    if (!EFI_ERROR(status) && (childHandle == nullptr || children.size() == toStop))
      status = binding->Stop(binding, controllerHandle, 0, nullptr);
    // Stopping one child while its siblings stay counts too. With several drivers a single success
    // makes the whole call succeed, so callers that need all of them gone must check the opens, as
    // ReleaseDrivers does.
    if (!EFI_ERROR(status)) ++stopped;
  }
  return stopped > 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace host
