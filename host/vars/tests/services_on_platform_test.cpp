// The flash, variable and PCD services installed on the real platform and used the way a run-time
// driver uses them: located at entry, kept across ExitBootServices, converted at the virtual
// address change and called again through the converted pointers.
#include <gtest/gtest.h>

#include <vector>

#include "host/flash/flash_services.h"
#include "lib/uefi_lib.h"
#include "host/memory/address_map.h"
#include "host/pcd/pcd_store.h"
#include "host/platform.h"
#include "host/vars/variable_service.h"
#include "uefi/variable.h"

namespace host {
namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// What the driver keeps between calls, as a run-time driver would.
struct Driver {
  QelFlash *flash = nullptr;
};

TEST(ServicesOnPlatform, ARuntimeDriverUsesThemAcrossTheVirtualAddressChange) {
  FlashOptions flashOptions;
  flashOptions.size = 0x10000;
  // These four bytes come back through the flash service as 0x4856465F below, since a UINT32 is
  // read low byte first.
  flashOptions.initialImage = {'_', 'F', 'V', 'H'};
  FlashPart part(flashOptions);
  VariableStore store;
  PcdStore pcd;
  pcd.Define(nullptr, 63, PcdType::U8, 1);

  HostPlatform platform;
  // part and store are declared before the services built on them, so they outlive them.
  FlashServices flash(part);
  VariableService variables(store);
  ASSERT_EQ(flash.InstallDxe(platform.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(variables.Install(platform.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(pcd.Install(platform.BootServices()), EFI_SUCCESS);

  EFI_HANDLE image = platform.CreateTestImage("RuntimeUser", ImageType::RuntimeDriver);
  // Sets up gBS and gRT for the test image; from here the test calls through them as a driver
  // would.
  ASSERT_EQ(PlatformLibInit(image, platform.SystemTable()), EFI_SUCCESS);
  ASSERT_TRUE(EfiIsRuntimeImage());

  Driver driver;
  ASSERT_EQ(gBS->LocateProtocol(&kQelFlashGuid, nullptr, reinterpret_cast<void **>(&driver.flash)), EFI_SUCCESS);
  // The library gets the address of the driver's pointer, not its value, so that it can rewrite
  // driver.flash in place when the addresses change; driver has to stay alive until then.
  ASSERT_EQ(RegisterRuntimePointer(reinterpret_cast<void **>(&driver.flash)), EFI_SUCCESS);
  void *marker = nullptr;
  EXPECT_EQ(gBS->LocateProtocol(&kEfiVariableWriteArchProtocolGuid, nullptr, &marker), EFI_SUCCESS) << "drivers waiting for variables may run";
  PCD_PROTOCOL *pcdProtocol = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&kPcdProtocolGuid, nullptr, reinterpret_cast<void **>(&pcdProtocol)), EFI_SUCCESS);
  EXPECT_EQ(pcdProtocol->Get8(63), 1);
  EFI_PCD_PROTOCOL *piPcd = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&kEfiPcdProtocolGuid, nullptr, reinterpret_cast<void **>(&piPcd)), EFI_SUCCESS);
  // Both PCD protocols work on the same store: a value set through one is read back through the
  // other. The null GUID matches the one given to Define.
  EXPECT_EQ(piPcd->Set8(nullptr, 63, 2), EFI_SUCCESS);
  EXPECT_EQ(pcdProtocol->Get8(63), 2);

  ASSERT_EQ(gRT->SetVariable(u"Timeout", &kEfiGlobalVariableGuid, kNvBsRt, 2, "\x03\x00"), EFI_SUCCESS);
  ASSERT_EQ(gRT->SetVariable(u"BootOnly", &kEfiGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, "b"), EFI_SUCCESS);
  UINT32 header[4] = {};
  ASSERT_EQ(driver.flash->Read(kFlashBase, 4, header), EFI_SUCCESS);
  EXPECT_EQ(header[0], 0x4856465Fu);

  // The operating system takes over: leaves boot services and maps run-time memory elsewhere.
  std::vector<EFI_MEMORY_DESCRIPTOR> map = platform.Memory().MemoryMap();
  // The map key must belong to the current memory map, so nothing may allocate or free pages
  // between taking the map and this call.
  ASSERT_EQ(platform.BootServices()->ExitBootServices(platform.Core().CoreImageHandle(), platform.Memory().MapKey()), EFI_SUCCESS);
  EXPECT_TRUE(EfiAtRuntime());
  EXPECT_TRUE(variables.AtRuntime());
  std::vector<EFI_MEMORY_DESCRIPTOR> runtime;
  for (auto d : map)
    if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0) {
      // d is a copy, so the saved map keeps its entries; just the run-time regions get a virtual
      // address and enter the new map.
      d.VirtualStart = d.PhysicalStart + kVirtualOffset;
      runtime.push_back(d);
    }
  // Both pointers are saved because the next call rewrites gRT and driver.flash themselves.
  QelFlash *physicalTable = driver.flash;
  EFI_RUNTIME_SERVICES *physicalRt = gRT;
  ASSERT_EQ(gRT->SetVirtualAddressMap(runtime.size() * sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(EFI_MEMORY_DESCRIPTOR),
                                      EFI_MEMORY_DESCRIPTOR_VERSION, runtime.data()),
            EFI_SUCCESS);
  EXPECT_TRUE(EfiGoneVirtual());
  EXPECT_EQ(reinterpret_cast<UINT64>(gRT), reinterpret_cast<UINT64>(physicalRt) + kVirtualOffset);
  EXPECT_EQ(reinterpret_cast<UINT64>(driver.flash), reinterpret_cast<UINT64>(physicalTable) + kVirtualOffset)
      << "the flash table lives in run-time memory, so its pointer converts";

  // Everything still works through the converted pointers.
  UINT16 timeout = 0;
  UINTN size = sizeof timeout;
  EXPECT_EQ(gRT->GetVariable(u"Timeout", &kEfiGlobalVariableGuid, nullptr, &size, &timeout), EFI_SUCCESS);
  EXPECT_EQ(timeout, 3);
  // One byte is the exact size of BootOnly, so the not-found result comes from its being hidden
  // and not from the buffer.
  size = 1;
  UINT8 byte = 0;
  EXPECT_EQ(gRT->GetVariable(u"BootOnly", &kEfiGlobalVariableGuid, nullptr, &size, &byte), EFI_NOT_FOUND);
  EXPECT_EQ(gRT->SetVariable(u"Timeout", &kEfiGlobalVariableGuid, kNvBsRt, 2, "\x07\x00"), EFI_SUCCESS);
  EXPECT_EQ(store.Find(u"Timeout", kEfiGlobalVariableGuid)->data[0], 7);
  // The write is bracketed by Enable and Disable. Offset 0x20 from kFlashBase is byte 0x20 of the
  // part's image, where the result is checked.
  EXPECT_EQ(driver.flash->Enable(), EFI_SUCCESS);
  const UINT8 zero = 0;
  EXPECT_EQ(driver.flash->Write(kFlashBase + 0x20, 1, &zero), EFI_SUCCESS);
  EXPECT_EQ(driver.flash->Disable(), EFI_SUCCESS);
  EXPECT_EQ(part.Image()[0x20], 0);

  // The library's globals outlive this test, so they must not go on pointing at a platform that is
  // destroyed on return.
  PlatformLibInit(nullptr, nullptr);
}

}  // namespace
}  // namespace host
