/*
 * Simulates the security side of a self-encrypting drive: it holds PINs, one locking range, shadow
 * MBR flags and a media key generation, and answers TCG ComPackets. Send parses a packet and
 * routes it either to the session manager or to the open session; both leave their answer in a
 * queue that later Receive calls drain. The single session records which authorities have proved
 * their PIN, and Get, Set, Activate, Revert and Erase consult it before they act. Gate turns the
 * resulting lock flags into a verdict on media access. The handler at the end connects this to
 * trusted commands and resets, while SaveState and LoadState carry the lasting part across runs.
 */
#include "host/disk/tcg_tper.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

namespace host {

using tcgwire::Encoder;
using tcgwire::Value;

namespace {

using Uid = std::vector<UINT8>;
// Objects, authorities and methods are recognised by comparing the whole 8-byte vector, so a UID
// of another length matches none of these.
const Uid kSmUid = {0, 0, 0, 0, 0, 0, 0, 0xFF};
const Uid kThisSp = {0, 0, 0, 0, 0, 0, 0, 0x01};
const Uid kAdminSp = {0, 0, 0x02, 0x05, 0, 0, 0, 0x01};
const Uid kLockingSp = {0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
const Uid kLockingSpEnterprise = {0, 0, 0x02, 0x05, 0, 0x01, 0, 0x01};
const Uid kAnybody = {0, 0, 0, 0x09, 0, 0, 0, 0x01};
const Uid kSid = {0, 0, 0, 0x09, 0, 0, 0, 0x06};
const Uid kAdmin1 = {0, 0, 0, 0x09, 0, 0x01, 0, 0x01};
const Uid kPsid = {0, 0, 0, 0x09, 0, 0x01, 0xFF, 0x01};
const Uid kBandMaster0 = {0, 0, 0, 0x09, 0, 0, 0x80, 0x01};
const Uid kEraseMaster = {0, 0, 0, 0x09, 0, 0, 0x84, 0x01};
const Uid kCPinSid = {0, 0, 0, 0x0B, 0, 0, 0, 0x01};
const Uid kCPinMsid = {0, 0, 0, 0x0B, 0, 0, 0x84, 0x02};
const Uid kCPinPsid = {0, 0, 0, 0x0B, 0, 0x01, 0xFF, 0x01};
const Uid kCPinAdmin1 = {0, 0, 0, 0x0B, 0, 0x01, 0, 0x01};
const Uid kCPinBandMaster0 = {0, 0, 0, 0x0B, 0, 0, 0x80, 0x01};
const Uid kCPinEraseMaster = {0, 0, 0, 0x0B, 0, 0, 0x84, 0x01};
const Uid kGlobalRange = {0, 0, 0x08, 0x02, 0, 0, 0, 0x01};
const Uid kMbrControl = {0, 0, 0x08, 0x03, 0, 0, 0, 0x01};
const Uid kDataRemoval = {0, 0, 0x11, 0x01, 0, 0, 0, 0x01};
const Uid kStartSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
const Uid kSyncSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x03};
const Uid kProperties = {0, 0, 0, 0, 0, 0, 0xFF, 0x01};
const Uid kAuthenticate = {0, 0, 0, 0x06, 0, 0, 0, 0x0C};
const Uid kRevertSp = {0, 0, 0, 0x06, 0, 0, 0, 0x11};
const Uid kGetOpal = {0, 0, 0, 0x06, 0, 0, 0, 0x16};
const Uid kSetOpal = {0, 0, 0, 0x06, 0, 0, 0, 0x17};
const Uid kGetEnterprise = {0, 0, 0, 0x06, 0, 0, 0, 0x06};
const Uid kSetEnterprise = {0, 0, 0, 0x06, 0, 0, 0, 0x07};
const Uid kRevert = {0, 0, 0, 0x06, 0, 0, 0x02, 0x02};
const Uid kActivate = {0, 0, 0, 0x06, 0, 0, 0x02, 0x03};
const Uid kErase = {0, 0, 0, 0x06, 0, 0, 0x08, 0x03};

// Codes sent in the status list of a method reply. Note that a wrong PIN and a missing authority
// both come back as kNotAuthorized, while kLockedOut means the PIN was not even compared.
constexpr UINT8 kSuccess = 0x00, kNotAuthorized = 0x01, kSpBusy = 0x03, kNoSessions = 0x07, kInvalidParameter = 0x0C, kLockedOut = 0x12;

// Column numbers and names of the objects this TPer keeps.
struct ColumnName {
  UINT64 number;
  const char *name;
};
// Get and Set recognise an object's kind by the address of its column table (columns.data() ==
// kCPinColumns), so each table must stay a separate array and must not be copied. Opal-style
// requests match on the number, Enterprise ones on the name. Get also walks the table in order, so
// the order here is the order of the reply.
constexpr ColumnName kCPinColumns[] = {{3, "PIN"}, {5, "TryLimit"}, {6, "Tries"}};
constexpr ColumnName kAuthorityColumns[] = {{5, "Enabled"}};
constexpr ColumnName kSpColumns[] = {{6, "LifeCycleState"}};
constexpr ColumnName kRangeColumns[] = {{3, "RangeStart"},       {4, "RangeLength"}, {5, "ReadLockEnabled"}, {6, "WriteLockEnabled"},
                                        {7, "ReadLocked"},       {8, "WriteLocked"}, {9, "LockOnReset"}};
constexpr ColumnName kMbrColumns[] = {{1, "Enable"}, {2, "Done"}};
constexpr ColumnName kRemovalColumns[] = {{1, "ActiveDataRemovalMechanism"}};

// Writes big-endian into space that must already exist; nothing is resized. With value 0x0203 and
// width 2 the shifts are 8 and 0, giving the bytes 02 03.
void Be(std::vector<UINT8> &out, size_t at, UINT64 value, int width) {
  for (int i = 0; i < width; ++i) out[at + i] = static_cast<UINT8>(value >> (8 * (width - 1 - i)));
}

std::string Hex(const std::vector<UINT8> &v) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (UINT8 b : v) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Reads back what Hex writes, so only lower-case digits are accepted. An empty string succeeds
// with an empty result, and the limit of 256 characters means at most 128 bytes. After a bad
// digit, out may hold the bytes decoded so far, so callers must use it only on success.
bool Unhex(const std::string &s, std::vector<UINT8> &out) {
  if (s.size() % 2 != 0 || s.size() > 256) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    const int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<UINT8>(hi << 4 | lo));
  }
  return true;
}

}  // namespace

// These names are also the words ParseSscKind accepts and the "kind" line of a saved state, so
// changing one makes existing state texts fail to load. The return after the switch covers a value
// outside the enum.
const char *SscKindName(SscKind kind) {
  switch (kind) {
    case SscKind::None: return "none";
    case SscKind::Opal2: return "opal2";
    case SscKind::Opalite: return "opalite";
    case SscKind::Pyrite1: return "pyrite1";
    case SscKind::Pyrite2: return "pyrite2";
    case SscKind::Ruby: return "ruby";
    case SscKind::Enterprise: return "enterprise";
  }
  return "none";
}

