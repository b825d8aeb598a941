/*
 * Loads a driver image as a shared library, finds its entry symbol and calls it with a system
 * table whose few boot services are lambdas. The platform's DebugLog gathers text in logText,
 * which shows whether the driver ran. Since the lambdas capture nothing, logText and platform are
 * globals.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/platform_protocol.h"
#include "uefi/system_table.h"

namespace {

std::string logText;
HostPlatformProtocol platform{};

TEST(ImageEntry, ExportsOnlyTheEntryAndSetsUpTheLibrariesFirst) {
  // RTLD_NOW makes an unresolved symbol fail here rather than at a later call.
  void *image = dlopen(TEST_IMAGE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(image, nullptr) << dlerror();
  auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(image, "_ModuleEntryPoint"));
  ASSERT_NE(entry, nullptr);
  for (const char *hidden : {"DriverEntry", "PlatformLibInit", "gST", "gBS", "AllocatePool", "AsciiSPrint", "DebugPrint"})
    EXPECT_EQ(dlsym(image, hidden), nullptr) << hidden << " must not leave the image";

  EFI_BOOT_SERVICES bs{};
  EFI_SYSTEM_TABLE st{};
  st.BootServices = &bs;
  bs.LocateProtocol = [](const EFI_GUID *guid, void *, void **out) -> EFI_STATUS {
    if (!(*guid == kHostPlatformProtocolGuid)) return EFI_NOT_FOUND;
    *out = &platform;
    return EFI_SUCCESS;
  };
  bs.HandleProtocol = [](EFI_HANDLE, const EFI_GUID *, void **) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  bs.AllocatePool = [](EFI_MEMORY_TYPE, UINTN size, void **out) -> EFI_STATUS {
    *out = std::malloc(size);
    return EFI_SUCCESS;
  };
  bs.FreePool = [](void *p) -> EFI_STATUS {
    std::free(p);
    return EFI_SUCCESS;
  };
  platform.DebugLog = [](const CHAR8 *text) { logText += text; };

  EXPECT_EQ(entry(reinterpret_cast<EFI_HANDLE>(0x1234), &st), EFI_SUCCESS);
  EXPECT_EQ(logText, "image up: 2E7C1F4A-9B3D-4C85-A61E-703BD2945C18\n");

  // Without the platform protocol the entry fails before the driver runs.
  platform.DebugLog = nullptr;
  bs.LocateProtocol = [](const EFI_GUID *, void *, void **) -> EFI_STATUS { return EFI_NOT_FOUND; };
  // The image is still loaded from the first call, so this run must fail even though an earlier
  // one succeeded.
  EXPECT_EQ(entry(reinterpret_cast<EFI_HANDLE>(0x1234), &st), EFI_NOT_FOUND);
  dlclose(image);
}

}  // namespace
