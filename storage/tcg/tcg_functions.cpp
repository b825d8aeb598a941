// The drive-password functions over the TCG methods.
#include "storage/tcg/tcg_functions.h"

#include <cstdarg>

#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/timer.h"
#include "lib/uefi_lib.h"
#include "storage/tcg/tcg_console.h"
#include "storage/tcg/tcg_internal.h"

namespace storage {

// The session object in here is shared by the drive-password functions, so one operation has to
// finish before the next one begins.
TcgFunctionState &TcgFunctions() {
  static TcgFunctionState state;
  return state;
}

// The session is wiped before the assignment puts every field back to its default. That includes
// the ATA and cold-reset handlers, which have to be set again before they are needed.
void TcgResetFunctionState() {
  TcgWipe(&TcgFunctions().session, sizeof(TcgSession));
  TcgFunctions() = TcgFunctionState{};
}

// ConOutVPrint interprets the format, so an ASCII string argument needs %a, as in the
// estimated-time line.
void TcgConsolePrint(const CHAR8 *format, ...) {
  va_list marker;
  va_start(marker, format);
  ConOutVPrint(format, marker);
  va_end(marker);
}

namespace {

// A password as the TCG methods take it: a private copy, wiped when it goes.
class Secret {
 public:
  Secret() = default;
  Secret(const void *bytes, UINTN length) { Set(bytes, length); }
  ~Secret() { TcgWipe(bytes_, sizeof(bytes_)); }
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  // FALSE (and nothing kept) when it does not fit.
  bool Set(const void *bytes, UINTN length) {
    TcgWipe(bytes_, sizeof(bytes_));
    length_ = 0;
    // Keeps "no password" apart from "empty password": after a null pointer Data() returns null,
    // which the change functions answer with kTcgMissing.
    present_ = bytes != nullptr;
    // At most kTcgMaxPin bytes fit. The last byte of the buffer stays zero, so Data() can also be
    // read as a C string, which PyriteV1Erase relies on.
    if (length >= sizeof(bytes_)) return false;
    if (length != 0) CopyMem(bytes_, bytes, length);
    length_ = static_cast<UINT32>(length);
    return true;
  }
  const UINT8 *Data() const { return present_ ? bytes_ : nullptr; }
  UINT32 Length() const { return length_; }
  bool Present() const { return present_; }