const char *SscKindTitle(SscKind kind) {
  switch (kind) {
    case SscKind::None: return "no TPer";
    case SscKind::Opal2: return "Opal 2";
    case SscKind::Opalite: return "Opalite";
    case SscKind::Pyrite1: return "Pyrite 1";
    case SscKind::Pyrite2: return "Pyrite 2";
    case SscKind::Ruby: return "Ruby";
    case SscKind::Enterprise: return "Enterprise";
  }
  return "no TPer";
}

// Compares against SscKindName itself, so the two cannot drift apart; a new kind has to be added
// to this list to be parsed. On failure kind keeps its previous value.
bool ParseSscKind(const std::string &text, SscKind &kind) {
  for (SscKind k : {SscKind::None, SscKind::Opal2, SscKind::Opalite, SscKind::Pyrite1, SscKind::Pyrite2, SscKind::Ruby, SscKind::Enterprise})
    if (text == SscKindName(k)) {
      kind = k;
      return true;
    }
  return false;
}

// Factory has to come first, because PowerOn reads the life cycle and the range settings that
// Factory sets.
TcgTper::TcgTper(TperConfig config) : config_(std::move(config)) {
  Factory();
  PowerOn();
}

// Decides both the 0x0402 descriptor in Level0 and protocol 0x02 in SupportedProtocols, which
// keeps the two reports consistent.
bool TcgTper::HasBlockSid() const { return config_.kind != SscKind::Pyrite1 && config_.kind != SscKind::Enterprise && config_.kind != SscKind::None; }
bool TcgTper::HasDataRemoval() const { return config_.kind == SscKind::Opal2 || config_.kind == SscKind::Pyrite2 || config_.kind == SscKind::Ruby; }
bool TcgTper::Encrypts() const { return config_.kind != SscKind::Pyrite1 && config_.kind != SscKind::Pyrite2 && config_.kind != SscKind::None; }

// Puts the four owner PINs back to the MSID, while the PSID keeps its own value from the
// configuration. Life cycle 9 is active and 8 inactive; an Enterprise drive starts active because
// it has no Activate step. Media contents and the open session are not touched here: callers that
// revert a drive also call NewKey and end the session.
void TcgTper::Factory() {
  const std::vector<UINT8> msid = Bytes(config_.msid);
  for (Pin *pin : {&sid_, &admin1_, &bandMaster0_, &eraseMaster_}) *pin = Pin{msid, config_.tryLimit, 0};
  psid_ = Pin{Bytes(config_.psid), config_.tryLimit, 0};
  lifeCycle_ = Enterprise() ? 9 : 8;
  range_ = Range{};
  mbrEnable_ = mbrDone_ = false;
  psidEnabled_ = config_.psidEnabled;
}

// What a power cycle loses: the session, replies not yet fetched, failed-try counts, the SID block
// and the MBR done flag. PIN values, tries limits and lock settings survive, so a lockout lasts
// until the next power-on and no longer.
void TcgTper::PowerOn() {
  session_ = Session{};
  replies_.clear();
  lateLeft_ = 0;
  for (Pin *pin : {&sid_, &admin1_, &bandMaster0_, &eraseMaster_, &psid_}) pin->tries = 0;
  faults_.sidBlocked = false;
  const bool active = Enterprise() || lifeCycle_ == 9;
  // Value 0 in lockOnReset stands for the power cycle. The flags are assigned rather than merged,
  // so a direction whose lock is not enabled comes up unlocked even if it was locked before. With
  // read enabled and write disabled, the result is read locked and write open.
  if (active && std::find(range_.lockOnReset.begin(), range_.lockOnReset.end(), 0) != range_.lockOnReset.end()) {
    range_.readLocked = range_.readLockEnabled;
    range_.writeLocked = range_.writeLockEnabled;
  }
  mbrDone_ = false;
}

// A count at or above the limit makes the next Authenticate answer kLockedOut until PowerOn clears
// it, which gives a direct way into the locked-out state.
void TcgTper::SetTries(UINT32 sidTries, UINT32 bandMaster0Tries) {
  sid_.tries = sidTries;
  bandMaster0_.tries = bandMaster0Tries;
}

// A limit of 0 turns lockout off, since Authenticate tests the count only when the limit is
// nonzero.
void TcgTper::SetTryLimit(UINT32 limit) {
  for (Pin *pin : {&sid_, &admin1_, &bandMaster0_, &eraseMaster_, &psid_}) pin->tryLimit = limit;
}

// Models the effect of discarding the media key. The generation goes up even when no media is
// attached, so Describe and SaveState still show that it happened. Pyrite 1 leaves the data as it
// is, Pyrite 2 overwrites it with zeros, and the encrypting kinds turn it into noise.
void TcgTper::NewKey() {
  ++keyGeneration_;
  if (media_ == nullptr || config_.kind == SscKind::Pyrite1) return;
  if (config_.kind == SscKind::Pyrite2) {
    std::fill(media_->begin(), media_->end(), 0);
    return;
  }
  // What was written under the old key now decrypts to noise.
  UINT64 x = 0x9E3779B97F4A7C15ull * (keyGeneration_ + 1);
  // A xorshift generator seeded from the key generation: each new key gives different contents,
  // yet the same generation gives the same bytes again, so a run can be repeated.
  for (UINT8 &b : *media_) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<UINT8>(x);
  }
}

