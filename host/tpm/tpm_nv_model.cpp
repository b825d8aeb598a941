/*
 * Plays a TPM in memory: Execute takes a command's bytes, checks the header, lets an injected
 * response stand in for the real one, and otherwise has Dispatch parse the command and act on
 * indices_, the NV indices that outlive a Reset. Dispatch returns a response code and fills in
 * only the parameters; Execute puts the header and the session answer around them. A mangle set
 * for the command code changes the finished bytes last. After a Reset, Dispatch serves nothing but
 * Startup, which PowerOnTpm sends to any TpmDevice, this model or another.
 */
#include "host/tpm/tpm_nv_model.h"

#include <random>

#include "lib/base_lib.h"
#include "uefi/tpm20.h"

namespace host {

namespace {

constexpr UINT32 kBadAuth = 0x9A2;       // TPM_RC_BAD_AUTH for session 1
constexpr UINT32 kAuthMissing = 0x125;   // TPM_RC_AUTH_MISSING
constexpr UINT32 kAttributes = 0x182;    // TPM_RC_ATTRIBUTES for parameter 1
constexpr UINT32 kValueParam2 = 0x2C4;   // TPM_RC_VALUE for parameter 2
constexpr UINT32 kSizeRc = 0x1D5;        // TPM_RC_SIZE for parameter 1
constexpr UINT32 kHandle1 = 0x18B;
constexpr UINT32 kHandle2 = 0x28B;
constexpr UINT32 kTag = 0x01E;           // TPM_RC_BAD_TAG
constexpr UINT32 kCommandCode = 0x143;
constexpr UINT32 kInsufficient = 0x09A;  // TPM_RC_INSUFFICIENT
constexpr UINT16 kMaxNvIndexSize = 2048;

// Reads a command front to back. A read past the end yields zero or an empty buffer and clears
// `ok`; nothing sets `ok` again, so callers may do several reads and test it once. The struct
// refers to the bytes and must not outlive them.
struct Reader {
  const std::vector<UINT8> &bytes;
  size_t at;
  bool ok = true;
  UINT8 U8() {
    if (at + 1 > bytes.size()) return ok = false, 0;
    return bytes[at++];
  }
  UINT16 U16() { return static_cast<UINT16>((U8() << 8) | U8()); }
  UINT32 U32() {
    const UINT32 hi = U16();
    return (hi << 16) | U16();
  }
  std::vector<UINT8> Tpm2b() {
    const UINT16 n = U16();
    if (!ok || at + n > bytes.size()) return ok = false, std::vector<UINT8>{};
    std::vector<UINT8> v(bytes.begin() + long(at), bytes.begin() + long(at + n));
    at += n;
    return v;
  }
};

void Put16(std::vector<UINT8> &v, UINT16 x) {
  v.push_back(static_cast<UINT8>(x >> 8));
  v.push_back(static_cast<UINT8>(x));
}
void Put32(std::vector<UINT8> &v, UINT32 x) {
  Put16(v, static_cast<UINT16>(x >> 16));
  Put16(v, static_cast<UINT16>(x));
}

std::vector<UINT8> HeaderOnly(UINT16 tag, UINT32 rc) {
  std::vector<UINT8> r;
  Put16(r, tag);
  Put32(r, 10);
  Put32(r, rc);
  return r;
}

}  // namespace

bool PowerOnTpm(TpmDevice &device, std::string *error) {
  if (!device.Reset()) {
    if (error != nullptr) *error = "the TPM could not be reset: " + device.LastError();
    return false;
  }
  std::vector<UINT8> startup;
  Put16(startup, TPM_ST_NO_SESSIONS);
  Put32(startup, 12);
  Put32(startup, TPM_CC_Startup);
  Put16(startup, TPM_SU_CLEAR);
  std::vector<UINT8> response;
  // The response code lies at bytes 6 to 9, so an answer shorter than the header counts as none.
  if (!device.Execute(startup, response) || response.size() < 10) {
    if (error != nullptr) *error = "TPM2_Startup got no answer: " + device.LastError();
    return false;
  }
  const UINT32 rc = (UINT32(response[6]) << 24) | (UINT32(response[7]) << 16) | (UINT32(response[8]) << 8) | response[9];
  if (rc != TPM_RC_SUCCESS && rc != TPM_RC_INITIALIZE) {
    if (error != nullptr) *error = "TPM2_Startup answered " + std::to_string(rc);
    return false;
  }
  return true;
}

// Only the started state is lost. Indices and their locks stay, as locks are released by
// Startup(CLEAR) and not by the reset.
bool TpmNvModel::Reset() {
  started_ = false;
  return true;
}

void TpmNvModel::InjectResponse(UINT32 commandCode, UINT32 responseCode, UINT32 times) { injections_[commandCode] = {responseCode, times}; }

void TpmNvModel::MangleNext(UINT32 commandCode, std::function<void(std::vector<UINT8> &)> mangle) { mangles_[commandCode] = std::move(mangle); }

bool TpmNvModel::Execute(std::span<const UINT8> commandBytes, std::vector<UINT8> &response) {
  response.clear();
  if (!answering_) return false;
  const std::vector<UINT8> command(commandBytes.begin(), commandBytes.end());
  Reader in{command, 0};
  const UINT16 tag = in.U16();
  const UINT32 size = in.U32();
  const UINT32 code = in.U32();
  // The stated size must equal the bytes given. A command that fails here is neither logged nor
  // open to injection or mangling.
  if (!in.ok || size != command.size()) {
    response = HeaderOnly(TPM_ST_NO_SESSIONS, kInsufficient);
    return true;
  }
  log_.push_back(code);
  auto injected = injections_.find(code);
  // An injected code answers in place of Dispatch, so the command has no effect on the indices or
  // on started_.
  if (injected != injections_.end() && injected->second.times > 0) {
    const UINT32 rc = injected->second.code;
    if (--injected->second.times == 0) injections_.erase(injected);
    response = HeaderOnly(tag == TPM_ST_SESSIONS ? TPM_ST_SESSIONS : TPM_ST_NO_SESSIONS, rc);
  } else if (tag != TPM_ST_SESSIONS && tag != TPM_ST_NO_SESSIONS) {
    response = HeaderOnly(TPM_ST_NO_SESSIONS, kTag);
  } else {
    std::vector<UINT8> parameters;
    bool sessions = tag == TPM_ST_SESSIONS;
    const UINT32 rc = Dispatch(code, command, parameters, sessions);
    if (rc != TPM_RC_SUCCESS) {
      response = HeaderOnly(TPM_ST_NO_SESSIONS, rc);
    } else {
      Put16(response, sessions ? TPM_ST_SESSIONS : TPM_ST_NO_SESSIONS);
      // The size is not known yet; bytes 2 to 5 are filled in at the end. For 8 random bytes
      // without a session that is 10 + 2 + 8 = 20.
      Put32(response, 0);
      Put32(response, TPM_RC_SUCCESS);
      // With a session, the parameters' length precedes them so that a reader can find the session
      // answer behind them.
      if (sessions) Put32(response, static_cast<UINT32>(parameters.size()));
      response.insert(response.end(), parameters.begin(), parameters.end());
      if (sessions) {
        // The password session's answer: empty nonce, continueSession, empty HMAC.
        Put16(response, 0);
        response.push_back(0x01);
        Put16(response, 0);
      }
      const UINT32 total = static_cast<UINT32>(response.size());
      response[2] = static_cast<UINT8>(total >> 24);
      response[3] = static_cast<UINT8>(total >> 16);
      response[4] = static_cast<UINT8>(total >> 8);
      response[5] = static_cast<UINT8>(total);
    }
  }
  auto mangle = mangles_.find(code);
  if (mangle != mangles_.end()) {
    // Taken out of the map before it runs: it works once, and may itself call MangleNext for the
    // same code.
    auto work = std::move(mangle->second);
    mangles_.erase(mangle);
    work(response);
  }
  return true;
}

UINT32 TpmNvModel::Dispatch(UINT32 code, const std::vector<UINT8> &command, std::vector<UINT8> &out, bool &sessions) {
  Reader in{command, 10};
  if (code == TPM_CC_Startup) {
    const UINT16 type = in.U16();
    if (!in.ok) return kInsufficient;
    if (started_) return TPM_RC_INITIALIZE;
    started_ = true;
    // A lock taken by NV_ReadLock or NV_WriteLock lasts until here. Another startup type starts
    // the TPM with the locks still held.
    if (type == TPM_SU_CLEAR)
      for (auto &[handle, index] : indices_) {
        if (index.attributes & TPMA_NV_READ_STCLEAR) index.readLocked = false;
        if (index.attributes & TPMA_NV_WRITE_STCLEAR) index.writeLocked = false;
      }
    return TPM_RC_SUCCESS;
  }
  if (!started_) return TPM_RC_INITIALIZE;
  if (code == TPM_CC_Shutdown) {
    in.U16();
    return in.ok ? TPM_RC_SUCCESS : kInsufficient;
  }
  if (code == TPM_CC_GetRandom) {
    const UINT16 want = in.U16();
    if (!in.ok) return kInsufficient;
    const UINT16 n = want > 32 ? 32 : want;
    Put16(out, n);
    static std::random_device source;
    for (UINT16 i = 0; i < n; ++i) {
      UINT8 b;
      // Bytes queued in randomBytes_ are used up first, in order, which makes the result
      // predictable; after them the system's random source takes over.
      if (!randomBytes_.empty()) {
        b = randomBytes_.front();
        randomBytes_.erase(randomBytes_.begin());
      } else {
        b = static_cast<UINT8>(source());
      }
      out.push_back(b);
    }
    return TPM_RC_SUCCESS;
  }
  // The NV commands: handles, then the authorization area.
  const bool defineSpace = code == TPM_CC_NV_DefineSpace;
  const bool readPublic = code == TPM_CC_NV_ReadPublic;
  const bool known = defineSpace || readPublic || code == TPM_CC_NV_UndefineSpace || code == TPM_CC_NV_Write || code == TPM_CC_NV_Read ||
                     code == TPM_CC_NV_ReadLock || code == TPM_CC_NV_WriteLock;
  if (!known) return kCommandCode;
  if (readPublic) {
    sessions = false;
    const UINT32 handle = in.U32();
    if (!in.ok) return kInsufficient;
    auto found = indices_.find(handle);
    if (found == indices_.end()) return kHandle1;
    const Index &x = found->second;
    std::vector<UINT8> pub;
    Put32(pub, handle);
    Put16(pub, x.nameAlg);
    // Written and locked are kept apart from the attributes and merged into them only for this
    // answer.
    Put32(pub, x.attributes | (x.written ? TPMA_NV_WRITTEN : 0) | (x.readLocked ? TPMA_NV_READLOCKED : 0) | (x.writeLocked ? TPMA_NV_WRITELOCKED : 0));
    Put16(pub, static_cast<UINT16>(x.authPolicy.size()));
    pub.insert(pub.end(), x.authPolicy.begin(), x.authPolicy.end());
    Put16(pub, x.dataSize);
    Put16(out, static_cast<UINT16>(pub.size()));
    out.insert(out.end(), pub.begin(), pub.end());
    Put16(out, 0);  // the name is not computed by this model
    return TPM_RC_SUCCESS;
  }
  const UINT32 authHandle = in.U32();
  const UINT32 indexHandle = defineSpace ? 0 : in.U32();
  if (!in.ok) return kInsufficient;
  if (!sessions) return kAuthMissing;
  const UINT32 authSize = in.U32();
  // Just one password session fits: with an empty nonce and password it takes 4 + 2 + 1 + 2 = 9
  // bytes. Ending anywhere but at authEnd means a wrong size or a second session.
  const size_t authEnd = in.at + authSize;
  const UINT32 sessionHandle = in.U32();
  in.Tpm2b();  // nonce
  in.U8();     // attributes
  const std::vector<UINT8> password = in.Tpm2b();
  if (!in.ok || in.at != authEnd) return kInsufficient;
  if (sessionHandle != TPM_RS_PW) return 0x98E;  // TPM_RC_HANDLE for session 1... as the firmware reads it
  if (authHandle != TPM_RH_OWNER) return kHandle1;
  if (password != ownerAuth_) return kBadAuth;

  if (defineSpace) {
    const std::vector<UINT8> auth = in.Tpm2b();
    const UINT16 publicSize = in.U16();
    const size_t publicStart = in.at;
    Index x;
    const UINT32 handle = in.U32();
    x.nameAlg = in.U16();
    x.attributes = in.U32();
    const UINT16 policySize = in.U16();
    // Stops at the first failed read, so a false policy size does not run on to 65535 bytes.
    for (UINT16 i = 0; i < policySize && in.ok; ++i) x.authPolicy.push_back(in.U8());
    x.dataSize = in.U16();
    // Without a policy the public area is 4 + 2 + 4 + 2 + 2 = 14 bytes, and the stated size must
    // be just that.
    if (!in.ok || in.at - publicStart != publicSize) return kSizeRc;
    x.auth = auth;
    if ((handle >> 24) != 0x01) return kValueParam2;
    if (indices_.count(handle) != 0) return TPM_RC_NV_DEFINED;
    if (x.dataSize > kMaxNvIndexSize) return 0x2D5;
    if ((x.attributes & (TPMA_NV_PPWRITE | TPMA_NV_OWNERWRITE | TPMA_NV_AUTHWRITE | TPMA_NV_POLICYWRITE)) == 0 ||
        (x.attributes & (TPMA_NV_PPREAD | TPMA_NV_OWNERREAD | TPMA_NV_AUTHREAD | TPMA_NV_POLICYREAD)) == 0)
      return kAttributes;
    // Fresh contents are 0xFF, but NV_Read gives them out only once `written` is set.
    x.data.assign(x.dataSize, 0xFF);
    indices_[handle] = x;
    return TPM_RC_SUCCESS;
  }
  auto found = indices_.find(indexHandle);
  if (found == indices_.end()) return kHandle2;
  Index &x = found->second;
  switch (code) {
    case TPM_CC_NV_UndefineSpace:
      // `x` refers into the erased entry, so nothing may use it after this.
      indices_.erase(found);
      return TPM_RC_SUCCESS;
    case TPM_CC_NV_Write: {
      const std::vector<UINT8> data = in.Tpm2b();
      const UINT16 offset = in.U16();
      if (!in.ok) return kInsufficient;
      if ((x.attributes & TPMA_NV_OWNERWRITE) == 0) return TPM_RC_NV_AUTHORIZATION;
      if (x.writeLocked) return TPM_RC_NV_LOCKED;
      // The range is tested against the defined size: with 32 bytes, 4 bytes at offset 30 would
      // end at 34 and are refused whole.
      if (size_t(offset) + data.size() > x.dataSize) return TPM_RC_NV_RANGE;
      std::copy(data.begin(), data.end(), x.data.begin() + offset);
      // A successful write marks the whole index, so bytes not yet written then read as 0xFF.
      x.written = true;
      return TPM_RC_SUCCESS;
    }
    case TPM_CC_NV_Read: {
      const UINT16 size = in.U16();
      const UINT16 offset = in.U16();
      if (!in.ok) return kInsufficient;
      if ((x.attributes & TPMA_NV_OWNERREAD) == 0) return TPM_RC_NV_AUTHORIZATION;
      if (x.readLocked) return TPM_RC_NV_LOCKED;
      if (!x.written) return TPM_RC_NV_UNINITIALIZED;
      if (size_t(offset) + size > x.dataSize) return TPM_RC_NV_RANGE;
      Put16(out, size);
      out.insert(out.end(), x.data.begin() + offset, x.data.begin() + offset + size);
      return TPM_RC_SUCCESS;
    }
    case TPM_CC_NV_ReadLock:
      // Only an index with this attribute can be locked, because Startup releases locks by it;
      // another would stay locked for good.
      if ((x.attributes & TPMA_NV_READ_STCLEAR) == 0) return kAttributes;
      x.readLocked = true;
      return TPM_RC_SUCCESS;
    case TPM_CC_NV_WriteLock:
      if ((x.attributes & TPMA_NV_WRITE_STCLEAR) == 0) return kAttributes;
      x.writeLocked = true;
      return TPM_RC_SUCCESS;
    default:
      return kCommandCode;
  }
}

}  // namespace host
