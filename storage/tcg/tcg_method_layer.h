// The TCG storage method layer: speaks the Opal family and Enterprise SSCs to a drive through any
// storage security transport. One method call per ComPacket goes out with IF-SEND; the answer is
// polled for with IF-RECV, checked and read. Above the transport and session primitives sit the
// table methods (inside an open session) and the composite operations (each opening and ending
// its own sessions) the drive-password functions and the storage-key feature are built from.
//
// Results are UINT32 layer results: 0 success; 1 failure (transport error, poll used up,
// unexpected ComID or token, a method status other than success where success is needed,
// authentication refused); 2 a required argument missing; 4 the reply holds no ComPacket; 5 a
// ComPacket longer than 512 bytes to send, or a PIN longer than 65 bytes in a reply. The drive's
// method status, where an operation reports it, comes in a status byte of its own.
#pragma once

#include <span>

#include "lib/tcg_token.h"
#include "storage/security_device_record.h"
#include "uefi/base.h"
#include "uefi/protocol/storage_security.h"

namespace storage {

// SSC feature codes of Level 0 discovery.
inline constexpr UINT16 kTcgFeatureEnterprise = 0x0100;
inline constexpr UINT16 kTcgFeatureOpalV2 = 0x0203;
inline constexpr UINT16 kTcgFeatureOpalite = 0x0301;
inline constexpr UINT16 kTcgFeaturePyriteV1 = 0x0302;
inline constexpr UINT16 kTcgFeaturePyriteV2 = 0x0303;
inline constexpr UINT16 kTcgFeatureRubyV1 = 0x0304;
// The Data Removal Mechanism descriptor as kept: header included.
inline constexpr UINTN kTcgDataRemovalCopySize = 36;

using tcg::TcgParse;
using tcg::TcgResult;

inline constexpr UINT32 kTcgOk = tcg::kTcgSuccess;
inline constexpr UINT32 kTcgFail = tcg::kTcgFailure;
inline constexpr UINT32 kTcgMissing = tcg::kTcgInvalidParameter;
inline constexpr UINT32 kTcgNoReply = tcg::kTcgNoComPacket;
inline constexpr UINT32 kTcgTooLong = tcg::kTcgBufferTooSmall;

struct TcgSession {
  UINT32 HostSessionId;
  UINT32 TperSessionId;
  UINT16 ComIdExtension;
  UINT16 BaseComId;
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Transport;
  UINT32 MediaId;
  UINT8 Enterprise;
  // How many times a method call's and an end of session's IF-RECV polls (2 ms apart) before it
  // gives up; 0 means kTcgMethodPolls. Set from the drive's data-removal time so a revert or
  // erase is waited for as long as the drive says it takes.
  UINT32 MethodPolls;
};

// The layer's one 512-byte transfer buffer, aligned for transports that need it (the ATA one
// refuses a buffer that is not 8-byte aligned).
inline constexpr UINT32 kTcgBufferSize = 512;
struct alignas(8) TcgBuffer {
  UINT8 bytes[kTcgBufferSize];
};

inline constexpr UINT32 kTcgMaxPin = 65;
inline constexpr UINT64 kTcgTransportTimeout = 30000000000ull;  // 100 ns units
inline constexpr UINT32 kTcgPollIntervalUs = 2000;
// A method call's default poll bound: one hour.
inline constexpr UINT32 kTcgMethodPolls = 1800000;
inline constexpr UINT32 kTcgAuthenticateBudget = 100000;  // 50,000,000 polls
inline constexpr UINT8 kTcgProtocolTcg = 0x01;
inline constexpr UINT16 kTcgLevel0ComId = 0x0001;

// ---- UIDs, in wire order --------------------------------------------------------------------

using TcgUid = tcg::TcgUid;
namespace uid {
inline constexpr TcgUid kSmUid = {0, 0, 0, 0, 0, 0, 0, 0xFF};
inline constexpr TcgUid kThisSp = {0, 0, 0, 0, 0, 0, 0, 0x01};
inline constexpr TcgUid kAdminSp = {0, 0, 0x02, 0x05, 0, 0, 0, 0x01};
inline constexpr TcgUid kLockingSpOpal = {0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
inline constexpr TcgUid kLockingSpEnterprise = {0, 0, 0x02, 0x05, 0, 0x01, 0, 0x01};
inline constexpr TcgUid kAuthorityAnybody = {0, 0, 0, 0x09, 0, 0, 0, 0x01};
inline constexpr TcgUid kAuthoritySid = {0, 0, 0, 0x09, 0, 0, 0, 0x06};
inline constexpr TcgUid kAuthorityAdmin1 = {0, 0, 0, 0x09, 0, 0x01, 0, 0x01};
inline constexpr TcgUid kAuthorityPsid = {0, 0, 0, 0x09, 0, 0x01, 0xFF, 0x01};
inline constexpr TcgUid kAuthorityBandMaster0 = {0, 0, 0, 0x09, 0, 0, 0x80, 0x01};
inline constexpr TcgUid kAuthorityEraseMaster = {0, 0, 0, 0x09, 0, 0, 0x84, 0x01};
inline constexpr TcgUid kCPinSid = {0, 0, 0, 0x0B, 0, 0, 0, 0x01};
inline constexpr TcgUid kCPinMsid = {0, 0, 0, 0x0B, 0, 0, 0x84, 0x02};
inline constexpr TcgUid kCPinAdmin1 = {0, 0, 0, 0x0B, 0, 0x01, 0, 0x01};
inline constexpr TcgUid kCPinBandMaster0 = {0, 0, 0, 0x0B, 0, 0, 0x80, 0x01};
inline constexpr TcgUid kCPinEraseMaster = {0, 0, 0, 0x0B, 0, 0, 0x84, 0x01};
inline constexpr TcgUid kLockingGlobalRange = {0, 0, 0x08, 0x02, 0, 0, 0, 0x01};
inline constexpr TcgUid kDataRemovalMechanism = {0, 0, 0x11, 0x01, 0, 0, 0, 0x01};
inline constexpr TcgUid kMethodStartSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
inline constexpr TcgUid kMethodSyncSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x03};
inline constexpr TcgUid kMethodAuthenticate = {0, 0, 0, 0x06, 0, 0, 0, 0x0C};
inline constexpr TcgUid kMethodRevertSp = {0, 0, 0, 0x06, 0, 0, 0, 0x11};
inline constexpr TcgUid kMethodGetOpal = {0, 0, 0, 0x06, 0, 0, 0, 0x16};
inline constexpr TcgUid kMethodSetOpal = {0, 0, 0, 0x06, 0, 0, 0, 0x17};
inline constexpr TcgUid kMethodGetEnterprise = {0, 0, 0, 0x06, 0, 0, 0, 0x06};
inline constexpr TcgUid kMethodSetEnterprise = {0, 0, 0, 0x06, 0, 0, 0, 0x07};
inline constexpr TcgUid kMethodRevert = {0, 0, 0, 0x06, 0, 0, 0x02, 0x02};
inline constexpr TcgUid kMethodActivate = {0, 0, 0, 0x06, 0, 0, 0x02, 0x03};
inline constexpr TcgUid kMethodErase = {0, 0, 0, 0x06, 0, 0, 0x08, 0x03};
}  // namespace uid

// ---- Sessions from records ------------------------------------------------------------------

// Fills `session` from the record's transport, base ComID and SSC and returns it; NULL when the
// record has none.
TcgSession *TcgSessionFromRecord(const SecurityDeviceRecord *record, TcgSession &session);
// Zeroes the session, then sets its transport, base ComID and SSC.
void TcgInitSessionContext(TcgSession &session, EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *transport, UINT16 baseComId, BOOLEAN enterprise);

// ---- Transport and session primitives -------------------------------------------------------

UINT32 TcgIfSend(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *transport, UINT32 mediaId, UINT16 comId, UINT32 length, void *buffer);
// Polls: budget above 10 gives budget x 500 polls, 1 to 10 gives 5000, 0 gives `methodPolls`
// (kTcgMethodPolls when that is 0 too).
UINT32 TcgIfRecv(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *transport, UINT32 mediaId, UINT16 comId, TcgBuffer &buffer, UINT32 budget,
                 UINT32 methodPolls = 0);
UINT32 TcgSendReceive(TcgSession *session, UINT32 length, TcgBuffer &buffer, TcgParse &parse, UINT8 *methodStatus);
UINT32 TcgSendReceiveResult(TcgSession *session, UINT32 length, TcgBuffer &buffer, TcgParse &parse, UINT8 *methodStatus, UINT8 *value);
UINT32 TcgStartSession(TcgSession *session, const TcgUid spUid, BOOLEAN write, UINT32 challengeLength, const void *challenge,
                       const UINT8 *signingAuthority, UINT8 *methodStatus);
UINT32 TcgEndSession(TcgSession *session);
UINT32 TcgAuthenticateSession(TcgSession *session, const void *challenge, UINT32 length, UINT8 *methodStatus, BOOLEAN *authenticated,
                              const TcgUid authority);
// A zeroed 512-byte pool buffer with the drive's Level 0 discovery answer, or NULL.
UINT8 *TcgLevel0Discovery(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *transport);

// ---- Level 0 discovery ----------------------------------------------------------------------

struct TcgLevel0Features {
  BOOLEAN LockingFound;
  UINT8 Locking;  // the Locking feature's first data byte
  BOOLEAN Enterprise;
  UINT16 FeatureCode;  // the SSC's, 0 when none was found
  UINT16 BaseComId;
  BOOLEAN BlockSidFound;
  UINT8 BlockSid[2];
  BOOLEAN DataRemovalFound;
  UINT8 DataRemoval[kTcgDataRemovalCopySize];
};

// Walks the descriptors from offset 48 to min(4 + the header's length, the buffer's size). A
// descriptor whose header or data would cross that end is not used and ends the walk; a Data
// Removal descriptor is kept only when its 36 bytes are whole. A buffer too short for the header
// gives kTcgFail.
UINT32 TcgReadLevel0(std::span<const UINT8> answer, TcgLevel0Features &features);
// The data-removal time (in seconds) of mechanism m from a kept descriptor: the u16 at 8 + 2m,
// in minutes when bit m of byte 7 is set. FALSE when m is above 5.
BOOLEAN TcgDataRemovalTime(const UINT8 *descriptor, UINT8 mechanism, UINT16 *time, BOOLEAN *minutes);

// ---- Table methods --------------------------------------------------------------------------

UINT32 TcgOpalGetMsid(TcgSession *session, UINT8 *pin, UINT32 *pinLength, UINT8 *methodStatus);
UINT32 TcgEnterpriseGetMsid(TcgSession *session, UINT8 *pin, UINT32 *pinLength, UINT8 *methodStatus);
UINT32 TcgGetTryLimitOpal(TcgSession *session, UINT32 *tryLimit, UINT32 *tries, UINT8 *methodStatus);
UINT32 TcgGetTryLimitEnterprise(TcgSession *session, const TcgUid cpin, UINT32 *tryLimit, UINT32 *tries, UINT8 *methodStatus);
UINT32 TcgGetLifeCycleState(TcgSession *session, UINT16 *lifeCycle, UINT8 *methodStatus);
UINT32 TcgGetActiveDataRemoval(TcgSession *session, UINT8 *mechanism, UINT8 *methodStatus);
// 0 when the PSID authority is Enabled, else 1 (also when it cannot be read).
UINT32 TcgOpalPsidEnabled(TcgSession *session);
UINT32 TcgEnterprisePsidEnabled(TcgSession *session);
UINT32 TcgSetCPin(TcgSession *session, const TcgUid cpin, const void *pin, UINT32 length, UINT8 *methodStatus);
UINT32 TcgEnterpriseSetPin(TcgSession *session, const TcgUid cpin, const void *pin, UINT32 length, UINT8 *methodStatus);
UINT32 TcgSetGlobalRangeLocks(TcgSession *session, BOOLEAN readLockEnabled, BOOLEAN writeLockEnabled, UINT8 *methodStatus);
UINT32 TcgEnterpriseSetBandLocks(TcgSession *session, BOOLEAN readLockEnabled, BOOLEAN writeLockEnabled, UINT8 *methodStatus);
// The global range (Opal, columns 3 to 8) or band 0 (Enterprise, RangeStart to WriteLocked by
// name) inside an open Locking SP session.
struct TcgLockingRange {
  UINT64 RangeStart;
  UINT64 RangeLength;
  BOOLEAN ReadLockEnabled;
  BOOLEAN WriteLockEnabled;
  BOOLEAN ReadLocked;
  BOOLEAN WriteLocked;
};
UINT32 TcgGetRangeColumns(TcgSession *session, TcgLockingRange *range, UINT8 *methodStatus);
UINT32 TcgActivate(TcgSession *session, UINT8 *methodStatus);
UINT32 TcgRevertSp(TcgSession *session, UINT8 *methodStatus);
UINT32 TcgAdminSpRevert(TcgSession *session, UINT8 *methodStatus);
UINT32 TcgEnterpriseErase(TcgSession *session, UINT8 *methodStatus);

// ---- Composite operations (passwords are byte strings with explicit lengths) ----------------

UINT32 TcgOpalTakeOwnership(TcgSession *session, const void *oldPin, UINT32 oldLength, const void *newPin, UINT32 newLength);
UINT32 TcgOpalSetGlobalLock(TcgSession *session, const void *pin, UINT32 length, BOOLEAN readLockEnabled, BOOLEAN writeLockEnabled);
UINT32 TcgOpalChangePasswords(TcgSession *session, const void *oldPin, UINT32 oldLength, const void *newPin, UINT32 newLength);
// `msid` holds at least kTcgMaxPin + 1 bytes; the PIN is NUL-terminated there.
UINT32 TcgReadMsid(TcgSession *session, UINT8 *msid, UINT32 *msidLength);
UINT32 TcgEnterpriseChangePasswords(TcgSession *session, const void *oldPin, UINT32 oldLength, const void *newPin, UINT32 newLength);
UINT32 TcgEnterpriseSetBandLock(TcgSession *session, const void *pin, UINT32 length, BOOLEAN readLockEnabled, BOOLEAN writeLockEnabled);
BOOLEAN TcgMsidIsAdminPin(TcgSession *session, const void *msid, UINT32 length);
UINT32 TcgGetLockingSpLifeCycle(TcgSession *session, UINT16 *lifeCycle);
UINT32 TcgCheckPsid(TcgSession *session);
UINT32 TcgGetTryLimit(TcgSession *session, UINT32 *tryLimit, UINT32 *tries);
BOOLEAN TcgTryLimitReached(TcgSession *session);
UINT32 TcgGetDataRemoval(TcgSession *session, UINT8 *mechanism);
UINT32 TcgPsidRevertBySession(TcgSession *session, const void *psid, UINT32 length);
UINT32 TcgPsidRevertByAuthenticate(TcgSession *session, const void *psid, UINT32 length);
UINT32 TcgRevertLockingSp(TcgSession *session, const void *pin, UINT32 length, UINT8 *notOpened);
UINT32 TcgEnterpriseEraseBand(TcgSession *session, const void *pin, UINT32 length);
// Reads the global range of an Opal drive (a Locking SP session as Admin1 with the password,
// which is required) or band 0 of an Enterprise drive (a Locking SP session without authority,
// BandMaster0 authenticated when a password is given). Every out pointer is required; a method
// status other than success is a failure; the session is ended after the Get.
UINT32 TcgGetLockingRange(TcgSession *session, const void *password, UINT32 length, UINT64 *rangeStart, UINT64 *rangeLength,
                          BOOLEAN *readLockEnabled, BOOLEAN *writeLockEnabled, BOOLEAN *readLocked, BOOLEAN *writeLocked);

// ---- Probes ---------------------------------------------------------------------------------

// Level 0 discovery and the probes, in order: TcgReadMsid, TcgMsidIsAdminPin with the MSID,
// TcgGetLockingSpLifeCycle, TcgCheckPsid, and on an Enterprise drive TcgTryLimitReached. Fills
// the record's TCG fields from its StorageSecurity (the old pool copies are freed first).
// EFI_NOT_FOUND without a transport, EFI_DEVICE_ERROR when discovery gives nothing.
EFI_STATUS TcgProbeRecord(SecurityDeviceRecord *record);
// Frees and clears the record's pool copies (the MSID is zeroed first).
void TcgFreeRecordCopies(SecurityDeviceRecord *record);

}  // namespace storage
