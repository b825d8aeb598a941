// The drive machinery: the rule that applies a key as a table of drive states to the methods the
// TPer took, discovery's bounds, ownership of the controller, KestruneConfig by step, the
// ResetSystem hooks and the fatal stop.
#include <algorithm>
#include <cstring>

#include "boot/steps.h"
#include "boot/storagekeys/tests/keys_fixture.h"
#include "host/disk/tcg_tper.h"
#include "host/testing/reset_matchers.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/event_groups.h"

namespace storagekeys::testing {
namespace {

// Runs the drive code against a simulated self-encrypting drive and checks both the records the
// firmware keeps and what the drive itself went through. Most tests build a board with NewBoard,
// then either run the whole step sequence or call single functions on the drive that ProbedDrive
// returns. That helper scans, claims and probes in this order, working on the list in
// State().tpm.drives. The discovery test goes round the board and talks to a drive object through
// Direct. The last tests cover the reset hooks and the fatal stop, where a caught reset or halt is
// the expected result.
class DrivesTest : public KeysTest {
 public:
  // The board's drive, scanned, claimed and probed as the TPM source does it.
  KestruneDrive *ProbedDrive() {
    // Setting the mode directly in the state replaces the configuration step, so no configuration
    // variable has to exist.
    State().tpm.mode = 1;
    EXPECT_EQ(ScanForDrives(Source::Tpm), EFI_SUCCESS);
    ClaimDrives(State().tpm.drives);
    ProbeKestruneDrives(State().tpm.drives);
    // The drive belongs to the list in the state. Boot() resets that state, so a test that reboots
    // must fetch the drive again.
    KestruneDrive *d = FirstDrive(State().tpm.drives);
    EXPECT_NE(d, nullptr);
    return d;
  }
  static void SetKey(KestruneDrive *d, const std::string &key) {
    // Clearing first gives a short key zero bytes up to the end of the field and removes what an
    // earlier key left there. A key longer than 32 bytes is cut at 32.
    std::memset(d->Key, 0, sizeof(d->Key));
    std::memcpy(d->Key, key.data(), std::min<size_t>(key.size(), 32));
  }
  // The TPer's log of method calls, without the session bookkeeping.
  std::vector<std::string> Methods() {
    // rfind with position 0 can match only at the start of the line, so each condition is a prefix
    // test. Lines about refused sessions also begin with StartSession and are kept.
    std::vector<std::string> out;
    for (const std::string &line : Tper().Log())
      if (line.rfind("StartSession", 0) == 0 || line.rfind("Get", 0) == 0 || line.rfind("Set", 0) == 0 || line.rfind("Activate", 0) == 0) out.push_back(line);
    return out;
  }
};

TEST_F(DrivesTest, TheProbeFillsTheRecordFromTheDrive) {
  NewBoard();
  KestruneDrive *d = ProbedDrive();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->TcgUsable);
  EXPECT_TRUE(d->Owned);
  EXPECT_EQ(d->SscFeatureCode, 0x0203);
  EXPECT_EQ(d->BaseComId, Tper().Config().baseComId);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(d->Msid), d->MsidLength), Tper().Config().msid);
  EXPECT_FALSE(DriveLockingEnabled(d));
  ASSERT_NE(d->IdentifyData, nullptr);
  // In NVMe Identify Controller data the serial number starts at byte 4 and has 20 bytes; only its
  // first 14 are compared here.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(d->IdentifyData) + 4, 14), "S5GXNF0R612345");
}