// The offset and length have no names because the one range covers the whole medium: a set flag
// denies that direction everywhere.
EFI_STATUS TcgTper::Gate(UINT64, UINT64, bool write) const {
  if (config_.kind == SscKind::None) return EFI_SUCCESS;
  if (write ? range_.writeLocked : range_.readLocked) return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

// ---- Level 0 --------------------------------------------------------------------------------

std::vector<UINT8> TcgTper::Level0() const {
  // Builds the discovery reply as a 48-byte header followed by feature descriptors. The total
  // length in the first four bytes can be filled in only at the end, once every descriptor has
  // been appended.
  std::vector<UINT8> out(48, 0);
  Be(out, 4, 1, 4);  // data structure revision
  auto add = [&out](UINT16 code, UINT8 version, std::vector<UINT8> data) {
    // Each descriptor has a 4-byte header: two bytes of code, the version in the high nibble, then
    // the length of the data without the header. That length is one byte, so data must stay below
    // 256 bytes. Twelve data bytes at version 1 give 10 0C after the code.
    const size_t at = out.size();
    out.resize(at + 4 + data.size());
    Be(out, at, code, 2);
    out[at + 2] = static_cast<UINT8>(version << 4);
    out[at + 3] = static_cast<UINT8>(data.size());
    std::copy(data.begin(), data.end(), out.begin() + at + 4);
  };
  add(0x0001, 1, {0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // sync and streaming supported
  const bool lockingEnabled = Enterprise() || lifeCycle_ == 9;
  UINT8 locking = 0x01;  // locking supported
  if (lockingEnabled) locking |= 0x02;
  // Bit 0x04 reports either direction being locked. For an active Opal 2 drive with reads locked,
  // the MBR enabled and not done, the byte becomes 01 | 02 | 04 | 08 | 10 = 0x1F.
  if (range_.readLocked || range_.writeLocked) locking |= 0x04;
  if (Encrypts()) locking |= 0x08;
  if (mbrEnable_) locking |= 0x10;
  if (mbrDone_) locking |= 0x20;
  add(0x0002, 1, {locking, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  if (config_.kind != SscKind::Pyrite1 && config_.kind != SscKind::Pyrite2) {
    std::vector<UINT8> geometry(28, 0);
    geometry[0] = 0x01;
    Be(geometry, 8, 512, 4);  // logical block size
    // The granularity counts logical blocks, so 8 blocks of 512 bytes ask for 4096-byte alignment.
    Be(geometry, 12, 8, 8);   // alignment granularity
    add(0x0003, 1, geometry);
  }
  std::vector<UINT8> ssc(16, 0);
  Be(ssc, 0, config_.baseComId, 2);
  Be(ssc, 2, 1, 2);  // one ComID
  // The feature code tells the host which command set to speak. It also selects the descriptor
  // version below, and whether the locking admin and user counts are filled in.
  UINT16 code = 0;
  switch (config_.kind) {
    case SscKind::Opal2: code = 0x0203; break;
    case SscKind::Opalite: code = 0x0301; break;
    case SscKind::Pyrite1: code = 0x0302; break;
    case SscKind::Pyrite2: code = 0x0303; break;
    case SscKind::Ruby: code = 0x0304; break;
    case SscKind::Enterprise: code = 0x0100; break;
    case SscKind::None: break;
  }
  if (code == 0x0203 || code == 0x0304) {
    Be(ssc, 5, 4, 2);  // locking admins
    Be(ssc, 7, 8, 2);  // locking users
  }
  ssc[9] = 0;  // the initial C_PIN_SID is the MSID
  add(code, code == 0x0100 ? 1 : 2, ssc);
  // Bit 0 says whether the SID PIN has been changed from its initial value, bit 1 whether SID
  // authentication is blocked until the next power-on.
  if (HasBlockSid()) add(0x0402, 1, {static_cast<UINT8>((Owned() ? 0x01 : 0) | (faults_.sidBlocked ? 0x02 : 0)), 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  if (HasDataRemoval()) {
    std::vector<UINT8> removal(32, 0);
    // The mechanism number picks both a bit and a two-byte time slot. With m = 2 the bit is 0x04
    // and the time goes to bytes 8 and 9. It has to be 0 to 7, or the bit is lost in the cast to
    // one byte.
    const UINT8 m = config_.activeRemovalMechanism;
    removal[2] = static_cast<UINT8>(1u << m);                                       // supported
    removal[3] = static_cast<UINT8>(config_.removalTimeInMinutes ? (1u << m) : 0);  // time format
    Be(removal, 4 + 2 * m, config_.removalTime, 2);
    add(0x0404, 1, removal);
  }
  // The length does not count its own four bytes: a reply of 100 bytes carries 96.
  Be(out, 0, out.size() - 4, 4);
  return out;
}

// Answers protocol 0x00: an 8-byte header with the count in its last two bytes, then the protocol
// numbers. An Opal 2 drive with no others lists 00 01 02, so the count is 3 and the reply is 11
// bytes. Duplicates in others are kept.
std::vector<UINT8> TcgTper::SupportedProtocols(const std::vector<UINT8> &others) const {
  std::vector<UINT8> list = {0x00};
  if (config_.kind != SscKind::None) list.push_back(0x01);
  if (HasBlockSid()) list.push_back(0x02);
  for (UINT8 p : others) list.push_back(p);
  // The caller's protocols may come in any order and may lie below ours, so the list is put in
  // ascending order after they are added.
  std::sort(list.begin(), list.end());
  std::vector<UINT8> out(8 + list.size(), 0);
  Be(out, 6, list.size(), 2);
  std::copy(list.begin(), list.end(), out.begin() + 8);
  return out;
}

// ---- Transfers ------------------------------------------------------------------------------

void TcgTper::Queue(std::vector<UINT8> reply) {
  // The hook is taken out and cleared before it runs, so it alters exactly one reply, and it may
  // install a new hook for the next one without having it wiped.
  if (faults_.mangleNextReply) {
    auto mangle = std::move(faults_.mangleNextReply);
    faults_.mangleNextReply = nullptr;
    mangle(reply);
  }
  replies_.push_back(std::move(reply));
  // The delay restarts with every queued reply, so the countdown always begins from the full
  // number of late answers.
  lateLeft_ = faults_.lateAnswers;
}

// False means the transfer itself fails: there is no TPer, or the protocol is not 0x01. A packet
// that is accepted but cannot be used still returns true and gets no reply; the reason goes to the
// log, and the host notices only that Receive has nothing for it.
bool TcgTper::Send(UINT8 protocol, UINT16 comId, std::span<const UINT8> data) {
  if (config_.kind == SscKind::None || protocol != 0x01) return false;
  // Recorded before any check of the contents, so sent_ also holds packets that are dropped below.
  sent_.emplace_back(data.begin(), data.end());
  if (comId != config_.baseComId) {
    log_.push_back("dropped: ComID " + std::to_string(comId));
    return true;
  }
  tcgwire::Inbound in;
  const std::string error = tcgwire::ReadComPacket(data, in);
  if (!error.empty()) {
    log_.push_back("dropped: " + error);
    return true;
  }
  // The length field at bytes 16 to 19 does not include the 20-byte header. A field of 00 00 01 00
  // means 256, so 276 bytes are held against the limit. Indexing data here relies on ReadComPacket
  // having rejected anything shorter than that header.
  const UINT64 comLength = 20 + (UINT64(data[16]) << 24 | UINT64(data[17]) << 16 | UINT64(data[18]) << 8 | data[19]);
  if (in.comId != config_.baseComId || in.comIdExtension != 0) {
    log_.push_back("dropped: ComPacket for another ComID");
  } else if (comLength > config_.maxComPacketSize || in.packetCount != 1 || in.subPacketCount != 1) {
    log_.push_back("dropped: over the TPer's limits");
  } else if (in.tsn == 0 && in.hsn == 0) {
    // Session numbers 0 and 0 address the session manager, which has to be reachable with no
    // session open.
    SessionManager(in);
  } else if (!session_.open || in.tsn != session_.tsn || in.hsn != session_.hsn) {
    log_.push_back("dropped: no such session");
  } else {
    // Reached only when both the TPer's and the host's session numbers match the open session, so
    // packets left over from an earlier session are not executed.
    InSession(in);
  }
  return true;
}

// Clearing the buffer first leaves zeros after a short reply. A reply larger than the buffer is
// cut off, and since it has already left the queue, the rest cannot be fetched later. A ComID
// other than discovery or the base one yields all zeros and still succeeds.
bool TcgTper::Receive(UINT8 protocol, UINT16 comId, std::span<UINT8> out) {
  std::fill(out.begin(), out.end(), 0);
  if (config_.kind == SscKind::None || protocol != 0x01) return false;
  std::vector<UINT8> reply;
  if (comId == 0x0001) {
    reply = Level0();
  } else if (comId == config_.baseComId) {
    // A late reply stays queued while the host is told to ask again. With lateAnswers at 2, the
    // first two calls get the bare header and the third gets the reply.
    if (!replies_.empty() && lateLeft_ > 0) {
      --lateLeft_;
      reply = tcgwire::WriteComPacket(comId, 0, 0, 0, {}, 1);
      reply.resize(20);  // header only: Length 0, OutstandingData 1
      reply[16] = reply[17] = reply[18] = reply[19] = 0;
    } else if (!replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.erase(replies_.begin());
    } else {
      // Nothing is queued: an empty header without outstanding data, which tells the host to stop
      // polling.
      reply = tcgwire::WriteComPacket(comId, 0, 0, 0, {});
      reply.resize(20);
      reply[16] = reply[17] = reply[18] = reply[19] = 0;
    }
  }
  std::copy_n(reply.begin(), std::min(reply.size(), out.size()), out.begin());
  return true;
}

// ---- Session manager ------------------------------------------------------------------------

void TcgTper::SessionManager(const tcgwire::Inbound &in) {
  const auto &t = in.tokens;
  // Call SMUID method [ params ] EOD [ status ... ]
  if (t.size() < 6 || t[0].type != Value::Type::Call || !t[1].IsBytes() || !t[2].IsBytes() || !t[3].IsList() ||
      t[4].type != Value::Type::EndOfData || !t[5].IsList() || t[1].bytes != kSmUid) {
    log_.push_back("dropped: not a session manager call");
    return;
  }
  // The delta makes replies carry a ComID other than the one addressed; 0 leaves it right. Receive
  // still hands them out on the base ComID.
  const UINT16 comId = static_cast<UINT16>(config_.baseComId + faults_.replyComIdDelta);
  const auto &params = t[3].items;
  if (t[2].bytes == kProperties) {
    log_.push_back("Properties");
    Encoder e;
    // 0xF8 is the call token. Two lists are opened because the method's parameter list has a
    // single element, the list of properties.
    e.Token(0xF8).Uid(kSmUid).Uid(kProperties).Open().Open();
    // The sizes shrink by the headers around them: 20 bytes for the ComPacket, and 56 for
    // ComPacket, packet and subpacket together. A limit of 2048 gives 2028 and 1992. The values of
    // 1 for packets and subpackets match what Send enforces.
    const std::pair<const char *, UINT64> props[] = {{"MaxComPacketSize", config_.maxComPacketSize}, {"MaxResponseComPacketSize", config_.maxComPacketSize},
                                                     {"MaxPacketSize", config_.maxComPacketSize - 20}, {"MaxIndTokenSize", config_.maxComPacketSize - 56},
                                                     {"MaxPackets", 1}, {"MaxSubpackets", 1}, {"MaxMethods", 1}, {"MaxSessions", 1}, {"MaxAuthentications", 2}};
    for (const auto &[name, value] : props) e.NameOpen().Text(name).Uint(value).NameClose();
    e.Close().Close().Status(kSuccess);
    Queue(tcgwire::WriteComPacket(comId, 0, 0, 0, e.Stream()));
    return;
  }
  if (t[2].bytes != kStartSession) {
    log_.push_back("dropped: unknown session manager method");
    return;
  }
  // A refusal is still a SyncSession reply, with an empty parameter list and the error in its
  // status, so the host gets an answer. The open session, if there is one, stays as it was.
  auto refuse = [&](UINT8 status, const std::string &why) {
    log_.push_back("StartSession refused " + std::to_string(status) + ": " + why);
    Encoder e;
    e.Token(0xF8).Uid(kSmUid).Uid(kSyncSession).Open().Close().Status(status);
    Queue(tcgwire::WriteComPacket(comId, 0, 0, 0, e.Stream()));
  };
  // The three fixed parameters are the host's session number, the SP to open and the write flag.
  if (params.size() < 3 || !params[0].IsUint() || !params[1].IsBytes() || !params[2].IsUint()) return refuse(kInvalidParameter, "parameters");
  const std::vector<UINT8> *challenge = nullptr;
  const std::vector<UINT8> *authorityUid = nullptr;
  // Optional parameters are name-value pairs: 0 carries the PIN and 3 the authority to sign in as.
  // The pointers refer into the parsed packet and are used only within this call.
  for (size_t i = 3; i < params.size(); ++i) {
    const Value &p = params[i];
    if (!p.IsName() || !p.items[0].IsUint()) return refuse(kInvalidParameter, "optional parameter");
    if (p.items[0].number == 0 && p.items[1].IsBytes())
      challenge = &p.items[1].bytes;
    else if (p.items[0].number == 3 && p.items[1].IsBytes() && p.items[1].bytes.size() == 8)
      authorityUid = &p.items[1].bytes;
    else
      return refuse(kInvalidParameter, "optional parameter");
  }
  // Each refused attempt uses up one count, so a host that retries gets through in the end.
  // Malformed calls were turned away above and do not use one up.
  if (faults_.spBusy > 0) {
    --faults_.spBusy;
    return refuse(kSpBusy, "busy");
  }
  // There is room for one session. A second StartSession is refused rather than replacing the
  // first, so the host has to end its session before opening another.
  if (session_.open) return refuse(kNoSessions, "a session is open");
  Session s;
  const Uid &sp = params[1].bytes;
  if (sp == kAdminSp) {
    s.sp = Sp::Admin;
  } else if ((!Enterprise() && sp == kLockingSp) || (Enterprise() && sp == kLockingSpEnterprise)) {
    // Until Activate has run, the Locking SP of a non-Enterprise drive cannot be opened at all.
    if (!Enterprise() && lifeCycle_ != 9) return refuse(kInvalidParameter, "Locking SP not issued");
    s.sp = Sp::Locking;
  } else {
    return refuse(kInvalidParameter, "no such SP");
  }
  s.write = params[2].number != 0;
  std::string who = "";
  if (authorityUid != nullptr) {
    // An authority exists only in its own SP: SID and PSID in the Admin SP, Admin1 or the two
    // Enterprise masters in the Locking SP. Naming SID for the Locking SP therefore ends as "no
    // such authority" without costing a try.
    Authority a = Authority::None;
    if (*authorityUid == kAnybody) a = Authority::Anybody;
    if (s.sp == Sp::Admin && *authorityUid == kSid) a = Authority::Sid;
    if (s.sp == Sp::Admin && *authorityUid == kPsid) a = Authority::Psid;
    if (s.sp == Sp::Locking && !Enterprise() && *authorityUid == kAdmin1) a = Authority::Admin1;
    if (s.sp == Sp::Locking && Enterprise() && *authorityUid == kBandMaster0) a = Authority::BandMaster0;
    if (s.sp == Sp::Locking && Enterprise() && *authorityUid == kEraseMaster) a = Authority::EraseMaster;
    if (a == Authority::None) return refuse(kInvalidParameter, "no such authority");
    who = " " + UidName(*authorityUid);
    // Runs on the local session, before anything is stored: a wrong PIN leaves no session behind,
    // but the failed try has been counted.
    const UINT8 status = Authenticate(a, challenge);
    if (status != kSuccess) return refuse(status, "authentication" + who);
    s.authorities.push_back(a);
  }
  s.open = true;
  s.hsn = static_cast<UINT32>(params[0].number);
  // The number keeps rising and PowerOn does not reset it, so a packet from an earlier session
  // fails the check in Send.
  s.tsn = nextTsn_++;
  session_ = s;
  log_.push_back("StartSession " + UidName(sp) + who);
  Encoder e;
  // The delta falsifies only the number in the reply; the session itself keeps the host's real
  // number.
  e.Token(0xF8).Uid(kSmUid).Uid(kSyncSession).Open().Uint(s.hsn + faults_.syncHostSessionDelta).Uint(s.tsn).Close().Status(kSuccess);
  Queue(tcgwire::WriteComPacket(comId, 0, 0, 0, e.Stream()));
}

// Returns null for authorities that have no PIN, which Authenticate must handle before using the
// pointer.
TcgTper::Pin *TcgTper::PinOf(Authority authority) {
  switch (authority) {
    case Authority::Sid: return &sid_;
    case Authority::Psid: return &psid_;
    case Authority::Admin1: return &admin1_;
    case Authority::BandMaster0: return &bandMaster0_;
    case Authority::EraseMaster: return &eraseMaster_;
    default: return nullptr;
  }
}

// A blocked SID and a disabled PSID are refused before the count is looked at, so they cost no
// tries. Lockout is tested before the comparison: with a limit of 5, five wrong PINs give
// kNotAuthorized, and the sixth attempt gives kLockedOut even with the right PIN. A missing
// challenge counts as a wrong one.
UINT8 TcgTper::Authenticate(Authority authority, const std::vector<UINT8> *challenge) {
  if (authority == Authority::Anybody) return kSuccess;
  if (authority == Authority::Sid && faults_.sidBlocked) return kNotAuthorized;
  if (authority == Authority::Psid && !psidEnabled_) return kNotAuthorized;
  Pin *pin = PinOf(authority);
  if (pin == nullptr) return kNotAuthorized;
  if (pin->tryLimit != 0 && pin->tries >= pin->tryLimit) return kLockedOut;
  if (challenge == nullptr || *challenge != pin->value) {
    ++pin->tries;
    return kNotAuthorized;
  }
  // Only consecutive failures add up; one success gives back the full number of tries.
  pin->tries = 0;
  return kSuccess;
}

// Looks only at the current session, so rights vanish as soon as session_ is replaced.
bool TcgTper::Has(Authority authority) const {
  return std::find(session_.authorities.begin(), session_.authorities.end(), authority) != session_.authorities.end();
}

// ---- In a session ---------------------------------------------------------------------------

void TcgTper::InSession(const tcgwire::Inbound &in) {
  const auto &t = in.tokens;
  const UINT16 comId = static_cast<UINT16>(config_.baseComId + faults_.replyComIdDelta);
  if (t.size() == 1 && t[0].type == Value::Type::EndOfSession) {
    log_.push_back("EndSession");
    // The numbers are copied first because the closing reply must carry them, while session_ is
    // already reset by then.
    const Session closed = session_;
    session_ = Session{};
    Queue(tcgwire::WriteComPacket(comId, 0, closed.tsn, closed.hsn, Encoder().Token(0xFA).Stream()));
    return;
  }
  // Accepts exactly one call followed by end of data and a three-element status list. Anything
  // else is dropped without a reply, and the session stays open.
  if (t.size() != 6 || t[0].type != Value::Type::Call || !t[1].IsBytes() || t[1].bytes.size() != 8 || !t[2].IsBytes() || t[2].bytes.size() != 8 ||
      !t[3].IsList() || t[4].type != Value::Type::EndOfData || !t[5].IsList() || t[5].items.size() != 3) {
    log_.push_back("dropped: not one method call with its status list");
    return;
  }
  Answer answer;
  // Uses the same counter as StartSession. The method is not run, so the host can repeat it
  // without side effects.
  if (faults_.spBusy > 0) {
    --faults_.spBusy;
    answer.status = kSpBusy;
    log_.push_back(UidName(t[2].bytes) + " busy");
  } else {
    answer = Method(t[1].bytes, t[2].bytes, t[3]);
  }
  Encoder e;
  e.Open();
  // The results are already encoded, so their bytes are passed through one by one inside the outer
  // list instead of being encoded again.
  const auto &inner = answer.results.Stream();
  for (UINT8 b : inner) e.Token(b);
  e.Close().Status(answer.status);
  Queue(tcgwire::WriteComPacket(comId, 0, session_.tsn, session_.hsn, e.Stream()));
  // Must follow the Queue call, since the reply to a revert still goes out under the numbers of
  // the session it ends.
  if (answer.endsSession) session_ = Session{};
}

// Runs one method and returns its results, status and whether the session ends with it. Get and
// Authenticate work in a read-only session and Set makes its own check; everything after the write
// test below needs a session opened for writing.
TcgTper::Answer TcgTper::Method(const std::vector<UINT8> &invoking, const std::vector<UINT8> &method, const Value &params) {
  Answer a;
  const std::string name = UidName(method) + (method == kAuthenticate || method == kRevertSp ? "" : " " + UidName(invoking));
  // Moves the answer out, so a caller has to return the result at once and not touch it again.
  auto deny = [&](UINT8 status = kNotAuthorized) {
    log_.push_back(name + " refused " + std::to_string(status));
    a.status = status;
    return std::move(a);
  };
  const bool admin = session_.sp == Sp::Admin;
  if (method == kGetOpal || method == kGetEnterprise) return Get(invoking, params, method == kGetEnterprise);
  if (method == kSetOpal || method == kSetEnterprise) return Set(invoking, params, method == kSetEnterprise);
  if (method == kAuthenticate) {
    // Expects the authority's UID and one named parameter whose value is the PIN, addressed to the
    // SP the session is in.
    if (invoking != kThisSp || params.items.size() != 2 || !params.items[0].IsBytes() || !params.items[1].IsName() || !params.items[1].items[1].IsBytes())
      return deny(kInvalidParameter);
    const Uid &who = params.items[0].bytes;
    Authority auth = Authority::None;
    if (admin && who == kSid) auth = Authority::Sid;
    if (admin && who == kPsid) auth = Authority::Psid;
    if (!admin && !Enterprise() && who == kAdmin1) auth = Authority::Admin1;
    if (!admin && Enterprise() && who == kBandMaster0) auth = Authority::BandMaster0;
    if (!admin && Enterprise() && who == kEraseMaster) auth = Authority::EraseMaster;
    if (who == kAnybody) auth = Authority::Anybody;
    if (auth == Authority::None) return deny(kInvalidParameter);
    const UINT8 status = Authenticate(auth, &params.items[1].items[1].bytes);
    log_.push_back("Authenticate " + UidName(who) + (status == kSuccess ? "" : " refused " + std::to_string(status)));
    // A refused PIN is not a method error: the call succeeds and returns 0 instead of 1. Only a
    // lockout appears in the status, so the host has to check both.
    if (status == kLockedOut) return deny(kLockedOut);
    // Authorities add up over the session; signing in as a second one does not remove the first.
    if (status == kSuccess) session_.authorities.push_back(auth);
    a.results.Uint(status == kSuccess ? 1 : 0);
    return a;
  }
  if (!session_.write) return deny();
  if (method == kActivate && admin && invoking == kLockingSp && !Enterprise()) {
    if (!Has(Authority::Sid)) return deny();
    // Activation gives Admin1 the current SID PIN, so the owner can open the Locking SP with the
    // PIN already known. Activating again succeeds but changes nothing, which protects an Admin1
    // PIN set in the meantime.
    if (lifeCycle_ == 8) {
      lifeCycle_ = 9;
      admin1_ = Pin{sid_.value, config_.tryLimit, 0};
    }
    log_.push_back(name);
    return a;
  }
  if (method == kRevert && admin && invoking == kAdminSp) {
    // The PSID is enough here, so a drive whose SID PIN is lost can still be reset, at the price
    // of its data.
    if (!Has(Authority::Sid) && !Has(Authority::Psid)) return deny();
    log_.push_back(name);
    Factory();
    NewKey();
    a.endsSession = true;
    return a;
  }
  // The same call means different things depending on the session: in the Admin SP it resets the
  // whole drive, in the Locking SP only the locking part.
  if (method == kRevertSp && invoking == kThisSp) {
    if (admin) {
      if (!Has(Authority::Sid) && !Has(Authority::Psid)) return deny();
      log_.push_back("RevertSP AdminSP");
      Factory();
      NewKey();
    } else {
      if (Enterprise() || !Has(Authority::Admin1)) return deny();
      log_.push_back("RevertSP LockingSP");
      RevertLockingSp();
    }
    a.endsSession = true;
    return a;
  }
  // The Enterprise erase: data gone, range settings back to default and the BandMaster0 PIN back
  // to the MSID. The EraseMaster PIN and the SID PIN remain, and so does the session.
  if (method == kErase && !admin && Enterprise() && invoking == kGlobalRange) {
    if (!Has(Authority::EraseMaster)) return deny();
    log_.push_back(name);
    NewKey();
    range_ = Range{};
    bandMaster0_.value = Bytes(config_.msid);
    return a;
  }
  return deny(kInvalidParameter);
}

// Smaller than Factory: the SID and PSID PINs are left alone, so the drive stays owned and the
// owner can activate it again. The data is still lost, through NewKey.
void TcgTper::RevertLockingSp() {
  lifeCycle_ = 8;
  admin1_ = Pin{Bytes(config_.msid), config_.tryLimit, 0};
  range_ = Range{};
  mbrEnable_ = mbrDone_ = false;
  NewKey();
}

// Works in three steps: find the object's column table and check access, narrow it to the
// requested cell block, then write each remaining column as a name-value pair.
TcgTper::Answer TcgTper::Get(const std::vector<UINT8> &object, const Value &params, bool enterprise) {
  Answer a;
  const bool admin = session_.sp == Sp::Admin;
  auto deny = [&](UINT8 status) {
    log_.push_back("Get " + UidName(object) + " refused " + std::to_string(status));
    a.status = status;
    return std::move(a);
  };
  // Opal-style and Enterprise drives have different Get methods, and a drive answers only its own.
  if (enterprise != Enterprise()) return deny(kInvalidParameter);
  // Which object, which columns it has, and who may read the PIN.
  std::span<const ColumnName> columns;
  // Stays null for the MSID, which has no try counter; its TryLimit and Tries then read as 0.
  const Pin *pin = nullptr;
  bool pinReadable = false;
  if (admin && object == kCPinMsid) {
    columns = kCPinColumns;
    pinReadable = true;
  } else if (admin && object == kCPinSid) {
    columns = kCPinColumns, pin = &sid_;
  } else if (admin && object == kCPinPsid) {
    columns = kCPinColumns, pin = &psid_;
  } else if (admin && object == kPsid) {
    columns = kAuthorityColumns;
  } else if (admin && !enterprise && object == kLockingSp) {
    columns = kSpColumns;
  } else if (admin && object == kDataRemoval && HasDataRemoval()) {
    columns = kRemovalColumns;
  } else if (!admin && !enterprise && object == kCPinAdmin1) {
    columns = kCPinColumns, pin = &admin1_;
  } else if (!admin && enterprise && object == kCPinBandMaster0) {
    columns = kCPinColumns, pin = &bandMaster0_;
  } else if (!admin && enterprise && object == kCPinEraseMaster) {
    columns = kCPinColumns, pin = &eraseMaster_;
  } else if (!admin && object == kGlobalRange) {
    // Reading the range requires having signed in, unlike the PIN counters and the life cycle,
    // which an unauthenticated session may read.
    if (!(enterprise ? Has(Authority::BandMaster0) : Has(Authority::Admin1))) return deny(kNotAuthorized);
    columns = kRangeColumns;
  } else if (!admin && !enterprise && object == kMbrControl) {
    if (!Has(Authority::Admin1)) return deny(kNotAuthorized);
    columns = kMbrColumns;
  } else {
    return deny(kInvalidParameter);
  }
  // The cell block: [ startColumn, endColumn ] by number (Opal) or by name (Enterprise).
  if (params.items.empty() || !params.items[0].IsList()) return deny(kInvalidParameter);
  // The defaults cover every column, so an empty cell block returns the whole object and giving
  // one end leaves the other open.
  UINT64 first = 0, last = ~0ull;
  // Enterprise names are looked up in this object's own table, so "ReadLocked" becomes 7 for the
  // range but fails for a PIN object.
  auto numberOf = [&](const Value &v, UINT64 &out) {
    if (!enterprise && v.IsUint()) {
      out = v.number;
      return true;
    }
    if (enterprise && v.IsBytes())
      for (const ColumnName &c : columns)
        if (v.Text() == c.name) {
          out = c.number;
          return true;
        }
    return false;
  };
  for (const Value &n : params.items[0].items) {
    if (!n.IsName()) return deny(kInvalidParameter);
    const Value &key = n.items[0];
    // In number form, 3 names the start column and 4 the end column. On the global range, 3 = 5
    // with 4 = 8 returns columns 5 to 8, the lock enables and the lock flags.
    const bool start = enterprise ? key.IsBytes() && key.Text() == "startColumn" : key.IsUint() && key.number == 3;
    const bool end = enterprise ? key.IsBytes() && key.Text() == "endColumn" : key.IsUint() && key.number == 4;
    if (!start && !end) continue;  // table, rows: this TPer keeps one row per object
    if (!numberOf(n.items[1], start ? first : last)) return deny(kInvalidParameter);
  }
  for (size_t i = 1; i < params.items.size(); ++i) {
    const Value &p = params.items[i];
    if (!enterprise || !p.IsName() || !p.items[0].IsBytes() || p.items[0].Text() != "ParamCheck") return deny(kInvalidParameter);
  }
  log_.push_back("Get " + UidName(object));
  a.results.Open();
  for (const ColumnName &c : columns) {
    // Both bounds are inclusive. A start above the end matches no column and yields an empty list
    // with success.
    if (c.number < first || c.number > last) continue;
    auto put = [&](auto &&value) {
      a.results.NameOpen();
      if (enterprise)
        a.results.Text(c.name);
      else
        a.results.Uint(c.number);
      value();
      a.results.NameClose();
    };
    if (columns.data() == kCPinColumns) {
      if (c.number == 3) {
        // The MSID is the only PIN that can be read. For the others, a cell block that includes
        // column 3 gets kNotAuthorized, so a host after the try counters has to start at column 5.
        if (!pinReadable) return deny(kNotAuthorized);
        put([&] { a.results.Text(config_.msid); });
      } else {
        const UINT64 v = pin == nullptr ? 0 : c.number == 5 ? pin->tryLimit : pin->tries;
        put([&] { a.results.Uint(v); });
      }
    } else if (columns.data() == kAuthorityColumns) {
      put([&] { a.results.Uint(psidEnabled_ ? 1 : 0); });
    } else if (columns.data() == kSpColumns) {
      put([&] { a.results.Uint(lifeCycle_); });
    } else if (columns.data() == kRemovalColumns) {
      put([&] { a.results.Uint(config_.activeRemovalMechanism); });
    } else if (columns.data() == kMbrColumns) {
      put([&] { a.results.Uint(c.number == 1 ? mbrEnable_ : mbrDone_); });
    } else {
      // Indexed by column number minus 3: column 7 is index 4, readLocked. Start and length are 0
      // for the global range. Column 9 would be index 6, past the end, so it is handled separately
      // below.
      const UINT64 values[] = {0, 0, range_.readLockEnabled, range_.writeLockEnabled, range_.readLocked, range_.writeLocked};
      if (c.number == 9)
        put([&] {
          a.results.Open();
          for (UINT64 r : range_.lockOnReset) a.results.Uint(r);
          a.results.Close();
        });
      else
        put([&] { a.results.Uint(values[c.number - 3]); });
    }
  }
  a.results.Close();
  return a;
}

// Finds the object and the one authority that may change it, gathers the requested columns, checks
// them all, and only then stores them.
TcgTper::Answer TcgTper::Set(const std::vector<UINT8> &object, const Value &params, bool enterprise) {
  Answer a;
  const bool admin = session_.sp == Sp::Admin;
  auto deny = [&](UINT8 status) {
    log_.push_back("Set " + UidName(object) + " refused " + std::to_string(status));
    a.status = status;
    return std::move(a);
  };
  if (enterprise != Enterprise()) return deny(kInvalidParameter);
  if (!session_.write) return deny(kNotAuthorized);
  // The values as (column number, value) pairs. Opal: [ Values(1) = [ col = v ... ] ];
  // Enterprise: [ [where] [ name = v ... ] ], the names possibly inside one more list.
  std::span<const ColumnName> columns;
  // Each PIN can be changed only by the authority it belongs to; having signed in as EraseMaster
  // does not allow changing BandMaster0. The MSID and PSID objects are not in the list and cannot
  // be set.
  Pin *pin = nullptr;
  Authority needed = Authority::None;
  if (admin && object == kCPinSid) {
    columns = kCPinColumns, pin = &sid_, needed = Authority::Sid;
  } else if (!admin && !enterprise && object == kCPinAdmin1) {
    columns = kCPinColumns, pin = &admin1_, needed = Authority::Admin1;
  } else if (!admin && enterprise && object == kCPinBandMaster0) {
    columns = kCPinColumns, pin = &bandMaster0_, needed = Authority::BandMaster0;
  } else if (!admin && enterprise && object == kCPinEraseMaster) {
    columns = kCPinColumns, pin = &eraseMaster_, needed = Authority::EraseMaster;
  } else if (!admin && object == kGlobalRange) {
    columns = kRangeColumns, needed = enterprise ? Authority::BandMaster0 : Authority::Admin1;
  } else if (!admin && !enterprise && object == kMbrControl) {
    columns = kMbrColumns, needed = Authority::Admin1;
  } else {
    return deny(kInvalidParameter);
  }
  if (!Has(needed)) return deny(kNotAuthorized);
  // Holds pointers into params instead of copies, which is fine because they are not kept after
  // the call.
  std::vector<std::pair<UINT64, const Value *>> values;
  // A lambda cannot call itself by name, so it receives itself as a parameter to descend into
  // nested Enterprise lists. One unknown column rejects the whole request. Duplicates are kept in
  // order, so the last value wins when they are stored.
  auto collect = [&](const Value &list, auto &&self) -> bool {
    for (const Value &n : list.items) {
      if (enterprise && n.IsList()) {
        if (!self(n, self)) return false;
        continue;
      }
      if (!n.IsName()) return false;
      UINT64 number = 0;
      bool found = false;
      for (const ColumnName &c : columns)
        if (enterprise ? n.items[0].IsBytes() && n.items[0].Text() == c.name : n.items[0].IsUint() && n.items[0].number == c.number) {
          number = c.number;
          found = true;
        }
      if (!found) return false;
      values.emplace_back(number, &n.items[1]);
    }
    return true;
  };
  bool ok = false;
  if (enterprise) {
    ok = params.items.size() == 2 && params.items[0].IsList() && params.items[1].IsList() && collect(params.items[1], collect);
  } else {
    // Only parameter 1 carries values; other numbered ones are passed over. If none is 1, ok stays
    // false and the call is refused.
    for (const Value &p : params.items) {
      if (!p.IsName() || !p.items[0].IsUint()) {
        ok = false;
        break;
      }
      if (p.items[0].number == 1 && p.items[1].IsList()) ok = collect(p.items[1], collect);
    }
  }
  if (!ok || values.empty()) return deny(kInvalidParameter);
  // Every value is checked before any is taken.
  for (const auto &[column, value] : values) {
    // PINs are byte strings of at most 32 bytes, LockOnReset is a list, and the rest are numbers.
    // On a PIN object nothing but the PIN may be set, so TryLimit and Tries are refused even for
    // the PIN's owner.
    const bool pinColumn = pin != nullptr && column == 3;
    if (pinColumn ? !value->IsBytes() || value->bytes.size() > 32 : column == 9 ? !value->IsList() : !value->IsUint())
      return deny(kInvalidParameter);
    if (pin != nullptr && column != 3) return deny(kNotAuthorized);
  }
  log_.push_back("Set " + UidName(object));
  for (const auto &[column, value] : values) {
    if (pin != nullptr) {
      // Replaces only the value: the try count and limit stay, and the session remains signed in
      // under the old proof.
      pin->value = value->bytes;
    } else if (columns.data() == kMbrColumns) {
      (column == 1 ? mbrEnable_ : mbrDone_) = value->number != 0;
    } else {
      switch (column) {
        case 5: range_.readLockEnabled = value->number != 0; break;
        case 6: range_.writeLockEnabled = value->number != 0; break;
        case 7: range_.readLocked = value->number != 0; break;
        case 8: range_.writeLocked = value->number != 0; break;
        case 9:
          // The new list replaces the old one. An empty list therefore switches off locking at
          // power-on, because PowerOn looks for a 0 in it.
          range_.lockOnReset.clear();
          for (const Value &r : value->items) range_.lockOnReset.push_back(r.number);
          break;
        default: break;  // the global range has no start or length to change
      }
    }
  }
  return a;
}

// Supplies readable names for the log. The Opal and Enterprise forms of Get, Set and the Locking
// SP share a name, so log text reads the same for both families. A UID outside the table is shown
// in hex.
std::string TcgTper::UidName(const std::vector<UINT8> &uid) const {
  static const std::pair<const Uid *, const char *> kNames[] = {
      {&kAdminSp, "AdminSP"}, {&kLockingSp, "LockingSP"}, {&kLockingSpEnterprise, "LockingSP"}, {&kAnybody, "Anybody"}, {&kSid, "SID"},
      {&kAdmin1, "Admin1"}, {&kPsid, "PSID"}, {&kBandMaster0, "BandMaster0"}, {&kEraseMaster, "EraseMaster"}, {&kCPinSid, "C_PIN_SID"},
      {&kCPinMsid, "C_PIN_MSID"}, {&kCPinPsid, "C_PIN_PSID"}, {&kCPinAdmin1, "C_PIN_Admin1"}, {&kCPinBandMaster0, "C_PIN_BandMaster0"},
      {&kCPinEraseMaster, "C_PIN_EraseMaster"}, {&kGlobalRange, "GlobalRange"}, {&kMbrControl, "MBRControl"}, {&kDataRemoval, "DataRemovalMechanism"},
      {&kAuthenticate, "Authenticate"}, {&kRevertSp, "RevertSP"}, {&kGetOpal, "Get"}, {&kSetOpal, "Set"}, {&kGetEnterprise, "Get"},
      {&kSetEnterprise, "Set"}, {&kRevert, "Revert"}, {&kActivate, "Activate"}, {&kErase, "Erase"}, {&kThisSp, "ThisSP"}};
  for (const auto &[u, n] : kNames)
    if (*u == uid) return n;
  return "uid:" + Hex(uid);
}

// ---- Report and state -----------------------------------------------------------------------

std::string TcgTper::Describe() const {
  std::ostringstream s;
  s << SscKindTitle(config_.kind) << " TPer: ";
  if (config_.kind == SscKind::None) return s.str();
  s << (Owned() ? "owned (SID PIN set)" : "no owner (SID PIN is the MSID)");
  // Enterprise is left out because its life cycle is fixed at active and would tell the reader
  // nothing.
  if (!Enterprise()) s << ", Locking SP " << (lifeCycle_ == 9 ? "Manufactured" : "Manufactured-Inactive");
  s << ", " << (Enterprise() ? "band 0" : "global range") << ": read lock " << (range_.readLockEnabled ? "enabled" : "disabled")
    << (range_.readLocked ? " (locked)" : "") << ", write lock " << (range_.writeLockEnabled ? "enabled" : "disabled")
    << (range_.writeLocked ? " (locked)" : "") << ", media key " << keyGeneration_;
  return s.str();
}

// Writes one "name value" line per field, with flags as 0 or 1: "range 1100" means both locks
// enabled and neither engaged. The PSID, try counts, session and faults are left out, so a loaded
// TPer takes those from its configuration and current state. The first line marks the format and
// must match the check in LoadState.
std::string TcgTper::SaveState() const {
  std::ostringstream s;
  s << "qel-tper 1\n"
    << "kind " << SscKindName(config_.kind) << "\n"
    << "sid " << Hex(sid_.value) << "\nadmin1 " << Hex(admin1_.value) << "\nbandmaster0 " << Hex(bandMaster0_.value) << "\nerasemaster "
    << Hex(eraseMaster_.value) << "\nlifecycle " << lifeCycle_ << "\nrange " << range_.readLockEnabled << range_.writeLockEnabled << range_.readLocked
    << range_.writeLocked << "\nlockonreset " << (range_.lockOnReset.empty() ? "-" : "0") << "\nmbr " << mbrEnable_ << mbrDone_ << "\nkey "
    << keyGeneration_ << "\n";
  return s.str();
}

// Everything is parsed and checked before the first member changes, so a false return leaves the
// TPer exactly as it was.
bool TcgTper::LoadState(const std::string &text) {
  std::istringstream in(text);
  std::string line;
  std::map<std::string, std::string> fields;
  if (!std::getline(in, line) || line != "qel-tper 1") return false;
  while (std::getline(in, line)) {
    // Splits at the first space only. An empty PIN is written as a name and a trailing space,
    // which gives an empty value here and passes Unhex. A repeated name keeps its last value, and
    // an unknown one is ignored.
    const size_t space = line.find(' ');
    if (space == std::string::npos) return false;
    fields[line.substr(0, space)] = line.substr(space + 1);
  }
  for (const char *k : {"kind", "sid", "admin1", "bandmaster0", "erasemaster", "lifecycle", "range", "lockonreset", "mbr", "key"})
    if (fields.count(k) == 0) return false;
  // A state belongs to one kind of drive: loading an Enterprise state into an Opal 2 TPer is
  // refused.
  if (fields["kind"] != SscKindName(config_.kind)) return false;
  std::vector<UINT8> sid, admin1, bandMaster0, eraseMaster;
  if (!Unhex(fields["sid"], sid) || !Unhex(fields["admin1"], admin1) || !Unhex(fields["bandmaster0"], bandMaster0) ||
      !Unhex(fields["erasemaster"], eraseMaster))
    return false;
  const std::string &r = fields["range"], &m = fields["mbr"];
  // These checks are what make the conversions below unable to throw. Nine digits reach at most
  // 999999999, which fits 32 bits, and the fixed lengths keep the r[3] and m[1] accesses in range.
  if ((fields["lifecycle"] != "8" && fields["lifecycle"] != "9") || r.size() != 4 || r.find_first_not_of("01") != std::string::npos || m.size() != 2 ||
      m.find_first_not_of("01") != std::string::npos || fields["key"].empty() || fields["key"].size() > 9 ||
      fields["key"].find_first_not_of("0123456789") != std::string::npos)
    return false;
  // Only the value of each PIN is replaced; the current try counts and limits carry on.
  sid_.value = sid;
  admin1_.value = admin1;
  bandMaster0_.value = bandMaster0;
  eraseMaster_.value = eraseMaster;
  lifeCycle_ = static_cast<UINT16>(std::stoi(fields["lifecycle"]));
  range_.readLockEnabled = r[0] == '1';
  range_.writeLockEnabled = r[1] == '1';
  range_.readLocked = r[2] == '1';
  range_.writeLocked = r[3] == '1';
  // Only two settings are told apart: "-" means never lock on reset, and any other text means lock
  // at power-on.
  range_.lockOnReset = fields["lockonreset"] == "-" ? std::vector<UINT64>{} : std::vector<UINT64>{0};
  mbrEnable_ = m[0] == '1';
  mbrDone_ = m[1] == '1';
  keyGeneration_ = static_cast<UINT32>(std::stoul(fields["key"]));
  return true;
}

// ---- Over a SATA drive's trusted commands ---------------------------------------------------

TrustedResult TperTrustedHandler::Trusted(const TrustedCommand &command) {
  // The ATA command carries the ComID as LBA 23:8.
  const UINT16 comId = command.protocolSpecific;
  // Answered here because the TPer's own Receive handles only protocol 0x01. It works even without
  // a TPer, in which case the list holds just 0x00.
  if (command.securityProtocol == 0x00 && command.direction == TrustedCommand::Direction::Receive) {
    const std::vector<UINT8> list = tper_.SupportedProtocols({});
    std::copy_n(list.begin(), std::min(list.size(), command.buffer.size()), command.buffer.begin());
    return {};
  }
  bool ok = false;
  if (command.direction == TrustedCommand::Direction::Send) ok = tper_.Send(command.securityProtocol, comId, command.buffer);
  if (command.direction == TrustedCommand::Direction::Receive) ok = tper_.Receive(command.securityProtocol, comId, command.buffer);
  // Fails only when the TPer refuses the transfer itself. A packet it accepted and then dropped
  // still counts as success at this level.
  return ok ? TrustedResult{} : TrustedResult{false, 0x04};
}

// Other kinds of reset leave the session, queued replies and unlocked range as they are, since
// only a power cycle is supposed to relock the drive.
void TperTrustedHandler::OnReset(Reset kind) {
  if (kind == Reset::PowerOn) tper_.PowerOn();
}

// Converts sectors to byte offsets with the 512-byte block size that Level0 also reports.
bool TperTrustedHandler::MediaAccessAllowed(UINT64 lba, UINT64 count, bool write) { return !EFI_ERROR(tper_.Gate(lba * 512, count * 512, write)); }

}  // namespace host
