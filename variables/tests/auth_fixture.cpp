/*
 * Runs board starts and variable writes inside a test process. Boot and LoadOnly reload the store
 * and then call Attach, which wraps the engine's platform so that each write reaches
 * VerifyAuthenticatedWrite with the rig's state; Seed suspends that check for a single write. One
 * of the two has to run before writes are tested, because the constructor attaches nothing. Writes
 * made by the Secure Boot code itself come back through a static pointer to the current rig and
 * take the same path as a test's own.
 */
#include "variables/tests/auth_fixture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "crypto/digital_signature.h"

namespace authtest {

using namespace variables;
using nvramtest::U16;

namespace {

// malloc(0) may return null, so at least one byte is requested and null can only mean failure.
EFI_STATUS EFIAPI MallocPool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
  *buffer = std::malloc(size != 0 ? size : 1);
  return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// RigSetVariable has no context parameter and finds its rig here. The reference lets the
// constructor and destructor assign the pointer; the rig constructed last owns it.
AuthRig *&CurrentRig() {
  static AuthRig *rig = nullptr;
  return rig;
}

EFI_STATUS EFIAPI RigSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                 const void *data) {
  AuthRig *rig = CurrentRig();
  if (rig == nullptr) return EFI_NOT_READY;
  std::u16string wide(name);
  const auto *bytes = static_cast<const UINT8 *>(data);
  // Recorded before the write is tried, so refused writes appear in phaseWrites too. Null data is
  // recorded as an empty value.
  rig->phaseWrites.emplace_back(wide, bytes ? Bytes(bytes, bytes + size) : Bytes{});
  // The name is narrowed to one char per character and widened again in Set, so it has to be
  // ASCII.
  return rig->Set(std::string(wide.begin(), wide.end()), *guid, attributes, data, size);
}

}  // namespace

Bytes Vector(const std::string &relative) {
  const std::string path = std::string(FW_SOURCE_DIR) + "/variables/tests/vectors/" + relative;
  // Binary mode keeps the bytes as they are on disk. A missing file throws, so that it cannot pass
  // for an empty vector, which would turn a write into a delete.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing vector " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Target TargetOf(const std::string &variable) {
  // OsRecoveryOrder has to be matched before the prefix test further down, which would give it
  // kRecoveryGuid instead of the global GUID.
  if (variable == "PK" || variable == "KEK" || variable == "OsRecoveryOrder") return {variable, kEfiGlobalVariableGuid};
  if (variable == "db" || variable == "dbx" || variable == "dbt" || variable == "dbr")
    return {variable, kEfiImageSecurityDatabaseGuid};
  if (variable.rfind("OsRecovery", 0) == 0) return {variable, kRecoveryGuid};
  return {variable, kPrivateGuid};
}

const QelDigitalSignature *SignatureService() {
  // The static initialiser runs once, however many rigs are built, so they all share one started
  // service.
  static const bool started = [] {
    crypto::StartDigitalSignatureService(MallocPool, nullptr);
    return true;
  }();
  (void)started;
  return &crypto::SignatureService().protocol;
}

// The engine's platform with the authenticated-variable step pointed at the rig's state.
struct AuthRig::Platform {
  // Must stay the first member: the engine passes a pointer to `base`, and Of casts that same
  // address back to Platform.
  NvramPlatform base;
  NvramPlatform *inner;
  AuthRig *rig;