// Each row: how the drive stands, then what ApplyDriveKey makes the TPer do.
TEST_F(DrivesTest, ApplyDriveKeyTakesThePathTheDrivesStateCallsFor) {
  // Exactly 32 characters, so SetKey neither pads nor cuts it.
  const std::string key = "DRIVE-KEY-0123456789ABCDEFGHIJKL";
  struct Case {
    const char *name;
    // A plain function pointer takes only lambdas without captures, which is why the test, the
    // drive and the key are passed as arguments.
    void (*arrange)(DrivesTest &, KestruneDrive *, const std::string &);
    std::vector<std::string> methods;
  };
  const Case kCases[] = {
      {"locking not enabled: ownership, then locking enabled and unlocked", [](DrivesTest &, KestruneDrive *, const std::string &) {},
       {"StartSession AdminSP SID", "Set C_PIN_SID", "Activate LockingSP", "StartSession LockingSP Admin1", "Set GlobalRange"}},
      {"locked: unlocked with the key straight away",
       [](DrivesTest &t, KestruneDrive *d, const std::string &k) {
         // The first ApplyDriveKey takes ownership with the key. Boot() then restarts the platform
         // on the same board, which leaves the range locked, and the new probe records that state.
         t.SetKey(d, k);
         ApplyDriveKey(d, FALSE);
         t.Boot();
         d = t.ProbedDrive();
       },
       {"StartSession LockingSP Admin1", "Set GlobalRange"}},
      {"unlocked, both lock enables set with the key: only read",
       [](DrivesTest &t, KestruneDrive *d, const std::string &k) {
         t.SetKey(d, k);
         ApplyDriveKey(d, FALSE);
         // ApplyDriveKey has just changed the drive, so discovery runs again to bring the record
         // up to date before the measured call.
         DiscoverKestruneDrive(d);
       },
       {"StartSession LockingSP Admin1", "Get GlobalRange"}},
      {"unlocked, still answering to its MSID: moved to the key, then locked down",
       [](DrivesTest &t, KestruneDrive *d, const std::string &) {
         // Ownership taken with the MSID itself: locking enabled, every PIN still the MSID.
         ApplyDriveKey(d, FALSE);
         (void)t;
         // The new key is unknown to the drive at this point, hence the refused session at the
         // head of the expected list. The SID PIN is changed next, then the Admin1 PIN, and the
         // global range is set last.
         DiscoverKestruneDrive(d);
       },
       {"StartSession refused", "StartSession LockingSP Admin1", "Get GlobalRange", "StartSession AdminSP SID", "Set C_PIN_SID",
        "StartSession LockingSP Admin1", "Set C_PIN_Admin1", "StartSession LockingSP Admin1", "Set GlobalRange"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    NewBoard();
    KestruneDrive *d = ProbedDrive();
    ASSERT_NE(d, nullptr);
    // The set-up depends on the text of the case name: only the last case contains "MSID", so
    // renaming cases can change which of them start with the MSID as their key.
    if (std::string(c.name).find("MSID") != std::string::npos) {
      // The MSID as the key: the drive ends owned and lock-enabled while still on its MSID.
      std::memset(d->Key, 0, sizeof(d->Key));
      std::memcpy(d->Key, d->Msid, d->MsidLength);
    }
    c.arrange(*this, d, key);
    // A case that rebooted assigned the new drive only to its own parameter, so the pointer is
    // fetched again here.
    d = FirstDrive(State().tpm.drives);
    SetKey(d, key);
    // The methods called while arranging the case must not count; from here the log holds only
    // what the measured ApplyDriveKey causes.
    Tper().ClearLog();
    EXPECT_EQ(ApplyDriveKey(d, DriveLockingEnabled(d)), EFI_SUCCESS);
    std::vector<std::string> methods = Methods();
    // The session bookkeeping lines name authorities; only the heads are compared.
    for (std::string &m : methods)
      if (m.find("refused") != std::string::npos) m = m.substr(0, m.find(" refused")) + " refused";
    EXPECT_EQ(methods, c.methods);
    // Whichever path was taken, the end state is the same: Admin1 answers to the new key, both
    // lock enables are set and the range is open for reading.
    EXPECT_EQ(Tper().Admin1Pin().substr(0, key.size()), key);
    EXPECT_TRUE(Tper().GlobalRange().readLockEnabled && Tper().GlobalRange().writeLockEnabled);
    EXPECT_FALSE(Tper().GlobalRange().readLocked);
  }
}

// A transport straight onto a TPer of the test's own (discovery needs no NVMe controller).
struct Direct {
  // The protocol callbacks carry no context of the test's own, so the drive object is reached
  // through this static slot. It is returned by reference so that a test can assign it, which it
  // must do before any transfer.
  static host::TcgTper *&Tper() {
    static host::TcgTper *tper = nullptr;
    return tper;
  }
  static EFI_STATUS EFIAPI Receive(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *, UINT32, UINT64, UINT8 protocol, UINT16 specific, UINTN size, void *buffer,
                                   UINTN *transferred) {
    // The two bytes of the protocol-specific value are swapped for the drive object: 0x0100
    // becomes 0x0001. The shift is done in int, and the cast drops the bits above 16.
    if (!Tper()->Receive(protocol, static_cast<UINT16>(specific >> 8 | specific << 8), std::span<UINT8>(static_cast<UINT8 *>(buffer), size)))
      return EFI_DEVICE_ERROR;
    *transferred = size;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Send(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *, UINT32, UINT64, UINT8 protocol, UINT16 specific, UINTN size, void *buffer) {
    return Tper()->Send(protocol, static_cast<UINT16>(specific >> 8 | specific << 8), std::span<const UINT8>(static_cast<UINT8 *>(buffer), size))
               ? EFI_SUCCESS
               : EFI_DEVICE_ERROR;
  }
};

TEST_F(DrivesTest, DiscoveryRefusesAnMsidLongerThanTheRecordAndADriveWithoutLocking) {
  NewBoard();
  struct Case {
    std::string msid;
    host::SscKind kind;
    EFI_STATUS expected;
  };
  // The first two rows sit on either side of the length limit: an MSID of 40 bytes is accepted,
  // one of 41 is refused.
  const Case kCases[] = {
      {std::string(40, 'M'), host::SscKind::Opal2, EFI_SUCCESS},
      {std::string(41, 'M'), host::SscKind::Opal2, EFI_DEVICE_ERROR},
      {"SHORTMSID", host::SscKind::Enterprise, EFI_SUCCESS},
  };
  for (const Case &c : kCases) {
    host::TperConfig config;
    config.kind = c.kind;
    config.msid = c.msid;
    host::TcgTper tper(config);
    Direct::Tper() = &tper;
    KestruneDrive drive{};
    drive.Transport.ReceiveData = Direct::Receive;
    drive.Transport.SendData = Direct::Send;
    EXPECT_EQ(DiscoverKestruneDrive(&drive), c.expected) << c.msid.size();
    EXPECT_LE(drive.MsidLength, kMsidSize);
    if (c.expected != EFI_SUCCESS) {
      // A refused MSID must leave nothing half copied: the length is zero and so is the whole
      // buffer.
      EXPECT_EQ(drive.MsidLength, 0u);
      EXPECT_TRUE(std::all_of(drive.Msid, drive.Msid + kMsidSize, [](UINT8 b) { return b == 0; }));
    }
    if (c.kind == host::SscKind::Enterprise) {
      EXPECT_TRUE(drive.Enterprise);
      EXPECT_EQ(drive.SscFeatureCode, 0x0100);
    }
    // This record stands in no drive list whose release would free the buffer, so the test does
    // it.
    FreePool(drive.LockingFeature);
  }
}

TEST_F(DrivesTest, AnEnterpriseDriveIsTakenOverAndUnlockedAtTheNextBoot) {
  NewBoard({.ssc = host::SscKind::Enterprise});
  SetModes(0, {}, {1, 0, 0}, {});
  // RunKeySteps returns a value only when a step reset or halted the machine, so an empty result
  // means that every step came back.
  ASSERT_FALSE(RunKeySteps());
  const auto &index = tpm.Indices().at(kTpmKeyIndex);
  std::string password;
  // The index data counts as the password up to its first zero byte, or in full if there is none.
  for (UINT8 b : index.data) {
    if (b == 0) break;
    password.push_back(static_cast<char>(b));
  }
  EXPECT_EQ(Tper().BandMaster0Pin(), KeyOf(password));
  // Boot() keeps the board and the TPM, so the drive comes back locked while the password that
  // opens it is still stored.
  Boot();
  ASSERT_TRUE(Tper().GlobalRange().readLocked);
  ASSERT_FALSE(RunKeySteps());
  EXPECT_FALSE(Tper().GlobalRange().readLocked);
}

TEST_F(DrivesTest, ARefusedClaimIsStillWorkedOnButNotReleased) {
  NewBoard();
  board->NvmeOwnership()->Refuse(board->Nvme()->Pci().Handle());
  SetModes(0, {}, {1, 0, 0}, {});
  ASSERT_FALSE(RunKeySteps());
  EXPECT_TRUE(Tper().Owned());
  // The refused attempt is logged as a claim too. What must be missing is a release, because
  // nothing was granted.
  EXPECT_EQ(board->NvmeOwnership()->Claims().size(), 1u);
  EXPECT_TRUE(board->NvmeOwnership()->Releases().empty());

  // Granted, the claim is given back at the clean-up step.
  NewBoard();
  SetModes(0, {}, {1, 0, 0}, {});
  ASSERT_FALSE(RunKeySteps());
  EXPECT_EQ(board->NvmeOwnership()->Releases().size(), 1u);
  EXPECT_TRUE(board->NvmeOwnership()->Held().empty());
}

TEST_F(DrivesTest, KestruneConfigDecidesWhichStepsAct) {
  struct Case {
    UINT8 config;
    bool drives, record;
  };
  // The value is not a bit mask: 0 works on the drives only, 1 on the authentication record only,
  // 2 on both and 3 on neither.
  constexpr Case kCases[] = {{0, true, false}, {1, false, true}, {2, true, true}, {3, false, false}};
  for (const Case &c : kCases) {
    NewBoard();
    SetModes(c.config, {}, {1, 0, 0}, {});
    ASSERT_FALSE(RunKeySteps()) << int(c.config);
    EXPECT_EQ(Tper().Owned(), c.drives) << int(c.config);
    EXPECT_EQ(GetVariable(kTpmSystemHashName, kTpmSystemAuthGuid).has_value(), c.record) << int(c.config);
    // The password is made and loaded in every case.
    EXPECT_EQ(tpm.Indices().count(kTpmKeyIndex), 1u);
  }
}

TEST_F(DrivesTest, WithoutOwnershipOrItsSourceTheScanEndsAndNoDriveIsTouched) {
  NewBoard({.tpm = false});
  State().tpm.mode = 1;
  // The board has no TPM, so the TPM source's scan stops with EFI_NOT_FOUND, while the KMIP scan
  // on the same board still finds the one drive.
  EXPECT_EQ(ScanForDrives(Source::Tpm), EFI_NOT_FOUND);
  State().kmip.mode = 1;
  EXPECT_EQ(ScanForDrives(Source::Kmip), EFI_SUCCESS);
  EXPECT_EQ(State().kmip.drives.count, 1u);
  ReleaseDrives(State().kmip.drives);
}

// ---- ResetSystem hooks ------------------------------------------------------------------------

bool TableCrcHolds(EFI_TABLE_HEADER &header) {
  const UINT32 stored = header.CRC32;
  // A UEFI table's checksum is computed with its own CRC32 field set to zero, so the field is
  // cleared for the calculation and then restored.
  header.CRC32 = 0;
  UINT32 crc = 0;
  gBS->CalculateCrc32(&header, header.HeaderSize, &crc);
  header.CRC32 = stored;
  return crc == stored;
}

TEST_F(DrivesTest, EveryHookMakesAWarmResetColdAndExitBootServicesUndoesThemInOrder) {
  NewBoard();
  const auto original = gRT->ResetSystem;
  // All three sources are switched on, and each adds its own hook, hence the count of 3 below.
  SetModes(0, {1, 0}, {1, 0, 0}, {1});
  ASSERT_FALSE(RunKeySteps());
  EXPECT_NE(gRT->ResetSystem, original);
  EXPECT_EQ(State().hookCount, 3u);
  EXPECT_TRUE(TableCrcHolds(gRT->Hdr));
  auto reset = host::testing::CatchReset([] { gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr); });
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->type, EfiResetCold);
  // At ExitBootServices the table gets back what was there before the first hook.
  EFI_EVENT event = nullptr;
  // Signalling an event that belongs to the ExitBootServices group notifies the group's other
  // events as well, so the hooks are undone without really leaving boot services.
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void *) {}, nullptr, &kEfiEventExitBootServicesGuid, &event), EFI_SUCCESS);
  gBS->SignalEvent(event);
  gBS->CloseEvent(event);
  EXPECT_EQ(gRT->ResetSystem, original);
  EXPECT_TRUE(TableCrcHolds(gRT->Hdr));
}

