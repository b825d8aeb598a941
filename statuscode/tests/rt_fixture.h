// StatusCodeRt started in-process on a fresh HostPlatform, as the dispatcher would start it: its
// own image handle (a run-time driver), the platform libraries set up, memory charged to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/uefi_lib.h"
#include "host/memory/address_map.h"
#include "host/platform.h"
#include "statuscode/status_code_rt.h"
#include "statuscode/tests/board_fixture.h"

namespace statuscode::testing {

struct RtFixture : ::testing::Test {
  std::unique_ptr<host::HostPlatform> platform;
  EFI_HANDLE image = nullptr;
  EFI_STATUS entryStatus = EFI_NOT_STARTED;

  // `beforeEntry` runs once the platform is up (install protocols, variables, shadow ports).
  void Boot(const std::function<void(host::HostPlatform &)> &beforeEntry = {}, host::HostPlatformOptions options = {}) {
    platform.reset();
    router = nullptr;
    platform = std::make_unique<host::HostPlatform>(std::move(options));
    image = platform->CreateTestImage("StatusCodeRt", host::ImageType::RuntimeDriver);
    ASSERT_EQ(PlatformLibInit(image, platform->SystemTable()), EFI_SUCCESS);
    if (beforeEntry) beforeEntry(*platform);
    platform->RunAs(image, [&] { entryStatus = StatusCodeRtEntry(image, platform->SystemTable()); });
  }
  void SetUp() override { Boot(); }
  void TearDown() override { platform.reset(); }

  EFI_BOOT_SERVICES *Bs() { return platform->BootServices(); }
  host::BoardDevices &Devices() { return platform->Devices(); }
  const std::string &Serial() { return Devices().uart.Output(); }

  template <typename T>
  T *Locate(const EFI_GUID &guid) {
    void *interface = nullptr;
    if (EFI_ERROR(Bs()->LocateProtocol(&guid, nullptr, &interface))) return nullptr;
    return static_cast<T *>(interface);
  }

  // Located before ExitBootServices and kept, as the operating system keeps it.
  EFI_STATUS Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const EFI_STATUS_CODE_DATA *data = nullptr) {
    if (router == nullptr) router = Locate<EfiStatusCodeRuntime>(kEfiStatusCodeRuntimeGuid);
    EXPECT_NE(router, nullptr);
    return router ? router->ReportStatusCode(type, value, 0, nullptr, data) : EFI_NOT_FOUND;
  }
  EfiStatusCodeRuntime *router = nullptr;

  template <typename F>
  void AtTpl(EFI_TPL tpl, F body) {
    const EFI_TPL old = Bs()->RaiseTPL(tpl);
    body();
    Bs()->RestoreTPL(old);
  }

  void ExitBootServices() {
    ASSERT_EQ(Bs()->ExitBootServices(platform->Core().CoreImageHandle(), platform->Memory().MapKey()), EFI_SUCCESS);
  }

  // The operating system's switch to virtual addresses: every run-time range at the usual offset.
  void SetVirtualAddressMap() {
    std::vector<EFI_MEMORY_DESCRIPTOR> runtime;
    for (auto d : platform->Memory().MemoryMap())
      if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0) {
        d.VirtualStart = d.PhysicalStart + host::kVirtualOffset;
        runtime.push_back(d);
      }
    ASSERT_EQ(platform->RuntimeServices()->SetVirtualAddressMap(runtime.size() * sizeof(EFI_MEMORY_DESCRIPTOR),
                                                                sizeof(EFI_MEMORY_DESCRIPTOR), 1, runtime.data()),
              EFI_SUCCESS);
  }
};

// A data block: a header of `headerSize` bytes, then fields at offsets from the header's start.
struct DataBlock {
  std::vector<UINT8> bytes;
  DataBlock(const EFI_GUID &type, UINT16 total, UINT16 headerSize = 20) : bytes(total, 0) {
    EFI_STATUS_CODE_DATA header{headerSize, UINT16(total - headerSize), type};
    std::memcpy(bytes.data(), &header, sizeof(header));
  }
  template <typename T>
  DataBlock &At(UINTN offset, const T &value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
    return *this;
  }
  DataBlock &Text(UINTN offset, std::string_view text) {
    std::memcpy(bytes.data() + offset, text.data(), text.size());
    return *this;
  }
  const EFI_STATUS_CODE_DATA *Get() const { return reinterpret_cast<const EFI_STATUS_CODE_DATA *>(bytes.data()); }
};

inline DataBlock StringData(UINT32 stringType, const void *string) {
  return DataBlock(kEfiStatusCodeDataTypeStringGuid, sizeof(EFI_STATUS_CODE_STRING_DATA)).At(20, stringType).At(24, string);
}

}  // namespace statuscode::testing
