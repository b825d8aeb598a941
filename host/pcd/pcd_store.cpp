/*
 * Keeps typed configuration tokens and serves them through two constant protocol tables. The
 * tables' functions carry no instance pointer, so each thunk goes through one process-wide binding
 * to the active store, which must be bound before the calls do anything. The board defines tokens
 * first; reads then pass through Find, which checks the type, while a set stores the value and
 * runs the token's callbacks before it returns. SetSku copies stored per-SKU values over the
 * current ones. One ordered map holds the tokens of all spaces, and GetNextToken relies on that
 * order.
 */
#include "host/pcd/pcd_store.h"

#include <algorithm>
#include <cstring>

namespace host {

namespace {

struct Binding {
  PcdStore *active = nullptr;
};
// A function-local static, so the binding exists by the first call, whatever the order of static
// initialisation.
Binding &Bound() {
  static Binding binding;
  return binding;
}

UINTN SizeOf(PcdType type) {
  switch (type) {
    case PcdType::U8:
    case PcdType::Bool:
      return 1;
    case PcdType::U16:
      return 2;
    case PcdType::U32:
      return 4;
    case PcdType::U64:
      return 8;
    // A pointer token's size varies, so GetSize takes it from the token instead of from here.
    case PcdType::Ptr:
      return 0;
  }
  return 0;
}

// Cuts a value to what the type can hold, so a stored value fits what the thunks return: U8 0x1FF
// becomes 0xFF, while Bool 0x100 becomes 1 rather than 0.
UINT64 Narrow(PcdType type, UINT64 value) {
  switch (type) {
    case PcdType::U8:
      return value & 0xFF;
    case PcdType::Bool:
      return value != 0 ? 1 : 0;
    case PcdType::U16:
      return value & 0xFFFF;
    case PcdType::U32:
      return value & 0xFFFFFFFF;
    default:
      return value;
  }
}

// The thunks behind both tables: plain calls name the local space.
template <PcdType T, typename R>
R EFIAPI LocalGet(UINTN token) {
  // T is the type the store checks, R the type the caller receives. With no store bound a read
  // gives zero, just as an undefined token does.
  return Bound().active != nullptr ? static_cast<R>(Bound().active->Get(nullptr, token, T)) : R{};
}
template <PcdType T, typename R>
R EFIAPI ExGet(const EFI_GUID *guid, UINTN token) {
  return Bound().active != nullptr ? static_cast<R>(Bound().active->Get(guid, token, T)) : R{};
}
template <PcdType T, typename V>
EFI_STATUS EFIAPI LocalSet(UINTN token, V value) {
  // A set with no store bound reports EFI_NOT_READY, which tells it apart from EFI_NOT_FOUND for
  // an undefined token.
  return Bound().active != nullptr ? Bound().active->Set(nullptr, token, T, value) : EFI_NOT_READY;
}
template <PcdType T, typename V>
EFI_STATUS EFIAPI ExSet(const EFI_GUID *guid, UINTN token, V value) {
  return Bound().active != nullptr ? Bound().active->Set(guid, token, T, value) : EFI_NOT_READY;
}

void EFIAPI SetSkuThunk(UINTN sku) {
  if (Bound().active != nullptr) Bound().active->SetSku(sku);
}
void *EFIAPI LocalGetPtr(UINTN token) { return Bound().active != nullptr ? Bound().active->GetPtr(nullptr, token) : nullptr; }
void *EFIAPI ExGetPtr(const EFI_GUID *guid, UINTN token) { return Bound().active != nullptr ? Bound().active->GetPtr(guid, token) : nullptr; }
UINTN EFIAPI LocalGetSize(UINTN token) { return Bound().active != nullptr ? Bound().active->GetSize(nullptr, token) : 0; }
UINTN EFIAPI ExGetSize(const EFI_GUID *guid, UINTN token) { return Bound().active != nullptr ? Bound().active->GetSize(guid, token) : 0; }
EFI_STATUS EFIAPI LocalSetPtr(UINTN token, UINTN *size, void *buffer) {
  return Bound().active != nullptr ? Bound().active->SetPtr(nullptr, token, size, buffer) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI ExSetPtr(const EFI_GUID *guid, UINTN token, UINTN *size, void *buffer) {
  return Bound().active != nullptr ? Bound().active->SetPtr(guid, token, size, buffer) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI CallbackOnSetThunk(const EFI_GUID *guid, UINTN token, PCD_PROTOCOL_CALLBACK callback) {
  return Bound().active != nullptr ? Bound().active->CallbackOnSet(guid, token, callback) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI CancelCallbackThunk(const EFI_GUID *guid, UINTN token, PCD_PROTOCOL_CALLBACK callback) {
  return Bound().active != nullptr ? Bound().active->CancelCallback(guid, token, callback) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI GetNextTokenThunk(const EFI_GUID *guid, UINTN *token) {
  return Bound().active != nullptr ? Bound().active->GetNextToken(guid, token) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI GetNextTokenSpaceThunk(const EFI_GUID **guid) {
  return Bound().active != nullptr ? Bound().active->GetNextTokenSpace(guid) : EFI_NOT_READY;
}

// Filled by position, so the entries must follow the member order of PCD_PROTOCOL. Here the plain
// calls use the local space and the Ex calls take a GUID.
constexpr PCD_PROTOCOL kPcd = {
    SetSkuThunk,
    LocalGet<PcdType::U8, UINT8>,
    LocalGet<PcdType::U16, UINT16>,
    LocalGet<PcdType::U32, UINT32>,
    LocalGet<PcdType::U64, UINT64>,
    LocalGetPtr,
    LocalGet<PcdType::Bool, BOOLEAN>,
    LocalGetSize,
    ExGet<PcdType::U8, UINT8>,
    ExGet<PcdType::U16, UINT16>,
    ExGet<PcdType::U32, UINT32>,
    ExGet<PcdType::U64, UINT64>,
    ExGetPtr,
    ExGet<PcdType::Bool, BOOLEAN>,
    ExGetSize,
    LocalSet<PcdType::U8, UINT8>,
    LocalSet<PcdType::U16, UINT16>,
    LocalSet<PcdType::U32, UINT32>,
    LocalSet<PcdType::U64, UINT64>,
    LocalSetPtr,
    LocalSet<PcdType::Bool, BOOLEAN>,
    ExSet<PcdType::U8, UINT8>,
    ExSet<PcdType::U16, UINT16>,
    ExSet<PcdType::U32, UINT32>,
    ExSet<PcdType::U64, UINT64>,
    ExSetPtr,
    ExSet<PcdType::Bool, BOOLEAN>,
    CallbackOnSetThunk,
    CancelCallbackThunk,
    GetNextTokenThunk,
    GetNextTokenSpaceThunk,
};

// This protocol has no plain calls: its getters and setters are the Ex thunks, and a NULL GUID
// still reaches the local space.
constexpr EFI_PCD_PROTOCOL kEfiPcd = {
    SetSkuThunk,
    ExGet<PcdType::U8, UINT8>,
    ExGet<PcdType::U16, UINT16>,
    ExGet<PcdType::U32, UINT32>,
    ExGet<PcdType::U64, UINT64>,
    ExGetPtr,
    ExGet<PcdType::Bool, BOOLEAN>,
    ExGetSize,
    ExSet<PcdType::U8, UINT8>,
    ExSet<PcdType::U16, UINT16>,
    ExSet<PcdType::U32, UINT32>,
    ExSet<PcdType::U64, UINT64>,
    ExSetPtr,
    ExSet<PcdType::Bool, BOOLEAN>,
    CallbackOnSetThunk,
    CancelCallbackThunk,
    GetNextTokenThunk,
    GetNextTokenSpaceThunk,
};

}  // namespace

PcdStore::~PcdStore() {
  // Hands the binding back to the store that was active before; a store that is not active leaves
  // the binding alone.
  if (Bound().active == this) Bound().active = previous_;
}

const PCD_PROTOCOL &PcdStore::PcdProtocol() { return kPcd; }
const EFI_PCD_PROTOCOL &PcdStore::EfiPcdProtocol() { return kEfiPcd; }

void PcdStore::Bind() {
  // Without this test a second Bind would make previous_ point at the store itself, and the
  // destructor would then restore a dead store.
  if (Bound().active == this) return;
  previous_ = Bound().active;
  Bound().active = this;
}

EFI_STATUS PcdStore::Install(EFI_BOOT_SERVICES *bootServices) {
  if (bootServices == nullptr) return EFI_INVALID_PARAMETER;
  // Bound before the tables are published, so a driver that reacts to the installation already
  // finds this store.
  Bind();
  // The tables are constant and live as long as the host; drivers may keep the pointers.
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bootServices->InstallProtocolInterface(&handle, &kPcdProtocolGuid, EFI_NATIVE_INTERFACE, const_cast<PCD_PROTOCOL *>(&kPcd));
  if (EFI_ERROR(status)) return status;
  // The handle was filled by the first call, so this protocol joins it instead of creating
  // another.
  return bootServices->InstallProtocolInterface(&handle, &kEfiPcdProtocolGuid, EFI_NATIVE_INTERFACE, const_cast<EFI_PCD_PROTOCOL *>(&kEfiPcd));
}

PcdStore::Key PcdStore::MakeKey(const EFI_GUID *space, UINTN token) {
  // The local flag keeps the local space apart from a GUID of all zero bytes, which would
  // otherwise give the same key.
  Key key{space == nullptr, {}, token};
  if (space != nullptr) std::memcpy(key.space.data(), space, sizeof(EFI_GUID));
  return key;
}

void PcdStore::Define(const EFI_GUID *space, UINTN token, PcdType type, UINT64 value, UINTN sku) {
  // The invalid number is reserved as GetNextToken's start and end mark, and pointer tokens need
  // DefinePtr for their buffer.
  if (token == PCD_INVALID_TOKEN_NUMBER || type == PcdType::Ptr) return;
  Key key = MakeKey(space, token);
  if (space != nullptr) spaces_.emplace(key.space, *space);
  Token &t = tokens_[key];
  // A change of type discards everything kept under the old one, callbacks included. With the same
  // type, callbacks and the values of other SKUs survive. A new entry starts as U8, so a first U8
  // definition needs no reset.
  if (t.type != type) {
    t = Token{};
    t.type = type;
  }
  t.skuValues[sku] = Narrow(type, value);
  // Only SKU 0 changes the current value; a value for another SKU waits for SetSku. A token
  // defined only for SKU 2 reads 0 until then.
  if (sku == 0) t.value = Narrow(type, value);
}

void PcdStore::DefinePtr(const EFI_GUID *space, UINTN token, std::span<const UINT8> value, UINTN maxSize, UINTN sku) {
  if (token == PCD_INVALID_TOKEN_NUMBER) return;
  // The value itself always fits, even when the caller gives a smaller maxSize: 10 bytes with a
  // maxSize of 4 get room for 10.
  maxSize = std::max<UINTN>(maxSize, value.size());
  Key key = MakeKey(space, token);
  if (space != nullptr) spaces_.emplace(key.space, *space);
  Token &t = tokens_[key];
  if (t.type != PcdType::Ptr) {
    t = Token{};
    t.type = PcdType::Ptr;
  }
  // The buffer never moves once a driver may hold GetPtr's answer; it only grows between boots'
  // definitions.
  if (t.bytes.size() < maxSize) t.bytes.resize(maxSize, 0);
  // Kept as a separate copy, so a later SetPtr on the live buffer does not alter what SetSku
  // restores.
  t.skuBytes[sku].assign(value.begin(), value.end());
  if (sku == 0) {
    std::copy(value.begin(), value.end(), t.bytes.begin());
    // The size in use may be less than the buffer; bytes beyond it stay as they were.
    t.size = value.size();
  }
}

// Looks a token up, with the type checked only when asked is given. A mismatch is recorded as a
// misuse and then looks to the caller like an undefined token, so Get returns 0 and GetPtr NULL.
PcdStore::Token *PcdStore::Find(const EFI_GUID *space, UINTN token, std::optional<PcdType> asked) {
  auto it = tokens_.find(MakeKey(space, token));
  if (it == tokens_.end()) return nullptr;
  if (asked && it->second.type != *asked) {
    misuses_.push_back({space != nullptr ? std::optional<EFI_GUID>(*space) : std::nullopt, token, it->second.type, *asked});
    return nullptr;
  }
  return &it->second;
}

// Overwrites current values with those stored for the SKU, including what a driver has set since.
// A token with no entry for the SKU keeps its current value, not its default: after SKU 1,
// switching to SKU 2 leaves a token defined for 0 and 1 at its SKU 1 value. No callbacks run.
void PcdStore::SetSku(UINTN sku) {
  for (auto &[key, t] : tokens_) {
    if (t.type == PcdType::Ptr) {
      auto it = t.skuBytes.find(sku);
      if (it == t.skuBytes.end()) continue;
      // Copied into the existing buffer so that pointers from GetPtr stay valid; it fits because
      // DefinePtr sized the buffer for every SKU's value.
      std::copy(it->second.begin(), it->second.end(), t.bytes.begin());
      t.size = it->second.size();
    } else {
      auto it = t.skuValues.find(sku);
      if (it != t.skuValues.end()) t.value = it->second;
    }
  }
}

UINT64 PcdStore::Get(const EFI_GUID *space, UINTN token, PcdType type) {
  Token *t = Find(space, token, type);
  return t != nullptr ? t->value : 0;
}

void *PcdStore::GetPtr(const EFI_GUID *space, UINTN token) {
  Token *t = Find(space, token, PcdType::Ptr);
  return t != nullptr ? t->bytes.data() : nullptr;
}

UINTN PcdStore::GetSize(const EFI_GUID *space, UINTN token) {
  // Size can be asked of any token, so no type is passed and no misuse is recorded.
  Token *t = Find(space, token, std::nullopt);
  if (t == nullptr) return 0;
  return t->type == PcdType::Ptr ? t->size : SizeOf(t->type);
}

// Calls the token's callbacks in the order they were registered, after the new value is in place.
// They get a pointer to the live value, not a copy, and NULL as the GUID for the local space.
void PcdStore::Notify(const Key &key, Token &token) {
  EFI_GUID guid{};
  std::memcpy(&guid, key.space.data(), sizeof guid);
  void *data = token.type == PcdType::Ptr ? static_cast<void *>(token.bytes.data()) : static_cast<void *>(&token.value);
  // An integer is kept in a UINT64 but reported at its own width; on a little-endian host the
  // first bytes are the value, so a U16 gives 2 readable bytes.
  UINTN size = token.type == PcdType::Ptr ? token.size : SizeOf(token.type);
  // A callback may cancel itself or others: walk a copy.
  auto callbacks = token.callbacks;
  for (auto callback : callbacks) callback(key.local ? nullptr : &guid, key.token, data, size);
}

EFI_STATUS PcdStore::Set(const EFI_GUID *space, UINTN token, PcdType type, UINT64 value) {
  // Looked up directly rather than through Find, so a wrong type gets its own status,
  // EFI_INVALID_PARAMETER, and is not listed among the misuses.
  auto it = tokens_.find(MakeKey(space, token));
  if (it == tokens_.end()) return EFI_NOT_FOUND;
  if (it->second.type != type) return EFI_INVALID_PARAMETER;
  it->second.value = Narrow(type, value);
  // Runs even when the value is unchanged, so a callback that sets its own token unconditionally
  // would recurse without end.
  Notify(it->first, it->second);
  return EFI_SUCCESS;
}

EFI_STATUS PcdStore::SetPtr(const EFI_GUID *space, UINTN token, UINTN *size, const void *buffer) {
  if (size == nullptr || (buffer == nullptr && *size != 0)) return EFI_INVALID_PARAMETER;
  auto it = tokens_.find(MakeKey(space, token));
  if (it == tokens_.end()) return EFI_NOT_FOUND;
  Token &t = it->second;
  if (t.type != PcdType::Ptr) return EFI_INVALID_PARAMETER;
  // Capacity is fixed by the definition. With room for 16 bytes, a request for 20 changes nothing
  // but *size, which returns as 16.
  if (*size > t.bytes.size()) {
    *size = t.bytes.size();
    return EFI_INVALID_PARAMETER;
  }
  // A size of 0 may come with a null buffer, which memcpy must not be given; the token then has
  // size 0 but keeps its capacity.
  if (*size != 0) std::memcpy(t.bytes.data(), buffer, *size);
  t.size = *size;
  Notify(it->first, t);
  return EFI_SUCCESS;
}

EFI_STATUS PcdStore::CallbackOnSet(const EFI_GUID *space, UINTN token, PCD_PROTOCOL_CALLBACK callback) {
  if (callback == nullptr) return EFI_INVALID_PARAMETER;
  Token *t = Find(space, token, std::nullopt);
  if (t == nullptr) return EFI_NOT_FOUND;
  // Registering the same callback twice keeps one entry, so one cancel removes it completely.
  if (std::find(t->callbacks.begin(), t->callbacks.end(), callback) == t->callbacks.end()) t->callbacks.push_back(callback);
  return EFI_SUCCESS;
}

EFI_STATUS PcdStore::CancelCallback(const EFI_GUID *space, UINTN token, PCD_PROTOCOL_CALLBACK callback) {
  if (callback == nullptr) return EFI_INVALID_PARAMETER;
  Token *t = Find(space, token, std::nullopt);
  if (t == nullptr) return EFI_NOT_FOUND;
  auto it = std::find(t->callbacks.begin(), t->callbacks.end(), callback);
  // The token exists but this callback is not on it, which differs from the EFI_NOT_FOUND of an
  // undefined token.
  if (it == t->callbacks.end()) return EFI_INVALID_PARAMETER;
  t->callbacks.erase(it);
  return EFI_SUCCESS;
}

// Walks one space in ascending token order. With tokens 5 and 9, the invalid number gives 5, 5
// gives 9, and 9 gives the invalid number with EFI_SUCCESS to mark the end.
EFI_STATUS PcdStore::GetNextToken(const EFI_GUID *space, UINTN *token) {
  if (token == nullptr) return EFI_INVALID_PARAMETER;
  Key key = MakeKey(space, *token);
  auto it = tokens_.end();
  if (*token == PCD_INVALID_TOKEN_NUMBER) {
    // Lands on the space's first token, as keys sort by local flag, then space, then number, and
    // no token is stored under the invalid number.
    it = tokens_.lower_bound(key);
  } else {
    it = tokens_.find(key);
    if (it == tokens_.end()) return EFI_NOT_FOUND;
    ++it;
  }
  // The map runs on into the next space, so the neighbour counts only if both flag and GUID match.
  bool sameSpace = it != tokens_.end() && it->first.local == key.local && it->first.space == key.space;
  if (!sameSpace) {
    // Remembered before *token is overwritten: finding nothing from the start means the space has
    // no tokens, an error, while finding nothing after a token is the normal end.
    bool empty = *token == PCD_INVALID_TOKEN_NUMBER;
    *token = PCD_INVALID_TOKEN_NUMBER;
    return empty ? EFI_NOT_FOUND : EFI_SUCCESS;
  }
  *token = it->first.token;
  return EFI_SUCCESS;
}

// Walks the GUID spaces in the byte order of their GUIDs; NULL both starts and ends the walk. The
// local space has no GUID and does not appear.
EFI_STATUS PcdStore::GetNextTokenSpace(const EFI_GUID **space) {
  if (space == nullptr) return EFI_INVALID_PARAMETER;
  auto it = spaces_.begin();
  if (*space != nullptr) {
    std::array<UINT8, 16> bytes;
    // Compared by content, so the caller may pass its own copy of a GUID as well as the pointer
    // returned before.
    std::memcpy(bytes.data(), *space, sizeof(EFI_GUID));
    it = spaces_.find(bytes);
    if (it == spaces_.end()) return EFI_NOT_FOUND;
    ++it;
  }
  *space = it != spaces_.end() ? &it->second : nullptr;
  return EFI_SUCCESS;
}

}  // namespace host
