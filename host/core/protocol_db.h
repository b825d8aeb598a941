// A handle and protocol database with the UEFI driver model on top of it. The DXE core runs one
// instance; the SMM core runs a second, whose notifications call functions directly instead of
// signalling events. What differs between the two is behind ProtocolDbHost.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "uefi/base.h"
#include "uefi/system_table.h"

namespace host {

class ProtocolDbHost {
 public:
  virtual ~ProtocolDbHost() = default;
  // Pool memory for the arrays handed to callers (ProtocolsPerHandle, LocateHandleBuffer,
  // OpenProtocolInformation); the caller frees them with the same pool service.
  virtual EFI_STATUS AllocatePool(UINTN size, void **buffer) = 0;
  virtual void FreePool(void *buffer) = 0;
  // A registration made with `token` saw a new or reinstalled instance. Called once per
  // registration after the operation completed, with the database consistent again.
  virtual void Notify(void *token, const EFI_GUID &protocol, void *interface, EFI_HANDLE handle) = 0;
  // Taken around every change of the database (the DXE core raises to TPL_NOTIFY, so event
  // notifications wait until the change is complete). Never held while drivers are called.
  virtual EFI_TPL Lock() { return 0; }
  virtual void Unlock(EFI_TPL) {}
  // Asked before drivers are connected to a controller; an error stops the connection.
  virtual EFI_STATUS AuthorizeConnect(EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) { return EFI_SUCCESS; }
};

class ProtocolDb {
 public:
  struct ProtocolInterface {
    const EFI_GUID *protocol;
    void *interface;
  };

