// The IpmiTransportRt image as the board's dispatcher loads it, talking to the BMC every host
// platform carries, before and after the operating system takes over.
#include <gtest/gtest.h>

#include <memory>

#include "host/bmc/bmc_model.h"
#include "host/memory/address_map.h"
#include "host/platform.h"
#include "host/vars/variable_service.h"
#include "ipmi/ipmi_transport.h"
#include "uefi/protocol/ipmi_info.h"

namespace ipmi_test {
namespace {

// Builds a host platform around a single image and installs the variable services, but leaves the
// dispatch to each test, so a test can change the board before the image starts. The first test
// follows the transport from boot services through the virtual address map; the second takes the
// BMC away and measures the waits on the board's clock. The bmc pointer is borrowed from the
// platform and is valid only while the platform lives.
class TransportImage : public ::testing::Test {
 protected:
  TransportImage() {
    host::HostPlatformOptions options;
    options.imageFolder = FW_IMAGE_DIR;
    options.images = {"IpmiTransportRt"};
    platform = std::make_unique<host::HostPlatform>(options);
    bmc = &platform->Bmc();
    // The image waits for the variable services (it reads ServerSetup and Setup).
    variables = std::make_unique<host::VariableService>(store);
    // A fatal ASSERT cannot be used in a constructor, so a failed install is reported here and the
    // test body still runs.
    EXPECT_EQ(variables->Install(platform->SystemTable()), EFI_SUCCESS);
  }
  // The variable services were installed in the platform's system table, so they go first, while
  // that table still exists.
  ~TransportImage() override {
    variables.reset();
    platform.reset();
  }

  host::VariableStore store;
  std::unique_ptr<host::HostPlatform> platform;
  std::unique_ptr<host::VariableService> variables;
  host::BoardBmc *bmc = nullptr;
};

TEST_F(TransportImage, TheDispatchedImageOffersTheTransportBeforeAndAfterTheVirtualMap) {
  ASSERT_EQ(platform->Dispatch(), EFI_SUCCESS);
  EfiDxeIpmiTransport *transport = nullptr;
  ASSERT_EQ(platform->BootServices()->LocateProtocol(&kEfiDxeIpmiTransportGuid, nullptr, reinterpret_cast<void **>(&transport)),
            EFI_SUCCESS);
  EXPECT_EQ(transport->Revision, 0x101u);
  UINT8 response[16];
  // The size is both input and output: room in the response going in, length of the answer coming
  // back.
  UINT8 size = sizeof(response);
  ASSERT_EQ(transport->SendIpmiCommand(transport, 0x06, 0, 0x01, nullptr, 0, response, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(bmc->model.Sent(0x06, 0x57).size(), 1u) << "the start asks for the interface's capabilities";

  const ipmi::IpmiTransportInstance *instance = ipmi::InstanceFromInterface(transport);
  // Both addresses are kept as plain numbers, because the pointers they come from are rewritten by
  // the address change below.
  const UINT64 record = reinterpret_cast<UINT64>(instance->KcsRecord);
  const UINT64 buffer = reinterpret_cast<UINT64>(instance->KcsRecord->Buffer);

  // The operating system's side: leave boot services, move run-time memory, call at run time.
  std::vector<EFI_MEMORY_DESCRIPTOR> map = platform->Memory().MemoryMap();
  ASSERT_EQ(platform->BootServices()->ExitBootServices(platform->Core().CoreImageHandle(), platform->Memory().MapKey()), EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> runtime;
  for (auto d : map)
    if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0) {
      // A fixed offset for each run-time region makes every later check a plain addition. The loop
      // works on a copy of each descriptor, so the map itself stays as read.
      d.VirtualStart = d.PhysicalStart + host::kVirtualOffset;
      runtime.push_back(d);
    }
  ASSERT_EQ(platform->RuntimeServices()->SetVirtualAddressMap(runtime.size() * sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(EFI_MEMORY_DESCRIPTOR),
                                                              EFI_MEMORY_DESCRIPTOR_VERSION, runtime.data()),
            EFI_SUCCESS);

  // The image converts the pointers it holds; the caller has to move its own.
  auto *moved = reinterpret_cast<EfiDxeIpmiTransport *>(reinterpret_cast<UINT64>(transport) + host::kVirtualOffset);
  const ipmi::IpmiTransportInstance *virtualInstance = ipmi::InstanceFromInterface(moved);
  EXPECT_EQ(reinterpret_cast<UINT64>(virtualInstance->KcsRecord), record + host::kVirtualOffset);
  EXPECT_EQ(reinterpret_cast<UINT64>(virtualInstance->KcsRecord->Buffer), buffer + host::kVirtualOffset);
  // The earlier call wrote the answer's length here, so the capacity is set again.
  size = sizeof(response);
  // A new device ID shows that the answer comes from this call and is not left over in the
  // response from the first.
  bmc->model.identity.deviceId = 0x77;
  ASSERT_EQ(moved->SendIpmiCommand(moved, 0x06, 0, 0x01, nullptr, 0, response, &size), EFI_SUCCESS);
  EXPECT_EQ(response[1], 0x77);
  UINT32 state = 0xFF;
  IpmiComAddress address{};
  EXPECT_EQ(moved->GetBmcStatus(moved, &state, &address), EFI_SUCCESS);
  EXPECT_EQ(state, kBmcStatusOk);
}

TEST_F(TransportImage, ABoardWithoutABmcTimesOutAndOffersNoTransport) {
  // This has to come before the dispatch, because the image already talks to the BMC while it
  // starts.
  platform->Io().Unmap(&bmc->kcs);
  const UINT64 start = platform->Clock().NowNs();
  ASSERT_EQ(platform->Dispatch(), EFI_SUCCESS);
  // Unmapped ports float high: IBF never clears, so every wait ends at its bound (the capability
  // check and five self-test attempts, 5 seconds each).
  const UINT64 waited = platform->Clock().NowNs() - start;
  // Six waits of 5 seconds make 30 seconds; the upper bound leaves less than one further wait of
  // room.
  EXPECT_GE(waited, 30'000'000'000ull);
  EXPECT_LT(waited, 31'000'000'000ull);
  void *transport = nullptr;
  EXPECT_EQ(platform->BootServices()->LocateProtocol(&kEfiDxeIpmiTransportGuid, nullptr, &transport), EFI_NOT_FOUND)
      << "a BMC that never answers is a hard failure, offered to no one";
  // The self-test log is published even when the transport is not, so the failure can still be
  // read.
  void *log = nullptr;
  ASSERT_EQ(platform->BootServices()->LocateProtocol(&kEfiBmcSelfTestLogGuid, nullptr, &log), EFI_SUCCESS);
  const auto *record = static_cast<const BmcSelfTestRecord *>(log);
  ASSERT_EQ(record->Count, 2u);
  EXPECT_EQ(record->Codes[0], 0x21002u);
  EXPECT_EQ(record->Codes[1], 0x21000u);
  EXPECT_EQ(record->BmcState, kBmcStatusHardFail);
  EXPECT_EQ(record->DeviceIdValid, 0);
}

}  // namespace
}  // namespace ipmi_test
