// The KMIP key source: the key-identifier list as records, the retry rule, the enable, re-key and
// disable flows on the boot board's drive against a key server in memory, and the probe's texts.
#include <cstring>

#include "boot/storagekeys/tests/keys_fixture.h"
#include "lib/uefi_lib.h"
#include "uefi/system_table.h"

namespace storagekeys::testing {
namespace {

// Builds one list record by hand: vendor id little-endian in bytes 0-1, zeros in 2-3, the serial
// padded with spaces to 20 bytes from offset 4, the identifier's length in byte 24, then the
// identifier without a terminator. A serial above 20 characters is cut, and the one-byte length
// limits an identifier to 255 bytes. Record(0x144D, "AAAA", "7") is 26 bytes long and starts 4D
// 14.
std::vector<UINT8> Record(UINT16 vendor, const std::string &serial, const std::string &id) {
  std::vector<UINT8> r(25, ' ');
  r[0] = static_cast<UINT8>(vendor);
  r[1] = static_cast<UINT8>(vendor >> 8);
  r[2] = r[3] = 0;
  std::memcpy(r.data() + 4, serial.data(), std::min<size_t>(serial.size(), 20));
  r[24] = static_cast<UINT8>(id.size());
  r.insert(r.end(), id.begin(), id.end());
  return r;
}

struct Walked {
  std::vector<std::string> ids;
};

// The context is a Walked. Each identifier is copied into a string of its own, so the result does
// not depend on the list buffer. Returning true lets the walk go on, which the two-record case
// below relies on.
bool Collect(void *context, std::span<const UINT8>, std::span<const UINT8> id, UINTN, UINTN) {
  static_cast<Walked *>(context)->ids.emplace_back(id.begin(), id.end());
  return true;
}

TEST(KmipKeyList, TheWalkEndsAtARecordThatCrossesTheEnd) {
  const std::vector<UINT8> a = Record(0x144D, "AAAA", "7"), b = Record(0x8086, "BBBB", "abcdef");
  struct Case {
    std::vector<UINT8> list;
    std::vector<std::string> ids;
  };
  std::vector<UINT8> both = a;
  both.insert(both.end(), b.begin(), b.end());
  // The two records take 26 and 31 bytes. Dropping the last 2 of these 57 leaves the second head
  // whole, but its length byte says 6 and just 4 identifier bytes follow, so the walk must stop
  // after "7".
  std::vector<UINT8> cutInIdentifier(both.begin(), both.end() - 2);
  // Here the second record has just 10 of its 25 head bytes, so its length byte is not in the list
  // at all.
  std::vector<UINT8> cutInHead(both.begin(), both.begin() + long(a.size()) + 10);
  std::vector<UINT8> claimsMore = a;
  // The only record claims 200 identifier bytes where one follows. It must not be reported even in
  // part, so the expected list is empty.
  claimsMore[24] = 200;
  const Case kCases[] = {{{}, {}}, {a, {"7"}}, {both, {"7", "abcdef"}}, {cutInIdentifier, {"7"}}, {cutInHead, {"7"}}, {claimsMore, {}}};
  for (const Case &c : kCases) {
    Walked w;
    WalkKmipKeyList(c.list, Collect, &w);
    EXPECT_EQ(w.ids, c.ids) << c.list.size();
  }
}

class KmipSourceTest : public KeysTest {
 protected:
  // The list as the variable holds it now.
  std::vector<UINT8> List() { return GetVariable(kKmipListName, kHvxHddKmipListIdGuid).value_or(std::vector<UINT8>{}); }
  // Joins the two sides of the scheme: takes the nth identifier of the stored list and looks up
  // its value on the key server. The result is empty when the list has no such record or the
  // server does not hold that key, so comparing it with a real key also proves that both exist.
  std::string KeyOfRecord(size_t n = 0) {
    Walked w;
    std::vector<UINT8> list = List();
    WalkKmipKeyList(list, Collect, &w);
    if (n >= w.ids.size()) return {};
    for (const auto &[id, value] : kms.keys)
      if (id == w.ids[n]) return std::string(value.begin(), value.end());
    return {};
  }
};

// The variable services refuse writes of the list while this is set.
bool gRefuseList = false;
// Kept by ListWritesRefused so that the hook can pass other writes on and the destructor can put
// the service back.
decltype(EFI_RUNTIME_SERVICES::SetVariable) gRealSetVariable = nullptr;
// A list write refused once, with the drive busy from then on (so it cannot go back to its old key).
host::TcgTper *gBusyAfterRefusal = nullptr;

// Stands in for the runtime service. Only the list's name is refused; writes of other variables,
// such as the mode bytes, still reach the real service.
EFI_STATUS EFIAPI RefusingSetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size, const void *data) {
  if (gRefuseList && std::u16string_view(name) == kKmipListName) {
    // With a drive given, the refusal works once: the drive turns busy and both globals are
    // cleared, so a later write of the list gets through. Without one, each list write is refused
    // until the guard goes.
    if (gBusyAfterRefusal != nullptr) {
      gBusyAfterRefusal->Faults().spBusy = 1000;
      gBusyAfterRefusal = nullptr;
      gRefuseList = false;
    }
    return EFI_OUT_OF_RESOURCES;
  }
  return gRealSetVariable(name, guid, attributes, size, data);
}

// While it lives, the variable services refuse writes of the list (and, given a drive, make that
// drive busy after the first refusal); the real SetVariable is back when it goes.
struct ListWritesRefused {
  // The real service has to be saved before the hook replaces it, or the hook would forward to
  // itself. For the same reason two of these must not live at once: the second would save the hook
  // as the real service.
  explicit ListWritesRefused(host::TcgTper *busyAfterRefusal = nullptr) {
    gRealSetVariable = gRT->SetVariable;
    gRT->SetVariable = RefusingSetVariable;
    gRefuseList = true;
    gBusyAfterRefusal = busyAfterRefusal;
  }
  ~ListWritesRefused() {
    gRefuseList = false;
    gBusyAfterRefusal = nullptr;
    gRT->SetVariable = gRealSetVariable;
  }
  // A copy's destructor would put the real service back while the first guard is still meant to
  // refuse.
  ListWritesRefused(const ListWritesRefused &) = delete;
  ListWritesRefused &operator=(const ListWritesRefused &) = delete;
};

TEST_F(KmipSourceTest, FirstBootKeysTheDriveAndTheNextUnlocksItWithTheFetchedKey) {
  NewBoard();
  // The first KMIP byte is the request (1 enable, 2 disable, 3 re-key) and the second is the retry
  // count. The leading 0 leaves system authentication off, so a missing key does not stop the
  // boot.
  SetModes(0, {1, 5}, {}, {});
  ASSERT_FALSE(RunKeySteps());
  ASSERT_EQ(kms.keys.size(), 1u);
  const std::vector<UINT8> list = List();
  ASSERT_EQ(list.size(), 25u + kms.keys[0].first.size());
  // The serial has 14 characters, so it ends at offset 18; the rest of its 20-byte field is
  // padding.
  EXPECT_EQ(std::string(list.begin() + 4, list.begin() + 18), "S5GXNF0R612345");
  EXPECT_EQ(std::string(list.begin() + 25, list.end()), kms.keys[0].first);
  const std::string key(kms.keys[0].second.begin(), kms.keys[0].second.end());
  EXPECT_EQ(Tper().SidPin(), key);
  EXPECT_EQ(Tper().Admin1Pin(), key);
  EXPECT_FALSE(Tper().GlobalRange().readLocked);

  Boot();
  ASSERT_TRUE(Tper().GlobalRange().readLocked);
  // Taken before the second run, so that an unlock through a newly created key, instead of a fetch
  // of the listed one, would show as a higher count.
  const UINT32 creates = kms.creates;
  ASSERT_FALSE(RunKeySteps());
  EXPECT_FALSE(Tper().GlobalRange().readLocked);
  EXPECT_EQ(kms.creates, creates);
  EXPECT_EQ(Tper().SidPin(), key);
}

TEST_F(KmipSourceTest, AServerThatNeverAnswersLeavesTheDriveLockedAndTheBootGoesOn) {
  NewBoard();
  SetModes(0, {1, 5}, {}, {});
  ASSERT_FALSE(RunKeySteps());
  Boot();
  kms.SetReachable(false);
  ASSERT_FALSE(RunKeySteps());
  EXPECT_TRUE(Tper().GlobalRange().readLocked);
}

// With 0 retries the server sees 2 queries, with 5 it sees 7: one from the scan and then the first
// try plus the retries. The 100 failures set below outlast either run, so no query succeeds.
TEST_F(KmipSourceTest, EveryCallIsMadeOncePlusTheRetryCount) {
  for (UINT8 retries : {0, 5}) {
    NewBoard();
    SetModes(0, {1, retries}, {}, {});
    kms.failQueries = 100;
    kms.queries = 0;
    ASSERT_FALSE(RunKeySteps());
    // Once at the scan (result ignored), then the retried call of step 30.
    EXPECT_EQ(kms.queries, 1u + 1u + retries) << int(retries);
    EXPECT_FALSE(Tper().Owned());
  }
  NewBoard();
  SetModes(0, {1, 2}, {}, {});
  // The server model is a member of the fixture and not part of the board, so it is replaced here
  // to drop the query failures set in the loop and start its counters at zero.
  kms = host::MemoryKmsBackend{};
  kms.failCreates = 2;  // the third attempt succeeds
  ASSERT_FALSE(RunKeySteps());
  // Failed attempts are counted too: two refusals and one success make 3, the most that a retry
  // count of 2 allows.
  EXPECT_EQ(kms.creates, 3u);
  EXPECT_TRUE(Tper().Owned());
}

TEST_F(KmipSourceTest, AnswersWithoutIdentifierOrValueAreFailedCalls) {
  for (int fault = 0; fault < 3; ++fault) {
    NewBoard();
    kms = host::MemoryKmsBackend{};
    SetModes(0, {1, 1}, {}, {});
    // These faults belong to the board's own key service, so they are set after NewBoard(). An
    // answer that reports success but lacks the identifier or the value must be handled like an
    // error status: it is retried, giving 2 creates with a retry count of 1, and neither the drive
    // nor the list is touched.
    board->Kms()->faults.noIdentifier = fault == 0;
    board->Kms()->faults.noValue = fault == 1;
    board->Kms()->faults.keyStatus = fault == 2 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    ASSERT_FALSE(RunKeySteps());
    EXPECT_FALSE(Tper().Owned()) << fault;
    EXPECT_FALSE(GetVariable(kKmipListName, kHvxHddKmipListIdGuid).has_value()) << fault;
    EXPECT_EQ(kms.creates, 2u) << fault;
  }
}

TEST_F(KmipSourceTest, StoringReplacesTheDrivesRecordAndKeepsTheOthersInOrder) {
  NewBoard();
  const std::vector<UINT8> other1 = Record(0x8086, "OTHER-ONE", "o1"), other2 = Record(0x1B4B, "OTHER-TWO", "o2");
  SetModes(0, {1, 5}, {}, {});
  ASSERT_FALSE(RunKeySteps());
  std::vector<UINT8> mine = List();
  // The drive's own record goes in the middle, so that the result tells replacing in place (o1,
  // new, o2) from removing and appending (o1, o2, new). The second is expected.
  std::vector<UINT8> seeded = other1;
  seeded.insert(seeded.end(), mine.begin(), mine.end());
  seeded.insert(seeded.end(), other2.begin(), other2.end());
  ASSERT_EQ(SetVariable(kKmipListName, kHvxHddKmipListIdGuid, seeded), EFI_SUCCESS);
  // A re-key stores a new identifier for the drive.
  Boot();
  SetModes(0, {3, 5}, {}, {});
  ASSERT_FALSE(RunKeySteps());
  Walked w;
  const std::vector<UINT8> after = List();
  WalkKmipKeyList(after, Collect, &w);
  ASSERT_EQ(w.ids.size(), 3u);
  EXPECT_EQ(w.ids[0], "o1");
  EXPECT_EQ(w.ids[1], "o2");
  EXPECT_EQ(w.ids[2], kms.keys.back().first);
  // The request falls back from 3 to 1 once it is done, so the next boot unlocks with the new key
  // and does not re-key again; the retry count stays.
  EXPECT_EQ(GetVariable(u"HvxHddKmipConfig", kHvxHddKmipConfigGuid).value(), (std::vector<UINT8>{1, 5}));
}

TEST_F(KmipSourceTest, ReKeyMovesEveryDriveToANewKeyAnUnlockedOneToo) {
  NewBoard();
  SetModes(0, {1, 5}, {}, {});
  ASSERT_FALSE(RunKeySteps());
  const std::string oldKey(kms.keys[0].second.begin(), kms.keys[0].second.end());
  // The same boot again (no power cycle): the drive is unlocked and lock-enabled with its key.
  ASSERT_FALSE(Tper().GlobalRange().readLocked);
  // Clears the feature's state without a power-on. Boot() would lock the range again, and this
  // test needs a drive that is already unlocked when the re-key starts.
  storagekeys::ResetState();
  SetModes(0, {3, 5}, {}, {});
  ASSERT_FALSE(RunKeySteps());
  const std::string newKey(kms.keys.back().second.begin(), kms.keys.back().second.end());
  ASSERT_NE(newKey, oldKey);
  EXPECT_EQ(Tper().SidPin(), newKey);
  EXPECT_EQ(Tper().Admin1Pin(), newKey);
  EXPECT_EQ(KeyOfRecord(), newKey);
  // Lock-enable must survive the re-key, or the drive would come up unlocked after the next
  // power-on.
  EXPECT_TRUE(Tper().GlobalRange().readLockEnabled);
  EXPECT_FALSE(Tper().GlobalRange().readLocked);
}

TEST_F(KmipSourceTest, AReKeyWhoseListCannotBeWrittenTakesTheDriveBackToItsOldKey) {
  NewBoard();
  SetModes(0, {1, 5}, {}, {});
  ASSERT_FALSE(RunKeySteps());
  const std::string oldKey(kms.keys[0].second.begin(), kms.keys[0].second.end());
  Boot();
  SetModes(0, {3, 5}, {}, {});
  // The write of the list fails: a full store refuses it.
  bool reset = false;
  {
    // The guard covers just the key steps, so the real service is back before the checks below
    // run.
    const ListWritesRefused refused;
    reset = RunKeySteps().has_value();
  }
  ASSERT_FALSE(reset);
  EXPECT_EQ(Tper().SidPin(), oldKey);
  EXPECT_EQ(Tper().Admin1Pin(), oldKey);
  // The refused write left the old record in place, so drive and list agree again and the next
  // boot can still unlock.
  EXPECT_EQ(KeyOfRecord(), oldKey);
}

TEST_F(KmipSourceTest, AReKeyThatCannotTakeTheDriveBackStillListsTheKeyTheDriveAnswersTo) {
  NewBoard();
  SetModes(0, {1, 5}, {}, {});
  ASSERT_FALSE(RunKeySteps());
  const std::string oldKey(kms.keys[0].second.begin(), kms.keys[0].second.end());
  Boot();
  SetModes(0, {3, 5}, {}, {});
  {
    // The first list write fails and the drive then answers busy, so the way back to the old key
    // is closed. The remaining way to keep both in step is a second write of the list, which the
    // hook lets through.
    const ListWritesRefused refused(&Tper());
    (void)RunKeySteps();
  }
  Tper().Faults().spBusy = 0;
  // Without this check the next one would also hold if the drive had simply kept its old key, and
  // the case would not have been exercised.
  EXPECT_NE(Tper().SidPin(), oldKey) << "the drive took the new key and could not go back";
  EXPECT_EQ(KeyOfRecord(), Tper().SidPin()) << "the list names the key the drive answers to";
}

TEST_F(KmipSourceTest, DisableReturnsTheDriveToItsMsidAndDeletesTheListWhenNoRecordIsLeft) {
  NewBoard();
  SetModes(0, {1, 5}, {}, {});
  ASSERT_FALSE(RunKeySteps());
  Boot();
  SetModes(0, {2, 5}, {}, {});
  ASSERT_FALSE(RunKeySteps());
  EXPECT_EQ(Tper().SidPin(), Tper().Config().msid);
  EXPECT_FALSE(Tper().GlobalRange().readLockEnabled);
  // The variable itself has to be gone; an empty list left behind would fail here.
  EXPECT_FALSE(GetVariable(kKmipListName, kHvxHddKmipListIdGuid).has_value());
  // The request byte is cleared when the disable is done, so the next boot has nothing to repeat.
  EXPECT_EQ(GetVariable(u"HvxHddKmipConfig", kHvxHddKmipConfigGuid).value()[0], 0);
}

TEST_F(KmipSourceTest, DisableKeepsTheRecordsOfDrivesThatStayLocked) {
  NewBoard();
  SetModes(0, {1, 5}, {}, {});
  ASSERT_FALSE(RunKeySteps());
  std::vector<UINT8> list = List();
  const std::vector<UINT8> absent = Record(0x8086, "ABSENT-DRIVE", "gone");
  list.insert(list.end(), absent.begin(), absent.end());
  ASSERT_EQ(SetVariable(kKmipListName, kHvxHddKmipListIdGuid, list), EFI_SUCCESS);
  Boot();
  SetModes(0, {2, 5}, {}, {});
  // The server forgets the drive's key: the drive cannot be given back its MSID and keeps its
  // record; the absent drive keeps its record too.
  kms.keys.clear();
  ASSERT_FALSE(RunKeySteps());
  EXPECT_TRUE(Tper().Owned());
  // Compared byte for byte: contents and order of both records stay as seeded, since a lost record
  // would leave no way to find the key of a drive that is still locked.
  EXPECT_EQ(List(), list);
}

// ---- The probe ------------------------------------------------------------------------------------

std::vector<UINT8> KmsConfig(const std::u16string &first, UINT16 port, const std::u16string &second) {
  // Lays out the configuration variable: the first address as UTF-16 from offset 0, the port at
  // 256 and the second address at 648. The zero fill terminates both addresses and leaves an empty
  // one as zeros.
  std::vector<UINT8> c(kHvxKmsConfigSize, 0);
  for (size_t i = 0; i < first.size(); ++i) std::memcpy(c.data() + 2 * i, &first[i], 2);
  std::memcpy(c.data() + 256, &port, 2);
  for (size_t i = 0; i < second.size(); ++i) std::memcpy(c.data() + 648 + 2 * i, &second[i], 2);
  return c;
}

TEST_F(KmipSourceTest, TheProbeNamesTheFirstCheckThatFails) {
  struct Case {
    bool ca, cert, key;
    std::vector<UINT8> config;
    bool reachable;
    UINT32 failCreates, failGets, failDestroys;
    const char16_t *text;
  };
  const std::vector<UINT8> good = KmsConfig(u"127.0.0.1", 5696, u"");
  std::vector<UINT8> unterminated = KmsConfig(u"", 5696, u"");
  // Fills all 128 characters of the first address with "111.111." and so on, leaving no
  // terminator; the port follows directly at byte 256. The address has to be refused from its own
  // field alone.
  for (size_t i = 0; i < 128; ++i) std::memcpy(unterminated.data() + 2 * i, i % 4 == 3 ? u"." : u"1", 2);
  const Case kCases[] = {
      {false, true, true, good, true, 0, 0, 0, u"KMS CA Cert doesn't exist"},
      {true, false, true, good, true, 0, 0, 0, u"KMS Client Cert doesn't exist"},
      {true, true, false, good, true, 0, 0, 0, u"KMS Private Key doesn't exist"},
      {true, true, true, {1, 2, 3}, true, 0, 0, 0, u"Fail to get KMS Server Configuration"},
      {true, true, true, KmsConfig(u"1.2.3", 443, u"1.2.3"), true, 0, 0, 0, u"Invalid KMS Server IP (Both 1st and 2snd IP Settings are invalid)"},
      {true, true, true, unterminated, true, 0, 0, 0, u"Invalid KMS Server IP (Both 1st and 2snd IP Settings are invalid)"},
      {true, true, true, KmsConfig(u"1.2.3", 443, u"999.1.1.1"), false, 0, 0, 0, u"KMS Server is not connectable"},
      {true, true, true, KmsConfig(u"127.0.0.1", 0, u""), true, 0, 0, 0, u"Invalid KMS Server Port"},
      {true, true, true, good, true, 5, 0, 0, u"Fail to create key on the KMS Server"},
      {true, true, true, good, true, 0, 5, 0, u"Fail to get key from the KMS Server"},
      {true, true, true, good, true, 0, 0, 5, u"Fail to delete key from the KMS Server"},
      {true, true, true, good, true, 4, 4, 4, u"KMS Function works normally"},
  };
  for (const Case &c : kCases) {
    NewBoard();
    // Drops keys, counters and unused failures of the previous row, which would otherwise change
    // this one's result.
    kms = host::MemoryKmsBackend{};
    if (c.ca) SetVariable(u"KmsCACertificate", kKmsCaCertificateGuid, {0x30});
    if (c.cert) SetVariable(u"KmsClientCertificate", kKmsClientCertificateGuid, {0x30});
    if (c.key) SetVariable(u"KmsClientPrivateKey", kKmsClientPrivateKeyGuid, {0x30});
    SetVariable(u"HvxKMSConfig", kHvxKmsConfigGuid, c.config);
    SetVariable(u"KmsServerProbe_from_OOB", kKmsServerProbeGuid, {1});
    kms.SetReachable(c.reachable);
    kms.failCreates = c.failCreates;
    kms.failGets = c.failGets;
    kms.failDestroys = c.failDestroys;
    ASSERT_FALSE(RunKeySteps());
    ASSERT_EQ(board->ProbeReport()->Results().size(), 1u) << std::string(c.text, c.text + 10);
    EXPECT_EQ(board->ProbeReport()->Results()[0], c.text);
    UINT32 attributes = 0;
    auto result = GetVariable(u"KmsServerProbeResult_for_OOB", kKmsServerProbeGuid, &attributes);
    ASSERT_TRUE(result.has_value());
    // The size is fixed at 400 bytes, however short the text is.
    EXPECT_EQ(result->size(), 400u);
    // Boot-service access only: unlike the fixture's default of 3, the result is not non-volatile.
    EXPECT_EQ(attributes, 2u);
    // The request is deleted once served, after a failed probe as well, so it does not run again
    // on the next boot.
    EXPECT_FALSE(GetVariable(u"KmsServerProbe_from_OOB", kKmsServerProbeGuid).has_value());
    // A test key that was made is gone again, whatever the fetch gave.
    if (c.failCreates < 5 && c.failDestroys < 5 && c.reachable && c.config == good) {
      // This includes the row whose five fetches fail: the key was created before them and still
      // has to be destroyed.
      EXPECT_TRUE(kms.keys.empty()) << std::string(c.text, c.text + 12) << " " << kms.keys.size();
    }
  }
}

TEST_F(KmipSourceTest, WithoutARequestTheProbeDoesNothing) {
  NewBoard();
  // The variable exists but holds 0, so its presence alone must not count as a request.
  SetVariable(u"KmsServerProbe_from_OOB", kKmsServerProbeGuid, {0});
  ASSERT_FALSE(RunKeySteps());
  EXPECT_TRUE(board->ProbeReport()->Results().empty());
}

TEST(KmsAddress, SevenCharactersDigitsAndThreeDots) {
  // Gives a zero-filled field of the stated number of characters. A text as long as the field
  // leaves no room for a terminator, which the last check uses.
  auto field = [](const std::u16string &text, size_t chars) {
    std::vector<UINT8> f(chars * 2, 0);
    for (size_t i = 0; i < text.size() && i < chars; ++i) std::memcpy(f.data() + 2 * i, &text[i], 2);
    return f;
  };
  EXPECT_TRUE(ValidKmsAddress(field(u"1.2.3.4", 128), 128));
  EXPECT_TRUE(ValidKmsAddress(field(u"999.1.1.1", 128), 128));
  EXPECT_FALSE(ValidKmsAddress(field(u"1.2.3", 128), 128));
  EXPECT_FALSE(ValidKmsAddress(field(u"1.2.3.4.5", 128), 128));
  EXPECT_FALSE(ValidKmsAddress(field(u"1.2.3.a", 128), 128));
  EXPECT_FALSE(ValidKmsAddress(field(u"", 128), 128));
  // Filling its field without a terminator: not an address, and nothing past the field is read.
  EXPECT_FALSE(ValidKmsAddress(field(u"1.2.3.4", 7), 7));
}

}  // namespace
}  // namespace storagekeys::testing