  // Handles and registrations are opaque values that are never reused and never point at
  // memory, so a stale or forged one is recognised and a driver that dereferences one faults.
  // `tag` (a non-zero 16-bit value) keeps the values of two databases apart.
  ProtocolDb(ProtocolDbHost &host, UINT16 tag);
  ~ProtocolDb();
  ProtocolDb(const ProtocolDb &) = delete;
  ProtocolDb &operator=(const ProtocolDb &) = delete;

  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE interfaceType, void *interface);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *oldInterface, void *newInterface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface);
  EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, std::span<const ProtocolInterface> list);
  EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, std::span<const ProtocolInterface> list);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);

  // `token` is what Notify receives (the DXE core passes the event, the SMM core the function).
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID *protocol, void *token, void **registration);
  EFI_STATUS UnregisterProtocolNotify(void *registration);
  // Drops every registration made with `token` (the event was closed).
  void UnregisterNotifyToken(void *token);

  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol, void *searchKey, UINTN *bufferSize, EFI_HANDLE *buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol, void *searchKey, UINTN *noHandles, EFI_HANDLE **buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface);
  EFI_STATUS LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **devicePath, EFI_HANDLE *device);

  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface, EFI_HANDLE agentHandle, EFI_HANDLE controllerHandle, UINT32 attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agentHandle, EFI_HANDLE controllerHandle);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entryBuffer, UINTN *entryCount);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***protocolBuffer, UINTN *protocolBufferCount);

  EFI_STATUS ConnectController(EFI_HANDLE controllerHandle, EFI_HANDLE *driverImageHandle, EFI_DEVICE_PATH_PROTOCOL *remainingDevicePath, BOOLEAN recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE controllerHandle, EFI_HANDLE driverImageHandle, EFI_HANDLE childHandle);

  // Drops every open made by `agent` (an image that goes away).
  void ForgetAgent(EFI_HANDLE agent);

  // The agent recorded for HandleProtocol opens (the core's own image handle).
  void SetHandleProtocolAgent(EFI_HANDLE agent) { handleProtocolAgent_ = agent; }

  // Host-side views for the dispatcher and tests; never called by drivers.
  bool IsHandle(EFI_HANDLE handle) const;
  bool HasProtocol(const EFI_GUID &protocol) const;
  std::vector<EFI_HANDLE> Handles() const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &protocol) const;
  void *Interface(EFI_HANDLE handle, const EFI_GUID &protocol) const;
  size_t RegistrationCount() const { return registrations_.size(); }

  // Raised with every protocol instance added, removed or given a new interface: whoever keeps
  // an answer of a lookup asks it again when this moved.
  UINT64 Generation() const { return generation_; }

 private:
  struct OpenEntry {
    EFI_HANDLE agent;
    EFI_HANDLE controller;
    UINT32 attributes;
    UINT32 openCount;
  };
  struct Instance {
    const EFI_GUID *protocol;  // interned: stays valid for the database's life
    void *interface;
    UINT64 sequence;           // install order; a reinstall counts as a new install
    std::vector<OpenEntry> opens;
  };
  struct HandleEntry {
    std::vector<Instance> protocols;
    // The bytes of its device path before the first END, as they were when the path was
    // installed or reinstalled: the key it is filed under for LocateDevicePath.
    std::string path;
    bool pathIndexed = false;
  };
  // What the database knows of one protocol GUID. Entries are made on first use and never
  // dropped, so the GUID they are filed under serves as the interned copy instances point to.
  struct ProtocolEntry {
    std::map<UINT64, UINT64> instances;  // sequence -> handle id: install order
    std::set<UINT64> registrations;      // registration ids: registration order
  };
  struct GuidHash {
    size_t operator()(const EFI_GUID &guid) const;
  };
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view bytes) const { return std::hash<std::string_view>{}(bytes); }
  };
  struct Registration {
    const EFI_GUID *protocol;
    void *token;
    UINT64 position;  // sequence of the last instance handed out through this registration
  };
  struct PendingNotify {
    void *registration;
    void *token;
    const EFI_GUID *protocol;
    void *interface;
    EFI_HANDLE handle;
  };
  class Change;

  EFI_HANDLE HandleValue(UINT64 id) const;
  UINT64 IdOf(const void *value) const;
  HandleEntry *Find(EFI_HANDLE handle);
  const HandleEntry *Find(EFI_HANDLE handle) const;
  Instance *FindInstance(EFI_HANDLE handle, const EFI_GUID &protocol);
  Registration *FindRegistration(void *registration);
  const EFI_GUID *Intern(const EFI_GUID &guid);
  const ProtocolEntry *FindProtocol(const EFI_GUID &guid) const;
  // Files an instance that joined the handle `id` in the indexes, and takes it out again.
  void Link(UINT64 id, HandleEntry &entry, const Instance &instance);
  void Unlink(UINT64 id, HandleEntry &entry, const Instance &instance);

  EFI_STATUS InstallOne(EFI_HANDLE *handle, const EFI_GUID *protocol, void *interface, bool notify);
  EFI_STATUS RemoveInstance(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface, Instance *saved);
  EFI_STATUS ReleaseDrivers(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface);
  void QueueNotifications(const Instance &instance, EFI_HANDLE handle);
  // Next instance of the registration's protocol after its position, or null.
  const Instance *NextForRegistration(const Registration &registration, EFI_HANDLE *handle) const;
  // The handle carrying `protocol` whose device path is the longest run of whole nodes that
  // `path` starts with; the first created wins a tie. Lengths are checked node by node.
  EFI_STATUS MatchDevicePath(const EFI_GUID &protocol, const EFI_DEVICE_PATH_PROTOCOL *path, EFI_HANDLE *best, UINTN *bestSize);
  std::vector<EFI_HANDLE> ChildrenOf(EFI_HANDLE controller, EFI_HANDLE driver) const;
  std::vector<EFI_HANDLE> DriversOf(EFI_HANDLE controller) const;
  std::vector<EFI_HANDLE> SortedDriverBindings(EFI_HANDLE *driverImageHandle);
  EFI_STATUS ConnectSingle(EFI_HANDLE controller, EFI_HANDLE *driverImageHandle, EFI_DEVICE_PATH_PROTOCOL *remaining);
  EFI_STATUS ConnectRecursive(EFI_HANDLE controller, EFI_HANDLE *driverImageHandle, EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive, std::set<EFI_HANDLE> &visited);

  ProtocolDbHost &host_;
  UINT64 tag_;
  UINT64 nextId_ = 1;
  UINT64 nextSequence_ = 1;
  EFI_HANDLE handleProtocolAgent_ = nullptr;
  std::unordered_map<UINT64, HandleEntry> handles_;  // by id; ids only grow: sorted, they are creation order
  std::map<UINT64, Registration> registrations_;  // by id: registration order
  std::unordered_map<EFI_GUID, ProtocolEntry, GuidHash> protocols_;
  UINT64 generation_ = 1;
  // Device path bytes -> the handles that carry exactly that path, in creation order.
  std::unordered_map<std::string, std::set<UINT64>, PathHash, std::equal_to<>> paths_;
  std::vector<PendingNotify> pending_;
};

// Walks a device path from an untrusted pointer: every node at least a header long, the whole
// path within `limit` bytes. Returns the bytes before the first END node of either kind, or
// false for a path that is malformed or has no END within the limit.
bool DevicePathInstanceSize(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN *size, UINTN limit = 0x10000);
// Same walk to the END_ENTIRE node, END node included.
bool DevicePathTotalSize(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN *size, UINTN limit = 0x10000);

}  // namespace host
