// A TCG storage TPer, as a self-encrypting drive carries it behind its security protocol 1
// commands (ATA TRUSTED SEND/RECEIVE, NVMe Security Send/Receive). It plays one SSC at a time:
// Opal 2, Opalite, Pyrite 1 or 2, Ruby, or Enterprise.
//
// - Level 0 discovery (ComID 1): TPer, Locking (with the MBR bits), Geometry, the SSC's own
//   descriptor with its base ComID, Block SID and Data Removal Mechanism where the SSC has them.
// - The session manager: Properties (the limits below are enforced: one packet, one sub-packet,
//   one method per ComPacket, one session at a time, ComPackets up to MaxComPacketSize),
//   StartSession answered by SyncSession, packets checked against the session's TSN, HSN and the
//   base ComID (anything else is dropped unanswered), EndSession.
// - Admin SP: C_PIN SID, MSID and PSID; authorities Anybody, SID and PSID; the Locking SP's
//   LifeCycleState (8 Manufactured-Inactive, 9 Manufactured); Activate; Revert and RevertSP.
// - Opal-family Locking SP: Admin1 with its C_PIN, Locking_GlobalRange columns 3-9, MBRControl,
//   RevertSP. Enterprise Locking SP: BandMaster0 and EraseMaster with their C_PINs, Band0 by
//   named columns, Erase.
// - TryLimit and Tries on every C_PIN: a wrong PIN counts, a used-up one answers
//   AUTHORITY_LOCKED_OUT; power-on clears the counts. LockOnReset (power cycle) locks the range
//   again at power-on when its lock enables are set.
// - Revert, RevertSP and Erase take a new media key: what was on the media reads back changed
//   (Pyrite 1 keeps user data, having no key; Pyrite 2 overwrites it with zeros).
// Faults on demand: late answers (OutstandingData before the reply), SP busy, SID blocked, a
// SyncSession for another host session, a reply on another ComID, a reply mangled at will.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "host/disk/tcg_wire.h"
#include "host/disk/trusted_command.h"
#include "uefi/base.h"

namespace host {

enum class SscKind { None, Opal2, Opalite, Pyrite1, Pyrite2, Ruby, Enterprise };
// "opal2", "opalite", "pyrite1", "pyrite2", "ruby", "enterprise", "none".
const char *SscKindName(SscKind kind);
bool ParseSscKind(const std::string &text, SscKind &kind);
// "Opal 2", "Pyrite 1", ...
const char *SscKindTitle(SscKind kind);

struct TperConfig {
  SscKind kind = SscKind::Opal2;
  std::string msid = "QELMSID0000000000000000000000001";
  std::string psid = "QELPSID00000000000000000000000000000001";
  UINT16 baseComId = 0x07FE;
  UINT32 tryLimit = 5;  // of every C_PIN but MSID
  bool psidEnabled = true;
  UINT32 maxComPacketSize = 2048;
  UINT8 activeRemovalMechanism = 1;   // cryptographic erase (0 overwrite for Pyrite 2)
  UINT16 removalTime = 2;             // for the active mechanism
  bool removalTimeInMinutes = false;
};

struct TperFaults {
  UINT32 lateAnswers = 0;  // each answer is preceded by this many replies with OutstandingData 1
  UINT32 spBusy = 0;       // the next this many StartSessions and methods answer SP_BUSY
  bool sidBlocked = false; // SID authentication blocked until power-on
  UINT32 syncHostSessionDelta = 0;  // SyncSession names HostSessionID + delta
  UINT16 replyComIdDelta = 0;       // answers carry ComID + delta
  // Called with the next answer's bytes (ComPacket) before it is queued; then cleared.
  std::function<void(std::vector<UINT8> &)> mangleNextReply;
};

class TcgTper {
 public:
  explicit TcgTper(TperConfig config = {});

  const TperConfig &Config() const { return config_; }
  TperFaults &Faults() { return faults_; }
  SscKind Kind() const { return config_.kind; }
  bool Enterprise() const { return config_.kind == SscKind::Enterprise; }

  // The media the drive encrypts: new keys change what it reads back.
  void AttachMedia(std::vector<UINT8> *media) { media_ = media; }
  // Power-on (a cold reset of the board counts): sessions end, tries clear, Block SID clears,
  // LockOnReset applies.
  void PowerOn();

  // Security protocol 1 traffic. Send: the host's transfer (whole blocks); Receive fills `out`
  // (zeroed first). False: the command is refused (the transport aborts it).
  bool Send(UINT8 protocol, UINT16 comId, std::span<const UINT8> data);
  bool Receive(UINT8 protocol, UINT16 comId, std::span<UINT8> out);
  // Protocol 0, list of supported security protocols, as the drive answers it.
  std::vector<UINT8> SupportedProtocols(const std::vector<UINT8> &others) const;

  // Whether a media access may proceed: EFI_ACCESS_DENIED while the range is locked for it.
  EFI_STATUS Gate(UINT64 byteOffset, UINT64 bytes, bool write) const;

