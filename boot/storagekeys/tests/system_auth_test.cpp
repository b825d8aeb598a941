// System authentication as one table: source x KestruneConfig x the record as it stands x whether
// the source delivers its secret, to what the boot does (enrol, pass, stop with a text, nothing).
#include "boot/storagekeys/tests/keys_fixture.h"
#include "crypto/hash.h"
#include <filesystem>

#include "boot/steps.h"
#include "host/core/reset.h"
#include "host/testing/reset_matchers.h"

namespace storagekeys::testing {
namespace {

// Where the secret comes from. The test body branches on this for the variable names, for planting
// the secret and for the mode bytes.
enum class Src { Kmip, Tpm, Usb };
// The stored digest as the boot finds it: none, that of this source's secret, that of another
// secret, or 31 bytes instead of 32.
enum class Rec { Absent, Matching, Other, WrongSize };
// Passed and Nothing are checked alike, as a record left unchanged. They differ only in what the
// row tells the reader.
enum class Outcome { Enrolled, Passed, Nothing };

// One boot, with its starting state and what must come of it. When fatal is set, the test does not
// look at outcome.
struct Case {
  Src source;
  UINT8 config;
  Rec record;
  bool secret;          // the source can deliver its secret
  const char *fatal;    // the stop's text, or nullptr
  Outcome outcome;      // when there is no stop
};

// Rows are independent, since each gets a new board. A record of the wrong size has to stop the
// boot like a foreign one: taken for absent, it would be enrolled over and the check lost.
constexpr Case kCases[] = {
    // KestruneConfig 0 and 3: no record is read or written.
    {Src::Tpm, 0, Rec::Other, true, nullptr, Outcome::Nothing},
    {Src::Usb, 3, Rec::Other, true, nullptr, Outcome::Nothing},
    {Src::Kmip, 0, Rec::Other, true, nullptr, Outcome::Nothing},
    // Enrolment on the first boot with authentication on.
    {Src::Tpm, 1, Rec::Absent, true, nullptr, Outcome::Enrolled},
    {Src::Usb, 2, Rec::Absent, true, nullptr, Outcome::Enrolled},
    {Src::Kmip, 1, Rec::Absent, true, nullptr, Outcome::Enrolled},
    // Later boots compare.
    {Src::Tpm, 2, Rec::Matching, true, nullptr, Outcome::Passed},
    {Src::Usb, 1, Rec::Matching, true, nullptr, Outcome::Passed},
    {Src::Kmip, 2, Rec::Matching, true, nullptr, Outcome::Passed},
    {Src::Tpm, 1, Rec::Other, true, "System Authentication Violation!!", Outcome::Nothing},
    {Src::Usb, 2, Rec::Other, true, "System Authentication Violation!!", Outcome::Nothing},
    {Src::Kmip, 1, Rec::Other, true, "System Authentication Violation!!", Outcome::Nothing},
    {Src::Tpm, 1, Rec::WrongSize, true, "System Authentication Violation!!", Outcome::Nothing},
    {Src::Usb, 1, Rec::WrongSize, true, "System Authentication Violation!!", Outcome::Nothing},
    {Src::Kmip, 1, Rec::WrongSize, true, "System Authentication Violation!!", Outcome::Nothing},
    // A source without its secret.
    {Src::Usb, 1, Rec::Absent, false, "Fail to get Authentication-Key from USB-Key!!", Outcome::Nothing},
    {Src::Usb, 1, Rec::Matching, false, "Fail to get Authentication-Key from USB-Key!!", Outcome::Nothing},
    {Src::Kmip, 1, Rec::Matching, false, "Fail to get Authentication-Key from KMS Server!!", Outcome::Nothing},
    {Src::Kmip, 1, Rec::Absent, false, nullptr, Outcome::Nothing},  // enrolment waits for the next boot
};

const char *Name(Src s) { return s == Src::Kmip ? "KMIP" : s == Src::Tpm ? "TPM" : "USB"; }

// SHA-256 of the secret's bytes without a terminator, which is the form in which the record is
// expected. The 32 bytes are the size of that digest.
std::vector<UINT8> Digest(const std::string &secret) {
  std::vector<UINT8> d(32);
  crypto::Sha256Context c;
  crypto::Sha256Init(c);
  crypto::Sha256Update(c, reinterpret_cast<const UINT8 *>(secret.data()), secret.size());
  crypto::Sha256Final(c, d.data());
  return d;
}

class SystemAuthTest : public KeysTest {};

TEST_F(SystemAuthTest, EachSourceEnrolsComparesOrStops) {
  for (const Case &c : kCases) {
    // All rows share one test body, so a failure needs the trace to show which row it belongs to.
    SCOPED_TRACE(std::string(Name(c.source)) + " config " + std::to_string(c.config) + " record " + std::to_string(int(c.record)) +
                 (c.secret ? " secret" : " no secret"));
    const std::string key = TempFolder("key");
    // Removes what an earlier row wrote, so that a row without a secret cannot find one.
    std::filesystem::remove(key + "/USBAuth.bin");
    const std::string password = "AUTH-PASSWORD-16";
    // A USB row without its secret gets no key at all. The key is read-only, so the boot cannot
    // make a password file itself and has to use the one planted on the next line.
    NewBoard({.usbKey = c.source == Src::Usb && c.secret ? key : "", .usbKeyReadOnly = true});
    if (c.source == Src::Usb && c.secret) WriteHostFile(key + "/USBAuth.bin", ReferenceEncode(Bytes(password)));
    // From here on, name and guid stand for the variable holding the digest of the row's source.
    const std::u16string name = c.source == Src::Tpm ? kTpmSystemHashName : c.source == Src::Usb ? kUsbSystemHashName : kKmipSystemKeyHashName;
    const EFI_GUID &guid = c.source == Src::Tpm ? kTpmSystemAuthGuid : c.source == Src::Usb ? kUsbSystemAuthGuid : kKmipSystemAuthGuid;

    // The secret each source delivers in this boot.
    std::string secret = password;
    if (c.source == Src::Tpm) {
      host::TpmNvModel::Index index;
      index.attributes = kTpmKeyIndexAttributes;
      index.dataSize = 256;
      // 0xFF is the filler of the 256 bytes; the password takes bytes 0 to 15 and the zero at byte
      // 16 ends it.
      index.data.assign(256, 0xFF);
      std::copy(password.begin(), password.end(), index.data.begin());
      index.data[password.size()] = 0;
      // Without this flag the index counts as never written, which the source treats as holding no
      // password.
      index.written = true;
      tpm.MutableIndices()[kTpmKeyIndex] = index;
    }
    if (c.source == Src::Kmip) {
      kms = host::MemoryKmsBackend{};
      std::string id;
      std::vector<UINT8> value;
      // Puts one key on the server before the boot. For an existing record it is the system key;
      // for an absent one it is just another key, which enrolment must not pick up.
      kms.Create(id, value);
      secret.assign(value.begin(), value.end());
      // The key's id is stored only when there is a record, so an absent record also means that no
      // key is known.
      SetVariable(kKmipSystemKeyIdName, kKmipSystemAuthGuid, c.record == Rec::Absent ? std::vector<UINT8>{} : Bytes(id));
      // The id now names a key that the server no longer has, which is how a row with a record
      // loses its secret.
      if (!c.secret) kms.keys.clear();
      kms.creates = 0;
    }
    if (c.record != Rec::Absent) {
      std::vector<UINT8> record = c.record == Rec::Matching ? Digest(secret) : c.record == Rec::Other ? Digest("another board's") : std::vector<UINT8>(31, 7);
      SetVariable(name, guid, record);
    }
    // An absent variable reads as empty here and below, so "still absent" and "unchanged" need
    // only one comparison.
    const std::vector<UINT8> before = GetVariable(name, guid).value_or(std::vector<UINT8>{});
    // The mode bytes go in the order KMIP, TPM, USB. Only the row's own source is switched on, so
    // no other source can cause the result.
    SetModes(c.config, c.source == Src::Kmip ? std::vector<UINT8>{1, 0} : std::vector<UINT8>{},
             c.source == Src::Tpm ? std::vector<UINT8>{1, 0, 0} : std::vector<UINT8>{}, c.source == Src::Usb ? std::vector<UINT8>{1} : std::vector<UINT8>{});
    // With no record, clearing the keys would not be enough, because the boot could simply create
    // a new one. Making the server unreachable is what keeps enrolment from happening.
    if (c.source == Src::Kmip && !c.secret && c.record == Rec::Absent) kms.SetReachable(false);
    auto reset = RunKeySteps();
    if (c.fatal != nullptr) {
      ASSERT_TRUE(reset.has_value());
      // A fatal stop is a dead loop with its text on the screen, not a restart.
      EXPECT_EQ(reset->cause, host::ResetCause::DeadLoop);
      EXPECT_NE(Screen().find(c.fatal), std::string::npos) << Screen();
      EXPECT_NE(Screen().find("Fatal Error"), std::string::npos);
      // The record is not examined after a stop, and the checks below expect that there was none.
      continue;
    }
    ASSERT_FALSE(reset.has_value()) << reset->reason << "\n" << Screen();
    const auto after = GetVariable(name, guid);
    switch (c.outcome) {
      case Outcome::Enrolled:
        ASSERT_TRUE(after.has_value());
        if (c.source == Src::Kmip) {
          ASSERT_EQ(kms.keys.size(), 2u);  // the system key is a key of its own
          // keys[0] is the key planted above and keys[1] the one the boot created, so both the
          // digest and the stored id must belong to the second.
          EXPECT_EQ(*after, Digest(std::string(kms.keys[1].second.begin(), kms.keys[1].second.end())));
          EXPECT_EQ(GetVariable(kKmipSystemKeyIdName, kKmipSystemAuthGuid).value(), Bytes(kms.keys[1].first));
        } else {
          EXPECT_EQ(*after, Digest(password));
        }
        break;
      case Outcome::Passed:
      case Outcome::Nothing:
        EXPECT_EQ(after.value_or(std::vector<UINT8>{}), before);
        break;
    }
  }
}

// Mode 2 asks for a disable while authentication is on. With the right secret the boot goes on and
// the record is gone. With a wrong one it stops and the record stays, so a disable request cannot
// be used to shed the check.
TEST_F(SystemAuthTest, DisableComparesFirstAndThenRemovesTheRecords) {
  const std::string password = "AUTH-PASSWORD-16";
  for (bool matching : {true, false}) {
    NewBoard();
    host::TpmNvModel::Index index;
    index.attributes = kTpmKeyIndexAttributes;
    index.dataSize = 256;
    index.data.assign(256, 0);
    std::copy(password.begin(), password.end(), index.data.begin());
    index.written = true;
    tpm.MutableIndices()[kTpmKeyIndex] = index;
    SetVariable(kTpmSystemHashName, kTpmSystemAuthGuid, matching ? Digest(password) : Digest("other"));
    // Both expectations below are !matching: for a matching record there is no reset and no
    // variable left, for a foreign one there are both.
    SetModes(1, {}, {2, 0, 0}, {});
    auto reset = RunKeySteps();
    EXPECT_EQ(reset.has_value(), !matching);
    EXPECT_EQ(GetVariable(kTpmSystemHashName, kTpmSystemAuthGuid).has_value(), !matching);
  }
}

// With nothing enrolled there is nothing to compare, and creating a key only to remove it would
// leave a stray one on the server. Both the server's count and the two variables are checked.
TEST_F(SystemAuthTest, AKmipDisableWithoutARecordMakesNoSystemKey) {
  NewBoard();
  SetModes(1, {2, 0}, {}, {});
  ASSERT_FALSE(RunKeySteps());
  EXPECT_EQ(kms.creates, 0u);
  EXPECT_TRUE(kms.keys.empty());
  EXPECT_FALSE(GetVariable(kKmipSystemKeyIdName, kKmipSystemAuthGuid).has_value());
  EXPECT_FALSE(GetVariable(kKmipSystemKeyHashName, kKmipSystemAuthGuid).has_value());
}

// Three boots: mode 1 enrols, mode 3 re-keys, and mode 1 again shows that the new key and the new
// record agree.
TEST_F(SystemAuthTest, AKmipReKeyReplacesTheSystemKeyAndItsRecord) {
  NewBoard();
  SetModes(1, {1, 0}, {}, {});
  ASSERT_FALSE(RunKeySteps());
  const auto firstId = GetVariable(kKmipSystemKeyIdName, kKmipSystemAuthGuid).value();
  // Boot() starts the same board again, keeping its variables and the server's keys; NewBoard()
  // would lose the first id.
  Boot();
  SetModes(1, {3, 0}, {}, {});
  ASSERT_FALSE(RunKeySteps());
  const auto secondId = GetVariable(kKmipSystemKeyIdName, kKmipSystemAuthGuid).value();
  EXPECT_NE(firstId, secondId);
  // back() is the key created last, so the record must have moved on together with the id.
  EXPECT_EQ(GetVariable(kKmipSystemKeyHashName, kKmipSystemAuthGuid).value(),
            Digest(std::string(kms.keys.back().second.begin(), kms.keys.back().second.end())));
  Boot();
  SetModes(1, {1, 0}, {}, {});
  EXPECT_FALSE(RunKeySteps());
}

TEST_F(SystemAuthTest, APresentRecordThatCannotBeReadForLackOfMemoryStopsTheBoot) {
  NewBoard();
  SetVariable(kUsbSystemHashName, kUsbSystemAuthGuid, std::vector<UINT8>(32, 1));
  // The step is called directly below, without the steps that would normally fill this state, so
  // mode, config and a password length are set by hand.
  State().usb.mode = 1;
  State().usb.kestruneConfig = 1;
  State().usb.password.Length = 4;
  // The step's first pool allocation is the record's buffer.
  platform->Memory().InjectAllocationFailure(0, 1);
  // CatchReset turns the stop into a value, so the test can go on to look at the screen and the
  // variable.
  auto reset = host::testing::CatchReset([] { boot::UsbKeySystemAuthentication(); });
  ASSERT_TRUE(reset.has_value());
  EXPECT_NE(Screen().find("Fail to allocate-pool for System Authentication-Key"), std::string::npos);
  // The record is still there: nothing enrolled over it.
  EXPECT_EQ(GetVariable(kUsbSystemHashName, kUsbSystemAuthGuid).value(), std::vector<UINT8>(32, 1));
}

}  // namespace
}  // namespace storagekeys::testing
