// The table methods, each one call inside an open session: Get and Set in their Opal forms
// (columns by number) and Enterprise forms (columns by name), and the SP and range methods.
#include "storage/tcg/tcg_internal.h"

namespace storage {

using tcg::TcgToken;

namespace {

// Sends the call and returns its status; a status other than success is a failure here, since
// every caller needs the values that come with success.
UINT32 Run(TcgSession *session, TcgCall &call, TcgParse &parse, UINT8 *methodStatus) {
  // Finish closes the call and gives the length to send; if it fails, nothing goes to the drive.
  UINT32 length = 0;
  UINT32 r = call.Finish(length);
  if (r != kTcgOk) return r;
  UINT8 ignored = 0;
  // The Get methods accept a null methodStatus, so the status byte then goes to a local that is
  // still checked below.
  UINT8 *status = methodStatus != nullptr ? methodStatus : &ignored;
  r = TcgSendReceive(session, length, call.buffer, parse, status);
  if (r != kTcgOk) return r;
  // A refusal by the drive comes back as kTcgFail, with the reason left in the status byte for
  // callers that passed one.
  return *status == tcg::kStatusSuccess ? kTcgOk : kTcgFail;
}

// Sends a call whose answer is its status alone: only a transport or format failure is the
// call's failure; the status byte says the rest.
UINT32 StatusOf(TcgSession *session, TcgCall &call, UINT8 *methodStatus) {
  // The parse is local because these methods return no values. methodStatus is read here without a
  // test, so callers must have refused null already.
  TcgParse parse;
  const UINT32 run = Run(session, call, parse, methodStatus);
  // A method the drive refused is turned from kTcgFail into kTcgOk. Callers of the Set, Activate,
  // Revert and Erase methods must therefore look at *methodStatus as well: kTcgOk alone does not
  // mean that the drive did the work.
  return run == kTcgFail && *methodStatus != tcg::kStatusSuccess ? kTcgOk : run;
}

// A method without parameters on an object.
UINT32 Plain(TcgSession *session, const TcgUid invoking, const TcgUid method, UINT8 *methodStatus) {
  // With no parameters to add, the call goes straight from Begin to StatusOf, which finishes and
  // sends it.
  if (session == nullptr || methodStatus == nullptr) return kTcgMissing;
  TcgCall call;
  const UINT32 r = call.Begin(session, invoking, method);
  return r != kTcgOk ? r : StatusOf(session, call, methodStatus);
}

// Get [ [ startColumn = first, endColumn = last ] ] (Opal).
UINT32 GetOpal(TcgSession *session, const TcgUid object, UINT32 first, UINT32 last, TcgCall &call, TcgParse &parse, UINT8 *methodStatus) {
  // Each step runs only if the one before succeeded, so r keeps the first error and a half-built
  // call is never sent. The other builders here follow the same pattern.
  UINT32 r = call.Begin(session, object, uid::kMethodGetOpal);
  if (r == kTcgOk) r = call.create.AddStartList();
  // Names 3 and 4 are startColumn and endColumn, and both ends are included: 5 and 6 ask for two
  // columns, 3 and 3 for one.
  if (r == kTcgOk) r = call.NamedUint(3, first);
  if (r == kTcgOk) r = call.NamedUint(4, last);
  if (r == kTcgOk) r = call.create.AddEndList();
  if (r != kTcgOk) return r;
  r = Run(session, call, parse, methodStatus);
  if (r != kTcgOk) return r;
  // The result: [ [ column = value ... ] ].
  if (parse.Expect(TcgToken::Kind::StartList) != kTcgOk || parse.Expect(TcgToken::Kind::StartList) != kTcgOk) return kTcgFail;
  // The parse now stands at the first column's StartName. Callers read on from there with Column
  // or by hand, in the order of the reply, and leave the closing tokens unread.
  return kTcgOk;
}

// Get [ [ "startColumn" = first, "endColumn" = last ] "ParamCheck" = 0 ] (Enterprise).
UINT32 GetEnterprise(TcgSession *session, const TcgUid object, const char *first, const char *last, TcgCall &call, TcgParse &parse,
                     UINT8 *methodStatus) {
  UINT32 r = call.Begin(session, object, uid::kMethodGetEnterprise);
  if (r == kTcgOk) r = call.create.AddStartList();
  // The names go out with an explicit length, so the terminating zero is not part of the token.
  if (r == kTcgOk) r = call.NamedText("startColumn", first, static_cast<UINT32>(AsciiStrLen(first)));
  if (r == kTcgOk) r = call.NamedText("endColumn", last, static_cast<UINT32>(AsciiStrLen(last)));
  if (r == kTcgOk) r = call.create.AddEndList();
  // ParamCheck follows the closed column list as a parameter of its own; inside the list it would
  // be taken for part of the column range.
  if (r == kTcgOk) r = call.NamedTextUint("ParamCheck", 0);
  if (r != kTcgOk) return r;
  r = Run(session, call, parse, methodStatus);
  if (r != kTcgOk) return r;
  if (parse.Expect(TcgToken::Kind::StartList) != kTcgOk || parse.Expect(TcgToken::Kind::StartList) != kTcgOk) return kTcgFail;
  return kTcgOk;
}

// column = unsigned value, by number.
UINT32 Column(TcgParse &parse, UINT32 column, UINT64 &value) {
  // Columns must be read in the order the drive sends them. If column 5 is expected and the reply
  // goes on with 6, the name differs and the read fails rather than taking the wrong value. On
  // failure the parse may have moved and value may have been set, so callers give up at once.
  UINT64 name = 0;
  if (parse.Expect(TcgToken::Kind::StartName) != kTcgOk || parse.NextUint(name) != kTcgOk || name != column || parse.NextUint(value) != kTcgOk ||
      parse.Expect(TcgToken::Kind::EndName) != kTcgOk)
    return kTcgFail;
  return kTcgOk;
}

// "name..." = unsigned value, by a name that must begin with `prefix`.
UINT32 NamedColumn(TcgParse &parse, const char *prefix, UINT64 &value) {
  std::span<const UINT8> name;
  // The length test comes before the compare, which would otherwise read past a short name. A
  // prefix is enough: "Tri" accepts "Tries" but not "TryLimit", which differs at the third letter.
  const UINTN n = AsciiStrLen(prefix);
  if (parse.Expect(TcgToken::Kind::StartName) != kTcgOk || parse.NextBytes(name) != kTcgOk || name.size() < n ||
      CompareMem(name.data(), prefix, n) != 0 || parse.NextUint(value) != kTcgOk || parse.Expect(TcgToken::Kind::EndName) != kTcgOk)
    return kTcgFail;
  return kTcgOk;
}

// The PIN value of a Get reply, copied only when it fits.
UINT32 CopyPin(std::span<const UINT8> value, UINT8 *pin, UINT32 *pinLength) {
  // pin must have room for kTcgMaxPin bytes. It gets no terminator, so pinLength is the only
  // record of its size; an empty value succeeds with length 0, and a value that is too long
  // changes neither output.
  if (value.size() > kTcgMaxPin) return kTcgTooLong;
  CopyMem(pin, value.data(), value.size());
  *pinLength = static_cast<UINT32>(value.size());
  return kTcgOk;
}

}  // namespace

UINT32 TcgOpalGetMsid(TcgSession *session, UINT8 *pin, UINT32 *pinLength, UINT8 *methodStatus) {
  // methodStatus is not tested because Run accepts null for it.
  if (session == nullptr || pin == nullptr || pinLength == nullptr) return kTcgMissing;
  TcgCall call;
  TcgParse parse;
  UINT32 r = GetOpal(session, uid::kCPinMsid, 3, 3, call, parse, methodStatus);
  if (r != kTcgOk) return r;
  UINT64 name = 0;
  std::span<const UINT8> value;
  // The PIN is a byte string, so the pair is read by hand with NextBytes; Column takes only
  // unsigned values.
  if (parse.Expect(TcgToken::Kind::StartName) != kTcgOk || parse.NextUint(name) != kTcgOk || name != 3 || parse.NextBytes(value) != kTcgOk ||
      parse.Expect(TcgToken::Kind::EndName) != kTcgOk)
    return kTcgFail;
  return CopyPin(value, pin, pinLength);
}

UINT32 TcgEnterpriseGetMsid(TcgSession *session, UINT8 *pin, UINT32 *pinLength, UINT8 *methodStatus) {
  if (session == nullptr || pin == nullptr || pinLength == nullptr) return kTcgMissing;
  TcgCall call;
  TcgParse parse;
  // The same name as start and end limits the reply to the PIN column.
  UINT32 r = GetEnterprise(session, uid::kCPinMsid, "PIN", "PIN", call, parse, methodStatus);
  if (r != kTcgOk) return r;
  std::span<const UINT8> name, value;
  if (parse.Expect(TcgToken::Kind::StartName) != kTcgOk || parse.NextBytes(name) != kTcgOk || name.size() < 3 || CompareMem(name.data(), "PIN", 3) != 0 ||
      parse.NextBytes(value) != kTcgOk || parse.Expect(TcgToken::Kind::EndName) != kTcgOk)
    return kTcgFail;
  return CopyPin(value, pin, pinLength);
}

UINT32 TcgGetTryLimitOpal(TcgSession *session, UINT32 *tryLimit, UINT32 *tries, UINT8 *methodStatus) {
  if (session == nullptr || tryLimit == nullptr || tries == nullptr) return kTcgMissing;
  TcgCall call;
  TcgParse parse;
  // Both counters come from one Get, 5 being the limit and 6 the tries used, so they belong to the
  // same moment.
  UINT32 r = GetOpal(session, uid::kCPinSid, 5, 6, call, parse, methodStatus);
  UINT64 limit = 0, used = 0;
  if (r == kTcgOk) r = Column(parse, 5, limit);
  if (r == kTcgOk) r = Column(parse, 6, used);
  if (r != kTcgOk) return r;
  // The drive may send up to 64 bits; a larger value fails instead of being cut, since 0x100000000
  // would become a limit of 0. The outputs are written only after both values pass.
  if (limit > 0xFFFFFFFF || used > 0xFFFFFFFF) return kTcgFail;
  *tryLimit = static_cast<UINT32>(limit);
  *tries = static_cast<UINT32>(used);
  return kTcgOk;
}

UINT32 TcgGetTryLimitEnterprise(TcgSession *session, const TcgUid cpin, UINT32 *tryLimit, UINT32 *tries, UINT8 *methodStatus) {
  // Here the caller chooses the C_PIN object, so it is tested for null too; the Opal form has the
  // SID's object built in.
  if (session == nullptr || cpin == nullptr || tryLimit == nullptr || tries == nullptr) return kTcgMissing;
  TcgCall call;
  TcgParse parse;
  UINT32 r = GetEnterprise(session, cpin, "TryLimit", "Tries", call, parse, methodStatus);
  UINT64 limit = 0, used = 0;
  if (r == kTcgOk) r = NamedColumn(parse, "TryLimit", limit);
  // Read second because "TryLimit" to "Tries" is the order asked for; swapping the two reads would
  // fail on the names.
  if (r == kTcgOk) r = NamedColumn(parse, "Tri", used);
  if (r != kTcgOk) return r;
  if (limit > 0xFFFFFFFF || used > 0xFFFFFFFF) return kTcgFail;
  *tryLimit = static_cast<UINT32>(limit);
  *tries = static_cast<UINT32>(used);
  return kTcgOk;
}

UINT32 TcgGetLifeCycleState(TcgSession *session, UINT16 *lifeCycle, UINT8 *methodStatus) {
  if (session == nullptr || lifeCycle == nullptr) return kTcgMissing;
  TcgCall call;
  TcgParse parse;
  // Column 6 of the Locking SP's own object holds its life cycle state, so the object asked about
  // is the SP itself and not a row inside it.
  UINT32 r = GetOpal(session, uid::kLockingSpOpal, 6, 6, call, parse, methodStatus);
  UINT64 value = 0;
  if (r == kTcgOk) r = Column(parse, 6, value);
  if (r != kTcgOk) return r;
  // A state wider than 16 bits is a failure, so *lifeCycle never holds a cut value.
  if (value > 0xFFFF) return kTcgFail;
  *lifeCycle = static_cast<UINT16>(value);
  return kTcgOk;
}

UINT32 TcgGetActiveDataRemoval(TcgSession *session, UINT8 *mechanism, UINT8 *methodStatus) {
  if (session == nullptr || mechanism == nullptr) return kTcgMissing;
  TcgCall call;
  TcgParse parse;
  UINT32 r = GetOpal(session, uid::kDataRemovalMechanism, 1, 1, call, parse, methodStatus);
  UINT64 value = 0;
  if (r == kTcgOk) r = Column(parse, 1, value);
  if (r != kTcgOk) return r;
  // The test also keeps the cast to UINT8 exact.
  if (value > 5) return kTcgFail;  // no mechanism has a number above 5
  *mechanism = static_cast<UINT8>(value);
  return kTcgOk;
}

UINT32 TcgOpalPsidEnabled(TcgSession *session) {
  if (session == nullptr) return kTcgMissing;
  TcgCall call;
  TcgParse parse;
  UINT8 status = 0;
  UINT64 enabled = 0;
  UINT32 r = GetOpal(session, uid::kAuthorityPsid, 5, 5, call, parse, &status);
  if (r == kTcgOk) r = Column(parse, 5, enabled);
  // Apart from a null session, all failures end as kTcgFail: a disabled authority, a refused Get
  // and a transport error look the same to the caller. Only the value 1 counts as enabled.
  return r == kTcgOk && enabled == 1 ? kTcgOk : kTcgFail;
}

UINT32 TcgEnterprisePsidEnabled(TcgSession *session) {
  if (session == nullptr) return kTcgMissing;
  TcgCall call;
  TcgParse parse;
  UINT8 status = 0;
  UINT64 enabled = 0;
  // The same question as the Opal form, with the column asked for and checked by name; the result
  // has the same meaning.
  UINT32 r = GetEnterprise(session, uid::kAuthorityPsid, "Enabled", "Enabled", call, parse, &status);
  if (r == kTcgOk) r = NamedColumn(parse, "Enabled", enabled);
  return r == kTcgOk && enabled == 1 ? kTcgOk : kTcgFail;
}

UINT32 TcgSetCPin(TcgSession *session, const TcgUid cpin, const void *pin, UINT32 length, UINT8 *methodStatus) {
  // An empty PIN is allowed, so a null pointer is refused only when a length comes with it.
  if (session == nullptr || cpin == nullptr || methodStatus == nullptr || (pin == nullptr && length != 0)) return kTcgMissing;
  TcgCall call;
  // Set [ Values = [ PIN(3) = the PIN ] ].
  UINT32 r = call.Begin(session, cpin, uid::kMethodSetOpal);
  // Name 1 is Values. Its pair wraps a list that holds the column pairs, so the list must be
  // closed before the name.
  if (r == kTcgOk) r = call.create.AddStartName();
  if (r == kTcgOk) r = call.create.AddUint(1);
  if (r == kTcgOk) r = call.create.AddStartList();
  if (r == kTcgOk) r = call.Named(3, pin, length);
  if (r == kTcgOk) r = call.create.AddEndList();
  if (r == kTcgOk) r = call.create.AddEndName();
  return r != kTcgOk ? r : StatusOf(session, call, methodStatus);
}

UINT32 TcgEnterpriseSetPin(TcgSession *session, const TcgUid cpin, const void *pin, UINT32 length, UINT8 *methodStatus) {
  if (session == nullptr || cpin == nullptr || methodStatus == nullptr || (pin == nullptr && length != 0)) return kTcgMissing;
  TcgCall call;
  // Set [ [] [ [ "PIN" = the PIN ] ] ].
  UINT32 r = call.Begin(session, cpin, uid::kMethodSetEnterprise);
  // The empty first list is the row selection, left blank because the invoking UID already names
  // the object; the values come in the second.
  if (r == kTcgOk) r = call.create.AddStartList();
  if (r == kTcgOk) r = call.create.AddEndList();
  if (r == kTcgOk) r = call.create.AddStartList();
  if (r == kTcgOk) r = call.create.AddStartList();
  if (r == kTcgOk) r = call.NamedText("PIN", pin, length);
  if (r == kTcgOk) r = call.create.AddEndList();
  if (r == kTcgOk) r = call.create.AddEndList();
  return r != kTcgOk ? r : StatusOf(session, call, methodStatus);
}

UINT32 TcgSetGlobalRangeLocks(TcgSession *session, BOOLEAN readLockEnabled, BOOLEAN writeLockEnabled, UINT8 *methodStatus) {
  if (session == nullptr || methodStatus == nullptr) return kTcgMissing;
  TcgCall call;
  // Set [ Values = [ 5 = RLE, 6 = WLE, 7 = ReadLocked 0, 8 = WriteLocked 0 ] ].
  UINT32 r = call.Begin(session, uid::kLockingGlobalRange, uid::kMethodSetOpal);
  if (r == kTcgOk) r = call.create.AddStartName();
  if (r == kTcgOk) r = call.create.AddUint(1);
  if (r == kTcgOk) r = call.create.AddStartList();
  if (r == kTcgOk) r = call.NamedUint(5, readLockEnabled ? 1 : 0);
  if (r == kTcgOk) r = call.NamedUint(6, writeLockEnabled ? 1 : 0);
  // The two locked columns are set to 0 in the same call, so enabling the locks does not shut the
  // range at once: with readLockEnabled TRUE the drive gets 5 = 1 and 7 = 0, and reads go on until
  // the range is locked.
  if (r == kTcgOk) r = call.NamedUint(7, 0);
  if (r == kTcgOk) r = call.NamedUint(8, 0);
  if (r == kTcgOk) r = call.create.AddEndList();
  if (r == kTcgOk) r = call.create.AddEndName();
  return r != kTcgOk ? r : StatusOf(session, call, methodStatus);
}

UINT32 TcgEnterpriseSetBandLocks(TcgSession *session, BOOLEAN readLockEnabled, BOOLEAN writeLockEnabled, UINT8 *methodStatus) {
  if (session == nullptr || methodStatus == nullptr) return kTcgMissing;
  TcgCall call;
  // Set [ [] [ "ReadLockEnabled" = RLE, "WriteLockEnabled" = WLE, "ReadLocked" = 0, "WriteLocked" = 0 ] ].
  UINT32 r = call.Begin(session, uid::kLockingGlobalRange, uid::kMethodSetEnterprise);
  if (r == kTcgOk) r = call.create.AddStartList();
  if (r == kTcgOk) r = call.create.AddEndList();
  if (r == kTcgOk) r = call.create.AddStartList();
  if (r == kTcgOk) r = call.NamedTextUint("ReadLockEnabled", readLockEnabled ? 1 : 0);
  if (r == kTcgOk) r = call.NamedTextUint("WriteLockEnabled", writeLockEnabled ? 1 : 0);
  // As in the Opal form, both locks are cleared along with the enable flags, so the band stays
  // open after the call.
  if (r == kTcgOk) r = call.NamedTextUint("ReadLocked", 0);
  if (r == kTcgOk) r = call.NamedTextUint("WriteLocked", 0);
  if (r == kTcgOk) r = call.create.AddEndList();
  return r != kTcgOk ? r : StatusOf(session, call, methodStatus);
}

UINT32 TcgGetRangeColumns(TcgSession *session, TcgLockingRange *range, UINT8 *methodStatus) {
  if (session == nullptr || range == nullptr) return kTcgMissing;
  TcgCall call;
  TcgParse parse;
  // Both branches fill the array in one order: start, length, the two enable flags, the two locked
  // flags. The code after them therefore need not know which form was used.
  UINT64 values[6] = {};
  UINT32 r;
  if (session->Enterprise) {
    // RangeStart .. LockOnReset by name; the last is asked for but not read.
    r = GetEnterprise(session, uid::kLockingGlobalRange, "RangeStart", "LockOnReset", call, parse, methodStatus);
    static constexpr const char *kNames[6] = {"RangeStart", "RangeLength", "ReadLockEnabled", "WriteLockEnabled", "ReadLocked", "WriteLocked"};
    for (int i = 0; i < 6 && r == kTcgOk; ++i) r = NamedColumn(parse, kNames[i], values[i]);
  } else {
    r = GetOpal(session, uid::kLockingGlobalRange, 3, 8, call, parse, methodStatus);
    // Index i stands for column 3 + i, so values[2] is column 5, the read lock enable flag, and
    // values[5] is column 8.
    for (UINT32 i = 0; i < 6 && r == kTcgOk; ++i) r = Column(parse, 3 + i, values[i]);
  }
  if (r != kTcgOk) return r;
  // The range is filled only after all six columns were read, so a failure leaves the caller's
  // structure as it was.
  range->RangeStart = values[0];
  range->RangeLength = values[1];
  range->ReadLockEnabled = values[2] != 0;
  range->WriteLockEnabled = values[3] != 0;
  range->ReadLocked = values[4] != 0;
  range->WriteLocked = values[5] != 0;
  return kTcgOk;
}

// Activate is invoked on the Locking SP's object. As with the three methods below, kTcgOk says
// that the drive answered, and *methodStatus whether it agreed.
UINT32 TcgActivate(TcgSession *session, UINT8 *methodStatus) { return Plain(session, uid::kLockingSpOpal, uid::kMethodActivate, methodStatus); }
// kThisSp is the SP the session was opened to, so the session decides what is reverted. On success
// the drive ends the session itself.
UINT32 TcgRevertSp(TcgSession *session, UINT8 *methodStatus) { return Plain(session, uid::kThisSp, uid::kMethodRevertSp, methodStatus); }
// Invoked on the Admin SP's object, this takes the whole drive back to its factory state, and the
// session ends with it.
UINT32 TcgAdminSpRevert(TcgSession *session, UINT8 *methodStatus) { return Plain(session, uid::kAdminSp, uid::kMethodRevert, methodStatus); }
// The global range is the only band this erases; other bands would need their own UID.
UINT32 TcgEnterpriseErase(TcgSession *session, UINT8 *methodStatus) { return Plain(session, uid::kLockingGlobalRange, uid::kMethodErase, methodStatus); }

}  // namespace storage