  // ---- State ------------------------------------------------------------------------------
  std::string SidPin() const { return Text(sid_.value); }
  std::string Admin1Pin() const { return Text(admin1_.value); }
  std::string BandMaster0Pin() const { return Text(bandMaster0_.value); }
  std::string EraseMasterPin() const { return Text(eraseMaster_.value); }
  UINT32 SidTries() const { return sid_.tries; }
  UINT32 BandMaster0Tries() const { return bandMaster0_.tries; }
  void SetTries(UINT32 sidTries, UINT32 bandMaster0Tries);
  void SetTryLimit(UINT32 limit);
  UINT16 LockingLifeCycle() const { return lifeCycle_; }
  struct Range {
    bool readLockEnabled = false, writeLockEnabled = false, readLocked = false, writeLocked = false;
    std::vector<UINT64> lockOnReset{0};
  };
  const Range &GlobalRange() const { return range_; }
  UINT32 KeyGeneration() const { return keyGeneration_; }
  bool Owned() const { return sid_.value != Bytes(config_.msid); }
  bool SessionOpen() const { return session_.open; }
  // One line per method or session event the TPer took, in order ("StartSession AdminSP SID",
  // "Get C_PIN_MSID", "EndSession", "dropped: ...").
  const std::vector<std::string> &Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // The raw ComPackets the host sent (ComPacket header on), in order.
  const std::vector<std::vector<UINT8>> &Sent() const { return sent_; }
  // "Opal 2 TPer: owner SID (PIN set), Locking SP Manufactured, global range ..."
  std::string Describe() const;

  // The non-volatile part (PINs, life cycle, range, MBR, key generation) as text kept beside the
  // board's flash. Load refuses a record of another kind or form and changes nothing.
  std::string SaveState() const;
  bool LoadState(const std::string &text);

 private:
  struct Pin {
    std::vector<UINT8> value;
    UINT32 tryLimit = 0;
    UINT32 tries = 0;
  };
  enum class Sp { Admin, Locking };
  enum class Authority { Anybody, Sid, Psid, Admin1, BandMaster0, EraseMaster, None };
  struct Session {
    bool open = false;
    UINT32 tsn = 0, hsn = 0;
    Sp sp = Sp::Admin;
    bool write = false;
    std::vector<Authority> authorities;
  };
  struct Answer {
    UINT8 status = 0;
    tcgwire::Encoder results;  // inside the result list
    bool endsSession = false;
  };

  static std::vector<UINT8> Bytes(const std::string &s) { return std::vector<UINT8>(s.begin(), s.end()); }
  static std::string Text(const std::vector<UINT8> &v) { return std::string(v.begin(), v.end()); }
  bool HasBlockSid() const;
  bool HasDataRemoval() const;
  bool Encrypts() const;
  std::vector<UINT8> Level0() const;
  void Queue(std::vector<UINT8> reply);
  void SessionManager(const tcgwire::Inbound &in);
  void InSession(const tcgwire::Inbound &in);
  UINT8 Authenticate(Authority authority, const std::vector<UINT8> *challenge);
  Pin *PinOf(Authority authority);
  bool Has(Authority authority) const;
  Answer Method(const std::vector<UINT8> &invoking, const std::vector<UINT8> &method, const tcgwire::Value &params);
  Answer Get(const std::vector<UINT8> &object, const tcgwire::Value &params, bool enterprise);
  Answer Set(const std::vector<UINT8> &object, const tcgwire::Value &params, bool enterprise);
  void Factory();
  void RevertLockingSp();
  void NewKey();
  std::string UidName(const std::vector<UINT8> &uid) const;

  TperConfig config_;
  TperFaults faults_;
  std::vector<UINT8> *media_ = nullptr;
  Pin sid_, admin1_, bandMaster0_, eraseMaster_, psid_;
  UINT16 lifeCycle_ = 8;
  Range range_;
  bool mbrEnable_ = false, mbrDone_ = false;
  UINT32 keyGeneration_ = 0;
  bool psidEnabled_ = true;
  Session session_;
  UINT32 nextTsn_ = 0x1001;
  std::vector<std::vector<UINT8>> replies_;
  UINT32 lateLeft_ = 0;
  std::vector<std::string> log_;
  std::vector<std::vector<UINT8>> sent_;
};

// Plugs a TPer into a SATA drive model's trusted commands: protocol 1 to the TPer, protocol 0 the
// list of protocols, and media access refused while its range is locked.
class TperTrustedHandler : public TrustedCommandHandler {
 public:
  explicit TperTrustedHandler(TcgTper &tper) : tper_(tper) {}
  TrustedResult Trusted(const TrustedCommand &command) override;
  void OnReset(Reset kind) override;
  bool MediaAccessAllowed(UINT64 lba, UINT64 count, bool write) override;

 private:
  TcgTper &tper_;
};

}  // namespace host
