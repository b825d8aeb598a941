// The end of DXE on the default board with its real images: the boot manager's step 7 closes what
// must be closed before code from outside the platform firmware runs. Looked at from outside the
// drivers, through a pause hook the board installs, before step 7 and again before step 8.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/board/board.h"
#include "host/board/boot_board.h"
#include "host/core/reset.h"
#include "uefi/board_variables.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/bds.h"
#include "uefi/protocol/smm_buffer_check.h"
#include "uefi/protocol/system_access.h"
#include "variables/secure_boot_state.h"

namespace boot {
namespace {

// Boots the whole board once and compares two snapshots of its state, one taken on each side of
// step 7. The test publishes a pause hook while the platform is being set up; the boot then calls
// it repeatedly, and on its eighth and ninth calls the hook has a snapshot filled in through the
// platform's own services. The boot ends in a reset exception, and only then are the stored values
// checked. The hook finds its data through a global pointer, which has to be set before the boot
// starts.
struct Seen {
  size_t s3Saves = 0;
  bool accessInterface = false;
  // EFI_NOT_READY is a result no check expects, so a snapshot that was never taken cannot pass.
  EFI_STATUS systemAccessWrite = EFI_NOT_READY;
  // The bytes read back after the write attempt; empty when the read failed.
  std::vector<UINT8> systemAccess;
  bool smmLocked = false;
  EFI_STATUS bootServicesBuffer = EFI_NOT_READY;
  EFI_STATUS runtimeBuffer = EFI_NOT_READY;
  std::vector<std::string> endOfDxeListeners;
  // Pages allocated before the lock, as SMM's page tables hold them.
  bool bootServicesNotPresentToSmm = false;
  bool runtimeNotPresentToSmm = false;
};

struct Probe {
  QelPause pause;
  host::HostPlatform *platform = nullptr;
  const host::BoardSession *session = nullptr;
  int pauses = 0;
  Seen before, after;
  // Allocated at the eighth pause and kept, so both snapshots ask about the same two pages.
  EFI_PHYSICAL_ADDRESS bootServicesPage = 0, runtimePage = 0;
};

// Subtracting after the start comparison avoids the overflow that start + length could give. With
// start 0x1000 and length 0x2000, page 0x2000 is inside (0x1000 < 0x2000) and page 0x3000 is not.
bool NotPresentToSmm(host::HostPlatform &p, EFI_PHYSICAL_ADDRESS page) {
  for (const auto &r : p.Smm().NotPresentRanges())
    if (page >= r.start && page - r.start < r.length) return true;
  return false;
}

// A variable longer than 16 bytes fails with a buffer-too-small status and reads as empty, just as
// a missing one does.
std::vector<UINT8> Read(EFI_RUNTIME_SERVICES *rt, const CHAR16 *name, const EFI_GUID &guid) {
  UINT8 data[16];
  UINTN size = sizeof(data);
  if (rt->GetVariable(name, &guid, nullptr, &size, data) != EFI_SUCCESS) return {};
  return {data, data + size};
}

// What SmmBufferCheck says of a buffer of the given memory type, asked inside SMM as a handler
// would ask it.
EFI_STATUS CheckBuffer(host::HostPlatform &p, EFI_MEMORY_TYPE type) {
  void *buffer = nullptr;
  if (p.BootServices()->AllocatePool(type, 64, &buffer) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  const EFI_STATUS status = p.Smm().EnterSmm([&] {
    void *check = nullptr;
    // The check is looked up in SMM's own protocol database, not through boot services, so this
    // has to run inside EnterSmm.
    if (p.Smm().Database().LocateProtocol(&kSmmBufferCheckGuid, nullptr, &check) != EFI_SUCCESS) return EFI_NOT_FOUND;
    return static_cast<SmmBufferCheck *>(check)->CheckMemoryBuffer(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(buffer), 64);
  });
  p.BootServices()->FreePool(buffer);
  return status;
}

// Not a passive look: it tries to write SystemAccess and then reads it back, in that order, so the
// bytes show whether the write took effect. The first snapshot writes 1 and reads 1; the second
// tries 0 and should still read 1.
Seen Look(Probe &probe, UINT8 systemAccessValue) {
  host::HostPlatform &p = *probe.platform;
  Seen seen;
  seen.s3Saves = probe.session->S3Save().Calls().size();
  void *access = nullptr;
  seen.accessInterface = p.BootServices()->LocateProtocol(&kQelSystemAccessGuid, nullptr, &access) == EFI_SUCCESS;
  seen.systemAccessWrite = p.RuntimeServices()->SetVariable(variables::kSystemAccessName, &kSystemAccessGuid,
                                                            EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &systemAccessValue);
  seen.systemAccess = Read(p.RuntimeServices(), variables::kSystemAccessName, kSystemAccessGuid);
  seen.smmLocked = p.Smm().Locked();
  seen.bootServicesBuffer = CheckBuffer(p, EfiBootServicesData);
  seen.runtimeBuffer = CheckBuffer(p, EfiRuntimeServicesData);
  for (EFI_HANDLE owner : p.Events().GroupNotifiedOwners(kEfiEndOfDxeEventGroupGuid)) seen.endOfDxeListeners.push_back(p.Images().NameOf(owner));
  seen.bootServicesNotPresentToSmm = NotPresentToSmm(p, probe.bootServicesPage);
  seen.runtimeNotPresentToSmm = NotPresentToSmm(p, probe.runtimePage);
  return seen;
}

// The hook receives only its interface pointer, so the probe reaches it through this global.
Probe *gProbe = nullptr;

// Counts every pause but acts on two. The count runs one ahead of the step number: pause 8 comes
// before step 7, pause 9 before step 8.
void EFIAPI Pause(QelPause *) {
  Probe *probe = gProbe;
  ++probe->pauses;
  // The pause before step 7 and the one before step 8. Before, SystemAccess is set to the user's
  // value, which is allowed; after, the administrator's value is tried, which must not be.
  if (probe->pauses == 8) {
    // Both pages must exist before Look runs and before step 7 changes SMM's page tables, or the
    // later comparison would have no earlier state.
    EFI_BOOT_SERVICES *bs = probe->platform->BootServices();
    bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &probe->bootServicesPage);
    bs->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &probe->runtimePage);
    probe->before = Look(*probe, 1);
  }
  if (probe->pauses == 9) probe->after = Look(*probe, 0);
}

bool Has(const std::vector<std::string> &names, const std::string &name) { return std::find(names.begin(), names.end(), name) != names.end(); }

TEST(EndOfDxeBoard, EachLockIsInForceOnceStepSevenHasRun) {
  Probe probe;
  probe.pause.Pause = Pause;
  gProbe = &probe;
  host::BootBoardOptions bootOptions;
  bootOptions.ownVariables = false;
  host::BootBoard bootBoard(bootOptions);
  host::BoardOptions options;
  options.imageFolder = FW_IMAGE_DIR;
  // The lambda holds references to bootBoard and probe, so both are declared outside the scope of
  // the board that uses them.
  options.customize = [&](host::HostPlatform &platform) {
    bootBoard.Attach(platform);
    probe.platform = &platform;
    EFI_HANDLE handle = nullptr;
    // A failed ASSERT here leaves only the lambda, not the test; the pause count checked later
    // would then stop it.
    ASSERT_EQ(platform.BootServices()->InstallProtocolInterface(&handle, &kQelPauseGuid, EFI_NATIVE_INTERFACE, &probe.pause), EFI_SUCCESS);
  };
  {
    host::Board board(options);
    host::BoardSession session(board);
    probe.session = &session;
    // Starts as a cause other than the expected one, so a boot that returns without any reset
    // fails the Shutdown check.
    host::ResetCause cause = host::ResetCause::DeadLoop;
    try {
      session.Platform().Dispatch();
      session.Platform().RunDxe();
    } catch (const host::ResetException &reset) {
      cause = reset.cause;
    }
    EXPECT_EQ(cause, host::ResetCause::Shutdown) << "the board still boots its operating system";
  }
  gProbe = nullptr;
  // With fewer than nine pauses the second snapshot would hold only its defaults, so the test
  // stops here.
  ASSERT_GE(probe.pauses, 9);

  const Seen &before = probe.before;
  // The earlier snapshot is the baseline: it shows each lock still open, so that the later values
  // can be put down to step 7.
  EXPECT_EQ(before.s3Saves, 0u);
  EXPECT_TRUE(before.accessInterface);
  EXPECT_EQ(before.systemAccessWrite, EFI_SUCCESS);
  EXPECT_FALSE(before.smmLocked);
  EXPECT_EQ(before.bootServicesBuffer, EFI_SUCCESS) << "no lists yet: everything outside SMRAM passes";
  EXPECT_FALSE(Has(before.endOfDxeListeners, "ImageAuthDxe"));

  const Seen &after = probe.after;
  EXPECT_EQ(after.s3Saves, 1u) << "the resume context saved once";
  EXPECT_FALSE(after.accessInterface) << "QelSystemAccess withdrawn";
  EXPECT_EQ(after.systemAccessWrite, EFI_WRITE_PROTECTED) << "SystemAccess no longer changes through SetVariable";
  // The 1 written at the eighth pause survived the refused write of 0.
  EXPECT_EQ(after.systemAccess, std::vector<UINT8>{1});
  EXPECT_TRUE(after.smmLocked) << "SMRAM closed and locked, no SMM image loads";
  EXPECT_EQ(after.bootServicesBuffer, EFI_ACCESS_DENIED) << "the buffer check's lists are built";
  EXPECT_EQ(after.runtimeBuffer, EFI_SUCCESS) << "memory shared with the OS still passes";
  for (const char *listener : {"ImageAuthDxe", "VariableServicesRt"})
    EXPECT_TRUE(Has(after.endOfDxeListeners, listener)) << listener << " was not told of the end of DXE";
  EXPECT_FALSE(before.bootServicesNotPresentToSmm);
  EXPECT_TRUE(after.bootServicesNotPresentToSmm) << "SmmCpuDriver took boot-services memory out of SMM's page tables";
  EXPECT_FALSE(after.runtimeNotPresentToSmm) << "run-time memory stays SMM's to share";
}

}  // namespace
}  // namespace boot
