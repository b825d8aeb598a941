// The variable guards on their own: the check engine's properties and origins, the policy
// engine's rules, lock and "VCPC" requests, the memory-overwrite filter over sequences of writes,
// and the monotonic counter over a table of stored counters.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "uefi/board_variables.h"
#include "uefi/variable.h"
#include "variables/monotonic_counter.h"
#include "variables/tests/policy_rule.h"
#include "variables/mor_lock.h"
#include "variables/var_check.h"
#include "variables/var_policy.h"

namespace variables {
namespace {

using Bytes = std::vector<UINT8>;
// The two vendors differ in one digit of the first field, so a rule that leaks from one to the
// other shows up even if most of the GUID is compared.
constexpr EFI_GUID kVendor = {0x6A5C7F10, 0x2B3D, 0x4E8F, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
constexpr EFI_GUID kOther = {0x6A5C7F11, 0x2B3D, 0x4E8F, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
// 0x07 is non-volatile, boot-service and run-time access together; 0x06 is the same without
// non-volatile.
constexpr UINT32 kNvBsRt = 0x07, kBsRt = 0x06;

// A flags value of 1 is the read-only property. Attributes of 0 demand nothing, and sizes from 0
// to ~0ull leave the size open, so a row can exercise one check at a time.
VAR_CHECK_VARIABLE_PROPERTY Property(UINT16 flags, UINT32 attributes, UINT64 minSize, UINT64 maxSize) {
  return {VAR_CHECK_VARIABLE_PROPERTY_REVISION, flags, attributes, minSize, maxSize};
}

// ---- The check engine ---------------------------------------------------------------------------

struct CheckCase {
  const char *what;
  VAR_CHECK_VARIABLE_PROPERTY property;
  UINT8 origin;
  UINT32 attributes;
  UINTN size;
  EFI_STATUS expected;
};

TEST(VarCheck, PropertiesByOrigin) {
  // Attributes 0 with size 0 is a delete: it passes the attribute and size checks, but read-only
  // still stops it for an untrusted caller. Both ends of the size range are allowed: with 4 to 8,
  // sizes 3 and 9 fail while 4 and 8 pass. The origin matters for read-only, yet a trusted writer
  // is still held to the attributes.
  const CheckCase cases[] = {
      {"read-only refuses the untrusted", Property(1, 0, 0, ~0ull), kVarCheckOriginUntrusted, kNvBsRt, 4, EFI_WRITE_PROTECTED},
      {"read-only refuses an untrusted delete", Property(1, 0, 0, ~0ull), kVarCheckOriginUntrusted, 0, 0, EFI_WRITE_PROTECTED},
      {"read-only lets the trusted write", Property(1, 0, 0, ~0ull), kVarCheckOriginTrusted, kNvBsRt, 4, EFI_SUCCESS},
      {"attributes must be the property's", Property(0, kNvBsRt, 0, ~0ull), kVarCheckOriginTrusted, kBsRt, 4, EFI_INVALID_PARAMETER},
      {"the append bit is no attribute", Property(0, kNvBsRt, 0, ~0ull), kVarCheckOriginTrusted, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 4, EFI_SUCCESS},
      {"below the minimum", Property(0, 0, 4, 8), kVarCheckOriginUntrusted, kNvBsRt, 3, EFI_INVALID_PARAMETER},
      {"at the minimum", Property(0, 0, 4, 8), kVarCheckOriginUntrusted, kNvBsRt, 4, EFI_SUCCESS},
      {"at the maximum", Property(0, 0, 4, 8), kVarCheckOriginUntrusted, kNvBsRt, 8, EFI_SUCCESS},
      {"above the maximum", Property(0, 0, 4, 8), kVarCheckOriginUntrusted, kNvBsRt, 9, EFI_INVALID_PARAMETER},
      {"a delete is no size", Property(0, kNvBsRt, 4, 8), kVarCheckOriginUntrusted, 0, 0, EFI_SUCCESS},
  };
  for (const CheckCase &c : cases) {
    // A new engine for each row keeps one row's property out of the next. The end of DXE has to be
    // signalled before the writes, because until then the engine answers EFI_NOT_READY.
    VarCheckEngine engine;
    ASSERT_EQ(VarCheckPropertySet(engine, u"Guarded", &kVendor, &c.property), EFI_SUCCESS) << c.what;
    VarCheckEndOfDxe(engine);
    const UINT32 data = 0;
    EXPECT_EQ(VarCheckSetVariable(engine, u"Guarded", &kVendor, c.attributes, c.size, &data, c.origin), c.expected) << c.what;
    // Another name or vendor is not guarded by it.
    EXPECT_EQ(VarCheckSetVariable(engine, u"Guarded", &kOther, c.attributes, c.size, &data, c.origin), EFI_SUCCESS) << c.what;
    // The name is one character short, which would catch a comparison that accepts a prefix.
    EXPECT_EQ(VarCheckSetVariable(engine, u"Guarde", &kVendor, c.attributes, c.size, &data, c.origin), EFI_SUCCESS) << c.what;
  }
}

// Exactly 16 bytes pass and 17 do not. The status differs from those a property gives, so a test
// can tell which of the two refused.
EFI_STATUS EFIAPI RefuseBig(const CHAR16 *, const EFI_GUID *, UINT32, UINTN size, const void *) { return size > 16 ? EFI_SECURITY_VIOLATION : EFI_SUCCESS; }
// It is offered only once registration is closed, so it is never called.
EFI_STATUS EFIAPI RefuseAll(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const void *) { return EFI_ACCESS_DENIED; }

TEST(VarCheck, NothingIsCheckedBeforeItsEndOfDxeAndNothingIsTakenAfter) {
  // One engine goes through both phases. The untrusted write to the read-only variable would be
  // refused as write-protected if it were checked, so EFI_NOT_READY proves that no check ran.
  VarCheckEngine engine;
  const auto readOnly = Property(1, 0, 0, ~0ull);
  ASSERT_EQ(VarCheckPropertySet(engine, u"Guarded", &kVendor, &readOnly), EFI_SUCCESS);
  ASSERT_EQ(VarCheckRegisterHandler(engine, RefuseBig), EFI_SUCCESS);
  const UINT8 data[32] = {};
  // Not ready: the write path counts it as passed.
  EXPECT_EQ(VarCheckSetVariable(engine, u"Guarded", &kVendor, kNvBsRt, 1, data, kVarCheckOriginUntrusted), EFI_NOT_READY);
  VarCheckEndOfDxe(engine);
  // "Other" has no property, so this refusal comes from the handler, and it holds for a trusted
  // caller too.
  EXPECT_EQ(VarCheckSetVariable(engine, u"Other", &kVendor, kNvBsRt, 32, data, kVarCheckOriginTrusted), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(VarCheckSetVariable(engine, u"Other", &kVendor, kNvBsRt, 16, data, kVarCheckOriginTrusted), EFI_SUCCESS);
  EXPECT_EQ(VarCheckPropertySet(engine, u"Late", &kVendor, &readOnly), EFI_ACCESS_DENIED);
  EXPECT_EQ(VarCheckRegisterHandler(engine, RefuseAll), EFI_ACCESS_DENIED);
  // Reading properties stays possible after the end of DXE. "Late" is not found, so the refused
  // registration left nothing in the list.
  VAR_CHECK_VARIABLE_PROPERTY got{};
  EXPECT_EQ(VarCheckPropertyGet(engine, u"Guarded", &kVendor, &got), EFI_SUCCESS);
  EXPECT_EQ(got.Property, VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY);
  EXPECT_EQ(VarCheckPropertyGet(engine, u"Late", &kVendor, &got), EFI_NOT_FOUND);
}

TEST(VarCheck, RefusesMalformedPropertiesAndKeepsItsBounds) {
  VarCheckEngine engine;
  auto p = Property(0, 0, 0, 1);
  EXPECT_EQ(VarCheckPropertySet(engine, u"", &kVendor, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(VarCheckPropertySet(engine, nullptr, &kVendor, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(VarCheckPropertySet(engine, u"A", nullptr, &p), EFI_INVALID_PARAMETER);
  // One bad field at a time: the revision is put back below because the same property then fills
  // the list.
  p.Revision = 2;
  EXPECT_EQ(VarCheckPropertySet(engine, u"A", &kVendor, &p), EFI_INVALID_PARAMETER);
  p.Revision = VAR_CHECK_VARIABLE_PROPERTY_REVISION;
  // A name of exactly kVarCheckMaxNameChars characters is already too long, so the longest name
  // taken is shorter than the constant.
  std::u16string longName(kVarCheckMaxNameChars, u'x');
  EXPECT_EQ(VarCheckPropertySet(engine, longName.c_str(), &kVendor, &p), EFI_OUT_OF_RESOURCES);
  // The two letters make each name distinct: 0 gives "VAa", 25 gives "VZa" and 26 gives "VAb". The
  // full count fits only if the refused calls above used up no slot.
  for (UINTN i = 0; i < kVarCheckMaxProperties; ++i) {
    const std::u16string name = u"V" + std::u16string(1, char16_t(u'A' + i % 26)) + std::u16string(1, char16_t(u'a' + i / 26));
    ASSERT_EQ(VarCheckPropertySet(engine, name.c_str(), &kVendor, &p), EFI_SUCCESS) << i;
  }
  EXPECT_EQ(VarCheckPropertySet(engine, u"OneMore", &kVendor, &p), EFI_OUT_OF_RESOURCES);
  // A variable already listed is updated in place, even when the list is full.
  p.Property = VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY;
  // "VAa" is the name the loop made for i = 0.
  EXPECT_EQ(VarCheckPropertySet(engine, u"VAa", &kVendor, &p), EFI_SUCCESS);
}

// ---- The policy engine --------------------------------------------------------------------------

Bytes Rule(const EFI_GUID &guid, const std::u16string &name, UINT8 type, UINT32 minSize = 0, UINT32 maxSize = 0xFFFFFFFF, UINT32 must = 0,
           UINT32 cant = 0) {
  // With the defaults a rule limits neither size nor attributes, so its type alone decides. Type 0
  // locks nothing, 1 refuses every write and delete at once, and 2 refuses once the variable
  // exists.
  return vartest::PolicyRule(guid, name, type, minSize, maxSize, must, cant);
}

// Tests pass temporaries that are gone when the call ends, so the engine has to keep its own copy
// of the rule's bytes.
EFI_STATUS Register(VarPolicyEngine &engine, const Bytes &rule) {
  return VarPolicyRegister(engine, reinterpret_cast<const VARIABLE_POLICY_ENTRY *>(rule.data()), rule.size());
}

// Initialises the engine on construction, since an engine that was not initialised answers
// EFI_NOT_READY. The tests for that answer use a bare VarPolicyEngine instead.
struct VarPolicyEngineOwner {
  VarPolicyEngineOwner() { VarPolicyInit(engine); }
  VarPolicyEngine engine;
};

TEST(VarPolicy, ChecksEveryRuleWholeBeforeTakingIt) {
  struct Case {
    const char *what;
    Bytes rule;
    UINTN bytes;  // 0: the rule's own size
    EFI_STATUS expected;
  };
  Bytes wrongVersion = Rule(kVendor, u"A", 1);
  // Byte 2 lies inside the version field that opens the header, so only the version changes.
  wrongVersion[2] = 2;
  Bytes sizePastBuffer = Rule(kVendor, u"A", 1);
  Bytes shortName = Rule(kVendor, u"A", 1);
  // One byte of the name is dropped and the size field at byte 4 is lowered to match. Size and
  // buffer then agree, and what is left to refuse is a name with an odd number of bytes.
  shortName.resize(shortName.size() - 1);
  shortName[4] = UINT8(shortName.size());
  Bytes innerZero = Rule(kVendor, u"AB", 1);
  // Clearing the low bytes of both letters turns "AB" into zeros. The last character is still a
  // proper terminator, so a check of the end alone would let this name through.
  innerZero[sizeof(VARIABLE_POLICY_ENTRY) + 2] = 0;
  innerZero[sizeof(VARIABLE_POLICY_ENTRY)] = 0;
  Bytes unterminated = Rule(kVendor, u"AB", 1);
  // The last two bytes are the name's terminating zero; writing 'C' there makes the name run to
  // the end of the rule without one.
  unterminated[unterminated.size() - 2] = 'C';
  Bytes lockPolicyBehind = Rule(kVendor, u"A", 1);
  // Byte 6 holds the offset to the name. Moving it two bytes on opens a gap behind the header,
  // where a lock policy would sit, but a lock-now rule has none.
  lockPolicyBehind[6] = UINT8(sizeof(VARIABLE_POLICY_ENTRY) + 2);
  // The ten-byte row is shorter than the header, so the size must be checked before any later
  // field is read.
  const Case cases[] = {
      {"a lock-now rule", Rule(kVendor, u"A", 1), 0, EFI_SUCCESS},
      {"a whole namespace", Rule(kVendor, u"", 0, 1, 8), 0, EFI_SUCCESS},
      {"another version", wrongVersion, 0, EFI_INVALID_PARAMETER},
      {"a size past what was handed in", sizePastBuffer, sizePastBuffer.size() - 1, EFI_INVALID_PARAMETER},
      {"half a character of name", shortName, 0, EFI_INVALID_PARAMETER},
      {"a name holding a zero", innerZero, 0, EFI_INVALID_PARAMETER},
      {"a name without its zero", unterminated, 0, EFI_INVALID_PARAMETER},
      {"a lock policy of its own", lockPolicyBehind, 0, EFI_INVALID_PARAMETER},
      {"the minimum above the maximum", Rule(kVendor, u"A", 0, 9, 8), 0, EFI_INVALID_PARAMETER},
      {"an attribute required and refused", Rule(kVendor, u"A", 0, 0, 8, 1, 1), 0, EFI_INVALID_PARAMETER},
      {"an unknown type", Rule(kVendor, u"A", 9), 0, EFI_INVALID_PARAMETER},
      {"lock on another variable's state", Rule(kVendor, u"A", VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE), 0, EFI_UNSUPPORTED},
      {"no header", Bytes(10, 0), 0, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    VarPolicyEngineOwner o;
    // The call is made directly rather than through Register so that a row can announce a size
    // other than the rule's own: one byte less than the rule says it has.
    EXPECT_EQ(VarPolicyRegister(o.engine, reinterpret_cast<const VARIABLE_POLICY_ENTRY *>(c.rule.data()), c.bytes ? c.bytes : c.rule.size()), c.expected)
        << c.what;
    // The count shows that a refused rule was not half taken: it stays 0, and becomes 1 only on
    // success.
    EXPECT_EQ(o.engine.count, c.expected == EFI_SUCCESS ? 1u : 0u) << c.what;
  }
}

// Stands in for the engine's lookup of existing variables. Rows that do not set it keep what
// VarPolicyInit left, under which lock on create still lets the first write pass.
bool AlwaysExists(void *, const CHAR16 *, const EFI_GUID *) { return true; }

TEST(VarPolicy, WritesAgainstRules) {
  struct Case {
    const char *what;
    Bytes rule;
    bool exists;
    UINT32 attributes;
    UINTN size;
    EFI_STATUS expected;
  };
  // For sizes 2 to 4, a write of 1 or 5 bytes fails, while a delete is not measured. Lock now, in
  // contrast, stops deletes as well. In the attribute rows 0x06 lacks the required non-volatile
  // bit, and 0x07 contains the refused run-time bit.
  const Case cases[] = {
      {"lock now refuses a write", Rule(kVendor, u"V", 1), false, kNvBsRt, 4, EFI_WRITE_PROTECTED},
      {"lock now refuses a delete", Rule(kVendor, u"V", 1), false, 0, 0, EFI_WRITE_PROTECTED},
      {"lock on create lets the first write", Rule(kVendor, u"V", 2), false, kNvBsRt, 4, EFI_SUCCESS},
      {"lock on create refuses once it exists", Rule(kVendor, u"V", 2), true, kNvBsRt, 4, EFI_WRITE_PROTECTED},
      {"too small", Rule(kVendor, u"V", 0, 2, 4), false, kNvBsRt, 1, EFI_INVALID_PARAMETER},
      {"too large", Rule(kVendor, u"V", 0, 2, 4), false, kNvBsRt, 5, EFI_INVALID_PARAMETER},
      {"a delete has no size", Rule(kVendor, u"V", 0, 2, 4), false, 0, 0, EFI_SUCCESS},
      {"a required attribute missing", Rule(kVendor, u"V", 0, 0, 9, EFI_VARIABLE_NON_VOLATILE), false, kBsRt, 4, EFI_INVALID_PARAMETER},
      {"a refused attribute", Rule(kVendor, u"V", 0, 0, 9, 0, EFI_VARIABLE_RUNTIME_ACCESS), false, kNvBsRt, 4, EFI_INVALID_PARAMETER},
      {"the namespace rule", Rule(kVendor, u"", 1), false, kNvBsRt, 4, EFI_WRITE_PROTECTED},
  };
  for (const Case &c : cases) {
    VarPolicyEngineOwner o;
    if (c.exists) o.engine.exists = AlwaysExists;
    ASSERT_EQ(Register(o.engine, c.rule), EFI_SUCCESS) << c.what;
    const UINT32 data = 0;
    EXPECT_EQ(VarPolicyValidateWrite(o.engine, u"V", &kVendor, c.attributes, c.size, &data), c.expected) << c.what;
    // This also holds for the row with an empty name: a namespace rule reaches every name of its
    // own vendor but none of another's.
    EXPECT_EQ(VarPolicyValidateWrite(o.engine, u"V", &kOther, c.attributes, c.size, &data), EFI_SUCCESS) << c.what;
  }
}

TEST(VarPolicy, ANamedRuleGovernsBeforeItsNamespaceAndTheLockEndsRegistration) {
  VarPolicyEngineOwner o;
  // The namespace rule goes in first on purpose: "Free" can still be written below, so the more
  // exact rule wins whatever the order of registration.
  ASSERT_EQ(Register(o.engine, Rule(kVendor, u"", 1)), EFI_SUCCESS);
  ASSERT_EQ(Register(o.engine, Rule(kVendor, u"Free", 0)), EFI_SUCCESS);
  // A rule is identified by vendor and name, not by its contents. A second one with another type
  // is refused, and the first stays in force.
  EXPECT_EQ(Register(o.engine, Rule(kVendor, u"Free", 1)), EFI_ALREADY_STARTED);
  EXPECT_EQ(Register(o.engine, Rule(kVendor, u"", 0)), EFI_ALREADY_STARTED);
  const UINT8 data = 0;
  EXPECT_EQ(VarPolicyValidateWrite(o.engine, u"Free", &kVendor, kNvBsRt, 1, &data), EFI_SUCCESS);
  // One character less or more than "Free" falls back to the locked namespace, so a named rule
  // needs the whole name to match.
  EXPECT_EQ(VarPolicyValidateWrite(o.engine, u"Fre", &kVendor, kNvBsRt, 1, &data), EFI_WRITE_PROTECTED);
  EXPECT_EQ(VarPolicyValidateWrite(o.engine, u"Freed", &kVendor, kNvBsRt, 1, &data), EFI_WRITE_PROTECTED);
  EXPECT_EQ(VarPolicyLock(o.engine), EFI_SUCCESS);
  // The lock cannot be taken twice, and a second request reports it as a refusal rather than a
  // success.
  EXPECT_EQ(VarPolicyLock(o.engine), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Register(o.engine, Rule(kOther, u"Late", 1)), EFI_WRITE_PROTECTED);
  // The dump gives the rules as registered, back to back.
  UINT32 size = 0;
  // Calling with no buffer and size 0 is how a caller learns the size to allocate.
  EXPECT_EQ(VarPolicyDump(o.engine, nullptr, &size), EFI_BUFFER_TOO_SMALL);
  const Bytes a = Rule(kVendor, u"", 1), b = Rule(kVendor, u"Free", 0);
  EXPECT_EQ(size, a.size() + b.size());
  // One byte too few must fail as a whole, and room then carries the size needed instead of what
  // was offered.
  Bytes dump(size - 1);
  UINT32 room = UINT32(dump.size());
  EXPECT_EQ(VarPolicyDump(o.engine, dump.data(), &room), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(room, size);
  dump.resize(size);
  ASSERT_EQ(VarPolicyDump(o.engine, dump.data(), &size), EFI_SUCCESS);
  Bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(dump, expected);
}

TEST(VarPolicy, DisablingIsNeverAllowed) {
  // This engine never went through VarPolicyInit, so both calls have to say that it is not ready.
  VarPolicyEngine fresh;
  EXPECT_EQ(VarPolicyDisable(fresh), EFI_NOT_READY);
  BOOLEAN state = FALSE;
  EXPECT_EQ(VarPolicyIsEnabled(fresh, &state), EFI_NOT_READY);
  VarPolicyEngineOwner o;
  EXPECT_EQ(VarPolicyDisable(o.engine), EFI_WRITE_PROTECTED);
  EXPECT_EQ(VarPolicyIsEnabled(o.engine, &state), EFI_SUCCESS);
  EXPECT_TRUE(state);
  // The flag is cleared by hand because VarPolicyDisable refuses to do it; the answer for an
  // engine already disabled cannot be reached otherwise.
  o.engine.enabled = false;
  EXPECT_EQ(VarPolicyDisable(o.engine), EFI_ALREADY_STARTED);
}

// ---- The "VCPC" request -------------------------------------------------------------------------

struct FakeSmm {
  // The pool comes from the C++ heap, and Allocate and Free have to stay a matching pair of
  // operator new and operator delete.
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
    *buffer = ::operator new(size);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Free(void *buffer) {
    ::operator delete(buffer);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Accept(EFI_PHYSICAL_ADDRESS, UINT64) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI Refuse(EFI_PHYSICAL_ADDRESS, UINT64) { return EFI_ACCESS_DENIED; }
  FakeSmm() {
    // Just these two entries are filled in. The rest of the table stays null, so a service that
    // starts to call another entry needs a fake for it here.
    smst.SmmAllocatePool = Allocate;
    smst.SmmFreePool = Free;
  }
  EFI_SMM_SYSTEM_TABLE2 smst{};
  // All three hooks give the same answer, so the outcome does not depend on which of them the
  // service asks.
  SmmBufferCheck accept{Accept, Accept, Accept};
  SmmBufferCheck refuse{Refuse, Refuse, Refuse};
};

Bytes Request(UINT32 command, const Bytes &payload, UINT32 signature = VAR_CHECK_POLICY_COMM_SIG) {
  // The last field is the result, preset to 0x1234. No status expected in these tests has that
  // value, so a request that was never answered can be recognised.
  VAR_CHECK_POLICY_COMM_HEADER h{signature, VAR_CHECK_POLICY_COMM_REVISION, command, 0, 0x1234};
  Bytes out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

UINT64 Result(const Bytes &request) {
  VAR_CHECK_POLICY_COMM_HEADER h;
  // The header is copied out because the request is a plain byte vector, not a header object.
  std::memcpy(&h, request.data(), sizeof h);
  return h.Result;
}

TEST(VarPolicy, ServesTheDxeClientsRequests) {
  FakeSmm smm;
  VarPolicyEngineOwner o;
  // A buffer the check refuses, or one too short for the header, is left as it came.
  Bytes refused = Request(VAR_CHECK_POLICY_COMMAND_LOCK, {});
  ServeVarPolicyRequest(o.engine, &smm.refuse, &smm.smst, refused.data(), refused.size());
  EXPECT_EQ(Result(refused), 0x1234u);
  // The missing answer alone would not prove that the command was ignored, so the lock state is
  // checked too.
  EXPECT_FALSE(o.engine.locked);
  Bytes tiny = Request(VAR_CHECK_POLICY_COMMAND_LOCK, {});
  // One byte less than a bare header: there is no complete result field to answer into.
  ServeVarPolicyRequest(o.engine, &smm.accept, &smm.smst, tiny.data(), tiny.size() - 1);
  EXPECT_EQ(Result(tiny), 0x1234u);
  // Here the buffer is acceptable and only the signature is wrong, so the request does get an
  // answer, unlike the two before it.
  Bytes forged = Request(VAR_CHECK_POLICY_COMMAND_LOCK, {}, 0x11111111);
  ServeVarPolicyRequest(o.engine, &smm.accept, &smm.smst, forged.data(), forged.size());
  EXPECT_EQ(Result(forged), EFI_INVALID_PARAMETER);

  Bytes reg = Request(VAR_CHECK_POLICY_COMMAND_REGISTER, Rule(kVendor, u"Named", 1));
  ServeVarPolicyRequest(o.engine, &smm.accept, &smm.smst, reg.data(), reg.size());
  EXPECT_EQ(Result(reg), EFI_SUCCESS);
  // The single payload byte is where the answer goes. It starts at 0, so the 1 found afterwards
  // was written by the service.
  Bytes enabled = Request(VAR_CHECK_POLICY_COMMAND_IS_ENABLED, {0});
  ServeVarPolicyRequest(o.engine, &smm.accept, &smm.smst, enabled.data(), enabled.size());
  EXPECT_EQ(Result(enabled), EFI_SUCCESS);
  EXPECT_EQ(enabled.back(), 1);
  Bytes disable = Request(VAR_CHECK_POLICY_COMMAND_DISABLE, {});
  ServeVarPolicyRequest(o.engine, &smm.accept, &smm.smst, disable.data(), disable.size());
  EXPECT_EQ(Result(disable), EFI_WRITE_PROTECTED);

  // The dump in pages of what the request has room for.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Register(o.engine, Rule(kOther, u"Rule" + std::u16string(1, char16_t(u'0' + i)), 1)), EFI_SUCCESS);
  UINT32 total = 0;
  VarPolicyDump(o.engine, nullptr, &total);
  Bytes all(total);
  VarPolicyDump(o.engine, all.data(), &total);
  Bytes gathered;
  // Pages are asked for by number from 0 until one reports that no more follow. The limit of 20
  // ends the test if that flag never clears.
  for (UINT32 page = 0;; ++page) {
    VAR_CHECK_POLICY_COMM_DUMP_PARAMS p{};
    p.PageRequested = page;
    // The payload is the parameter block plus 100 bytes of room, and that room sets the page size.
    Bytes payload(sizeof p + 100, 0);
    std::memcpy(payload.data(), &p, sizeof p);
    Bytes dump = Request(VAR_CHECK_POLICY_COMMAND_DUMP, payload);
    ServeVarPolicyRequest(o.engine, &smm.accept, &smm.smst, dump.data(), dump.size());
    ASSERT_EQ(Result(dump), EFI_SUCCESS) << page;
    // The answer overwrites the request in place, so the parameters are read again. TotalSize is
    // that of the whole dump on every page, while PageSize tells how many bytes of this one are
    // valid.
    std::memcpy(&p, dump.data() + sizeof(VAR_CHECK_POLICY_COMM_HEADER), sizeof p);
    EXPECT_EQ(p.TotalSize, total);
    ASSERT_LE(p.PageSize, 100u);
    const UINT8 *data = dump.data() + sizeof(VAR_CHECK_POLICY_COMM_HEADER) + sizeof p;
    gathered.insert(gathered.end(), data, data + p.PageSize);
    if (!p.HasMore) break;
    ASSERT_LT(page, 20u);
  }
  // Equality with the dump taken in one piece proves that pages neither overlap nor leave gaps,
  // even where a boundary cuts a rule in two.
  EXPECT_EQ(gathered, all);

  // The lock comes last because no rule can be registered after it, as the next request confirms.
  Bytes lock = Request(VAR_CHECK_POLICY_COMMAND_LOCK, {});
  ServeVarPolicyRequest(o.engine, &smm.accept, &smm.smst, lock.data(), lock.size());
  EXPECT_EQ(Result(lock), EFI_SUCCESS);
  Bytes late = Request(VAR_CHECK_POLICY_COMMAND_REGISTER, Rule(kVendor, u"Late", 1));
  ServeVarPolicyRequest(o.engine, &smm.accept, &smm.smst, late.data(), late.size());
  EXPECT_EQ(Result(late), EFI_WRITE_PROTECTED);
}

// ---- The memory-overwrite filter ----------------------------------------------------------------

struct MorWrite {
  const CHAR16 *name;
  const EFI_GUID *guid;
  UINT32 attributes;
  Bytes data;
  EFI_STATUS expected;
};

// What the filter passed on or wrote itself, as the store would keep it.
struct MorStore {
  // Keyed by name alone, without the vendor, so a write under another vendor's GUID lands in the
  // same entry.
  std::map<std::u16string, Bytes> values;
  // Has the shape of the callback the filter uses for its own writes; the context pointer carries
  // the store.
  static EFI_STATUS Write(void *context, const CHAR16 *name, const EFI_GUID *, UINT32, UINTN size, const void *data) {
    auto *self = static_cast<MorStore *>(context);
    // The failure comes before anything is stored, so the old value stays, as with a store that
    // could not write.
    if (self->failWrites) return EFI_DEVICE_ERROR;
    const auto *bytes = static_cast<const UINT8 *>(data);
    self->values[name] = Bytes(bytes, bytes + size);
    return EFI_SUCCESS;
  }
  bool failWrites = false;
};

const CHAR16 *kMor = kMemoryOverwriteRequestControlName;
const CHAR16 *kLock = kMemoryOverwriteRequestControlLockName;
const EFI_GUID *kMorGuid = &kMemoryOverwriteControlDataGuid;
const EFI_GUID *kLockGuid = &kMemoryOverwriteRequestControlLockGuid;
// The two keys differ in their last byte only, so a comparison that stops early would accept the
// wrong one.
const Bytes kKey = {1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kWrongKey = {1, 2, 3, 4, 5, 6, 7, 9};

// Runs the writes in order; a write the filter lets through (unsupported) is stored as the rest of
// the write path would.
void RunSequence(const char *what, const std::vector<MorWrite> &writes, MorStore &store, MorLockState &state) {
  for (size_t i = 0; i < writes.size(); ++i) {
    const MorWrite &w = writes[i];
    // A write without data passes a null pointer, as a delete would.
    const EFI_STATUS status = MorLockFilter(state, w.name, w.guid, w.attributes, w.data.size(), w.data.empty() ? nullptr : w.data.data(), MorStore::Write, &store);
    // EFI_UNSUPPORTED means that the filter has no objection and the write should go on. On
    // EFI_SUCCESS it has already written through the callback; storing the caller's data as well
    // would put the key itself into the readable lock variable.
    if (status == EFI_UNSUPPORTED) MorStore::Write(&store, w.name, w.guid, w.attributes, w.data.size(), w.data.data());
    EXPECT_EQ(status, w.expected) << what << ", write " << i;
  }
}

TEST(MorLock, StatesAndValues) {
  struct Sequence {
    const char *what;
    std::vector<MorWrite> writes;
    bool locked;
    // Left empty where the lock's value is not checked, either because nothing wrote it or because
    // another vendor's variable of that name did.
    std::optional<UINT8> lockValue;
  };
  // A single byte 1 locks for good. An eight-byte key locks with the stored value 2, and the same
  // key sets it back to 0. A wrong key leaves 2 in place and makes even the right key useless, but
  // a write of another size is refused without using up the attempt. A request value that is not
  // allowed is reported as invalid even while locked, so values are checked before the lock.
  const Sequence sequences[] = {
      {"allowed values while unlocked",
       {{kMor, kMorGuid, kNvBsRt, {0x00}, EFI_UNSUPPORTED},
        {kMor, kMorGuid, kNvBsRt, {0x01}, EFI_UNSUPPORTED},
        {kMor, kMorGuid, kNvBsRt, {0x11}, EFI_UNSUPPORTED},
        {kMor, kMorGuid, kNvBsRt, {0x10}, EFI_INVALID_PARAMETER},
        {kMor, kMorGuid, kNvBsRt, {0x02}, EFI_INVALID_PARAMETER},
        {kMor, kMorGuid, kNvBsRt, {0x00, 0x00}, EFI_INVALID_PARAMETER},
        {kMor, kMorGuid, kBsRt, {0x01}, EFI_INVALID_PARAMETER},
        {kMor, kMorGuid, 0, {}, EFI_INVALID_PARAMETER}},
       false, std::nullopt},
      {"a lock without key lasts",
       {{kLock, kLockGuid, kNvBsRt, {1}, EFI_UNSUPPORTED},
        {kMor, kMorGuid, kNvBsRt, {0x01}, EFI_ACCESS_DENIED},
        {kMor, kMorGuid, kNvBsRt, {0x10}, EFI_INVALID_PARAMETER},
        {kLock, kLockGuid, kNvBsRt, kKey, EFI_ACCESS_DENIED},
        {kLock, kLockGuid, kNvBsRt, {0}, EFI_ACCESS_DENIED}},
       true, 1},
      {"a key unlocks",
       {{kLock, kLockGuid, kNvBsRt, kKey, EFI_SUCCESS},
        {kMor, kMorGuid, kNvBsRt, {0x01}, EFI_ACCESS_DENIED},
        {kLock, kLockGuid, kNvBsRt, kKey, EFI_SUCCESS},
        {kMor, kMorGuid, kNvBsRt, {0x01}, EFI_UNSUPPORTED}},
       false, 0},
      {"a wrong key uses the lock up",
       {{kLock, kLockGuid, kNvBsRt, kKey, EFI_SUCCESS},
        {kLock, kLockGuid, kNvBsRt, kWrongKey, EFI_ACCESS_DENIED},
        {kLock, kLockGuid, kNvBsRt, kKey, EFI_ACCESS_DENIED},
        {kMor, kMorGuid, kNvBsRt, {0x00}, EFI_ACCESS_DENIED}},
       true, 2},
      {"the lock's own shapes",
       {{kLock, kLockGuid, 0, {}, EFI_WRITE_PROTECTED},
        {kLock, kLockGuid, kNvBsRt, {}, EFI_WRITE_PROTECTED},
        {kLock, kLockGuid, kBsRt, {1}, EFI_INVALID_PARAMETER},
        {kLock, kLockGuid, kNvBsRt, {1, 2}, EFI_INVALID_PARAMETER},
        {kLock, kLockGuid, kNvBsRt, {2}, EFI_INVALID_PARAMETER},
        {kLock, kLockGuid, kNvBsRt, {0}, EFI_UNSUPPORTED}},
       false, 0},
      {"a locked lock wants exactly a key",
       {{kLock, kLockGuid, kNvBsRt, kKey, EFI_SUCCESS},
        {kLock, kLockGuid, kNvBsRt, {0}, EFI_ACCESS_DENIED},
        {kLock, kLockGuid, kNvBsRt, kKey, EFI_SUCCESS}},
       false, 0},
      {"names of other vendors pass",
       {{kMor, kLockGuid, kNvBsRt, {0x10}, EFI_UNSUPPORTED}, {kLock, kMorGuid, kNvBsRt, {7}, EFI_UNSUPPORTED}},
       false, std::nullopt},
  };
  for (const Sequence &s : sequences) {
    MorStore store;
    MorLockState state;
    // The filter is off in a new state and would let every write through.
    state.filterOn = true;
    RunSequence(s.what, s.writes, store, state);
    EXPECT_EQ(state.locked, s.locked) << s.what;
    if (s.lockValue) {
      // The entry is asserted first because operator[] would create an empty one for a missing
      // name.
      ASSERT_EQ(store.values.count(kLock), 1u) << s.what;
      EXPECT_EQ(store.values[kLock], Bytes{*s.lockValue}) << s.what;
    }
    // No key outlives its use: after an unlock or a wrong guess the stored key is gone.
    if (!s.locked || (s.lockValue && *s.lockValue == 2)) {
      EXPECT_EQ(Bytes(state.key, state.key + kMorKeySize), Bytes(kMorKeySize, 0)) << s.what;
    }
  }
}

TEST(MorLock, OffUntilTurnedOnAndAFailedUnlockKeepsTheLock) {
  MorStore store;
  MorLockState state;
  const UINT8 bad = 0x10;
  // 0x10 is a value the filter refuses when it is on, so passing it on proves that the filter is
  // off.
  EXPECT_EQ(MorLockFilter(state, kMor, kMorGuid, kNvBsRt, 1, &bad, MorStore::Write, &store), EFI_UNSUPPORTED);
  state.filterOn = true;
  ASSERT_EQ(MorLockFilter(state, kLock, kLockGuid, kNvBsRt, kKey.size(), kKey.data(), MorStore::Write, &store), EFI_SUCCESS);
  store.failWrites = true;
  // The key is right but the new lock value cannot be stored, and the store's own error reaches
  // the caller.
  EXPECT_EQ(MorLockFilter(state, kLock, kLockGuid, kNvBsRt, kKey.size(), kKey.data(), MorStore::Write, &store), EFI_DEVICE_ERROR);
  EXPECT_TRUE(state.locked) << "the variable still says locked";
  store.failWrites = false;
  // The failed attempt used up the key: the store works again, yet the same key is now refused.
  EXPECT_EQ(MorLockFilter(state, kLock, kLockGuid, kNvBsRt, kKey.size(), kKey.data(), MorStore::Write, &store), EFI_ACCESS_DENIED);
  // Data announced but not given.
  EXPECT_EQ(MorLockFilter(state, kLock, kLockGuid, kNvBsRt, 8, nullptr, MorStore::Write, &store), EFI_INVALID_PARAMETER);
}

// ---- The monotonic counter ----------------------------------------------------------------------

// A run-time table whose variable entries keep MonotonicCounter in memory.
struct CounterRt {
  // The table's entries are plain function pointers without a context, so they find their object
  // through this pointer. Only one CounterRt may therefore exist at a time.
  static CounterRt *current;
  std::optional<Bytes> stored;
  // A status other than success makes the matching call fail with it, before the stored value is
  // touched.
  EFI_STATUS readStatus = EFI_SUCCESS, writeStatus = EFI_SUCCESS;
  int writes = 0;
  EFI_RUNTIME_SERVICES rt{};
  CounterRt() {
    current = this;
    rt.GetVariable = Get;
    rt.SetVariable = Set;
  }
  ~CounterRt() { current = nullptr; }
  static EFI_STATUS EFIAPI Get(const CHAR16 *name, const EFI_GUID *guid, UINT32 *, UINTN *size, void *data) {
    // A wrong name or GUID finds nothing, so code that asked for the wrong variable would look
    // like a new board and fail the rows with a stored count.
    if (std::u16string(name) != kMonotonicCounterName || !(*guid == kMonotonicCounterGuid)) return EFI_NOT_FOUND;
    if (current->readStatus != EFI_SUCCESS) return current->readStatus;
    if (!current->stored) return EFI_NOT_FOUND;
    // *size is both the caller's room and the answer, so the room is saved before the real size
    // replaces it. Five stored bytes with room for four give EFI_BUFFER_TOO_SMALL and a size of 5.
    const UINTN room = *size;
    *size = current->stored->size();
    if (room < current->stored->size()) return EFI_BUFFER_TOO_SMALL;
    std::memcpy(data, current->stored->data(), current->stored->size());
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Set(const CHAR16 *, const EFI_GUID *, UINT32, UINTN size, const void *data) {
    if (current->writeStatus != EFI_SUCCESS) return current->writeStatus;
    // Only writes that succeed are counted.
    ++current->writes;
    current->stored = Bytes(static_cast<const UINT8 *>(data), static_cast<const UINT8 *>(data) + size);
    return EFI_SUCCESS;
  }
};
CounterRt *CounterRt::current = nullptr;

// The counter is stored lowest byte first: 41 becomes 41, 0, 0, 0.
Bytes U32(UINT32 v) { return Bytes{UINT8(v), UINT8(v >> 8), UINT8(v >> 16), UINT8(v >> 24)}; }

TEST(MonotonicCounter, TheHighCountAtStart) {
  struct Case {
    const char *what;
    std::optional<Bytes> stored;
    EFI_STATUS readStatus;
    EFI_STATUS expected;
    UINT32 high;  // what is stored afterwards, when it succeeded
  };
  // A missing variable counts as 0, so a new board starts at 1. A value that cannot be read is
  // another matter: starting again at 1 there would repeat counts already given out.
  const Case cases[] = {
      {"a new board", std::nullopt, EFI_SUCCESS, EFI_SUCCESS, 1},
      {"one higher each start", U32(41), EFI_SUCCESS, EFI_SUCCESS, 42},
      {"the last count before the wrap", U32(0xFFFFFFFE), EFI_SUCCESS, EFI_SUCCESS, 0xFFFFFFFF},
      {"past 0xFFFFFFFF is no count", U32(0xFFFFFFFF), EFI_SUCCESS, EFI_DEVICE_ERROR, 0},
      {"five bytes are not cut to four", Bytes{1, 0, 0, 0, 9}, EFI_SUCCESS, EFI_DEVICE_ERROR, 0},
      {"three bytes are no count", Bytes{1, 0, 0}, EFI_SUCCESS, EFI_DEVICE_ERROR, 0},
      {"an unreadable store", U32(5), EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 0},
  };
  for (const Case &c : cases) {
    CounterRt rt;
    rt.stored = c.stored;
    rt.readStatus = c.readStatus;
    MonotonicCounterState state;
    UINT32 high = 0;
    EXPECT_EQ(NextHighMonotonicCount(state, &rt.rt, &high), c.expected) << c.what;
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(high, c.high) << c.what;
      EXPECT_EQ(rt.stored, U32(c.high)) << c.what;
    } else {
      // The refused value must stay as it was: overwriting it would turn a damaged counter into a
      // plausible one.
      EXPECT_EQ(rt.writes, 0) << c.what << ": nothing written";
      EXPECT_EQ(rt.stored, c.stored) << c.what;
      UINT64 count = 0;
      // The state is the one that just failed, so the failure also has to block the 64-bit count.
      EXPECT_EQ(NextMonotonicCount(state, &rt.rt, &count), EFI_DEVICE_ERROR) << c.what << ": no count without the high half";
    }
  }
}

TEST(MonotonicCounter, TheLowCountAndItsWrap) {
  CounterRt rt;
  rt.stored = U32(6);
  MonotonicCounterState state;
  UINT32 high = 0;
  ASSERT_EQ(NextHighMonotonicCount(state, &rt.rt, &high), EFI_SUCCESS);
  UINT64 count = 0;
  ASSERT_EQ(NextMonotonicCount(state, &rt.rt, &count), EFI_SUCCESS);
  // The stored 6 became the high half 7, and the low half is raised before it is handed out, so
  // the first count after a start ends in 1, not 0.
  EXPECT_EQ(count, (UINT64(7) << 32) | 1);
  ASSERT_EQ(NextMonotonicCount(state, &rt.rt, &count), EFI_SUCCESS);
  EXPECT_EQ(count, (UINT64(7) << 32) | 2);
  // The low count wraps into a new high count.
  state.low = 0xFFFFFFFE;
  // The low half is set by hand, since counting there would take over four billion calls.
  ASSERT_EQ(NextMonotonicCount(state, &rt.rt, &count), EFI_SUCCESS);
  EXPECT_EQ(count, (UINT64(7) << 32) | 0xFFFFFFFF);
  ASSERT_EQ(NextMonotonicCount(state, &rt.rt, &count), EFI_SUCCESS);
  // Raising 0xFFFFFFFF gives 0 and carries: the high half goes from 7 to 8, so the count still
  // grows by exactly one.
  EXPECT_EQ(count, UINT64(8) << 32);
  // The new high half is in the store as well, so a restart from here continues with 9 and repeats
  // nothing.
  EXPECT_EQ(rt.stored, U32(8));
  ASSERT_EQ(NextMonotonicCount(state, &rt.rt, &count), EFI_SUCCESS);
  EXPECT_EQ(count, (UINT64(8) << 32) | 1);
  // A wrap that cannot be stored hands out nothing, and the next call tries again.
  state.low = 0xFFFFFFFF;
  rt.writeStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(NextMonotonicCount(state, &rt.rt, &count), EFI_OUT_OF_RESOURCES);
  // Had the low half moved to 0 without a stored high half, the counts from 8 << 32 on would have
  // been given out a second time.
  EXPECT_EQ(state.low, 0xFFFFFFFFu);
  rt.writeStatus = EFI_SUCCESS;
  ASSERT_EQ(NextMonotonicCount(state, &rt.rt, &count), EFI_SUCCESS);
  // The retry gives 9, the number the failed wrap would have given, so none was skipped.
  EXPECT_EQ(count, UINT64(9) << 32);
  // The high count's own wrap.
  state.high = 0xFFFFFFFF;
  // The store still holds 9 here, so the refusal comes from the high half kept in the state.
  EXPECT_EQ(NextHighMonotonicCount(state, &rt.rt, &high), EFI_DEVICE_ERROR);
  // The high half is still at its end, so this answer shows that the pointer is checked before the
  // count.
  EXPECT_EQ(NextHighMonotonicCount(state, &rt.rt, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NextMonotonicCount(state, &rt.rt, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace variables
