// The driver entry and its start-up work: the option-ROM policy bytes with and without Setup and a
// legacy BIOS, the chipset settings, the IPMI transport, the firmware vendor and revision, the
// protocols on the driver's handle, and what a failed entry leaves behind.
#include <gtest/gtest.h>

#include <cstdarg>

#include "boot/boot_manager.h"
#include "boot/tests/boot_fixture.h"
#include "host/core/crc32.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/protocol/legacy_bios.h"

namespace boot {
namespace {

using testing::BootTest;

// Builds a full-size Setup variable that is zero except for the five policy bytes, so
// kSetupOpromPolicyOffset + 5 must stay within kSetupVariableSize.
std::vector<UINT8> SetupWith(std::array<UINT8, 5> policy) {
  std::vector<UINT8> setup(kSetupVariableSize, 0);
  std::copy(policy.begin(), policy.end(), setup.begin() + kSetupOpromPolicyOffset);
  return setup;
}

// Copies the driver's array into a comparable value. The copy runs over the whole of
// State().opromPolicy, so that array must not grow past five bytes without this one growing too.
std::array<UINT8, 5> Policy() {
  std::array<UINT8, 5> out{};
  std::copy(std::begin(State().opromPolicy), std::end(State().opromPolicy), out.begin());
  return out;
}

// The two protocols count as installed only when both can be located.
bool OpromPolicyInstalled() {
  void *a = nullptr, *b = nullptr;
  return gBS->LocateProtocol(&kQelOpromPolicyGuid, nullptr, &a) == EFI_SUCCESS && gBS->LocateProtocol(&kQelCsmOpromPolicyGuid, nullptr, &b) == EFI_SUCCESS;
}

class StartupTest : public BootTest {
 protected:
  // Setup has to be written between Start and BootManagerEntry, since the entry reads it. Without
  // a value the variable is not created at all, which is a different case from one full of zeros.
  void StartWith(bool legacyBios, std::optional<std::array<UINT8, 5>> setup) {
    host::BootBoardOptions options;
    options.legacyBios = legacyBios;
    Start(options);
    if (setup) {
      // Attributes 7 are non-volatile (1), boot-service access (2) and runtime access (4).
      ASSERT_EQ(SetVariable(u"Setup", SetupWith(*setup), 7, &kSetupVariableGuid), EFI_SUCCESS);
    }
  }
};

struct PolicyCase {
  const char *name;
  bool legacyBios;
  // std::nullopt means that no Setup variable exists; policy below is what the driver's state must
  // then hold after the entry.
  std::optional<std::array<UINT8, 5>> setup;
  std::array<UINT8, 5> policy;
  bool installed;
};

TEST_F(StartupTest, OptionRomPolicyBytesFromSetupAndTheLegacyBios) {
  // Without a legacy BIOS, byte 0 is held at 0 and byte 3 at 1 whatever Setup says: {1, 2, 0, 2,
  // 7} becomes {0, 2, 0, 1, 7}. Without Setup the defaults are {0, 3, 3, 3, 3}, with byte 3 again
  // 1 when there is no legacy BIOS.
  const PolicyCase cases[] = {
      {"Setup and a legacy BIOS", true, std::array<UINT8, 5>{1, 2, 0, 1, 7}, {1, 2, 0, 1, 7}, true},
      {"no Setup, a legacy BIOS", true, std::nullopt, {0, 3, 3, 3, 3}, true},
      {"Setup, no legacy BIOS yet", false, std::array<UINT8, 5>{1, 2, 0, 2, 7}, {0, 2, 0, 1, 7}, false},
      {"neither", false, std::nullopt, {0, 3, 3, 1, 3}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    StartWith(c.legacyBios, c.setup);
    ASSERT_EQ(BootManagerEntry(image, gST), EFI_SUCCESS);
    EXPECT_EQ(Policy(), c.policy);
    EXPECT_EQ(OpromPolicyInstalled(), c.installed);
    EXPECT_EQ(State().opromPolicyActive, c.installed);
  }
}

TEST_F(StartupTest, ALegacyBiosArrivingLaterTakesBytesZeroAndThreeFromSetup) {
  // Bytes 0 and 3 are both 2, unlike the 0 and 1 they are held at without a legacy BIOS, so the
  // change on its arrival is visible in both.
  StartWith(false, std::array<UINT8, 5>{2, 1, 1, 2, 0});
  ASSERT_EQ(BootManagerEntry(image, gST), EFI_SUCCESS);
  EXPECT_EQ(Policy(), (std::array<UINT8, 5>{0, 1, 1, 1, 0}));
  host::LegacyBiosStandIn bios({});
  ASSERT_EQ(bios.Install(platform->Protocols()), EFI_SUCCESS);
  EXPECT_EQ(Policy(), (std::array<UINT8, 5>{2, 1, 1, 2, 0}));
  EXPECT_TRUE(OpromPolicyInstalled());
  EXPECT_EQ(State().legacyBiosEvent, nullptr) << "the notification is closed once it did its work";
}

TEST_F(StartupTest, ClassPolicyFollowsTheBytes) {
  StartWith(true, std::array<UINT8, 5>{0, 0, 2, 1, 3});
  ASSERT_EQ(BootManagerEntry(image, gST), EFI_SUCCESS);
  void *interface = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&kQelOpromPolicyGuid, nullptr, &interface), EFI_SUCCESS);
  auto *policy = static_cast<QelOpromPolicy *>(interface);
  // These are PCI base classes: 0x02 network, 0x01 mass storage, 0x03 display and 0x0C serial bus.
  // Under the bytes set above, the first two are refused and the others pass.
  const std::pair<UINT8, EFI_STATUS> cases[] = {{0x02, EFI_UNSUPPORTED}, {0x01, EFI_UNSUPPORTED}, {0x03, EFI_SUCCESS}, {0x0C, EFI_SUCCESS}};
  for (auto [pciClass, status] : cases) EXPECT_EQ(policy->CheckClassPolicy(policy, pciClass), status) << int{pciClass};
}

TEST_F(StartupTest, ChipsetSettings) {
  for (bool uartDecoded : {true, false}) {
    SCOPED_TRACE(uartDecoded);
    // The platform is rebuilt by hand because the UART decode is a device option set when the
    // platform is constructed. The board comes first, since the platform's callback attaches it,
    // and ResetState drops what the last round left in the driver's state.
    Stop();
    board = std::make_unique<host::BootBoard>();
    host::HostPlatformOptions options;
    options.devices.uartDecoded = uartDecoded;
    options.board = [this](host::HostPlatform &p) { board->Attach(p); };
    platform = std::make_unique<host::HostPlatform>(options);
    image = platform->CreateTestImage("BootManagerDxe");
    ASSERT_EQ(PlatformLibInit(image, platform->SystemTable()), EFI_SUCCESS);
    ResetState();
    // Bits 6 and 7 must be set beforehand, otherwise finding them clear afterwards would not prove
    // that the entry cleared them.
    ASSERT_EQ(platform->Devices().Lpc().Peek(0x44, 4) & 0xC0, 0xC0u);
    ASSERT_EQ(BootManagerEntry(image, gST), EFI_SUCCESS);
    EXPECT_EQ(platform->Devices().Lpc().Peek(0x44, 4) & 0xC0, 0u) << "serial decode bits of the LPC bridge still set";
    EXPECT_EQ(platform->Devices().espi.Read(0x40, 4), uartDecoded ? 0u : 4u);
  }
}

struct IpmiTransport {
  UINT64 revision;
} gTransport = {0x101};

TEST_F(StartupTest, IpmiTransportFoundAtOnceOrWhenItArrives) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kEfiDxeIpmiTransportGuid, EFI_NATIVE_INTERFACE, &gTransport), EFI_SUCCESS);
  ASSERT_EQ(BootManagerEntry(image, gST), EFI_SUCCESS);
  EXPECT_EQ(State().ipmiTransport, &gTransport);

  // A fresh start without the transport, so the entry finds none and has to wait for its
  // notification.
  Start();
  ASSERT_EQ(BootManagerEntry(image, gST), EFI_SUCCESS);
  EXPECT_EQ(State().ipmiTransport, nullptr);
  // The old value names a handle of the previous platform; null asks for a new one.
  handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kEfiDxeIpmiTransportGuid, EFI_NATIVE_INTERFACE, &gTransport), EFI_SUCCESS);
  EXPECT_EQ(State().ipmiTransport, &gTransport);
  EXPECT_EQ(State().ipmiEvent, nullptr);
}

