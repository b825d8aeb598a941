// Protocol-notify registration on the core's real events: what triggers the notification, at
// which task priority, what the registration hands out, and nothing left behind on failure.
#include <gtest/gtest.h>

#include <vector>

#include "lib/uefi_lib.h"
#include "support/support.h"
#include "support/tests/fixture.h"

namespace support {
namespace {

constexpr EFI_GUID kWatched = {0x7A3E91C4, 0x2D5B, 0x4E80, {0xA6, 0x1F, 0x93, 0x0C, 0x57, 0xB2, 0xE8, 0x14}};

// The context starts out non-null, so finding it null later proves that the notify function ran
// and was given a null context. It is compared, never dereferenced.
struct Seen {
  std::vector<EFI_TPL> tpls;
  void *context = &tpls;
};

Seen &Notified() {
  static Seen seen;
  return seen;
}

void EFIAPI RecordNotify(EFI_EVENT, void *context) {
  // Boot services have no call that just reads the priority. RaiseTPL returns the previous one,
  // and raising to the highest level is valid from any level; it is restored at once.
  const EFI_TPL current = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(current);
  Notified().tpls.push_back(current);
  Notified().context = context;
}

class ProtocolNotifyTest : public testing::SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    // The record is static and would otherwise carry entries over from the test before.
    Notified() = Seen{};
  }
};

TEST_F(ProtocolNotifyTest, OnlyLaterInstallsNotifyAtCallbackPriority) {
  // Static, because the test never uninstalls these interfaces and the protocol database keeps
  // their addresses after the body returns.
  static UINT64 before = 1, after = 2;
  EFI_HANDLE first = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&first, &kWatched, EFI_NATIVE_INTERFACE, &before), EFI_SUCCESS);

  EFI_EVENT event = nullptr;
  void *registration = nullptr;
  ASSERT_EQ(RegisterProtocolNotifyEvent(&kWatched, RecordNotify, &event, &registration), EFI_SUCCESS);
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(Notified().tpls.empty()) << "an instance already installed does not notify";

  EFI_HANDLE second = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&second, &kWatched, EFI_NATIVE_INTERFACE, &after), EFI_SUCCESS);
  EXPECT_EQ(Notified().tpls, std::vector<EFI_TPL>{TPL_CALLBACK});
  EXPECT_EQ(Notified().context, nullptr);

  // The registration walks only what came after it.
  void *interface = nullptr;
  // Each call with the registration moves on to the next new instance. The first yields the second
  // install, and the next finds nothing, so the earlier instance is never reported.
  ASSERT_EQ(gBS->LocateProtocol(&kWatched, registration, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &after);
  EXPECT_EQ(gBS->LocateProtocol(&kWatched, registration, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->CloseEvent(event), EFI_SUCCESS);
}

TEST_F(ProtocolNotifyTest, RegistrationIsOptional) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(RegisterProtocolNotifyEvent(&kWatched, RecordNotify, &event, nullptr), EFI_SUCCESS);
  static UINT64 instance = 3;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kWatched, EFI_NATIVE_INTERFACE, &instance), EFI_SUCCESS);
  EXPECT_EQ(Notified().tpls.size(), 1u);
  gBS->CloseEvent(event);
}

struct CloseCount {
  EFI_STATUS(EFIAPI *originalClose)(EFI_EVENT) = nullptr;
  EFI_STATUS(EFIAPI *originalRegister)(const EFI_GUID *, EFI_EVENT, void **) = nullptr;
  int closed = 0;
};

CloseCount &Closes() {
  static CloseCount count;
  return count;
}

// Forwards to the real service, so the event is truly closed as well as counted.
EFI_STATUS EFIAPI CountingClose(EFI_EVENT event) {
  ++Closes().closed;
  return Closes().originalClose(event);
}

EFI_STATUS EFIAPI FailingRegister(const EFI_GUID *, EFI_EVENT, void **) { return EFI_OUT_OF_RESOURCES; }

TEST_F(ProtocolNotifyTest, FailedRegistrationClosesItsEvent) {
  // The real pointers must be saved before the table is patched; saved afterwards, CountingClose
  // would call itself.
  Closes() = CloseCount{gBS->CloseEvent, gBS->RegisterProtocolNotify, 0};
  gBS->CloseEvent = CountingClose;
  gBS->RegisterProtocolNotify = FailingRegister;
  EFI_EVENT event = nullptr;
  void *registration = nullptr;
  const EFI_STATUS status = RegisterProtocolNotifyEvent(&kWatched, RecordNotify, &event, &registration);
  // Restored ahead of the checks, so that everything after this point runs on the real services
  // again.
  gBS->CloseEvent = Closes().originalClose;
  gBS->RegisterProtocolNotify = Closes().originalRegister;
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(event, nullptr);
  EXPECT_EQ(Closes().closed, 1);
}

TEST_F(ProtocolNotifyTest, RefusesMissingArguments) {
  EFI_EVENT event = nullptr;
  void *registration = nullptr;
  EXPECT_EQ(RegisterProtocolNotifyEvent(nullptr, RecordNotify, &event, &registration), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RegisterProtocolNotifyEvent(&kWatched, nullptr, &event, &registration), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RegisterProtocolNotifyEvent(&kWatched, RecordNotify, nullptr, &registration), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace support