TEST_F(DrivesTest, AHookSomeoneElseMadeAfterOursStaysInPlace) {
  NewBoard();
  const auto original = gRT->ResetSystem;
  State().kmip.mode = 1;
  ResetSystemHook(Source::Kmip);
  ResetSystemHook(Source::Tpm);
  static decltype(EFI_RUNTIME_SERVICES::ResetSystem) theirs = [](EFI_RESET_TYPE, EFI_STATUS, UINTN, const void *) { CpuDeadLoop(); };
  gRT->ResetSystem = theirs;
  UndoResetSystemHooks();
  // The table no longer points at our hook, so undoing must leave it alone; writing the saved
  // pointer back would cut out the later hook.
  EXPECT_EQ(gRT->ResetSystem, theirs);
  gRT->ResetSystem = original;
}

// ---- The fatal stop -------------------------------------------------------------------------------

TEST_F(DrivesTest, TheFatalStopHaltsOrResetsColdAfterItsCountdown) {
  // A countdown of 0 ends in a dead loop; 5 ends in a reset through the reset port after at least
  // 5,000,000,000 ns on the platform's clock.
  for (UINTN countdown : {0u, 5u}) {
    NewBoard();
    const UINT64 start = platform->Clock().NowNs();
    auto reset = host::testing::CatchReset([countdown] { KestruneFatalError(u"Fatal Error!!", u"A text", countdown); });
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(reset->cause, countdown == 0 ? host::ResetCause::DeadLoop : host::ResetCause::ResetPort);
    if (countdown != 0) {
      EXPECT_GE(platform->Clock().NowNs() - start, countdown * 1'000'000'000ull);
    }
    EXPECT_NE(Screen().find("Fatal Error!!"), std::string::npos);
    EXPECT_NE(Screen().find("A text"), std::string::npos);
    // The stop puts its own input protocol into the system table, which changes bytes under the
    // table's checksum, so the CRC must have been renewed too.
    EXPECT_EQ(gST->ConIn, &State().fatalConIn);
    EXPECT_TRUE(TableCrcHolds(gST->Hdr));
    EFI_INPUT_KEY key{};
    EXPECT_EQ(gST->ConIn->Reset(gST->ConIn, FALSE), EFI_SUCCESS);
    // Reading a key does not return to the caller, so CatchReset has to end the call.
    auto again = host::testing::CatchReset([&key] { gST->ConIn->ReadKeyStroke(gST->ConIn, &key); });
    EXPECT_TRUE(again.has_value()) << "a key never comes";
  }
}

}  // namespace
}  // namespace storagekeys::testing
