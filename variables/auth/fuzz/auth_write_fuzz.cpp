// Hostile authenticated writes: the descriptor, the signature, the payload's signature lists and
// the stored variables they are checked against all come from the input. Each input seeds PK, KEK
// and dbr (any bytes, as a damaged flash could hold them), states whether the target exists and
// with what authentication fields, then runs VerifyAuthenticatedWrite on the request, the list
// check and merge on its bytes, and the whole write pipeline of a driver.
//
// Input: flags, name index, attributes, existing count (8), existing digest (32), then five chunks
// each led by a u16 length: PK, KEK, dbr, the existing value, the request's data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/digital_signature.h"
#include "variables/auth_signature_list.h"
#include "variables/secure_boot.h"

using namespace variables;

namespace {

constexpr EFI_GUID kPrivate = {0x6A4E1A55, 0x0C7B, 0x4D1B, {0x9E, 0x4A, 0x2A, 0x57, 0xF0, 0xC9, 0xE1, 0xD3}};

struct Name {
  const CHAR16 *name;
  const EFI_GUID *guid;
};
const Name kNames[] = {{u"PK", &kEfiGlobalVariableGuid},     {u"KEK", &kEfiGlobalVariableGuid},
                       {u"db", &kEfiImageSecurityDatabaseGuid}, {u"dbx", &kEfiImageSecurityDatabaseGuid},
                       {u"dbr", &kEfiImageSecurityDatabaseGuid}, {u"OsRecovery0001", &kPrivate},
                       {u"OsRecoveryOrder", &kEfiGlobalVariableGuid}, {u"QelFuzzPrivate", &kPrivate}};

struct Rig {
  NvramPlatform platform{};
  NvramEngine engine;
  SecureBootState *state = nullptr;
  bool seeding = false;
  const NvarAuthFields *seedFields = nullptr;
};

Rig &TheRig();

EFI_STATUS EFIAPI Allocate(NvramPlatform *, UINTN size, void **buffer) {
  *buffer = std::malloc(size);
  return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
void EFIAPI Free(NvramPlatform *, void *buffer, UINTN) { std::free(buffer); }
EFI_STATUS EFIAPI Pool(EFI_MEMORY_TYPE, UINTN size, void **buffer) { return Allocate(nullptr, size, buffer); }

EFI_STATUS EFIAPI Step(NvramPlatform *, NvarAuthRequest *request) {
  Rig &rig = TheRig();
  if (rig.seeding) {
    if (rig.seedFields) request->fields = *rig.seedFields;
    return EFI_SUCCESS;
  }
  return VerifyAuthenticatedWrite(*rig.state, *request);
}

Rig &TheRig() {
  static Rig *rig = [] {
    auto *r = new Rig;
    r->platform.Allocate = Allocate;
    r->platform.Free = Free;
    r->platform.AuthenticatedWrite = Step;
    if (EFI_ERROR(NvramEngineLoad(r->engine, &r->platform, nullptr, nullptr))) std::abort();
    crypto::StartDigitalSignatureService(Pool, nullptr);
    r->state = new SecureBootState;
    r->state->engine = &r->engine;
    r->state->mergeBuffer = new UINT8[kAuthPayloadBufferSize];
    r->state->mergeBufferSize = kAuthPayloadBufferSize;
    return r;
  }();
  return *rig;
}

void Seed(Rig &rig, const CHAR16 *name, const EFI_GUID &guid, UINT32 attributes, std::span<const UINT8> data,
          const NvarAuthFields *fields) {
  rig.seeding = true;
  rig.seedFields = fields;
  SetVariableCore(rig.engine, name, &guid, 0, 0, nullptr);
  if (!data.empty()) SetVariableCore(rig.engine, name, &guid, attributes, data.size(), data.data());
  rig.seeding = false;
  rig.seedFields = nullptr;
}

struct Input {
  const uint8_t *at;
  size_t left;
  bool Chunk(std::span<const UINT8> &out) {
    if (left < 2) return false;
    const size_t n = std::min<size_t>(at[0] | (at[1] << 8), left - 2);
    out = std::span<const UINT8>(at + 2, n);
    at += 2 + n;
    left -= 2 + n;
    return true;
  }
};

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t kHead = 3 + 8 + 32;
  if (size < kHead || size > 0x12000) return 0;
  Rig &rig = TheRig();
  SecureBootState &state = *rig.state;
  const UINT8 flags = data[0];
  const Name &target = kNames[data[1] % (sizeof(kNames) / sizeof(kNames[0]))];
  const UINT32 attributes = data[2] & 0x7F;
  NvarAuthFields fields;
  std::memcpy(&fields.count, data + 3, 8);
  std::memcpy(fields.digest, data + 11, 32);
  Input in{data + kHead, size - kHead};
  std::span<const UINT8> pk, kek, dbr, existing, request;
  in.Chunk(pk);
  in.Chunk(kek);
  in.Chunk(dbr);
  in.Chunk(existing);
  in.Chunk(request);

  state.mode = flags >> 6;
  state.pendingMode = (flags & 0x08) ? kModeAudit : kNoPendingMode;
  state.phase = (flags & 0x04) ? kPhaseBoot : kPhaseStart;
  state.endOfDxe = false;
  state.signature = (flags & 0x20) ? nullptr : &crypto::SignatureService().protocol;
  NvarAuthFields timeBased;
  timeBased.kind = kNvarExtTimeBased;
  Seed(rig, u"PK", kEfiGlobalVariableGuid, 0x27, pk, &timeBased);
  Seed(rig, u"KEK", kEfiGlobalVariableGuid, 0x27, kek, &timeBased);
  Seed(rig, u"dbr", kEfiImageSecurityDatabaseGuid, 0x27, dbr, &timeBased);
  const UINT8 access = 0;
  Seed(rig, kSystemAccessName, kSystemAccessGuid, 0x02,
       (flags & 0x10) ? std::span<const UINT8>(&access, 1) : std::span<const UINT8>(), nullptr);
  const bool exists = (flags & 0x01) != 0;
  fields.kind = (flags & 0x02) ? kNvarExtCountBased : kNvarExtTimeBased;
  const UINT8 placeholder = 0;
  Seed(rig, target.name, *target.guid, fields.kind | 0x07,
       exists ? (existing.empty() ? std::span<const UINT8>(&placeholder, 1) : existing) : std::span<const UINT8>(),
       &fields);

  // The step on its own, with the existing variable as the request describes it.
  std::vector<UINT8> copy(request.begin(), request.end());
  NvarAuthRequest r{};
  r.name = target.name;
  r.guid = target.guid;
  r.attributes = attributes;
  r.data = copy.empty() ? nullptr : copy.data();
  r.dataSize = copy.size();
  r.exists = exists;
  r.existingAttributes = fields.kind | 0x07;
  r.existingData = existing;
  r.fields = fields;
  const EFI_STATUS status = VerifyAuthenticatedWrite(state, r);
  if (!EFI_ERROR(status) && status != EFI_ALREADY_STARTED && r.dataSize != 0) {
    // What the engine writes lies inside the request or the state's merge buffer.
    const auto *p = static_cast<const UINT8 *>(r.data);
    const bool inRequest = p >= copy.data() && r.dataSize <= copy.size() && p - copy.data() <= std::ptrdiff_t(copy.size() - r.dataSize);
    const bool inMerge = p >= state.mergeBuffer && r.dataSize <= state.mergeBufferSize &&
                         p - state.mergeBuffer <= std::ptrdiff_t(state.mergeBufferSize - r.dataSize);
    Check(inRequest || inMerge);
  }

  // The list check and merge on the raw bytes.
  UINT32 lists = 0;
  if (!EFI_ERROR(ValidateSignatureLists(copy.empty() ? nullptr : copy.data(), copy.size(), lists))) {
    UINTN merged = copy.size();
    const EFI_STATUS m = MergeSignatureLists(copy.data(), merged, existing);
    Check(merged <= request.size());
    Check((m == EFI_ALREADY_STARTED) == (merged == 0));
    // What is left is still a chain of whole lists.
    Check(ForEachSignatureList(std::span<const UINT8>(copy.data(), merged), [](const SignatureListView &) { return true; }) == SignatureWalk::End);
  }

  // The whole write as a driver runs it.
  if (!EFI_ERROR(CheckSetVariableParams(rig.engine, target.name, target.guid, attributes, request.size(), request.data())) &&
      RunSecureBootPreHooks(state, target.name, target.guid, attributes, request.size(), request.data()) == EFI_UNSUPPORTED)
    SetVariableCore(rig.engine, target.name, target.guid, attributes, request.size(), request.data());
  return 0;
}