TEST_F(StartupTest, EntrySetsVendorAndRevisionAndInstallsTheThreeProtocolsTogether) {
  const UINT32 crcBefore = gST->Hdr.CRC32;
  ASSERT_EQ(BootManagerEntry(image, gST), EFI_SUCCESS);
  ASSERT_NE(gST->FirmwareVendor, nullptr);
  EXPECT_EQ(std::u16string(gST->FirmwareVendor), u"Qelvarin");
  EFI_MEMORY_TYPE type = EfiMaxMemoryType;
  // 18 bytes are the eight UTF-16 characters of the name and its terminator, so the whole string
  // has to lie in memory of one type.
  ASSERT_TRUE(platform->Memory().TypeOf(reinterpret_cast<UINT64>(gST->FirmwareVendor), 18, &type));
  EXPECT_EQ(type, EfiRuntimeServicesData) << "the OS reads the vendor after boot services";
  EXPECT_EQ(gST->FirmwareRevision, 0x00050020u);
  EXPECT_NE(gST->Hdr.CRC32, crcBefore);
  // A changed CRC alone could still be a wrong one. The vendor pointer and the revision lie inside
  // the table, so the checksum has to be computed after both are written.
  EXPECT_TRUE(host::TableCrcValid(&gST->Hdr)) << "the system table's CRC does not cover the new vendor";

  const EFI_GUID *protocols[] = {&kEfiBdsArchProtocolGuid, &kQelBdsConnectPolicyGuid, &kQelResetRequestGuid};
  for (const EFI_GUID *guid : protocols) {
    void *interface = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(State().protocolHandle, guid, &interface), EFI_SUCCESS);
  }
  EXPECT_EQ(State().bdsArch.Entry, &BdsEntry);
  EXPECT_EQ(State().connectPolicy.Revision, 0x10000u);
  EXPECT_EQ(State().resetRequest.Revision, 1u);
  // The request only records itself and returns to the caller; nothing resets here.
  EXPECT_EQ(State().resetRequest.RequestReset(&State().resetRequest), EFI_SUCCESS);
  EXPECT_EQ(State().resetRequested, 1);
  EXPECT_GT(State().bootServicesDataPages, 0u);
  // The entry stored its count earlier, so boot-services data allocated between the entry and this
  // line would make the two differ.
  EXPECT_EQ(State().bootServicesDataPages, CountBootServicesDataPages());
}

