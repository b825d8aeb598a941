// The composite operations: each opens the sessions it needs, runs its methods and ends every
// session it opened, except after a successful revert, which ends the session on the drive's side.
#include "lib/memory_lib.h"
#include "storage/tcg/tcg_internal.h"

namespace storage {

namespace {

// Two layers have to agree: result tells whether the exchange itself worked, status is what the
// drive answered to the method. A kTcgOk result with a non-zero status is still a refusal.
bool Done(UINT32 result, UINT8 status) { return result == kTcgOk && status == tcg::kStatusSuccess; }

// Opens a session; success only with result 0 and status 0.
UINT32 Open(TcgSession *session, const TcgUid sp, const void *challenge, UINT32 length, const UINT8 *authority, UINT8 *status = nullptr) {
  // Callers that need to know why an open was refused pass their own status; for the others this
  // local takes it, so the check below has a value to read either way.
  UINT8 local = 0;
  UINT8 *s = status != nullptr ? status : &local;
  const UINT32 r = TcgStartSession(session, sp, TRUE, length, challenge, authority, s);
  if (r != kTcgOk) return r;
  // A refused open leaves no session behind, so callers return at once when this fails and do not
  // call End.
  return *s == tcg::kStatusSuccess ? kTcgOk : kTcgFail;
}

// Enterprise sessions are opened with no authority named, the others name Anybody. Both give the
// unauthenticated session that the read-only queries below use.
const UINT8 *AdminAnybody(const TcgSession *session) { return session->Enterprise ? nullptr : uid::kAuthorityAnybody; }

// An Enterprise SP session opened without an authority, then one authority authenticated.
UINT32 OpenAuthenticated(TcgSession *session, const TcgUid sp, const TcgUid authority, const void *pin, UINT32 length) {
  UINT32 r = Open(session, sp, nullptr, 0, nullptr);
  if (r != kTcgOk) return r;
  UINT8 status = 0;
  BOOLEAN authenticated = FALSE;
  // The authenticated flag decides here, since a refused PIN can come back with a kTcgOk result.
  r = TcgAuthenticateSession(session, pin, length, &status, &authenticated, authority);
  if (r == kTcgOk && !authenticated) r = kTcgFail;
  // The session is already open at this point, and callers treat a failure as "nothing to end", so
  // it is closed here. On success it stays open and the caller must end it.
  if (r != kTcgOk) TcgEndSession(session);
  return r;
}

// Ends the session; the operation's result stands unless it succeeded and the end did not.
UINT32 End(TcgSession *session, UINT32 result) {
  // The end is sent even after a failed operation, so that the drive is not left with an open
  // session. For example, a kTcgFail result stays kTcgFail although the end worked, while a kTcgOk
  // result is replaced by the end's own error.
  const UINT32 end = TcgEndSession(session);
  return result != kTcgOk ? result : end;
}

}  // namespace

// First ownership of a drive whose Locking SP is inactive. The SID PIN is set before the
// activation because Activate gives Admin1 the SID PIN of that moment; this is why
// TcgOpalSetGlobalLock can open the Locking SP with the new password right afterwards.
UINT32 TcgOpalTakeOwnership(TcgSession *session, const void *oldPin, UINT32 oldLength, const void *newPin, UINT32 newLength) {
  if (session == nullptr || newPin == nullptr) return kTcgMissing;
  UINT32 r = Open(session, uid::kAdminSp, oldPin, oldLength, uid::kAuthoritySid);
  if (r != kTcgOk) return r;
  UINT8 status = 0;
  r = TcgSetCPin(session, uid::kCPinSid, newPin, newLength, &status);
  if (Done(r, status)) r = TcgActivate(session, &status);
  // Covers both steps: if the PIN was refused, the activation was skipped and status still holds
  // that refusal; otherwise it holds the activation's answer.
  if (r == kTcgOk && status != tcg::kStatusSuccess) r = kTcgFail;
  return End(session, r);
}

// Sets whether the global range locks, not whether it is locked now. Setting a password passes
// TRUE for both flags, clearing one passes FALSE. The PIN must be the one Admin1 has at this
// moment, so this runs after the password change.
UINT32 TcgOpalSetGlobalLock(TcgSession *session, const void *pin, UINT32 length, BOOLEAN readLockEnabled, BOOLEAN writeLockEnabled) {
  if (session == nullptr || pin == nullptr) return kTcgMissing;
  UINT32 r = Open(session, uid::kLockingSpOpal, pin, length, uid::kAuthorityAdmin1);
  if (r != kTcgOk) return r;
  UINT8 status = 0;
  r = TcgSetGlobalRangeLocks(session, readLockEnabled, writeLockEnabled, &status);
  if (r == kTcgOk && status != tcg::kStatusSuccess) r = kTcgFail;
  return End(session, r);
}

// SID in the Admin SP and Admin1 in the Locking SP hold separate PINs, so the change takes two
// sessions, SID first. Success means that both now have the new password.
UINT32 TcgOpalChangePasswords(TcgSession *session, const void *oldPin, UINT32 oldLength, const void *newPin, UINT32 newLength) {
  if (session == nullptr || oldPin == nullptr || newPin == nullptr) return kTcgMissing;
  UINT8 status = 0;
  UINT32 sid = Open(session, uid::kAdminSp, oldPin, oldLength, uid::kAuthoritySid);
  if (sid == kTcgOk) {
    sid = TcgSetCPin(session, uid::kCPinSid, newPin, newLength, &status);
    if (sid == kTcgOk && status != tcg::kStatusSuccess) sid = kTcgFail;
    // A failed end counts as a failed change here, although the drive may have taken the PIN. The
    // test with the new password below settles which it was.
    sid = End(session, sid);
  }
  if (sid != kTcgOk) {
    // A change cut short before (SID changed, Admin1 not) leaves SID opening with the new
    // password: only then is Admin1 brought along, so the two never stay apart. Otherwise the
    // old password was wrong and nothing else is touched.
    if (Open(session, uid::kAdminSp, newPin, newLength, uid::kAuthoritySid) != kTcgOk) return kTcgFail;
    // This session was opened just to test the new password and has to be closed before the one on
    // the Locking SP is started.
    if (TcgEndSession(session) != kTcgOk) return kTcgFail;
  }
  // On both paths Admin1 is expected to hold the old password still, so the old PIN opens this
  // session.
  UINT32 r = Open(session, uid::kLockingSpOpal, oldPin, oldLength, uid::kAuthorityAdmin1);
  if (r != kTcgOk) return r;
  r = TcgSetCPin(session, uid::kCPinAdmin1, newPin, newLength, &status);
  if (r == kTcgOk && status != tcg::kStatusSuccess) r = kTcgFail;
  return End(session, r);
}

// The buffer must hold the longest MSID plus one byte, because a zero is written after the last
// byte. With a 32-byte MSID the terminator goes to msid[32] and the length returned is 32.
UINT32 TcgReadMsid(TcgSession *session, UINT8 *msid, UINT32 *msidLength) {
  if (session == nullptr || msid == nullptr || msidLength == nullptr) return kTcgMissing;
  UINT32 r = Open(session, uid::kAdminSp, nullptr, 0, AdminAnybody(session));
  if (r != kTcgOk) return r;
  UINT8 status = 0;
  UINT32 length = 0;
  r = session->Enterprise ? TcgEnterpriseGetMsid(session, msid, &length, &status) : TcgOpalGetMsid(session, msid, &length, &status);
  if (r == kTcgOk) {
    msid[length] = 0;
    *msidLength = length;
  }
  return End(session, r);
}

UINT32 TcgEnterpriseChangePasswords(TcgSession *session, const void *oldPin, UINT32 oldLength, const void *newPin, UINT32 newLength) {
  if (session == nullptr || oldPin == nullptr || newPin == nullptr) return kTcgMissing;
  UINT8 status = 0;
  BOOLEAN authenticated = FALSE;
  UINT32 r = Open(session, uid::kAdminSp, nullptr, 0, nullptr);
  if (r != kTcgOk) return r;
  r = TcgAuthenticateSession(session, oldPin, oldLength, &status, &authenticated, uid::kAuthoritySid);
  // The old password may be refused because an earlier change got as far as SID and then stopped.
  // The new one is tried in the same session, and setting it again does no harm.
  if (r == kTcgOk && !authenticated) r = TcgAuthenticateSession(session, newPin, newLength, &status, &authenticated, uid::kAuthoritySid);
  if (r == kTcgOk && authenticated) {
    r = TcgEnterpriseSetPin(session, uid::kCPinSid, newPin, newLength, &status);
    if (r == kTcgOk && status != tcg::kStatusSuccess) r = kTcgFail;
  }
  r = End(session, r);
  if (r == kTcgFail) return r;
  // Then each band authority, from the old password.
  const UINT8 *const authorities[2] = {uid::kAuthorityBandMaster0, uid::kAuthorityEraseMaster};
  // Runs parallel to authorities: the same index names the authority that logs in and the PIN row
  // it rewrites.
  const UINT8 *const pins[2] = {uid::kCPinBandMaster0, uid::kCPinEraseMaster};
  for (int i = 0; i < 2; ++i) {
    // Each authority gets a session of its own, opened with the old password and ended before the
    // next one starts. The first failure leaves the loop, so EraseMaster is not touched unless
    // BandMaster0 was changed and its session ended cleanly.
    r = OpenAuthenticated(session, uid::kLockingSpEnterprise, authorities[i], oldPin, oldLength);
    if (r != kTcgOk) return r;
    r = TcgEnterpriseSetPin(session, pins[i], newPin, newLength, &status);
    if (r == kTcgOk && status != tcg::kStatusSuccess) r = kTcgFail;
    r = End(session, r);
    if (r != kTcgOk) return r;
  }
  return kTcgOk;
}

// The Enterprise counterpart of TcgOpalSetGlobalLock. BandMaster0 logs in with its current PIN,
// which after TcgEnterpriseChangePasswords is the new password.
UINT32 TcgEnterpriseSetBandLock(TcgSession *session, const void *pin, UINT32 length, BOOLEAN readLockEnabled, BOOLEAN writeLockEnabled) {
  if (session == nullptr || pin == nullptr) return kTcgMissing;
  UINT32 r = OpenAuthenticated(session, uid::kLockingSpEnterprise, uid::kAuthorityBandMaster0, pin, length);
  if (r != kTcgOk) return r;
  UINT8 status = 0;
  r = TcgEnterpriseSetBandLocks(session, readLockEnabled, writeLockEnabled, &status);
  if (r == kTcgOk && status != tcg::kStatusSuccess) r = kTcgFail;
  return End(session, r);
}

// Finds out whether the drive still has its factory PIN by logging in with the MSID and closing
// the session again. Enterprise drives are asked through BandMaster0, the others through SID. A
// failed exchange also gives FALSE, so FALSE does not prove that someone set a password.
BOOLEAN TcgMsidIsAdminPin(TcgSession *session, const void *msid, UINT32 length) {
  if (session == nullptr || msid == nullptr) return FALSE;
  if (session->Enterprise) {
    if (OpenAuthenticated(session, uid::kLockingSpEnterprise, uid::kAuthorityBandMaster0, msid, length) != kTcgOk) return FALSE;
    TcgEndSession(session);
    return TRUE;
  }
  if (Open(session, uid::kAdminSp, msid, length, uid::kAuthoritySid) != kTcgOk) return FALSE;
  TcgEndSession(session);
  return TRUE;
}

// The session is opened for Enterprise drives too, although their answer is fixed, so a drive that
// does not respond still gives an error. The value may be written even when the end fails, so
// callers should look at the result first.
UINT32 TcgGetLockingSpLifeCycle(TcgSession *session, UINT16 *lifeCycle) {
  if (session == nullptr || lifeCycle == nullptr) return kTcgMissing;
  UINT32 r = Open(session, uid::kAdminSp, nullptr, 0, AdminAnybody(session));
  if (r != kTcgOk) return r;
  UINT8 status = 0;
  if (session->Enterprise)
    *lifeCycle = 9;  // an Enterprise Locking SP is always Manufactured
  else
    r = TcgGetLifeCycleState(session, lifeCycle, &status);
  return End(session, r);
}

// kTcgOk means that the PSID authority can be used. Other results mix "not available" with failed
// reads, and TcgProbeRecord records both as not supported.
UINT32 TcgCheckPsid(TcgSession *session) {
  if (session == nullptr) return kTcgMissing;
  UINT32 r = Open(session, uid::kAdminSp, nullptr, 0, AdminAnybody(session));
  if (r != kTcgOk) return r;
  r = session->Enterprise ? TcgEnterprisePsidEnabled(session) : TcgOpalPsidEnabled(session);
  return End(session, r);
}

UINT32 TcgGetTryLimit(TcgSession *session, UINT32 *tryLimit, UINT32 *tries) {
  // The counters are cleared before anything can fail. CheckTryLimit ignores the result and relies
  // on this: after a failed read it sees a limit of 0, which it takes as no limit.
  if (tryLimit != nullptr) *tryLimit = 0;
  if (tries != nullptr) *tries = 0;
  if (session == nullptr || tryLimit == nullptr || tries == nullptr) return kTcgMissing;
  UINT32 r = Open(session, uid::kAdminSp, nullptr, 0, AdminAnybody(session));
  if (r != kTcgOk) return r;
  UINT8 status = 0;
  UINT32 limit = 0, used = 0;
  r = session->Enterprise ? TcgGetTryLimitEnterprise(session, uid::kCPinSid, &limit, &used, &status) : TcgGetTryLimitOpal(session, &limit, &used, &status);
  if (r == kTcgOk) {
    *tryLimit = limit;
    *tries = used;
  }
  return End(session, r);
}

// Looks at the BandMaster0 counter in the Locking SP, while TcgGetTryLimit looks at the SID
// counter in the Admin SP.
BOOLEAN TcgTryLimitReached(TcgSession *session) {
  if (session == nullptr) return FALSE;
  if (!session->Enterprise) return TRUE;
  // A limit of 0 means no limit; counters that cannot be read are not a limit reached (the
  // callers answer a reached limit with a cold reset, which must not come at every boot).
  UINT8 status = 0;
  // Status is passed in so that a busy SP can be told from other refusals: busy counts as a
  // reached limit, any other failed open does not.
  if (Open(session, uid::kLockingSpEnterprise, nullptr, 0, nullptr, &status) != kTcgOk) return status == tcg::kStatusSpBusy;
  UINT32 limit = 0, used = 0;
  const UINT32 r = TcgGetTryLimitEnterprise(session, uid::kCPinBandMaster0, &limit, &used, &status);
  TcgEndSession(session);
  if (status == tcg::kStatusSpBusy) return TRUE;
  // With a limit of 5, 5 used tries give TRUE and 4 give FALSE.
  return r == kTcgOk && limit != 0 && used >= limit;
}

// Reads which removal mechanism is selected at present. TcgEraseWithPassword uses it just for its
// time estimate, so a failure there costs the message and not the erase.
UINT32 TcgGetDataRemoval(TcgSession *session, UINT8 *mechanism) {
  if (session == nullptr || mechanism == nullptr) return kTcgMissing;
  UINT32 r = Open(session, uid::kAdminSp, nullptr, 0, uid::kAuthorityAnybody);
  if (r != kTcgOk) return r;
  UINT8 status = 0;
  r = TcgGetActiveDataRemoval(session, mechanism, &status);
  return End(session, r);
}

// The PSID is given as the challenge when the session starts, so a wrong PSID shows up as a failed
// open and no revert is sent.
UINT32 TcgPsidRevertBySession(TcgSession *session, const void *psid, UINT32 length) {
  if (session == nullptr || psid == nullptr) return kTcgMissing;
  UINT32 r = Open(session, uid::kAdminSp, psid, length, uid::kAuthorityPsid);
  if (r != kTcgOk) return r;
  UINT8 status = 0;
  r = TcgAdminSpRevert(session, &status);
  if (Done(r, status)) return kTcgOk;  // the drive ended the session with the revert
  // The outcome is already fixed as kTcgFail, so the result of the end is dropped; the call is
  // there to close the session that the failed revert left open.
  End(session, r);
  return kTcgFail;
}

// The form for Enterprise drives: the session is opened without an authority, the PSID is
// authenticated inside it, and RevertSP is then run on the Admin SP.
UINT32 TcgPsidRevertByAuthenticate(TcgSession *session, const void *psid, UINT32 length) {
  if (session == nullptr || psid == nullptr) return kTcgMissing;
  UINT32 r = OpenAuthenticated(session, uid::kAdminSp, uid::kAuthorityPsid, psid, length);
  if (r != kTcgOk) return r;
  UINT8 status = 0;
  r = TcgRevertSp(session, &status);
  if (Done(r, status)) return kTcgOk;
  End(session, r);
  return kTcgFail;
}

UINT32 TcgRevertLockingSp(TcgSession *session, const void *pin, UINT32 length, UINT8 *notOpened) {
  if (session == nullptr || pin == nullptr || notOpened == nullptr) return kTcgMissing;
  *notOpened = 0;
  UINT8 status = 0;
  // Called directly and not through Open, which would turn a refusal by the drive into kTcgFail.
  // Here a failed exchange is returned as an error, while a refusal becomes notOpened = 1 with
  // kTcgOk.
  const UINT32 opened = TcgStartSession(session, uid::kLockingSpOpal, TRUE, length, pin, uid::kAuthorityAdmin1, &status);
  if (opened != kTcgOk) return opened;
  if (status != tcg::kStatusSuccess) {
    // A Locking SP that will not open (never activated, or Admin1 refused) is not a failure of
    // its own: the Admin SP revert that follows reverts the Locking SP with everything else and
    // decides whether the erase worked.
    *notOpened = 1;
    return kTcgOk;
  }
  UINT32 r = TcgRevertSp(session, &status);
  if (Done(r, status)) return kTcgOk;
  End(session, r);
  return kTcgFail;
}

// EraseMaster must accept this PIN. TcgEraseWithPassword passes the MSID, after putting it back on
// drives that have an owner.
UINT32 TcgEnterpriseEraseBand(TcgSession *session, const void *pin, UINT32 length) {
  if (session == nullptr || pin == nullptr) return kTcgMissing;
  UINT32 r = OpenAuthenticated(session, uid::kLockingSpEnterprise, uid::kAuthorityEraseMaster, pin, length);
  if (r != kTcgOk) return r;
  UINT8 status = 0;
  r = TcgEnterpriseErase(session, &status);
  if (r == kTcgOk && status != tcg::kStatusSuccess) r = kTcgFail;
  return End(session, r);
}

UINT32 TcgGetLockingRange(TcgSession *session, const void *password, UINT32 length, UINT64 *rangeStart, UINT64 *rangeLength,
                          BOOLEAN *readLockEnabled, BOOLEAN *writeLockEnabled, BOOLEAN *readLocked, BOOLEAN *writeLocked) {
  if (session == nullptr || rangeStart == nullptr || rangeLength == nullptr || readLockEnabled == nullptr || writeLockEnabled == nullptr ||
      readLocked == nullptr || writeLocked == nullptr)
    return kTcgMissing;
  UINT32 r;
  // Enterprise drives can be asked without a password, in an unauthenticated session. The others
  // need Admin1, so there a null password is refused before anything is sent.
  if (session->Enterprise) {
    r = password != nullptr ? OpenAuthenticated(session, uid::kLockingSpEnterprise, uid::kAuthorityBandMaster0, password, length)
                            : Open(session, uid::kLockingSpEnterprise, nullptr, 0, nullptr);
  } else {
    if (password == nullptr) return kTcgMissing;
    r = Open(session, uid::kLockingSpOpal, password, length, uid::kAuthorityAdmin1);
  }
  if (r != kTcgOk) return r;
  UINT8 status = 0;
  // The columns are collected here and copied out after the session has ended well, so on an error
  // the caller's variables keep their old values.
  TcgLockingRange range{};
  r = TcgGetRangeColumns(session, &range, &status);
  if (r == kTcgOk && status != tcg::kStatusSuccess) r = kTcgFail;
  r = End(session, r);
  if (r != kTcgOk) return r;
  *rangeStart = range.RangeStart;
  *rangeLength = range.RangeLength;
  *readLockEnabled = range.ReadLockEnabled;
  *writeLockEnabled = range.WriteLockEnabled;
  *readLocked = range.ReadLocked;
  *writeLocked = range.WriteLocked;
  return kTcgOk;
}

// ---- Probes ---------------------------------------------------------------------------------

void TcgFreeRecordCopies(SecurityDeviceRecord *record) {
  if (record == nullptr) return;
  // The wipe needs the stored length, so it comes before MsidLength is cleared.
  if (record->Msid != nullptr) TcgWipe(record->Msid, record->MsidLength);
  FreePool(record->Msid);
  FreePool(record->DataRemovalFeature);
  FreePool(record->LockingFeature);
  FreePool(record->BlockSidFeature);
  // Cleared pointers let this be called again on the same record, as TcgProbeRecord does at its
  // start.
  record->Msid = nullptr;
  record->MsidLength = 0;
  record->DataRemovalFeature = record->LockingFeature = record->BlockSidFeature = nullptr;
}

// Fills the record from Level 0 discovery and then from a series of short sessions. The record
// must have been zeroed or probed before, because the copies it points to are freed first. Once
// discovery has been read the result is EFI_SUCCESS, even if a later query fails.
EFI_STATUS TcgProbeRecord(SecurityDeviceRecord *record) {
  if (record == nullptr || record->StorageSecurity == nullptr) return EFI_NOT_FOUND;
  TcgFreeRecordCopies(record);
  PoolPtr<UINT8> answer(TcgLevel0Discovery(record->StorageSecurity));
  if (!answer) return EFI_DEVICE_ERROR;
  TcgLevel0Features features;
  if (TcgReadLevel0(std::span<const UINT8>(answer.Get(), kTcgBufferSize), features) != kTcgOk) return EFI_DEVICE_ERROR;
  record->TcgFeatureCode = features.FeatureCode;
  record->BaseComId = features.BaseComId;
  record->Enterprise = features.Enterprise ? 1 : 0;
  // A null pointer stands for "feature not reported", and a failed allocation looks the same to
  // the readers. SidBlocked, for instance, then answers false.
  if (features.LockingFound) record->LockingFeature = static_cast<UINT8 *>(AllocateCopyPool(1, &features.Locking));
  if (features.BlockSidFound) record->BlockSidFeature = static_cast<UINT8 *>(AllocateCopyPool(2, features.BlockSid));
  if (features.DataRemovalFound) record->DataRemovalFeature = static_cast<UINT8 *>(AllocateCopyPool(kTcgDataRemovalCopySize, features.DataRemoval));

  TcgSession session;
  // The session is built from the record, so the discovery results have to be stored in it first.
  TcgSessionFromRecord(record, session);
  UINT8 msid[kTcgMaxPin + 1] = {};
  UINT32 msidLength = 0;
  if (TcgReadMsid(&session, msid, &msidLength) == kTcgOk) {
    // One byte more than the length is copied, to take along the terminator that TcgReadMsid
    // wrote.
    record->Msid = static_cast<CHAR8 *>(AllocateCopyPool(msidLength + 1, msid));
    if (record->Msid != nullptr) record->MsidLength = msidLength;
  }
  // Without an MSID to test, the drive is treated as one that has an owner.
  record->MsidIsAdminPin = record->Msid != nullptr && TcgMsidIsAdminPin(&session, record->Msid, record->MsidLength) ? 1 : 0;
  UINT16 lifeCycle = 0;
  // If this cannot be read the field keeps its value. In a freshly zeroed record that is 0, which
  // is neither 8 nor 9, so SetOrChange sends no password to such an Opal drive.
  if (TcgGetLockingSpLifeCycle(&session, &lifeCycle) == kTcgOk) record->LockingSpLifeCycle = lifeCycle;
  record->PsidSupported = TcgCheckPsid(&session) == kTcgOk ? 1 : 0;
  if (record->Enterprise) record->TryLimitReached = TcgTryLimitReached(&session) ? 1 : 0;
  TcgWipe(msid, sizeof(msid));
  return EFI_SUCCESS;
}

}  // namespace storage