 private:
  UINT8 bytes_[kTcgMaxPin + 1] = {};
  UINT32 length_ = 0;
  bool present_ = false;
};

// Tests bit 1 of the first kept byte: 0x03 means blocked, 0x01 does not. A drive without the
// feature counts as not blocked.
bool SidBlocked(const SecurityDeviceRecord *record) { return record->BlockSidFeature != nullptr && (record->BlockSidFeature[0] & 0x02) != 0; }

// Covers everything that is not Enterprise, so Pyrite, Opalite and Ruby drives take this path as
// well.
bool Opal(const SecurityDeviceRecord *record) { return record->Enterprise == 0; }

// Sets up the one shared session again for this record. Pointers from earlier calls refer to the
// same object.
TcgSession *Session(SecurityDeviceRecord *record) { return TcgSessionFromRecord(record, TcgFunctions().session); }

// The try counter of SID: a limit that is set and used up stops the function.
EFI_STATUS CheckTryLimit(SecurityDeviceRecord *record) {
  // The result is not looked at: a failed read leaves both at 0 and lets the operation go on. A
  // limit of 5 with 5 tries stops it, so that no further login is attempted.
  UINT32 limit = 0, tries = 0;
  TcgGetTryLimit(Session(record), &limit, &tries);
  if (limit != 0 && tries >= limit) {
    TcgConsolePrint("Failed! Already reach max re-try times\n");
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RefuseSidBlocked() {
  TcgConsolePrint("TCG Device SID Authentication already be blocked!\n");
  return EFI_UNSUPPORTED;
}

// A handler, when set, takes the place of the firmware's reset. EFI_ABORTED reaches the caller if
// either of them returns, and tells it that the operation was not carried out.
EFI_STATUS ColdReset(SecurityDeviceRecord *record) {
  TcgFunctionState &state = TcgFunctions();
  if (state.coldReset != nullptr)
    state.coldReset(state.coldResetContext, record);
  else if (gRT != nullptr)
    gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return EFI_ABORTED;
}

// Stops at kTcgMaxPin + 1, a length that Secret::Set refuses. A password that is too long is
// therefore rejected and not cut short.
UINTN Length(const CHAR8 *s) { return s != nullptr ? AsciiStrnLenS(s, kTcgMaxPin + 1) : 0; }

// Set and change share their steps; they differ only in the old password.
EFI_STATUS SetOrChange(SecurityDeviceRecord *record, const Secret &old, const CHAR8 *newPassword) {
  if (record == nullptr) return EFI_NO_MEDIA;
  // The checks that need no session come first, then the try counter, so a refused request does
  // not use up a login attempt.
  if (record->AtaPasswordEnabled) {
    TcgConsolePrint("Tcg device already set ATA User Pwd by ATA Security, Please disable ATA User Pwd first!\n");
    return EFI_UNSUPPORTED;
  }
  if (SidBlocked(record)) return RefuseSidBlocked();
  EFI_STATUS status = CheckTryLimit(record);
  if (EFI_ERROR(status)) return status;
  Secret fresh;
  if (newPassword == nullptr || !fresh.Set(newPassword, Length(newPassword))) return EFI_UNSUPPORTED;
  TcgSession *session = Session(record);
  UINT32 r;
  if (Opal(record)) {
    // 8 is an inactive Locking SP, which has no Admin1 PIN to change yet, so ownership is taken
    // and the SP activated. 9 is an active one, where SID and Admin1 are both changed.
    if (record->LockingSpLifeCycle == 8)
      r = TcgOpalTakeOwnership(session, old.Data(), old.Length(), fresh.Data(), fresh.Length());
    else if (record->LockingSpLifeCycle == 9)
      r = TcgOpalChangePasswords(session, old.Data(), old.Length(), fresh.Data(), fresh.Length());
    else
      r = kTcgFail;  // neither Manufactured-Inactive nor Manufactured: nothing is sent
    // Both paths leave Admin1 with the new password, so that is the one used to turn locking on.
    if (r == kTcgOk) r = TcgOpalSetGlobalLock(session, fresh.Data(), fresh.Length(), TRUE, TRUE);
  } else {
    // This flag comes from the last probe. The reset is meant to bring the tries back to zero
    // before another password is sent.
    if (record->TryLimitReached) return ColdReset(record);
    r = TcgEnterpriseChangePasswords(session, old.Data(), old.Length(), fresh.Data(), fresh.Length());
    if (r == kTcgOk) r = TcgEnterpriseSetBandLock(session, fresh.Data(), fresh.Length(), TRUE, TRUE);
  }
  return r == kTcgOk ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Without an MSID in the record, out is left as it was, and a new Secret stays not present.
void MsidInto(const SecurityDeviceRecord *record, Secret &out) {
  if (record->Msid != nullptr) out.Set(record->Msid, record->MsidLength);
}

// The Pyrite V1 drive keeps user data through a revert: erase it the way its bus does.
EFI_STATUS PyriteV1Erase(SecurityDeviceRecord *record, const CHAR8 *password) {
  // Other feature codes need no extra erase and count as success, so callers can run this after
  // any revert.
  if (record->TcgFeatureCode != kTcgFeaturePyriteV1) return EFI_SUCCESS;
  if (record->Kind == kSecurityDeviceNvme) return NvmeFormatErase(record);
  TcgAtaEraseFunction erase = TcgFunctions().ataSecurityErase;
  return erase != nullptr ? erase(record, password) : EFI_UNSUPPORTED;
}

}  // namespace

UINT32 TcgActivateLockingSp(SecurityDeviceRecord *record) {
  if (record == nullptr) return kTcgMissing;
  // Logging in as SID needs the MSID to be the current PIN, and an active Locking SP needs no
  // activation. Either way nothing is sent and the caller may go on.
  if (record->MsidIsAdminPin != 1 || record->LockingSpLifeCycle == 9) return kTcgOk;
  TcgSession *session = Session(record);
  if (session == nullptr || record->Msid == nullptr) return kTcgMissing;
  Secret msid;
  MsidInto(record, msid);
  UINT8 status = 0;
  UINT32 r = TcgStartSession(session, uid::kAdminSp, TRUE, msid.Length(), msid.Data(), uid::kAuthoritySid, &status);
  if (r == kTcgOk && status != tcg::kStatusSuccess) r = kTcgFail;
  if (r == kTcgOk) {
    r = TcgActivate(session, &status);
    if (r == kTcgOk && status != tcg::kStatusSuccess) r = kTcgFail;
    const UINT32 end = TcgEndSession(session);
    // The session is ended whatever the activation gave; an error from the end matters just when
    // the activation itself worked.
    if (r == kTcgOk) r = end;
  }
  if (r != kTcgOk) {
    TcgConsolePrint("Activate Locking SP failed!\n");
    return r;
  }
  // Gives the drive half a second after the activation before the next session is started.
  MicroSecondDelay(500000);
  return kTcgOk;
}

EFI_STATUS TcgSetPassword(SecurityDeviceRecord *record, const CHAR8 *password) {
  Secret old;
  // A drive without an owner is opened with its MSID. On one that has an owner, old stays absent,
  // and the change functions then refuse with kTcgMissing, so a set cannot replace an existing
  // password on an active drive.
  if (record != nullptr && record->MsidIsAdminPin) MsidInto(record, old);
  return SetOrChange(record, old, password);
}

EFI_STATUS TcgChangePassword(SecurityDeviceRecord *record, const CHAR8 *newPassword, const CHAR8 *oldPassword) {
  Secret old;
  if (record != nullptr) {
    // While the MSID is still the PIN, the old password the caller gave is ignored.
    if (record->MsidIsAdminPin)
      MsidInto(record, old);
    else if (oldPassword != nullptr && !old.Set(oldPassword, Length(oldPassword)))
      return EFI_UNSUPPORTED;
  }
  return SetOrChange(record, old, newPassword);
}

// Clearing is a change back to the MSID followed by turning locking off. The MSID must be known
// for this; without one nothing is changed.
EFI_STATUS TcgClearPassword(SecurityDeviceRecord *record, const CHAR8 *password, UINTN length) {
  if (record == nullptr) return EFI_NO_MEDIA;
  if (record->AtaPasswordEnabled) {
    TcgAtaClearFunction clear = TcgFunctions().ataClearPassword;
    return clear != nullptr ? clear(record, password, length) : EFI_UNSUPPORTED;
  }
  if (record->MsidIsAdminPin) {
    TcgConsolePrint("TCG Device ownership is nobody! Doesn't be set password before!\n");
    return EFI_UNSUPPORTED;
  }
  if (SidBlocked(record)) return RefuseSidBlocked();
  EFI_STATUS status = CheckTryLimit(record);
  if (EFI_ERROR(status)) return status;
  Secret current, msid;
  if (password == nullptr || !current.Set(password, length)) return EFI_UNSUPPORTED;
  MsidInto(record, msid);
  if (!msid.Present()) return EFI_UNSUPPORTED;
  TcgSession *session = Session(record);
  UINT32 r;
  if (Opal(record)) {
    r = TcgOpalChangePasswords(session, current.Data(), current.Length(), msid.Data(), msid.Length());
    // The password is already the MSID at this point, so the MSID opens the Locking SP.
    if (r == kTcgOk) r = TcgOpalSetGlobalLock(session, msid.Data(), msid.Length(), FALSE, FALSE);
  } else {
    r = TcgEnterpriseChangePasswords(session, current.Data(), current.Length(), msid.Data(), msid.Length());
    if (r == kTcgOk) r = TcgEnterpriseSetBandLock(session, msid.Data(), msid.Length(), FALSE, FALSE);
  }
  return r == kTcgOk ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS TcgEraseWithPassword(SecurityDeviceRecord *record, const CHAR8 *password) {
  if (record == nullptr || password == nullptr || record->StorageSecurity == nullptr) return EFI_INVALID_PARAMETER;
  if (SidBlocked(record)) return RefuseSidBlocked();
  Secret used;
  // On a drive without an owner the MSID replaces whatever was typed. This lets TcgPsidRevert pass
  // its PSID here and still log in.
  if (record->MsidIsAdminPin == 1 && record->Msid != nullptr && record->MsidLength >= 1 && record->MsidLength <= 33) {
    MsidInto(record, used);
  } else {
    const UINTN length = Length(password);
    if (length > 32) return EFI_BUFFER_TOO_SMALL;
    used.Set(password, length);
  }
  TcgSession *session = Session(record);
  UINT8 mechanism = 0;
  // This part just prints an estimate; if any of it fails, the erase goes on without the message.
  if (record->DataRemovalFeature != nullptr && TcgGetDataRemoval(session, &mechanism) == kTcgOk) {
    UINT16 time = 0;
    BOOLEAN minutes = FALSE;
    if (TcgDataRemovalTime(record->DataRemovalFeature, mechanism, &time, &minutes))
      TcgConsolePrint("Estimated Time:      %d %a\n", time, minutes ? "Mins" : "Seconds");
  }
  EFI_STATUS status = CheckTryLimit(record);
  if (EFI_ERROR(status)) return status;

  bool ok;
  if (Opal(record)) {
    UINT8 notOpened = 0;
    // The Locking SP is reverted first, while Admin1 still accepts the password. If it could not
    // be opened the result is still kTcgOk, and the Admin SP revert below decides.
    ok = TcgActivateLockingSp(record) == kTcgOk && TcgRevertLockingSp(session, used.Data(), used.Length(), &notOpened) == kTcgOk;
    if (ok) {
      UINT8 methodStatus = 0;
      UINT32 r = TcgStartSession(session, uid::kAdminSp, TRUE, used.Length(), used.Data(), uid::kAuthoritySid, &methodStatus);
      ok = r == kTcgOk && methodStatus == tcg::kStatusSuccess;
      if (ok) {
        r = TcgAdminSpRevert(session, &methodStatus);
        ok = r == kTcgOk && methodStatus == tcg::kStatusSuccess;
        if (!ok) TcgEndSession(session);  // after a revert the drive has ended it
      }
    }
    // Runs after the revert has succeeded, and its failure makes the whole erase fail.
    if (ok) ok = !EFI_ERROR(PyriteV1Erase(record, reinterpret_cast<const CHAR8 *>(used.Data())));
  } else {
    if (record->TryLimitReached) {
      TcgConsolePrint("Tries column value equal to its TryLimit column value. Global reset the system for setting Tries to zero.\n");
      return ColdReset(record);
    }
    Secret msid;
    MsidInto(record, msid);
    ok = msid.Present();
    // The erase below logs in as EraseMaster with the MSID, so a drive with an owner first gets
    // its PINs set back to it. The password given is checked by that change.
    if (ok && record->MsidIsAdminPin == 0) {
      ok = TcgEnterpriseChangePasswords(session, used.Data(), used.Length(), msid.Data(), msid.Length()) == kTcgOk;
      MicroSecondDelay(50000);
    }
    if (ok) ok = TcgEnterpriseEraseBand(session, msid.Data(), msid.Length()) == kTcgOk;
  }
  if (!ok) {
    TcgConsolePrint("Erase Failed, you may input wrong password!\n");
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS TcgPsidRevert(SecurityDeviceRecord *record, const CHAR8 *psid) {
  // Nothing is sent without a drive to send it to and a PSID that fits.
  if (record == nullptr || psid == nullptr || record->StorageSecurity == nullptr || record->BaseComId == 0) return EFI_INVALID_PARAMETER;
  // Looks at no more than 41 bytes. A result of 41 means no terminator was found among them, so
  // the longest PSID accepted is 40 characters, and copy keeps room for the terminator.
  const UINTN length = AsciiStrnLenS(psid, 41);
  if (length > 40) return EFI_INVALID_PARAMETER;
  CHAR8 copy[41] = {};
  CopyMem(copy, psid, length);
  TcgSession *session = Session(record);
  EFI_STATUS status = EFI_SUCCESS;
  bool failed = false;
  if (Opal(record)) {
    if (!SidBlocked(record)) {
      if (record->MsidIsAdminPin == 1) {
        // No owner: an erase with the MSID does the same.
        status = TcgEraseWithPassword(record, copy);
        TcgWipe(copy, sizeof(copy));
        return status;
      }
      failed = TcgPsidRevertBySession(session, copy, static_cast<UINT32>(length)) != kTcgOk;
      if (!failed) failed = EFI_ERROR(PyriteV1Erase(record, copy));
    } else {
      // The block stops logins as SID, not the PSID authority, so this revert can still be sent.
      failed = TcgPsidRevertBySession(session, copy, static_cast<UINT32>(length)) != kTcgOk;
      if (!failed) {
        MicroSecondDelay(50000);
        // The revert changed the drive, so the PIN state, life cycle and block state in the record
        // are out of date. The erase reads them to choose its password and steps.
        TcgProbeRecord(record);
        status = TcgEraseWithPassword(record, copy);
        // A second revert is tried when the erase fails, but the caller still gets the erase's
        // status.
        if (EFI_ERROR(status)) TcgPsidRevertBySession(Session(record), copy, static_cast<UINT32>(length));
        TcgWipe(copy, sizeof(copy));
        return status;
      }
    }
  } else {
    failed = TcgPsidRevertByAuthenticate(session, copy, static_cast<UINT32>(length)) != kTcgOk;
  }
  // The exits after the PSID was copied wipe it first; the two early returns above do this
  // themselves.
  TcgWipe(copy, sizeof(copy));
  if (failed) {
    TcgConsolePrint("Erase Failed! You may input wrong PSID!\n");
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

}  // namespace storage
