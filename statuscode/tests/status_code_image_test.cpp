// The deliverables as the dispatcher starts them, and drivers reporting through their own copy of
// the status-code library: before the router exists, through it, at run time after the switch to
// virtual addresses, and in SMM.
#include <gtest/gtest.h>

#include <memory>

#include "host/memory/address_map.h"
#include "host/platform.h"
#include "statuscode/tests/images/status_code_user.h"
#include "uefi/protocol/status_code.h"

namespace {

// Boots a simulated platform with a chosen list of driver images, so the tests can drive a
// reporting driver and compare what reaches the UART and the POST port. The position in the list
// decides whether the driver's entry point finds a router, and the driver keeps that first result
// in entryReport. The tests then call back into the driver through its StatusCodeUser interface.
// That pointer belongs to the running platform, so the returned owner must outlive it.
std::unique_ptr<host::HostPlatform> Start(std::vector<std::string> images) {
  host::HostPlatformOptions options;
  options.imageFolder = FW_TEST_IMAGE_DIR;
  options.images = std::move(images);
  auto platform = std::make_unique<host::HostPlatform>(options);
  EXPECT_EQ(platform->Dispatch(), EFI_SUCCESS);
  return platform;
}

// The cast from void is unchecked, so T must be the structure published under guid. A failed
// lookup becomes null, which callers assert on before use.
template <typename T>
T *Locate(host::HostPlatform &platform, const EFI_GUID &guid) {
  void *interface = nullptr;
  if (EFI_ERROR(platform.BootServices()->LocateProtocol(&guid, nullptr, &interface))) return nullptr;
  return static_cast<T *>(interface);
}

// An assertion as specific data: line at 40 and the file name at 60 of the block, so at 20 and
// 40 of what follows the header.
std::vector<UINT8> AssertPayload() {
  // The zero fill leaves unused fields empty. Nine bytes are copied at 40, so "Lib.c" takes 40 to
  // 45 with its terminator and "Ok" takes 46 to 48.
  std::vector<UINT8> payload(64, 0);
  const UINT32 line = 77;
  std::memcpy(payload.data() + 20, &line, 4);
  std::memcpy(payload.data() + 40, "Lib.c\0Ok\0", 9);
  return payload;
}

TEST(StatusCodeImages, DriverReportsBeforeAndAfterTheRouterArrives) {
  auto platform = Start({"StatusCodeTestUser", "StatusCodeRt"});
  auto &uart = platform->Devices().uart;
  auto *user = Locate<StatusCodeUser>(*platform, kStatusCodeUserGuid);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->entryReport, EFI_UNSUPPORTED) << "no router yet";
  EXPECT_NE(platform->DebugLog().find("user DXE started\n"), std::string::npos) << "the platform log stands in until then";
  EXPECT_EQ(uart.Output(), "");

  ASSERT_NE(Locate<EfiStatusCodeRuntime>(*platform, kEfiStatusCodeRuntimeGuid), nullptr);
  user->Print("through the router\n");
  EXPECT_EQ(user->Report(EFI_ERROR_CODE, 0x03051001), EFI_SUCCESS);
  user->ReportText(EFI_PROGRESS_CODE, 0, "a string\n");
  const auto payload = AssertPayload();
  user->ReportData(EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, 0x00010007, payload.data(), payload.size());
  // The claimed length is 512 bytes against a 64-byte payload. The serial comparison that follows
  // shows that the refused call printed nothing.
  EXPECT_EQ(user->ReportData(EFI_PROGRESS_CODE, 0, payload.data(), 0x200), EFI_INVALID_PARAMETER) << "too long for one block";
  EXPECT_EQ(uart.Output(), "through the router\r\nERROR: Invalid password\r\na string\r\nASSERT in Lib.c on 77: Ok\r\n");

  // The operating system's hand-off: boot services end, addresses move; the driver keeps reporting.
  uart.ClearOutput();
  // The map key is read in the same call because an allocation in between would make it stale and
  // ExitBootServices would refuse it.
  ASSERT_EQ(platform->BootServices()->ExitBootServices(platform->Core().CoreImageHandle(), platform->Memory().MapKey()), EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> runtime;
  // Each descriptor is copied, so filling in VirtualStart leaves the platform's own map alone.
  for (auto d : platform->Memory().MemoryMap())
    if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0) {
      d.VirtualStart = d.PhysicalStart + host::kVirtualOffset;
      runtime.push_back(d);
    }
  ASSERT_EQ(platform->RuntimeServices()->SetVirtualAddressMap(runtime.size() * sizeof(runtime[0]), sizeof(runtime[0]), 1, runtime.data()),
            EFI_SUCCESS);
  // The interface pointer found before the switch is used again, as a caller that cannot locate
  // protocols any more would do.
  EXPECT_EQ(user->Report(EFI_ERROR_CODE, 0x0300000A), EFI_SUCCESS);
  user->Print("at run time\n");
  EXPECT_EQ(uart.Output(), "ERROR: Bad Date/Time\r\nat run time\r\n");
}

TEST(StatusCodeImages, RouterFirstGivesTheEntryItsCheckpoint) {
  auto platform = Start({"StatusCodeRt", "StatusCodeTestUser"});
  auto *user = Locate<StatusCodeUser>(*platform, kStatusCodeUserGuid);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->entryReport, EFI_SUCCESS);
  EXPECT_EQ(platform->Devices().uart.Output(), "user DXE started\r\n");
  // Comparing the whole list also catches a second checkpoint from start-up.
  EXPECT_EQ(platform->Devices().post.Codes(), std::vector<UINT8>{0x60});
}

TEST(StatusCodeImages, SmmDriverReportsThroughTheSmmRouter) {
  auto platform = Start({"StatusCodeRt", "StatusCodeSmm", "StatusCodeTestSmmUser"});
  auto &devices = platform->Devices();
  EXPECT_EQ(devices.uart.Output(), "user SMM started\r\n");
  EXPECT_EQ(devices.post.Codes(), std::vector<UINT8>{0x60});
  devices.uart.ClearOutput();
  host::SmmCore &smm = platform->Smm();
  // The SMM protocol database is queried from inside SMM. A failed ASSERT here leaves just the
  // lambda, and the UART comparison below still runs.
  smm.EnterSmm([&] {
    void *interface = nullptr;
    ASSERT_EQ(smm.Smst()->SmmLocateProtocol(&kStatusCodeSmmUserGuid, nullptr, &interface), EFI_SUCCESS);
    auto *user = static_cast<StatusCodeUser *>(interface);
    EXPECT_EQ(user->entryReport, EFI_SUCCESS);
    user->Report(EFI_ERROR_CODE, 0x00051003);
    user->Print("from SMM\n");
  });
  EXPECT_EQ(devices.uart.Output(), "ERROR: Uncorrectable memory error\r\nfrom SMM\r\n");
}

}  // namespace
