/*
 * Builds and tears down the simulated machine on which the start-up tests run the IPMI transport
 * driver, and records the status codes it reports. Boot keeps an existing board but makes a new
 * session and image, and must run before Start or any helper that goes through Platform. The
 * driver's own state and the report list are globals, so Boot empties them; the destructor resets
 * the driver's state again for the next test. Tests read results back through protocols, variables
 * and the recorded reports.
 */
#include "ipmi/tests/startup_fixture.h"

#include "ipmi/bmc_send.h"
#include "lib/uefi_lib.h"
#include "uefi/variable.h"

namespace ipmi_test {

namespace {

std::vector<StatusReport> gReports;

EFI_STATUS EFIAPI RecordStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *caller,
                                   const EFI_STATUS_CODE_DATA *data) {
  // The caller's GUID is copied and the data reduced to whether it was there, so a report holds no
  // pointer into the driver once this call returns.
  gReports.push_back({type, value, instance, caller != nullptr ? *caller : EFI_GUID{}, data != nullptr});
  return EFI_SUCCESS;
}

EfiStatusCodeRuntime gRouter{RecordStatusCode};

}  // namespace

StartupTest::StartupTest() {
  bootOptions.postManager = false;
  bootOptions.ownVariables = true;
}

StartupTest::~StartupTest() {
  session.reset();
  bootBoard.reset();
  board.reset();
  ipmi::Driver() = {};
  ipmi::SendState() = {};
}

void StartupTest::Boot() {
  // The old session goes before a new one is made, while the board stays, so what the BMC and CMOS
  // hold carries over from one boot to the next.
  session.reset();
  ipmi::Driver() = {};
  ipmi::SendState() = {};
  gReports.clear();
  if (!bootBoard) bootBoard = std::make_unique<host::BootBoard>(bootOptions);
  boardOptions.customize = [this](host::HostPlatform &p) {
    bootBoard->Attach(p);
    if (statusCodeRouter) {
      EFI_HANDLE handle = nullptr;
      p.Protocols().InstallProtocolInterface(&handle, &kEfiStatusCodeRuntimeGuid, EFI_NATIVE_INTERFACE, &gRouter);
    }
    if (customize) customize(p);
  };
  if (boardOptions.imageFolder.empty()) boardOptions.imageFolder = FW_IMAGE_DIR;
  if (!board) board = std::make_unique<host::Board>(boardOptions);
  session = std::make_unique<host::BoardSession>(*board);
  if (!boardOptions.images.empty() && dispatchBeforeStart) {
    ASSERT_EQ(Platform().Dispatch(), EFI_SUCCESS);
  }
  image = Platform().CreateTestImage("IpmiTransportRt", host::ImageType::RuntimeDriver);
  Platform().Memory().SetOwner(image);
  ASSERT_EQ(PlatformLibInit(image, Platform().SystemTable()), EFI_SUCCESS);
  // Comes last so that Sent counts just what the driver asks after this point, not requests made
  // by images dispatched above.
  Bmc().ClearLog();
}

EFI_STATUS StartupTest::Start() { return ipmi::IpmiTransportEntry(image, gST); }

void StartupTest::Install(const EFI_GUID &guid, void *interface) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Platform().BootServices()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
}

std::optional<std::vector<UINT8>> StartupTest::Variable(const CHAR16 *name, const EFI_GUID &guid) {
  EFI_RUNTIME_SERVICES *rt = Platform().RuntimeServices();
  UINTN size = 0;
  if (rt->GetVariable(name, &guid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return std::nullopt;
  std::vector<UINT8> data(size);
  if (rt->GetVariable(name, &guid, nullptr, &size, data.data()) != EFI_SUCCESS) return std::nullopt;
  return data;
}

void StartupTest::SetVariable(const CHAR16 *name, const EFI_GUID &guid, const std::vector<UINT8> &data) {
  ASSERT_EQ(Platform().RuntimeServices()->SetVariable(name, &guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                                      data.size(), data.data()),
            EFI_SUCCESS);
}

std::vector<StatusReport> &StartupTest::Reports() { return gReports; }

std::vector<UINT32> StartupTest::ReportedValues() {
  std::vector<UINT32> out;
  for (const StatusReport &r : gReports) out.push_back(r.value);
  return out;
}

std::vector<UINT8> DeviceIdBytes(const host::BmcIdentity &id) {
  // Seven single bytes, then 3 of manufacturer, 2 of product and 4 of auxiliary firmware data give
  // the 16 bytes; the leading 0x00 is the completion code.
  std::vector<UINT8> out{0x00, id.deviceId, id.deviceRevision, id.firmwareMajor, id.firmwareMinor, id.ipmiVersion, id.additionalSupport};
  out.insert(out.end(), id.manufacturerId.begin(), id.manufacturerId.end());
  out.insert(out.end(), id.productId.begin(), id.productId.end());
  out.insert(out.end(), id.auxFirmware.begin(), id.auxFirmware.end());
  return out;
}

}  // namespace ipmi_test
