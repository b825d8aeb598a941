// Secure Boot in the real variable images on the default board: enrollment with efitools' files
// through the run-time SetVariable in the front end's own mode and through SMM, the modes the
// front end reads back from SMM's copies, the SystemAccess rules across the end of DXE and the SMM
// lock, a signed write after the virtual-address change, and a store filled after the end of DXE.
#include <gtest/gtest.h>

#include <cstring>

#include "uefi/event_groups.h"
#include "uefi/protocol/bds.h"
#include "uefi/smm.h"
#include "variables/secure_boot_state.h"
#include "variables/tests/auth_fixture.h"
#include "variables/tests/variable_board.h"

namespace {

using vartest::Bytes;
using vartest::Options;
using vartest::VariableBoard;

const EFI_GUID kGlobal = kEfiGlobalVariableGuid;
const EFI_GUID kDb = kEfiImageSecurityDatabaseGuid;
// The attribute bits are non-volatile 0x01, boot-service access 0x02, run-time access 0x04 and
// time-based authenticated write 0x20. A write with these attributes carries a timestamped
// descriptor in front of its payload.
constexpr UINT32 kAuth = 0x27;

// The image list for the SMM runs. It holds the DXE front end as well as the SMM driver, because
// the tests still call the front end's services.
std::vector<std::string> SmmSecureBootImages() {
  return {"SmmCoreServices", "StatusCodeRt", "StatusCodeSmm", "DigitalSignatureSmm", "VariableServicesRt",
          "VariableServicesSmm"};
}

// Auth loads the signed form that is passed to SetVariable, Esl the bare signature lists. Reads
// are compared with Esl because the descriptor is not part of the stored value.
Bytes Auth(const std::string &file) { return authtest::Vector("auth/" + file + ".auth"); }
Bytes Esl(const std::string &file) { return authtest::Vector("esl/" + file + ".esl"); }

// A missing variable, or one that is not exactly one byte long, gives nullopt. It therefore never
// equals an expected 0, and a check for a cleared mode cannot pass on an absent variable.
std::optional<UINT8> Byte(VariableBoard &b, const std::u16string &name, const EFI_GUID &guid = kGlobal) {
  auto v = b.Get(name, guid);
  if (!v || v->size() != 1) return std::nullopt;
  return (*v)[0];
}

// Builds an authenticated write whose descriptor has no signature data: dwLength 24 is the 8-byte
// certificate header plus the 16-byte CertType GUID. The payload must start 16 + 24 = 40 bytes in,
// after the timestamp. Callers pass rising years, so that a refusal cannot be put down to a stale
// timestamp.
Bytes Unsigned(UINT16 year, const Bytes &payload) {
  EFI_VARIABLE_AUTHENTICATION_2 h{};
  h.TimeStamp.Year = year;
  h.TimeStamp.Month = 1;
  h.TimeStamp.Day = 1;
  h.AuthInfo.Hdr.dwLength = 24;
  h.AuthInfo.Hdr.wRevision = 0x0200;
  h.AuthInfo.Hdr.wCertificateType = 0x0EF1;
  h.AuthInfo.CertType = kEfiCertTypePkcs7Guid;
  Bytes out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// PK goes last because writing it ends setup mode; db and KEK are written while the board is still
// in that mode.
void Enroll(VariableBoard &b) {
  ASSERT_EQ(b.Set(u"db", kDb, kAuth, Auth("db")), EFI_SUCCESS);
  ASSERT_EQ(b.Set(u"KEK", kGlobal, kAuth, Auth("KEK")), EFI_SUCCESS);
  ASSERT_EQ(b.Set(u"PK", kGlobal, kAuth, Auth("PK")), EFI_SUCCESS);
}

// Installs the GUID on a new handle with a null interface: the arrival of the protocol is the
// signal, and there is nothing to call through it.
void SignalProtocol(host::HostPlatform &p, const EFI_GUID &guid) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(p.BootServices()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
}

// The parameter chooses the image set: true runs the variable services through SMM, false leaves
// them to the front end alone. Expectations outside a GetParam() branch must hold in both modes.
class SecureBootBoard : public ::testing::TestWithParam<bool> {
 protected:
  std::vector<std::string> Images() const { return GetParam() ? SmmSecureBootImages() : vartest::LocalImages(); }
};

TEST_P(SecureBootBoard, ANewBoardIsInSetupModeAndEnrollsWithEfitoolsFiles) {
  VariableBoard b(Options(Images()));
  b.Boot();
  ASSERT_TRUE(b.Started("VariableServicesRt"));
  EXPECT_EQ(Byte(b, u"SetupMode"), 1);
  EXPECT_EQ(Byte(b, u"SecureBoot"), 0);
  EXPECT_EQ(Byte(b, u"AuditMode"), 0);
  EXPECT_EQ(Byte(b, u"DeployedMode"), 0);
  EXPECT_EQ(Byte(b, u"VendorKeys"), 1);
  // SignatureSupport is an array of 16-byte GUIDs, so 144 bytes are 9 signature types.
  EXPECT_EQ(b.Get(u"SignatureSupport", kGlobal)->size(), 144u);
  EXPECT_EQ(Byte(b, u"AuthVarPreBootPhase", kSecureBootSetupGuid), 1);
  Enroll(b);
  // Sampled after the enrollment so that its own SMIs do not count. The two mode reads must stay
  // between this line and the comparison, which shows that they raised none.
  const UINTN smis = b.Smis();
  EXPECT_EQ(Byte(b, u"SetupMode"), 0) << "PK written, SetupMode with it";
  EXPECT_EQ(Byte(b, u"DeploymentModeNv", kDeploymentModeNvGuid), 0);
  EXPECT_EQ(b.Smis(), smis) << "both stores' copies were brought in step: the reads stay in DXE";
  EXPECT_EQ(b.Get(u"PK", kGlobal), Esl("pk"));
  EXPECT_EQ(b.Set(u"db", kDb, kAuth, Auth("db_rogue")), EFI_SECURITY_VIOLATION);
  // SecureBoot is checked after a restart, whereas SetupMode already changed with the PK write
  // above.
  b.Boot();
  EXPECT_EQ(Byte(b, u"SecureBoot"), 1) << "PK and the board's SecureBootSetup";
  EXPECT_EQ(Byte(b, u"SetupMode"), 0);
  EXPECT_EQ(b.Set(u"db", kDb, kAuth, Auth("db_replace")), EFI_SUCCESS);
  EXPECT_EQ(b.Get(u"db", kDb), Esl("db2"));
  // Deleting PK succeeds with a warning status, which differs from EFI_SUCCESS. The modes are read
  // after the next boot.
  EXPECT_EQ(b.Set(u"PK", kGlobal, kAuth, Auth("PK_delete")), EFI_WARN_RESET_REQUIRED);
  b.Boot();
  EXPECT_EQ(Byte(b, u"SetupMode"), 1);
  EXPECT_EQ(Byte(b, u"SecureBoot"), 0);
}

TEST_P(SecureBootBoard, ProtectedVariablesRefuseTheirCallers) {
  VariableBoard b(Options(Images()));
  b.Boot();
  EXPECT_EQ(b.Set(u"SetupMode", kGlobal, 0x06, Bytes{0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(b.Set(u"DeploymentModeNv", kDeploymentModeNvGuid, 0x07, Bytes{0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(b.Set(u"SecureBootSetup", kSecureBootSetupGuid, 0x03, Bytes{0, 0, 0, 0, 0, 0, 0}),
            EFI_WRITE_PROTECTED);
  // 0x17 sets 0x10, the older counter-based authentication, instead of 0x20; such a write is
  // answered as unsupported.
  EXPECT_EQ(b.Set(u"QelCounter", authtest::kPrivateGuid, 0x17, authtest::Vector("count/cb_count5.bin")),
            EFI_UNSUPPORTED);
  // The refused write above carried 0, so a 1 here shows that it left no trace.
  EXPECT_EQ(Byte(b, u"SetupMode"), 1);
}

// SystemAccess after the end of DXE: only the interface the firmware located before it.
TEST_P(SecureBootBoard, AdministratorAccessAfterTheEndOfDxeNeedsThePrivateInterface) {
  VariableBoard b(Options(Images()));
  b.Boot();
  Enroll(b);
  host::HostPlatform &p = b.Platform();
  void *found = nullptr;
  // The pointer is fetched before the end of DXE and kept, since a later lookup fails while calls
  // through this pointer still work.
  ASSERT_EQ(p.BootServices()->LocateProtocol(&kQelSystemAccessGuid, nullptr, &found), EFI_SUCCESS);
  auto *access = static_cast<QelSystemAccess *>(found);
  // The last argument is the access level: 0 opens administrator access, 1 closes it.
  ASSERT_EQ(access->SetSystemAccess(access, 0x02, 1), EFI_SUCCESS) << "before the end of DXE too";
  EXPECT_EQ(Byte(b, u"SystemAccess", kSystemAccessGuid), 1);
  SignalProtocol(p, kQelBdsConnectDriversGuid);
  EXPECT_EQ(Byte(b, u"AuthVarPreBootPhase", kSecureBootSetupGuid), 2);
  p.Events().SignalGroup(kEfiEndOfDxeEventGroupGuid);
  // Without SMM the front end takes the lock as SMM's arrival and writes nothing more itself.
  if (GetParam()) SignalProtocol(p, kEfiDxeSmmReadyToLockProtocolGuid);
  void *late = nullptr;
  EXPECT_EQ(p.BootServices()->LocateProtocol(&kQelSystemAccessGuid, nullptr, &late), EFI_NOT_FOUND)
      << "withdrawn at the end of DXE";
  // The value 0 written straight to the variable is refused, although the same level set through
  // the interface is accepted below.
  EXPECT_EQ(b.Set(u"SystemAccess", kSystemAccessGuid, 0x02, Bytes{0}), EFI_WRITE_PROTECTED);
  // The same bytes are refused now and accepted once access is open, so the access level alone
  // decides.
  const Bytes newPk = Unsigned(2030, Esl("kek"));
  EXPECT_EQ(b.Set(u"PK", kGlobal, kAuth, newPk), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(access->SetSystemAccess(access, 0x02, 0), EFI_SUCCESS);
  EXPECT_EQ(b.Set(u"PK", kGlobal, kAuth, newPk), EFI_SUCCESS) << "an administrator at the console";
  EXPECT_EQ(b.Get(u"PK", kGlobal), Esl("kek"));
  ASSERT_EQ(access->SetSystemAccess(access, 0x02, 1), EFI_SUCCESS);
  EXPECT_EQ(b.Set(u"PK", kGlobal, kAuth, Unsigned(2031, Esl("pk"))), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(access->SetSystemAccess(access, 0x02, 0), EFI_SUCCESS);
  // Access is still open from the line above, so the refusal that follows comes from the boot
  // phase and not from the access level.
  p.Events().SignalGroup(kEfiEventReadyToBootGuid);
  EXPECT_EQ(Byte(b, u"AuthVarPreBootPhase", kSecureBootSetupGuid), 0);
  EXPECT_EQ(b.Set(u"PK", kGlobal, kAuth, Unsigned(2032, Esl("pk"))), EFI_SECURITY_VIOLATION)
      << "not once boot has begun";
}

// The out-of-band enrollment's copy of a deleted key, which the next start writes into that key:
// boot-time code, an SMM driver and the operating system neither plant, change nor delete it;
// the firmware does, with the private interface's administrator access open.
TEST_P(SecureBootBoard, ThePendingKeyCopyNeedsAdministratorAccess) {
  VariableBoard b(Options(Images()));
  b.Boot();
  Enroll(b);
  const auto copy = [](const std::string &esl) {
    Bytes out{1};  // the enrollment's index of dbt
    const Bytes lists = Esl(esl);
    out.insert(out.end(), lists.begin(), lists.end());
    return out;
  };
  // Two different payloads, so that a read tells which write took effect.
  const Bytes ours = copy("db"), planted = copy("kek");
  const std::u16string name = u"HvxOobKeyPending";
  EXPECT_EQ(b.Set(name, kHvxOobKeyOwnerGuid, vartest::kNvBs, planted), EFI_WRITE_PROTECTED) << "boot-time code";
  if (GetParam()) {
    EXPECT_EQ(b.SmmSet(name, kHvxOobKeyOwnerGuid, vartest::kNvBs, planted), EFI_WRITE_PROTECTED) << "an SMM driver";
  }
  EXPECT_FALSE(b.Get(name, kHvxOobKeyOwnerGuid));

  void *found = nullptr;
  ASSERT_EQ(b.Platform().BootServices()->LocateProtocol(&kQelSystemAccessGuid, nullptr, &found), EFI_SUCCESS);
  auto *access = static_cast<QelSystemAccess *>(found);
  ASSERT_EQ(access->SetSystemAccess(access, 0x02, 0), EFI_SUCCESS);
  EXPECT_EQ(b.Set(name, kHvxOobKeyOwnerGuid, vartest::kNvBs, ours), EFI_SUCCESS);
  ASSERT_EQ(access->SetSystemAccess(access, 0x02, 1), EFI_SUCCESS);
  EXPECT_EQ(b.Set(name, kHvxOobKeyOwnerGuid, vartest::kNvBs, planted), EFI_WRITE_PROTECTED);
  EXPECT_EQ(b.Delete(name, kHvxOobKeyOwnerGuid), EFI_WRITE_PROTECTED);
  if (GetParam()) {
    EXPECT_EQ(b.SmmSet(name, kHvxOobKeyOwnerGuid, 0, Bytes{}), EFI_WRITE_PROTECTED) << "an SMM driver's delete";
  }
  EXPECT_EQ(b.Get(name, kHvxOobKeyOwnerGuid), ours);

  b.Boot();
  EXPECT_EQ(b.Get(name, kHvxOobKeyOwnerGuid), ours) << "kept on the flash";
  b.EnterOs();
  EXPECT_FALSE(b.Get(name, kHvxOobKeyOwnerGuid)) << "the operating system does not see it";
  // Run-time access is requested here, so the refusal does not rest on that attribute being
  // absent. The exact status is left open.
  EXPECT_NE(b.Set(name, kHvxOobKeyOwnerGuid, vartest::kNvBsRt, planted), EFI_SUCCESS);
  EXPECT_NE(b.Delete(name, kHvxOobKeyOwnerGuid), EFI_SUCCESS);
  b.Boot();
  EXPECT_EQ(b.Get(name, kHvxOobKeyOwnerGuid), ours);
  // The interface is located afresh because the pointer from before the restarts belongs to an
  // earlier boot.
  ASSERT_EQ(b.Platform().BootServices()->LocateProtocol(&kQelSystemAccessGuid, nullptr, &found), EFI_SUCCESS);
  access = static_cast<QelSystemAccess *>(found);
  ASSERT_EQ(access->SetSystemAccess(access, 0x02, 0), EFI_SUCCESS);
  EXPECT_EQ(b.Delete(name, kHvxOobKeyOwnerGuid), EFI_SUCCESS);
  ASSERT_EQ(access->SetSystemAccess(access, 0x02, 1), EFI_SUCCESS);
  EXPECT_FALSE(b.Get(name, kHvxOobKeyOwnerGuid));
}

TEST_P(SecureBootBoard, ASignedWriteAfterTheVirtualAddressChange) {
  VariableBoard b(Options(Images()));
  b.Boot();
  Enroll(b);
  b.EnterOs();
  EXPECT_EQ(b.Set(u"db", kDb, kAuth, Auth("db_rogue")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(b.Set(u"db", kDb, kAuth, Auth("db_replace")), EFI_SUCCESS);
  // 0x67 is 0x27 plus the append bit 0x40. Signatures already in db are not added twice, so the
  // value stays as it was.
  EXPECT_EQ(b.Set(u"db", kDb, 0x67, Auth("db_append_old")), EFI_SUCCESS);
  EXPECT_EQ(b.Get(u"db", kDb), Esl("db2")) << "db2 again adds nothing";
  EXPECT_EQ(b.Set(u"PK", kGlobal, kAuth, Unsigned(2030, Esl("kek"))), EFI_SECURITY_VIOLATION);
}

// A store filled after the end of DXE (by option ROMs, driver options, loaders): the writes that do
// not fit are refused, nothing is dropped, and the keys still enforce at the next boot.
TEST_P(SecureBootBoard, AStoreFilledAfterTheEndOfDxeRefusesAndKeepsTheKeys) {
  VariableBoard b(Options(Images()));
  b.Boot();
  Enroll(b);
  host::HostPlatform &p = b.Platform();
  p.Events().SignalGroup(kEfiEndOfDxeEventGroupGuid);
  if (GetParam()) SignalProtocol(p, kEfiDxeSmmReadyToLockProtocolGuid);
  const EFI_GUID vendor = {0x5EED5EED, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // The loop ends at the third refusal, or at 676 = 26 * 26, the number of distinct two-letter
  // suffixes. For example, i = 27 gives "FillBb" with 600 bytes of 27.
  int accepted = 0, refused = 0;
  // Below 1024 bytes, so that only the end of DXE keeps the second reclaim pass from running.
  for (int i = 0; i < 676 && refused < 3; ++i) {
    const EFI_STATUS status = b.Set(u"Fill" + std::u16string(1, char16_t(u'A' + i % 26)) + char16_t(u'a' + i / 26),
                                    vendor, 0x07, Bytes(600, UINT8(i)));
    if (status == EFI_SUCCESS) {
      ++accepted;
      continue;
    }
    ASSERT_EQ(status, EFI_OUT_OF_RESOURCES);
    ++refused;
  }
  EXPECT_GT(accepted, 100);
  EXPECT_EQ(refused, 3) << "after " << accepted;
  b.Boot();
  EXPECT_EQ(b.Get(u"PK", kGlobal), Esl("pk"));
  EXPECT_EQ(b.Get(u"db", kDb), Esl("db"));
  EXPECT_EQ(Byte(b, u"SetupMode"), 0);
  EXPECT_EQ(Byte(b, u"SecureBoot"), 1);
  // Indexes 0 to accepted - 1 are read back, which relies on the refusals coming after the last
  // accepted write. The fill byte wraps at 256, but the names stay distinct.
  int kept = 0;
  for (int i = 0; i < accepted; ++i)
    kept += b.Get(u"Fill" + std::u16string(1, char16_t(u'A' + i % 26)) + char16_t(u'a' + i / 26), vendor) == Bytes(600, UINT8(i));
  EXPECT_EQ(kept, accepted);
}

// Runs the whole suite twice; the name generator ends the test names in "FrontEndOnly" or "Smm",
// so a failure shows its mode.
INSTANTIATE_TEST_SUITE_P(FrontEndAndSmm, SecureBootBoard, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Smm" : "FrontEndOnly"; });

}  // namespace