  static Platform *Of(NvramPlatform *self) { return reinterpret_cast<Platform *>(self); }
  static EFI_STATUS EFIAPI Allocate(NvramPlatform *self, UINTN size, void **buffer) {
    // The inner platform gets its own pointer as self, not the wrapper's, since its callbacks were
    // written for that object.
    return Of(self)->inner->Allocate(Of(self)->inner, size, buffer);
  }
  static void EFIAPI Free(NvramPlatform *self, void *buffer, UINTN size) {
    Of(self)->inner->Free(Of(self)->inner, buffer, size);
  }
  static EFI_STATUS EFIAPI Check(NvramPlatform *self, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                 UINTN dataSize, const void *data) {
    NvramPlatform *inner = Of(self)->inner;
    return inner->VariableCheck ? inner->VariableCheck(inner, name, guid, attributes, dataSize, data) : EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Authenticated(NvramPlatform *self, NvarAuthRequest *request) {
    AuthRig *rig = Of(self)->rig;
    if (rig->seeding_) {
      // While seeding, data and attributes pass through unverified, and the fields carried over by
      // the engine are replaced only when the test supplied some.
      if (rig->seedFields_ != nullptr) request->fields = *rig->seedFields_;
      return EFI_SUCCESS;
    }
    return VerifyAuthenticatedWrite(*rig->state, *request);
  }
};

AuthRig::AuthRig(UINT32 areaSize) : harness(areaSize, 0x1000, true), state(std::make_unique<SecureBootState>()) {
  CurrentRig() = this;
  // The process's crypto heap stands for the variable driver's own, there with or without the
  // signature service.
  SignatureService();
}

AuthRig::~AuthRig() {
  // The engine frees through the rig's platform: it goes first.
  harness.Unload();
  // A newer rig may have taken the pointer over; it is cleared only if it still names this one.
  if (CurrentRig() == this) CurrentRig() = nullptr;
}

void AuthRig::Attach() {
  platform_ = std::make_unique<Platform>();
  // This must be the harness's own platform. A pointer left from an earlier Attach would name the
  // wrapper that the line above has just freed.
  platform_->inner = harness.engine.platform;
  platform_->rig = this;
  // The whole table is copied first, so the entries not replaced below keep the harness's values.
  platform_->base = *harness.engine.platform;
  platform_->base.Allocate = Platform::Allocate;
  platform_->base.Free = Platform::Free;
  platform_->base.VariableCheck = Platform::Check;
  platform_->base.AuthenticatedWrite = Platform::Authenticated;
  harness.engine.platform = &platform_->base;
}

void AuthRig::LoadOnly() {
  harness.Unload();
  if (EFI_ERROR(harness.Load())) throw std::runtime_error("store did not load");
  Attach();
  state = std::make_unique<SecureBootState>();
  // Set by hand because SecureBootModeInit does not run here; Boot passes the engine and the
  // SetVariable callback through its init structure instead.
  state->engine = &harness.engine;
  state->setVariable = RigSetVariable;
  state->mergeBuffer = mergeBuffer_.data();
  state->mergeBufferSize = mergeBuffer_.size();
  if (withSignatureService) SecureBootSetSignatureService(*state, SignatureService());
  phaseWrites.clear();
}

EFI_STATUS AuthRig::Boot() {
  harness.Unload();
  if (EFI_ERROR(harness.Load())) throw std::runtime_error("store did not load");
  Attach();
  state = std::make_unique<SecureBootState>();
  state->mergeBuffer = mergeBuffer_.data();
  state->mergeBufferSize = mergeBuffer_.size();
  phaseWrites.clear();
  // Stored after Attach, since Seed relies on the wrapper, and before SecureBootModeInit, so that
  // the start-up finds it.
  if (secureBootSetup) Seed("SecureBootSetup", kSecureBootSetupGuid, 0x03, *secureBootSetup);
  SecureBootFrontEndInit init{};
  init.engine = &harness.engine;
  init.setVariable = RigSetVariable;
  init.accessKey = accessKey;
  // The DXE twin is there before the variable services start, as on the board.
  if (withSignatureService) SecureBootSetSignatureService(*state, SignatureService());
  return SecureBootModeInit(*state, init);
}

EFI_STATUS AuthRig::Set(const std::string &name, const EFI_GUID &guid, UINT32 attributes, const void *data,
                        UINTN size) {
  std::u16string wide = U16(name);
  NvramEngine &engine = harness.engine;
  EFI_STATUS status = CheckSetVariableParams(engine, wide.c_str(), &guid, attributes, size, data);
  if (EFI_ERROR(status)) return status;
  status = RunSecureBootPreHooks(*state, wide.c_str(), &guid, attributes, size, data);
  // EFI_UNSUPPORTED means the pre-hooks leave the write to the engine. Any other status, success
  // included, is the final answer and the store is not written from here.
  if (status != EFI_UNSUPPORTED) return status;
  return SetVariableCore(engine, wide.c_str(), &guid, attributes, size, data);
}

EFI_STATUS AuthRig::Set(const std::string &name, const EFI_GUID &guid, UINT32 attributes, const Bytes &data) {
  // An empty value is passed as null with size 0, the form of a delete when no append is asked
  // for.
  return Set(name, guid, attributes, data.empty() ? nullptr : data.data(), data.size());
}

EFI_STATUS AuthRig::SetAuth(const std::string &variable, const std::string &file, UINT32 attributes) {
  const Target t = TargetOf(variable);
  return Set(t.name, t.guid, attributes, Vector("auth/" + file + ".auth"));
}

EFI_STATUS AuthRig::Seed(const std::string &name, const EFI_GUID &guid, UINT32 attributes, const Bytes &data,
                         const NvarAuthFields *fields) {
  // The engine carries the existing variable's fields over; a seeded variable gets them here.
  seeding_ = true;
  // Just the pointer is kept, for the length of this call.
  seedFields_ = fields;
  std::u16string wide = U16(name);
  const EFI_STATUS status = SetVariableCore(harness.engine, wide.c_str(), &guid, attributes, data.size(),
                                            data.empty() ? nullptr : data.data());
  // Both members are reset whatever the write returned; left set, they would let later writes
  // through unverified.
  seeding_ = false;
  seedFields_ = nullptr;
  return status;
}

std::optional<Bytes> AuthRig::Get(const std::string &name, const EFI_GUID &guid, UINT32 *attributes) {
  return harness.Get(name, guid, attributes);
}

std::optional<UINT8> AuthRig::Byte(const std::string &name, const EFI_GUID &guid) {
  auto v = Get(name, guid);
  // A missing variable and one of another size both give nullopt, so a test cannot tell them apart
  // by this result.
  if (!v || v->size() != 1) return std::nullopt;
  return (*v)[0];
}

std::optional<NvarAuthFields> AuthRig::Fields(const std::string &name, const EFI_GUID &guid) {
  std::u16string wide = U16(name);
  VariableLocation where;
  if (EFI_ERROR(FindVariable(harness.engine, NameOf(wide.c_str()), guid, false, where))) return std::nullopt;
  NvarAuthFields fields;
  // Takes the first and last record of the variable as found, in whichever store that is, so it
  // also works for one outside the writable stores.
  VariableAuthFields(harness.engine.stores[where.storeIndex], where.first, where.last, fields);
  return fields;
}

}  // namespace authtest
