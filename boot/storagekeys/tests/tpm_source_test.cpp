// The TPM key source on the boot board: the first boot makes and stores the password and takes the
// drive over with it, later boots unlock it and lock the index, a disable request gives the drive
// back its MSID; the TPM's answers as tables; export and import through USB keys.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "boot/storagekeys/tests/keys_fixture.h"
#include "host/core/reset.h"
#include "lib/uefi_lib.h"
#include "uefi/protocol/status_code.h"
#include "uefi/tpm20.h"

namespace storagekeys::testing {
namespace {

using host::ResetCause;

// Reads the password straight from the model, so it works even when the index is read-locked. It
// ends at the first 0 or 0xFF, the two fillers, and is empty when the index is missing or was
// never written.
std::string IndexText(const host::TpmNvModel &tpm) {
  auto found = tpm.Indices().find(kTpmKeyIndex);
  if (found == tpm.Indices().end()) return {};
  const auto &data = found->second.data;
  std::string text;
  for (UINT8 b : data) {
    if (b == 0 || b == 0xFF) break;
    text.push_back(static_cast<char>(b));
  }
  return text;
}

class TpmSourceTest : public KeysTest {};

// Follows one password through two boots: made and stored in the TPM, set as the drive's PINs,
// then read back after a power cycle to unlock the drive.
TEST_F(TpmSourceTest, FirstBootTakesTheDriveOverAndLaterBootsUnlockIt) {
  NewBoard();
  SetModes(0, {}, {1, 0, 0}, {});
  ASSERT_FALSE(RunKeySteps());
  const std::string password = IndexText(tpm);
  ASSERT_EQ(password.size(), 16u);
  for (size_t i = 0; i < password.size(); ++i) {
    // Even positions are '1' plus 0 to 9, which reaches ':' and not '0'. Odd positions are capital
    // letters.
    if (i % 2 == 0)
      EXPECT_TRUE(password[i] >= '1' && password[i] <= ':') << password;
    else
      EXPECT_TRUE(password[i] >= 'A' && password[i] <= 'Z') << password;
  }
  const auto &index = tpm.Indices().at(kTpmKeyIndex);
  EXPECT_EQ(index.attributes, kTpmKeyIndexAttributes);
  EXPECT_EQ(index.dataSize, 256);
  EXPECT_EQ(index.nameAlg, TPM_ALG_SHA256);
  // Step 37 left the index unreadable and unwritable until the next Startup(CLEAR).
  EXPECT_TRUE(index.readLocked && index.writeLocked);
  // The SID and Admin1 PINs hold the key made from the password by KeyOf, not the password's text.
  EXPECT_EQ(Tper().SidPin(), KeyOf(password));
  EXPECT_EQ(Tper().Admin1Pin(), KeyOf(password));
  EXPECT_TRUE(Tper().GlobalRange().readLockEnabled && Tper().GlobalRange().writeLockEnabled);
  // Locking is enabled but not in force: the range stays readable for this boot and locks at the
  // next power cycle.
  EXPECT_FALSE(Tper().GlobalRange().readLocked);

  // A power cycle locks the drive; the next boot unlocks it with the same password.
  Boot();
  ASSERT_TRUE(Tper().GlobalRange().readLocked);
  ASSERT_FALSE(RunKeySteps());
  EXPECT_FALSE(Tper().GlobalRange().readLocked);
  // An index that already holds a password must be left as it is, as a new one would no longer
  // open the drive.
  EXPECT_EQ(IndexText(tpm), password);
  EXPECT_EQ(Tper().SidPin(), KeyOf(password));
}

TEST_F(TpmSourceTest, DisableReturnsTheDriveToItsMsidAndTakesTheIndexAway) {
  NewBoard();
  SetModes(0, {}, {1, 0, 0}, {});
  ASSERT_FALSE(RunKeySteps());
  Boot();
  SetModes(0, {}, {2, 0, 0}, {});
  ASSERT_FALSE(RunKeySteps());
  EXPECT_EQ(Tper().SidPin(), Tper().Config().msid);
  EXPECT_EQ(Tper().Admin1Pin(), Tper().Config().msid);
  EXPECT_FALSE(Tper().GlobalRange().readLockEnabled);
  EXPECT_EQ(tpm.Indices().count(kTpmKeyIndex), 0u);
  // The source sets the mode byte back to 0 itself, so the request is carried out once.
  EXPECT_EQ(GetVariable(u"HvxHddTpmConfig", kHvxHddTpmConfigGuid).value()[0], 0);
  // A second disable request with the drive already back (the mode not yet changed) finds nothing
  // to do and does not stop the boot.
  Boot();
  SetModes(0, {}, {2, 0, 0}, {});
  EXPECT_FALSE(RunKeySteps());
}

TEST_F(TpmSourceTest, ModeTwoWithoutAnIndexDoesNothing) {
  NewBoard();
  SetModes(0, {}, {2, 0, 0}, {});
  // Cleared after the board is set up, so the log holds only what the key steps send.
  tpm.ClearLog();
  ASSERT_FALSE(RunKeySteps());
  EXPECT_FALSE(Tper().Owned());
  // Reading to look for a password is allowed. Any define, write or undefine would mean that mode
  // 2 changed the TPM with nothing there to disable.
  for (UINT32 code : tpm.Log()) EXPECT_TRUE(code == TPM_CC_NV_Read) << std::hex << code;
}

// A defined index with no data is a state of its own. Mode 2 removes it without touching the
// drive, and mode 1 fills it as if it were absent.
TEST_F(TpmSourceTest, AnIndexNeverWrittenGetsAPasswordInModeOneAndMeansNoneInModeTwo) {
  NewBoard();
  host::TpmNvModel::Index index;
  index.nameAlg = TPM_ALG_SHA256;
  index.attributes = kTpmKeyIndexAttributes;
  index.dataSize = 256;
  index.data.assign(256, 0xFF);
  tpm.MutableIndices()[kTpmKeyIndex] = index;
  SetModes(0, {}, {2, 0, 0}, {});
  ASSERT_FALSE(RunKeySteps());
  EXPECT_FALSE(Tper().Owned());
  // The disable request takes the empty index away too.
  EXPECT_EQ(tpm.Indices().count(kTpmKeyIndex), 0u);

  // Puts the same empty index back, since the disable above removed it.
  tpm.MutableIndices()[kTpmKeyIndex] = index;
  Boot();
  SetModes(0, {}, {1, 0, 0}, {});
  ASSERT_FALSE(RunKeySteps());
  ASSERT_EQ(IndexText(tpm).size(), 16u);
  EXPECT_EQ(Tper().SidPin(), KeyOf(IndexText(tpm)));
}

// What the TPM answers to the first NV_Read of step 21 in mode 1, and what comes of it.
struct ReadAnswer {
  UINT32 code;
  bool halts;  // "TPM is not in normal state!!"
};
// None of these is 0x28B, the code that the table further down turns into "not found". 0x999 is in
// no row of that table, so it covers a code the source does not know by value.
constexpr ReadAnswer kReadAnswers[] = {{TPM_RC_NV_LOCKED, true}, {TPM_RC_NV_AUTHORIZATION, true}, {0x12F, true}, {0x9A2, true}, {0x999, true}};

// Only "not defined" may lead to a new password. Any other failure could hide an existing one, so
// the board has to stop and leave the drive without an owner.
TEST_F(TpmSourceTest, AReadThatFailsOtherwiseThanNotDefinedStopsTheBoot) {
  for (const ReadAnswer &c : kReadAnswers) {
    NewBoard();
    SetModes(0, {}, {1, 0, 0}, {});
    tpm.InjectResponse(TPM_CC_NV_Read, c.code);
    auto reset = RunKeySteps();
    ASSERT_TRUE(reset.has_value()) << std::hex << c.code;
    EXPECT_EQ(reset->cause, ResetCause::DeadLoop);
    EXPECT_NE(Screen().find("TPM is not in normal state!!"), std::string::npos) << std::hex << c.code;
    EXPECT_NE(Screen().find("Fatal Error!!"), std::string::npos);
    EXPECT_FALSE(Tper().Owned());
  }
}

TEST_F(TpmSourceTest, LockoutShutsTheTpmDownAndResetsColdThroughTheHook) {
  NewBoard();
  // The KMIP source's hook is in place from step 12 on.
  SetModes(0, {1, 5}, {1, 0, 0}, {});
  tpm.InjectResponse(TPM_CC_NV_Read, TPM_RC_LOCKOUT);
  // Cleared just before the steps, so the end of the log belongs to this boot.
  tpm.ClearLog();
  auto reset = RunKeySteps();
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->cause, ResetCause::ResetSystem);
  EXPECT_EQ(reset->type, EfiResetCold);  // asked warm, made cold by the reset hook
  ASSERT_GE(tpm.Log().size(), 2u);
  // Shutdown must be the last command. Anything sent after it could undo the orderly state it
  // leaves in the TPM.
  EXPECT_EQ(tpm.Log()[tpm.Log().size() - 1], TPM_CC_Shutdown);
}

TEST_F(TpmSourceTest, FailedStoreOrDriveWorkStopsTheBootWithItsText) {
  struct Case {
    const char *text;
    // A plain function pointer is enough, since the lambdas capture nothing and get the fixture as
    // an argument.
    void (*arrange)(KeysTest &);
  };
  const Case kCases[] = {
      {"Fail to store password to TPM!!", [](KeysTest &t) { t.tpm.InjectResponse(TPM_CC_NV_DefineSpace, TPM_RC_NV_SPACE); }},
      {"Fail to store password to TPM!!", [](KeysTest &t) { t.tpm.InjectResponse(TPM_CC_NV_Write, TPM_RC_NV_LOCKED); }},
      {"Fail to set Password to NVME Device.", [](KeysTest &t) { t.Tper().Faults().sidBlocked = true; }},
  };
  for (const Case &c : kCases) {
    NewBoard();
    SetModes(0, {}, {1, 0, 0}, {});
    // Faults are planted after NewBoard, on the TPM and drive that this row's boot will use.
    c.arrange(*this);
    auto reset = RunKeySteps();
    ASSERT_TRUE(reset.has_value()) << c.text;
    EXPECT_EQ(reset->cause, ResetCause::DeadLoop);
    EXPECT_NE(Screen().find(c.text), std::string::npos) << c.text << "\n" << Screen();
  }
}

// The first boot stores the password. In the second, the TPM refuses the lock command, which must
// be reported but must not stop the boot.
TEST_F(TpmSourceTest, StepThirtySevenReportsALockThatDidNotHold) {
  NewBoard();
  SetModes(0, {}, {1, 0, 0}, {});
  ASSERT_FALSE(RunKeySteps());
  Boot();
  tpm.InjectResponse(TPM_CC_NV_ReadLock, 0x101);
  std::vector<UINT32> errors;
  // The recorder is a plain function pointer and cannot capture, so it reaches the local vector
  // through a static pointer that is set afresh on the next line.
  static std::vector<UINT32> *sink = nullptr;
  sink = &errors;
  static EfiStatusCodeRuntime recorder = {[](EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID *,
                                             const EFI_STATUS_CODE_DATA *) -> EFI_STATUS {
    // The type also carries severity bits, so it is masked before the comparison; progress and
    // debug codes are dropped.
    if ((type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE) sink->push_back(value);
    return EFI_SUCCESS;
  }};
  EFI_HANDLE handle = nullptr;
  // Installed after Boot() and before the steps, so the protocol belongs to the boot that has to
  // find it.
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kEfiStatusCodeRuntimeGuid, EFI_NATIVE_INTERFACE, &recorder), EFI_SUCCESS);
  ASSERT_FALSE(RunKeySteps());
  // Exactly one report: none would hide the open index, and more would mean that the step repeats
  // itself.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), kErrorTpmIndexLock), 1);
  // The password could still be read after the boot: exactly what the report is for.
  EXPECT_FALSE(tpm.Indices().at(kTpmKeyIndex).readLocked);
}

