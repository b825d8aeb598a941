// The variable guards in the real images on the default board: lock requests, properties and
// policies around the SMM lock, the memory-overwrite request after it, the DmiArray size rule in
// both drivers, and the monotonic counter over several starts.
#include <gtest/gtest.h>

#include <cstring>

#include "uefi/board_variables.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/var_check.h"
#include "uefi/protocol/variable_arch.h"
#include "uefi/protocol/variable_lock.h"
#include "uefi/protocol/variable_policy.h"
#include "uefi/smbios.h"
#include "uefi/smm.h"
#include "variables/tests/policy_rule.h"
#include "variables/tests/variable_board.h"

namespace vartest {
namespace {

// The cast is unchecked, so T has to be the structure published under guid. A failed lookup gives
// nullptr, which the tests rule out with ASSERT_NE before they call through the result.
template <typename T>
T *Dxe(VariableBoard &b, const EFI_GUID &guid) {
  void *interface = nullptr;
  return b.Platform().BootServices()->LocateProtocol(&guid, nullptr, &interface) == EFI_SUCCESS ? static_cast<T *>(interface) : nullptr;
}

// Goes by the lookup status alone, so a protocol installed with a null interface still counts as
// present; Dxe would return nullptr for it just as for a missing one.
bool Installed(VariableBoard &b, const EFI_GUID &guid) {
  void *interface = nullptr;
  return b.Platform().BootServices()->LocateProtocol(&guid, nullptr, &interface) == EFI_SUCCESS;
}

// Step 7 of the boot manager: the end of DXE, then the SMM lock.
void EndOfDxeAndLock(VariableBoard &b) {
  // The event group is signalled before the protocol appears, so end-of-DXE callbacks run while
  // requests are still open. Swapping the two steps would test a different boot order.
  b.Platform().Events().SignalGroup(kEfiEndOfDxeEventGroupGuid);
  EFI_HANDLE handle = nullptr;
  // The interface is null because the arrival of the GUID is the whole message; the null handle
  // asks for a new one. ASSERT_EQ returns from this helper only, so a failure here is recorded but
  // the calling test runs on.
  ASSERT_EQ(b.Platform().BootServices()->InstallProtocolInterface(&handle, &kEfiDxeSmmReadyToLockProtocolGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
}

Bytes Rule(const std::u16string &name, UINT8 type) { return PolicyRule(kVendor, name, type); }

// googletest builds a new fixture for each test, so each one starts with its own board and before
// the SMM lock. Tests that need the locked state have to call EndOfDxeAndLock themselves.
class GuardsBoard : public ::testing::Test {
 protected:
  GuardsBoard() : b(Options(SmmImages())) {}
  void SetUp() override {
    b.Boot();
    // A fatal failure in SetUp skips the test body, so no test goes on to judge guards when the
    // SMM driver did not start.
    ASSERT_TRUE(b.Started("VariableServicesSmm"));
  }
  VariableBoard b;
};

TEST_F(GuardsBoard, LockRequestsTakeEffectAtTheLockAndNoneIsTakenAfterIt) {
  auto *lock = Dxe<EDKII_VARIABLE_LOCK_PROTOCOL>(b, kEdkiiVariableLockProtocolGuid);
  ASSERT_NE(lock, nullptr) << "installed when SMM adopted the stores";
  // A variable that does not exist yet can be locked, and locked again.
  EXPECT_EQ(lock->RequestToLock(lock, u"LockedLater", &kVendor), EFI_SUCCESS);
  // Repeating a lock request is harmless, whereas registering the same policy twice gives
  // EFI_ALREADY_STARTED in the policy test below.
  EXPECT_EQ(lock->RequestToLock(lock, u"LockedLater", &kVendor), EFI_SUCCESS);
  EXPECT_EQ(lock->RequestToLock(lock, u"", &kVendor), EFI_INVALID_PARAMETER);
  // Until the lock the platform's firmware still writes it.
  EXPECT_EQ(b.Set(u"LockedLater", kVendor, kNvBsRt, Text("before")), EFI_SUCCESS);
  // The control: same vendor and attributes but no lock request. Its later write succeeds, which
  // shows that the SMM lock alone does not stop writes.
  EXPECT_EQ(b.Set(u"Free", kVendor, kNvBsRt, Text("free")), EFI_SUCCESS);
  EndOfDxeAndLock(b);
  struct Case {
    const char *what;
    EFI_STATUS status;
    EFI_STATUS expected;
  };
  // The calls run here, while the table is built, and a braced list is evaluated from left to
  // right. The order matters: the late request for TooLate has to come before the write that
  // proves it had no effect. The loop below merely compares the stored results.
  const Case cases[] = {
      {"a write", b.Set(u"LockedLater", kVendor, kNvBsRt, Text("after")), EFI_WRITE_PROTECTED},
      {"a delete", b.Delete(u"LockedLater", kVendor), EFI_WRITE_PROTECTED},
      {"an SMM driver's write", b.SmmSet(u"LockedLater", kVendor, kNvBsRt, Text("smm")), EFI_WRITE_PROTECTED},
      {"what the SMM instance locked itself", b.Set(u"HwErrRecSupport", kEfiGlobalVariableGuid, kNvBsRt, Bytes{0, 0}), EFI_WRITE_PROTECTED},
      {"another variable", b.Set(u"Free", kVendor, kNvBsRt, Text("still")), EFI_SUCCESS},
      {"a request after the lock", lock->RequestToLock(lock, u"TooLate", &kVendor), EFI_ACCESS_DENIED},
      {"the variable it would have locked", b.Set(u"TooLate", kVendor, kNvBsRt, Text("x")), EFI_SUCCESS},
  };
  for (const Case &c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  // The refused write, delete and SMM write must also have left the stored data alone, not just
  // returned an error.
  EXPECT_EQ(b.Get(u"LockedLater", kVendor), Text("before"));
}

TEST_F(GuardsBoard, ReadOnlyPropertiesRefuseWhatIsNotTheFirmwaresAfterTheLock) {
  auto *check = Dxe<EDKII_VAR_CHECK_PROTOCOL>(b, kEdkiiVarCheckProtocolGuid);
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->RegisterSetVariableCheckHandler([](const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const void *) -> EFI_STATUS { return EFI_SUCCESS; }),
            EFI_UNSUPPORTED);
  // The size range runs from 0 to the largest value, so a refusal of this variable comes from the
  // read-only bit and not from its length.
  const VAR_CHECK_VARIABLE_PROPERTY readOnly{VAR_CHECK_VARIABLE_PROPERTY_REVISION, VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY, 0, 0, ~0ull};
  // No property bit here, just required attributes and a length of 2 to 4 bytes.
  const VAR_CHECK_VARIABLE_PROPERTY sized{VAR_CHECK_VARIABLE_PROPERTY_REVISION, 0, kNvBsRt, 2, 4};
  ASSERT_EQ(check->VariablePropertySet(u"ReadOnly", &kVendor, &readOnly), EFI_SUCCESS);
  ASSERT_EQ(check->VariablePropertySet(u"Sized", &kVendor, &sized), EFI_SUCCESS);
  VAR_CHECK_VARIABLE_PROPERTY got{};
  ASSERT_EQ(check->VariablePropertyGet(u"ReadOnly", &kVendor, &got), EFI_SUCCESS);
  EXPECT_EQ(got.Property, VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY);
  EXPECT_EQ(check->VariablePropertyGet(u"NoProperty", &kVendor, &got), EFI_NOT_FOUND);
  // The read-only property does not bind yet: this write comes after its registration and still
  // succeeds.
  EXPECT_EQ(b.Set(u"ReadOnly", kVendor, kNvBsRt, Text("firmware")), EFI_SUCCESS);
  EndOfDxeAndLock(b);
  EXPECT_EQ(check->VariablePropertySet(u"Late", &kVendor, &readOnly), EFI_ACCESS_DENIED);
  EXPECT_EQ(b.Set(u"ReadOnly", kVendor, kNvBsRt, Text("os")), EFI_WRITE_PROTECTED);
  EXPECT_EQ(b.Delete(u"ReadOnly", kVendor), EFI_WRITE_PROTECTED);
  // This is where a read-only property differs from a lock request, which refuses the SMM driver's
  // write as well.
  EXPECT_EQ(b.SmmSet(u"ReadOnly", kVendor, kNvBsRt, Text("smm")), EFI_SUCCESS) << "SMM drivers are trusted";
  // Each of these two writes breaks one rule: 5 bytes exceed the maximum of 4 with the right
  // attributes, then 3 bytes fit but the attributes differ. The third write meets both rules and
  // passes.
  EXPECT_EQ(b.Set(u"Sized", kVendor, kNvBsRt, Bytes(5, 1)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(b.Set(u"Sized", kVendor, kBsRt, Bytes(3, 1)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(b.Set(u"Sized", kVendor, kNvBsRt, Bytes(3, 1)), EFI_SUCCESS);
  ASSERT_EQ(check->VariablePropertyGet(u"Sized", &kVendor, &got), EFI_SUCCESS) << "still readable after the lock";
  EXPECT_EQ(got.MaxSize, 4u);
}

TEST_F(GuardsBoard, PoliciesThroughTheDxeClient) {
  auto *policy = Dxe<EDKII_VARIABLE_POLICY_PROTOCOL>(b, kEdkiiVariablePolicyProtocolGuid);
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->Revision, EDKII_VARIABLE_POLICY_PROTOCOL_REVISION);
  BOOLEAN enabled = FALSE;
  ASSERT_EQ(policy->IsVariablePolicyEnabled(&enabled), EFI_SUCCESS);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(policy->DisableVariablePolicy(), EFI_WRITE_PROTECTED);
  const Bytes rule = Rule(u"PolicyLocked", VARIABLE_POLICY_TYPE_LOCK_NOW);
  ASSERT_EQ(policy->RegisterVariablePolicy(reinterpret_cast<const VARIABLE_POLICY_ENTRY *>(rule.data())), EFI_SUCCESS);
  EXPECT_EQ(policy->RegisterVariablePolicy(reinterpret_cast<const VARIABLE_POLICY_ENTRY *>(rule.data())), EFI_ALREADY_STARTED);
  // The dump holds the SMM instance's own two locks and this rule, at its end.
  UINT32 size = 0;
  // The usual two calls: with a size of 0 the first one fails and leaves the needed size in size,
  // which then dimensions the buffer.
  ASSERT_EQ(policy->DumpVariablePolicy(nullptr, &size), EFI_BUFFER_TOO_SMALL);
  Bytes dump(size);
  ASSERT_EQ(policy->DumpVariablePolicy(dump.data(), &size), EFI_SUCCESS);
  // Without this check a short dump would make the subtraction below step before the start of the
  // buffer.
  ASSERT_GE(dump.size(), rule.size());
  EXPECT_EQ(Bytes(dump.end() - long(rule.size()), dump.end()), rule);
  EndOfDxeAndLock(b);
  const Bytes late = Rule(u"LateRule", VARIABLE_POLICY_TYPE_LOCK_NOW);
  EXPECT_EQ(policy->RegisterVariablePolicy(reinterpret_cast<const VARIABLE_POLICY_ENTRY *>(late.data())), EFI_WRITE_PROTECTED);
  EXPECT_EQ(policy->LockVariablePolicy(), EFI_WRITE_PROTECTED) << "locked at the SMM lock";
  EXPECT_EQ(b.Set(u"PolicyLocked", kVendor, kNvBsRt, Text("x")), EFI_WRITE_PROTECTED);
  // The refused rule must leave no trace, so its variable is still writable.
  EXPECT_EQ(b.Set(u"LateRule", kVendor, kNvBsRt, Text("x")), EFI_SUCCESS);
}

TEST_F(GuardsBoard, TheMemoryOverwriteRequestIsGuardedFromTheLockUntilReset) {
  const EFI_GUID &mor = kMemoryOverwriteControlDataGuid, &morLock = kMemoryOverwriteRequestControlLockGuid;
  // Before the lock nothing guards it: the firmware may still write anything.
  ASSERT_EQ(b.Set(u"MemoryOverwriteRequestControlLock", morLock, kNvBsRt, Bytes{1}), EFI_SUCCESS);
  EndOfDxeAndLock(b);
  // The byte 1 written before the lock is gone, so an early write cannot carry a locked state
  // over.
  EXPECT_EQ(b.Get(u"MemoryOverwriteRequestControlLock", morLock), Bytes{0}) << "the lock starts unlocked";
  EXPECT_EQ(b.Get(u"MemoryOverwriteRequestControl", mor), Bytes{0}) << "created at the lock";
  const Bytes key = {9, 8, 7, 6, 5, 4, 3, 2};
  // The value is checked as well as the length: 0x10 is refused, while 0x11 is accepted in the
  // same unlocked state.
  EXPECT_EQ(b.Set(u"MemoryOverwriteRequestControl", mor, kNvBsRt, Bytes{0x10}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(b.Set(u"MemoryOverwriteRequestControl", mor, kNvBsRt, Bytes{0x11}), EFI_SUCCESS);
  // Deleting is refused even while unlocked, and with a different status from the
  // EFI_ACCESS_DENIED that a locked request gives.
  EXPECT_EQ(b.Delete(u"MemoryOverwriteRequestControl", mor), EFI_INVALID_PARAMETER);
  // The length picks the kind of lock: 8 bytes lock with a key, a single byte 1 locks without one.
  // Reading back gives the one-byte state, here 2, and not the key.
  EXPECT_EQ(b.Set(u"MemoryOverwriteRequestControlLock", morLock, kNvBsRt, key), EFI_SUCCESS);
  EXPECT_EQ(b.Get(u"MemoryOverwriteRequestControlLock", morLock), Bytes{2});
  EXPECT_EQ(b.Set(u"MemoryOverwriteRequestControl", mor, kNvBsRt, Bytes{0x00}), EFI_ACCESS_DENIED);
  EXPECT_EQ(b.SmmSet(u"MemoryOverwriteRequestControl", mor, kNvBsRt, Bytes{0x00}), EFI_ACCESS_DENIED) << "SMM drivers too";
  // The same 8 bytes sent again while locked open the lock, so the state goes from 2 back to 0.
  EXPECT_EQ(b.Set(u"MemoryOverwriteRequestControlLock", morLock, kNvBsRt, key), EFI_SUCCESS);
  EXPECT_EQ(b.Get(u"MemoryOverwriteRequestControlLock", morLock), Bytes{0});
  EXPECT_EQ(b.Set(u"MemoryOverwriteRequestControl", mor, kNvBsRt, Bytes{0x01}), EFI_SUCCESS);
  // Left locked on purpose, so that the next start has a lock to drop.
  EXPECT_EQ(b.Set(u"MemoryOverwriteRequestControlLock", morLock, kNvBsRt, Bytes{1}), EFI_SUCCESS);
  EXPECT_EQ(b.Set(u"MemoryOverwriteRequestControl", mor, kNvBsRt, Bytes{0x00}), EFI_ACCESS_DENIED);
  // The lock lives in SMRAM: the next start begins unlocked.
  b.Boot();
  EndOfDxeAndLock(b);
  EXPECT_EQ(b.Get(u"MemoryOverwriteRequestControlLock", morLock), Bytes{0});
  // 0x01 was the last value accepted; the 0x00 tried under the lock did not replace it.
  EXPECT_EQ(b.Get(u"MemoryOverwriteRequestControl", mor), Bytes{0x01}) << "an existing request stays";
  EXPECT_EQ(b.Set(u"MemoryOverwriteRequestControl", mor, kNvBsRt, Bytes{0x00}), EFI_SUCCESS);
}

TEST(GuardsDmiArray, ExactlyItsSizeInBothDrivers) {
  struct Case {
    const char *what;
    UINTN size;  // 0: a delete
    EFI_STATUS expected;
  };
  // The valid size comes first, so the refused sizes and the delete all meet an existing variable.
  // 1279 and 1281 pin the rule to exactly 1280 rather than a minimum or maximum.
  const Case cases[] = {{"1280 bytes", 1280, EFI_SUCCESS},  {"1279 bytes", 1279, EFI_WRITE_PROTECTED}, {"1281 bytes", 1281, EFI_WRITE_PROTECTED},
                        {"1 byte", 1, EFI_WRITE_PROTECTED}, {"a delete", 0, EFI_WRITE_PROTECTED}};
  for (const auto &images : {LocalImages(), SmmImages()}) {
    // A new board for each image list, so the second driver does not inherit the variable stored
    // by the first.
    VariableBoard b(Options(images));
    b.Boot();
    for (const Case &c : cases) {
      const EFI_STATUS status = c.size == 0 ? b.Delete(u"DmiArray", kSmbiosVariableGuid) : b.Set(u"DmiArray", kSmbiosVariableGuid, kNvBsRt, Bytes(c.size, 0));
      EXPECT_EQ(status, c.expected) << c.what << (images.size() > 2 ? " (SMM)" : " (front end)");
    }
    // Another vendor's DmiArray is no DMI index.
    EXPECT_EQ(b.Set(u"DmiArray", kVendor, kNvBsRt, Bytes(7, 0)), EFI_SUCCESS);
    // Still the first write's 1280 zero bytes, after three wrong sizes, a delete and the other
    // vendor's 7 bytes.
    EXPECT_EQ(b.Get(u"DmiArray", kSmbiosVariableGuid), Bytes(1280, 0));
  }
}

// A missing variable and one of the wrong length both read as 0, the same as a stored zero, so the
// test asserts a nonzero value before it calculates with it.
UINT32 Counter(VariableBoard &b) {
  const auto stored = b.Get(kMonotonicCounterName, kMonotonicCounterGuid);
  if (!stored || stored->size() != 4) return 0;
  UINT32 value;
  std::memcpy(&value, stored->data(), 4);
  return value;
}

TEST(GuardsCounter, OneHigherAtEveryStart) {
  VariableBoard b(Options(SmmImages()));
  b.Boot();
  const UINT32 first = Counter(b);
  ASSERT_NE(first, 0u);
  EXPECT_TRUE(Installed(b, kEfiMonotonicCounterArchProtocolGuid));
  UINT64 count = 0;
  ASSERT_EQ(b.Platform().BootServices()->GetNextMonotonicCount(&count), EFI_SUCCESS);
  // The stored counter forms the high 32 bits and the low half starts at 1. With first equal to 1
  // the two calls give 0x100000001 and 0x100000002.
  EXPECT_EQ(count, (UINT64(first) << 32) | 1);
  ASSERT_EQ(b.Platform().BootServices()->GetNextMonotonicCount(&count), EFI_SUCCESS);
  EXPECT_EQ(count, (UINT64(first) << 32) | 2);
  b.Boot();
  // Handing out two counts did not touch the stored value; the new start raised it by one.
  EXPECT_EQ(Counter(b), first + 1);
  UINT32 high = 0;
  ASSERT_EQ(b.Rt()->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
  // The second start stored first + 1, and this call moves on by one more. With first equal to 1
  // the stored values run 1, 2, 3.
  EXPECT_EQ(high, first + 2);
  // A counter at its end is no count: the start says so to every caller, and writes nothing.
  ASSERT_EQ(b.Set(kMonotonicCounterName, kMonotonicCounterGuid, kNvBsRt, Bytes{0xFF, 0xFF, 0xFF, 0xFF}), EFI_SUCCESS);
  b.Boot();
  // The value neither wraps to 0 nor changes.
  EXPECT_EQ(Counter(b), 0xFFFFFFFFu);
  EXPECT_EQ(b.Platform().BootServices()->GetNextMonotonicCount(&count), EFI_DEVICE_ERROR);
  EXPECT_EQ(b.Rt()->GetNextHighMonotonicCount(&high), EFI_DEVICE_ERROR);
  // The protocol is installed even so; callers learn of the exhausted counter from the status of
  // the services, not from a missing protocol.
  EXPECT_TRUE(Installed(b, kEfiMonotonicCounterArchProtocolGuid));
}

}  // namespace
}  // namespace vartest