// InstallMultipleProtocolInterfaces that refuses the boot manager's own protocols and installs
// anything else.
EFI_STATUS EFIAPI RefuseBdsInstall(EFI_HANDLE *handle, ...) {
  std::vector<host::ProtocolDb::ProtocolInterface> list;
  va_list args;
  va_start(args, handle);
  // The arguments are pairs of GUID and interface, ended by a null GUID; the loop header reads the
  // GUID and the body reads its interface, in that order.
  for (const EFI_GUID *guid = va_arg(args, const EFI_GUID *); guid != nullptr; guid = va_arg(args, const EFI_GUID *))
    list.push_back({guid, va_arg(args, void *)});
  va_end(args);
  // Only the first pair is looked at, so this relies on the entry naming the BDS protocol first.
  // It returns before anything is installed, as a real failure of this all-or-nothing service
  // would.
  if (!list.empty() && *list[0].protocol == kEfiBdsArchProtocolGuid) return EFI_OUT_OF_RESOURCES;
  return host::HostPlatform::Current().Protocols().InstallMultipleProtocolInterfaces(handle, list);
}

TEST_F(StartupTest, AFailedEntryLeavesNothingPointingIntoTheImage) {
  // The two rounds undo different things: with a legacy BIOS the policy protocols can already be
  // installed when the entry fails, and without one a notification is still waiting for it.
  for (bool legacyBios : {true, false}) {
    SCOPED_TRACE(legacyBios);
    StartWith(legacyBios, std::nullopt);
    gBS->InstallMultipleProtocolInterfaces = RefuseBdsInstall;
    EXPECT_EQ(BootManagerEntry(image, gST), EFI_OUT_OF_RESOURCES);
    EXPECT_FALSE(OpromPolicyInstalled()) << "option-ROM policy protocols left installed by a failed entry";
    EXPECT_EQ(State().legacyBiosEvent, nullptr);
    EXPECT_EQ(State().ipmiEvent, nullptr);
    // The closed notifications no longer act.
    host::LegacyBiosStandIn bios({});
    ASSERT_EQ(bios.Install(platform->Protocols()), EFI_SUCCESS);
    EXPECT_FALSE(OpromPolicyInstalled());
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(platform->Protocols().InstallProtocolInterface(&handle, &kEfiDxeIpmiTransportGuid, EFI_NATIVE_INTERFACE, &gTransport), EFI_SUCCESS);
    EXPECT_EQ(State().ipmiTransport, nullptr);
  }
}

}  // namespace
}  // namespace boot