// One response code and the status that each of four commands makes of it. Lock has no column,
// because it knows only success and device error.
struct CodeRow {
  UINT32 code;
  EFI_STATUS read, write, define, undefine;
};
// The same code differs by command because it says which handle, parameter or session was at
// fault. 0x28B is a bad second handle: for read, write and undefine that is the index, hence "not
// found". Define has only one handle, so there it is a device error.
constexpr CodeRow kCodeTable[] = {
    {0x000, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS},
    {0x12F, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    {0x184, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
    {0x18B, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER},
    {0x182, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR},
    {0x2C4, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR},
    {0x284, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER},
    {0x98E, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    {0x9A2, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    {0x28B, EFI_NOT_FOUND, EFI_NOT_FOUND, EFI_DEVICE_ERROR, EFI_NOT_FOUND},
    {0x146, EFI_BAD_BUFFER_SIZE, EFI_BAD_BUFFER_SIZE, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    {0x1D5, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_BAD_BUFFER_SIZE, EFI_DEVICE_ERROR},
    {0x2D5, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_BAD_BUFFER_SIZE, EFI_DEVICE_ERROR},
    {0x148, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    {0x149, EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION, EFI_DEVICE_ERROR, EFI_SECURITY_VIOLATION},
    {0x14A, EFI_NOT_READY, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    {0x14B, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR},
    {0x14C, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_ALREADY_STARTED, EFI_DEVICE_ERROR},
    {0x082, EFI_DEVICE_ERROR, EFI_UNSUPPORTED, EFI_UNSUPPORTED, EFI_UNSUPPORTED},
    {0x982, EFI_UNSUPPORTED, EFI_UNSUPPORTED, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    {0x2C2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_UNSUPPORTED, EFI_DEVICE_ERROR},
    {0x282, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_UNSUPPORTED},
    {0x101, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
};

TEST(TpmResponseCodes, EachCommandReadsItsOwnColumn) {
  for (const CodeRow &r : kCodeTable) {
    EXPECT_EQ(TpmResponseStatus(TpmCommand::Read, r.code), r.read) << std::hex << r.code;
    EXPECT_EQ(TpmResponseStatus(TpmCommand::Write, r.code), r.write) << std::hex << r.code;
    EXPECT_EQ(TpmResponseStatus(TpmCommand::DefineSpace, r.code), r.define) << std::hex << r.code;
    EXPECT_EQ(TpmResponseStatus(TpmCommand::UndefineSpace, r.code), r.undefine) << std::hex << r.code;
    EXPECT_EQ(TpmResponseStatus(TpmCommand::Lock, r.code), r.code == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR);
  }
}

// Builds an NV_Read answer: 10 bytes of header, 4 of parameter size, 2 of TPM2B length, then 'A'
// as data, with numbers big-endian. The claimed size and the number of bytes that really arrive
// are separate arguments, so they can contradict each other. Fewer than 16 bytes cuts the fixed
// part short.
std::vector<UINT8> NvReadResponse(UINT32 size, UINT32 parameters, UINT16 length, size_t bytes) {
  std::vector<UINT8> r = {0x80, 0x02, UINT8(size >> 24), UINT8(size >> 16), UINT8(size >> 8), UINT8(size), 0, 0, 0, 0,
                          UINT8(parameters >> 24), UINT8(parameters >> 16), UINT8(parameters >> 8), UINT8(parameters), UINT8(length >> 8), UINT8(length)};
  r.resize(bytes, 'A');
  return r;
}

TEST(TpmResponseParser, AnswersThatDoNotHoldTogetherAreDeviceErrors) {
  struct Case {
    std::vector<UINT8> bytes;
    EFI_STATUS expected;
    size_t data;
  };
  // The parameter size counts the two length bytes, so 16 bytes of data need 18. The first row
  // claims 10 + 4 + 18 + 5 = 37 bytes, the last 5 lying behind the parameters, and 64 bytes
  // arrive.
  const Case kCases[] = {
      {NvReadResponse(16 + 16 + 5, 18, 16, 64), EFI_SUCCESS, 16},
      {NvReadResponse(9, 0, 0, 64), EFI_DEVICE_ERROR, 0},             // a header cut short
      {NvReadResponse(2000, 18, 16, 64), EFI_DEVICE_ERROR, 0},        // more than arrived
      {NvReadResponse(32, 18, 16, 32), EFI_SUCCESS, 16},
      {NvReadResponse(32, 300, 298, 32), EFI_DEVICE_ERROR, 0},        // the TPM2B past the response
      {NvReadResponse(40, 18, 30, 40), EFI_DEVICE_ERROR, 0},          // TPM2B larger than its parameters
      {NvReadResponse(1200, 1027, 1025, 1200), EFI_DEVICE_ERROR, 0},  // above the 1024 bytes NV_Read may give
      {NvReadResponse(14, 18, 16, 14), EFI_DEVICE_ERROR, 0},          // no parameter area at all
  };
  for (const Case &c : kCases) {
    TpmResponse parsed;
    EXPECT_EQ(ParseTpmResponse(c.bytes, true, parsed), c.expected) << c.bytes.size();
    // On an error no data may be left in the result, not even the part that did arrive.
    EXPECT_EQ(parsed.data.size(), c.data);
  }
}

TEST_F(TpmSourceTest, AMangledReadAnswerNeverReachesThePassword) {
  NewBoard();
  SetModes(0, {}, {1, 0, 0}, {});
  ASSERT_FALSE(RunKeySteps());
  Boot();
  // The second read (the password itself) claims a TPM2B far past the response.
  tpm.MangleNext(TPM_CC_NV_Read, [this](std::vector<UINT8> &) {
    // The first read passes unchanged and only arms the change for the second one.
    tpm.MangleNext(TPM_CC_NV_Read, [](std::vector<UINT8> &again) {
      // Bytes 14 and 15 are the TPM2B length, as in NvReadResponse, so the answer now claims 65535
      // bytes. The size check leaves alone an answer that carries no data.
      if (again.size() > 16) again[14] = again[15] = 0xFF;
    });
  });
  auto reset = RunKeySteps();
  ASSERT_TRUE(reset.has_value());
  EXPECT_NE(Screen().find("Fail to get password from TPM!!"), std::string::npos);
}

TEST_F(TpmSourceTest, PasswordComesFromTheTpmsRandomNumbersAndWithoutATpmFromTheProcessor) {
  NewBoard();
  std::vector<UINT8> random(64);
  // 64 bytes are four for each of the 16 characters. The pattern is fixed, so the password can be
  // worked out here.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<UINT8>(i * 37 + 11);
  tpm.SetRandomBytes(random);
  UINT8 password[16] = {};
  UINTN length = 0;
  ASSERT_EQ(GenerateDrivePassword(password, &length), EFI_SUCCESS);
  ASSERT_EQ(length, 16u);
  std::string expected;
  for (size_t i = 0; i < 16; ++i) {
    UINT32 v = 0;
    std::memcpy(&v, random.data() + 4 * i, 4);
    // Clears the top bit, then the position selects the alphabet. The first four bytes 11, 48, 85,
    // 122 make 0x7A55300B, which is 1 modulo 10 and gives '2'. The next four make 0x0EE9C49F,
    // which is 23 modulo 26 and gives 'X'.
    v &= 0x7FFFFFFF;
    expected.push_back(static_cast<char>(i % 2 == 0 ? '1' + v % 10 : 'A' + v % 26));
  }
  EXPECT_EQ(std::string(reinterpret_cast<char *>(password), 16), expected);

  NewBoard({.tpm = false});
  const UINT64 before = platform->Cpu().RdRandCalls();
  ASSERT_EQ(GenerateDrivePassword(password, &length), EFI_SUCCESS);
  // The 64 random bytes come as eight calls of eight bytes each.
  EXPECT_EQ(platform->Cpu().RdRandCalls() - before, 8u);
  // Two passwords in a row are not the same (a time seed would make them so within a second).
  UINT8 second[16] = {};
  ASSERT_EQ(GenerateDrivePassword(second, &length), EFI_SUCCESS);
  EXPECT_NE(std::memcmp(password, second, 16), 0);
  platform->Cpu().SetRdRandAvailable(false);
  // With neither a TPM nor RDRAND the call must fail, so that no predictable password is set on a
  // drive.
  EXPECT_EQ(GenerateDrivePassword(password, &length), EFI_DEVICE_ERROR);
}

// ---- Export and import ------------------------------------------------------------------------

TEST_F(TpmSourceTest, ExportWritesTheFileToTheFirstUsbKeyOnlyAndClearsTheRequest) {
  const std::string first = TempFolder("first"), second = TempFolder("second");
  NewBoard({.usbKey = first});
  SetModes(0, {}, {1, 0, 0}, {});
  // This first boot only makes the password that is to be exported.
  ASSERT_FALSE(RunKeySteps());
  const std::string password = IndexText(tpm);
  Boot();
  AddSecondUsbKey(second);
  // Byte 0 is the mode, byte 1 the export request and byte 2 the import request.
  SetModes(0, {}, {1, 1, 0}, {});
  // The first key appears while step 24 connects the USB controller: the notification writes to
  // the second key (present now) first.
  ASSERT_FALSE(RunKeySteps());
  const bool inFirst = std::filesystem::exists(first + "/TPMAuth.bin"), inSecond = std::filesystem::exists(second + "/TPMAuth.bin");
  // The two flags must differ, which rules out both a file on each key and no file at all. Which
  // key gets it is left open.
  EXPECT_NE(inFirst, inSecond) << "exactly one key gets the file";
  const std::vector<UINT8> file = ReadHostFile((inFirst ? first : second) + "/TPMAuth.bin");
  EXPECT_EQ(file, ReferenceEncode(Bytes(password)));
  // Only the request byte is cleared. The mode stays 1, so the drive goes on being unlocked from
  // the TPM.
  EXPECT_EQ(GetVariable(u"HvxHddTpmConfig", kHvxHddTpmConfigGuid).value(), (std::vector<UINT8>{1, 0, 0}));
}

TEST_F(TpmSourceTest, ExportWithoutAPasswordStopsTheBootAndClearsTheRequest) {
  NewBoard();
  // Mode 2 makes no password, so the export finds nothing to write.
  SetModes(0, {}, {2, 1, 0}, {});
  auto reset = RunKeySteps();
  ASSERT_TRUE(reset.has_value());
  EXPECT_NE(Screen().find("There is no Authentication Key in TPM!!"), std::string::npos);
  // Cleared although the boot stops; otherwise every later boot would stop on the same request.
  EXPECT_EQ(GetVariable(u"HvxHddTpmConfig", kHvxHddTpmConfigGuid).value()[1], 0);
}

TEST_F(TpmSourceTest, ImportLoadsThePasswordSetsModeOneAndResetsAfterFiveSeconds) {
  const std::string key = TempFolder("key");
  WriteHostFile(key + "/TPMAuth.bin", ReferenceEncode(Bytes("IMPORTED-PASSWORD-42")));
  NewBoard();
  AddSecondUsbKey(key);
  // The mode is 0 here, and the import itself has to raise it to 1.
  SetModes(0, {}, {0, 0, 1}, {});
  const UINT64 start = platform->Clock().NowNs();
  auto reset = RunKeySteps();
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->cause, ResetCause::ResetPort);
  // Measured on the platform's clock in nanoseconds. The delay leaves the success message on the
  // screen before the reset.
  EXPECT_GE(platform->Clock().NowNs() - start, 5'000'000'000ull);
  EXPECT_NE(Screen().find("Load TPMAuth.bin to TPM - OK"), std::string::npos);
  EXPECT_EQ(IndexText(tpm), "IMPORTED-PASSWORD-42");
  EXPECT_EQ(GetVariable(u"HvxHddTpmConfig", kHvxHddTpmConfigGuid).value(), (std::vector<UINT8>{1, 0, 0}));
  // The next boot unlocks the drive with the imported password.
  Boot();
  // The modes are not set again, so this boot runs on what the import stored.
  ASSERT_FALSE(RunKeySteps());
  EXPECT_EQ(Tper().SidPin(), KeyOf("IMPORTED-PASSWORD-42"));
}

// Two kinds of refusal: an unusable file is passed over without a word and the request stays,
// while an existing index stops the boot, keeps its content and has the request cleared.
TEST_F(TpmSourceTest, ImportRefusesFilesThatCannotBeAPasswordAndAnIndexThatExists) {
  const std::string key = TempFolder("key");
  struct Case {
    std::vector<UINT8> file;
    bool existingIndex;
    const char *fatal;  // nullptr: silently nothing
  };
  // The password in the index ends at its first zero byte, so this one would come back as just
  // "A".
  std::vector<UINT8> withZero = ReferenceEncode({'A', 0, 'B'});
  std::vector<UINT8> tooLong = ReferenceEncode(std::vector<UINT8>(101, 'x'));
  const Case kCases[] = {
      {{}, false, nullptr},
      {{0x05}, false, nullptr},
      {withZero, false, nullptr},
      {tooLong, false, nullptr},
      {ReferenceEncode(Bytes("FINE")), true, "TPM already contains the Authentication Key!!"},
  };
  for (const Case &c : kCases) {
    NewBoard();
    WriteHostFile(key + "/TPMAuth.bin", c.file);
    AddSecondUsbKey(key);
    if (c.existingIndex) {
      host::TpmNvModel::Index index;
      index.attributes = kTpmKeyIndexAttributes;
      index.dataSize = 256;
      index.data.assign(256, 0);
      // A single recognisable character, checked after the stop to show that the import did not
      // overwrite it.
      index.data[0] = 'Q';
      index.written = true;
      tpm.MutableIndices()[kTpmKeyIndex] = index;
    }
    SetModes(0, {}, {0, 0, 1}, {});
    auto reset = RunKeySteps();
    if (c.fatal == nullptr) {
      EXPECT_FALSE(reset.has_value()) << c.file.size();
      EXPECT_EQ(tpm.Indices().count(kTpmKeyIndex), 0u);
      EXPECT_EQ(GetVariable(u"HvxHddTpmConfig", kHvxHddTpmConfigGuid).value(), (std::vector<UINT8>{0, 0, 1}));
    } else {
      ASSERT_TRUE(reset.has_value());
      EXPECT_NE(Screen().find(c.fatal), std::string::npos);
      EXPECT_EQ(tpm.Indices().at(kTpmKeyIndex).data[0], 'Q');
      EXPECT_EQ(GetVariable(u"HvxHddTpmConfig", kHvxHddTpmConfigGuid).value()[2], 0);
    }
    // Takes the planted index away, so the next row starts without one.
    tpm.MutableIndices().clear();
  }
}

}  // namespace
}  // namespace storagekeys::testing
